/*
 * Tests the helpers that split a command line into an argument vector and edit it afterwards. A
 * vector is an array of separately allocated strings closed by NULL, with the count kept beside
 * it. The editing functions take the addresses of both, so after a call the caller must go on with
 * the updated pointer and count.
 */
#include "shared/libcxxutil/ut_argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/StringList.h"
#include "support/gen_owned.h"

namespace {

// Reads the entry behind the last word too, so argv needs count + 1 entries.
std::vector<std::string> words_of(char** argv, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr) << "vector must end with NULL";
    return out;
}

TEST(UtArgvSplit, QuotesBlanksBackslashesAndEscapes) {
    struct Case {
        int line;
        const char* text;
        bool dash;
        bool decode;
        std::vector<std::string> words;
    };
    // Without decoding, quotes are removed but backslashes stay: a backslash before a blank keeps
    // the word together and is itself kept, and C:\dir\x comes through whole. With decoding, \t
    // becomes a tab and an escaped blank a plain one. Quoted and bare pieces that touch form one
    // word, and "" is a word of its own. The dash goes to the first word only.
    const Case cases[] = {
        {__LINE__, "prog a b", false, false, {"prog", "a", "b"}},
        {__LINE__, "  \tprog\t a  ", false, false, {"prog", "a"}},
        {__LINE__, "", false, false, {}},
        {__LINE__, "   ", false, false, {}},
        {__LINE__, "'a b' \"c d\"", false, false, {"a b", "c d"}},
        {__LINE__, "\"it's\" 'say \"hi\"'", false, false, {"it's", "say \"hi\""}},
        {__LINE__, "x\"y z\"w", false, false, {"xy zw"}},
        {__LINE__, "\"\" e", false, false, {"", "e"}},
        {__LINE__, "a\\ b c\\\"d", false, false, {"a\\ b", "c\\\"d"}},
        {__LINE__, "C:\\dir\\x", false, false, {"C:\\dir\\x"}},
        {__LINE__, "a\\tb \"q\\\"x\"", false, true, {"a\tb", "q\"x"}},
        {__LINE__, "a\\ b", false, true, {"a b"}},
        {__LINE__, "'open quote", false, false, {"open quote"}},
        {__LINE__, "name x", true, false, {"-name", "x"}},
        {__LINE__, "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", false, false,
         {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int count = -1;
        char** argv = ut_argv_split(c.text, &count, c.dash, c.decode);
        EXPECT_EQ(words_of(argv, count), c.words);
        ut_argv_free(argv);
    }
}

TEST(UtArgvSplit, NullLineGivesEmptyVector) {
    int count = -1;
    // A null line still gives an allocated vector, holding just the NULL, which has to be freed.
    // The list variant below returns null when there are no words.
    char** argv = ut_argv_split(nullptr, &count, false, false);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(argv[0], nullptr);
    ut_argv_free(argv);
    EXPECT_EQ(ut_argv_split_to_list("", false), nullptr);
}

TEST(UtArgvEdit, InsertRemoveAndTakeOptionValue) {
    int count = 0;
    char** argv = ut_argv_split("prog -o out.txt file", &count, false, false);

    ut_argv_insert(&argv, &count, 1, "-v");
    // A position beyond the end is ignored and leaves the count alone.
    ut_argv_insert(&argv, &count, 99, "ignored");
    EXPECT_EQ(words_of(argv, count), (std::vector<std::string>{"prog", "-v", "-o", "out.txt", "file"}));

    const char* more[] = {"x", "y", nullptr};
    ut_argv_insert_all(&argv, &count, count, more);
    EXPECT_EQ(words_of(argv, count), (std::vector<std::string>{"prog", "-v", "-o", "out.txt", "file", "x", "y"}));

    // Takes out both the option and its value, so the second call finds nothing.
    EXPECT_EQ(take(ut_argv_take_option_value(&argv, &count, "-o")), "out.txt");
    EXPECT_EQ(take(ut_argv_take_option_value(&argv, &count, "-o")), std::nullopt);
    // An option without a successor is not taken.
    EXPECT_EQ(take(ut_argv_take_option_value(&argv, &count, "y")), std::nullopt);

    EXPECT_TRUE(ut_argv_remove_value(&argv, &count, "-v"));
    EXPECT_FALSE(ut_argv_remove_value(&argv, &count, "-v"));

    // Removal only unlinks the string. The pointer is saved first because the caller still owns
    // the string afterwards.
    char* removed = argv[1];
    ut_argv_remove(&argv, &count, 1);
    ut_argv_remove(&argv, &count, count);  // out of range: nothing
    EXPECT_EQ(take(removed), "file");
    EXPECT_EQ(words_of(argv, count), (std::vector<std::string>{"prog", "x", "y"}));

    char** copy = ut_argv_copy(argv, count);
    // The original goes first, so the check below would fail if the copy shared its strings.
    ut_argv_free(argv);
    EXPECT_EQ(words_of(copy, 3), (std::vector<std::string>{"prog", "x", "y"}));
    ut_argv_free(copy);
}

TEST(UtArgvEdit, SplitToListAndDashPrefix) {
    // The list variant has no decode flag and always decodes: \n arrives as a newline.
    StringList* list = ut_argv_split_to_list("a 'b c' d\\n", true);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> words;
    for (StringList::Node* n = list->head; n; n = n->next) words.emplace_back(n->value.c_str());
    EXPECT_EQ(words, (std::vector<std::string>{"-a", "b c", "d\n"}));
    delete list;

    char* s = gen_strdup("opt");
    // The address is passed because the longer text needs another byte, so the string may move.
    ut_dash_prefix(&s);
    EXPECT_EQ(take(s), "-opt");
}

}  // namespace
