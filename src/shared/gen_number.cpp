/*
 * Parses integers from text, computes a bit-by-bit CRC, converts bytes to hex text and back,
 * reorders bytes and copies between C streams. Both 64-bit parsers share scan_number, which
 * collects sign, magnitude and error flags, and then apply their own range and set errno. They
 * write errno only on failure, so a caller who tests it has to clear it first.
 */
#include "shared/gen_number.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_intpair.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// The magnitude of a number, as both parsers read it.
struct Scan {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;  // by the parser's own rule, see below
    bool bad_base = false;
};

// signed_limit selects the signed parser's overflow test: an accumulated
// value that has reached all-ones / base before a digit; otherwise the
// exact unsigned test per digit.
Scan scan_number(const char* s, char** end, int base, bool signed_limit) {
    Scan scan;
    if (base != 0 && (base < 2 || base > 36)) {
        if (end) *end = const_cast<char*>(s);
        scan.bad_base = true;
        return scan;
    }
    const char* at = s;
    while (*at == ' ' || (*at >= 8 && *at <= 13)) ++at;
    if (*at == '-') {
        scan.negative = true;
        ++at;
    } else if (*at == '+') {
        ++at;
    }
    bool hex_prefix = at[0] == '0' && (at[1] == 'x' || at[1] == 'X');
    if (base == 0) {
        base = hex_prefix ? 16 : (at[0] == '0' ? 8 : 10);
    }
    // The prefix is skipped before a digit is seen, so "0x" with no hex digit after it counts as
    // nothing read and end goes back to s. A lone "0" in base 0 stays in place and is read as an
    // octal digit.
    if (base == 16 && hex_prefix) at += 2;
    const uint64_t ubase = static_cast<uint64_t>(base);
    const char* first_digit = at;
    for (;; ++at) {
        int d = pair_digit_value(*at);
        if (d >= base) break;
        // In base 10 the unsigned test accepts 18446744073709551615: before the last digit the
        // magnitude is 1844674407370955161, equal to (UINT64_MAX - 5) / 10, while a last digit 6
        // lowers that bound by one and overflows. The signed test is coarser, and gen_parse_int64
        // still compares the result with its own limit.
        if (signed_limit ? scan.magnitude >= UINT64_MAX / ubase
                         : scan.magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / ubase) {
            // The loop goes on after an overflow so that end passes the whole number; the
            // magnitude may have wrapped by then and must not be used.
            scan.overflow = true;
        }
        scan.magnitude = scan.magnitude * ubase + static_cast<uint64_t>(d);
    }
    if (end) *end = const_cast<char*>(at == first_digit ? s : at);
    return scan;
}

}  // namespace

uint64_t gen_parse_uint64(const char* s, char** end, int base) {
    Scan scan = scan_number(s, end, base, false);
    if (scan.bad_base) {
        errno = EINVAL;
        return 0;
    }
    if (scan.overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    // "-1" therefore gives UINT64_MAX without an error.
    return scan.negative ? 0 - scan.magnitude : scan.magnitude;
}

int64_t gen_parse_int64(const char* s, char** end, int base) {
    Scan scan = scan_number(s, end, base, true);
    if (scan.bad_base) {
        errno = EINVAL;
        return 0;
    }
    // The negative side reaches one further: magnitude 2^63 is valid only after a '-'. Negating it
    // unsigned below avoids a signed overflow.
    const uint64_t limit = scan.negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
    if (scan.overflow || scan.magnitude > limit) {
        errno = ERANGE;
        return scan.negative ? INT64_MIN : INT64_MAX;
    }
    return scan.negative ? static_cast<int64_t>(0 - scan.magnitude) : static_cast<int64_t>(scan.magnitude);
}

uint32_t gen_strtoul(const char* s, char** end, int base) {
    if (!s) {
        if (end) *end = nullptr;
        return 0;
    }
    // Where unsigned long has 64 bits, the cast drops the upper half without setting errno:
    // "4294967297" gives 1.
    return static_cast<uint32_t>(std::strtoul(s, end, base));
}

int32_t gen_strtoul_int(const char* s, char** end, int base) {
    return static_cast<int32_t>(gen_strtoul(s, end, base));
}

int64_t gen_strtoll(const char* s, char** end, int base) {
    if (!s) gen_fatal(1, "gen_strtoll(): str is NULL");
    return gen_parse_int64(s, end, base);
}

uint64_t gen_strtoull(const char* s, char** end, int base) {
    if (!s) gen_fatal(1, "gen_strtoull(): str is NULL");
    return gen_parse_uint64(s, end, base);
}

int64_t gen_llabs(int64_t x) { return x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x; }

uint32_t* gen_crc32_update_poly(const void* buf, size_t n, uint32_t* crc, uint32_t poly) {
    if (!crc || !buf) return crc;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    uint32_t value = *crc;
    for (size_t i = 0; i < n; ++i) {
        // Each data bit is compared with the bit about to leave the top, and the polynomial is
        // applied when they differ. From 0, the byte 0x01 with 0x10211021 shifts seven zero bits
        // without effect and ends as 0x10211021. The whole state is in value, so data may be fed
        // in over several calls.
        for (int bit = 7; bit >= 0; --bit) {
            uint32_t data_bit = (bytes[i] >> bit) & 1u;
            uint32_t top_bit = value >> 31;
            value <<= 1;
            if (top_bit != data_bit) value ^= poly;
        }
    }
    *crc = value;
    return crc;
}

uint32_t* gen_crc32_update(const void* buf, size_t n, uint32_t* crc) {
    return gen_crc32_update_poly(buf, n, crc, 0x10211021u);
}

char* gen_hex_encode(const void* bytes, int n) {
    if (!bytes || n < 0) return nullptr;
    static const char digits[] = "0123456789abcdef";
    const auto* in = static_cast<const uint8_t*>(bytes);
    // The extra byte is the terminator, already 0 from the default hook; an n of 0 gives an empty
    // text, not NULL.
    char* out = static_cast<char*>(gen_calloc_hook(1, 2 * static_cast<uint64_t>(n) + 1));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] & 15];
        out[2 * i + 1] = digits[in[i] >> 4];
    }
    return out;
}

int gen_hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t* gen_hex_decode(const char* text, int* count) {
    if (!text) {
        if (count) *count = 0;
        return nullptr;
    }
    int32_t length = gen_strlen(text);
    int pairs = length / 2;
    // Set before the pairs are checked, so after a bad pair *count is not 0 although the answer is
    // NULL; test the pointer.
    if (count) *count = pairs;
    // Empty text: the hook answers NULL for a size of 0.
    GenOwnedPtr<uint8_t[]> out(static_cast<uint8_t*>(gen_calloc_hook(static_cast<uint64_t>(length), 1)));
    if (!out) return nullptr;
    for (int i = 0; i < pairs; ++i) {
        int low = gen_hex_digit_value(static_cast<unsigned char>(text[2 * i]));
        int high = gen_hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (low < 0 || high < 0) return nullptr;
        out[i] = static_cast<uint8_t>(low | (high << 4));
    }
    return out.release();
}

// Both converters rely on 8-bit bytes and 32-bit unsigned int.
static_assert(sizeof(char) == 1, "sizeof(char) == 1");
static_assert(sizeof(unsigned int) == sizeof(char) * 4, "sizeof(unsigned int) == sizeof(char)*4");

int gen_uint32_to_bytes(uint32_t v, uint8_t* out, uint8_t big_endian) {
    if (!out) return 0;
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 8 * (3 - i) : 8 * i;
        out[i] = static_cast<uint8_t>(v >> shift);
    }
    return 1;
}

int gen_bytes_to_uint32(const uint8_t* in, uint32_t* out, uint8_t big_endian) {
    if (!in || !out) return 0;
    if (big_endian) {
        *out = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    } else {
        std::memcpy(out, in, 4);  // the host's own order
    }
    return 1;
}

int gen_switch_endian(void* buf, size_t buf_size, size_t unit_size) {
    if (!buf || unit_size == 0 || buf_size % unit_size != 0) {
        gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    for (size_t unit = 0; unit < buf_size; unit += unit_size) {
        // Swaps inwards from both ends: a 4-byte unit exchanges 0 with 3 and 1 with 2. The middle
        // byte of an odd unit stays.
        for (size_t i = 0, j = unit_size - 1; i < j; ++i, --j) {
            uint8_t t = bytes[unit + i];
            bytes[unit + i] = bytes[unit + j];
            bytes[unit + j] = t;
        }
    }
    return 1;
}

// v is widened to int, so 0x1234 becomes 0x123412 before the cast cuts it to 0x3412.
uint16_t gen_bswap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint32_t gen_bswap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

int gen_copy_stream(FILE* from, FILE* to, int64_t n) {
    if (!from) return -1;
    if (!to) return -2;
    char chunk[1024];
    int64_t left = n;
    while (n < 0 || left > 0) {
        size_t want = sizeof chunk;
        if (n >= 0 && left < static_cast<int64_t>(want)) want = static_cast<size_t>(left);
        size_t got = std::fread(chunk, 1, want, from);
        // What was read is written before a short read is judged, so the target holds all the
        // source had even when -1 follows.
        if (got > 0 && std::fwrite(chunk, 1, got, to) != got) return -2;
        if (n >= 0) left -= static_cast<int64_t>(got);
        if (got < want) {
            if (n < 0) return 0;
            return -1;
        }
    }
    // Keeps the source at an even offset after an odd count.
    if (n > 0 && (n & 1)) std::fgetc(from);
    return 0;
}

void* gen_identity(void* p) { return p; }
