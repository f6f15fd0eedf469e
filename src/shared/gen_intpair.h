// 64-bit integers held as a pair of 32-bit words.
//
// For code that must not rely on a native 64-bit type: arithmetic, shifts,
// logic, comparisons, 128-bit products, x87 80-bit extended conversions,
// parsing and one text form. Whether a pair is signed (two's complement)
// or unsigned is decided by the operation. Every operation writes into a
// caller-supplied pair, which may be an operand, and returns it. No state
// is kept except pair_format's buffer (main thread only).
#pragma once

#include <cstdint>

struct IntPair {
    uint32_t low;
    uint32_t high;
};

// The x87 80-bit extended layout, written as 12 bytes: the mantissa's low
// and high words, the 16-bit sign and biased exponent, 2 zero bytes.
struct ExtendedFloat {
    uint8_t bytes[12];
};

IntPair* pair_add(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_sub(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_neg(IntPair* out, const IntPair* a);
IntPair* pair_mul(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_mul32(IntPair* out, uint32_t x, uint32_t y);
void pair_umul128(IntPair* low, IntPair* high, const IntPair* a, const IntPair* b);
void pair_smul128(IntPair* low, IntPair* high, const IntPair* a, const IntPair* b);
// Division by zero gives a defined result: the quotient is all ones
// (unsigned) or -1 (signed), the remainder is the dividend.
IntPair* pair_udiv(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_umod(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_sdiv(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_smod(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_and(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_or(IntPair* out, const IntPair* a, const IntPair* b);
IntPair* pair_xor(IntPair* out, const IntPair* a, const IntPair* b);
// Shift counts are signed pairs; a negative count shifts the other way.
IntPair* pair_shl(IntPair* out, const IntPair* a, const IntPair* count);
IntPair* pair_sshl(IntPair* out, const IntPair* a, const IntPair* count);
IntPair* pair_shr(IntPair* out, const IntPair* a, const IntPair* count);
IntPair* pair_sar(IntPair* out, const IntPair* a, const IntPair* count);
// Rotations use the count's low word (signed), modulo 64.
IntPair* pair_rol(IntPair* out, const IntPair* a, const IntPair* count);
IntPair* pair_ror(IntPair* out, const IntPair* a, const IntPair* count);
int pair_eq(const IntPair* a, const IntPair* b);
int pair_ult(const IntPair* a, const IntPair* b);
int pair_ule(const IntPair* a, const IntPair* b);
int pair_slt(const IntPair* a, const IntPair* b);
int pair_sle(const IntPair* a, const IntPair* b);
IntPair* pair_clear(IntPair* out);

ExtendedFloat* pair_to_extended(const IntPair* a, ExtendedFloat* out);
IntPair* pair_from_extended_trunc(const ExtendedFloat* in, IntPair* out);
IntPair* pair_from_extended_round(const ExtendedFloat* in, IntPair* out);

// Parses text in base 8, 10 or 16; *overflow is set when the value does
// not fit in 64 bits (the result then holds the low 64 bits).
IntPair* pair_parse(IntPair* out, const char* text, int base, int* overflow);
// "+" and the value in hexadecimal (high word, then 8 digits of the low
// word) in one static buffer; *length receives the text's length.
const char* pair_format(const IntPair* a, int* length);
int pair_tolower(int c);
int pair_digit_value(int c);
