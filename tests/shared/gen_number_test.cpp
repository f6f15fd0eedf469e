/*
 * Checks integer parsing, a running CRC, hex coding, byte-order conversion and stream copying. The
 * parsers are tested from two sides: seeded random texts go through them and the C library,
 * comparing value, end pointer and errno, while a fixed table pins the limits and the inputs where
 * the two differ. The other tests use small tables or direct values, and cover null arguments
 * along with the ordinary results.
 */
#include "shared/gen_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/capture_stderr.h"
#include "support/gen_owned.h"

namespace {

// Texts shaped like numbers: blanks, a sign, a prefix, digits of several
// bases (long runs overflow), and a tail.
std::string random_number_text(std::mt19937& rng) {
    // The doubled empty entries make plain numbers more likely. The counts 6, 4, 7 and 7 used
    // below are the lengths of these lists and must change with them.
    static const char* const blanks[] = {"", "", " ", "\t", "\n\v\f\r ", "  "};
    static const char* const signs[] = {"", "", "-", "+"};
    static const char* const prefixes[] = {"", "", "0", "0x", "0X", "00", "0x0"};
    static const char digits[] = "0123456789abcdefABCDEFxz";
    static const char* const tails[] = {"", "", " ", "g", ".5", "-1", "x"};
    std::string s = blanks[rng() % 6];
    s += signs[rng() % 4];
    s += prefixes[rng() % 7];
    // One text in four gets 15 to 24 digits, enough to pass 64 bits in decimal from 21 digits on;
    // the others get 0 to 5.
    size_t count = rng() % 4 == 0 ? 15 + rng() % 10 : rng() % 6;
    // A third of the texts draw from all 24 characters, the rest from the first ten, the decimal
    // digits. The -1 leaves out the terminator.
    int range = static_cast<int>(rng() % 3 == 0 ? sizeof digits - 1 : 10);
    for (size_t i = 0; i < count; ++i) s += digits[rng() % static_cast<unsigned>(range)];
    s += tails[rng() % 7];
    return s;
}

// The one case where the parsers differ from the C library on such texts:
// a "0x" prefix with no hex digit after it, which the parsers do not take
// as a "0" followed by junk.
bool bare_hex_prefix(const std::string& s, int base) {
    // Only these two bases accept a "0x" prefix, so in the others the "0" is an ordinary digit.
    if (base != 0 && base != 16) return false;
    size_t i = s.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return false;
    if (s[i] == '-' || s[i] == '+') ++i;
    // After a lone sign i equals the size; compare allows that and sees an empty piece, which
    // matches neither prefix.
    if (s.compare(i, 2, "0x") != 0 && s.compare(i, 2, "0X") != 0) return false;
    return i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 2]));
}

template <class T, class Ours, class Theirs>
void expect_same_as_libc(const std::string& s, int base, Ours ours, Theirs theirs) {
    char* our_end = nullptr;
    char* their_end = nullptr;
    // The C library sets errno on failure but does not clear it on success, so it is zeroed before
    // both calls and saved before anything else can overwrite it.
    errno = 0;
    T a = ours(s.c_str(), &our_end, base);
    int our_errno = errno;
    errno = 0;
    T b = theirs(s.c_str(), &their_end, base);
    int their_errno = errno;
    // A failed ASSERT leaves only this helper, so the caller's loop goes on to its next text or
    // base.
    ASSERT_EQ(a, b) << '"' << s << "\" base " << base;
    ASSERT_EQ(our_end - s.c_str(), their_end - s.c_str()) << '"' << s << "\" base " << base;
    ASSERT_EQ(our_errno, their_errno) << '"' << s << "\" base " << base;
}

TEST(NumberParseTest, AgreesWithTheCLibrary) {
    // A fixed seed makes a failing text come up again on the next run.
    std::mt19937 rng(2024);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string s = random_number_text(rng);
        for (int base : {0, 8, 10, 16}) {
            // The 32-bit form is compared before the exclusion below, so it has to match the C
            // library on a bare "0x" as well. The cast keeps the low 32 bits of strtoul's result.
            expect_same_as_libc<uint32_t>(s, base, gen_strtoul, [](const char* t, char** e, int b) {
                return static_cast<uint32_t>(std::strtoul(t, e, b));
            });
            if (bare_hex_prefix(s, base)) continue;
            ++compared;
            expect_same_as_libc<uint64_t>(s, base, gen_strtoull, [](const char* t, char** e, int b) {
                return static_cast<uint64_t>(std::strtoull(t, e, b));
            });
            expect_same_as_libc<int64_t>(s, base, gen_strtoll, [](const char* t, char** e, int b) {
                return static_cast<int64_t>(std::strtoll(t, e, b));
            });
        }
    }
    // The generator must not drift into only excluded texts.
    EXPECT_GT(compared, 60000);
}

TEST(NumberParseTest, Fixtures) {
    struct Case {
        int line;
        const char* s;
        int base;
        uint64_t unsigned_value;
        int64_t signed_value;
        int end;  // offset of *end
        // Kept apart because the signed range ends first: 9223372036854775808 is in range for the
        // unsigned parser but ERANGE for the signed one.
        int unsigned_errno, signed_errno;
    };
    // A minus sign wraps the unsigned result modulo 2^64, so "-1" gives UINT64_MAX without an
    // error and "-9223372036854775809" gives 9223372036854775807. Out-of-range values are clamped
    // with ERANGE, yet the end still moves past all the digits, 20 of them for
    // 18446744073709551616. With a base outside 2 to 36, or no digits, the end stays at the start.
    const Case cases[] = {
        {__LINE__, "  0x1F", 0, 31, 31, 6, 0, 0},
        {__LINE__, "017", 0, 15, 15, 3, 0, 0},
        {__LINE__, "0x", 0, 0, 0, 0, 0, 0},  // the C library ends after the 0
        {__LINE__, " -0X", 16, 0, 0, 0, 0, 0},
        {__LINE__, "0xg", 0, 0, 0, 0, 0, 0},
        {__LINE__, "0x10", 10, 0, 0, 1, 0, 0},
        {__LINE__, "0b101", 0, 0, 0, 1, 0, 0},  // no prefix for base 2
        {__LINE__, "101", 2, 5, 5, 3, 0, 0},
        {__LINE__, "z", 36, 35, 35, 1, 0, 0},
        {__LINE__, "12", 1, 0, 0, 0, EINVAL, EINVAL},
        {__LINE__, "12", 37, 0, 0, 0, EINVAL, EINVAL},
        {__LINE__, "\b5", 10, 5, 5, 2, 0, 0},  // backspace skipped like a blank
        {__LINE__, "", 10, 0, 0, 0, 0, 0},
        {__LINE__, "-", 10, 0, 0, 0, 0, 0},
        {__LINE__, "-1", 10, UINT64_MAX, -1, 2, 0, 0},
        {__LINE__, "18446744073709551615", 10, UINT64_MAX, INT64_MAX, 20, 0, ERANGE},
        {__LINE__, "18446744073709551616", 10, UINT64_MAX, INT64_MAX, 20, ERANGE, ERANGE},
        {__LINE__, "-18446744073709551616", 10, UINT64_MAX, INT64_MIN, 21, ERANGE, ERANGE},
        {__LINE__, "9223372036854775807", 10, 9223372036854775807ULL, INT64_MAX, 19, 0, 0},
        {__LINE__, "9223372036854775808", 10, 9223372036854775808ULL, INT64_MAX, 19, 0, ERANGE},
        {__LINE__, "-9223372036854775808", 10, 9223372036854775808ULL, INT64_MIN, 20, 0, 0},
        {__LINE__, "-9223372036854775809", 10, 9223372036854775807ULL, INT64_MIN, 20, 0, ERANGE},
        {__LINE__, "0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, INT64_MAX, 18, 0, ERANGE},
        {__LINE__, "0x10000000000000000", 16, UINT64_MAX, INT64_MAX, 19, ERANGE, ERANGE},
        {__LINE__, "1111111111111111111111111111111111111111111111111111111111111111", 2, UINT64_MAX,
         INT64_MAX, 64, 0, ERANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(gen_strtoull(c.s, &end, c.base), c.unsigned_value);
        EXPECT_EQ(end - c.s, c.end);
        EXPECT_EQ(errno, c.unsigned_errno);
        errno = 0;
        // Cleared so that the unsigned parser's end cannot pass for the signed parser's answer.
        end = nullptr;
        EXPECT_EQ(gen_strtoll(c.s, &end, c.base), c.signed_value);
        EXPECT_EQ(end - c.s, c.end);
        EXPECT_EQ(errno, c.signed_errno);
    }
    EXPECT_EQ(gen_strtoull("42", nullptr, 0), 42u);
}

TEST(NumberParseTest, NarrowForms) {
    // A junk pointer value, so the null expected below must have been stored by the call. Null
    // text is accepted by the narrow forms, while the 64-bit parsers end the process on it.
    char* end = reinterpret_cast<char*>(1);
    EXPECT_EQ(gen_strtoul(nullptr, &end, 10), 0u);
    EXPECT_EQ(end, nullptr);
    // The low 32 bits of this 33-bit value, in line with the cast applied to strtoul in the
    // comparison test.
    EXPECT_EQ(gen_strtoul("0x1ffffffff", nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gen_strtoul_int("0xffffffff", nullptr, 16), -1);
    EXPECT_EQ(gen_strtoul_int(nullptr, nullptr, 16), 0);
    EXPECT_EQ(gen_llabs(-5), 5);
    EXPECT_EQ(gen_llabs(7), 7);
    // The positive counterpart does not fit in 64 bits, so the argument comes back unchanged.
    EXPECT_EQ(gen_llabs(INT64_MIN), INT64_MIN);
}

TEST(NumberParseDeathTest, NullTextIsFatal) {
    // The expected message is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(gen_strtoll(nullptr, nullptr, 10), ::testing::ExitedWithCode(1), "gen_strtoll\\(\\): str is NULL");
    EXPECT_EXIT(gen_strtoull(nullptr, nullptr, 10), ::testing::ExitedWithCode(1),
                "gen_strtoull\\(\\): str is NULL");
}

TEST(ChecksumTest, CrcCheckValues) {
    uint32_t crc = 0;
    // The caller owns the running state and picks its start value: 0 here and 0xFFFFFFFF below
    // give different results for the same text.
    EXPECT_EQ(gen_crc32_update("abc", 3, &crc), &crc);
    EXPECT_EQ(crc, 0x8065FD10u);
    crc = 0xFFFFFFFF;
    gen_crc32_update("abc", 3, &crc);
    EXPECT_EQ(crc, 0x4CF5DE93u);
    // Running in pieces gives the value of one run.
    crc = 0xFFFFFFFF;
    gen_crc32_update("a", 1, &crc);
    gen_crc32_update("bc", 2, &crc);
    EXPECT_EQ(crc, 0x4CF5DE93u);
    // Another polynomial: the standard CRC-32 polynomial, unreflected, with
    // start value and final inversion done by the caller ("123456789").
    crc = 0xFFFFFFFF;
    gen_crc32_update_poly("123456789", 9, &crc, 0x04C11DB7u);
    EXPECT_EQ(~crc, 0xFC891918u);
    EXPECT_EQ(gen_crc32_update("abc", 3, nullptr), nullptr);
    // With no bytes the state stays 5, so a call adds no inversion of its own; that is what lets
    // pieces be chained.
    crc = 5;
    gen_crc32_update("abc", 0, &crc);
    EXPECT_EQ(crc, 5u);
}

TEST(HexTest, EncodeAndDecode) {
    const uint8_t bytes[] = {0x12, 0xAB, 0x1F, 0x00};
    // The low half of a byte is written first: 0x12 becomes "21" and 0xAB becomes "ba".
    EXPECT_EQ(take(gen_hex_encode(bytes, 2)), "21ba");
    EXPECT_EQ(take(gen_hex_encode(bytes + 2, 2)), "f100");
    // Length 0 gives an empty text, whereas null bytes or a negative length give none.
    EXPECT_EQ(take(gen_hex_encode(bytes, 0)), "");
    EXPECT_EQ(take(gen_hex_encode(nullptr, 2)), std::nullopt);
    EXPECT_EQ(take(gen_hex_encode(bytes, -1)), std::nullopt);

    struct Case {
        int line;
        const char* text;
        bool ok;
        int count;
        std::vector<uint8_t> bytes;
    };
    // The count is half the text length rounded down and is set even when decoding fails, as for
    // "21 g" with 2. In "123" the odd last digit is dropped, leaving the one byte 0x21. Empty text
    // fails like null.
    const Case cases[] = {
        {__LINE__, "21ba", true, 2, {0x12, 0xAB}},
        {__LINE__, "21BA", true, 2, {0x12, 0xAB}},
        {__LINE__, "123", true, 1, {0x21}},
        {__LINE__, "2g", false, 1, {}},
        {__LINE__, "21 g", false, 2, {}},
        {__LINE__, "", false, 0, {}},
        {__LINE__, nullptr, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No row expects -7, so a count the decoder left alone would show.
        int count = -7;
        GenOwned block(reinterpret_cast<char*>(gen_hex_decode(c.text, &count)));
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(block != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(std::memcmp(block.get(), c.bytes.data(), c.bytes.size()), 0);
        }
    }
    EXPECT_EQ(gen_hex_digit_value('F'), 15);
    EXPECT_EQ(gen_hex_digit_value('g'), -1);
    // 0x130 ends in the byte 0x30, the character '0', but the argument is not cut down to a byte.
    EXPECT_EQ(gen_hex_digit_value(0x130), -1);
}

TEST(ByteOrderTest, Converters) {
    uint8_t out[4];
    // With 1 the most significant byte comes first, with 0 the least significant.
    ASSERT_EQ(gen_uint32_to_bytes(0x11223344, out, 1), 1);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[3], 0x44);
    ASSERT_EQ(gen_uint32_to_bytes(0x11223344, out, 0), 1);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_EQ(out[3], 0x11);
    EXPECT_EQ(gen_uint32_to_bytes(1, nullptr, 0), 0);

    const uint8_t in[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t v = 0;
    ASSERT_EQ(gen_bytes_to_uint32(in, &v, 1), 1);
    EXPECT_EQ(v, 0x11223344u);
    ASSERT_EQ(gen_bytes_to_uint32(in, &v, 0), 1);
    EXPECT_EQ(v, 0x44332211u);  // the host is little-endian
    EXPECT_EQ(gen_bytes_to_uint32(nullptr, &v, 0), 0);
    EXPECT_EQ(gen_bytes_to_uint32(in, nullptr, 0), 0);

    EXPECT_EQ(gen_bswap16(0x1234), 0x3412);
    EXPECT_EQ(gen_bswap32(0x12345678), 0x78563412u);
}

TEST(ByteOrderTest, SwitchEndian) {
    uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    const std::string message = "null buf or unit_size does not divide buf_size evenly";
    // 4 does not divide 6 and 0 divides nothing; both calls must leave the buffer as it was.
    for (size_t unit : {4, 0}) {
        SCOPED_TRACE(unit);
        CaptureStderr err;
        EXPECT_EQ(gen_switch_endian(buf, 6, unit), 0);
        EXPECT_NE(err.text().find("[gen_switch_endian] " + message), std::string::npos);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[5], 6);
    }
    {
        CaptureStderr err;
        EXPECT_EQ(gen_switch_endian(nullptr, 6, 2), 0);
    }
    ASSERT_EQ(gen_switch_endian(buf, 6, 2), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
    // Works on the result of the previous call: 2 1 4 turns into 4 1 2, and 3 6 5 into 5 6 3.
    ASSERT_EQ(gen_switch_endian(buf, 6, 3), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{4, 1, 2, 5, 6, 3}));
    ASSERT_EQ(gen_switch_endian(buf, 6, 1), 1);
    EXPECT_EQ(buf[0], 4);
}

// A temporary stream holding text, positioned at its start.
FILE* stream_with(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // C requires a reposition or flush between writing and reading the same stream.
    std::rewind(f);
    return f;
}

std::string contents(FILE* f) {
    std::rewind(f);
    std::string out;
    // c is an int so that a 0xFF byte is not taken for EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    return out;
}

TEST(CopyStreamTest, Copies) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
    struct Case {
        int line;
        int64_t n;
        int result;
        // May exceed n: for 3 the target receives 4 bytes.
        size_t written;
        long source_offset;
    };
    const Case cases[] = {
        {__LINE__, 3, 0, 3, 4},            // odd: one more byte read
        {__LINE__, 2048, 0, 2048, 2048},   // two whole chunks
        {__LINE__, 2049, 0, 2049, 2050},
        {__LINE__, -1, 0, 3000, 3000},     // to the end
        {__LINE__, 0, 0, 0, 0},
        {__LINE__, 3001, -1, 3000, 3000},  // the source ends first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FILE* from = stream_with(data);
        FILE* to = std::tmpfile();
        EXPECT_EQ(gen_copy_stream(from, to, c.n), c.result);
        EXPECT_EQ(std::ftell(from), c.source_offset);
        EXPECT_EQ(contents(to), data.substr(0, c.written));
        std::fclose(from);
        std::fclose(to);
    }
    FILE* from = stream_with(data);
    // A stream opened only for reading makes the write fail, which is reported as -2, apart from
    // the -1 of a source that ends early.
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(gen_copy_stream(from, read_only, 10), -2);
    std::fclose(read_only);
    std::fclose(from);
    EXPECT_EQ(gen_copy_stream(nullptr, nullptr, 1), -1);
}

TEST(IdentityTest, AnswersItsArgument) {
    int x = 0;
    EXPECT_EQ(gen_identity(&x), &x);
    EXPECT_EQ(gen_identity(nullptr), nullptr);
}

}  // namespace
