// Owners for the blocks and texts the library hands to its caller.
//
// A function that returns a new block, or stores one through an
// out-parameter such as `char** error`, leaves it to the caller, who
// releases it through gen_free_hook. The holders below own such a block
// and release it through gen_free_hook, once, when they go out of scope,
// so that every return path of the caller frees it. A NULL block is never
// passed to the hook. A holder belongs to the thread that holds it.
#pragma once

#include <memory>
#include <string>

#include "shared/gen_memory.h"

struct GenFreeDeleter {
    void operator()(void* p) const {
        if (p) gen_free_hook(p);
    }
};

// A block holding one T, or an array of them as GenOwnedPtr<T[]>.
template <typename T>
using GenOwnedPtr = std::unique_ptr<T, GenFreeDeleter>;
// A text the library returned.
using GenOwned = GenOwnedPtr<char>;

// An out-parameter that the callee may fill with a block, such as the
// `char** error` slot of a request that stores its error text there. Pass
// out() to the callee; the holder then owns what it stored. out() releases
// a block still held first, so one holder serves a series of calls and a
// callee that frees what it finds in the slot sees NULL.
template <typename T>
class GenOwnedSlot {
public:
    GenOwnedSlot() = default;
    GenOwnedSlot(const GenOwnedSlot&) = delete;
    GenOwnedSlot& operator=(const GenOwnedSlot&) = delete;
    ~GenOwnedSlot() { reset(); }

    T** out() {
        reset();
        return &block_;
    }
    T* get() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }
    // Hands the block over (NULL when there is none); the slot is empty.
    T* release() {
        T* block = block_;
        block_ = nullptr;
        return block;
    }
    void reset() { GenFreeDeleter()(release()); }

private:
    T* block_ = nullptr;
};

// The `char** error` slot of a request: an error text, or NULL.
using GenErrorSlot = GenOwnedSlot<char>;

// Stores value in a slot that owns its block (an out-parameter or a
// structure's field) and releases what the slot held before. The value is
// taken before the old block goes, so it may be built from it.
template <typename T>
void gen_replace_owned(T** slot, T* value) {
    T* old = *slot;
    *slot = value;
    if (old != value) GenFreeDeleter()(old);
}

// Takes a text the library returned and answers a copy of it ("" for
// NULL); the text itself is released.
inline std::string gen_take_string(char* text) {
    GenOwned owner(text);
    return text ? std::string(text) : std::string();
}

// Releases the block in a slot that owns it and sets the slot to NULL.
template <typename T>
void gen_free_and_clear(T** slot) {
    gen_replace_owned(slot, static_cast<T*>(nullptr));
}
