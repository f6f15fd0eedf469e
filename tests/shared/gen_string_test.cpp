#include "shared/gen_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "support/gen_owned.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringClassTest, CharacterClasses) {
    struct Case {
        int line;
        int (*fn)(int);
        int c;
        int expected;
    };
    const Case cases[] = {
        {__LINE__, gen_isspace, ' ', 1},
        {__LINE__, gen_isspace, '\f', 1},
        {__LINE__, gen_isspace, '\r', 1},
        {__LINE__, gen_isspace, '\v', 0},
        {__LINE__, gen_isspace, 0xA0, 0},
        {__LINE__, gen_isblank, '\t', 1},
        {__LINE__, gen_isblank, '\n', 0},
        {__LINE__, gen_isalnum, 'z', 1},
        {__LINE__, gen_isalnum, '_', 0},
        {__LINE__, gen_isalnum, 0xE9, 0},
        {__LINE__, gen_isupper, 'Q', 1},
        {__LINE__, gen_isupper, 'q', 0},
        {__LINE__, gen_is_slash, '\\', 1},
        {__LINE__, gen_is_slash, 0x12F, 1},  // narrowed to '/'
        {__LINE__, gen_is_slash, ':', 0},
        {__LINE__, gen_is_separator_char, ';', 1},
        {__LINE__, gen_is_separator_char, ' ', 1},
        {__LINE__, gen_is_separator_char, static_cast<char>(0x80), 1},
        {__LINE__, gen_is_separator_char, 127, 1},
        {__LINE__, gen_is_separator_char, '~', 0},
        {__LINE__, gen_is_separator_char, ',', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.fn(c.c), c.expected);
    }
}

TEST(StringClassTest, StringClasses) {
    struct Case {
        int line;
        int (*fn)(const char*);
        const char* s;
        int expected;
    };
    const Case cases[] = {
        {__LINE__, gen_is_blank_string, "", 1},
        {__LINE__, gen_is_blank_string, " \t ", 1},
        {__LINE__, gen_is_blank_string, " \n", 0},
        {__LINE__, gen_is_blank_string, nullptr, 0},
        {__LINE__, gen_utf8_bom_length, "\xEF\xBB\xBFx", 3},
        {__LINE__, gen_utf8_bom_length, "\xEF\xBB", 0},
        {__LINE__, gen_utf8_bom_length, nullptr, 0},
        {__LINE__, gen_letter_case, "abc1", 1},
        {__LINE__, gen_letter_case, "ABC", 0},
        {__LINE__, gen_letter_case, "Ab", 2},
        {__LINE__, gen_letter_case, "123", 3},
        {__LINE__, gen_letter_case, "\xC4\xE4", 3},
        {__LINE__, gen_letter_case, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.fn(c.s), c.expected);
    }
    EXPECT_EQ(gen_strlen("abcd"), 4);
}

TEST(StringCompareTest, EqualityAndOrdering) {
    struct Case {
        int line;
        const char* a;
        const char* b;
        int n;  // for the n forms
        int equal_cs, equal, nequal_cs, nequal;
        int cmp, casecmp, ncmp, ncasecmp;  // signs
    };
    const Case cases[] = {
        {__LINE__, nullptr, nullptr, 5, 1, 1, 1, 1, 0, 0, 0, 0},
        {__LINE__, nullptr, "", 5, 0, 0, 0, 0, 0, 0, 0, 0},
        {__LINE__, "", nullptr, 5, 0, 0, 0, 0, 0, 0, 0, 0},
        {__LINE__, "ABC", "abc", 3, 0, 1, 0, 1, -1, 0, -1, 0},
        {__LINE__, "a", "ab", 5, 0, 0, 0, 0, -1, -1, -1, -1},
        {__LINE__, "a", "ab", 1, 0, 0, 1, 1, -1, -1, 0, 0},
        {__LINE__, "abc", "abd", 2, 0, 0, 1, 1, -1, -1, 0, 0},
        {__LINE__, "x", "y", 0, 0, 0, 1, 1, -1, -1, 0, 0},
        // High bytes are not folded and order below ASCII in the signed forms.
        {__LINE__, "\xC4", "\xE4", 1, 0, 0, 0, 0, -1, -1, -1, -1},
        {__LINE__, "\x80", "a", 1, 0, 0, 0, 0, 1, -1, -1, -1},
        // The shorter text is the smaller from either side.
        {__LINE__, "", "\x80", 1, 0, 0, 0, 0, -1, -1, -1, -1},
        {__LINE__, "\x80", "", 1, 0, 0, 0, 0, 1, 1, 1, 1},
        {__LINE__, "_", "A", 1, 0, 0, 0, 0, 1, -1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_strequal_cs(c.a, c.b), c.equal_cs);
        EXPECT_EQ(gen_strequal(c.a, c.b), c.equal);
        EXPECT_EQ(gen_strnequal_cs(c.a, c.b, static_cast<uint64_t>(c.n)), c.nequal_cs);
        EXPECT_EQ(gen_strnequal(c.a, c.b, static_cast<uint64_t>(c.n)), c.nequal);
        EXPECT_EQ(sign(gen_strcmp(c.a, c.b)), c.cmp);
        EXPECT_EQ(gen_strcasecmp(c.a, c.b), c.casecmp);
        EXPECT_EQ(gen_strncmp(c.a, c.b, c.n), c.ncmp);
        EXPECT_EQ(gen_strncasecmp(c.a, c.b, c.n), c.ncasecmp);
    }
    EXPECT_EQ(gen_strncmp("x", "y", -3), 0);
    EXPECT_EQ(gen_strncasecmp("x", "y", -3), 0);
}

// Random texts over letters of both cases, punctuation and high bytes: the
// three-way comparisons must be valid sort orderings (antisymmetric and
// transitive), which a sort and a pairwise check of its result show.
TEST(StringCompareTest, ThreeWayComparisonsAreOrderings) {
    std::mt19937 rng(7);
    const char alphabet[] = "aAbB_[\x80\xC4\xE4\xFF";
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        int len = static_cast<int>(rng() % 4);
        for (int k = 0; k < len; ++k) s += alphabet[rng() % (sizeof alphabet - 1)];
        texts.push_back(s);
    }
    using Cmp = int (*)(const std::string&, const std::string&);
    const Cmp comparators[] = {
        [](const std::string& a, const std::string& b) { return gen_strcasecmp(a.c_str(), b.c_str()); },
        [](const std::string& a, const std::string& b) { return gen_strncmp(a.c_str(), b.c_str(), 2); },
        [](const std::string& a, const std::string& b) { return gen_strncasecmp(a.c_str(), b.c_str(), 3); },
    };
    for (Cmp cmp : comparators) {
        for (const auto& a : texts) {
            for (const auto& b : texts) ASSERT_EQ(cmp(a, b), -cmp(b, a)) << a << " / " << b;
        }
        std::vector<std::string> sorted = texts;
        std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return cmp(a, b) < 0; });
        for (size_t i = 0; i < sorted.size(); ++i) {
            for (size_t j = i + 1; j < sorted.size(); ++j) ASSERT_LE(cmp(sorted[i], sorted[j]), 0);
        }
    }
}

TEST(StringCompareTest, PrefixAndSuffix) {
    struct Case {
        int line;
        const char* s;
        const char* affix;
        int n;
        int prefix, nprefix, prefix_nocase, nprefix_nocase, suffix;
    };
    const Case cases[] = {
        {__LINE__, nullptr, nullptr, 1, 1, 1, 1, 1, 1},
        {__LINE__, nullptr, "a", 1, 0, 0, 0, 0, 0},
        {__LINE__, "abc", nullptr, 1, 1, 1, 1, 1, 1},
        {__LINE__, "abc", "", 1, 1, 1, 1, 1, 1},
        {__LINE__, "abc", "ab", 1, 1, 1, 1, 1, 0},
        {__LINE__, "abc", "aX", 1, 0, 1, 0, 1, 0},
        {__LINE__, "abc", "AB", 2, 0, 0, 1, 1, 0},
        {__LINE__, "abc", "abcd", 3, 0, 1, 0, 1, 0},
        {__LINE__, "abc", "Xbc", 0, 0, 1, 0, 1, 0},
        {__LINE__, "abc", "bc", 9, 0, 0, 0, 0, 1},
        {__LINE__, "abc", "BC", 9, 0, 0, 0, 0, 0},
        {__LINE__, "bc", "abc", 9, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_strprefix(c.s, c.affix), c.prefix);
        EXPECT_EQ(gen_strnprefix(c.s, c.affix, c.n), c.nprefix);
        EXPECT_EQ(gen_strprefix_nocase(c.s, c.affix), c.prefix_nocase);
        EXPECT_EQ(gen_strnprefix_nocase(c.s, c.affix, c.n), c.nprefix_nocase);
        EXPECT_EQ(gen_strsuffix(c.s, c.affix), c.suffix);
    }
}

TEST(StringSearchTest, Searches) {
    using Search = char* (*)(const char*, const char*);
    struct Case {
        int line;
        Search fn;
        const char* text;
        const char* needle;
        int offset;  // -1: NULL
    };
    const char* abab = "abAB";
    const Case cases[] = {
        {__LINE__, gen_strstr, "abc", "", -1},
        {__LINE__, gen_strstr, "abcbc", "bc", 1},
        {__LINE__, gen_strstr, "abc", "C", -1},
        {__LINE__, gen_strstr, nullptr, "a", -1},
        {__LINE__, gen_strstr, "a", nullptr, -1},
        {__LINE__, gen_strcasestr, "abc", "", 0},
        {__LINE__, gen_strcasestr, "", "", -1},
        {__LINE__, gen_strcasestr, "xaBc", "Bc", 2},
        {__LINE__, gen_strcasestr, "xABC", "bc", 2},
        {__LINE__, gen_strcasestr, "ab", "abc", -1},
        {__LINE__, gen_strcasestr, nullptr, "", -1},
        {__LINE__, gen_strrstr, "abc", "", 3},
        {__LINE__, gen_strrstr, "abcbc", "bc", 3},
        {__LINE__, gen_strrstr, "bc", "bc", 0},
        {__LINE__, gen_strrstr, "b", "bc", -1},
        {__LINE__, gen_strrstr, abab, "AB", 2},
        {__LINE__, gen_strrstr, abab, "ab", 0},
        {__LINE__, gen_strrcasestr, abab, "ab", 2},
        {__LINE__, gen_strrcasestr, "", "", 0},
        {__LINE__, gen_strrcasestr, nullptr, "", -1},
        {__LINE__, gen_strrcasestr, "\xC4x", "\xE4X", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* found = c.fn(c.text, c.needle);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, c.text + c.offset);
        }
    }
}

TEST(StringCopyTest, Copies) {
    EXPECT_EQ(take(gen_strdup("abc")), "abc");
    EXPECT_EQ(take(gen_strdup(nullptr)), std::nullopt);
    EXPECT_EQ(take(gen_strndup("abc", 10)), "abc");
    EXPECT_EQ(take(gen_strndup("abc", 2)), "ab");
    EXPECT_EQ(take(gen_strndup("abc", static_cast<uint64_t>(-1))), std::nullopt);
    EXPECT_EQ(take(gen_strndup(nullptr, 3)), std::nullopt);
    EXPECT_EQ(take(gen_strlower("AbZ@[\xC4")), "abz@[\xC4");
    EXPECT_EQ(take(gen_strupper("aBz`{\xE4")), "ABZ`{\xE4");
    EXPECT_EQ(take(gen_strlower(nullptr)), std::nullopt);
    EXPECT_EQ(take(gen_strupper(nullptr)), std::nullopt);
}

// Counts releases through the free hook for one test.
class FreeCounter : public ::testing::Test {
protected:
    static inline int frees = 0;
    void SetUp() override {
        frees = 0;
        saved_ = gen_free_hook;
        gen_free_hook = [](void* p) {
            ++frees;
            gen_free(p);
        };
    }
    void TearDown() override { gen_free_hook = saved_; }

private:
    gen_free_fn saved_ = nullptr;
};

TEST_F(FreeCounter, FreeFormsReleaseTheirFirstArgumentAfterCopying) {
    // The source may be the very string being released.
    char* s = gen_strdup("ab");
    s = gen_strdup_free(s, s);
    EXPECT_EQ(frees, 1);
    s = gen_strndup_free(s, s, 1);
    EXPECT_EQ(frees, 2);
    EXPECT_STREQ(s, "a");
    s = gen_strcat2_free(s, "b");
    s = gen_strcat3_free(s, s, "c");
    s = gen_strncat2_free(s, "defg", 2);
    s = gen_strjoin_char_free(s, '/', "x");
    s = gen_strcat4_free(s, "1", nullptr, "2");
    s = gen_strcat5_free(s, "", "", "", "3");
    s = gen_strcat6_free(s, "", "", "", "", "4");
    s = gen_strcat7_free(s, "", "", "", "", "", "5");
    s = gen_strcat8_free(s, "", "", "", "", "", "", "6");
    s = gen_strcat9_free(s, "", "", "", "", "", "", "", "7");
    s = gen_strcat_int_free(s, -8);
    s = gen_strjoin_char_long_free(s, ':', 9000000000L);
    EXPECT_EQ(frees, 14);
    EXPECT_STREQ(s, "ababcde/x1234567-8:9000000000");
    gen_free_hook(s);
    // A NULL first argument is not released.
    EXPECT_EQ(take(gen_strcat2_free(nullptr, "z")), "z");
    EXPECT_EQ(frees, 16);
}

TEST_F(FreeCounter, Replace) {
    char* slot = gen_strdup("old");
    char* held = slot;
    gen_strreplace(&slot, held);  // the very pointer: nothing happens
    EXPECT_EQ(slot, held);
    EXPECT_EQ(frees, 0);
    gen_strreplace(&slot, "new");
    EXPECT_STREQ(slot, "new");
    EXPECT_EQ(frees, 1);
    gen_strnreplace(&slot, slot + 1, 1);  // copied before the release
    EXPECT_STREQ(slot, "e");
    gen_strreplace(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    gen_strreplace(nullptr, "x");
    gen_strnreplace(nullptr, "x", 1);
}

TEST(StringBuildTest, Builders) {
    const char* n = nullptr;
    expect_texts({
        {__LINE__, take(gen_strcat2("a", "b")), "ab"},
        {__LINE__, take(gen_strcat2("", nullptr)), nullptr},
        {__LINE__, take(gen_strcat2("", "")), ""},
        {__LINE__, take(gen_strcat2("a", nullptr)), "a"},
        {__LINE__, take(gen_strcat2(nullptr, "b")), "b"},
        {__LINE__, take(gen_strncat2("a", "bcd", 2)), "abc"},
        {__LINE__, take(gen_strncat2("a", "bcd", 9)), "abcd"},
        {__LINE__, take(gen_strncat2("a", "bcd", 0)), "a"},
        {__LINE__, take(gen_strncat2("a", nullptr, 3)), "a"},
        {__LINE__, take(gen_strncat2("", "bcd", 2)), "bc"},
        {__LINE__, take(gen_strncat2(nullptr, "bcd", -1)), nullptr},
        {__LINE__, take(gen_strcat3("a", "", "c")), "ac"},
        {__LINE__, take(gen_strcat3("a", n, "c")), "ac"},
        {__LINE__, take(gen_strcat3(n, "b", "c")), "bc"},
        {__LINE__, take(gen_strcat3("a", "b", n)), "ab"},
        {__LINE__, take(gen_strcat3(n, n, n)), nullptr},
        {__LINE__, take(gen_strjoin_char("", '/', "x")), "/x"},
        {__LINE__, take(gen_strjoin_char("a", 0, "b")), "ab"},
        {__LINE__, take(gen_strjoin_char(n, '/', "b")), "b"},
        {__LINE__, take(gen_strjoin_char("a", '/', n)), "a"},
        {__LINE__, take(gen_strjoin_char("a", '/', "")), "a/"},
        {__LINE__, take(gen_strcat4(n, n, n, n)), ""},
        {__LINE__, take(gen_strcat5("1", n, "3", "", "5")), "135"},
        {__LINE__, take(gen_strcat6("1", "2", "3", "4", "5", "6")), "123456"},
        {__LINE__, take(gen_strcat7("1", "2", "3", "4", "5", "6", "7")), "1234567"},
        {__LINE__, take(gen_strcat8("1", "2", "3", "4", "5", "6", "7", "8")), "12345678"},
        {__LINE__, take(gen_strcat9("1", "2", "3", "4", "5", "6", "7", "8", "9")), "123456789"},
        {__LINE__, take(gen_strcat_int("n=", -2147483647 - 1)), "n=-2147483648"},
        {__LINE__, take(gen_strcat_int(n, 0)), "0"},
        {__LINE__, take(gen_strjoin_char_long("n", '=', -5L)), "n=-5"},
        {__LINE__, take(gen_strjoin_char_long(n, '=', 5L)), "5"},
    });
}

TEST(StringHashTest, Hashes) {
    // Values of an independent model of the hash step.
    EXPECT_EQ(gen_hash_padded("abc", 3), 0x6e171b88);
    EXPECT_EQ(gen_hash_padded("abc      ", 9), 0x6e171b88);
    EXPECT_EQ(gen_hash_padded("\xFF\x80hello world", 13), 0x73955f88);
    EXPECT_EQ(gen_hash_sampled("abcdefghijklmnopqrst", 20), 0x5397ffbd);
    EXPECT_EQ(gen_hash_sampled("ab", 2), 0x2dd2d350);
    // Only the sampled characters count.
    EXPECT_EQ(gen_hash_sampled("abcdeXghijklmnopqrst", 20), 0x5397ffbd);
    EXPECT_NE(gen_hash_sampled("abcdefghiXklmnopqrst", 20), 0x5397ffbd);
    // Neither reads past the length.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(gen_hash_padded(unterminated, 3), 0x6e171b88);
    EXPECT_GE(gen_hash_sampled(unterminated, 4), 0);
    EXPECT_EQ(gen_hash_padded(nullptr, 5), gen_hash_padded("", 0));
}

}  // namespace
