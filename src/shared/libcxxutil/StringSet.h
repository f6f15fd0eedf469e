// StringSet: a scope-bound collector of heap blocks (in practice strings
// made by the library), keyed by address. Destroying the set frees every
// block in it through gen_free_hook; release hands one back to the caller.
// A block is stored once however often it is inserted. One thread at a
// time.
#pragma once

#include <cstddef>
#include <set>

class StringSet {
public:
    StringSet() = default;
    StringSet(const StringSet&) = delete;
    StringSet& operator=(const StringSet&) = delete;
    ~StringSet();

    // Stores p and returns it, so a new string can be kept and used in one
    // expression; null stores nothing.
    template <typename T>
    T* insert(T* p) {
        insertBlock(const_cast<void*>(static_cast<const void*>(p)));
        return p;
    }
    // Stores the first count entries (count -1: up to the first null),
    // then the array block itself; a null array does nothing.
    template <typename T>
    void insertAll(T** array, int count) {
        insertAllBlocks(reinterpret_cast<void**>(const_cast<void*>(static_cast<const void*>(array))), count);
    }
    // Takes p out without freeing it.
    void release(const void* p);
    // Forgets every block without freeing any.
    void releaseAll();
    bool contains(const void* p) const { return blocks_.count(const_cast<void*>(p)) != 0; }
    size_t size() const { return blocks_.size(); }

private:
    void insertBlock(void* p);
    void insertAllBlocks(void** array, int count);

    std::set<void*> blocks_;
};
