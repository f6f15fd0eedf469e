/*
 * Formats into a heap string whose length is not known beforehand. gen_vasprintf hands collect to
 * the formatting engine, which passes it one character at a time; collect fills a fixed array in a
 * Collector on the stack, then a growing heap block. When the engine returns, both pieces are
 * joined in one exact block.
 */
#include "shared/libcxxutil/gen_asprintf.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

// Collects the engine's output: results up to the inline size need no
// temporary heap memory.
struct Collector {
    char inline_text[1024];
    int inline_used = 0;
    char* overflow = nullptr;
    int64_t overflow_used = 0;
    int64_t overflow_capacity = 0;
};

void collect(int character, void* ctx) {
    Collector* c = static_cast<Collector*>(ctx);
    if (c->inline_used < static_cast<int>(sizeof c->inline_text)) {
        c->inline_text[c->inline_used++] = static_cast<char>(character);
        return;
    }
    if (c->overflow_used == c->overflow_capacity) {
        // The + 1 lets growth start from zero: 2, 6, 14, 30 and so on.
        int64_t capacity = 2 * (c->overflow_capacity + 1);
        c->overflow = static_cast<char*>(gen_realloc_array(c->overflow, static_cast<uint64_t>(capacity), 1));
        c->overflow_capacity = capacity;
    }
    c->overflow[c->overflow_used++] = static_cast<char>(character);
}

}  // namespace

char* gen_vasprintf(const char* fmt, va_list args) {
    if (!fmt) {
        gen_error("[%s]: Format was NULL (illegal).", "gen_asprintf");
        return nullptr;
    }
    Collector c;
    gen_vformat(&c, collect, fmt, args);
    uint64_t total = static_cast<uint64_t>(c.inline_used) + static_cast<uint64_t>(c.overflow_used);
    // The extra byte stays zero and ends the string.
    char* out = static_cast<char*>(gen_calloc_hook(1, total + 1));
    std::memcpy(out, c.inline_text, static_cast<size_t>(c.inline_used));
    // overflow is null when the text fit inline, and memcpy must not get a null pointer even for
    // zero bytes.
    if (c.overflow_used) std::memcpy(out + c.inline_used, c.overflow, static_cast<size_t>(c.overflow_used));
    gen_free_hook(c.overflow);
    return out;
}

char* gen_asprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* out = gen_vasprintf(fmt, args);
    va_end(args);
    return out;
}
