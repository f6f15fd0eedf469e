/*
 * Stores, converts and copies register values held as a byte array with an order flag. Each
 * function first checks that the record is usable, then either maps byte positions through the
 * flag or reverses the bytes into least-significant-first order and works from data[0] up. Numeric
 * access and decimal parsing take the second way, so they can change the caller's record even when
 * just reading. The swap functions at the end work on plain memory, and regbuf_flip_order treats a
 * whole record as one such element.
 */
#include "dbserv/infint/regbuf.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"

namespace {

// A record whose bytes can be addressed: a length without bytes (left by
// a failed allocation or built by hand) counts as unusable.
bool usable(const regbuf* rb) { return rb && (rb->length == 0 || rb->data); }

// index + n within the length, computed without wrapping.
bool in_bounds(const regbuf* rb, uint32_t index, uint32_t n) {
    // Widening to 64 bits keeps a large index plus n from wrapping to a small sum that would pass.
    return static_cast<uint64_t>(index) + n <= rb->length;
}

void to_lsb_first(regbuf* rb) {
    if (rb->byte_order != REGBUF_LSB_FIRST) regbuf_flip_order(rb);
}

// Needs no order change, because regbuf_set_byte places each byte according to the flag. "abc"
// gives byte 0 = 0xbc and byte 1 = 0x0a, the missing high nibble counting as 0.
int parse_hex(regbuf* rb, const char* digits) {
    size_t n = std::strlen(digits);
    if (n == 0) return 0;
    uint32_t byte = 0;
    // From the last digit back: low nibble, then high nibble of each byte.
    for (size_t i = n; i > 0; i -= 2) {
        int low = gen_hex_digit_value(static_cast<unsigned char>(digits[i - 1]));
        int high = i >= 2 ? gen_hex_digit_value(static_cast<unsigned char>(digits[i - 2])) : 0;
        if (low < 0 || high < 0) return 0;
        // Bytes beyond the length are dropped; the digits are still checked.
        regbuf_set_byte(rb, byte, static_cast<uint8_t>(high << 4 | low));
        // Stops at the maximum instead of wrapping to 0, which would overwrite the low bytes; that
        // index is never below the length.
        if (byte < UINT32_MAX) ++byte;
        // With an odd digit count i ends at 1, and subtracting 2 would wrap the unsigned counter.
        if (i < 2) break;
    }
    return 1;
}

// Takes two digits at a time, multiplying the bytes so far by scale and adding the pair. "1234"
// stores 12, then 12 * 100 + 34 = 1234 = 0x4d2, so data[0] is 0xd2 and the carry 4 becomes
// data[1]. A last single digit uses scale 10.
int parse_decimal(regbuf* rb, const char* digits) {
    if (*digits == '\0') return 0;
    to_lsb_first(rb);
    uint32_t used = 0;  // bytes the number occupies so far
    for (const char* p = digits; *p; ) {
        unsigned value = 0;
        unsigned scale = 1;
        for (int k = 0; k < 2 && *p; ++k, ++p) {
            if (*p < '0' || *p > '9') return 0;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            scale *= 10;
        }
        unsigned carry = value;
        for (uint32_t i = 0; i < used; ++i) {
            unsigned v = rb->data[i] * scale + carry;
            rb->data[i] = static_cast<uint8_t>(v);
            carry = v >> 8;
        }
        // 255 * 100 + 99 >> 8 stays below 256: one more byte holds the carry.
        if (carry != 0 && used < rb->length) rb->data[used++] = static_cast<uint8_t>(carry);
    }
    return 1;
}

}  // namespace

int regbuf_alloc(regbuf* rb, uint32_t n) {
    if (!rb) return 0;
    rb->length = 0;
    rb->data = nullptr;
    rb->byte_order = REGBUF_LSB_FIRST;
    if (n == 0) return 1;
    rb->data = static_cast<uint8_t*>(gen_calloc_hook(n, 1));
    if (!rb->data) return 0;
    // The length is set only once the bytes exist, so a failed allocation leaves an empty record
    // that still counts as usable.
    rb->length = n;
    return 1;
}

void regbuf_free(regbuf* rb) {
    if (!rb) return;
    gen_free_and_clear(&rb->data);
    rb->length = 0;
}

int regbuf_put(regbuf* rb, uint32_t index, const void* src, uint32_t n) {
    // A null src is accepted when n is 0, and index may then equal the length. The copy is skipped
    // in that case because memcpy must not get null pointers.
    if (!usable(rb) || (!src && n) || !in_bounds(rb, index, n)) return 0;
    if (n) std::memcpy(rb->data + index, src, n);
    return 1;
}

int regbuf_get(const regbuf* rb, uint32_t index, void* dst, uint32_t n) {
    if (!usable(rb) || (!dst && n) || !in_bounds(rb, index, n)) return 0;
    if (n) std::memcpy(dst, rb->data + index, n);
    return 1;
}

int regbuf_set_byte(regbuf* rb, uint32_t n, uint8_t value) {
    if (!usable(rb) || n >= rb->length) return 0;
    // In a 4-byte record, byte 0 is data[0] or, most significant first, data[3].
    rb->data[rb->byte_order == REGBUF_LSB_FIRST ? n : rb->length - 1 - n] = value;
    return 1;
}

char* regbuf_to_hex(const regbuf* rb) {
    if (!usable(rb)) return nullptr;
    static const char digits[] = "0123456789abcdef";
    // The size is computed in 64 bits because twice a large length would wrap in 32. The extra
    // byte is the terminator, already zero from the allocation.
    char* text = static_cast<char*>(gen_calloc_hook(2 * static_cast<uint64_t>(rb->length) + 1, 1));
    if (!text) return nullptr;
    for (uint32_t i = 0; i < rb->length; ++i) {
        uint8_t b = rb->data[rb->byte_order == REGBUF_LSB_FIRST ? rb->length - 1 - i : i];
        text[2 * static_cast<uint64_t>(i)] = digits[b >> 4];
        text[2 * static_cast<uint64_t>(i) + 1] = digits[b & 0xf];
    }
    return text;
}

int regbuf_parse(regbuf* rb, const char* text, int base) {
    if (!usable(rb) || !text) return 0;
    // The prefix outranks base, so "0x10" is read as hex even with base 10. Without it, a base
    // other than 16 means decimal.
    bool prefixed = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 16 || prefixed) return parse_hex(rb, prefixed ? text + 2 : text);
    return parse_decimal(rb, text);
}

int regbuf_set_u32(regbuf* rb, uint32_t value) {
    if (!usable(rb)) return 0;
    to_lsb_first(rb);
    // Bytes from the fifth on keep their contents. A 2-byte record given 0x12345678 holds 0x78,
    // 0x56.
    for (uint32_t i = 0; i < rb->length && i < 4; ++i) rb->data[i] = static_cast<uint8_t>(value >> (8 * i));
    return 1;
}

int regbuf_get_u64(regbuf* rb, uint64_t* out) {
    if (!usable(rb) || !out) return 0;
    to_lsb_first(rb);
    uint64_t v = 0;
    // The cast is needed because shifts reach 56 bits. An empty record gives 0 and still counts as
    // success.
    for (uint32_t i = 0; i < rb->length && i < 8; ++i) v |= static_cast<uint64_t>(rb->data[i]) << (8 * i);
    *out = v;
    return 1;
}

int regbuf_set_bytes(regbuf* rb, const void* src) {
    if (!usable(rb) || !src) return 0;
    // The flag is set without reversing, since every byte is overwritten below.
    rb->byte_order = REGBUF_LSB_FIRST;
    if (rb->length > 8) {
        std::memset(rb->data, 0, rb->length);
        std::memcpy(rb->data, src, 8);
    } else if (rb->length) {
        std::memcpy(rb->data, src, rb->length);
    }
    return 1;
}

int regbuf_flip_order(regbuf* rb) {
    if (!usable(rb)) return 0;
    // Does nothing below two bytes, where the order makes no difference, but the flag still
    // toggles.
    swap_bytes_in_elements(rb->data, 1, rb->length);
    rb->byte_order = rb->byte_order == REGBUF_LSB_FIRST ? REGBUF_MSB_FIRST : REGBUF_LSB_FIRST;
    return 1;
}

void regbuf_clear(regbuf* rb) {
    if (usable(rb) && rb->length) std::memset(rb->data, 0, rb->length);
}

int regbuf_copy(regbuf* dst, const regbuf* src) {
    if (!usable(dst) || !usable(src) || dst->length < src->length) return 0;
    if (dst == src) return 1;
    // memmove, because shallow copies of a record can share the same bytes.
    if (src->length) std::memmove(dst->data, src->data, src->length);
    dst->byte_order = src->byte_order;
    return 1;
}

int regbuf_dup(regbuf* dst, const regbuf* src) {
    if (!dst || !usable(src)) return 0;
    // Must come before regbuf_alloc, which would drop the record's own bytes before they were
    // copied.
    if (dst == src) return 1;
    if (!regbuf_alloc(dst, src->length)) return 0;
    if (src->length) std::memcpy(dst->data, src->data, src->length);
    dst->byte_order = src->byte_order;
    return 1;
}

void swap_bytes_in_elements(void* data, uint32_t count, uint32_t size) {
    if (!data || count == 0 || size < 2) return;
    // The cast makes the total size a size_t product, not a 32-bit one that could wrap.
    gen_switch_endian(data, static_cast<size_t>(count) * size, size);
}

void swap_bytes_in_shorts(void* data, uint32_t count) { swap_bytes_in_elements(data, count, 2); }
void swap_bytes_in_words(void* data, uint32_t count) { swap_bytes_in_elements(data, count, 4); }
void swap_bytes_in_doublewords(void* data, uint32_t count) { swap_bytes_in_elements(data, count, 8); }
