// Interim front ends over the C library's vsnprintf, with the format
// rewritten to the C library's length modifiers. Replaced by the
// library's own engine.
#include "shared/gen_format.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

std::string translate(const char* format) {
    std::string out;
    if (!format) return "(null)";
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        while (*p && std::strchr("-+0 #", *p)) out += *p++;
        while (*p && (std::strchr("0123456789.*", *p))) out += *p++;
        bool wide64 = false;
        bool narrow = false;
        std::string mods;
        for (;;) {
            if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
                wide64 = true;
                p += 3;
            } else if (*p == 'I' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'L') {
                wide64 = true;
                ++p;
            } else if (p[0] == 'l' && p[1] == 'l') {
                wide64 = true;
                p += 2;
            } else if (*p == 'l') {
                ++p;
            } else if (*p == 'h') {
                narrow = true;
                mods += *p++;
            } else {
                break;
            }
        }
        if (!*p) break;
        char c = *p++;
        if (std::strchr("diouxX", c)) {
            out += wide64 ? "ll" : (narrow ? mods : "");
            out += c;
        } else if (c == 'p' || c == 'P') {
            out += "llx";
        } else if (std::strchr("eEfFgGaA", c)) {
            out += c;
        } else if (c == 's' || c == 'c' || c == '%') {
            out += c;
        } else if (c == 'n') {
            out += wide64 ? "ll" : mods;
            out += c;
        } else {
            out += '%';
            out += c;
        }
    }
    return out;
}

}  // namespace

int gen_format_engine(void* ctx, gen_format_output_fn output, const char* format, va_list args,
                      int* refusal_code) {
    if (refusal_code) *refusal_code = 0;
    std::string fmt = translate(format);
    va_list copy;
    va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(nullptr, 0, fmt.c_str(), copy);
    va_end(copy);
    if (n < 0) return -1;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt.c_str(), args);
#pragma GCC diagnostic pop
    if (output) {
        for (int i = 0; i < n; ++i) output(static_cast<unsigned char>(text[static_cast<size_t>(i)]), ctx);
    }
    return n;
}

int gen_vformat(void* ctx, gen_format_output_fn output, const char* format, va_list args) {
    return gen_format_engine(ctx, output, format, args, nullptr);
}

namespace {

struct BoundedSink {
    char* at;
    size_t left;
};

void bounded_put(int c, void* ctx) {
    auto* sink = static_cast<BoundedSink*>(ctx);
    if (sink->left > 0) {
        *sink->at++ = static_cast<char>(c);
        --sink->left;
    }
}

}  // namespace

int gen_vsnprintf_refusing(char* buffer, size_t size, const char* format, va_list args,
                           gen_format_refusal_fn refusal) {
    BoundedSink sink{buffer, size};
    int code = 0;
    int n = gen_format_engine(&sink, bounded_put, format, args, refusal ? &code : nullptr);
    if (size > 0) {
        if (sink.left > 0) {
            *sink.at = '\0';
        } else {
            buffer[size - 1] = '\0';
        }
    }
    if (refusal && code != 0) return refusal(code);
    return n;
}

int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return gen_vsnprintf_refusing(buffer, size, format, args, nullptr);
}

int gen_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int gen_vsprintf(char* buffer, const char* format, va_list args) {
    return gen_vsnprintf(buffer, SIZE_MAX / 2, format, args);
}

int gen_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

char* gen_vstrprintf(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = gen_format_engine(nullptr, nullptr, format, copy, nullptr);
    va_end(copy);
    if (n < 0) n = 0;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) gen_out_of_memory(static_cast<uint64_t>(n) + 1);
    gen_vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    return text;
}

char* gen_strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vstrprintf(format, args);
    va_end(args);
    return text;
}

namespace {

struct StreamSink {
    FILE* stream;
    int written;
};

void stream_put(int c, void* ctx) {
    auto* sink = static_cast<StreamSink*>(ctx);
    if (std::fputc(c, sink->stream) != EOF) ++sink->written;
}

}  // namespace

int gen_vfprintf(FILE* stream, const char* format, va_list args) {
    if (!stream || !format) return -1;
    StreamSink sink{stream, 0};
    gen_format_engine(&sink, stream_put, format, args, nullptr);
    return sink.written;
}

int gen_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

char* gen_str64(char* buffer, int64_t value, char letter) {
    if (!buffer) gen_fatal(1, "gen_str64(): Buffer to fill is NULL");
    if (letter == 'x') {
        gen_sprintf(buffer, "%I64x", value);
    } else if (letter == 'd') {
        gen_sprintf(buffer, "%I64d", value);
    } else {
        gen_fatal(1, "gen_str64(): Unrecognized format character");
    }
    return buffer;
}

uint16_t* gen_put_wchar(uint16_t* at, uint16_t character) {
    if (!at) return nullptr;
    *at = character;
    return at + 1;
}
