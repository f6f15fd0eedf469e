/*
 * Checks the helpers that cut text in place, match wildcards, take command words and URLs apart,
 * and classify characters for a lexer. Almost every test is a table of cases run in one loop, with
 * __LINE__ in each row so that SCOPED_TRACE names the failing one. Calls that do not fit a table,
 * such as those with NULL arguments, follow the loop. The tokenizers keep no state of their own
 * here: the caller carries the position from call to call through the next pointer.
 */
#include "shared/gen_tokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gen_owned.h"

namespace {

using Tokenizer = char* (*)(char*, const char*, char**);

// Runs a tokenizer to the end over a copy of text, the way callers loop:
// the next call gets the previous call's next pointer.
std::vector<std::string> tokens(Tokenizer fn, const char* text, const char* seps) {
    // The tokenizers take a writable char*, so a literal cannot be passed directly.
    std::string buffer = text;
    std::vector<std::string> out;
    char* at = buffer.data();
    // The guard ends the loop after 100 rounds if a tokenizer goes on answering tokens.
    for (int guard = 0; guard < 100; ++guard) {
        // The address 1 is a marker that is neither NULL nor a real position, so an untouched next
        // can be told from a cleared one.
        char* next = reinterpret_cast<char*>(1);
        char* token = fn(at, seps, &next);
        if (!token) {
            // A NULL buf leaves next alone; otherwise it is cleared.
            if (at) {
                // The second half covers gen_strsep on empty text, which answers NULL and leaves
                // next at the marker, as the direct call after the table shows.
                EXPECT_TRUE(next == nullptr || *at == '\0');
            }
            break;
        }
        out.emplace_back(token);
        EXPECT_NE(next, reinterpret_cast<char*>(1));
        at = next;
    }
    return out;
}

TEST(TokenizerTest, StrtokAndStrsep) {
    using V = std::vector<std::string>;
    struct Case {
        int line;
        Tokenizer fn;
        const char* text;
        const char* seps;
        V expected;
    };
    // gen_strtok skips runs of separators, while gen_strsep gives an empty token for each extra
    // one: ",,a,,b" is "a", "b" for the first and "", "", "a", "", "b" for the second. With no
    // separators at all, gen_strtok answers the whole text and gen_strsep answers nothing.
    const Case cases[] = {
        {__LINE__, gen_strtok, ",,a,,b", ",", V{"a", "b"}},
        {__LINE__, gen_strsep, ",,a,,b", ",", V{"", "", "a", "", "b"}},
        {__LINE__, gen_strtok, " a;b c ", "; ", V{"a", "b", "c"}},
        {__LINE__, gen_strsep, " a;b c", "; ", V{"", "a", "b", "c"}},
        {__LINE__, gen_strtok, "a.b-c:d", ".-:", V{"a", "b", "c", "d"}},
        {__LINE__, gen_strsep, "a.b-c:d", ".-:", V{"a", "b", "c", "d"}},
        {__LINE__, gen_strtok, "a,b", "", V{"a,b"}},
        {__LINE__, gen_strsep, "a,b", "", V{}},
        {__LINE__, gen_strtok, ",,,", ",", V{}},
        {__LINE__, gen_strtok, "", ",", V{}},
        {__LINE__, gen_strsep, "", ",", V{}},
        // A trailing separator leaves an empty rest, which ends the loop.
        {__LINE__, gen_strsep, "a,", ",", V{"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tokens(c.fn, c.text, c.seps), c.expected);
    }
    char* next = reinterpret_cast<char*>(1);
    EXPECT_EQ(gen_strtok(nullptr, ",", &next), nullptr);
    EXPECT_EQ(gen_strsep(nullptr, ",", &next), nullptr);
    char empty[] = "";
    EXPECT_EQ(gen_strsep(empty, ",", &next), nullptr);
    // None of the three calls above wrote to next, since their text was NULL or empty.
    EXPECT_EQ(next, reinterpret_cast<char*>(1));
    char text[] = "a,b";
    EXPECT_STREQ(gen_strtok(text, ",", nullptr), "a");
}

TEST(TokenizerTest, WildcardMatch) {
    struct Case {
        int line;
        const char* pattern;
        const char* text;
        int n;
        int case_sensitive;
        int expected;
    };
    // The number is how many characters of the text take part, so "ab" matches "abc" for 2 but not
    // for 3. A "*" may stand for nothing, a "?" needs one character. "[" and "{" differ by 32 just
    // as "A" and "a" do, so folding by that bit alone would wrongly match them.
    const Case cases[] = {
        {__LINE__, "a*c", "abbc", 4, 1, 1},
        {__LINE__, "A?C", "abc", 3, 0, 1},
        {__LINE__, "A?C", "abc", 3, 1, 0},
        {__LINE__, "*", "*ab", 3, 1, 0},  // the '*' meets a '*': a plain match only
        {__LINE__, "*", "x*ab", 4, 1, 1},
        {__LINE__, "ab", "abc", 2, 1, 1},
        {__LINE__, "ab", "abc", 3, 1, 0},
        {__LINE__, "abc", "ab", 2, 1, 0},
        {__LINE__, "", "", 0, 1, 1},
        {__LINE__, "*", "", 0, 1, 1},
        {__LINE__, "?", "", 0, 1, 0},
        {__LINE__, "a*b*c", "axxbyyc", 7, 1, 1},
        {__LINE__, "a*b*c", "axxbyy", 6, 1, 0},
        {__LINE__, "*.TXT", "notes.txt", 9, 0, 1},
        {__LINE__, "*.TXT", "notes.txt", 9, 1, 0},
        {__LINE__, "[", "{", 1, 0, 0},  // only letters fold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_wildcard_match(c.pattern, c.text, c.n, c.case_sensitive), c.expected);
    }
    EXPECT_EQ(gen_wildcard_match(nullptr, "a", 1, 1), 0);
}

TEST(TokenizerTest, SplitFirstWord) {
    struct Case {
        int line;
        const char* s;
        const char* word;
        const char* rest;  // nullptr: NULL rest
    };
    // The first unquoted space ends the word, even at the very start, where the word is empty. The
    // rest is NULL if no space was found and "" if nothing follows it. Quotes are dropped when
    // they enclose the whole word, pair by pair, but stay when they sit inside it, as in p"a b"q.
    const Case cases[] = {
        {__LINE__, "\"a b\" c", "a b", "c"},
        {__LINE__, "x", "x", nullptr},
        {__LINE__, "x y z", "x", "y z"},
        {__LINE__, "x ", "x", ""},
        {__LINE__, " x", "", "x"},
        {__LINE__, "a\\\"b c", "a\\\"b", "c"},        // \" does not open a quote
        {__LINE__, "\"a\\\" b\" c", "a\\\" b", "c"},  // nor close one
        {__LINE__, "a\\\\ b", "a\\\\", "b"},
        {__LINE__, "\"\"x\"\" y", "x", "y"},  // two pairs dropped
        {__LINE__, "\"\"", "", nullptr},
        {__LINE__, "\"", "\"", nullptr},
        {__LINE__, "p\"a b\"q r", "p\"a b\"q", "r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* word = nullptr;
        // A starting text that no row expects shows that rest is written, even when the result is
        // NULL.
        const char* rest = "unset";
        char* answer = gen_split_first_word(c.s, &word, &rest);
        // The answer and the word are the same pointer, so it is taken just once.
        EXPECT_EQ(answer, word);
        EXPECT_EQ(take(word), c.word);
        EXPECT_EQ(opt(rest), opt(c.rest));
    }
    EXPECT_EQ(gen_split_first_word("a b", nullptr, nullptr), nullptr);
}

TEST(TokenizerTest, UrlParts) {
    struct Case {
        int line;
        const char* s;
        int is_url;
        const char* scheme;
        const char* host;
        int path_offset;  // -1: NULL
    };
    const Case cases[] = {
        {__LINE__, "proto://node/p", 1, "proto", "node", 12},
        {__LINE__, "proto://node", 1, "proto", "node", 12},
        {__LINE__, "proto://", 1, "proto", "", 8},
        {__LINE__, "c:/x", 0, nullptr, nullptr, -1},
        {__LINE__, "a/b://c", 0, "a/b", "c", 7},
        {__LINE__, "a:b://c", 0, "a:b", "c", 7},
        {__LINE__, "://h/x", 1, "", "h", 4},
        {__LINE__, "plain", 0, nullptr, nullptr, -1},
        {__LINE__, nullptr, 0, nullptr, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_is_url(c.s), c.is_url);
        EXPECT_EQ(take(gen_url_scheme(c.s)), opt(c.scheme));
        EXPECT_EQ(take(gen_url_host(c.s)), opt(c.host));
        const char* path = gen_url_path(c.s);
        if (c.path_offset < 0) {
            EXPECT_EQ(path, nullptr);
        } else {
            // Comparing addresses shows that the path points into the input and is not a copy to
            // be freed.
            EXPECT_EQ(path, c.s + c.path_offset);
        }
    }
    size_t len = 99;
    EXPECT_EQ(gen_url_host_span("x", &len), nullptr);
    EXPECT_EQ(len, 99u);
    // The span is not cut off after the host, so the text runs on to "bc/d" and a caller needs the
    // length.
    EXPECT_STREQ(gen_url_host_span("a://bc/d", nullptr), "bc/d");
}

TEST(LexerClassTest, SimpleClasses) {
    struct Case {
        int line;
        int c;
        int blank, op, ident, simple;
    };
    // The four functions disagree on purpose-built rows: "|" is 9 as an operator but 3 as a simple
    // class, and "\r" is 3 there without being a blank. "$" counts as an identifier character and
    // "_" does not.
    const Case cases[] = {
        {__LINE__, 'a', 0, 0, 1, 0},
        {__LINE__, '7', 0, 0, 1, 0},
        {__LINE__, '$', 0, 0, 1, 0},
        {__LINE__, '_', 0, 0, 0, 0},
        {__LINE__, 0xE9, 0, 0, 1, 0},
        {__LINE__, -23, 0, 0, 1, 0},   // the same byte as a signed char
        {__LINE__, 0x120, 2, 0, 0, 2},  // only the low 8 bits count: a blank
        {__LINE__, '\t', 2, 0, 0, 2},
        {__LINE__, '\r', 0, 0, 0, 3},
        {__LINE__, 0, 0, 0, 0, -1},
        {__LINE__, '|', 0, 9, 0, 3},
        {__LINE__, ':', 0, 9, 0, 3},
        {__LINE__, '%', 0, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_is_blank_token(c.c), c.blank);
        EXPECT_EQ(gen_lex_operator_class(c.c), c.op);
        EXPECT_EQ(gen_is_ident_char(c.c), c.ident);
        EXPECT_EQ(gen_lex_simple_class(c.c), c.simple);
    }
}

TEST(LexerClassTest, CharClassInContext) {
    struct Case {
        int line;
        // The two flags switch on rules: escapes gives 8 to a backslash and to the character after
        // one, and comments gives 10 to the characters of comment marks. With the flag off, the
        // same characters fall back to their ordinary class.
        int prev, c, next, escapes, comments;
        int expected;
    };
    // Neighbours decide many rows. An apostrophe between letters is 1, as a letter is, but 13
    // before a space. An opening bracket directly followed by its partner is 12, and so is that
    // partner; otherwise "(", "{" and "[" give 5, 6 and 7, and a "+" or "." right after one takes
    // the same number.
    const Case cases[] = {
        {__LINE__, 'a', 0, 'b', 1, 1, 0},
        {__LINE__, '\\', 'x', ' ', 1, 0, 8},
        {__LINE__, 'a', '\\', ' ', 1, 0, 8},
        {__LINE__, '\\', 'x', ' ', 0, 0, 1},
        {__LINE__, ' ', 'x', ' ', 0, 0, 1},
        {__LINE__, 'x', '\n', ' ', 0, 0, 2},
        {__LINE__, 'a', '\'', 'b', 0, 0, 1},
        {__LINE__, 'a', '\'', ' ', 0, 0, 13},
        {__LINE__, ' ', '(', ')', 0, 0, 12},
        {__LINE__, ' ', '(', 'x', 0, 0, 5},
        {__LINE__, '/', '*', 'x', 0, 1, 10},
        {__LINE__, '/', '*', 'x', 0, 0, 13},
        {__LINE__, 'x', '/', '/', 0, 1, 10},
        {__LINE__, '*', '/', 'x', 0, 1, 10},
        {__LINE__, 'x', '/', 'x', 0, 1, 13},
        {__LINE__, 'x', ',', 'x', 0, 0, 4},
        {__LINE__, 'x', '-', 'x', 0, 0, 9},
        {__LINE__, 'x', ';', 'x', 0, 0, 3},
        {__LINE__, 'x', '_', 'x', 0, 0, 1},
        {__LINE__, '(', ')', 'x', 0, 0, 12},
        {__LINE__, '(', '+', 'x', 0, 0, 5},
        {__LINE__, ' ', '{', '}', 0, 0, 12},
        {__LINE__, ' ', '{', 'x', 0, 0, 6},
        {__LINE__, '{', '}', ' ', 0, 0, 12},
        {__LINE__, '{', '+', ' ', 0, 0, 6},
        {__LINE__, ' ', '[', ']', 0, 0, 12},
        {__LINE__, ' ', '[', 'x', 0, 0, 7},
        {__LINE__, '[', ']', ' ', 0, 0, 12},
        {__LINE__, '[', '.', ' ', 0, 0, 7},
        {__LINE__, ' ', ']', ' ', 0, 0, 13},
        {__LINE__, ' ', '+', ' ', 0, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_lex_char_class(c.prev, c.c, c.next, c.escapes, c.comments), c.expected);
    }
}

TEST(LexerClassTest, ChooseQuote) {
    struct Case {
        int line;
        const char* s;
        int expected;
    };
    // The answer is a character code, 34 for a double quote and 39 for a single one, or 0 for no
    // quoting. Text already wrapped in double quotes gets 39, but inner ones, as in say "x", still
    // get 34. Empty and NULL text are quoted too.
    const Case cases[] = {
        {__LINE__, "a b", 34},
        {__LINE__, "it's", 34},
        {__LINE__, "say \"x\"", 34},
        {__LINE__, "\"x\"", 39},
        {__LINE__, "`a b`", 0},
        {__LINE__, "", 34},
        {__LINE__, nullptr, 34},
        {__LINE__, "f(x)", 34},
        {__LINE__, "a;b", 34},
        {__LINE__, "plain", 0},
        {__LINE__, "'\"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_choose_quote(c.s), c.expected);
    }
}

}  // namespace
