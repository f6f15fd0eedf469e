// The printf engine's floating-point conversions: e f g a (and upper
// case), infinity and NaN, and the decimal digit generator they share.
//
// Decimal digits are computed in double arithmetic, at most 17 of them,
// rounded half up at the requested place; places beyond the 17th print as
// zeros. Long zero runs are counted in the field, never stored.
#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstring>

#include "shared/gen_format_field.h"

namespace {

// The locale's decimal-point text.
const char* decimal_point(int32_t* length) {
    const std::lconv* conv = std::localeconv();
    // A missing or empty locale text falls back to ".". The text may be longer than one byte,
    // which is why its length is reported too.
    const char* point = conv && conv->decimal_point && *conv->decimal_point ? conv->decimal_point : ".";
    *length = static_cast<int32_t>(std::strlen(point));
    return point;
}

// The sign goes into the prefix, so zero filling lands after it.
void add_sign(const FormatSpec& spec, FormatField& field, bool negative) {
    if (negative) {
        field.add_prefix('-');
    } else if (spec.sign_flag) {
        field.add_prefix(spec.sign_flag);
    }
}

// Writes value in decimal without leading zeros; answers the length.
int32_t write_decimal(char* out, uint32_t value) {
    // Ten characters hold the largest 32-bit value, 4294967295. The loop body runs once even for
    // 0, which gives "0".
    char reversed[10];
    int32_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int32_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

// "e+05", "P-1074": the marker letter, the sign and the exponent's digits,
// at least min_digits of them. Answers the length.
int32_t write_exponent(char* out, char marker, int32_t exponent, int32_t min_digits) {
    int32_t n = 0;
    out[n++] = marker;
    out[n++] = exponent < 0 ? '-' : '+';
    // Negating in unsigned arithmetic avoids signed overflow for INT32_MIN.
    const uint32_t magnitude = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
    if (min_digits > 1 && magnitude < 10) out[n++] = '0';
    return n + write_decimal(out + n, magnitude);
}

// Clamps a computed precision into the record's range.
int32_t clamp_precision(int64_t precision) {
    return static_cast<int32_t>(std::clamp<int64_t>(precision, 0, INT32_MAX));
}

}  // namespace

int32_t gen_double_digits(double value, int32_t requested, bool fixed, char* digits, int32_t* exponent) {
    double v = std::fabs(value);
    *exponent = 0;
    if (v == 0 || !std::isfinite(v)) return 0;

    // Bring v into [1, 10^8), counting decades.
    constexpr int32_t kDecadeLimit = 20001;
    int32_t decade = 0;
    // Each loop divides only while the result stays above 1: 1e108 / 1e100 and 1e18 / 1e10 both
    // give 1e8, and 1e8 / 10 gives 1e7.
    if (v >= 1e8) {
        while (v >= 1e108 && decade < kDecadeLimit) {
            v /= 1e100;
            decade += 100;
        }
        while (v >= 1e18 && decade < kDecadeLimit) {
            v /= 1e10;
            decade += 10;
        }
        while (v >= 1e8 && decade < kDecadeLimit) {
            v /= 10;
            decade += 1;
        }
    } else if (v < 1) {
        while (v < 1e-92 && v != 0) {
            v *= 1e100;
            decade -= 100;
        }
        while (v < 1e-2 && v != 0) {
            v *= 1e10;
            decade -= 10;
        }
        while (v < 1 && v != 0) {
            v *= 10;
            decade -= 1;
        }
        if (v == 0) return 0;
    }

    // Below 10^8 the integer part fits 32 bits, and being at least 1 it has no leading zero. Its
    // digit count fixes the exponent: 1234 gives 0 + 4 - 1 = 3.
    const auto integer = static_cast<uint32_t>(v);
    double fraction = v - integer;
    int32_t count = write_decimal(digits, integer);
    int32_t decimal_exponent = decade + count - 1;

    // Two places of 1234.5 need 2 + 3 + 1 = 6 significant digits. For 0.006 the sum is 2 - 3 + 1 =
    // 0: no digit is kept, but the first one still decides the rounding.
    int64_t request = fixed ? static_cast<int64_t>(requested) + decimal_exponent + 1 : requested;
    if (request > kDoubleMaxDigits) request = kDoubleMaxDigits;
    if (request < 0) {
        // Rounds to zero well before the first digit.
        *exponent = decimal_exponent;
        return 0;
    }
    // One digit past the kept ones decides the rounding.
    const auto kept = static_cast<int32_t>(request);
    // count is at most 17 when a chunk is added, so it ends at 25 or less, within the 32-byte
    // buffer.
    while (count <= kept) {
        fraction *= 1e8;
        auto chunk = static_cast<uint32_t>(fraction);
        if (chunk > 99999999) chunk = 99999999;
        fraction -= chunk;
        for (int32_t i = 7; i >= 0; --i) {
            digits[count + i] = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        count += 8;
    }

    int32_t result = kept;
    if (digits[kept] >= '5') {
        int32_t i = kept - 1;
        while (i >= 0 && digits[i] == '9') digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            // The carry ran through nothing but nines: "9996" kept to three digits becomes "100"
            // with the exponent one higher. With no digit kept, as for 0.006 at two places, a
            // single "1" is stored and counted, giving 0.01.
            digits[0] = '1';
            for (int32_t j = 1; j < kept; ++j) digits[j] = '0';
            ++decimal_exponent;
            if (result == 0) result = 1;
        }
    }
    *exponent = decimal_exponent;
    return result;
}

int64_t gen_format_infnan(FormatSpec& spec, double value) {
    // Filled with blanks only, never zeros, and '#' has no effect.
    spec.precision = 0;
    spec.alternate_flag = 0;
    const bool nan = std::isnan(value);
    const bool upper = gen_format_is_upper(spec.conversion);
    FormatField field;
    // A NaN gets no minus even when its sign bit is set, though the '+' or ' ' flag still shows.
    add_sign(spec, field, !nan && std::signbit(value));
    field.add_text(nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    return gen_format_emit_field(spec, field);
}

int64_t gen_format_hexfloat(FormatSpec& spec, double value) {
    constexpr int32_t kFractionDigits = 13;
    constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
    const auto bits = std::bit_cast<uint64_t>(value);
    const auto biased = static_cast<int32_t>((bits >> 52) & 0x7ff);
    uint64_t fraction = bits & kFractionMask;
    // Normal values have an implied leading 1. Subnormal ones lead with 0 at the fixed exponent
    // -1022, and zero gets exponent 0, so it prints as 0x0p+0.
    int32_t lead = biased != 0 ? 1 : 0;
    const int32_t binary_exponent = biased != 0 ? biased - 1023 : (fraction != 0 ? -1022 : 0);

    const bool has_precision = spec.precision != kFormatNoPrecision;
    const int32_t precision = has_precision ? spec.precision : kFractionDigits;
    int32_t kept = kFractionDigits;
    if (precision < kFractionDigits) {
        // Half a unit of the last kept digit, then truncate: half up, and
        // the carry may reach the leading digit.
        const int32_t drop = 4 * (kFractionDigits - precision);
        // For 1.5 with precision 0, drop is 52 and adding 2^51 to the fraction 2^51 gives 2^52,
        // past the mask: lead becomes 2 and the result is 0x2p+0.
        fraction += uint64_t{1} << (drop - 1);
        if (fraction > kFractionMask) {
            ++lead;
            fraction &= kFractionMask;
        }
        fraction >>= drop;
        kept = precision;
    }
    const char* digit_set = gen_format_is_upper(spec.conversion) ? "0123456789ABCDEF" : "0123456789abcdef";
    char hex[kFractionDigits];
    for (int32_t i = 0; i < kept; ++i) hex[i] = digit_set[(fraction >> (4 * (kept - 1 - i))) & 0xf];
    const int64_t extra = static_cast<int64_t>(precision) - kept;
    // Without a precision the trailing zeros go, so 1.5 prints as 0x1.8p+0 and 1.0 as 0x1p+0.
    if (!has_precision) {
        while (kept > 0 && hex[kept - 1] == '0') --kept;
    }

    FormatField field;
    add_sign(spec, field, std::signbit(value));
    field.add_prefix('0');
    field.add_prefix(gen_format_is_upper(spec.conversion) ? 'X' : 'x');
    // The field keeps only a pointer to this character, so it must stay in scope until the field
    // is emitted; the same holds for hex and exponent_text.
    const char lead_digit = static_cast<char>('0' + lead);
    field.add_text(&lead_digit, 1);
    if (kept > 0 || extra > 0 || spec.alternate_flag) {
        int32_t point_length;
        const char* point = decimal_point(&point_length);
        field.add_text(point, point_length);
    }
    field.add_text(hex, kept);
    field.add_zeros(extra);
    char exponent_text[8];
    field.add_text(exponent_text,
                   write_exponent(exponent_text, gen_format_is_upper(spec.conversion) ? 'P' : 'p', binary_exponent, 1));
    field.zero_fill = spec.zero_flag;
    return gen_format_emit_field(spec, field);
}

int64_t gen_format_decimal_float(FormatSpec& spec, double value, char form, int32_t precision,
                                 bool strip_zeros) {
    const bool fixed = form == 'f';
    // The e form shows one digit before the point, hence precision + 1, summed in 64 bits because
    // the precision may be INT32_MAX.
    const int32_t request =
        fixed ? precision : static_cast<int32_t>(std::min<int64_t>(int64_t{precision} + 1, kDoubleMaxDigits));
    char digits[kDoubleDigitsBuffer];
    int32_t exponent;
    const int32_t count = gen_double_digits(value, request, fixed, digits, &exponent);

    FormatField field;
    add_sign(spec, field, std::signbit(value));
    int32_t point_length;
    const char* point = decimal_point(&point_length);

    // The fraction: leading zeros, then the digits from `start`, then
    // trailing zeros up to the precision.
    const char* integer_text;
    int32_t integer_length;
    int64_t integer_zeros = 0;
    int64_t leading = 0;
    int32_t start;
    if (fixed) {
        // 0.05 with precision 3 has exponent -2 and digits "50": one leading zero, then both
        // digits, giving 0.050. The minimum stops 0.0001 with precision 2 at "0.00".
        if (exponent < 0) {
            integer_text = "0";
            integer_length = 1;
            leading = std::min<int64_t>(precision, -(int64_t{exponent} + 1));
            start = 0;
        } else {
            integer_text = digits;
            // Integer places past the computed digits are counted zeros: 1e20 has 17 digits and 4
            // zeros. A value of zero has no digits, so its "0" also comes from integer_zeros.
            integer_length = std::min(count, exponent + 1);
            integer_zeros = int64_t{exponent} + 1 - integer_length;
            start = exponent + 1;
        }
    } else {
        integer_text = count > 0 ? digits : "0";
        integer_length = 1;
        start = 1;
    }
    int32_t shown = count > start ? count - start : 0;
    int64_t trailing = precision - leading - shown;
    if (strip_zeros) {
        while (shown > 0 && digits[start + shown - 1] == '0') --shown;
        // With no digit left, the leading zeros would themselves be trailing ones; dropping them
        // also lets the point go.
        if (shown == 0) leading = 0;
        trailing = 0;
    }

    field.add_text(integer_text, integer_length);
    field.add_zeros(integer_zeros);
    if (leading + shown + trailing > 0 || spec.alternate_flag) {
        field.add_text(point, point_length);
        field.add_zeros(leading);
        // start can reach 309 for the largest values, far outside the buffer, so the pointer is
        // advanced only when digits are shown.
        field.add_text(shown > 0 ? digits + start : digits, shown);
        field.add_zeros(trailing);
    }
    char exponent_text[16];
    if (!fixed) {
        field.add_text(exponent_text,
                       write_exponent(exponent_text, gen_format_is_upper(spec.conversion) ? 'E' : 'e', exponent, 2));
    }
    field.zero_fill = spec.zero_flag;
    return gen_format_emit_field(spec, field);
}

int64_t gen_format_double(FormatSpec& spec, double value) {
    if (!std::isfinite(value)) return gen_format_infnan(spec, value);
    const char letter = gen_format_to_lower(spec.conversion);
    if (letter == 'a') return gen_format_hexfloat(spec, value);
    int32_t precision = spec.precision != kFormatNoPrecision ? spec.precision : 6;
    if (letter != 'g') return gen_format_decimal_float(spec, value, letter, precision, false);

    // g: the exponent of the value rounded to the precision picks the form.
    if (precision == 0) precision = 1;
    char digits[kDoubleDigitsBuffer];
    int32_t exponent;
    // Rounding can raise the exponent: 999999.5 at precision 6 becomes 1.00000 x 10^6, so it takes
    // the e form and prints as 1e+06.
    gen_double_digits(value, std::min(precision, kDoubleMaxDigits), false, digits, &exponent);
    const bool strip = !spec.alternate_flag;
    if (exponent < -4 || exponent >= precision) return gen_format_decimal_float(spec, value, 'e', precision - 1, strip);
    // 1234.5 at precision 6 gets 6 - 1 - 3 = 2 places. A negative exponent adds places, which can
    // pass INT32_MAX, so the sum is 64-bit and clamped.
    int64_t fixed = int64_t{precision} - 1 - exponent;
    if (spec.alternate_flag && value == 0) --fixed;
    return gen_format_decimal_float(spec, value, 'f', clamp_precision(fixed), strip);
}
