/*
 * Serves the program's heap requests, including C++ new and delete, through function pointers
 * whose defaults wrap the C library and end the process when memory runs out. Array reallocation,
 * block copies, a ring of reusable buffers and growable arrays of owned strings are built on these
 * hooks, so replacing a hook reaches them too. Over-aligned new and delete are the exception and
 * go to the C library directly. The ring keeps its slots and cursor in file-level variables
 * without a lock.
 */
#include "shared/gen_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/gen_string.h"
#include "shared/genout.h"

gen_calloc_fn gen_calloc_hook = gen_calloc;
gen_realloc_fn gen_realloc_hook = gen_realloc;
gen_free_fn gen_free_hook = gen_free;
gen_calloc_fn gen_malloc_hook = gen_malloc;

namespace {

// count * size, or the fatal overflow line.
uint64_t checked_total(uint64_t count, uint64_t size) {
    uint64_t total = 0;
    // The builtin answers true when the product does not fit in 64 bits. For example 2^33 * 2^31
    // is 2^64 and would wrap to 0, which the allocators below would otherwise turn into a one-byte
    // block.
    if (__builtin_mul_overflow(count, size, &total)) {
        gen_fatal(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
    }
    return total;
}

}  // namespace

void* gen_calloc(uint64_t count, uint64_t size) {
    if (count == 0) return nullptr;
    const uint64_t total = checked_total(count, size);
    // calloc(n, 0) may answer NULL; a valid pointer is wanted here.
    void* p = std::calloc(1, total ? total : 1);
    if (!p) gen_out_of_memory(total);
    return p;
}

void* gen_malloc(uint64_t count, uint64_t size) {
    if (gen_calloc_hook != gen_calloc) return gen_calloc_hook(count, size);
    if (count == 0) return nullptr;
    const uint64_t total = checked_total(count, size);
    void* p = std::malloc(total ? total : 1);
    if (!p) gen_out_of_memory(total);
    return p;
}

void* gen_realloc(void* p, int64_t size) {
    if (size <= 0) {
        gen_free_hook(p);
        return nullptr;
    }
    // A new block comes zero-filled from the default calloc hook, but the bytes std::realloc adds
    // to an existing block have no defined content; a caller that grows a block has to fill the
    // new part itself.
    if (!p) return gen_calloc_hook(1, static_cast<uint64_t>(size));
    void* q = std::realloc(p, static_cast<size_t>(size));
    if (!q) gen_out_of_memory(static_cast<uint64_t>(size));
    return q;
}

void gen_free(void* p) { std::free(p); }

void* gen_realloc_array(void* p, uint64_t count, uint64_t size) {
    uint64_t total = 0;
    // The hook takes a signed size: a product above INT64_MAX would turn negative, and gen_realloc
    // would release the block instead of growing it.
    if (__builtin_mul_overflow(count, size, &total) || total > static_cast<uint64_t>(INT64_MAX)) {
        gen_fatal(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
    }
    return gen_realloc_hook(p, static_cast<int64_t>(total));
}

void gen_free_and_clear(void** slot) {
    if (!slot) return;
    gen_free_hook(*slot);
    *slot = nullptr;
}

void* gen_memdup(const void* p, uint64_t n) {
    if (!p) return nullptr;
    void* q = gen_malloc_hook(1, n);
    // With n 0 the default hook still answers a real one-byte block, so an empty copy can be told
    // from a NULL p.
    if (q && n) std::memcpy(q, p, n);
    return q;
}

// Global allocation: zero-filled through the hooks, never throwing.
namespace {

void* hooked_new(size_t size) { return gen_calloc_hook(1, size ? size : 1); }

void* hooked_new_aligned(size_t size, std::align_val_t align) {
    size_t alignment = static_cast<size_t>(align);
    if (alignment <= alignof(std::max_align_t)) return hooked_new(size);
    // Over-aligned objects come straight from the C library: the hooks
    // know only their own alignment.
    size_t rounded = (size + alignment - 1) / alignment * alignment;
    // aligned_alloc expects a multiple of the alignment: 40 bytes at alignment 32 give (40 + 31) /
    // 32 * 32 = 64. A size of 0 rounds to 0 and takes one whole alignment unit instead.
    void* p = std::aligned_alloc(alignment, rounded ? rounded : alignment);
    if (!p) gen_out_of_memory(rounded);
    std::memset(p, 0, rounded);
    return p;
}

void hooked_delete_aligned(void* p, std::align_val_t align) {
    // The threshold has to match the one in hooked_new_aligned, otherwise a block would go to an
    // allocator that did not create it. Once gen_exiting is set, over-aligned blocks are left
    // unreleased.
    if (static_cast<size_t>(align) <= alignof(std::max_align_t)) {
        gen_free_hook(p);
    } else if (!gen_exiting) {
        std::free(p);
    }
}

}  // namespace

void* gen_operator_new_alt(size_t size) { return hooked_new(size); }
void* gen_operator_new_alt2(size_t size) { return hooked_new(size); }

void* operator new(size_t size) { return hooked_new(size); }
void* operator new[](size_t size) { return hooked_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return hooked_new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return hooked_new(size); }
void* operator new(size_t size, std::align_val_t align) { return hooked_new_aligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return hooked_new_aligned(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return hooked_new_aligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return hooked_new_aligned(size, align);
}
void operator delete(void* p) noexcept { gen_free_hook(p); }
void operator delete[](void* p) noexcept { gen_free_hook(p); }
void operator delete(void* p, size_t) noexcept { gen_free_hook(p); }
void operator delete[](void* p, size_t) noexcept { gen_free_hook(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { gen_free_hook(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { gen_free_hook(p); }
void operator delete(void* p, std::align_val_t align) noexcept { hooked_delete_aligned(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { hooked_delete_aligned(p, align); }
void operator delete(void* p, size_t, std::align_val_t align) noexcept { hooked_delete_aligned(p, align); }
void operator delete[](void* p, size_t, std::align_val_t align) noexcept { hooked_delete_aligned(p, align); }
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    hooked_delete_aligned(p, align);
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    hooked_delete_aligned(p, align);
}

// Scratch ring.
namespace {

struct ScratchSlot {
    uint64_t capacity;
    void* buffer;
};

ScratchSlot* g_scratch_slots = nullptr;
int32_t g_scratch_count = 0;
int32_t g_scratch_cursor = -1;

}  // namespace

void* gen_scratch_buffer(int32_t ring_size, uint64_t n) {
    if (n == 0) return nullptr;
    // The ring only grows: a smaller ring_size later still walks all the slots. With 4 slots the
    // calls get 0, 1, 2, 3, 0. Growing may move the slot array but not the buffers, so pointers
    // handed out earlier stay valid.
    if (ring_size > g_scratch_count) {
        g_scratch_slots = static_cast<ScratchSlot*>(
            gen_realloc_array(g_scratch_slots, static_cast<uint64_t>(ring_size), sizeof(ScratchSlot)));
        std::memset(g_scratch_slots + g_scratch_count, 0,
                    static_cast<size_t>(ring_size - g_scratch_count) * sizeof(ScratchSlot));
        g_scratch_count = ring_size;
    }
    if (g_scratch_count == 0) return nullptr;
    if (++g_scratch_cursor >= g_scratch_count) g_scratch_cursor = 0;
    ScratchSlot& slot = g_scratch_slots[g_scratch_cursor];
    if (slot.capacity < n) {
        // A reused buffer keeps its old bytes and its larger capacity; gen_scratch_buffer_zeroed
        // is the form that clears the n bytes asked for.
        slot.buffer = gen_realloc_hook(slot.buffer, static_cast<int64_t>(n));
        slot.capacity = n;
    }
    return slot.buffer;
}

void* gen_scratch_buffer_zeroed(int32_t ring_size, uint64_t n) {
    void* p = gen_scratch_buffer(ring_size, n);
    if (p) std::memset(p, 0, n);
    return p;
}

char* gen_scratch_strdup(int32_t ring_size, const char* text) {
    if (!text) return nullptr;
    uint64_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(gen_scratch_buffer(ring_size, n));
    if (p) std::memcpy(p, text, n);
    return p;
}

// String vectors.
void gen_strvec_init(char*** array, int32_t* count) {
    if (array) *array = nullptr;
    if (count) *count = 0;
}

void gen_strvec_free(char*** array, int32_t* count) {
    if (!array || !*array) return;
    int32_t n = count ? *count : 0;
    for (int32_t i = 0; i < n; ++i) gen_free_hook((*array)[i]);
    gen_free_hook(*array);
    *array = nullptr;
    if (count) *count = 0;
}

namespace {

// Takes ownership of copy. The array is resized to exactly count + 1 slots: appending to a vector
// of 2 strings plus a NULL entry asks for 3 slots and overwrites that NULL.
char* strvec_push(char*** array, int32_t* count, char* copy) {
    *array = static_cast<char**>(gen_realloc_array(*array, static_cast<uint64_t>(*count) + 1, sizeof(char*)));
    (*array)[(*count)++] = copy;
    return copy;
}

}  // namespace

char* gen_strvec_append(char*** array, int32_t* count, const char* text) {
    if (!array || !count) return nullptr;
    return strvec_push(array, count, gen_strdup(text));
}

char* gen_strvec_append_n(char*** array, int32_t* count, const char* text, int64_t n) {
    if (!array || !count) return nullptr;
    return strvec_push(array, count, gen_strndup(text, static_cast<uint64_t>(n)));
}

// Whatever *array held before is overwritten without being released, so it should be empty or
// released first.
void gen_strvec_copy(char*** array, int32_t* count_out, char* const* source, int32_t count, bool terminate) {
    if (!array) return;
    if (!source) {
        *array = nullptr;
        if (count_out) *count_out = 0;
        return;
    }
    if (count == -1) {
        count = 0;
        while (source[count]) ++count;
    }
    if (count < 0) count = 0;
    // count_out leaves the terminator out: 2 strings with terminate take 3 slots and report 2.
    // With no strings and no terminate, *array becomes NULL.
    uint64_t slots = static_cast<uint64_t>(count) + (terminate ? 1 : 0);
    char** copy = slots ? static_cast<char**>(gen_calloc_hook(slots, sizeof(char*))) : nullptr;
    for (int32_t i = 0; i < count; ++i) copy[i] = gen_strdup(source[i]);
    if (terminate && copy) copy[count] = nullptr;
    *array = copy;
    if (count_out) *count_out = count;
}
