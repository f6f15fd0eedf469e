/*
 * Collects heap blocks by address and frees those still held when the set goes; insertAllBlocks
 * reads the entries first, then keeps the array block as well.
 */
#include "shared/libcxxutil/StringSet.h"

#include "shared/gen_memory.h"

StringSet::~StringSet() {
    for (void* p : blocks_) gen_free_hook(p);
}

void StringSet::insertBlock(void* p) {
    if (p) blocks_.insert(p);
}

void StringSet::insertAllBlocks(void** array, int count) {
    if (!array) return;
    for (int i = 0; count == -1 ? array[i] != nullptr : i < count; ++i) insertBlock(array[i]);
    insertBlock(array);
}

void StringSet::release(const void* p) {
    if (p) blocks_.erase(const_cast<void*>(p));
}

void StringSet::releaseAll() { blocks_.clear(); }
