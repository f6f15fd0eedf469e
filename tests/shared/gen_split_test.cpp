#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_split.h"
#include "support/gen_owned.h"

namespace {

// Takes over an array of new strings of n entries (freed here).
std::vector<std::string> take_array(char** array, int n, bool terminated = true) {
    std::vector<std::string> out;
    if (!array) return out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(array[i]);
        gen_free_hook(array[i]);
    }
    if (terminated) {
        EXPECT_EQ(array[n], nullptr);
    }
    gen_free_hook(array);
    return out;
}

using Strings = std::vector<std::string>;

TEST(GenSplit, TokensAndFields) {
    char* next = nullptr;
    const char* s = "  abc  def";
    EXPECT_EQ(take(gen_next_field(s, " \t", 2, &next, 0)), "abc");
    EXPECT_STREQ(next, "def");
    EXPECT_EQ(take(gen_next_field("\"a b\" c", " \t", 2, &next, 1)), "a b");
    EXPECT_STREQ(next, "c");
    EXPECT_EQ(take(gen_next_field("\"a \\\"b\" c", " \t", 2, &next, 0)), "\"a \\\"b\"");
    EXPECT_EQ(take(gen_next_field("\"a\\tb\"", " \t", -1, &next, 1)), "a\tb");
    EXPECT_EQ(take(gen_next_word("  w1  w2", &next)), "w1");
    EXPECT_STREQ(next, "w2");

    const char* comma = ",x";
    EXPECT_EQ(take(gen_next_token(comma, ",", 1, &next, 0)), ",");
    EXPECT_EQ(next, comma + 1);
    const char* crlf = "ab\r\ncd";
    EXPECT_EQ(take(gen_next_token(crlf, " \t", 2, &next, 0)), "ab");
    EXPECT_EQ(next, crlf + 2);
    // Only the first nseps characters of seps count.
    EXPECT_EQ(take(gen_next_token("a;b,c", ",;", 1, &next, 0)), "a;b");
    EXPECT_EQ(gen_next_token("", " ", 1, &next, 0), nullptr);
    EXPECT_EQ(gen_next_field(nullptr, " ", 1, &next, 0), nullptr);
    EXPECT_EQ(gen_token_end(nullptr, " ", 1), nullptr);
    const char* open = "\"abc\\";
    EXPECT_EQ(gen_token_end(open, " ", 1), open + 5);  // unclosed: to the end
}

TEST(GenSplit, Numbers) {
    struct Case {
        int line;
        const char* text;
        uint32_t value;
        char failed;
        int next;  // offset of *next
    };
    const Case cases[] = {
        {__LINE__, "  42u  ", 42, 0, 7},
        {__LINE__, "42x", 42, 1, 2},
        {__LINE__, "abc", 0, 1, 0},
        {__LINE__, "0x10UL rest", 16, 0, 7},
        {__LINE__, "7\r\n", 7, 0, 1},
        {__LINE__, "  ", 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* next = nullptr;
        char failed = 9;
        EXPECT_EQ(gen_next_number(c.text, " ", 1, &next, &failed), c.value);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(next, c.text + c.next);
    }
    char failed = 0;
    EXPECT_EQ(gen_next_number(nullptr, " ", 1, nullptr, &failed), 0u);
    EXPECT_EQ(failed, 1);
}

TEST(GenSplit, SplitAndJoin) {
    int n = -1;
    EXPECT_EQ(take_array(gen_split_char("a,,b,", ',', &n), 4), (Strings{"a", "", "b", ""}));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(take_array(gen_split_char("", ',', &n), 1), (Strings{""}));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(take_array(gen_split_chars("a b;c", " ;", &n), 3), (Strings{"a", "b", "c"}));

    char a[] = "a";
    char b[] = "b";
    char* items[] = {a, b, nullptr};
    EXPECT_EQ(take(gen_join_strings(items, 2, ", ", 1)), "a, b, ");
    EXPECT_EQ(take(gen_join_strings(items, -1, "+", 0)), "a+b");
    EXPECT_EQ(gen_join_strings(items, 0, ",", 0), nullptr);
    EXPECT_EQ(gen_join_strings(nullptr, 2, ",", 0), nullptr);

    EXPECT_EQ(take(gen_strip_quote_pair("'x'", 0)), "x");
    EXPECT_EQ(take(gen_strip_quote_pair("\"x'", 0)), "\"x'");
    EXPECT_EQ(take(gen_strip_quote_pair("\"", '"')), "\"");
    EXPECT_EQ(take(gen_strip_quote_pair("\"\"", '"')), "");
    EXPECT_EQ(gen_strip_quote_pair(nullptr, '"'), nullptr);
}

TEST(GenSplit, WrapLinesAndTexts) {
    struct Case {
        int line;
        const char* text;
        int first;
        int width;
        uint8_t skip;
        Strings pieces;
    };
    const Case cases[] = {
        {__LINE__, "aaa bbb ccc", 4, 4, 1, {"aaa", "bbb", "ccc"}},
        {__LINE__, "aaa bbb ccc", 4, 4, 0, {"aaa", " ", "bbb", " ", "ccc"}},
        {__LINE__, "aaa bbb ccc", 8, 8, 1, {"aaa bbb", "ccc"}},
        {__LINE__, "aaa bbb ccc", 7, 7, 1, {"aaa ", "bbb ", "ccc"}},
        {__LINE__, "abcdefghij k", 4, 4, 1, {"abcdefghij", "k"}},
        {__LINE__, "aa bb cc dd", 3, 6, 1, {"aa", "bb cc", "dd"}},
        {__LINE__, "x   ", 2, 2, 1, {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int n = -1;
        char** pieces = gen_wrap_line(c.text, c.first, c.width, nullptr, 2, c.skip, &n);
        EXPECT_EQ(n, static_cast<int>(c.pieces.size()));
        EXPECT_EQ(take_array(pieces, n), c.pieces);
    }
    int n = -1;
    EXPECT_EQ(gen_wrap_line("", 4, 4, nullptr, 2, 1, &n), nullptr);
    EXPECT_EQ(n, 0);

    char** lines = gen_wrap_text("aaa bbb\r\n\nccc", 4, 4, nullptr, -1, 1, &n);
    EXPECT_EQ(take_array(lines, n, false), (Strings{"aaa", "bbb", "", "", "ccc"}));
}

TEST(GenSplit, SplitCommand) {
    int n = -1;
    char** args = nullptr;
    EXPECT_EQ(take(gen_split_command("cmd  a \"b c\"  d ", &n, &args, nullptr, nullptr, 1)), "cmd");
    EXPECT_EQ(take_array(args, n), (Strings{"a", "b c", "d"}));

    EXPECT_EQ(take(gen_split_command("\"x y\" \"a\\tb\"", &n, &args, nullptr, nullptr, 0)), "x y");
    EXPECT_EQ(take_array(args, n), (Strings{"a\\tb"}));

    EXPECT_EQ(take(gen_split_command("only", &n, &args, nullptr, nullptr, 1)), "only");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(args, nullptr);

    EXPECT_EQ(take(gen_split_command("c x y", &n, nullptr, nullptr, nullptr, 1)), "c");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(gen_split_command(nullptr, &n, &args, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(args, nullptr);
}

TEST(GenSplit, LinesColumnsAndTabs) {
    int column = -1;
    EXPECT_EQ(gen_line_column("ab\ncd", 4, &column), 1);
    EXPECT_EQ(column, 1);
    EXPECT_EQ(gen_line_column("a\nb\nccc", -1, &column), 2);
    EXPECT_EQ(column, 3);
    EXPECT_EQ(gen_line_column(nullptr, 3, &column), 0);
    EXPECT_EQ(column, 0);

    EXPECT_EQ(gen_display_column("\tx", -1, 2, 8), 9);
    EXPECT_EQ(gen_display_column("ab\tx", -1, 3, 4), 4);
    EXPECT_EQ(gen_display_column("ab\tx", 1, 3, 4), 1);
    EXPECT_EQ(gen_display_column("ab", -1, 5, 1), 5);
    EXPECT_EQ(gen_column_to_index("\tx", -1, 4, 8, 1), 0);
    EXPECT_EQ(gen_column_to_index("\tx", -1, 4, 8, 0), 1);
    EXPECT_EQ(gen_column_to_index("\tx", -1, 8, 8, 0), 1);
    EXPECT_EQ(gen_column_to_index("abcdef", -1, 4, 8, 0), 4);
    EXPECT_EQ(gen_column_to_index("ab", -1, 9, 8, 0), 2);

    EXPECT_EQ(take(gen_expand_tabs("a\tb", 4, 0)), "a   b");
    EXPECT_EQ(take(gen_expand_tabs("a\tb", 4, 1)), "a\tb");
    EXPECT_EQ(take(gen_expand_tabs(" \tx\ty", 4, 1)), "    x\ty");
    EXPECT_EQ(take(gen_expand_tabs("\t\tx", 2, 0)), "    x");
    EXPECT_EQ(take(gen_expand_tabs("a\tb", -1, 0)), "a\tb");
    EXPECT_EQ(take(gen_expand_tabs("a\tb", 0, 0)), "ab");
    EXPECT_EQ(gen_expand_tabs(nullptr, 4, 0), nullptr);
}

TEST(GenSplit, BoolWordsAndPathChars) {
    struct Case {
        int line;
        const char* text;
        int value;
    };
    const Case cases[] = {
        {__LINE__, "  Yes", 1}, {__LINE__, "OFF", 0},  {__LINE__, "0x10", 1}, {__LINE__, "2x", -1},
        {__LINE__, "", 0},      {__LINE__, "yes ", -1}, {__LINE__, "T", 1},   {__LINE__, "n", 0},
        {__LINE__, "0", 0},     {__LINE__, nullptr, -1}, {__LINE__, "maybe", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_parse_bool(c.text), c.value);
    }
    for (char c : std::string("./:\\_$aZ9")) EXPECT_EQ(gen_is_path_char(c), 1) << c;
    EXPECT_EQ(gen_is_path_char(0xC3), 1);
    for (char c : std::string(" -\"*")) EXPECT_EQ(gen_is_path_char(c), 0) << c;
    EXPECT_EQ(gen_is_path_char(0), 0);
}

}  // namespace
