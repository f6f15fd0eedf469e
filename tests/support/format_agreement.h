// Where the library's printf engine and the C library's snprintf must give
// the same text, for the differential test and the differential fuzzer.
//
// Integers, characters and texts agree everywhere except that the engine
// fills "%05c" with zeros. Floating point agrees when the value's exact
// decimal expansion has at most 15 significant digits and is not a tie at
// the rounding place: the engine rounds ties up where the C library rounds
// to even, computes its digits in double arithmetic (noise can show from
// the 16th digit on for values it has to scale down), prints at most 17
// significant digits, and gives "%#g" of zero one digit less.
// Header-only: the fuzz build has no test libraries.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace format_agreement {

// A double from 64 random bits, drawn from values with short exact
// decimal expansions: small dyadic fractions and integers times powers of
// ten, either sign, and zero.
inline double short_double(uint64_t bits) {
    const double sign = (bits >> 63) ? -1.0 : 1.0;
    const uint64_t mantissa = bits & 0xffffff;  // up to 2^24
    const int kind = static_cast<int>((bits >> 24) & 3);
    const int scale = static_cast<int>((bits >> 26) & 0x1f);
    if (kind == 0) return sign * std::ldexp(static_cast<double>(mantissa), -(scale % 17));
    if (kind == 1) return sign * static_cast<double>(mantissa & 0x3ff) * std::pow(10.0, scale % 23);
    if (kind == 2) return sign * static_cast<double>(mantissa) / 1024.0;
    return (bits >> 30) & 1 ? sign * 0.0 : sign * static_cast<double>(mantissa % 1000);
}

// The exact significant digits of a finite double (leading digit first,
// as many as the C library prints for "%.60e") and its decimal exponent.
struct ExactDigits {
    char digits[64];
    int count;
    int exponent;
};

inline ExactDigits exact_digits(double value) {
    char text[96];
    std::snprintf(text, sizeof text, "%.60e", std::fabs(value));
    ExactDigits out{};
    const char* p = text;
    for (; *p && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') out.digits[out.count++] = *p;
    }
    out.exponent = *p == 'e' ? std::atoi(p + 1) : 0;
    return out;
}

// True when digits [from, count) are all '0'.
inline bool zeros_from(const ExactDigits& d, int from) {
    for (int i = from < 0 ? 0 : from; i < d.count; ++i) {
        if (d.digits[i] != '0') return false;
    }
    return true;
}

// Whether the engine and snprintf must agree on conversion (e E f F g G)
// of value with precision (-1: none) and the '#' flag.
inline bool float_agrees(double value, char conversion, int precision, bool alternate) {
    if (!std::isfinite(value)) return false;
    const char letter = static_cast<char>(conversion | 0x20);
    if (value == 0) return !(letter == 'g' && alternate);
    const ExactDigits d = exact_digits(value);
    if (!zeros_from(d, 15)) return false;
    const int p = precision < 0 ? 6 : precision;
    int kept;  // significant digits the conversion keeps
    if (letter == 'e') {
        kept = p + 1;
    } else if (letter == 'f') {
        kept = p + d.exponent + 1;
    } else {
        kept = p == 0 ? 1 : p;
    }
    // A tie at the rounding place: the engine rounds up, the C library to even.
    if (kept >= 0 && kept < d.count && d.digits[kept] == '5' && zeros_from(d, kept + 1)) return false;
    // Values the engine scales down may show noise past the 15th digit.
    return std::fabs(value) < 1e8 || kept <= 15;
}

}  // namespace format_agreement
