/*
 * Pins down the low-level text scanners of the configuration language: where comments, words,
 * identifiers, quoted strings and numbers end, and how quoting is undone and redone. The scanners
 * return pointers into the text they are given, so the tables hold each expected end as an offset
 * from the start of the text. Where a function both converts and reports an end, that end is
 * checked against the offset expected of the separate end finder, which keeps the two in step.
 * Table rows carry their source line, which SCOPED_TRACE prints when a row fails.
 */
#include "shared/libcxxutil/cfg_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "support/gen_owned.h"

namespace {

TEST(CfgScanTest, CommentStart) {
    struct Case {
        int line;
        const char* text;
        int offset;  // -1: the end of the text
    };
    // Blanks before '#' belong to the comment, so "5 # five" gives 1 and not 2. A '#' inside
    // quotes does not count, and only the kind of quote that opened a string closes it: in the row
    // with 'say "hi' the double quote is plain text and the comment starts at 9.
    const Case cases[] = {
        {__LINE__, "5 # five", 1},
        {__LINE__, "\"a # b\"", -1},
        {__LINE__, "'a # b' # c", 7},
        {__LINE__, "\"it's\" # c", 6},
        {__LINE__, "'say \"hi' #x", 9},
        {__LINE__, "\"a\\\"#\" #", 6},
        {__LINE__, "#all", 0},
        {__LINE__, "\t #x", 0},
        {__LINE__, "\"open\\", -1},
        {__LINE__, "none", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const char* got = cfg_comment_start(c.text);
        int expected = c.offset < 0 ? static_cast<int>(strlen(c.text)) : c.offset;
        EXPECT_EQ(got - c.text, expected);
    }
    EXPECT_EQ(cfg_comment_start(nullptr), nullptr);
}

TEST(CfgScanTest, WordsIdentifiersAndBlanks) {
    struct Case {
        int line;
        const char* text;
        int word_end;
        const char* word;
        int ident_end;
    };
    // A word may run through '/', an identifier may not, hence 6 against 1 for a/b_c9=1. A quoted
    // word ends after its closing quote but is copied without the quotes; an open one stops at the
    // newline or the end of the text.
    const Case cases[] = {
        {__LINE__, "0x1F rest", 4, "0x1F", 0},
        {__LINE__, "a/b_c9=1", 6, "a/b_c9", 1},
        {__LINE__, "_x9 y", 3, "_x9", 3},
        {__LINE__, "\"q w\"z", 5, "q w", 0},
        {__LINE__, "\"open\nnext", 5, "open", 0},
        {__LINE__, "\"open", 5, "open", 0},
        {__LINE__, "=x", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cfg_word_end(c.text) - c.text, c.word_end);
        const char* end = nullptr;
        EXPECT_EQ(take(cfg_copy_word(c.text, &end)), c.word);
        EXPECT_EQ(end - c.text, c.word_end);
        EXPECT_EQ(cfg_ident_end(c.text) - c.text, c.ident_end);
        EXPECT_EQ(take(cfg_copy_ident(c.text, &end)), std::string(c.text, c.ident_end));
        EXPECT_EQ(end - c.text, c.ident_end);
    }
    const char* padded = " \t x \t ";
    EXPECT_EQ(cfg_skip_blanks(padded) - padded, 3);
    EXPECT_EQ(cfg_trimmed_end(padded) - padded, 4);
    EXPECT_TRUE(cfg_is_word_char('"'));
    EXPECT_FALSE(cfg_is_word_char('/'));
    EXPECT_FALSE(cfg_is_ident_start('1'));
}

TEST(CfgScanTest, Unquote) {
    struct Case {
        int line;
        std::string quoted;
        std::string plain;
        int end;  // of cfg_quoted_end
    };
    // Three octal digits make a byte only up to \377 (255). \477 would be 319, so just the
    // backslash goes and "477" stays. A lone \5 likewise gives "5", while \0, or \x without
    // digits, gives a zero byte.
    const Case cases[] = {
        {__LINE__, "\"\\101\"", "A", 6},
        {__LINE__, "\"\\x41\"", "A", 6},
        {__LINE__, "\"\\xff\"", "\xff", 6},
        {__LINE__, "\"\\x\"", std::string(1, '\0'), 4},
        {__LINE__, "\"\\0a\"", std::string(1, '\0'), 5},
        {__LINE__, "\"\\5\"", "5", 4},
        {__LINE__, "\"\\477\"", "477", 6},
        {__LINE__, "\"\\377\\400\"", "\xff" "400", 10},
        {__LINE__, "\"\\a\\b\\f\\n\\r\\t\\v\\?\\'\\\"\\\\\"", "\a\b\f\n\r\t\v?'\"\\", 24},
        {__LINE__, "\"a\" tail", "a", 3},
        {__LINE__, "\"open", "open", 5},
        {__LINE__, "\"end\\", "end\\", 5},
        {__LINE__, "\"\\\x01\"", "\x01", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The 'Z' filling makes a missing terminator visible, since stray letters would then
        // follow the result.
        std::string buffer(c.quoted.size() + 1, 'Z');
        cfg_unquote(buffer.data(), c.quoted.c_str());
        // Going through c_str() cuts both sides at the first zero byte, so the "\0a" row compares
        // as an empty string.
        EXPECT_EQ(std::string(buffer.c_str()), std::string(c.plain.c_str()));
        EXPECT_EQ(cfg_quoted_end(c.quoted.c_str()) - c.quoted.c_str(), c.end);
        const char* end = nullptr;
        EXPECT_EQ(take(cfg_copy_unquoted(c.quoted.c_str(), &end)), std::string(c.plain.c_str()));
        EXPECT_EQ(end - c.quoted.c_str(), c.end);
        // In place.
        std::string in_place = c.quoted;
        cfg_unquote(in_place.data(), in_place.data());
        EXPECT_EQ(std::string(in_place.c_str()), std::string(c.plain.c_str()));
    }
    const char* end = nullptr;
    // Text that does not start with a quote gives null, and the end stays at its start.
    EXPECT_EQ(cfg_copy_unquoted("plain", &end), nullptr);
    EXPECT_STREQ(end, "plain");
}

TEST(CfgScanTest, QuoteRoundTrips) {
    EXPECT_EQ(take(cfg_quote("a\tb")), "\"a\\tb\"");
    EXPECT_EQ(take(cfg_quote("\x01")), "\"\\\x01\"");
    EXPECT_EQ(take(cfg_quote("q\"'\\")), "\"q\\\"\\'\\\\\"");
    EXPECT_EQ(take(cfg_quote("\x1b")), "\"\x1b\"");
    EXPECT_EQ(take(cfg_quote("")), "\"\"");
    EXPECT_EQ(cfg_quote(nullptr), nullptr);
    std::string all;
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    // Covers every byte value but zero, which would end the C string, and undoes the quoting in
    // place.
    GenOwned quoted(cfg_quote(all.c_str()));
    std::string back(quoted.get());
    cfg_unquote(back.data(), back.data());
    EXPECT_EQ(std::string(back.c_str()), all);
}

TEST(CfgScanTest, Numbers) {
    struct Case {
        int line;
        const char* text;
        uint64_t number;
        int number_end;
        uint64_t hex;
        uint64_t size;
        int size_end;
    };
    // The same text is read three ways: "010" is 8 as a number or size but 0x10 in hex. K, M and G
    // count only for sizes, only in upper case and only after a digit, so "2K" is 2048 with end 2,
    // but "2k" is 2 with end 1.
    const Case cases[] = {
        {__LINE__, "42", 42, 2, 0x42, 42, 2},
        {__LINE__, "010", 8, 3, 0x10, 8, 3},
        {__LINE__, "0x1F", 31, 4, 31, 31, 4},
        {__LINE__, "2K", 2, 1, 0x2, 2048, 2},
        {__LINE__, "1M+", 1, 1, 1, 1 << 20, 2},
        {__LINE__, "3G", 3, 1, 3, 3ull << 30, 2},
        {__LINE__, "2k", 2, 1, 2, 2, 1},
        {__LINE__, "x", 0, 0, 0, 0, 0},
        {__LINE__, "K", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const char* end = nullptr;
        EXPECT_EQ(cfg_parse_number(c.text, &end), c.number);
        EXPECT_EQ(end - c.text, c.number_end);
        EXPECT_EQ(cfg_number_end(c.text) - c.text, c.number_end);
        EXPECT_EQ(cfg_parse_hex_number(c.text, nullptr), c.hex);
        EXPECT_EQ(cfg_parse_size_number(c.text, &end), c.size);
        EXPECT_EQ(end - c.text, c.size_end);
        EXPECT_EQ(cfg_size_number_end(c.text) - c.text, c.size_end);
    }
}

}  // namespace
