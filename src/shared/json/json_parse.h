// JSON values, the parser and the two writers.
//
// A JsonValue is one node of a tree (null, bool, 64-bit integer, string,
// object, array); each node owns its whole subtree, and json_free releases
// all of it. Numbers are integers only: the parser takes no fractions or
// exponents. Trees are built and read on the caller's thread; a tree
// belongs to one thread at a time.
//
// Memory: nodes, members, names and copied texts come from the C library's
// heap; item arrays and the parser's texts come from gen_calloc_hook and
// gen_realloc_hook. Everything is released with the C library's free, so
// the allocation hooks must allocate from the C library's heap (their
// defaults do). Running out of memory ends the process.
//
// Text is handled byte by byte: the writer escapes every byte from 0x7F up
// as \u00xx, and the parser reads \u0000 to \u00ff back as that one byte,
// so written text reads back unchanged. An escape above \u00ff is stored as
// its UTF-8 bytes (a surrogate pair as the one character it stands for).
#pragma once

#include <cstddef>
#include <cstdint>

class SharedString;
class TextBuffer;

enum : uint32_t {
    JSON_NULL = 0,
    JSON_BOOL = 1,
    JSON_INTEGER = 2,
    JSON_STRING = 3,
    JSON_OBJECT = 4,
    JSON_ARRAY = 5,
};

struct JsonMember;

struct JsonValue {
    uint32_t type;
    union {
        uint8_t boolean;  // 0 false, anything else true
        int64_t integer;
        char* string;  // owned, NUL-terminated; may be NULL
        JsonMember** members;  // owned, `capacity` slots, `count` used
        JsonValue** items;  // owned, `capacity` slots, `count` used
        uint64_t word;
    } value;
    uint32_t count;
    uint32_t capacity;
};

struct JsonMember {
    char* name;  // owned copy
    JsonValue* value;  // owned
};

// Slots a new object or array starts with; the slot array doubles when full.
constexpr uint32_t JSON_INITIAL_CAPACITY = 4;
// Containers nested deeper than this are a parse error, so that input
// from a peer cannot exhaust the stack.
constexpr int JSON_MAX_DEPTH = 512;

// Growable text that the writers append to and the parser reports its
// errors in (the SharedString and TextBuffer forms below wrap it). `text` comes from the allocation hooks and is always
// NUL-terminated once anything was written; `length` excludes the NUL.
struct JsonText {
    char* text = nullptr;
    int32_t length = 0;
    int32_t capacity = 0;

    JsonText() = default;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText();

    // Appends n bytes of s; nothing for a NULL s or n <= 0.
    void append(const char* s, int32_t n);
    void append(const char* s);
    // Appends c; a NUL byte is ignored.
    void put(char c);
    // Empties the text (keeps the storage).
    void clear();
    // Hands the text to the caller (free it with gen_free_hook; an empty
    // text is a new "") and leaves the buffer without storage.
    char* release();
    const char* c_str() const { return text ? text : ""; }
};

// Construction; every constructor returns a node the caller owns.
JsonValue* json_new_value(uint32_t type);
JsonValue* json_new_null();
JsonValue* json_new_bool(bool b);
JsonValue* json_new_int(int64_t v);
// A copy of s; a NULL s gives a string node without text.
JsonValue* json_new_string(const char* s);
// Takes over s, which must come from the C library's heap.
JsonValue* json_new_string_owned(char* s);
JsonValue* json_new_array();
JsonValue* json_new_object();
void json_free(JsonValue* v);

// Containers: false for a NULL or wrongly typed container or a NULL
// argument. Added values pass to the container.
bool json_array_append(JsonValue* array, JsonValue* value);
bool json_object_add(JsonValue* object, const char* name, JsonValue* value);
bool json_object_set(JsonValue* object, const char* name, JsonValue* value);
// *out receives the member's value itself, not a copy.
bool json_object_get(const JsonValue* object, const char* name, JsonValue** out);
// The removed value goes to *out when out is given, else it is freed.
bool json_object_remove(JsonValue* object, const char* name, JsonValue** out);
int json_object_find(const JsonValue* object, const char* name);

bool json_object_add_i64(JsonValue* object, const char* name, int64_t v);
bool json_object_add_u64(JsonValue* object, const char* name, uint64_t v);
bool json_object_add_u32(JsonValue* object, const char* name, uint32_t v);
bool json_object_add_i32(JsonValue* object, const char* name, int32_t v);
bool json_object_add_u16(JsonValue* object, const char* name, uint16_t v);
bool json_object_add_u8(JsonValue* object, const char* name, uint8_t v);
bool json_object_add_bool(JsonValue* object, const char* name, bool v);
bool json_object_add_string(JsonValue* object, const char* name, const char* v);
bool json_object_add_null(JsonValue* object, const char* name);

// Getters leave *out untouched and return false when out is NULL, the
// member is absent or has another type. Integer getters store the low bits.
bool json_object_get_i64(const JsonValue* object, const char* name, int64_t* out);
bool json_object_get_u64(const JsonValue* object, const char* name, uint64_t* out);
bool json_object_get_i32(const JsonValue* object, const char* name, int32_t* out);
bool json_object_get_u32(const JsonValue* object, const char* name, uint32_t* out);
bool json_object_get_i16(const JsonValue* object, const char* name, int16_t* out);
bool json_object_get_u16(const JsonValue* object, const char* name, uint16_t* out);
bool json_object_get_i8(const JsonValue* object, const char* name, int8_t* out);
bool json_object_get_u8(const JsonValue* object, const char* name, uint8_t* out);
bool json_object_get_bool(const JsonValue* object, const char* name, bool* out);
// *out receives the member's own text pointer.
bool json_object_get_string(const JsonValue* object, const char* name, const char** out);

// Typed arrays. Append: each element becomes a new node; false when the
// target is not an array or a pointer is NULL. Read: items start ..
// start + count - 1 into the C array; false for count 0, a run past the
// end, or at the first item of the wrong type (earlier ones are stored).
bool json_array_append_i8_array(JsonValue* array, const int8_t* v, uint32_t count);
bool json_array_append_u8_array(JsonValue* array, const uint8_t* v, uint32_t count);
bool json_array_append_i16_array(JsonValue* array, const int16_t* v, uint32_t count);
bool json_array_append_i32_array(JsonValue* array, const int32_t* v, uint32_t count);
bool json_array_append_u32_array(JsonValue* array, const uint32_t* v, uint32_t count);
bool json_array_append_i64_array(JsonValue* array, const int64_t* v, uint32_t count);
bool json_array_append_u64_array(JsonValue* array, const uint64_t* v, uint32_t count);
bool json_array_append_bool_array(JsonValue* array, const bool* v, uint32_t count);
bool json_array_append_string_array(JsonValue* array, const char* const* v, uint32_t count);
bool json_array_get_i8_array(const JsonValue* array, uint32_t start, int8_t* v, uint32_t count);
bool json_array_get_u8_array(const JsonValue* array, uint32_t start, uint8_t* v, uint32_t count);
bool json_array_get_i16_array(const JsonValue* array, uint32_t start, int16_t* v, uint32_t count);
bool json_array_get_i32_array(const JsonValue* array, uint32_t start, int32_t* v, uint32_t count);
bool json_array_get_u32_array(const JsonValue* array, uint32_t start, uint32_t* v, uint32_t count);
bool json_array_get_i64_array(const JsonValue* array, uint32_t start, int64_t* v, uint32_t count);
bool json_array_get_u64_array(const JsonValue* array, uint32_t start, uint64_t* v, uint32_t count);
bool json_array_get_bool_array(const JsonValue* array, uint32_t start, bool* v, uint32_t count);
// Stores the items' own text pointers.
bool json_array_get_string_array(const JsonValue* array, uint32_t start, const char** v, uint32_t count);

// Parses one value and ignores what follows it. Returns the tree, or NULL
// when anything was wrong; then *errors holds one "Error: ..." line per
// problem (lines joined by a line feed), else *errors is emptied. errors
// may be NULL.
JsonValue* json_parse(const char* text, JsonText* errors);
// The same; *errors becomes the null string when the text parsed.
JsonValue* json_parse(const char* text, SharedString* errors);
inline JsonValue* json_parse(const char* text, std::nullptr_t) {
    return json_parse(text, static_cast<JsonText*>(nullptr));
}

// Appends the compact form: "{ "name" : 1, "list" : [ 1, 2 ] }".
void json_write_compact(JsonText* out, const JsonValue* v);
// Appends the indented form, step blanks per level; the outermost call
// passes depth 0. A step of 0 gives the compact form.
void json_write_pretty(JsonText* out, const JsonValue* v, int step, int depth);
// Appends s as a string literal; a NULL s is written as "(null)".
void json_write_string(JsonText* out, const char* s);

// The writers appending to a TextBuffer.
void json_write_compact(TextBuffer* out, const JsonValue* v);
void json_write_pretty(TextBuffer* out, const JsonValue* v, int step, int depth);
void json_write_string(TextBuffer* out, const char* s);
