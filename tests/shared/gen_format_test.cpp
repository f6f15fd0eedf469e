/*
 * Tests a printf-style formatter of its own whose results differ from the C library in places,
 * such as ties rounding up, %ld reading 32 bits and unknown letters printing themselves. Tables of
 * formats pass through fmt() and check_cases(), which compare both the text and the returned
 * length. Further tests cover refusal mode, wide characters, truncation and the other entry
 * points. The last part generates random formats and compares with the C library where both should
 * agree.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "shared/gen_format.h"
#include "shared/gen_format_field.h"
#include "shared/gen_memory.h"
#include "support/format_agreement.h"

namespace {

struct Formatted {
    std::string text;
    int result;
};

Formatted fmt(const char* format, ...) {
    // The static buffer is overwritten by each call, which is harmless because the text is copied
    // into the result before returning. Its size leaves room for the longest case, a %e with 5000
    // decimals.
    static char buffer[8192];
    va_list args;
    va_start(args, format);
    // The declaration carries no printf format attribute, so the compiler does not check calls to
    // fmt() and letters such as %I64d pass without complaint.
    int n = gen_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return {buffer, n};
}

// The actual result is computed while the table is being built, so the formatting of a whole table
// is done before its first comparison.
struct Case {
    int line;
    std::string expected;
    Formatted actual;
};

void check_cases(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.actual.text, c.expected);
        // The returned count must equal the length of the text, which catches an engine that
        // counts padding or signs differently from what it writes.
        EXPECT_EQ(c.actual.result, static_cast<int>(c.expected.size()));
    }
}

// copysign sets the sign bit explicitly, since the sign of a plain quiet NaN is not something to
// rely on.
const double kNegativeNan = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
const double kInf = std::numeric_limits<double>::infinity();

TEST(FormatTest, IntegerFieldsAndModifiers) {
    // A precision switches off zero padding, so "%05.3d" of 7 gives two blanks and "007". A
    // negative star width means left alignment, and a negative star precision means none. Short
    // modifiers cut the value to their size: 65537 as %hu leaves 1, and 255 as %hhd is -1. The
    // trailing 7 in the 64-bit cases shows that the argument before it was read at the right
    // width.
    const Case cases[] = {
        {__LINE__, "   42", fmt("%5d", 42)},
        {__LINE__, "42   ", fmt("%-5d", 42)},
        {__LINE__, "-0042", fmt("%05d", -42)},
        {__LINE__, "007", fmt("%.3d", 7)},
        {__LINE__, "", fmt("%.0d", 0)},
        {__LINE__, "+5", fmt("%+d", 5)},
        {__LINE__, "+5", fmt("% +d", 5)},
        {__LINE__, "+5", fmt("%+ d", 5)},
        {__LINE__, " 5", fmt("% d", 5)},
        {__LINE__, "42   ", fmt("%-05d", 42)},
        {__LINE__, "  007", fmt("%05.3d", 7)},
        {__LINE__, "-2147483648", fmt("%d", INT_MIN)},
        {__LINE__, "-9223372036854775808", fmt("%I64d", INT64_MIN)},
        {__LINE__, "0xff", fmt("%#x", 255)},
        {__LINE__, "0XFF", fmt("%#X", 255)},
        {__LINE__, "0", fmt("%#x", 0)},
        {__LINE__, "0x00ff", fmt("%#06x", 255)},
        {__LINE__, "010", fmt("%#o", 8)},
        {__LINE__, "00010", fmt("%#.5o", 8)},
        {__LINE__, "0", fmt("%#.0o", 0)},
        {__LINE__, "0", fmt("%#o", 0)},
        {__LINE__, "1000", fmt("%p", static_cast<uint64_t>(4096))},
        {__LINE__, "0XABC", fmt("%#P", static_cast<uint64_t>(0xabc))},
        {__LINE__, "1   |", fmt("%*d|", -4, 1)},
        {__LINE__, "   1|", fmt("%*d|", 4, 1)},
        {__LINE__, "abc", fmt("%.*s", -1, "abc")},
        {__LINE__, "  00042", fmt("%*.*d", 7, 5, 42)},
        {__LINE__, "-1", fmt("%hhd", 255)},
        {__LINE__, "1", fmt("%hu", 65537)},
        {__LINE__, "7", fmt("%hhu", 263)},
        {__LINE__, "-32768", fmt("%hd", 32768)},
        // l alone reads 32 bits: the second argument is still read right.
        {__LINE__, "5 6", fmt("%ld %d", 5, 6)},
        {__LINE__, "ffffffff", fmt("%lx", -1)},
        {__LINE__, "1099511627776 7", fmt("%lld %d", int64_t{1} << 40, 7)},
        {__LINE__, "1099511627776 7", fmt("%I64d %d", int64_t{1} << 40, 7)},
        {__LINE__, "1099511627776 7", fmt("%jd %d", int64_t{1} << 40, 7)},
        {__LINE__, "1099511627776 7", fmt("%zu %d", uint64_t{1} << 40, 7)},
        {__LINE__, "1099511627776 7", fmt("%Id %d", int64_t{1} << 40, 7)},
        {__LINE__, "1099511627776 7", fmt("%td %d", int64_t{1} << 40, 7)},
        {__LINE__, "ffffffffffffffff", fmt("%I64x", int64_t{-1})},
        {__LINE__, "1777777777777777777777", fmt("%I64o", int64_t{-1})},
        {__LINE__, "18446744073709551615", fmt("%I64u", int64_t{-1})},
        {__LINE__, "4294967295", fmt("%u", -1)},
        {__LINE__, "-7 7", fmt("%D %U", -7, 7)},
        {__LINE__, "17", fmt("%O", 15)},
    };
    check_cases(cases, std::size(cases));
}

TEST(FormatTest, TextCharactersAndSelfPrinting) {
    // Zero padding applies to %c, to %% and to letters without a meaning, but not to %s, which
    // pads with blanks. A format that ends within a specification prints nothing for it, so
    // "ab%-5" gives "ab". A blank is still accepted as a flag after the width, as in "%5 d".
    const Case cases[] = {
        {__LINE__, "(null)", fmt("%s", static_cast<const char*>(nullptr))},
        {__LINE__, "ab", fmt("%.2s", "abc")},
        {__LINE__, "   ab", fmt("%05s", "ab")},
        {__LINE__, "ab   |", fmt("%-5s|", "ab")},
        {__LINE__, "abc", fmt("%S", "abc")},
        {__LINE__, "0000A", fmt("%05c", 'A')},
        {__LINE__, "A    |", fmt("%-05c|", 'A')},
        {__LINE__, "x", fmt("%.0c", 'x')},
        {__LINE__, "B", fmt("%C", 'B')},
        {__LINE__, "%", fmt("%%")},
        {__LINE__, "    %", fmt("%5%")},
        {__LINE__, "y", fmt("%y")},
        {__LINE__, "0000y", fmt("%05y")},
        {__LINE__, "bkmqrvwBHKY", fmt("%b%k%m%q%r%v%w%B%H%K%Y")},
        {__LINE__, "ab", fmt("ab%")},
        {__LINE__, "ab", fmt("ab%-5")},
        {__LINE__, "   42", fmt("%5 d", 42)},
        {__LINE__, "(null)", fmt(nullptr)},
        {__LINE__, "a\tb", fmt("a\tb")},
    };
    check_cases(cases, std::size(cases));
}

TEST(FormatTest, FloatingPoint) {
    // Rounding can move a value into the next power of ten, and %g chooses its style afterwards:
    // 999999.5 becomes 1000000 at six digits and prints as "1e+06". In %a the carry goes into the
    // leading digit and the exponent stays, so 1.96875 with one digit gives "0x2.0p+0". Infinities
    // pad with blanks even under the zero flag, and a NaN shows no minus sign.
    const Case cases[] = {
        {__LINE__, "100000000000000000000.000000", fmt("%f", 1e20)},
        {__LINE__, "0.10000000000000000000", fmt("%.20f", 0.1)},
        {__LINE__, "1.234500e+04", fmt("%e", 12345.0)},
        {__LINE__, "1.000000e+100", fmt("%e", 1e100)},
        {__LINE__, "1.000000E-100", fmt("%E", 1e-100)},
        {__LINE__, "0.0001", fmt("%g", 0.0001)},
        {__LINE__, "1e-05", fmt("%g", 0.00001)},
        {__LINE__, "100000", fmt("%g", 1e5)},
        {__LINE__, "1e+06", fmt("%g", 1e6)},
        {__LINE__, "1E+06", fmt("%G", 1e6)},
        {__LINE__, "1.00000", fmt("%#g", 1.0)},
        {__LINE__, "1e+06", fmt("%g", 999999.5)},
        {__LINE__, "10", fmt("%g", 9.9999996)},
        {__LINE__, "0.0000", fmt("%#g", 0.0)},
        {__LINE__, "0", fmt("%g", 0.0)},
        {__LINE__, "2", fmt("%.0g", 1.5)},
        {__LINE__, "0x1p+0", fmt("%a", 1.0)},
        {__LINE__, "0x2.0p+0", fmt("%.1a", 1.0 + 31.0 / 32.0)},
        {__LINE__, "0X1P-1", fmt("%A", 0.5)},
        {__LINE__, "0x0p+0", fmt("%a", 0.0)},
        {__LINE__, "0x0.000p+0", fmt("%.3a", 0.0)},
        {__LINE__, "-0x1p+1", fmt("%a", -2.0)},
        {__LINE__, "0x1.p+0", fmt("%#a", 1.0)},
        {__LINE__, "0x00001p+0", fmt("%010a", 1.0)},
        {__LINE__, "0x1.8000p+0", fmt("%.4a", 1.5)},
        {__LINE__, "0x1.000000000000000p+0", fmt("%.15a", 1.0)},
        {__LINE__, "0x2p+0", fmt("%.0a", 1.5)},
        {__LINE__, "0x0.0000000000001p-1022", fmt("%a", std::numeric_limits<double>::denorm_min())},
        {__LINE__, "0x1.fffffffffffffp+1023", fmt("%a", DBL_MAX)},
        {__LINE__, "  inf", fmt("%5f", kInf)},
        {__LINE__, "  inf", fmt("%05f", kInf)},
        {__LINE__, "-inf ", fmt("%-5e", -kInf)},
        {__LINE__, "INF", fmt("%#G", kInf)},
        {__LINE__, "NAN", fmt("%E", std::numeric_limits<double>::quiet_NaN())},
        {__LINE__, "+nan", fmt("%+f", kNegativeNan)},
        {__LINE__, "nan", fmt("%f", kNegativeNan)},
        {__LINE__, " nan", fmt("% a", kNegativeNan)},
        // Ties round half up.
        {__LINE__, "1", fmt("%.0f", 0.5)},
        {__LINE__, "3", fmt("%.0f", 2.5)},
        {__LINE__, "0.3", fmt("%.1f", 0.25)},
        {__LINE__, "0", fmt("%.0f", 0.4)},
        {__LINE__, "0.001", fmt("%.3f", 0.0005)},
        {__LINE__, "0.00", fmt("%.2f", 0.004)},
        {__LINE__, "10.00", fmt("%.2f", 9.999)},
        {__LINE__, "-0.00", fmt("%.2f", -0.001)},
        {__LINE__, "-0.000000", fmt("%f", -0.0)},
        {__LINE__, "1.", fmt("%#.0f", 1.0)},
        {__LINE__, "2e+00", fmt("%.0e", 1.5)},
        {__LINE__, "-0001.50", fmt("%08.2f", -1.5)},
        {__LINE__, "1.50    |", fmt("%-08.2f|", 1.5)},
        {__LINE__, "+1.500000e+00", fmt("%+e", 1.5)},
        {__LINE__, "123456.789", fmt("%.3f", 123456.789)},
        {__LINE__, "3.14159", fmt("%Lg", 3.14159265)},
        {__LINE__, "1.0000000000000000e+22", fmt("%.16e", 1e22)},
        {__LINE__, "0." + std::string(199, '0') + "1" + std::string(100, '0'), fmt("%.300f", 1e-200)},
        {__LINE__, "1." + std::string(5000, '0') + "e+00", fmt("%.5000e", 1.0)},
        {__LINE__, std::string(1000, ' ') + "1", fmt("%1001g", 1.0)},
        {__LINE__, "1" + std::string(100, '0') + ".0", fmt("%.1f", 1e100)},
    };
    check_cases(cases, std::size(cases));
}

TEST(FormatTest, LargestDoubleKeepsSeventeenDigits) {
    Formatted f = fmt("%f", DBL_MAX);
    // DBL_MAX has 309 digits before the point, and the point with six decimals adds 7.
    ASSERT_EQ(f.text.size(), 309u + 7u);
    EXPECT_EQ(f.text.substr(0, 16), "1797693134862315");
    // Digits past the seventeenth are written as zeros instead of the exact binary value. The
    // seventeenth itself, at position 16, is left out of both comparisons.
    EXPECT_EQ(f.text.substr(17), std::string(309 - 17, '0') + ".000000");
}

TEST(FormatTest, DoubleDigits) {
    struct DigitCase {
        int line;
        double value;
        int32_t requested;
        bool fixed;
        const char* digits;
        int32_t exponent;
    };
    // When fixed is false, requested counts significant digits; when true, it counts decimals. So
    // 1234.5 gives "1235" for four digits and "12345" for one decimal. The exponent is that of the
    // first digit and grows with a carry: 9.96 at two digits is "10" with exponent 1. A value that
    // rounds away gives no digits but keeps its own exponent, and the sign is never part of the
    // digits.
    const DigitCase cases[] = {
        {__LINE__, 1234.5, 3, false, "123", 3},
        {__LINE__, 1234.5, 4, false, "1235", 3},
        {__LINE__, -1234.5, 1, true, "12345", 3},
        {__LINE__, 9.96, 2, false, "10", 1},
        {__LINE__, 0.5, 0, true, "1", 0},
        {__LINE__, 0.4, 0, true, "", -1},
        {__LINE__, 0.004, 1, true, "", -3},
        {__LINE__, 0.0, 5, false, "", 0},
        {__LINE__, 1e-300, 3, false, "100", -300},
        {__LINE__, 0.1, 30, false, "10000000000000000", -1},
        {__LINE__, 12345678901234567890.0, 17, false, "12345678901234567", 19},
    };
    for (const DigitCase& c : cases) {
        SCOPED_TRACE(c.line);
        char digits[kDoubleDigitsBuffer];
        // No case has the exponent 99, so a call that does not store one fails.
        int32_t exponent = 99;
        int32_t n = gen_double_digits(c.value, c.requested, c.fixed, digits, &exponent);
        // The returned count sets the length here, so the digits need no terminator.
        EXPECT_EQ(std::string(digits, static_cast<size_t>(n)), c.digits);
        EXPECT_EQ(exponent, c.exponent);
    }
}

TEST(FormatTest, CountStoresByWidth) {
    int32_t plain = -1;
    int16_t shorter = -1;
    signed char tiny = -1;
    int64_t wide = -1;
    // Each %n stores the characters written so far: 2 after "ab", 4 after "cd", 9 after the
    // five-wide number and 10 after the bar. The modifier sets the size of the target, so a wrong
    // width would write past the smaller variables or leave part of the larger one at its start
    // value.
    Formatted f = fmt("ab%ncd%hn%5d%hhn|%I64n", &plain, &shorter, 1, &tiny, &wide);
    EXPECT_EQ(f.text, "abcd    1|");
    EXPECT_EQ(plain, 2);
    EXPECT_EQ(shorter, 4);
    EXPECT_EQ(tiny, 9);
    EXPECT_EQ(wide, 10);
}

// Adding 100 keeps a refusal apart from a text length, and shows that the caller's handler
// supplies the returned value.
int refusal_answer(int code) { return 100 + code; }

int refusing(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf_refusing(buffer, size, format, args, refusal_answer);
    va_end(args);
    return n;
}

int engine(int* code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // With no output function the engine counts without writing. A null code pointer turns refusal
    // mode off.
    int n = gen_format_engine(nullptr, nullptr, format, args, code);
    va_end(args);
    return n;
}

TEST(FormatTest, RefusalModeStopsTheWalk) {
    char buffer[32];
    int count = 0;
    // Code 1 stands for %n, 2 for a null string and 3 for a character that cannot be converted.
    // The text before the refused item stays in the buffer, terminated, and nothing after it is
    // written.
    EXPECT_EQ(refusing(buffer, sizeof buffer, "ab%ncd", &count), 101);
    EXPECT_STREQ(buffer, "ab");
    // The refused %n must not have stored its count of 2.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(refusing(buffer, sizeof buffer, "x%sy", static_cast<const char*>(nullptr)), 102);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(refusing(buffer, sizeof buffer, "x%lcy", 0xe9), 103);  // not ASCII in the C locale
    EXPECT_STREQ(buffer, "x");
    // Without a refusal the handler is not consulted and the plain length comes back.
    EXPECT_EQ(refusing(buffer, sizeof buffer, "%d %s", 5, "ok"), 4);
    EXPECT_STREQ(buffer, "5 ok");

    // The engine reports the code itself; without the out-pointer %n stores.
    int code = -1;
    EXPECT_EQ(engine(&code, "plain %d", 7), 7);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(engine(&code, "%s", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(code, 2);
    // Outside refusal mode the null string prints as "(null)", which with the bar makes 7, and %n
    // stores that count.
    EXPECT_EQ(engine(nullptr, "%s|%n", static_cast<const char*>(nullptr), &count), 7);
    EXPECT_EQ(count, 7);
}

TEST(FormatTest, WideCharactersUseTheLocale) {
    // The pointer from setlocale may be overwritten by the next call, so the name is copied before
    // the locale changes.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const uint16_t text[] = {'a', 0xe9, 'b', 0};
    // 0xd800 is half of a surrogate pair and stands for no character by itself.
    const uint16_t bad[] = {'a', 0xd800, 0};
    // Width and precision count bytes of the converted text, not characters. The accented letter
    // takes two bytes, so a precision of 2 has room for "a" alone and 3 takes in both, as a
    // character is not split. %lc uses the low 16 bits, so 0x100e9 prints like 0xe9.
    const Case cases[] = {
        {__LINE__, "a\xc3\xa9" "b", fmt("%ls", text)},
        {__LINE__, "  a\xc3\xa9" "b", fmt("%6ls", text)},
        {__LINE__, "a", fmt("%.2ls", text)},
        {__LINE__, "a\xc3\xa9", fmt("%.3ls", text)},
        {__LINE__, "(null)", fmt("%ls", static_cast<const uint16_t*>(nullptr))},
        {__LINE__, "\xc3\xa9", fmt("%lc", 0x100e9)},
        {__LINE__, "  \xc3\xa9", fmt("%4lc", 0xe9)},
    };
    check_cases(cases, std::size(cases));
    // Unconvertible: the walk ends with -1, refusal mode or not.
    EXPECT_EQ(fmt("x%lsy", bad).result, -1);
    EXPECT_EQ(fmt("x%lcy", 0xdc00).result, -1);
    // The locale is process-wide, and an earlier test relies on 0xe9 having no conversion.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(FormatTest, BoundedBufferTruncatesAndTerminates) {
    char buffer[8];
    std::memset(buffer, 'z', sizeof buffer);
    // The answer is the full length of 6 although three characters and the terminator fit in 4
    // bytes, so a result of at least the size means truncation.
    EXPECT_EQ(gen_snprintf(buffer, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'z');

    std::memset(buffer, 'z', sizeof buffer);
    // A size of 0 leaves no room even for the terminator, so the buffer must stay untouched. This
    // is also why a null buffer is allowed with size 0.
    EXPECT_EQ(gen_snprintf(buffer, 0, "%s", "abcdef"), 6);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(gen_snprintf(nullptr, 0, "%d", 12345), 5);

    // Three characters and the terminator fill the 4 bytes exactly, so nothing is cut.
    EXPECT_EQ(gen_snprintf(buffer, 4, "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(FormatTest, OtherFrontEnds) {
    char buffer[64];
    EXPECT_EQ(gen_sprintf(buffer, "%s-%03d", "id", 7), 6);
    EXPECT_STREQ(buffer, "id-007");

    // A null target for %n is skipped, and the text around it is unaffected.
    char* text = gen_strprintf("%s=%I64x%n", "mask", int64_t{0xff00}, static_cast<int*>(nullptr));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "mask=ff00");
    gen_free_hook(text);
    // An empty format still gives an allocated string that the caller has to release, not null.
    text = gen_strprintf("");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    gen_free_hook(text);

    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    // 2.25 is an exact tie at one decimal and goes up to 2.3. Five columns, the bar and the letter
    // make 7.
    EXPECT_EQ(gen_fprintf(stream, "%5.1f|%c", 2.25, 'q'), 7);
    std::rewind(stream);
    ASSERT_NE(std::fgets(buffer, sizeof buffer, stream), nullptr);
    EXPECT_STREQ(buffer, "  2.3|q");
    std::fclose(stream);
    EXPECT_EQ(gen_fprintf(nullptr, "x"), -1);
    EXPECT_EQ(gen_fprintf(stdout, nullptr), -1);

    uint16_t units[2] = {};
    // The return value points past the unit just written, so calls can be chained to build a text.
    EXPECT_EQ(gen_put_wchar(units, 0x263a), units + 1);
    EXPECT_EQ(units[0], 0x263a);
    EXPECT_EQ(gen_put_wchar(nullptr, 1), nullptr);
}

// The callback sees every character in order; without one, the engine
// only counts.
std::string g_collected;
// The engine hands over one character at a time. Collecting into a global leaves the context
// argument unused, so the test must clear the global before each run.
void collect(int c, void*) { g_collected += static_cast<char>(c); }

int vformat(gen_format_output_fn output, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vformat(nullptr, output, format, args);
    va_end(args);
    return n;
}

TEST(FormatTest, CallbackAndCounting) {
    g_collected.clear();
    // The brackets and the bar take 3 characters, the padded text 4 and the number 8, which makes
    // 15. The run without a callback must report the same.
    EXPECT_EQ(vformat(collect, "[%-4s|%.2e]", "ab", 1234.0), 15);
    EXPECT_EQ(g_collected, "[ab  |1.23e+03]");
    EXPECT_EQ(vformat(nullptr, "[%-4s|%.2e]", "ab", 1234.0), 15);
    // One digit, the point and 100000 decimals, a length that needs no buffer when only counting.
    EXPECT_EQ(vformat(nullptr, "%.100000f", 1.0), 100002);
}

TEST(Str64Test, FormatsBothLetters) {
    char buffer[32];
    // The number is taken as 64 bits, so -1 fills all 16 hex digits.
    EXPECT_STREQ(gen_str64(buffer, -1, 'x'), "ffffffffffffffff");
    EXPECT_STREQ(gen_str64(buffer, INT64_MIN, 'd'), "-9223372036854775808");
    // The caller's own buffer comes back, which lets the call stand directly inside an argument
    // list.
    EXPECT_EQ(gen_str64(buffer, 255, 'x'), buffer);
    EXPECT_STREQ(buffer, "ff");
}

TEST(Str64DeathTest, FatalTexts) {
    char buffer[32];
    // The call ends the process with status 1, so it runs in a child process whose error output is
    // matched. The parentheses are escaped because the text is a regular expression.
    EXPECT_EXIT(gen_str64(nullptr, 1, 'x'), ::testing::ExitedWithCode(1),
                "fatal: gen_str64\\(\\): Buffer to fill is NULL");
    EXPECT_EXIT(gen_str64(buffer, 1, 'u'), ::testing::ExitedWithCode(1),
                "fatal: gen_str64\\(\\): Unrecognized format character");
}

// Differential test against the C library over generated formats, for
// the conversions and values where both must give the same text.
class Differential {
public:
    explicit Differential(uint64_t seed) : random_(seed) {}

    std::string flags(bool allow_zero) {
        std::string out;
        const int n = static_cast<int>(next() % 4);
        for (int i = 0; i < n; ++i) {
            // Up to three flags are drawn, and repeats are allowed. A zero that is not wanted is
            // dropped instead of drawn again, so the result can be shorter than n.
            char c = "-+ #0"[next() % 5];
            if (c != '0' || allow_zero) out += c;
        }
        return out;
    }
    // A third of the formats have no width, the others one from 0 to 24.
    std::string width() { return next() % 3 == 0 ? "" : std::to_string(next() % 25); }
    // Answers -1 for none.
    int precision(int limit) { return next() % 3 == 0 ? -1 : static_cast<int>(next() % (limit + 1)); }
    uint64_t next() { return random_(); }

private:
    std::mt19937_64 random_;
};

std::string spec_text(const std::string& flags, const std::string& width, int precision, const char* length,
                      char conversion) {
    // The angle brackets make padding at either end visible in a failure message. For example,
    // flags "-", width "8", precision 3, length "ll" and 'd' give "<%-8.3lld>".
    std::string s = "<%" + flags + width;
    if (precision >= 0) s += "." + std::to_string(precision);
    return s + length + conversion + ">";
}

// Answers false on a difference, so that the caller stops at the first.
bool same_text(const std::string& format, int ours_n, const char* ours, int libc_n, const char* libc) {
    SCOPED_TRACE(format);
    EXPECT_EQ(ours_n, libc_n);
    // A negative count must not reach the string constructors below, where it would turn into a
    // huge length.
    if (ours_n != libc_n || ours_n < 0) return false;
    EXPECT_EQ(std::string(ours, static_cast<size_t>(ours_n)), std::string(libc, static_cast<size_t>(libc_n)));
    return std::memcmp(ours, libc, static_cast<size_t>(ours_n)) == 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST(FormatDifferentialTest, IntegersCharactersAndTexts) {
    Differential gen(20240611);
    // "l" is left out because the engine reads 32 bits for it, while the C library reads a long.
    // The empty entry stands twice so that plain conversions come up more often.
    const char* const lengths[] = {"", "", "h", "hh", "ll", "j", "z", "t"};
    const int32_t special[] = {0, 1, -1, INT32_MIN, INT32_MAX, 255, -128, 65535, 8, 16};
    const char* const texts[] = {"", "a", "hello", "with blank", "0123456789abcdef"};
    char ours[512];
    char libc[512];
    for (int i = 0; i < 20000; ++i) {
        const char conversion = "diuoxXcs"[gen.next() % 8];
        const bool is_char = conversion == 'c';
        // The zero flag is kept away from %c, where the engine pads with zeros and the C standard
        // leaves the result undefined.
        const std::string flags = gen.flags(!is_char);
        const std::string width = gen.width();
        const int precision = gen.precision(is_char || conversion == 's' ? 8 : 24);
        const char* length = conversion == 'c' || conversion == 's' ? "" : lengths[gen.next() % 8];
        const std::string format = spec_text(flags, width, precision, length, conversion);
        int n1;
        int n2;
        if (conversion == 's') {
            const char* text = texts[gen.next() % std::size(texts)];
            n1 = gen_snprintf(ours, sizeof ours, format.c_str(), text);
            n2 = std::snprintf(libc, sizeof libc, format.c_str(), text);
        } else if (length[0] == 'l' || length[0] == 'j' || length[0] == 'z' || length[0] == 't') {
            // A 64-bit length needs a 64-bit argument on both sides, or the two would read
            // different values. A quarter of the draws are below 300 so that short numbers and
            // padding are covered too.
            const uint64_t value = gen.next() % 4 == 0 ? gen.next() % 300 : gen.next();
            n1 = gen_snprintf(ours, sizeof ours, format.c_str(), value);
            n2 = std::snprintf(libc, sizeof libc, format.c_str(), value);
        } else {
            // A third of the values come from the table of limits and small numbers, which random
            // 32-bit draws would hardly ever hit.
            const int32_t value = gen.next() % 3 == 0 ? special[gen.next() % std::size(special)]
                                                      : static_cast<int32_t>(gen.next());
            n1 = gen_snprintf(ours, sizeof ours, format.c_str(), value);
            n2 = std::snprintf(libc, sizeof libc, format.c_str(), value);
        }
        // Stopping at the first difference keeps one fault from filling the log with thousands of
        // messages.
        if (!same_text(format, n1, ours, n2, libc)) break;
    }
}

TEST(FormatDifferentialTest, FloatingPoint) {
    Differential gen(77);
    char ours[512];
    char libc[512];
    int compared = 0;
    for (int i = 0; i < 40000; ++i) {
        const char conversion = "efgEFG"[gen.next() % 6];
        const std::string flags = gen.flags(true);
        const std::string width = gen.width();
        const int precision = gen.precision(20);
        const double value = format_agreement::short_double(gen.next());
        // The engine keeps 17 digits and rounds ties up, whereas the C library works from the
        // exact binary value. Combinations where the two may rightly differ are passed over here
        // and do not count as compared.
        if (!format_agreement::float_agrees(value, conversion, precision, flags.find('#') != std::string::npos)) {
            continue;
        }
        const std::string format = spec_text(flags, width, precision, "", conversion);
        int n1 = gen_snprintf(ours, sizeof ours, format.c_str(), value);
        int n2 = std::snprintf(libc, sizeof libc, format.c_str(), value);
        if (!same_text(format + " of " + std::to_string(value), n1, ours, n2, libc)) break;
        ++compared;
    }
    // The agreement filter must leave most cases in, or the test is empty.
    EXPECT_GT(compared, 20000);
}

#pragma GCC diagnostic pop

}  // namespace
