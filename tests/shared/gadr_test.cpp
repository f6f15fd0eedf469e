/*
 * Tests a 64-bit address held as two 32-bit halves, whose meaning depends on a process-wide mode.
 * The mode decides which bits count in comparisons, where arithmetic wraps and how wide the text
 * form is. A typical test builds addresses from plain integers, sets a mode, calls one operation
 * and compares the result as an integer again. Addresses keep their bits when the mode changes, so
 * the same object is often examined under several modes. Diagnostics go to standard error and are
 * captured where a case expects one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gadr.h"
#include "support/capture_stderr.h"
#include "support/gen_owned.h"

namespace {

// Each test starts in 32-bit mode and leaves it so.
class Gadr : public ::testing::Test {
protected:
    // The mode is global state, so it is set before each test and put back afterwards. Otherwise a
    // test that ends in 64-bit mode would change the results of the next one.
    void SetUp() override { gadr_set_mode(GADR_MODE_32BIT); }
    void TearDown() override { gadr_set_mode(GADR_MODE_32BIT); }
};

gadr_t adr(uint64_t v) {
    gadr_t a;
    // The setter returns the address it was given, which allows the result to be dereferenced and
    // copied out in one step.
    return *gadr_from_u64(&a, v);
}

uint64_t u64(const gadr_t& a) { return gadr_to_u64(&a); }

TEST_F(Gadr, ConstructionAndMode) {
    EXPECT_EQ(gadr_get_mode(), GADR_MODE_32BIT);
    gadr_t a = adr((1ULL << 32) + 5);
    EXPECT_EQ(a.high, 1u);
    EXPECT_EQ(a.low, 5u);
    // Loading a 32-bit value also clears the high half, which still held 1 from the line before.
    gadr_from_u32(&a, 0xFFFFFFFFu);
    EXPECT_EQ(a.high, 0u);
    gadr_set_invalid(&a);
    EXPECT_EQ(u64(a), UINT64_MAX);
    static_assert(sizeof(gadr_t) == 8);

    // Setting a mode returns the one it replaces, so a caller can restore it later.
    EXPECT_EQ(gadr_set_mode(GADR_MODE_64BIT), GADR_MODE_32BIT);
    EXPECT_TRUE(gadr_mode_is_64bit());
    EXPECT_EQ(gadr_set_mode(GADR_MODE_16BIT), GADR_MODE_64BIT);
    EXPECT_TRUE(gadr_mode_is_16bit());
}

TEST_F(Gadr, ModeTables) {
    EXPECT_STREQ(adr_name_from_mode(1), "16bit-16seg");
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(2, 2), GADR_MODE_16BIT_16SEG);
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(8, 0), GADR_MODE_64BIT);
    EXPECT_EQ(gadr_encoding_from_mode(GADR_MODE_16BIT_16SEG), 0x42);
    EXPECT_EQ(gadr_mode_from_encoding(8), GADR_MODE_64BIT);
    // Unknown input is not fatal: each lookup writes a message and falls back to the 32-bit
    // answer, or to the name "unknown".
    CaptureStderr err;
    EXPECT_STREQ(adr_name_from_mode(9), "unknown");
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(3, 0), GADR_MODE_32BIT);
    EXPECT_EQ(gadr_encoding_from_mode(-1), 4);
    EXPECT_EQ(gadr_mode_from_encoding(5), GADR_MODE_32BIT);
    std::string text = err.text();
    for (const char* m : {"[adr_name_from_mode]: unknown mode!", "[gadr_get_mode_for_adr_byte_size]: bad adr parameters",
                          "[gadr_encoding_from_mode]: unknown mode!", "[gadr_mode_from_encoding]: unknown mode!"}) {
        EXPECT_NE(text.find(m), std::string::npos) << m;
    }
}

TEST_F(Gadr, AddOffsetWrapsByMode) {
    struct Case {
        int line;
        int32_t mode;
        uint64_t start;
        int32_t n;
        uint64_t result;
    };
    // The wrap happens at the offset width of the mode and the bits above it stay as they were. In
    // 32-bit mode 0x7'FFFFFFFF + 1 gives 0x7'00000000, and with 16-bit offsets 0x1234'0000 - 1
    // gives 0x1234'FFFF. Only 64-bit mode carries between the halves.
    const Case cases[] = {
        {__LINE__, GADR_MODE_64BIT, 1ULL << 32, -1, 0xFFFFFFFFull},
        {__LINE__, GADR_MODE_64BIT, 0xFFFFFFFFull, 1, 1ULL << 32},
        {__LINE__, GADR_MODE_64BIT, 5, -1, 4},
        {__LINE__, GADR_MODE_64BIT, 0, -1, UINT64_MAX},
        {__LINE__, GADR_MODE_32BIT, 0x7'FFFFFFFFull, 1, 0x7'00000000ull},
        {__LINE__, GADR_MODE_16BIT, 0x0001FFFF, 1, 0x00010000},
        {__LINE__, GADR_MODE_16BIT_16SEG, 0x1234'0000, -1, 0x1234'FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gadr_set_mode(c.mode);
        gadr_t a = adr(c.start);
        EXPECT_EQ(u64(*gadr_add_offset(&a, c.n)), c.result);
        // Works on the address just changed in place, so taking the same offset away must lead
        // back to the start, even across a wrap.
        EXPECT_EQ(u64(*gadr_sub_offset(&a, c.n)), c.start);
    }
}

TEST_F(Gadr, TextForms) {
    char buf[32];
    struct Case {
        int line;
        uint64_t value;
        // A width in bytes, two digits each. It pads short values, 0xAB with 2 giving 0x00ab, and
        // cuts a low half that is too long, 0x12345 with 1 giving 0x45. A high half that is set
        // still prints with width 4, and widths above 8 act as 8. Zero means as many digits as
        // needed.
        int nbytes;
        char sep;
        const char* text;
    };
    const Case cases[] = {
        {__LINE__, 0x1'00000002ull, 0, '_', "0x1_00000002"},
        {__LINE__, 0x1'00000002ull, 4, '_', "0x1_00000002"},
        {__LINE__, 0x1'00000002ull, 0, 0, "0x100000002"},
        {__LINE__, 0xAB, 2, 0, "0x00ab"},
        {__LINE__, 0x12345, 1, 0, "0x45"},
        {__LINE__, 0, 0, 0, "0"},
        {__LINE__, 0x1'00000002ull, 6, '_', "0x0001_00000002"},
        {__LINE__, 0x1'00000002ull, 9, 0, "0x0000000100000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gadr_t a = adr(c.value);
        // The return value is the text length without the terminator.
        EXPECT_EQ(gadr_format(&a, buf, c.nbytes, c.sep), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
    gadr_t zero = adr(0);
    // A zero with no width prints as a bare "0" in the ordinary form, while this variant keeps the
    // 0x.
    EXPECT_STREQ(gadr_to_scratch_string_nz(&zero, 0, 0), "0x0");
    EXPECT_STREQ(gadr_to_scratch_string(&zero, 0, 0), "0");
    gadr_t v = adr(0x2'00000010ull);
    EXPECT_EQ(take(gadr_to_new_string(&v, 8)), "0x0000000200000010");

    gadr_t hl = adr(0x1'00000002ull);
    gadr_set_mode(GADR_MODE_64BIT);
    // The fixed form takes its width from the mode: both halves in 64-bit mode, eight digits with
    // 16-bit segments, and four digits in 16-bit mode, where the segment is dropped.
    EXPECT_STREQ(gadr_to_fixed_string(&hl), "0x00000001_00000002");
    EXPECT_STREQ(gadr_to_short_string(&hl), "0x1_00000002");
    gadr_set_mode(GADR_MODE_16BIT_16SEG);
    gadr_t seg = adr(0x0012'0034);
    EXPECT_STREQ(gadr_to_fixed_string(&seg), "0x00120034");
    EXPECT_STREQ(gadr_to_short_string(&seg), "0x120034");
    gadr_set_mode(GADR_MODE_16BIT);
    EXPECT_STREQ(gadr_to_fixed_string(&seg), "0x0034");
}

TEST_F(Gadr, ParsingText) {
    gadr_t a;
    const char* s = "0x1_00000002 rest";
    // The result points just behind the parsed text, here 2 + 1 + 1 + 8 = 12 characters on. An
    // underscore is accepted between the halves even when no separator is named.
    EXPECT_EQ(gadr_from_string(&a, s, 0), s + 12);
    EXPECT_EQ(u64(a), 0x1'00000002ull);
    s = "0x12345678:9abcdef0";
    EXPECT_EQ(gadr_from_string(&a, s, ':'), s + 19);
    EXPECT_EQ(u64(a), 0x12345678'9abcdef0ull);
    s = "0x1234";
    EXPECT_EQ(gadr_from_string(&a, s, 0), s + 6);
    EXPECT_EQ(u64(a), 0x1234u);
    // A leading zero without x selects octal, so 017 is 8 + 7 = 15.
    s = "017";
    EXPECT_EQ(gadr_from_string(&a, s, 0), s + 3);
    EXPECT_EQ(u64(a), 15u);
    // Null text gives a null end pointer and marks the address invalid, so the previous value does
    // not linger.
    EXPECT_EQ(gadr_from_string(&a, nullptr, 0), nullptr);
    EXPECT_EQ(u64(a), UINT64_MAX);

    uint32_t low = 0;
    uint32_t high = 0;
    s = " \t0X12345678_9abcdef0!";
    // Leading blanks and an upper-case 0X are accepted. The end lies 2 + 2 + 8 + 1 + 8 = 21
    // characters on, before the exclamation mark.
    EXPECT_EQ(gadr_scan_hex(s, &low, &high), s + 21);
    EXPECT_EQ(high, 0x12345678u);
    EXPECT_EQ(low, 0x9abcdef0u);
    s = "12345678zz";
    // Eight digits with no second half after them fill both words with the same value. Fewer
    // digits, as in "abc" below, set the low word and clear the high one.
    gadr_scan_hex(s, &low, &high);
    EXPECT_EQ(high, 0x12345678u);
    EXPECT_EQ(low, 0x12345678u);
    s = "abc";
    EXPECT_EQ(gadr_scan_hex(s, &low, &high), s + 3);
    EXPECT_EQ(low, 0xabcu);
    EXPECT_EQ(high, 0u);

    gadr_set_mode(GADR_MODE_64BIT);
    gadr_scan("0x12345678_9abcdef0", 1, &a);
    EXPECT_EQ(u64(a), 0x12345678'9abcdef0ull);
    {
        CaptureStderr err;
        // A scale of 2 is refused in 64-bit mode with a message, and the number is stored
        // unscaled.
        gadr_scan("0x10", 2, &a);
        EXPECT_NE(err.text().find("[gadr_scan]: illegal scale factor"), std::string::npos);
        EXPECT_EQ(u64(a), 0x10u);
    }
    gadr_set_mode(GADR_MODE_32BIT);
    // The scale divides the number read: 0x100 / 4 = 0x40.
    gadr_scan("0x100", 4, &a);
    EXPECT_EQ(u64(a), 0x40u);
    char text[] = "0x20 x";
    char* cursor = text;
    // On success the cursor moves past the number, here the four characters of 0x20.
    EXPECT_EQ(gadr_scan_cursor(&cursor, 1, &a), 1);
    EXPECT_EQ(cursor, text + 4);
    cursor = text + 4;
    EXPECT_EQ(gadr_scan_cursor(&cursor, 1, &a), 1);  // the blank is skipped
    cursor = text + 5;
    EXPECT_EQ(gadr_scan_cursor(&cursor, 1, &a), 0);
}

TEST_F(Gadr, TestsAndValidation) {
    gadr_t a = adr(0x1'00000000ull);
    CaptureStderr err;
    // A set high half does not fit 32-bit mode. Validation reports 0 and also repairs the address
    // by clearing that half, so it changes its argument.
    EXPECT_EQ(gadr_validate(&a, 1), 0);
    EXPECT_EQ(a.high, 0u);
    EXPECT_NE(err.text().find("gadr: invalid 32bit address format"), std::string::npos);
    gadr_t invalid;
    gadr_set_invalid(&invalid);
    // The all-ones marker has its high half set too, but it is accepted as a legal value.
    EXPECT_EQ(gadr_validate(&invalid, 1), 1);
    gadr_set_mode(GADR_MODE_16BIT);
    // In plain 16-bit mode a nonzero segment half makes the address malformed.
    gadr_t seg = adr(0x0001'0000);
    EXPECT_EQ(gadr_validate(&seg, 0), 0);
    gadr_set_mode(GADR_MODE_64BIT);
    a = adr(0x5'00000000ull);
    EXPECT_EQ(gadr_validate(&a, 1), 1);

    struct Case {
        int line;
        int32_t mode;
        uint64_t value;
        // The predicates look at different bits. In 32-bit mode 0x1'00000000 is not zero, because
        // that test sees the high half, yet it counts as null, because that one reads the low
        // half. With segments 0x0002'0000 is zero by its offset, but is neither null nor set. So
        // none of them can be derived from another, except valid, which is the negation of
        // invalid.
        int invalid, zero, null_or_invalid, set;
    };
    const Case cases[] = {
        {__LINE__, GADR_MODE_32BIT, 0xFFFFFFFF, 1, 0, 1, 0},
        {__LINE__, GADR_MODE_32BIT, 0x1'00000000ull, 0, 0, 1, 0},
        {__LINE__, GADR_MODE_64BIT, 0xFFFFFFFF, 0, 0, 0, 1},
        {__LINE__, GADR_MODE_64BIT, 0, 0, 1, 1, 0},
        {__LINE__, GADR_MODE_16BIT, 0x0002'FFFF, 1, 0, 1, 0},
        {__LINE__, GADR_MODE_16BIT_16SEG, 0x0002'0000, 0, 1, 0, 0},
        {__LINE__, GADR_MODE_16BIT_16SEG, 0x0002'0001, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gadr_set_mode(c.mode);
        gadr_t v = adr(c.value);
        EXPECT_EQ(gadr_is_invalid(&v), c.invalid);
        EXPECT_EQ(gadr_is_valid(&v), !c.invalid);
        EXPECT_EQ(gadr_is_zero(&v), c.zero);
        EXPECT_EQ(gadr_is_null_or_invalid(&v), c.null_or_invalid);
        EXPECT_EQ(gadr_is_set(&v), c.set);
    }
}

TEST_F(Gadr, Comparisons) {
    gadr_t small = adr(0x2'00000001ull);
    gadr_t big = adr(0x1'00000002ull);
    // The low words are 1 and 2, so small comes first. Under 64-bit mode the high halves 2 and 1
    // decide and the order turns round.
    EXPECT_EQ(gadr_compare(&small, &big), -1);  // 32-bit mode: low words only
    EXPECT_EQ(gadr_compare_u32(&small, 1), 0);
    gadr_set_mode(GADR_MODE_64BIT);
    EXPECT_EQ(gadr_compare(&small, &big), 1);
    EXPECT_TRUE(gadr_lt(&big, &small));
    EXPECT_TRUE(gadr_ne(&big, &small));
    EXPECT_EQ(gadr_compare_u64(&big, 0x1'00000002ull), 0);
    EXPECT_EQ(gadr_compare_u64(&big, 0x1'00000003ull), -1);
    // A 32-bit operand is widened with zeros, so in 64-bit mode an address with a nonzero high
    // half is above even the largest one.
    EXPECT_EQ(gadr_compare_u32(&big, 0xFFFFFFFF), 1);
    EXPECT_EQ(gadr_lt_u32(&big, 0xFFFFFFFF), 0);
    gadr_set_mode(GADR_MODE_16BIT);
    gadr_t x = adr(0x5'0010);
    gadr_t y = adr(0x7'0010);
    EXPECT_TRUE(gadr_eq(&x, &y));  // the segment half does not count
    EXPECT_EQ(gadr_compare_u64(&x, 0x10), 0);
    EXPECT_TRUE(gadr_le_u32(&x, 0x10));

    struct Wrap {
        int line;
        int32_t mode;
        uint64_t a, b;
        int le;
    };
    // When a is not above b, the answer is plainly 1. Otherwise b counts as wrapped past the top
    // only if a - b exceeds half the range of the mode. For 32 bits 0x80000010 - 0x10 is exactly
    // half and gives 0, while one more gives 1. For 16 bits the limit is 0x8000.
    const Wrap wraps[] = {
        {__LINE__, GADR_MODE_32BIT, 0xFFFFFFF0, 0x10, 1},
        {__LINE__, GADR_MODE_32BIT, 0x10, 0xFFFFFFF0, 1},  // b is not below a
        {__LINE__, GADR_MODE_32BIT, 0x80000010, 0x10, 0},
        {__LINE__, GADR_MODE_32BIT, 0x80000011, 0x10, 1},
        {__LINE__, GADR_MODE_16BIT, 0x9001, 0x1000, 1},
        {__LINE__, GADR_MODE_16BIT, 0x9000, 0x1000, 0},
        {__LINE__, GADR_MODE_16BIT, 0x2000, 0x1000, 0},
        {__LINE__, GADR_MODE_64BIT, 0xFFFFFFFF'00000000ull, 0x10, 1},
        {__LINE__, GADR_MODE_64BIT, 0x2'00000000ull, 0x1'00000000ull, 0},
    };
    for (const Wrap& w : wraps) {
        SCOPED_TRACE(w.line);
        gadr_set_mode(w.mode);
        gadr_t a = adr(w.a);
        gadr_t b = adr(w.b);
        EXPECT_EQ(gadr_wrap_le(&a, &b), w.le);
        // The "after" test is the exact opposite, so precisely one of the two holds for a pair.
        EXPECT_EQ(gadr_after(&a, &b), !w.le);
    }
}

TEST_F(Gadr, Ranges) {
    struct Case {
        int line;
        int32_t mode;
        uint64_t v, start, end;
        // The answer is -1 below the range, 0 inside and 1 above. The start belongs to the range
        // and the end does not.
        int result;
        bool warns;
    };
    // A start above the end is taken as a range running over the top of the address space:
    // 0xFFFFFFF0 to 0x10 contains 0xFFFFFFF8 and 0, but not 0x20. From 30 to 20 is too small a
    // step back to be a wrap, so 35, which lies past the start, gives 0 together with a warning,
    // while 25 gives 1 silently.
    const Case cases[] = {
        {__LINE__, GADR_MODE_32BIT, 5, 10, 20, -1, false},
        {__LINE__, GADR_MODE_32BIT, 10, 10, 20, 0, false},
        {__LINE__, GADR_MODE_32BIT, 20, 10, 20, 1, false},
        {__LINE__, GADR_MODE_32BIT, 0, 0xFFFFFFF0, 0x10, 0, false},
        {__LINE__, GADR_MODE_32BIT, 0xFFFFFFF8, 0xFFFFFFF0, 0x10, 0, false},
        {__LINE__, GADR_MODE_32BIT, 0x20, 0xFFFFFFF0, 0x10, 1, false},
        {__LINE__, GADR_MODE_32BIT, 35, 30, 20, 0, true},
        {__LINE__, GADR_MODE_32BIT, 25, 30, 20, 1, false},
        {__LINE__, GADR_MODE_16BIT, 0x1'0005, 0xFFF0, 0x0010, 0, false},
        {__LINE__, GADR_MODE_64BIT, 0x1'00000000ull, 0x10, 0x2'00000000ull, 0, false},
        {__LINE__, GADR_MODE_64BIT, 5, 0xFFFFFFFF'FFFFFF00ull, 0x10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gadr_set_mode(c.mode);
        gadr_t v = adr(c.v);
        gadr_t s = adr(c.start);
        gadr_t e = adr(c.end);
        // Created anew for each row, so a warning from an earlier row cannot satisfy a later one.
        CaptureStderr err;
        EXPECT_EQ(gadr_range_compare(&v, &s, &e), c.result);
        EXPECT_EQ(err.text().find("gadr: invalid range") != std::string::npos, c.warns);
    }
    gadr_t v = adr(0x18);
    gadr_t s = adr(0x10);
    // Equal bounds make an empty range, so 0x18 is not inside 0x10 to 0x10 but above it.
    EXPECT_TRUE(gadr_in_range(&v, &s, &s) == 0 && gadr_above_range(&v, &s, &s));
    // The end is start plus length: 0x10 + 8 = 0x18 is already outside, and a length of 9 takes
    // 0x18 in.
    EXPECT_EQ(gadr_range_compare_len(&v, &s, 8), 1);
    EXPECT_EQ(gadr_range_compare_len64(&v, &s, 9), 0);
    EXPECT_EQ(gadr_range_compare_u32_len(&v, 0x19, 1), -1);
    EXPECT_EQ(gadr_range_compare_u32(&v, 0x10, 0x20), 0);
    gadr_set_mode(GADR_MODE_64BIT);
    gadr_t high = adr(0x1'00000018ull);
    // The low word 0x18 would fit the bounds, but in 64-bit mode the high half counts and puts the
    // address above them.
    EXPECT_EQ(gadr_range_compare_u32(&high, 0x10, 0x20), 1);
}

TEST_F(Gadr, Arithmetic) {
    gadr_t a = adr(0x7'00000010ull);
    gadr_t b = adr(0x1'00000020ull);
    gadr_t d;
    EXPECT_EQ(u64(*gadr_sum(&d, &a, &b)), 0x30u);  // dst forms clear high
    EXPECT_EQ(u64(*gadr_difference(&d, &a, &b)), 0xFFFFFFF0u);
    // The signed distance is 0x10 - 0x20 = -16. The 64-bit form returns the same 32 bits widened
    // with zeros in this mode, so it comes out as a large positive number.
    EXPECT_EQ(gadr_distance(&a, &b), -16);
    EXPECT_EQ(gadr_distance64(&a, &b), 0xFFFFFFF0);
    gadr_t c = a;
    EXPECT_EQ(u64(*gadr_add(&c, &b)), 0x7'00000030ull);  // in place: high untouched
    EXPECT_EQ(u64(*gadr_sub(&c, &b)), 0x10u);  // sub clears high
    // The forms that return a new address calculate in full 64 bits whatever the mode, so here the
    // low word carries and the high half goes from 7 to 8.
    EXPECT_EQ(u64(gadr_plus_u64(&a, 0xFFFFFFF0)), 0x8'00000000ull);
    EXPECT_EQ(u64(gadr_minus_s64(&a, 0x10)), 0x7'00000000ull);
    gadr_t p = adr(5);
    // Returns the value from before the step, like the postfix operator, and changes p itself.
    EXPECT_EQ(u64(gadr_post_inc(&p)), 5u);
    EXPECT_EQ(u64(p), 6u);
    EXPECT_EQ(u64(gadr_post_dec(&p)), 6u);
    EXPECT_EQ(u64(p), 5u);

    gadr_set_mode(GADR_MODE_64BIT);
    EXPECT_EQ(u64(*gadr_sum(&d, &a, &b)), 0x8'00000030ull);
    EXPECT_EQ(gadr_distance64(&b, &a), -0x5'FFFFFFF0ll);
    gadr_t zero = adr(0);
    // The signed form extends the sign, so -1 steps below zero to all ones. The unsigned form
    // extends with zeros, and 0xFFFFFFFF stays a large positive step.
    EXPECT_EQ(u64(gadr_plus_int(&zero, -1)), UINT64_MAX);
    EXPECT_EQ(u64(gadr_plus_uint(&zero, 0xFFFFFFFFu)), 0xFFFFFFFFull);
    EXPECT_EQ(u64(gadr_minus_uint(&zero, 1)), UINT64_MAX);
    EXPECT_EQ(u64(*gadr_diff_int(&d, &zero, 1)), UINT64_MAX);
    EXPECT_EQ(u64(*gadr_sum_u64(&d, &a, 1ULL << 40)), 0x107'00000010ull);

    gadr_set_mode(GADR_MODE_16BIT_16SEG);
    gadr_t s1 = adr(0x0001'FFF0);
    gadr_t s2 = adr(0x0002'0020);
    EXPECT_EQ(u64(*gadr_sum(&d, &s1, &s2)), 0x0003'0010u);  // no carry into the segment
    // Segment and offset are subtracted separately: 0xFFF0 - 0x20 = 0xFFD0, and 1 - 2 wraps to
    // 0xFFFF.
    EXPECT_EQ(u64(*gadr_difference(&d, &s1, &s2)), 0xFFFF'FFD0u);
    // Adding an integer wraps the offset, 0xFFF0 + 0x20 = 0x0010, and copies the segment. Plain
    // 16-bit mode, tried next, clears the segment.
    EXPECT_EQ(u64(*gadr_sum_int(&d, &s1, 0x20)), 0x0001'0010u);
    gadr_set_mode(GADR_MODE_16BIT);
    EXPECT_EQ(u64(*gadr_sum_int(&d, &s1, 0x20)), 0x0010u);
    // The offsets 0x20 and 0xFFF0 lie 0x30 apart across the wrap, because the difference is taken
    // in 16 bits and then read as signed.
    EXPECT_EQ(gadr_distance(&s2, &s1), 0x30);
    EXPECT_EQ(gadr_distance64(&s1, &s2), -0x30);

    gadr_t inv;
    gadr_set_invalid(&inv);
    gadr_set_mode(GADR_MODE_32BIT);
    // An ordinary addition would wrap the low word of the marker to 0 and make it look like a real
    // address. These variants leave an invalid address alone.
    EXPECT_EQ(u64(*gadr_add_offset_if_valid(&inv, 1)), UINT64_MAX);
    EXPECT_EQ(u64(*gadr_add_if_valid(&inv, &b)), UINT64_MAX);
}

TEST_F(Gadr, ScalingMaskingAndAlignment) {
    gadr_t a = adr(0x1'00000030ull);
    EXPECT_EQ(u64(*gadr_mul_u32(&a, 4)), 0xC0u);  // 32-bit mode clears high
    EXPECT_EQ(u64(*gadr_div_u32(&a, 3)), 0x40u);
    gadr_t inv;
    gadr_set_invalid(&inv);
    // The marker is not scaled: doubling it would give 0xFFFFFFFE, but the low word stays all ones
    // and only the high half is cleared.
    EXPECT_EQ(u64(*gadr_mul_u32(&inv, 2)), 0xFFFFFFFFu);
    gadr_set_mode(GADR_MODE_64BIT);
    a = adr(0x1'00000030ull);
    EXPECT_EQ(u64(*gadr_mul_u32(&a, 6)), 0x4'000000C0ull);  // 6 counts as 4
    // These shifts return a new address and leave a at 0x4'000000C0. The in-place shift two lines
    // down then takes it back to 0x1'00000030.
    EXPECT_EQ(u64(gadr_shifted_left(&a, 40)), 0xC0ull << 40);  // the top bits fall off
    EXPECT_EQ(u64(gadr_shifted_right(&a, 34)), 0x1u);
    EXPECT_EQ(u64(*gadr_shift_right(&a, 2)), 0x1'00000030ull);

    gadr_t m = adr(0xF0F0'1234'5678ull);
    gadr_t mask = adr(0xFF00'FF00'FF00ull);
    gadr_t c = m;
    EXPECT_EQ(u64(*gadr_and(&c, &mask)), 0xF000'1200'5600ull);
    EXPECT_EQ(u64(*gadr_or_u32(&c, 0xFF)), 0xF000'1200'56FFull);
    // The mask applies to the low word alone. The high half 0xF0F0 survives although 0xFFFF has no
    // bits there.
    EXPECT_EQ(u64(gadr_masked(&m, 0xFFFF)), 0xF0F0'0000'5678ull);

    gadr_t up = adr(0xFFFFFFF1ull);
    // Rounding up carries into the high half in 64-bit mode.
    EXPECT_EQ(u64(*gadr_align_up(&up, 16)), 0x1'00000000ull);
    gadr_t down = adr(0x1'0000001Full);
    EXPECT_EQ(u64(*gadr_align_down(&down, 16)), 0x1'00000010ull);
    gadr_set_mode(GADR_MODE_16BIT);
    gadr_t off = adr(0x5'0011);
    // Only the offset is rounded, 0x11 to 0x18, and the segment 5 is kept.
    EXPECT_EQ(u64(*gadr_align_up(&off, 8)), 0x5'0018u);
    gadr_set_mode(GADR_MODE_32BIT);
    CaptureStderr err;
    gadr_t odd = adr(5);
    EXPECT_EQ(u64(*gadr_align_up(&odd, 6)), 10u);  // (5 + 5) & -6, all the same
    EXPECT_NE(err.text().find("gadr_align_up: expected alignment to be power of 2"), std::string::npos);
}

TEST_F(Gadr, MinMaxAndSignExtension) {
    gadr_t a = adr(0x1'00000005ull);
    gadr_t b = adr(0x7);
    gadr_t d;
    // By low words 5 is the smaller, and the stored result has its high half cleared. In 64-bit
    // mode further down the same a is the larger one.
    EXPECT_EQ(u64(*gadr_min(&d, &a, &b)), 5u);
    EXPECT_EQ(u64(*gadr_max(&d, &a, &b)), 7u);
    gadr_t same = adr(0x2'00000005ull);
    // The low words are equal here, and on a tie both pointer forms return the second argument.
    EXPECT_EQ(gadr_min_ptr(&a, &same), &same);
    EXPECT_EQ(gadr_max_ptr(&a, &same), &same);
    gadr_set_mode(GADR_MODE_64BIT);
    EXPECT_EQ(u64(*gadr_min(&d, &a, &b)), 7u);
    EXPECT_EQ(gadr_max_ptr(&a, &a), &a);
    gadr_t twin = a;
    // Under 64-bit mode a tie gives the first argument for the maximum, but still the second for
    // the minimum. Callers that compare the returned pointers depend on this.
    EXPECT_EQ(gadr_max_ptr(&a, &twin), &a);
    EXPECT_EQ(gadr_min_ptr(&a, &twin), &twin);
    gadr_t neg = adr(0x80000000u);
    // Bit 31 of the low word is copied through the whole high half.
    EXPECT_EQ(u64(*gadr_sign_extend(&neg)), 0xFFFFFFFF'80000000ull);

    gadr_set_mode(GADR_MODE_16BIT);
    CaptureStderr err;
    // The 16-bit mode writes a message but still delivers a result, so the call does not fail.
    EXPECT_EQ(u64(*gadr_min(&d, &a, &b)), 5u);
    EXPECT_NE(err.text().find("gadr: unimplemented 16bit case"), std::string::npos);
}

}  // namespace
