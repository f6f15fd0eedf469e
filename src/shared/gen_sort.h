// The library's array sort (with a stable variant) and binary search.
//
// The sort never recurses and allocates nothing, except the stable
// variant's array of starting positions above 64 elements; its pending
// ranges stay within a fixed stack of 64 because the smaller side of
// every split is sorted first. Callbacks get the caller's context word
// first. No state; any thread may sort its own arrays.
#pragma once

#include <cstddef>

// Negative, 0 or positive for a before, equal to or after b.
using gen_compare_fn = int (*)(void* context, const void* a, const void* b);
// Exchanges two elements of size bytes.
using gen_swap_fn = void (*)(void* a, void* b, size_t size);

// Sorts count elements of size bytes in place; swap NULL selects
// gen_swap_bytes.
void gen_qsort(void* context, void* array, size_t count, size_t size, gen_compare_fn compare,
               gen_swap_fn swap);
// The same, stable: elements that compare equal keep their order.
void gen_qsort_index(void* context, void* array, size_t count, size_t size, gen_compare_fn compare,
                     gen_swap_fn swap);
// A matching element of a sorted array, or NULL; compare gets
// (context, key, element).
void* gen_bsearch(void* context, const void* key, const void* array, size_t count, size_t size,
                  gen_compare_fn compare);

// Comparator for arrays of text pointers: gen_strcmp of the texts
// (NULL as ""); the context is not used.
int gen_compare_string_ptrs(void* context, const void* a, const void* b);
// The default swap: 4-byte words when both addresses and size allow,
// otherwise single bytes.
void gen_swap_bytes(void* a, void* b, size_t size);
// The median of three elements by compare.
void* gen_med3(void* context, void* a, void* b, void* c, gen_compare_fn compare);
// The pivot of a range of count elements starting at first: the median of
// the first, middle and last, each first replaced by a median of three
// nearby elements when count is 36 or more. count must be at least 3.
void* gen_choose_pivot(void* context, void* first, size_t count, size_t size, gen_compare_fn compare);
