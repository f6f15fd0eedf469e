// A growable array of pointers with positional insert and remove, a shallow
// copy and binary searches over an array kept ordered by a caller's compare.
//
// A zeroed array is empty. Items belong to the caller; the array owns only
// its items array, which comes from malloc/realloc/free. Not thread-safe.
#pragma once

#include <cstddef>

struct dynamic_array {
    size_t count;
    size_t capacity;
    void** items;
};

// Answers < 0 when the key sorts before the element, 0 when equal, > 0 after.
using dynamic_array_compare = int (*)(const void* key, const void* element);

void dynamic_array_init(dynamic_array* array);
void dynamic_array_free(dynamic_array* array);
// A negative index counts from the end (-1 appends); an index beyond the end
// extends the array with empty slots. Answers the index used, -1 when the
// array cannot grow (a still-negative index is answered unchanged).
long dynamic_array_insert(dynamic_array* array, void* item, long index);
// A negative index counts from the end; out of range answers null.
void* dynamic_array_remove(dynamic_array* array, long index);
// Shallow copy; the destination's earlier items array is not freed.
void dynamic_array_copy(dynamic_array* destination, const dynamic_array* source);
void* dynamic_array_find(const dynamic_array* array, const void* key, dynamic_array_compare compare);
// The index of the equal element, -(count + 1) when there is none, -1 for no
// array or no items.
long dynamic_array_find_index(const dynamic_array* array, const void* key, dynamic_array_compare compare);
// Where the key belongs in the ordered array; 0 for no array or no items.
size_t dynamic_array_insertion_index(const dynamic_array* array, const void* key,
                                     dynamic_array_compare compare);
