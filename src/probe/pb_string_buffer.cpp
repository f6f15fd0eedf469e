// A bounded text builder over caller storage.
#include "probe/pb_string_buffer.h"

#include <cstdio>
#include <cstring>

#include "shared/genout.h"

// Builds text piece by piece in storage the caller provides. Init or attach comes first; the
// append functions then write at length, move it forward and keep one byte for the NUL. What does
// not fit is dropped, and truncated stays set until the next reset, init or attach.
bool pb_string_buffer_init(pb_string_buffer* sb, char* storage, size_t size) {
    if (size == 0) {
        gen_assert_failed(0, "size > 0", __FILE__, __LINE__, 0);
    }
    sb->buffer = storage;
    sb->size = size;
    sb->length = 0;
    sb->truncated = false;
    storage[0] = '\0';
    return sb->truncated;
}

bool pb_string_buffer_attach(pb_string_buffer* sb, char* storage, size_t size) {
    sb->buffer = storage;
    sb->size = size;
    sb->length = size == 0 ? 0 : strnlen(storage, size);
    sb->truncated = false;
    // Without a NUL inside the storage strnlen answers size, so length equals size and the check
    // fails; size 0 fails it too.
    if (!(size > sb->length)) {
        gen_assert_failed(0, "size > sb->length", __FILE__, __LINE__, 0);
    }
    return sb->truncated;
}

void pb_string_buffer_putc(pb_string_buffer* sb, char c) {
    // The extra one reserves the NUL: a size of 4 holds three characters.
    if (sb->length + 1 < sb->size) {
        sb->buffer[sb->length++] = c;
        sb->buffer[sb->length] = '\0';
    } else {
        sb->truncated = true;
    }
}

void pb_string_buffer_puts(pb_string_buffer* sb, const char* text) {
    if (text == nullptr) {
        return;
    }
    size_t n = std::strlen(text);
    if (sb->length + n < sb->size) {
        std::memcpy(sb->buffer + sb->length, text, n + 1);
        sb->length += n;
        return;
    }
    // Fills what is left before the NUL. With size 8 and length 5 the room is 2, so "abc" adds
    // "ab" and length becomes 7.
    size_t room = sb->size - sb->length - 1;
    std::memcpy(sb->buffer + sb->length, text, room);
    sb->buffer[sb->size - 1] = '\0';
    sb->length = sb->size - 1;
    sb->truncated = true;
}

void pb_string_buffer_vprintf(pb_string_buffer* sb, const char* format, va_list args) {
    size_t room = sb->size - sb->length;
    int written = std::vsnprintf(sb->buffer + sb->length, room, format, args);
    if (written < 0) {
        // An encoding failure leaves no usable text: keep what was there.
        sb->buffer[sb->length] = '\0';
        sb->truncated = true;
        return;
    }
    if (static_cast<size_t>(written) < room) {
        sb->length += static_cast<size_t>(written);
    } else {
        // vsnprintf answers the length the whole text would have had, so a cut text takes its
        // length from the storage size instead.
        sb->length = sb->size - 1;
        sb->truncated = true;
    }
}

void pb_string_buffer_printf(pb_string_buffer* sb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    pb_string_buffer_vprintf(sb, format, args);
    va_end(args);
}

void pb_string_buffer_reset(pb_string_buffer* sb) {
    sb->length = 0;
    sb->truncated = false;
    sb->buffer[0] = '\0';
}
