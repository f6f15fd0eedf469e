// The JSON tree: nodes, containers and the typed member and array helpers.
#include <cstdlib>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/json/json_parse.h"

namespace {

// Nodes, members and copied texts come from the C library's heap so that
// a tree can be released with free() alone.
void* heap_zeroed(size_t size) {
    // Zeroed memory matters: a fresh node has count 0, capacity 0 and a NULL pointer in its union,
    // which json_free and reserve_slot can both handle.
    void* p = std::calloc(1, size);
    if (!p) gen_out_of_memory(size);
    return p;
}

// s must not be NULL; json_new_string and json_object_add check that before calling.
char* heap_strdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (!copy) gen_out_of_memory(n);
    std::memcpy(copy, s, n);
    return copy;
}

JsonValue* new_container(uint32_t type) {
    JsonValue* v = json_new_value(type);
    // Objects are set up through items as well: items and members share the union, and both point
    // to an array of pointers. Only the first count slots hold valid entries.
    v->value.items = static_cast<JsonValue**>(gen_calloc_hook(JSON_INITIAL_CAPACITY, sizeof(void*)));
    v->capacity = JSON_INITIAL_CAPACITY;
    return v;
}

// Makes room for one more slot (item pointer or member pointer: both are
// one pointer wide), doubling the slot array.
void reserve_slot(JsonValue* v) {
    // Has to run before a slot is written. Growing may move the slot array, so pointers into it go
    // stale, while the nodes and members themselves stay where they are.
    if (v->count < v->capacity) return;
    // Keeps the doubling within 32 bits: a capacity of 2^30 can still become 2^31, but 2^31 cannot
    // double again.
    if (v->capacity >= UINT32_MAX / 2) gen_out_of_memory(UINT64_MAX);
    // A container made directly by json_new_value has capacity 0, and doubling that would give no
    // room, so it starts with the initial capacity.
    uint32_t capacity = v->capacity ? v->capacity * 2 : JSON_INITIAL_CAPACITY;
    v->value.items = static_cast<JsonValue**>(gen_realloc_array(v->value.items, capacity, sizeof(void*)));
    v->capacity = capacity;
}

bool is_type(const JsonValue* v, uint32_t type) { return v && v->type == type; }

// out is only tested for NULL and never written here, which lets getters of different types share
// this check. The node returned still belongs to the object.
const JsonValue* member_of_type(const JsonValue* object, const char* name, uint32_t type, const void* out) {
    JsonValue* found = nullptr;
    if (!out || !json_object_get(object, name, &found) || found->type != type) return nullptr;
    return found;
}

// T follows from the caller's pointer, and the cast keeps the low bits without a range check: a
// member 300 read as uint8_t gives 44, and -1 read as uint32_t gives 4294967295.
template <typename T>
bool get_integer(const JsonValue* object, const char* name, T* out) {
    const JsonValue* v = member_of_type(object, name, JSON_INTEGER, out);
    if (!v) return false;
    *out = static_cast<T>(v->value.integer);
    return true;
}

// Appends count nodes made by make(element) to an array.
template <typename T, typename Make>
bool append_array(JsonValue* array, const T* v, uint32_t count, Make make) {
    // A count of 0 succeeds and changes nothing, whereas read_array answers false for it.
    if (!is_type(array, JSON_ARRAY) || !v) return false;
    for (uint32_t i = 0; i < count; ++i) json_array_append(array, make(v[i]));
    return true;
}

// Reads items start .. start + count - 1 through take(item, &element),
// which answers false for an item of the wrong type.
template <typename T, typename Take>
bool read_array(const JsonValue* array, uint32_t start, T* v, uint32_t count, Take take) {
    if (!is_type(array, JSON_ARRAY) || !v || count == 0) return false;
    uint32_t end = start + count;
    // The first test catches a sum that wrapped: start 4294967295 with count 2 gives end 1. The
    // second catches a run past the end: start 3 with count 2 needs 5 items.
    if (end < start || end > array->count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!take(array->value.items[start + i], &v[i])) return false;
    }
    return true;
}

// item is read without a NULL check because json_array_append refuses NULL values, so used slots
// hold nodes.
template <typename T>
bool take_integer(const JsonValue* item, T* out) {
    if (item->type != JSON_INTEGER) return false;
    *out = static_cast<T>(item->value.integer);
    return true;
}

}  // namespace

// Sets the type and nothing else: the value reads as false, 0 or a NULL string, and an array or
// object gets its slots at the first append.
JsonValue* json_new_value(uint32_t type) {
    JsonValue* v = static_cast<JsonValue*>(heap_zeroed(sizeof(JsonValue)));
    v->type = type;
    return v;
}

JsonValue* json_new_null() { return json_new_value(JSON_NULL); }

JsonValue* json_new_bool(bool b) {
    JsonValue* v = json_new_value(JSON_BOOL);
    v->value.boolean = b ? 1 : 0;
    return v;
}

JsonValue* json_new_int(int64_t i) {
    JsonValue* v = json_new_value(JSON_INTEGER);
    v->value.integer = i;
    return v;
}

JsonValue* json_new_string(const char* s) { return json_new_string_owned(s ? heap_strdup(s) : nullptr); }

// The node keeps the pointer itself, and json_free later passes it to free, so the caller must not
// free or reuse s. NULL is accepted.
JsonValue* json_new_string_owned(char* s) {
    JsonValue* v = json_new_value(JSON_STRING);
    v->value.string = s;
    return v;
}

JsonValue* json_new_array() { return new_container(JSON_ARRAY); }
JsonValue* json_new_object() { return new_container(JSON_OBJECT); }

// Frees children before the slot array that leads to them, and the node last. Call it on a root or
// a detached value only; a node still held by a container would be freed again with that
// container. The recursion goes as deep as the tree.
void json_free(JsonValue* v) {
    if (!v) return;
    switch (v->type) {
    case JSON_STRING:
        std::free(v->value.string);
        break;
    case JSON_ARRAY:
        for (uint32_t i = 0; i < v->count; ++i) json_free(v->value.items[i]);
        std::free(v->value.items);
        break;
    case JSON_OBJECT:
        for (uint32_t i = 0; i < v->count; ++i) {
            JsonMember* m = v->value.members[i];
            std::free(m->name);
            json_free(m->value);
            std::free(m);
        }
        std::free(v->value.members);
        break;
    // Null, bool and integer nodes own nothing besides themselves.
    default:
        break;
    }
    std::free(v);
}

// On false the value has not been taken and still belongs to the caller.
bool json_array_append(JsonValue* array, JsonValue* value) {
    if (!is_type(array, JSON_ARRAY) || !value) return false;
    reserve_slot(array);
    array->value.items[array->count++] = value;
    return true;
}

// Does not look for an existing member of that name. Adding "a" twice leaves two members, of which
// json_object_find, and with it the getters, json_object_set and json_object_remove, sees the
// first.
bool json_object_add(JsonValue* object, const char* name, JsonValue* value) {
    if (!is_type(object, JSON_OBJECT) || !name || !value) return false;
    JsonMember* m = static_cast<JsonMember*>(heap_zeroed(sizeof(JsonMember)));
    m->name = heap_strdup(name);
    m->value = value;
    reserve_slot(object);
    object->value.members[object->count++] = m;
    return true;
}

// Replaces in place, so the member keeps its position and its name copy: setting "a" to 1, "b" to
// 2 and "a" to 3 leaves a = 3 ahead of b = 2.
bool json_object_set(JsonValue* object, const char* name, JsonValue* value) {
    if (!is_type(object, JSON_OBJECT) || !name || !value) return false;
    int i = json_object_find(object, name);
    if (i < 0) return json_object_add(object, name, value);
    JsonMember* m = object->value.members[i];
    // Setting the node that is already there must not free it, or the member would point to
    // released memory.
    if (m->value != value) json_free(m->value);
    m->value = value;
    return true;
}

// A linear search with an exact, case-sensitive comparison. The index holds only until a member is
// removed, since later ones move down. A wrong type or a NULL argument also gives -1, which the
// callers rely on for their own checks.
int json_object_find(const JsonValue* object, const char* name) {
    if (!is_type(object, JSON_OBJECT) || !name) return -1;
    for (uint32_t i = 0; i < object->count; ++i) {
        if (std::strcmp(object->value.members[i]->name, name) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The object keeps ownership, so the pointer is good until the member is replaced or removed or
// the tree is freed.
bool json_object_get(const JsonValue* object, const char* name, JsonValue** out) {
    if (!out) return false;
    int i = json_object_find(object, name);
    if (i < 0) return false;
    *out = object->value.members[i]->value;
    return true;
}

bool json_object_remove(JsonValue* object, const char* name, JsonValue** out) {
    int i = json_object_find(object, name);
    if (i < 0) return false;
    JsonMember* m = object->value.members[i];
    // With out given, the value leaves the tree and the caller has to free it.
    if (out) {
        *out = m->value;
    } else {
        json_free(m->value);
    }
    gen_free_hook(m->name);
    gen_free_hook(m);
    // Closes the gap and keeps the order of the rest; the ranges overlap, hence memmove. Removing
    // index 1 of 5 members moves 5 - 1 - 1 = 3 pointers, removing the last moves none.
    std::memmove(object->value.members + i, object->value.members + i + 1,
                 (object->count - static_cast<uint32_t>(i) - 1) * sizeof(JsonMember*));
    --object->count;
    return true;
}

bool json_object_add_i64(JsonValue* o, const char* name, int64_t v) {
    return json_object_add(o, name, json_new_int(v));
}
// Values above 2^63 - 1 are stored by their bit pattern: 18446744073709551615 becomes the integer
// -1, and json_object_get_u64 casts it back to the same number.
bool json_object_add_u64(JsonValue* o, const char* name, uint64_t v) {
    return json_object_add(o, name, json_new_int(static_cast<int64_t>(v)));
}
// The narrower types widen to int64_t without loss, so 4294967295 stays positive.
bool json_object_add_u32(JsonValue* o, const char* name, uint32_t v) { return json_object_add_i64(o, name, v); }
bool json_object_add_i32(JsonValue* o, const char* name, int32_t v) { return json_object_add_i64(o, name, v); }
bool json_object_add_u16(JsonValue* o, const char* name, uint16_t v) { return json_object_add_i64(o, name, v); }
bool json_object_add_u8(JsonValue* o, const char* name, uint8_t v) { return json_object_add_i64(o, name, v); }
bool json_object_add_bool(JsonValue* o, const char* name, bool v) {
    return json_object_add(o, name, json_new_bool(v));
}
// The text is copied. A NULL v still adds a member, a string node without text.
bool json_object_add_string(JsonValue* o, const char* name, const char* v) {
    return json_object_add(o, name, json_new_string(v));
}
// json_object_get finds such a member, but the typed getters answer false for it just as for an
// absent one.
bool json_object_add_null(JsonValue* o, const char* name) { return json_object_add(o, name, json_new_null()); }

bool json_object_get_i64(const JsonValue* o, const char* name, int64_t* out) { return get_integer(o, name, out); }
bool json_object_get_u64(const JsonValue* o, const char* name, uint64_t* out) { return get_integer(o, name, out); }
bool json_object_get_i32(const JsonValue* o, const char* name, int32_t* out) { return get_integer(o, name, out); }
bool json_object_get_u32(const JsonValue* o, const char* name, uint32_t* out) { return get_integer(o, name, out); }
bool json_object_get_i16(const JsonValue* o, const char* name, int16_t* out) { return get_integer(o, name, out); }
bool json_object_get_u16(const JsonValue* o, const char* name, uint16_t* out) { return get_integer(o, name, out); }
bool json_object_get_i8(const JsonValue* o, const char* name, int8_t* out) { return get_integer(o, name, out); }
bool json_object_get_u8(const JsonValue* o, const char* name, uint8_t* out) { return get_integer(o, name, out); }

// Accepts bool nodes only; an integer member 1 gives false and leaves *out alone.
bool json_object_get_bool(const JsonValue* o, const char* name, bool* out) {
    const JsonValue* v = member_of_type(o, name, JSON_BOOL, out);
    if (!v) return false;
    *out = v->value.boolean != 0;
    return true;
}

// True does not promise a text: *out becomes NULL for a string node without one.
bool json_object_get_string(const JsonValue* o, const char* name, const char** out) {
    const JsonValue* v = member_of_type(o, name, JSON_STRING, out);
    if (!v) return false;
    *out = v->value.string;
    return true;
}

bool json_array_append_i8_array(JsonValue* a, const int8_t* v, uint32_t n) {
    return append_array(a, v, n, [](int8_t e) { return json_new_int(e); });
}
bool json_array_append_u8_array(JsonValue* a, const uint8_t* v, uint32_t n) {
    return append_array(a, v, n, [](uint8_t e) { return json_new_int(e); });
}
bool json_array_append_i16_array(JsonValue* a, const int16_t* v, uint32_t n) {
    return append_array(a, v, n, [](int16_t e) { return json_new_int(e); });
}
bool json_array_append_i32_array(JsonValue* a, const int32_t* v, uint32_t n) {
    return append_array(a, v, n, [](int32_t e) { return json_new_int(e); });
}
bool json_array_append_u32_array(JsonValue* a, const uint32_t* v, uint32_t n) {
    return append_array(a, v, n, [](uint32_t e) { return json_new_int(e); });
}
bool json_array_append_i64_array(JsonValue* a, const int64_t* v, uint32_t n) {
    return append_array(a, v, n, [](int64_t e) { return json_new_int(e); });
}
// Elements above 2^63 - 1 are stored as negative integers, and json_array_get_u64_array restores
// them.
bool json_array_append_u64_array(JsonValue* a, const uint64_t* v, uint32_t n) {
    return append_array(a, v, n, [](uint64_t e) { return json_new_int(static_cast<int64_t>(e)); });
}
// Makes bool nodes, so the integer readers reject these items.
bool json_array_append_bool_array(JsonValue* a, const bool* v, uint32_t n) {
    return append_array(a, v, n, [](bool e) { return json_new_bool(e); });
}
// Copies the texts, so the C array and its strings stay the caller's; a NULL element becomes a
// string node without text.
bool json_array_append_string_array(JsonValue* a, const char* const* v, uint32_t n) {
    return append_array(a, v, n, [](const char* e) { return json_new_string(e); });
}

// Like the single getters, this narrows silently: an item 200 is stored as -56.
bool json_array_get_i8_array(const JsonValue* a, uint32_t start, int8_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<int8_t>);
}
bool json_array_get_u8_array(const JsonValue* a, uint32_t start, uint8_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<uint8_t>);
}
bool json_array_get_i16_array(const JsonValue* a, uint32_t start, int16_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<int16_t>);
}
bool json_array_get_i32_array(const JsonValue* a, uint32_t start, int32_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<int32_t>);
}
bool json_array_get_u32_array(const JsonValue* a, uint32_t start, uint32_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<uint32_t>);
}
bool json_array_get_i64_array(const JsonValue* a, uint32_t start, int64_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<int64_t>);
}
bool json_array_get_u64_array(const JsonValue* a, uint32_t start, uint64_t* v, uint32_t n) {
    return read_array(a, start, v, n, take_integer<uint64_t>);
}
bool json_array_get_bool_array(const JsonValue* a, uint32_t start, bool* v, uint32_t n) {
    return read_array(a, start, v, n, [](const JsonValue* item, bool* out) {
        if (item->type != JSON_BOOL) return false;
        *out = item->value.boolean != 0;
        return true;
    });
}
// The pointers stay owned by the items, must not be freed by the caller, and can be NULL for items
// without text.
bool json_array_get_string_array(const JsonValue* a, uint32_t start, const char** v, uint32_t n) {
    return read_array(a, start, v, n, [](const JsonValue* item, const char** out) {
        if (item->type != JSON_STRING) return false;
        *out = item->value.string;
        return true;
    });
}
