/*
 * Checks arithmetic, comparison, conversion and formatting of time values held as seconds plus
 * microseconds, and then the clocks that fill them. The arithmetic functions answer 0 or -1 and
 * write their result through the last pointer, so the tests look at the result only after a 0.
 * Strings and values the library allocates are released here by the caller.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shared/gen_memory.h"
#include "shared/os/os_time.h"

namespace {

TEST(OsTimeTest, Arithmetic) {
    struct Case {
        int line;
        char op;  // + - * /
        os_timeval a;
        os_timeval b;
        int rc;
        os_timeval expected;
    };
    // Both fields carry the sign: -1.5 s less 0.7 s is -2.2 s, held as {-2, -200000}. A value with
    // mixed signs, such as {1, -5}, is refused. Exactly 1000000 microseconds is accepted and comes
    // back without a carry, while 1000001 is refused. Products and quotients treat both operands
    // as seconds, so 1.5 times 3 gives {4, 500000}.
    const Case cases[] = {
        {__LINE__, '+', {1, 600000}, {1, 600000}, 0, {3, 200000}},
        {__LINE__, '-', {1, 0}, {2, 0}, 0, {-1, 0}},
        {__LINE__, '-', {1, 0}, {0, 500000}, 0, {0, 500000}},
        {__LINE__, '+', {0, 1000000}, {0, 0}, 0, {0, 1000000}},
        {__LINE__, '+', {2147483647, 0}, {1, 0}, -1, {0, 0}},
        {__LINE__, '+', {0, 1000001}, {0, 0}, -1, {0, 0}},
        {__LINE__, '-', {-1, -500000}, {0, 700000}, 0, {-2, -200000}},
        {__LINE__, '*', {1, 500000}, {3, 0}, 0, {4, 500000}},
        {__LINE__, '/', {3, 0}, {2, 0}, 0, {1, 500000}},
        {__LINE__, '/', {3, 0}, {0, 0}, -1, {0, 0}},
        {__LINE__, '*', {1, -5}, {1, 0}, -1, {0, 0}},
        {__LINE__, '*', {2000000000, 0}, {2, 0}, -1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        os_timeval r{};
        int rc = 0;
        switch (c.op) {
            case '+': rc = os_time_add(&c.a, &c.b, &r); break;
            case '-': rc = os_time_sub(&c.a, &c.b, &r); break;
            case '*': rc = os_time_mul(&c.a, &c.b, &r); break;
            default: rc = os_time_div(&c.a, &c.b, &r); break;
        }
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(r.seconds, c.expected.seconds);
            EXPECT_EQ(r.microseconds, c.expected.microseconds);
        }
    }
}

TEST(OsTimeTest, IntegerScaling) {
    os_timeval t = {1, 500000};
    os_timeval r{};
    EXPECT_EQ(os_time_mul_int(&t, 3, &r), 0);
    EXPECT_EQ(r.seconds, 4);
    EXPECT_EQ(r.microseconds, 500000);
    EXPECT_EQ(os_time_mul_int(&t, 0, &r), -1);
    os_timeval three = {3, 0};
    EXPECT_EQ(os_time_div_int(&three, 2, &r), 0);
    EXPECT_EQ(r.seconds, 1);
    EXPECT_EQ(r.microseconds, 500000);
    EXPECT_EQ(os_time_div_int(&three, 0, &r), -1);
    // Dividing INT32_MIN by -1 gives 2147483648, one more than int32_t holds, and a plain integer
    // division would trap on some processors. Only the return code is checked.
    os_timeval lowest = {INT32_MIN, 0};
    EXPECT_EQ(os_time_div_int(&lowest, -1, &r), 0);  // must not trap
}

TEST(OsTimeTest, CompareSignAndConversions) {
    os_timeval a = {1, 0};
    os_timeval b = {0, 999999};
    os_timeval neg = {0, -1};
    EXPECT_EQ(os_time_compare(&a, &b), 1);
    EXPECT_EQ(os_time_compare(&b, &a), -1);
    EXPECT_EQ(os_time_compare(&a, &a), 0);
    EXPECT_EQ(os_time_sign(&neg), -1);
    EXPECT_EQ(os_time_sign(&OS_TIME_ZERO), 0);
    os_timeval t{};
    EXPECT_EQ(os_time_from_seconds(NAN, &t), -1);
    // This is one above INT32_MAX, the first whole second that no longer fits the field.
    EXPECT_EQ(os_time_from_seconds(2147483648.0, &t), -1);
    EXPECT_EQ(os_time_from_seconds(-1.25, &t), 0);
    EXPECT_EQ(t.seconds, -1);
    EXPECT_EQ(t.microseconds, -250000);
    double d = 0;
    EXPECT_EQ(os_time_to_seconds(&t, &d), 0);
    EXPECT_DOUBLE_EQ(d, -1.25);
    EXPECT_EQ(os_time_add(nullptr, &t, &t), -1);
}

TEST(OsTimeTest, Format) {
    struct Case {
        int line;
        os_timeval t;
        const char* text;
    };
    // The unit changes only above 1000 microseconds: 1000 still prints as usec, while 1500 prints
    // as msec with three decimals. With whole seconds present, the microseconds are padded to six
    // digits, so 500 becomes .000500.
    const Case cases[] = {
        {__LINE__, {2, 500}, "2.000500 sec"},
        {__LINE__, {0, 999}, "999 usec"},
        {__LINE__, {0, 1500}, "1.500 msec"},
        {__LINE__, {0, 1000}, "1000 usec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* text = os_time_format(&c.t);
        EXPECT_STREQ(text, c.text);
        gen_free_hook(text);
    }
}

TEST(OsTimeTest, ClocksAdvance) {
    os_timeval a{};
    os_timeval b{};
    ASSERT_EQ(os_time_now(&a), 0);
    ASSERT_EQ(os_time_now(&b), 0);
    EXPECT_GE(os_time_compare(&b, &a), 0);
    os_timeval wall{};
    ASSERT_EQ(os_time_of_day(&wall), 0);
    // This many seconds is more than fifty years, so a clock counting from the start of the
    // machine would fail here.
    EXPECT_GT(wall.seconds, 1700000000);
    os_timeval* fresh = os_time_new();
    EXPECT_EQ(fresh->seconds, 0);
    os_free(fresh);
}

}  // namespace
