// Memory hooks, scratch buffers and string vectors.
//
// Every allocation of the program goes through the replaceable hooks
// below; the global operators new and delete use them too, so every object
// starts zero-filled and running out of memory ends the process (exit code
// 3) instead of throwing. gen_malloc_hook is the one exception to the zero
// fill, for large blocks whose every byte the caller writes at once. Hooks are set once, on the main
// thread, before other threads start. A function that returns a new block
// leaves it to the caller, who releases it through gen_free_hook.
#pragma once

#include <cstddef>
#include <cstdint>

using gen_calloc_fn = void* (*)(uint64_t count, uint64_t size);
using gen_realloc_fn = void* (*)(void* p, int64_t size);
using gen_free_fn = void (*)(void* p);

extern gen_calloc_fn gen_calloc_hook;
extern gen_realloc_fn gen_realloc_hook;
extern gen_free_fn gen_free_hook;
// A block of count * size bytes left as they come (not zeroed), released
// through gen_free_hook. Only for a caller that writes every byte before
// anything reads one: a filled copy, a received packet, a reply's data.
extern gen_calloc_fn gen_malloc_hook;

// The defaults of the three hooks.
void* gen_calloc(uint64_t count, uint64_t size);
void* gen_realloc(void* p, int64_t size);
void gen_free(void* p);
// Fails like gen_calloc (NULL for count 0, fatal overflow and exhaustion).
// While gen_calloc_hook is not the default it allocates through that hook,
// so that a replaced allocator sees every block its free hook receives.
void* gen_malloc(uint64_t count, uint64_t size);

// Reallocates to count * size bytes; an overflowing product is fatal
// (exit code 3), like gen_calloc's.
void* gen_realloc_array(void* p, uint64_t count, uint64_t size);
// Releases *slot through the hook and sets it to NULL.
void gen_free_and_clear(void** slot);
// A copy of n bytes of p (through gen_malloc_hook); NULL for a NULL p.
void* gen_memdup(const void* p, uint64_t n);
// Writes the out-of-memory line to standard error without allocating and
// ends the process with exit code 3.
[[noreturn]] void gen_out_of_memory(uint64_t byte_count);

// Allocation entries that behave like the global operator new.
void* gen_operator_new_alt(size_t size);
void* gen_operator_new_alt2(size_t size);

// A ring of reusable buffers shared by every caller on the main thread: a
// buffer stays valid until the ring comes back to its slot.
void* gen_scratch_buffer(int32_t ring_size, uint64_t n);
void* gen_scratch_buffer_zeroed(int32_t ring_size, uint64_t n);
char* gen_scratch_strdup(int32_t ring_size, const char* text);

// Vectors of owned strings: an array and a count kept by the owner.
void gen_strvec_init(char*** array, int32_t* count);
void gen_strvec_free(char*** array, int32_t* count);
char* gen_strvec_append(char*** array, int32_t* count, const char* text);
char* gen_strvec_append_n(char*** array, int32_t* count, const char* text, int64_t n);
// count -1 copies up to the first NULL entry; terminate adds a NULL entry.
void gen_strvec_copy(char*** array, int32_t* count_out, char* const* source, int32_t count, bool terminate);
