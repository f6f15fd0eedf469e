/*
 * Checks how a script line is cut into words and how each word is then read as a number, switch,
 * address or range. Splitting goes through a helper that copies words and offsets out of the list
 * before freeing it, while the accessors get single words built by hand. They return a code and
 * write the value through a pointer, so the tables compare the value only where the code is 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/dbscript/dbs_if.h"
#include "shared/gen_memory.h"

namespace {

// The cast only satisfies the field's type. The text is a string literal, so nothing may write
// through it.
dbs_arg word(const char* text) { return dbs_arg{1, 0, const_cast<char*>(text)}; }

struct SplitResult {
    int32_t code;
    std::vector<std::string> words;
    std::vector<int64_t> offsets;
};

// Works on a copy of the text and checks that the list's own line still equals the original after
// the split. The list starts zeroed.
SplitResult split(const std::string& text) {
    std::string buffer = text;
    auto* args = static_cast<dbs_arg_list*>(gen_calloc_hook(1, sizeof(dbs_arg_list)));
    SplitResult r;
    r.code = dbs_split_args(buffer.data(), args);
    EXPECT_STREQ(args->line, text.c_str());
    for (int32_t i = 0; i < args->count; ++i) {
        EXPECT_EQ(args->words[i].marker, 1);
        r.words.emplace_back(args->words[i].text);
        r.offsets.push_back(args->words[i].offset);
    }
    // Frees what the list holds but not the list, which was allocated here and is freed next. The
    // words have to be copied out before this.
    dbs_free_args(args);
    gen_free_hook(args);
    return r;
}

// Offsets count from the start of the line, leading white space included: two blanks put "cmd" at
// 2, and "c" is at 11. A line of nothing but white space is a parse error.
TEST(DbsArgs, SplitsAtWhiteSpace) {
    SplitResult r = split(" \tcmd a\vb\f c  ");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.words, std::vector<std::string>({"cmd", "a", "b", "c"}));
    EXPECT_EQ(r.offsets, std::vector<int64_t>({2, 6, 8, 11}));
    EXPECT_EQ(split(" \t\r\n").code, DBS_ERR_PARSE);
    EXPECT_TRUE(split("").words.empty());
}

// A list holds at most 300 words. With 301 in the text, the last entry is not cut: it runs to the
// end of the line, inner and trailing blanks included.
TEST(DbsArgs, TheThreeHundredthWordKeepsTheRestOfTheLine) {
    std::string text;
    for (int i = 0; i < 301; ++i) text += "w" + std::to_string(i) + "  ";
    SplitResult r = split(text);
    ASSERT_EQ(r.words.size(), 300u);
    EXPECT_EQ(r.words[298], "w298");
    EXPECT_EQ(r.words[299], "w299  w300  ");
}

// The cut is made in the caller's buffer, hence arrays and not literals. Null means that no
// further word follows, though trailing blanks are still cut off. Text that begins with a blank is
// left untouched and also gives null.
TEST(DbsArgs, NextTokenCutsOneWord) {
    char text[] = "one  two\tthree";
    char* rest = dbs_next_token(text);
    EXPECT_STREQ(text, "one");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "two\tthree");
    char last[] = "only";
    EXPECT_EQ(dbs_next_token(last), nullptr);
    char trailing[] = "end  ";
    EXPECT_EQ(dbs_next_token(trailing), nullptr);
    EXPECT_STREQ(trailing, "end");
    char blank[] = " x";
    EXPECT_EQ(dbs_next_token(blank), nullptr);
    EXPECT_STREQ(blank, " x");
    EXPECT_EQ(dbs_next_token(nullptr), nullptr);
}

// Any value that fits 32 bits is taken, so 4294967295 comes back as -1 and 4294967296 is refused.
// A leading 0 means octal, which makes "017" 15 and "08" an error.
TEST(DbsArgs, IntegerAccessors) {
    struct Case {
        int line;
        const char* text;
        int32_t code;
        int32_t value;
    } cases[] = {
        {__LINE__, "-12", 0, -12},        {__LINE__, "+12", 0, 12},       {__LINE__, "12a", 3, 0},
        {__LINE__, " 7", 0, 7},           {__LINE__, "0x1F", 0, 31},      {__LINE__, "017", 0, 15},
        {__LINE__, "0x", 3, 0},           {__LINE__, "", 3, 0},           {__LINE__, "4294967295", 0, -1},
        {__LINE__, "4294967296", 3, 0},   {__LINE__, "--1", 3, 0},        {__LINE__, "08", 3, 0},
        {__LINE__, "99999999999999999999999", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        dbs_arg a = word(c.text);
        int32_t value = 0;
        EXPECT_EQ(dbs_arg_int(&a, &value), c.code);
        if (c.code == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
    uint32_t u = 0;
    EXPECT_EQ(dbs_parse_uint(nullptr, &u), DBS_ERR_BAD_PARAMETER);
    EXPECT_EQ(dbs_parse_uint("1", nullptr), DBS_ERR_BAD_PARAMETER);
    // A minus sign is accepted by the signed accessor only.
    dbs_arg minus = word("-1");
    EXPECT_EQ(dbs_arg_uint(&minus, &u), DBS_ERR_PARSE);
}

TEST(DbsArgs, OtherAccessors) {
    // Starts at neither 0 nor 1, so that a missing write is noticed. Only lower-case "on" gives 1;
    // "ON" succeeds in turning the value to 0.
    int32_t on = 5;
    dbs_arg a = word("on");
    EXPECT_EQ(dbs_arg_on(&a, &on), 0);
    EXPECT_EQ(on, 1);
    a = word("ON");
    dbs_arg_on(&a, &on);
    EXPECT_EQ(on, 0);
    const char* s = nullptr;
    EXPECT_EQ(dbs_arg_string(&a, &s), 0);
    EXPECT_STREQ(s, "ON");

    // A decimal point needs digits on both sides. "1.05" guards the zero after the point: dropping
    // it would give 1.5.
    struct FloatCase {
        int line;
        const char* text;
        int32_t code;
        float value;
    } floats[] = {
        {__LINE__, "1.5", 0, 1.5f}, {__LINE__, "-2.25", 0, -2.25f}, {__LINE__, "1.05", 0, 1.05f},
        {__LINE__, "3", 0, 3.0f},   {__LINE__, "1.", 3, 0},         {__LINE__, ".5", 3, 0},
        {__LINE__, "1.x", 3, 0},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        dbs_arg w = word(c.text);
        float value = 0;
        EXPECT_EQ(dbs_arg_float(&w, &value), c.code);
        if (c.code == 0) {
            EXPECT_FLOAT_EQ(value, c.value);
        }
    }

    struct Ipv4Case {
        int line;
        const char* text;
        int32_t code;
        uint32_t value;
    } addresses[] = {
        {__LINE__, "127.0.0.1", 0, 0x7F000001u}, {__LINE__, "255.255.255.255", 0, 0xFFFFFFFFu},
        {__LINE__, "256.0.0.1", 2, 0},           {__LINE__, "1.2.3", 2, 0},
        {__LINE__, "1.2.3.4.5", 2, 0},           {__LINE__, "1..3.4", 2, 0},
    };
    for (const auto& c : addresses) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        dbs_arg w = word(c.text);
        uint32_t value = 0;
        EXPECT_EQ(dbs_arg_ipv4(&w, &value), c.code);
        if (c.code == 0) {
            EXPECT_EQ(value, c.value);
        }
    }

    uint8_t mac[6] = {};
    dbs_arg m = word("00:1a:2B:3c:4d:ff");
    ASSERT_EQ(dbs_arg_mac(&m, mac), 0);
    EXPECT_EQ(mac[1], 0x1A);
    EXPECT_EQ(mac[5], 0xFF);
    // In turn: too few bytes, too many, a byte of three digits, and digits that are not
    // hexadecimal.
    for (const char* bad : {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d:ff:00", "001:1a:2b:3c:4d:ff", "zz:1a:2b:3c:4d:ff"}) {
        SCOPED_TRACE(bad);
        dbs_arg w = word(bad);
        EXPECT_EQ(dbs_arg_mac(&w, mac), DBS_ERR_BAD_PARAMETER);
    }
}

// Both ends are included, and the result is a start and a count: "2..4" gives 2 and 3, "..3" gives
// 0 and 4. An open end gives the count 0xFFFFFFFF whatever the start, so for "4.." start plus
// count does not fit 32 bits.
TEST(DbsArgs, Ranges) {
    struct Case {
        int line;
        const char* text;
        int32_t code;
        uint32_t start;
        uint32_t count;
    } cases[] = {
        {__LINE__, "*", 0, 0, 0xFFFFFFFFu}, {__LINE__, "2..4", 0, 2, 3},     {__LINE__, "4..2", 2, 0, 0},
        {__LINE__, "4..", 0, 4, 0xFFFFFFFFu}, {__LINE__, "..3", 0, 0, 4},    {__LINE__, "7", 0, 7, 1},
        {__LINE__, "..", 3, 0, 0},            {__LINE__, "a..3", 3, 0, 0},   {__LINE__, "0x10..0x11", 0, 16, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        dbs_arg w = word(c.text);
        uint32_t start = 99;
        uint32_t count = 99;
        EXPECT_EQ(dbs_arg_range(&w, &start, &count), c.code);
        if (c.code == 0) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(count, c.count);
        }
    }
}

}  // namespace
