// Script values: release, deep copy, result slots and list elements.
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

// Upper limit for the bytes that dbs_value_extent_of counts, 64 MiB at the start. dbs_check_extent
// still accepts a value of exactly this size.
uint64_t dbs_max_value_bytes = 64u << 20;

namespace {

dbs_value* new_elements(uint32_t count) {
    return static_cast<dbs_value*>(gen_calloc_hook(count, sizeof(dbs_value)));
}

// Links the new segment in front of next, so the caller only has to store the result in the link
// that pointed to next.
dbs_list_segment* new_segment(int32_t start, dbs_list_segment* next) {
    auto* seg = static_cast<dbs_list_segment*>(gen_calloc_hook(1, sizeof(dbs_list_segment)));
    seg->start = start;
    seg->count = 1;
    seg->elements = new_elements(1);
    seg->next = next;
    return seg;
}

// The slot at index in a list, a new one-element segment when no segment
// covers it.
dbs_value* list_slot(dbs_value* list, int32_t index) {
    // Walks the links rather than the segments, so that a new segment can go in at the head, in
    // the middle or at the end by one store. It stops at the first segment that ends after index,
    // which keeps segments sorted by start and free of overlap; the other list functions depend on
    // that order. The 64-bit sum cannot overflow for a start near the top of the int32_t range.
    auto** link = reinterpret_cast<dbs_list_segment**>(&list->data);
    while (*link && static_cast<int64_t>((*link)->start) + (*link)->count <= index) link = &(*link)->next;
    if (*link && (*link)->start <= index) return &(*link)->elements[index - (*link)->start];
    *link = new_segment(index, *link);
    (*link)->elements[0].held = 1;
    return &(*link)->elements[0];
}

}  // namespace

// Releases what the value owns but not the dbs_value itself, which may be a local, a variable's
// field or an element inside an array. Nested values are released by recursion.
void dbs_value_free(dbs_value* value) {
    switch (value->kind) {
    case DBS_KIND_INT:
    case DBS_KIND_STRING:
        gen_free_hook(value->data);
        break;
    case DBS_KIND_LIST:
        for (auto* seg = static_cast<dbs_list_segment*>(value->data); seg;) {
            for (uint32_t i = 0; i < seg->count; ++i) dbs_value_free(&seg->elements[i]);
            // The link must be read before the segment that holds it is freed. The elements are
            // one array, so they go in a single call after each has released its own data.
            dbs_list_segment* next = seg->next;
            gen_free_hook(seg->elements);
            gen_free_hook(seg);
            seg = next;
        }
        break;
    case DBS_KIND_SEQUENCE:
        // A sequence stored in a variable ("x = 1, 2") owns its cells too.
        for (auto* cell = static_cast<dbs_seq_cell*>(value->data); cell;) {
            // Unlike a list element, a cell's value is a block of its own, so its contents and
            // then the block are released.
            dbs_value_free(cell->value);
            gen_free_hook(cell->value);
            dbs_seq_cell* next = cell->next;
            gen_free_hook(cell);
            cell = next;
        }
        break;
    default:
        break;
    }
    // Leaves a valid unset value, so a second release does nothing. dbs_element_slot also relies
    // on the null data to start an empty list. held keeps its old setting.
    value->kind = DBS_KIND_UNSET;
    value->data = nullptr;
}

// Deep copy for the four kinds that own data. The destination is overwritten without being
// released, so it must not own anything on entry.
void dbs_value_copy(dbs_value* destination, const dbs_value* source) {
    destination->kind = source->kind;
    destination->held = source->held;
    switch (source->kind) {
    case DBS_KIND_INT:
        destination->data = gen_memdup(source->data, sizeof(int32_t));
        break;
    case DBS_KIND_STRING:
        destination->data = gen_strdup(dbs_value_str(source));
        break;
    case DBS_KIND_LIST: {
        // tail points to the link that the next copy goes into, first the value's own data field
        // and then the last segment's next. The copies thus keep their order, and an empty list
        // ends up with null data.
        dbs_list_segment** tail = reinterpret_cast<dbs_list_segment**>(&destination->data);
        *tail = nullptr;
        for (auto* seg = static_cast<const dbs_list_segment*>(source->data); seg; seg = seg->next) {
            auto* copy = static_cast<dbs_list_segment*>(gen_calloc_hook(1, sizeof(dbs_list_segment)));
            copy->start = seg->start;
            copy->count = seg->count;
            copy->elements = new_elements(seg->count);
            for (uint32_t i = 0; i < seg->count; ++i) dbs_value_copy(&copy->elements[i], &seg->elements[i]);
            *tail = copy;
            tail = &copy->next;
        }
        break;
    }
    case DBS_KIND_SEQUENCE: {
        // Cells are copied as well, so that two owners never share them.
        dbs_seq_cell** tail = reinterpret_cast<dbs_seq_cell**>(&destination->data);
        *tail = nullptr;
        for (auto* cell = static_cast<const dbs_seq_cell*>(source->data); cell; cell = cell->next) {
            auto* copy = static_cast<dbs_seq_cell*>(gen_calloc_hook(1, sizeof(dbs_seq_cell)));
            copy->value = static_cast<dbs_value*>(gen_calloc_hook(1, sizeof(dbs_value)));
            dbs_value_copy(copy->value, cell->value);
            *tail = copy;
            tail = &copy->next;
        }
        break;
    }
    default:
        // The remaining kinds share the pointer. That matches dbs_value_free, which never releases
        // data of these kinds.
        destination->data = source->data;
        break;
    }
}

// Marks the elements at every depth of nested lists but not the value passed in. A sequence among
// the elements is marked itself, while its cells are left alone.
void dbs_mark_held(dbs_value* value) {
    if (value->kind != DBS_KIND_LIST) return;
    for (auto* seg = static_cast<dbs_list_segment*>(value->data); seg; seg = seg->next) {
        for (uint32_t i = 0; i < seg->count; ++i) {
            seg->elements[i].held = 1;
            dbs_mark_held(&seg->elements[i]);
        }
    }
}

// The number lives in a heap block so that dbs_value_free can treat it like a string. The caller
// owns the result; a failed allocation comes back as an error value.
dbs_value dbs_make_int(int32_t v) {
    void* storage = gen_calloc_hook(1, sizeof(int32_t));
    if (!storage) return dbs_error_value(DBS_ERR_NO_MEMORY);
    std::memcpy(storage, &v, sizeof v);
    return dbs_value{DBS_KIND_INT, storage, 0};
}

dbs_value dbs_make_str(const char* text) {
    char* copy = gen_strdup(text ? text : "");
    if (!copy) return dbs_error_value(DBS_ERR_NO_MEMORY);
    return dbs_value{DBS_KIND_STRING, copy, 0};
}

// Returns 0 on success and 1 when memory runs out, in which case the slot is unchanged. A null
// slot means that nobody wants the result and counts as success. The old contents are overwritten,
// not released.
int32_t dbs_result_set_int(dbs_value* result, int32_t v) {
    if (!result) return 0;
    dbs_value made = dbs_make_int(v);
    if (dbs_is_error(&made)) return 1;
    *result = made;
    return 0;
}

int32_t dbs_result_set_str(dbs_value* result, const char* text) {
    if (!result) return 0;
    dbs_value made = dbs_make_str(text);
    if (dbs_is_error(&made)) return 1;
    *result = made;
    return 0;
}

// One past the highest stored index, not the number of elements: a list holding only element 5 has
// length 6. The last segment is enough because segments are sorted by start.
int32_t dbs_list_length(const dbs_list_segment* first) {
    if (!first) return 0;
    while (first->next) first = first->next;
    // Wraps like the rest of the integer arithmetic for a segment at the
    // very top of the index range.
    return static_cast<int32_t>(static_cast<uint32_t>(first->start) + first->count);
}

// A wrong index type is an error even when list is no list. Reading from a value that is no list,
// or from a gap between segments, gives an unset value.
dbs_value dbs_list_element(const dbs_value* list, const dbs_value* index) {
    if (index->kind != DBS_KIND_INT) return dbs_error_value(DBS_ERR_INDEX_TYPE);
    dbs_value unset{DBS_KIND_UNSET, nullptr, 0};
    if (list->kind != DBS_KIND_LIST) return unset;
    int32_t at = dbs_value_int(index);
    auto* seg = static_cast<const dbs_list_segment*>(list->data);
    while (seg && static_cast<int64_t>(seg->start) + seg->count <= at) seg = seg->next;
    if (!seg || at < seg->start) return unset;
    // This copies the struct only, so its data still belongs to the list. Use dbs_value_copy for a
    // value that must outlive the list or be released separately.
    return seg->elements[at - seg->start];
}

// Resolves one index level and leaves the element's address in *slot. For x[1][2] the first call
// starts with a null *slot and looks up the name; the second starts from the element x[1] and
// ignores the name. With a bad index type neither *slot nor the variables change.
int32_t dbs_element_slot(dbs_context* context, dbs_value** slot, const char* name, const dbs_value* index) {
    if (index->kind != DBS_KIND_INT) return DBS_ERR_INDEX_TYPE;
    int32_t at = dbs_value_int(index);
    dbs_value* target = *slot;
    if (!target) {
        GenOwned folded(dbs_folded_copy(name));
        dbs_variable* variable = dbs_find_variable(context, folded.get(), nullptr);
        if (!variable) {
            dbs_set_variable(context, folded.get(), dbs_value{DBS_KIND_UNSET, nullptr, 1});
            // The variable is looked up again because its address is needed, and the list must be
            // built in the stored value, not in the temporary passed above.
            variable = dbs_find_variable(context, folded.get(), nullptr);
        }
        target = &variable->value;
    }
    if (target->kind != DBS_KIND_LIST) {
        // Indexing into anything but a list discards the old value and puts an empty list in its
        // place.
        dbs_value_free(target);
        target->kind = DBS_KIND_LIST;
        target->held = 1;
    }
    // An element that exists keeps its value here: the assignment releases
    // it, and an element on the way to a deeper index must keep its other
    // elements.
    *slot = list_slot(target, at);
    return DBS_OK;
}

// Measures a value recursively. A scalar has depth 0 and even an empty list has depth 1. With S =
// sizeof(dbs_value), a list of "ab" and a nested list of "c" has depth 2 and 3 * S + 3 bytes.
// Segment and cell headers, integer storage and string terminators are not counted.
dbs_value_extent dbs_value_extent_of(const dbs_value* value) {
    dbs_value_extent extent{0, 0};
    auto add = [&extent](const dbs_value* element) {
        dbs_value_extent inner = dbs_value_extent_of(element);
        extent.bytes += sizeof(dbs_value) + inner.bytes;
        if (inner.depth + 1 > extent.depth) extent.depth = inner.depth + 1;
    };
    switch (value->kind) {
    case DBS_KIND_STRING:
        extent.bytes = std::strlen(dbs_value_str(value));
        break;
    case DBS_KIND_LIST:
        extent.depth = 1;
        for (auto* seg = static_cast<const dbs_list_segment*>(value->data); seg; seg = seg->next) {
            for (uint32_t i = 0; i < seg->count; ++i) add(&seg->elements[i]);
        }
        break;
    case DBS_KIND_SEQUENCE:
        extent.depth = 1;
        for (auto* cell = static_cast<const dbs_seq_cell*>(value->data); cell; cell = cell->next) add(cell->value);
        break;
    default:
        break;
    }
    return extent;
}

// Both limits are inclusive. Depth is tested first, so a value beyond both reports
// DBS_ERR_INVALID_EXPRESSION.
int32_t dbs_check_extent(dbs_value_extent extent) {
    if (extent.depth > DBS_MAX_VALUE_DEPTH) return DBS_ERR_INVALID_EXPRESSION;
    if (extent.bytes > dbs_max_value_bytes) return DBS_ERR_NO_MEMORY;
    return DBS_OK;
}
