// Numbers from text, byte order, the checksum, hex text and stream copy.
//
// The 64-bit parsers are the library's own and read numbers from options,
// configuration values and protocol text. New strings and blocks come
// from gen_calloc_hook and belong to the caller (release with
// gen_free_hook). No state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Parsers: end (may be NULL) receives the first character not used, or
// s itself when no digit was read; base is 0 (prefix decides: "0x" 16,
// "0" 8, else 10) or 2..36. Leading blanks and the characters 8..13 are
// skipped, then one '-' or '+'.
//
// gen_parse_uint64: on overflow errno = ERANGE and all ones whatever the
// sign; otherwise the value, negated in 64 bits after a '-'.
// gen_parse_int64: on overflow errno = ERANGE and the most negative or
// most positive value by the sign. A base outside 2..36 sets errno =
// EINVAL, end = s and answers 0. s must not be NULL.
uint64_t gen_parse_uint64(const char* s, char** end, int base);
int64_t gen_parse_int64(const char* s, char** end, int base);
// The C library's strtoul narrowed to 32 bits; NULL s gives 0 and *end =
// NULL.
uint32_t gen_strtoul(const char* s, char** end, int base);
int32_t gen_strtoul_int(const char* s, char** end, int base);
// gen_parse_int64 / gen_parse_uint64; a NULL s ends the program (code 1).
int64_t gen_strtoll(const char* s, char** end, int base);
uint64_t gen_strtoull(const char* s, char** end, int base);
// |x|; the most negative value comes back unchanged.
int64_t gen_llabs(int64_t x);

// CRC over n bytes, most significant bit first, no reflection: *crc holds
// the running value (the caller chooses its start and any final step).
// Answers crc.
uint32_t* gen_crc32_update_poly(const void* buf, size_t n, uint32_t* crc, uint32_t poly);
// The same with the polynomial 0x10211021.
uint32_t* gen_crc32_update(const void* buf, size_t n, uint32_t* crc);

// Hex text of n bytes, two lower-case digits per byte, low nibble first
// (0x1F becomes "f1"). NULL for NULL bytes or a negative n.
char* gen_hex_encode(const void* bytes, int n);
// 0..15 for a hex digit of either case, -1 otherwise.
int gen_hex_digit_value(int c);
// The inverse of gen_hex_encode: *count (count may be NULL) is set to
// half the text's length, then pairs are read into a new block (an odd
// last character is ignored). NULL for a pair that is not hex, for an
// empty text and for NULL.
uint8_t* gen_hex_decode(const char* text, int* count);

// v into out[0..3], most significant byte first when big_endian is
// non-zero. 1, or 0 for a NULL out.
int gen_uint32_to_bytes(uint32_t v, uint8_t* out, uint8_t big_endian);
// in[0..3] into *out, most significant byte first when big_endian is
// non-zero, else in the host's order. 1, or 0 for a NULL argument.
int gen_bytes_to_uint32(const uint8_t* in, uint32_t* out, uint8_t big_endian);
// Reverses the bytes inside every unit_size-byte unit of buf: 1, or an
// error message and 0 (buf untouched) when buf is NULL or unit_size does
// not divide buf_size.
int gen_switch_endian(void* buf, size_t buf_size, size_t unit_size);
uint16_t gen_bswap16(uint16_t v);
uint32_t gen_bswap32(uint32_t v);
// A little-endian 32-bit word at any address, whatever the host's order.
inline uint32_t gen_load_le32(const void* at) {
    const uint8_t* b = static_cast<const uint8_t*>(at);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}
inline void gen_store_le32(void* at, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(at);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies n bytes between C streams (all of them for a negative n): 0, -1
// when the source ends early, -2 on a short write. After a positive odd
// n one more source byte is read and dropped, keeping the source at an
// even offset.
int gen_copy_stream(FILE* from, FILE* to, int64_t n);
// Answers p; usable as a release hook that releases nothing.
void* gen_identity(void* p);
