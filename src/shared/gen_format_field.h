// Internals of the printf engine shared by its integer and floating-point
// halves: the record of one conversion, the field layout every conversion
// ends in, and the floating-point converters. Not for callers outside the
// engine; use the front ends of gen_format.h.
#pragma once

#include <cstdint>

#include "shared/gen_format.h"

// The precision of a conversion that has none.
constexpr int32_t kFormatNoPrecision = -32000;

// One conversion being processed; the walk resets it for each '%'.
struct FormatSpec {
    int32_t width;      // minimum field width, 0 when none
    int32_t precision;  // kFormatNoPrecision when none
    gen_format_output_fn output;  // NULL: characters are only counted
    void* context;
    char zero_flag;
    char left_flag;
    char sign_flag;  // '+', ' ' or 0
    char alternate_flag;
    char string_mode;
    char single_char_mode;
    char wide_flag;
    char flag64;
    char long_double_flag;
    char short_flag;
    char char_flag;
    char conversion;  // the letter as written
};

// A converted field before padding: a prefix (sign, "0x"), then pieces,
// each a text followed by a run of '0' characters. Zero runs are counted,
// never stored, so a large precision costs no buffer space. Texts are not
// owned; they must outlive gen_format_emit_field.
struct FormatField {
    static constexpr int kMaxPieces = 6;
    struct Piece {
        const char* text;
        int32_t length;
        int64_t zeros;
    };
    // Left uninitialised on purpose: only the first prefix_length and
    // piece_count entries are read, and clearing costs more than a
    // short field takes to print.
    char prefix[4];
    int32_t prefix_length = 0;
    Piece pieces[kMaxPieces];
    int32_t piece_count = 0;
    // The width is filled with zeros between the prefix and the pieces
    // (unless the field is left-aligned) instead of with blanks.
    bool zero_fill = false;

    void add_prefix(char c) { prefix[prefix_length++] = c; }
    void add_text(const char* text, int32_t length) {
        if (piece_count < kMaxPieces) pieces[piece_count++] = Piece{text, length, 0};
    }
    void add_zeros(int64_t count) {
        if (count <= 0) return;
        if (piece_count == 0) add_text("", 0);
        pieces[piece_count - 1].zeros += count;
    }
};

inline bool gen_format_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline char gen_format_to_lower(char c) { return gen_format_is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Sends one character to the conversion's output (nothing when counting).
inline void gen_format_put(const FormatSpec& spec, char c) {
    if (spec.output) spec.output(static_cast<unsigned char>(c), spec.context);
}
void gen_format_put_text(const FormatSpec& spec, const char* text, int64_t length);
void gen_format_put_repeated(const FormatSpec& spec, char c, int64_t count);

// Pads the field to the width, sends it and answers its length.
int64_t gen_format_emit_field(const FormatSpec& spec, const FormatField& field);

// The floating-point conversions (e f g a and their upper-case forms):
// answer the field length, or a negative value on failure.
int64_t gen_format_double(FormatSpec& spec, double value);
int64_t gen_format_infnan(FormatSpec& spec, double value);
int64_t gen_format_hexfloat(FormatSpec& spec, double value);
// form 'e' or 'f'; strip_zeros removes trailing fraction zeros and a bare
// decimal point (the g conversion without '#').
int64_t gen_format_decimal_float(FormatSpec& spec, double value, char form, int32_t precision,
                                 bool strip_zeros);

// Room gen_double_digits needs in its digit buffer.
constexpr int kDoubleDigitsBuffer = 32;
// At most this many significant digits are ever computed.
constexpr int32_t kDoubleMaxDigits = 17;

// The decimal digits of |value|, rounded half up: value ~ d.ddd x 10^exponent.
// requested counts significant digits, or, when fixed is set, digits after
// the decimal point. Answers the number of digits stored (at most 17; 0 for
// zero or for a value that rounds to zero at the requested place); digits
// beyond those are zeros. A carry out of the first digit gives "1000..."
// with the exponent one higher. digits needs kDoubleDigitsBuffer bytes.
int32_t gen_double_digits(double value, int32_t requested, bool fixed, char* digits, int32_t* exponent);
