// A growable array of pointers.
#include "probe/dynamic_array.h"

#include <cstdlib>
#include <cstring>

#include "shared/genout.h"

namespace {

// Keeps an array of untyped pointers that grows on insertion, and looks items up by binary search
// with a comparison the caller supplies. The array owns its table of slots but not what the
// pointers lead to. Lookups need the items sorted by that same comparison; insertion does not
// check this, so a caller who wants order asks for the insertion index first and then inserts
// there. Slots past the count are kept null, which lets an insertion beyond the end leave null
// gaps.
struct search_info {
    dynamic_array_compare compare;
    const void* key;
    void** highest_low;  // highest visited slot whose element sorts before the key
    void** lowest_high;  // lowest visited slot whose element sorts after it
};

// Binary search; answers the slot of an equal element or null, leaving the
// nearest visited neighbours in info.
void** search(const dynamic_array* array, search_info& info) {
    size_t low = 0;
    size_t high = array->count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        // The key is the first argument, so a negative order means that it sorts before the item.
        // Null gaps are passed on too, so compare must cope with them if there are any.
        int order = info.compare(info.key, array->items[mid]);
        if (order == 0) {
            return &array->items[mid];
        }
        if (order < 0) {
            info.lowest_high = &array->items[mid];
            high = mid;
        } else {
            info.highest_low = &array->items[mid];
            low = mid + 1;
        }
    }
    return nullptr;
}

}  // namespace

void dynamic_array_init(dynamic_array* array) {
    array->count = 0;
    array->capacity = 0;
    array->items = nullptr;
}

// Releases the table only; the items remain the caller's. The array is empty afterwards and can be
// used again.
void dynamic_array_free(dynamic_array* array) {
    std::free(array->items);
    dynamic_array_init(array);
}

// A negative index counts from behind the end: with three items, -1 appends and -4 inserts at the
// front. A negative result means that nothing was inserted.
long dynamic_array_insert(dynamic_array* array, void* item, long index) {
    long count = static_cast<long>(array->count);
    if (index < 0) {
        index += count + 1;
        if (index < 0) {
            return index;
        }
    }
    // Inserting at index 5 into two items gives a count of 6, with slots 2 to 4 null.
    size_t new_count = index < count ? array->count + 1 : static_cast<size_t>(index) + 1;
    if (new_count >= array->capacity) {
        size_t capacity = array->items == nullptr ? 4 : array->capacity * 2;
        while (capacity <= new_count) {
            capacity *= 2;  // an index far beyond the end needs more than one doubling
        }
        if (capacity > SIZE_MAX / sizeof(void*)) {
            return -1;
        }
        // The result goes into the array only after the null test, since a failed realloc leaves
        // the old table valid and still in use.
        auto* grown = static_cast<void**>(std::realloc(array->items, capacity * sizeof(void*)));
        if (grown == nullptr) {
            return -1;
        }
        std::memset(grown + array->capacity, 0, (capacity - array->capacity) * sizeof(void*));
        array->items = grown;
        array->capacity = capacity;
    }
    if (index < count) {
        // With four items and index 1, three pointers move up one slot. memmove is needed because
        // the ranges overlap.
        std::memmove(array->items + index + 1, array->items + index,
                     static_cast<size_t>(count - index) * sizeof(void*));
    }
    array->items[index] = item;
    array->count = new_count;
    return index;
}

// Here -1 means the last item, unlike in insertion. An index out of range gives null, as does
// removing a null gap.
void* dynamic_array_remove(dynamic_array* array, long index) {
    long count = static_cast<long>(array->count);
    if (index < 0) {
        index += count;
    }
    if (index < 0 || index >= count) {
        return nullptr;
    }
    void* item = array->items[index];
    std::memmove(array->items + index, array->items + index + 1,
                 static_cast<size_t>(count - index - 1) * sizeof(void*));
    array->count--;
    // Cleared so that a later insertion beyond the end finds null in the gap.
    array->items[array->count] = nullptr;
    return item;
}

// Copies the pointers, not the items. The old contents of destination are overwritten without
// being freed, so it must not hold a table.
void dynamic_array_copy(dynamic_array* destination, const dynamic_array* source) {
    destination->count = source->count;
    destination->capacity = source->count;
    destination->items = nullptr;
    if (source->count != 0 && source->items != nullptr) {
        destination->items = static_cast<void**>(std::malloc(source->count * sizeof(void*)));
        if (destination->items == nullptr) {
            // Sound form of a failed copy: an empty snapshot, never a count
            // without items behind it.
            destination->count = 0;
            destination->capacity = 0;
            return;
        }
        std::memcpy(destination->items, source->items, source->count * sizeof(void*));
    }
}

void* dynamic_array_find(const dynamic_array* array, const void* key, dynamic_array_compare compare) {
    long index = dynamic_array_find_index(array, key, compare);
    return index >= 0 ? array->items[index] : nullptr;
}

long dynamic_array_find_index(const dynamic_array* array, const void* key, dynamic_array_compare compare) {
    if (array == nullptr || array->items == nullptr) {
        return -1;
    }
    search_info info{compare, key, nullptr, nullptr};
    void** slot = search(array, info);
    if (slot == nullptr) {
        // A miss gives the negated count less one, so -4 for three items. It does not tell where
        // the key belongs; dynamic_array_insertion_index does.
        return -(static_cast<long>(array->count) + 1);
    }
    return slot - array->items;
}

// For 10, 20, 30 and the key 25, the search visits 20 and then 30, and the answer is 2. An equal
// item gives its own index, so an insertion there lands before it.
size_t dynamic_array_insertion_index(const dynamic_array* array, const void* key,
                                     dynamic_array_compare compare) {
    if (array == nullptr || array->items == nullptr) {
        return 0;
    }
    search_info info{compare, key, nullptr, nullptr};
    void** slot = search(array, info);
    if (slot != nullptr) {
        return static_cast<size_t>(slot - array->items);
    }
    // In a finished search the nearest neighbours on both sides must be adjacent, since the key
    // belongs between them.
    if (!(!info.lowest_high || !info.highest_low || info.lowest_high - info.highest_low == 1)) {
        gen_assert_failed(0, "!info.lowest_high || !info.highest_low || info.lowest_high - info.highest_low == 1",
                          __FILE__, __LINE__, 0);
    }
    // No visited item sorts before the key, so it belongs at the front.
    if (info.highest_low == nullptr) {
        return 0;
    }
    if (info.lowest_high == nullptr) {
        return array->count;
    }
    return static_cast<size_t>(info.lowest_high - array->items);
}
