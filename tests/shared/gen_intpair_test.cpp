/*
 * Checks 64-bit integer arithmetic on pairs of 32-bit halves against the compiler's own 64-bit and
 * 128-bit integers. P splits a native value into a pair and V joins it again, so expectations can
 * be written as plain numbers. Random operands cover ordinary arithmetic; tables cover what native
 * operators leave undefined, such as division by zero and shift counts outside 0 to 63. Further
 * tables cover conversion to and from ten-byte floating-point values, and parsing. The pair
 * operations write to a caller's result and also return a pointer to it, which lets the tests nest
 * the calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "shared/gen_intpair.h"

namespace {

// The low half comes first: 0x0000000100000002 becomes low 2, high 1.
IntPair P(uint64_t v) { return IntPair{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t V(const IntPair& p) { return (static_cast<uint64_t>(p.high) << 32) | p.low; }

// Relies on long double being the x86 80-bit format, whose value fills ten bytes. The empty
// initializer zeroes the bytes that the copy does not reach.
ExtendedFloat X(long double v) {
    ExtendedFloat e{};
    std::memcpy(e.bytes, &v, 10);
    return e;
}

TEST(IntPairTest, ArithmeticMatchesNativeOnRandomValues) {
    // The fixed seed makes a failure repeat with the same operands.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        uint64_t a = rng();
        // The random shift of 0 to 63 varies the size of b, so that quotients are not nearly
        // always tiny. It can also leave b at 0, hence the test before the divisions.
        uint64_t b = rng() >> (rng() % 64);
        // A shift by 33 leaves a value below 2^31, so the high half is zero. At multiples of 77
        // both operands are that small.
        if (i % 7 == 0) a >>= 33;
        if (i % 11 == 0) b >>= 33;
        IntPair pa = P(a);
        IntPair pb = P(b);
        IntPair r;
        ASSERT_EQ(V(*pair_add(&r, &pa, &pb)), a + b);
        ASSERT_EQ(V(*pair_sub(&r, &pa, &pb)), a - b);
        ASSERT_EQ(V(*pair_mul(&r, &pa, &pb)), a * b);
        if (b != 0) {
            ASSERT_EQ(V(*pair_udiv(&r, &pa, &pb)), a / b);
            ASSERT_EQ(V(*pair_umod(&r, &pa, &pb)), a % b);
            int64_t sa = static_cast<int64_t>(a);
            int64_t sb = static_cast<int64_t>(b);
            // INT64_MIN / -1 does not fit in 64 bits and is undefined natively, so it is left to
            // the table in DivisionEdges.
            if (!(sa == INT64_MIN && sb == -1)) {
                ASSERT_EQ(static_cast<int64_t>(V(*pair_sdiv(&r, &pa, &pb))), sa / sb);
                ASSERT_EQ(static_cast<int64_t>(V(*pair_smod(&r, &pa, &pb))), sa % sb);
            }
            ASSERT_EQ(pair_slt(&pa, &pb), sa < sb ? 1 : 0);
        }
        ASSERT_EQ(pair_ult(&pa, &pb), a < b ? 1 : 0);
        IntPair lo, hi;
        pair_umul128(&lo, &hi, &pa, &pb);
        // One operand is widened before multiplying; otherwise the product would be cut to 64 bits
        // and the upper half lost.
        unsigned __int128 u = static_cast<unsigned __int128>(a) * b;
        ASSERT_EQ(V(lo), static_cast<uint64_t>(u));
        ASSERT_EQ(V(hi), static_cast<uint64_t>(u >> 64));
        pair_smul128(&lo, &hi, &pa, &pb);
        __int128 s = static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b);
        ASSERT_EQ(V(lo), static_cast<uint64_t>(s));
        ASSERT_EQ(V(hi), static_cast<uint64_t>(static_cast<unsigned __int128>(s) >> 64));
    }
}

TEST(IntPairTest, DivisionEdges) {
    struct Case {
        int line;
        int64_t a, b;
        uint64_t udiv, umod;
        int64_t sdiv, smod;
    };
    // In the -2147483648 row the unsigned view of -1 is 2^64 - 1, larger than the dividend, so the
    // quotient is 0 and the dividend remains. INT64_MIN by -1 wraps back to INT64_MIN with
    // remainder 0. Signed division truncates towards zero: -7 by 2 is -3, remainder -1.
    const Case cases[] = {
        // Division by zero is defined: quotient all ones, remainder the dividend.
        {__LINE__, 7, 0, ~0ULL, 7, -1, 7},
        {__LINE__, -2147483648LL, -1, 0, static_cast<uint64_t>(-2147483648LL), 2147483648LL, 0},
        {__LINE__, INT64_MIN, -1, 0, static_cast<uint64_t>(INT64_MIN), INT64_MIN, 0},
        {__LINE__, -7, 2, static_cast<uint64_t>(-7) / 2, static_cast<uint64_t>(-7) % 2, -3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        IntPair a = P(static_cast<uint64_t>(c.a));
        IntPair b = P(static_cast<uint64_t>(c.b));
        IntPair r;
        EXPECT_EQ(V(*pair_udiv(&r, &a, &b)), c.udiv);
        EXPECT_EQ(V(*pair_umod(&r, &a, &b)), c.umod);
        EXPECT_EQ(static_cast<int64_t>(V(*pair_sdiv(&r, &a, &b))), c.sdiv);
        EXPECT_EQ(static_cast<int64_t>(V(*pair_smod(&r, &a, &b))), c.smod);
    }
}

TEST(IntPairTest, ShiftsAndRotations) {
    struct Case {
        int line;
        IntPair* (*op)(IntPair*, const IntPair*, const IntPair*);
        uint64_t a;
        int64_t count;
        uint64_t expected;
    };
    // A negative count shifts the other way: pair_shr of 1 by -4 gives 16. Shifting right,
    // pair_sshl copies the sign bit where pair_shl fills with zeros. A count of 64 gives 0, even
    // for pair_sar of a negative value. Rotations take the count modulo 64, so pair_ror by 65
    // equals a rotation by 1.
    const Case cases[] = {
        {__LINE__, pair_sar, ~0ULL, 64, 0},
        {__LINE__, pair_sar, ~0ULL, 63, ~0ULL},
        {__LINE__, pair_shr, ~0ULL, 63, 1},
        {__LINE__, pair_shr, 1, -4, 16},
        {__LINE__, pair_shl, 1, 63, 1ULL << 63},
        {__LINE__, pair_shl, 1, 64, 0},
        {__LINE__, pair_shl, 0x8000000000000000ULL, -63, 1},
        {__LINE__, pair_sshl, 0x8000000000000000ULL, -63, ~0ULL},
        {__LINE__, pair_sshl, 0x8000000000000000ULL, -64, 0},
        {__LINE__, pair_rol, 0x0000000100000002ULL, 32, 0x0000000200000001ULL},
        {__LINE__, pair_rol, 0x8000000000000001ULL, 1, 3},
        {__LINE__, pair_rol, 3, -1, 0x8000000000000001ULL},
        {__LINE__, pair_ror, 3, 1, 0x8000000000000001ULL},
        {__LINE__, pair_ror, 1, 65, 0x8000000000000000ULL},
        {__LINE__, pair_ror, 0x8000000000000001ULL, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        IntPair a = P(c.a);
        IntPair n = P(static_cast<uint64_t>(c.count));
        IntPair r;
        EXPECT_EQ(V(*c.op(&r, &a, &n)), c.expected);
    }
}

TEST(IntPairTest, ExtendedConversions) {
    struct Case {
        int line;
        long double value;
        int64_t trunc;
        int64_t round;
    };
    // Truncation drops the fraction, so -2.7 gives -2. In the rounding column ties go to the even
    // neighbour, 2.5 to 2 and 3.5 to 4, but 0.5 gives 1. Values beyond the 64-bit range stop at
    // INT64_MAX or INT64_MIN.
    const Case cases[] = {
        {__LINE__, -2.7L, -2, -3},
        {__LINE__, 2.5L, 2, 2},
        {__LINE__, 3.5L, 3, 4},
        {__LINE__, 0.4L, 0, 0},
        {__LINE__, 0.5L, 0, 1},
        {__LINE__, -0.75L, 0, -1},
        {__LINE__, 1e30L, INT64_MAX, INT64_MAX},
        {__LINE__, -1e30L, INT64_MIN, INT64_MIN},
        {__LINE__, 9223372036854775807.0L, INT64_MAX, INT64_MAX},
        {__LINE__, 0.0L, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ExtendedFloat e = X(c.value);
        IntPair r;
        EXPECT_EQ(static_cast<int64_t>(V(*pair_from_extended_trunc(&e, &r))), c.trunc);
        EXPECT_EQ(static_cast<int64_t>(V(*pair_from_extended_round(&e, &r))), c.round);
    }
    // Integers convert exactly, in the 12-byte layout.
    const int64_t exact[] = {0, 1, -1, 123456789, INT64_MAX, INT64_MIN, -4096};
    // The 80-bit format has a 64-bit significand, enough for INT64_MAX, which a double would
    // round. That is why the way back can be compared for equality.
    for (int64_t v : exact) {
        SCOPED_TRACE(v);
        IntPair p = P(static_cast<uint64_t>(v));
        ExtendedFloat e;
        pair_to_extended(&p, &e);
        long double back = 0;
        std::memcpy(&back, e.bytes, 10);
        EXPECT_EQ(back, static_cast<long double>(v));
        // e was left uninitialized, so these zeros must have been written by pair_to_extended.
        EXPECT_EQ(e.bytes[10], 0);
        EXPECT_EQ(e.bytes[11], 0);
        IntPair r;
        EXPECT_EQ(static_cast<int64_t>(V(*pair_from_extended_trunc(&e, &r))), v);
    }
}

TEST(IntPairTest, ParseAndFormat) {
    struct Case {
        int line;
        const char* text;
        int base;
        uint64_t value;
        int overflow;
    };
    // On overflow the value is kept modulo 2^64 and the flag is set: 18446744073709551616 gives 0
    // and 1. Parsing stops at the first character that is no digit, so "0009z" gives 9. The 22
    // octal digits are exactly 2^64 - 1 and do not overflow.
    const Case cases[] = {
        {__LINE__, "0x1F", 16, 31, 0},
        {__LINE__, "18446744073709551616", 10, 0, 1},
        {__LINE__, "18446744073709551615", 10, ~0ULL, 0},
        {__LINE__, "99999999999999999999", 10, 99999999999999999999.0 > 0 ? 7766279631452241919ULL : 0, 1},
        {__LINE__, "-5", 10, static_cast<uint64_t>(-5), 0},
        {__LINE__, "+0777", 8, 511, 0},
        {__LINE__, "1777777777777777777777", 8, ~0ULL, 0},
        {__LINE__, "0009z", 10, 9, 0},
        {__LINE__, "ffffffffffffffff", 16, ~0ULL, 0},
        {__LINE__, "1ffffffffffffffff", 16, ~0ULL, 1},
        {__LINE__, "", 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        IntPair r;
        // Starting from -1 shows that pair_parse writes the flag in both outcomes, not only on
        // overflow.
        int overflow = -1;
        pair_parse(&r, c.text, c.base, &overflow);
        EXPECT_EQ(V(r), c.value);
        EXPECT_EQ(overflow, c.overflow);
    }
    int length = 0;
    IntPair five = P(5);
    // After the sign comes the high half without padding, then the low half padded to eight
    // digits: "+", "0", "00000005". The length of 10 includes the sign but not the terminator.
    EXPECT_STREQ(pair_format(&five, &length), "+000000005");
    EXPECT_EQ(length, 10);
    IntPair mixed = {2, 1};
    // The length pointer may be null. Low 2 and high 1 print as "1" followed by "00000002".
    EXPECT_EQ(std::string(pair_format(&mixed, nullptr)), "+100000002");
    // Letters continue after the digits, from A as 10 to Z as 35.
    EXPECT_EQ(pair_digit_value('Z'), 35);
    EXPECT_EQ(pair_tolower('Q'), 'q');
}

}  // namespace
