// Numbers with scaled units ("1.5 kHz", "4 MB", "20 ms"): conversion
// between prefixes and formatting with the largest fitting prefix.
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

using u128 = unsigned __int128;

// Prefix letters by exponent, -3 (n) to 3 (G).
constexpr char kPrefixLetters[] = "num kMG";

// The exponent counts steps of base, so a number in this unit is worth number * base^exponent in
// the plain one. kind points into the text given to parse_unit and is no copy, so that text must
// outlive the Unit.
struct Unit {
    int32_t exponent;
    uint32_t base;
    const char* kind;  // the unit without its prefix
};

Unit parse_unit(const char* text) {
    if (!text) text = "";
    Unit unit{0, 1000, text};
    // A prefix needs something after it, so a lone "m" stays a unit of its own. A leading space
    // counts as a prefix with exponent 0.
    const char* letter = text[0] && text[1] ? std::strchr("numkKMG ", text[0]) : nullptr;
    if (letter && *letter) {
        unit.kind = text + 1;
        unit.exponent = *letter == 'K' ? 1 : static_cast<int32_t>(std::strchr(kPrefixLetters, *letter) - kPrefixLetters) - 3;
        // Common spellings that break the rule: "mb" and "mhz" are mega,
        // "Ms" is milli.
        if (*letter == 'm' && (gen_strequal(unit.kind, "b") || gen_strequal(unit.kind, "hz"))) unit.exponent = 2;
        if (*letter == 'M' && gen_strequal(unit.kind, "s")) unit.exponent = -1;
    }
    if (gen_strequal(unit.kind, "b")) unit.base = 1024;
    return unit;
}

u128 power(uint32_t base, int32_t n) {
    u128 p = 1;
    while (n-- > 0) p *= base;
    return p;
}

}  // namespace

int32_t dbs_parse_scaled(const char* number, const char* from_unit, const char* to_unit, uint32_t* out) {
    if (!number || !out) return DBS_ERR_BAD_PARAMETER;
    Unit from = parse_unit(from_unit);
    Unit to = parse_unit(to_unit);
    if (!gen_strequal(from.kind, to.kind)) return DBS_ERR_PARSE;
    uint32_t radix = 10;
    const char* p = number;
    // After "0x" the digits behind the point are sixteenths: "0x1.8" gives mantissa 24 over
    // denominator 16, that is 1.5.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        radix = 16;
        p += 2;
    }
    u128 mantissa = 0;
    int32_t fraction_digits = 0;
    bool any_digit = false;
    bool in_fraction = false;
    for (; *p; ++p) {
        if (*p == '.' && !in_fraction) {
            in_fraction = true;
            continue;
        }
        int digit = gen_hex_digit_value(static_cast<unsigned char>(*p));
        if (digit < 0 || static_cast<uint32_t>(digit) >= radix) return DBS_ERR_PARSE;
        any_digit = true;
        // The cap leaves room for the scaling below: at most 6 steps (n to G) of 1024 add 60 bits,
        // and 124 bits fit in a u128.
        if (mantissa * radix + static_cast<uint32_t>(digit) > (static_cast<u128>(1) << 64)) {
            if (in_fraction) continue;  // digits too fine to matter
            return DBS_ERR_PARSE;
        }
        mantissa = mantissa * radix + static_cast<uint32_t>(digit);
        if (in_fraction) ++fraction_digits;
    }
    // Rejects an empty text, a lone "." and a bare "0x", which all pass the loop without an error.
    if (!any_digit) return DBS_ERR_PARSE;
    u128 denominator = power(radix, fraction_digits);
    int32_t steps = from.exponent - to.exponent;
    if (steps >= 0) {
        // Scaling comes before the single division, so the fraction survives: "1.5" from "khz" to
        // "hz" is 15 * 1000 / 10 = 1500.
        mantissa *= power(from.base, steps);
    } else {
        denominator *= power(from.base, -steps);
    }
    // Rounds toward zero: "1999" from "hz" to "khz" gives 1.
    u128 value = mantissa / denominator;
    if (value > 0xFFFFFFFFu) return DBS_ERR_PARSE;
    *out = static_cast<uint32_t>(value);
    return DBS_OK;
}

char* dbs_format_scaled(char buffer[128], uint32_t value, const char* unit_text) {
    Unit unit = parse_unit(unit_text);
    // Three steps are enough, because a 32-bit value stays below 1000^4.
    int32_t steps = 3;
    while (steps > 0 && value < power(unit.base, steps)) --steps;
    uint64_t divisor = static_cast<uint64_t>(power(unit.base, steps));
    uint64_t remainder = value % divisor;
    int used = gen_snprintf(buffer, 128, "%u", static_cast<uint32_t>(value / divisor));
    // Long division, one decimal digit per turn: 1536 in "b" has divisor 1024 and remainder 512,
    // and 5120 / 1024 gives the 5 of "1.5".
    if (remainder) {
        buffer[used++] = '.';
        // Exact: every fraction of a power of 1000 or 1024 ends within 30
        // decimal places.
        while (remainder && used < 60) {
            remainder *= 10;
            buffer[used++] = static_cast<char>('0' + remainder / divisor);
            remainder %= divisor;
        }
    }
    int32_t exponent = unit.exponent + steps;
    // The unit may already carry a prefix, so the steps add to its exponent: 5000 in "khz" becomes
    // "5 Mhz". The range test keeps the index inside the table, and a scale beyond G shows as '_'.
    char letter = exponent >= -3 && exponent <= 3 ? kPrefixLetters[exponent + 3] : '_';
    gen_snprintf(buffer + used, static_cast<size_t>(128 - used), " %c%.60s", letter, unit.kind);
    return buffer;
}
