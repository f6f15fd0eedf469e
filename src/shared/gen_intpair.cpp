/*
 * Does 64-bit arithmetic on values split into two 32-bit words by joining the words into a native
 * integer, computing, and splitting the result again. u64 and s64 read the same bits as unsigned
 * or two's complement, and store is the one place that writes a pair. Operands are read before the
 * first store, which is what lets a result overwrite its own input. Conversions to and from
 * extended floats work on a 64-bit mantissa with separate exponent and sign, and the parser builds
 * its value from the last digit backwards.
 */
#include "shared/gen_intpair.h"

#include <cstring>

#include "shared/gen_format.h"

namespace {

uint64_t u64(const IntPair* p) { return (static_cast<uint64_t>(p->high) << 32) | p->low; }
int64_t s64(const IntPair* p) { return static_cast<int64_t>(u64(p)); }

IntPair* store(IntPair* out, uint64_t v) {
    out->low = static_cast<uint32_t>(v);
    out->high = static_cast<uint32_t>(v >> 32);
    return out;
}

// Exponent bias: a stored exponent of kBias means a value from 1 up to 2, and kBias + 63 means the
// 64-bit mantissa is itself the integer.
constexpr int kBias = 16383;

void read_extended(const ExtendedFloat* in, uint64_t* mantissa, int* exponent, bool* negative) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    uint16_t se = 0;
    std::memcpy(&lo, in->bytes, 4);
    std::memcpy(&hi, in->bytes + 4, 4);
    std::memcpy(&se, in->bytes + 8, 2);
    *mantissa = (static_cast<uint64_t>(hi) << 32) | lo;
    *exponent = se & 0x7FFF;
    *negative = (se & 0x8000) != 0;
}

IntPair* saturate(IntPair* out, bool negative) {
    return store(out, negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL);
}

// Negates in unsigned arithmetic, so magnitude 2^63 becomes the most negative value without signed
// overflow.
IntPair* signed_result(IntPair* out, uint64_t magnitude, bool negative) {
    return store(out, negative ? 0 - magnitude : magnitude);
}

}  // namespace

IntPair* pair_add(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) + u64(b)); }
IntPair* pair_sub(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) - u64(b)); }
IntPair* pair_neg(IntPair* out, const IntPair* a) { return store(out, 0 - u64(a)); }
// The low 64 bits of a product are the same for signed and unsigned operands, so one multiply
// serves both.
IntPair* pair_mul(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) * u64(b)); }

IntPair* pair_mul32(IntPair* out, uint32_t x, uint32_t y) {
    return store(out, static_cast<uint64_t>(x) * y);
}

void pair_umul128(IntPair* low, IntPair* high, const IntPair* a, const IntPair* b) {
    unsigned __int128 product = static_cast<unsigned __int128>(u64(a)) * u64(b);
    // Both halves are taken before either store, because low or high may be the same pair as a or
    // b.
    uint64_t lo = static_cast<uint64_t>(product);
    uint64_t hi = static_cast<uint64_t>(product >> 64);
    store(low, lo);
    store(high, hi);
}

void pair_smul128(IntPair* low, IntPair* high, const IntPair* a, const IntPair* b) {
    uint64_t x = u64(a);
    uint64_t y = u64(b);
    unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    uint64_t hi = static_cast<uint64_t>(product >> 64);
    // Read as unsigned, a negative operand is 2^64 too large, which adds the other operand to the
    // high half; this takes it off again. For -1 * 2 the unsigned high half is 1, and 1 - 2 gives
    // all ones, the high half of -2.
    if (s64(a) < 0) hi -= y;
    if (s64(b) < 0) hi -= x;
    store(low, static_cast<uint64_t>(product));
    store(high, hi);
}

IntPair* pair_udiv(IntPair* out, const IntPair* a, const IntPair* b) {
    uint64_t d = u64(b);
    return store(out, d == 0 ? ~0ULL : u64(a) / d);
}

IntPair* pair_umod(IntPair* out, const IntPair* a, const IntPair* b) {
    uint64_t d = u64(b);
    return store(out, d == 0 ? u64(a) : u64(a) % d);
}

IntPair* pair_sdiv(IntPair* out, const IntPair* a, const IntPair* b) {
    int64_t n = s64(a);
    int64_t d = s64(b);
    if (d == 0) return store(out, ~0ULL);
    // The one quotient that does not fit wraps to itself.
    if (d == -1) return store(out, 0 - static_cast<uint64_t>(n));
    // Rounds toward zero: -7 / 2 gives -3, and pair_smod gives -1, so quotient * divisor +
    // remainder restores -7.
    return store(out, static_cast<uint64_t>(n / d));
}

IntPair* pair_smod(IntPair* out, const IntPair* a, const IntPair* b) {
    int64_t n = s64(a);
    int64_t d = s64(b);
    if (d == 0) return store(out, static_cast<uint64_t>(n));
    // The remainder is 0 for every dividend, and n % d would overflow for the most negative one.
    if (d == -1) return store(out, 0);
    return store(out, static_cast<uint64_t>(n % d));
}

IntPair* pair_and(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) & u64(b)); }
IntPair* pair_or(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) | u64(b)); }
IntPair* pair_xor(IntPair* out, const IntPair* a, const IntPair* b) { return store(out, u64(a) ^ u64(b)); }

namespace {

// Shifts by a signed count; n >= 64 or n <= -64 gives 0. A negative count
// shifts right, arithmetically when asked.
IntPair* shift_left(IntPair* out, const IntPair* a, int64_t n, bool arithmetic_right) {
    // Leaves counts of -63 to 63, the range in which the native shifts below are defined. An
    // arithmetic right shift of a negative value by 64 therefore gives 0, not -1.
    if (n >= 64 || n <= -64) return store(out, 0);
    if (n >= 0) return store(out, u64(a) << n);
    if (arithmetic_right) return store(out, static_cast<uint64_t>(s64(a) >> -n));
    return store(out, u64(a) >> -n);
}

IntPair* shift_right(IntPair* out, const IntPair* a, int64_t n, bool arithmetic) {
    if (n >= 64 || n <= -64) return store(out, 0);
    if (n < 0) return store(out, u64(a) << -n);
    if (arithmetic) return store(out, static_cast<uint64_t>(s64(a) >> n));
    return store(out, u64(a) >> n);
}

IntPair* rotate_left(IntPair* out, const IntPair* a, int32_t n) {
    // Brings any count into 0..63, so a negative one becomes the matching left rotation: -8 turns
    // into 56.
    unsigned r = static_cast<unsigned>(((n % 64) + 64) % 64);
    uint64_t v = u64(a);
    // r == 0 is handled apart because v >> 64 is undefined.
    return store(out, r == 0 ? v : (v << r) | (v >> (64 - r)));
}

}  // namespace

IntPair* pair_shl(IntPair* out, const IntPair* a, const IntPair* count) { return shift_left(out, a, s64(count), false); }
// Differs from pair_shl only for negative counts: -16 with count -2 gives -4 here, while pair_shl
// shifts in zero bits.
IntPair* pair_sshl(IntPair* out, const IntPair* a, const IntPair* count) { return shift_left(out, a, s64(count), true); }
IntPair* pair_shr(IntPair* out, const IntPair* a, const IntPair* count) { return shift_right(out, a, s64(count), false); }
IntPair* pair_sar(IntPair* out, const IntPair* a, const IntPair* count) { return shift_right(out, a, s64(count), true); }

IntPair* pair_rol(IntPair* out, const IntPair* a, const IntPair* count) {
    return rotate_left(out, a, static_cast<int32_t>(count->low));
}

IntPair* pair_ror(IntPair* out, const IntPair* a, const IntPair* count) {
    int32_t n = static_cast<int32_t>(count->low);
    // Reducing before negating keeps the most negative 32-bit count from overflowing.
    return rotate_left(out, a, -(n % 64));
}

int pair_eq(const IntPair* a, const IntPair* b) { return u64(a) == u64(b); }
int pair_ult(const IntPair* a, const IntPair* b) { return u64(a) < u64(b); }
int pair_ule(const IntPair* a, const IntPair* b) { return u64(a) <= u64(b); }
int pair_slt(const IntPair* a, const IntPair* b) { return s64(a) < s64(b); }
int pair_sle(const IntPair* a, const IntPair* b) { return s64(a) <= s64(b); }
IntPair* pair_clear(IntPair* out) { return store(out, 0); }

ExtendedFloat* pair_to_extended(const IntPair* a, ExtendedFloat* out) {
    std::memset(out->bytes, 0, sizeof out->bytes);
    int64_t v = s64(a);
    // Zero has no leading one bit to normalise, and __builtin_clzll(0) is undefined; the cleared
    // bytes already mean zero.
    if (v == 0) return out;
    bool negative = v < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int shift = __builtin_clzll(magnitude);
    uint64_t mantissa = magnitude << shift;
    // Each place the mantissa moved up lowers the exponent by one. For -2, shift is 62, so the
    // exponent is kBias + 1 with the sign bit set.
    uint16_t se = static_cast<uint16_t>((kBias + 63 - shift) | (negative ? 0x8000 : 0));
    uint32_t lo = static_cast<uint32_t>(mantissa);
    uint32_t hi = static_cast<uint32_t>(mantissa >> 32);
    std::memcpy(out->bytes, &lo, 4);
    std::memcpy(out->bytes + 4, &hi, 4);
    std::memcpy(out->bytes + 8, &se, 2);
    return out;
}

IntPair* pair_from_extended_trunc(const ExtendedFloat* in, IntPair* out) {
    uint64_t m;
    int e;
    bool negative;
    read_extended(in, &m, &e, &negative);
    if (e < kBias) return store(out, 0);
    // From 2^63 upwards nothing positive fits, and -2^63 equals the negative limit anyway. The top
    // exponent, used by infinities and NaNs, lands here too.
    if (e > kBias + 62) return saturate(out, negative);
    // The shift is 1..63 and drops the fraction bits, so the result moves toward zero for both
    // signs.
    return signed_result(out, m >> (kBias + 63 - e), negative);
}

IntPair* pair_from_extended_round(const ExtendedFloat* in, IntPair* out) {
    uint64_t m;
    int e;
    bool negative;
    read_extended(in, &m, &e, &negative);
    if (e < kBias - 1 || m == 0) return store(out, 0);
    if (e == kBias - 1) return signed_result(out, 1, negative);
    if (e > kBias + 62) return saturate(out, negative);
    int shift = kBias + 63 - e;  // 1..63
    uint64_t q = m >> shift;
    uint64_t rest = m & ((1ULL << shift) - 1);
    uint64_t half = 1ULL << (shift - 1);
    // Ties go to the even neighbour: 2.5 has q = 2 and stays 2, while 3.5 has q = 3 and becomes 4.
    if (rest > half || (rest == half && (q & 1))) ++q;
    // Rounding up can carry q to 2^63, which fits only as a negative result.
    if (!negative && q > 0x7FFFFFFFFFFFFFFFULL) return saturate(out, false);
    return signed_result(out, q, negative);
}

int pair_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

int pair_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = pair_tolower(c);
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    // Larger than any base pair_parse accepts, so such a character ends the digit run.
    return 99;
}

// A bad base or null text gives 0 with no overflow, and parsing stops quietly at the first
// character that is not a digit.
IntPair* pair_parse(IntPair* out, const char* text, int base, int* overflow) {
    int ignored = 0;
    if (!overflow) overflow = &ignored;
    *overflow = 0;
    store(out, 0);
    if (!text || (base != 8 && base != 10 && base != 16)) return out;
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    while (*p == '0') ++p;
    // The loop above has already eaten the 0 of "0x", so only the x is left to skip.
    if (base == 16 && (*p == 'x' || *p == 'X')) {
        ++p;
        while (*p == '0') ++p;
    }
    const char* start = p;
    while (*p && pair_digit_value(static_cast<unsigned char>(*p)) < base) ++p;
    const char* end = p;
    // The last digits in 32-bit arithmetic, then each further digit times
    // the next power of the base.
    const int low_digits = base == 8 ? 10 : base == 10 ? 9 : 8;
    // low_digits is how many digits surely fit in 32 bits; with powers it covers the longest
    // 64-bit value: 22 octal, 20 decimal or 16 hexadecimal digits.
    const int powers = base == 8 ? 12 : base == 10 ? 11 : 8;
    const char* q = end;
    uint32_t low = 0;
    uint32_t scale = 1;
    for (int i = 0; i < low_digits && q > start; ++i) {
        --q;
        low += static_cast<uint32_t>(pair_digit_value(static_cast<unsigned char>(*q))) * scale;
        scale *= static_cast<uint32_t>(base);
    }
    uint64_t value = low;
    uint64_t power = 1;
    for (int i = 0; i < low_digits; ++i) power *= static_cast<uint64_t>(base);
    for (int i = 0; i < powers && q > start; ++i) {
        --q;
        unsigned __int128 term = static_cast<unsigned __int128>(pair_digit_value(static_cast<unsigned char>(*q))) * power;
        if (term >> 64) *overflow = 1;
        uint64_t before = value;
        value += static_cast<uint64_t>(term);
        // A wrapped sum is smaller than before. For 18446744073709551616 the last term, 10^19,
        // fits by itself, but adding it wraps value to 0.
        if (value < before) *overflow = 1;
        if (i + 1 < powers) power *= static_cast<uint64_t>(base);
    }
    // Leading zeros were skipped, so a digit still left over is part of a number too large for 64
    // bits.
    if (q > start) *overflow = 1;
    // Overflow concerns the unsigned magnitude only: 9223372036854775808 is not flagged, though it
    // is negative when read as signed.
    store(out, negative ? 0 - value : value);
    return out;
}

const char* pair_format(const IntPair* a, int* length) {
    static char buffer[24];
    // The low word is padded to keep its place value, so 5 gives "+000000005". The next call
    // overwrites the text.
    gen_snprintf(buffer, sizeof buffer, "+%x%08x", a->high, a->low);
    if (length) *length = static_cast<int>(std::strlen(buffer));
    return buffer;
}
