// A bounded text builder over caller storage.
//
// It never writes beyond the storage, keeps the text NUL-terminated and
// remembers (truncated) when something did not fit. Not shared between
// threads; the caller owns the storage.
#pragma once

#include <cstdarg>
#include <cstddef>

struct pb_string_buffer {
    char* buffer;
    size_t size;    // bytes of storage, at least 1
    size_t length;  // characters held, always < size
    bool truncated;
};

bool pb_string_buffer_init(pb_string_buffer* sb, char* storage, size_t size);
// Takes over the NUL-terminated text already in the storage.
bool pb_string_buffer_attach(pb_string_buffer* sb, char* storage, size_t size);
void pb_string_buffer_putc(pb_string_buffer* sb, char c);
void pb_string_buffer_puts(pb_string_buffer* sb, const char* text);
void pb_string_buffer_printf(pb_string_buffer* sb, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void pb_string_buffer_vprintf(pb_string_buffer* sb, const char* format, va_list args);
void pb_string_buffer_reset(pb_string_buffer* sb);
