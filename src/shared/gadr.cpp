// Generic addresses: the mode, conversions, text forms, scanning and tests.
#include "shared/gadr.h"

#include <cstdio>
#include <cstring>

#include "shared/gadr_bits.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/genout.h"

using namespace gadr_bits;

// Changing the mode converts no stored address: the same two words are simply read differently by
// the next call.
int32_t gadr_mode = GADR_MODE_32BIT;

namespace {

struct ModeInfo {
    int32_t mode;
    const char* name;
    uint8_t encoding;
    int offset_bytes;
    int segment_bytes;
};

// Searched by mode, by encoding and by the pair of byte sizes. The first match wins, so each of
// these keys must stay unique across the rows.
const ModeInfo modes[] = {
    {GADR_MODE_16BIT, "16bit", 2, 2, 0},
    {GADR_MODE_16BIT_16SEG, "16bit-16seg", 0x42, 2, 2},
    {GADR_MODE_32BIT, "32bit", 4, 4, 0},
    {GADR_MODE_64BIT, "64bit", 8, 8, 0},
};

const ModeInfo* find_mode(int32_t mode) {
    for (const ModeInfo& m : modes) {
        if (m.mode == mode) return &m;
    }
    return nullptr;
}

constexpr int SCRATCH_RING = 8;
constexpr int SCRATCH_BYTES = 56;
// Enough for the longest form written into it, "0x" with two groups of 8 digits and '_', which
// takes 20 bytes with the terminator.
constexpr int SHORT_BYTES = 32;

bool is_alnum(char c) { return gen_hex_digit_value(c) >= 0 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads up to max hex digits at *p into *value; the number read.
int read_hex(const char*& p, int max, uint64_t* value) {
    // *value is not cleared: new digits are appended below those already there. gadr_scan_hex uses
    // this to continue a number, and other callers must start from 0.
    int n = 0;
    for (int d; n < max && (d = gen_hex_digit_value(*p)) >= 0; ++n, ++p) {
        *value = *value * 16 + static_cast<uint64_t>(d);
    }
    return n;
}

char* scratch(int bytes) { return static_cast<char*>(gen_scratch_buffer_zeroed(SCRATCH_RING, bytes)); }

}  // namespace

gadr_t* gadr_from_u64(gadr_t* a, uint64_t v) {
    set_whole(a, v);
    return a;
}

gadr_t* gadr_from_u32(gadr_t* a, uint32_t v) {
    a->low = v;
    a->high = 0;
    return a;
}

// Sets both words whatever the mode, so gadr_is_invalid recognises the result in every mode.
gadr_t* gadr_set_invalid(gadr_t* a) {
    a->low = 0xFFFFFFFFu;
    a->high = 0xFFFFFFFFu;
    return a;
}

// Returning the old mode lets a caller switch for a while and restore it later. A value outside
// the table takes the default branches here, which treat addresses as 32-bit, and makes the table
// lookups report an error.
int32_t gadr_set_mode(int32_t mode) {
    int32_t previous = gadr_mode;
    if (mode != previous) gadr_mode = mode;
    return previous;
}

int32_t gadr_get_mode() { return gadr_mode; }
int gadr_mode_is_16bit() { return gadr_mode == GADR_MODE_16BIT; }
int gadr_mode_is_16bit_16seg() { return gadr_mode == GADR_MODE_16BIT_16SEG; }
int gadr_mode_is_32bit() { return gadr_mode == GADR_MODE_32BIT; }
int gadr_mode_is_64bit() { return gadr_mode == GADR_MODE_64BIT; }

const char* adr_name_from_mode(int32_t mode) {
    if (const ModeInfo* m = find_mode(mode)) return m->name;
    gen_error("[adr_name_from_mode]: unknown mode!");
    return "unknown";
}

// Both sizes must match a row: 2 and 2 give the segmented mode, 2 and 0 the plain 16-bit one. Any
// other pair is reported and falls back to 32-bit.
int32_t gadr_get_mode_for_adr_byte_size(int offset_bytes, int segment_bytes) {
    for (const ModeInfo& m : modes) {
        if (m.offset_bytes == offset_bytes && m.segment_bytes == segment_bytes) return m.mode;
    }
    gen_error("[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
    return GADR_MODE_32BIT;
}

uint8_t gadr_encoding_from_mode(int32_t mode) {
    if (const ModeInfo* m = find_mode(mode)) return m->encoding;
    gen_error("[gadr_encoding_from_mode]: unknown mode!");
    return 4;
}

int32_t gadr_mode_from_encoding(uint8_t encoding) {
    for (const ModeInfo& m : modes) {
        if (m.encoding == encoding) return m.mode;
    }
    gen_error("[gadr_mode_from_encoding]: unknown mode!");
    return GADR_MODE_32BIT;
}

gadr_t* gadr_copy(gadr_t* dst, const gadr_t* src) {
    *dst = *src;
    return dst;
}

gadr_t* gadr_set_zero(gadr_t* a) {
    a->low = 0;
    a->high = 0;
    return a;
}

uint64_t gadr_to_u64(const gadr_t* a) { return whole(a); }

const char* gadr_from_string(gadr_t* a, const char* s, char sep) {
    if (!s) {
        gadr_set_invalid(a);
        return nullptr;
    }
    if (!sep) sep = '_';
    if (s[0] == '0' && s[1] == 'x') {
        // Look at no more than 31 characters after "0x".
        const char* text = s + 2;
        int digits = 0;
        // This pass only counts digits, because how many there are decides which word each one
        // belongs to. Separators use up part of the 31 characters but are not counted.
        for (int i = 0; i < 31 && text[i] && (gen_hex_digit_value(text[i]) >= 0 || text[i] == sep); ++i) {
            digits += gen_hex_digit_value(text[i]) >= 0;
        }
        if (digits > 8) {
            uint64_t high = 0;
            uint64_t low = 0;
            int seen = 0;
            const char* p = text;
            for (; seen < digits; ++p) {
                if (*p == sep) continue;
                // The last 8 digits form the low word and those before them the high word:
                // "0x1_00000002" has 9 digits, so only the 1 goes to high. With more than 16
                // digits the cast below keeps just the last 8 of the high part.
                uint64_t& word = seen < digits - 8 ? high : low;
                word = word * 16 + static_cast<uint64_t>(gen_hex_digit_value(*p));
                ++seen;
            }
            a->high = static_cast<uint32_t>(high);
            a->low = static_cast<uint32_t>(low);
            // The loop ends with the last counted digit, so a separator after the number is left
            // for the caller.
            return p;
        }
    }
    char* end = nullptr;
    a->low = gen_strtoul(s, &end, 0);
    a->high = 0;
    return end;
}

int gadr_format(const gadr_t* a, char* buf, int nbytes, char sep) {
    // The longest form is "0x" + 8 digits + separator + 8 digits.
    const size_t room = 24;
    // Up to 4 bytes of digits cannot show a high word, so the shortest full form is used instead
    // of cutting the address.
    if (a->high && nbytes <= 4) nbytes = 0;
    if (nbytes == 0) {
        // "%#x" writes zero as a plain "0" without "0x"; gadr_to_scratch_string_nz exists for
        // callers that need the prefix.
        if (!a->high) return std::snprintf(buf, room, "%#x", a->low);
        if (sep) return std::snprintf(buf, room, "0x%x%c%08x", a->high, sep, a->low);
        return std::snprintf(buf, room, "0x%x%08x", a->high, a->low);
    }
    if (nbytes >= 1 && nbytes <= 4) {
        // Four bytes are a separate case because shifting a 32-bit value by 32 is undefined. With
        // nbytes 2, low 0x12345678 is masked to 0xFFFF and prints as "0x5678".
        uint32_t mask = nbytes == 4 ? 0xFFFFFFFFu : (1u << (8 * nbytes)) - 1;
        return std::snprintf(buf, room, "0x%0*x", 2 * nbytes, a->low & mask);
    }
    if (nbytes >= 5 && nbytes <= 8) {
        // The low word takes 4 of the bytes and the rest set mask and width of the high word. With
        // nbytes 6, '_' and the words 0x12 and 0x34 the text is "0x0012_00000034".
        uint32_t mask = nbytes == 8 ? 0xFFFFFFFFu : (1u << (8 * (nbytes - 4))) - 1;
        if (sep) return std::snprintf(buf, room, "0x%0*x%c%08x", 2 * nbytes - 8, a->high & mask, sep, a->low);
        return std::snprintf(buf, room, "0x%0*x%08x", 2 * nbytes - 8, a->high & mask, a->low);
    }
    // Reached for sizes above 8, and for negative ones when the high word is 0: both words in full
    // width.
    if (sep) return std::snprintf(buf, room, "0x%08x%c%08x", a->high, sep, a->low);
    return std::snprintf(buf, room, "0x%08x%08x", a->high, a->low);
}

char* gadr_to_new_string(const gadr_t* a, int nbytes) {
    char* buf = static_cast<char*>(gen_calloc_hook(1, SCRATCH_BYTES));
    gadr_format(a, buf, nbytes, 0);
    return buf;
}

char* gadr_to_scratch_string(const gadr_t* a, int nbytes, char sep) {
    char* buf = scratch(SCRATCH_BYTES);
    gadr_format(a, buf, nbytes, sep);
    return buf;
}

char* gadr_to_scratch_string_nz(const gadr_t* a, int nbytes, char sep) {
    // This result is a string literal and not a scratch buffer, so callers must not write to it.
    if (nbytes == 0 && a->low == 0 && a->high == 0) return const_cast<char*>("0x0");
    return gadr_to_scratch_string(a, nbytes, sep);
}

// Pads to the width of the current mode so that columns line up. In the segmented mode a zero
// segment is left out: segment 1 with offset 0x1234 gives "0x00011234", segment 0 gives "0x1234".
char* gadr_to_fixed_string(const gadr_t* a) {
    char* buf = scratch(SHORT_BYTES);
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
        std::snprintf(buf, SHORT_BYTES, "0x%04x", offset(a));
        break;
    case GADR_MODE_16BIT_16SEG:
        if (segment(a)) std::snprintf(buf, SHORT_BYTES, "0x%04x%04x", segment(a), offset(a));
        else std::snprintf(buf, SHORT_BYTES, "0x%04x", offset(a));
        break;
    case GADR_MODE_64BIT:
        std::snprintf(buf, SHORT_BYTES, "0x%08x_%08x", a->high, a->low);
        break;
    default:
        std::snprintf(buf, SHORT_BYTES, "0x%08x", a->low);
        break;
    }
    return buf;
}

// Only the leading part drops its zeros. Once a segment or high word is printed, the part after it
// keeps full width, or its digits would change place value: segment 1 with offset 2 is "0x10002".
char* gadr_to_short_string(const gadr_t* a) {
    char* buf = scratch(SHORT_BYTES);
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
        std::snprintf(buf, SHORT_BYTES, "0x%x", offset(a));
        break;
    case GADR_MODE_16BIT_16SEG:
        if (segment(a)) std::snprintf(buf, SHORT_BYTES, "0x%x%04x", segment(a), offset(a));
        else std::snprintf(buf, SHORT_BYTES, "0x%x", offset(a));
        break;
    case GADR_MODE_64BIT:
        if (a->high) std::snprintf(buf, SHORT_BYTES, "0x%x_%08x", a->high, a->low);
        else std::snprintf(buf, SHORT_BYTES, "0x%x", a->low);
        break;
    default:
        std::snprintf(buf, SHORT_BYTES, "0x%x", a->low);
        break;
    }
    return buf;
}

// Returns where reading stopped. Without any digit both words are 0, and the result still lies
// past the skipped blanks and "0x".
const char* gadr_scan_hex(const char* s, uint32_t* low, uint32_t* high) {
    const char* p = s;
    while (*p == ' ' || (*p >= 8 && *p <= 13)) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uint64_t first = 0;
    int n = read_hex(p, 8, &first);
    *low = static_cast<uint32_t>(first);
    *high = 0;
    // Only a full group of 8 digits can be followed by a second one. "1_00000002" therefore stops
    // at the '_' with low set to 1.
    if (n != 8) return p;
    const char* after = *p == '_' ? p + 1 : p;
    if (!is_alnum(*after)) return after;
    p = after;
    // Starting from the first group makes a short second group extend the number: "123456789"
    // gives 0x12345678 first, then 0x123456789, so high is 1 and low is 0x23456789.
    uint64_t run = first;
    if (read_hex(p, 8, &run) == 0) {
        // Eight digits and then a letter that is no hex digit.
        *high = static_cast<uint32_t>(first);
        return p;
    }
    *low = static_cast<uint32_t>(run);
    *high = static_cast<uint32_t>(run >> 32);
    return p;
}

const char* gadr_scan(const char* s, uint32_t scale, gadr_t* a) {
    GEN_CHECK(scale != 0);
    uint32_t low = 0;
    uint32_t high = 0;
    const char* end = gadr_scan_hex(s, &low, &high);
    if (gadr_mode == GADR_MODE_64BIT) {
        // No division takes place in 64-bit mode; the value is stored unscaled if gen_error
        // returns.
        if (scale != 1) gen_error("[gadr_scan]: illegal scale factor");
        a->low = low;
        a->high = high;
    } else {
        // The division must come before the 16-bit mask: 0x12340 with scale 2 gives 0x91A0, while
        // masking first would lose the top digit and give 0x11A0.
        a->low = low / scale;
        if (is_16bit_mode()) a->low &= 0xFFFF;
        a->high = 0;
    }
    return end;
}

// The result tells whether the cursor moved, not whether a digit was read: skipped blanks or a
// bare "0x" also give 1.
int gadr_scan_cursor(char** cursor, uint32_t scale, gadr_t* a) {
    const char* end = gadr_scan(*cursor, scale, a);
    bool moved = end != *cursor;
    *cursor = const_cast<char*>(end);
    return moved ? 1 : 0;
}

// Returns 1 when the address fits the current mode. Otherwise it warns if report is set, clears
// the high word and returns 0, so a failed check also changes the address.
int gadr_validate(gadr_t* a, uint8_t report) {
    // The invalid address has its high word set and would fail the tests below in the narrower
    // modes, so it is accepted first.
    if (a->low == 0xFFFFFFFFu && a->high == 0xFFFFFFFFu) return 1;
    if (gadr_mode == GADR_MODE_64BIT) return 1;
    if (a->high == 0 && (gadr_mode != GADR_MODE_16BIT || segment(a) == 0 || a->low == 0xFFFFFFFFu)) return 1;
    if (report) {
        static const char* const warnings[] = {"gadr: invalid 16bit address format",
                                               "gadr: invalid 16bit_16seg address format",
                                               "gadr: invalid 32bit address format"};
        gen_warning(warnings[gadr_mode == GADR_MODE_16BIT ? 0 : gadr_mode == GADR_MODE_16BIT_16SEG ? 1 : 2]);
    }
    a->high = 0;
    return 0;
}

// The 16-bit modes look at the offset alone, so 0x1FFFF is invalid there but an ordinary address
// in 32-bit mode.
int gadr_is_invalid(const gadr_t* a) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        return offset(a) == 0xFFFF;
    case GADR_MODE_64BIT:
        return a->low == 0xFFFFFFFFu && a->high == 0xFFFFFFFFu;
    default:
        return a->low == 0xFFFFFFFFu;
    }
}

int gadr_is_valid(const gadr_t* a) { return !gadr_is_invalid(a); }

int gadr_is_zero(const gadr_t* a) {
    // In the segmented mode an address with offset 0 counts as zero whatever its segment is; the
    // other modes need the whole low word to be 0.
    uint32_t low = gadr_mode == GADR_MODE_16BIT_16SEG ? offset(a) : a->low;
    return a->high == 0 && low == 0;
}

int gadr_is_nonzero(const gadr_t* a) { return !gadr_is_zero(a); }

// In the 16-bit modes the null test takes the whole low word, while gadr_is_set looks at the
// offset only. For 0x00010000 both return 0, so neither can stand in for the negation of the
// other.
int gadr_is_null_or_invalid(const gadr_t* a) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        return a->low == 0 || offset(a) == 0xFFFF;
    case GADR_MODE_64BIT:
        return whole(a) == 0 || whole(a) == UINT64_MAX;
    default:
        return a->low == 0 || a->low == 0xFFFFFFFFu;
    }
}

// In 32-bit mode the high word is ignored, whereas in 64-bit mode an address with low 0 and high 1
// counts as set.
int gadr_is_set(const gadr_t* a) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
        return offset(a) != 0 && offset(a) != 0xFFFF;
    case GADR_MODE_64BIT:
        return whole(a) != 0 && whole(a) != UINT64_MAX;
    default:
        return a->low != 0 && a->low != 0xFFFFFFFFu;
    }
}
