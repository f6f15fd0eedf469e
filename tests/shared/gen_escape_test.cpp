/*
 * Checks the conversion between raw text and C-style escapes, with and without surrounding quotes.
 * gen_parse_escape is tested alone first, as a cursor that decodes one character and moves past
 * it. Fixed tables then cover whole-string escaping, quoting and their reverse, where null input
 * gives null and empty input gives an empty text. A seeded random test finally sends texts through
 * each pair and expects the same bytes back.
 */
#include "shared/gen_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/gen_owned.h"

namespace {

TEST(EscapeTest, ParseEscape) {
    struct Case {
        int line;
        const char* text;
        int value;
        int advance;
    };
    // The advance tells how much of the text belongs to the escape. "\08" stops after the 0
    // because 8 is no octal digit, so it yields 0 and moves 2. "\777" is 511 in octal but answers
    // 255, which keeps the value within a byte.
    const Case cases[] = {
        {__LINE__, "a", 'a', 1},
        {__LINE__, "\xE9", 0xE9, 1},
        {__LINE__, "\\101", 65, 4},
        {__LINE__, "\\1012", 65, 4},  // three octal digits at most
        {__LINE__, "\\777", 255, 4},
        {__LINE__, "\\08", 0, 2},
        {__LINE__, "\\x41z", 65, 4},
        {__LINE__, "\\x4", 4, 3},
        {__LINE__, "\\xaBc", 0xAB, 4},
        {__LINE__, "\\xg", 0, 2},
        {__LINE__, "\\q", 'q', 2},
        {__LINE__, "\\\"", '"', 2},
        {__LINE__, "\\'", '\'', 2},
        {__LINE__, "\\?", '?', 2},
        {__LINE__, "\\\\", '\\', 2},
        {__LINE__, "\\a", 7, 2},
        {__LINE__, "\\b", 8, 2},
        {__LINE__, "\\f", 12, 2},
        {__LINE__, "\\n", 10, 2},
        {__LINE__, "\\r", 13, 2},
        {__LINE__, "\\t", 9, 2},
        {__LINE__, "\\v", 11, 2},
        {__LINE__, "\\", 0, 1},  // on the terminator
        {__LINE__, "", 0, 0},    // stays on the terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The function moves this copy, so the distance from c.text is the number of characters
        // consumed.
        const char* cursor = c.text;
        EXPECT_EQ(gen_parse_escape(&cursor), c.value);
        EXPECT_EQ(cursor - c.text, c.advance);
    }
    EXPECT_EQ(gen_parse_escape(nullptr), 0);
    // Both a null cursor and a cursor holding null are accepted and answer 0.
    const char* null_text = nullptr;
    EXPECT_EQ(gen_parse_escape(&null_text), 0);
}

TEST(EscapeTest, EscapeAndQuote) {
    // Byte 1 before a "7" must become "\0017", since "\17" would be read back as the single value
    // 15. Before an "8" the short form is unambiguous. The literals are split because a C++ hex
    // escape would otherwise take in the following digit.
    expect_texts({
        {__LINE__, take(gen_escape_string("\t\"")), "\\t\\\""},
        {__LINE__, take(gen_quote_single("it's")), "'it\\'s'"},
        {__LINE__, take(gen_quote_string("a\"b\\c'")), "\"a\\\"b\\\\c\\'\""},
        {__LINE__, take(gen_quote_string("tab\there")), "\"tab\there\""},  // no control escapes
        {__LINE__, take(gen_escape_string("\n\r\x01\x02\x03\x07\x08\x0B\x0C")),
         "\\n\\r\\1\\2\\3\\a\\b\\v\\f"},
        {__LINE__, take(gen_escape_string("\x04\x0E\x1F\x7F\xE9?")), "\x04\x0E\x1F\x7F\xE9?"},
        // An octal digit after 1..3 gets the three-digit form.
        {__LINE__, take(gen_escape_string("\x01" "7\x02" "8")), "\\0017\\28"},
        {__LINE__, take(gen_escape_quote("x", '|', 0)), "|x|"},
        {__LINE__, take(gen_escape_quote("", '"', 1)), "\"\""},
        {__LINE__, take(gen_escape_string("")), ""},
        {__LINE__, take(gen_escape_string(nullptr)), nullptr},
        {__LINE__, take(gen_quote_string(nullptr)), nullptr},
    });
}

TEST(EscapeTest, UnescapeAndUnquote) {
    // Unescaped quotes of the opening kind vanish even inside the text, so "'x'y'" gives "xy".
    // With the last argument of gen_unescape at 0 a backslash is plain text and no longer protects
    // the quote after it, so "'a\'b'" gives "a\b". A lone backslash at the end is dropped when
    // escapes are resolved.
    expect_texts({
        {__LINE__, take(gen_unquote("\"a\\\"b\"")), "a\"b"},
        {__LINE__, take(gen_unquote("'x'y'")), "xy"},
        {__LINE__, take(gen_unquote("")), ""},
        {__LINE__, take(gen_unquote(nullptr)), nullptr},
        {__LINE__, take(gen_unquote("a\\tb")), "a\tb"},
        {__LINE__, take(gen_unquote("a\"b")), "a\"b"},  // no opening quote: kept
        {__LINE__, take(gen_unquote_single("'it\\'s'")), "it's"},
        {__LINE__, take(gen_unquote_double("\"x\" \"y\"")), "x y"},
        {__LINE__, take(gen_unescape_string("\\x41\\102\\n")), "AB\n"},
        {__LINE__, take(gen_unescape_string(nullptr)), nullptr},
        {__LINE__, take(gen_unescape("'a\\'b'", '\'', 0)), "a\\b"},
        {__LINE__, take(gen_unescape("a\\nb", 0, 0)), "a\\nb"},
        {__LINE__, take(gen_unescape("ab\\", 0, 1)), "ab"},
    });
}

TEST(EscapeTest, QuotingHelpers) {
    // The second argument of gen_quote_if_needed picks double quotes for 1 and single for 0. A
    // blank or a double quote calls for quoting, a tab does not. gen_strip_quotes resolves the
    // escaped quote inside double quotes but leaves it inside single ones.
    expect_texts({
        {__LINE__, take(gen_quote_if_needed("a b", 0)), "'a b'"},
        {__LINE__, take(gen_quote_if_needed("a b", 1)), "\"a b\""},
        {__LINE__, take(gen_quote_if_needed("a\"b", 1)), "\"a\\\"b\""},
        {__LINE__, take(gen_quote_if_needed("ab", 1)), "ab"},
        {__LINE__, take(gen_quote_if_needed("a\tb", 0)), "a\tb"},
        {__LINE__, take(gen_quote_if_needed(nullptr, 1)), nullptr},
        {__LINE__, take(gen_strip_quotes("'a\\'b'")), "a\\'b"},
        {__LINE__, take(gen_strip_quotes("'ab")), "ab"},
        {__LINE__, take(gen_strip_quotes("'")), ""},
        {__LINE__, take(gen_strip_quotes("\"a\\\"b\"")), "a\"b"},
        {__LINE__, take(gen_strip_quotes("ab'")), "ab'"},
        {__LINE__, take(gen_strip_quotes(nullptr)), nullptr},
    });
    EXPECT_EQ(gen_needs_quotes("a b"), 1);
    EXPECT_EQ(gen_needs_quotes("a\"b"), 1);
    EXPECT_EQ(gen_needs_quotes("a'b\t"), 0);
    EXPECT_EQ(gen_needs_quotes(nullptr), 0);
}

// Escaping then resolving gives back every text without NUL bytes, and
// quoting then unquoting gives it back too.
TEST(EscapeTest, RoundTrips) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(9);
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        size_t n = rng() % 12;
        for (size_t i = 0; i < n; ++i) {
            // A quarter of the characters are random bytes from 1 to 255, and a quarter come from
            // the 14 that matter most: octal digits, quotes, the backslash and bytes 1 to 3. That
            // mix often puts a digit right after an octal escape.
            int pick = static_cast<int>(rng() % 4);
            s += pick == 0 ? static_cast<char>(1 + rng() % 255) : pick == 1 ? "01234567\"'\\\x01\x02\x03"[rng() % 14]
                                                                            : static_cast<char>('a' + rng() % 26);
        }
        SCOPED_TRACE(s);
        GenOwned escaped(gen_escape_string(s.c_str()));
        ASSERT_EQ(take(gen_unescape_string(escaped.get())), s);
        GenOwned quoted(gen_quote_string(s.c_str()));
        ASSERT_EQ(take(gen_unquote(quoted.get())), s);
        GenOwned single(gen_quote_single(s.c_str()));
        // gen_unquote takes the kind of quote from the first character, so it also undoes
        // gen_quote_single.
        ASSERT_EQ(take(gen_unquote(single.get())), s);
    }
}

}  // namespace
