/*
 * Exercises SharedString, whose copies share one counted block until one of them is written to,
 * and gen_asprintf, which formats into a block that the caller frees. Beside the visible text, the
 * tests read the memory just before the characters through header_word and room, so they depend on
 * the exact layout of the plain and the growable representation. Comparing c_str() pointers shows
 * whether a call shared, kept or replaced a block.
 */
#include "shared/libcxxutil/SharedString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "support/capture_stderr.h"

namespace {

// The header word just before the characters: count * 32 + header size.
uint64_t header_word(const SharedString& s) {
    uint64_t word = 0;
    std::memcpy(&word, s.c_str() - 8, sizeof word);
    return word;
}

// Room of a growable representation: from the text to the end of the block.
int64_t room(const SharedString& s) {
    char* capacity_end = nullptr;
    // Holds only for a growable text, whose header is 24 bytes. A plain one has just 8 bytes
    // before its characters, so this read would start outside its block.
    std::memcpy(&capacity_end, s.c_str() - 16, sizeof capacity_end);
    return capacity_end - s.c_str();
}

TEST(SharedString, NullAndEmptyAreStaticAndDistinct) {
    SharedString null_string;
    SharedString empty("");
    SharedString from_null(static_cast<const char*>(nullptr));
    EXPECT_EQ(null_string.length(), 0);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_TRUE(null_string == empty);
    EXPECT_TRUE(null_string.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(from_null.isNull());
    EXPECT_EQ(null_string.c_str(), from_null.c_str());
    EXPECT_EQ(SharedString("", 3).c_str(), empty.c_str());
    EXPECT_TRUE(SharedString(nullptr, 3).isNull());
    // Copies of the static texts change no count.
    uint64_t before = header_word(empty);
    {
        SharedString copies[4] = {empty, empty, empty, empty};
        (void)copies;
    }
    EXPECT_EQ(header_word(empty), before);
    EXPECT_EQ(before, 40u);
}

TEST(SharedString, StaticTextsShareAcrossThreads) {
    // Every thread copies and drops null and empty strings at once; the
    // shared representations must stay intact.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                SharedString a;
                SharedString b("");
                SharedString c(a);
                c = b;
                c.clear();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(header_word(SharedString()), 40u);
    EXPECT_EQ(header_word(SharedString("")), 40u);
}

TEST(SharedString, CopiesShareAndWritesCopy) {
    SharedString a("hello");
    EXPECT_EQ(header_word(a), 40u);  // plain, count 1
    SharedString b(a);
    EXPECT_EQ(a.c_str(), b.c_str());
    // Two owners of one plain block: 2 * 32 + 8 = 72.
    EXPECT_EQ(header_word(a), 72u);
    // The block is shared, so the append has to give b its own copy. The count of a falls back to
    // 1, and b gets 1 * 32 + 24 = 56.
    b.append("!");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_STREQ(b.c_str(), "hello!");
    EXPECT_EQ(header_word(a), 40u);
    EXPECT_EQ(header_word(b), 56u);  // private growable

    SharedString c(b);
    c.setChar(0, 'J');
    EXPECT_STREQ(b.c_str(), "hello!");
    EXPECT_STREQ(c.c_str(), "Jello!");
}

TEST(SharedString, AppendsGrowInPlaceWithDoubledRoom) {
    SharedString s;
    s.append("abcde");
    // 19 bytes hold 18 characters and the terminator, so after 5 characters 13 more fit in place
    // and a 14th needs a new block.
    EXPECT_EQ(room(s), 19);
    const char* first = s.c_str();
    s.append("0123456789abc");  // 13 more: still in place
    EXPECT_EQ(s.c_str(), first);
    EXPECT_EQ(s.length(), 18);
    s.append("x");
    EXPECT_NE(s.c_str(), first);
    EXPECT_STREQ(s.c_str(), "abcde0123456789abcx");

    SharedString t;
    t.append("abcde");
    first = t.c_str();
    t.append("0123456789abcd");  // 14 more: a new block
    EXPECT_NE(t.c_str(), first);
    EXPECT_EQ(t.length(), 19);
}

TEST(SharedString, AppendOwnTextAndNoOps) {
    SharedString s("ab");
    // The source lies in the string's own block, which growing may replace, so its characters must
    // be copied before the old block is given up.
    s.append(s.c_str());
    EXPECT_STREQ(s.c_str(), "abab");
    s.append(s.c_str());
    EXPECT_STREQ(s.c_str(), "abababab");
    s.append(s);
    EXPECT_EQ(s.length(), 16);
    const char* before = s.c_str();
    s.append('\0');
    s.append(static_cast<const char*>(nullptr));
    s.append("xyz", 0);
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(s.length(), 16);
    s.assign(s.c_str() + 14);
    EXPECT_STREQ(s.c_str(), "ab");
}

TEST(SharedString, ConcatAndQuoting) {
    struct Case {
        int line;
        const char* a;
        const char* b;
        const char* c;
        const char* expected;
        bool is_null;
    };
    const Case cases[] = {
        {__LINE__, nullptr, nullptr, nullptr, "", true},
        {__LINE__, nullptr, "", nullptr, "", false},
        {__LINE__, "a", nullptr, "c", "ac", false},
        {__LINE__, "ab", "cd", "ef", "abcdef", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SharedString s("old");
        // The first two rows differ in one part only: three nulls give a null string, while one
        // empty part gives an empty string that is not null. The old text is dropped in both.
        s.assignConcat(c.a, c.b, c.c);
        EXPECT_STREQ(s.c_str(), c.expected);
        EXPECT_EQ(s.isNull(), c.is_null);
    }
    EXPECT_STREQ((SharedString("x") + "y").c_str(), "xy");
    EXPECT_STREQ(("x" + SharedString("y")).c_str(), "xy");

    SharedString q;
    q.appendQuoted("a\"b", 3);
    EXPECT_STREQ(q.c_str(), "\"a\\\"b\"");
    q.assignQuoted("c:\\x y");
    EXPECT_STREQ(q.c_str(), "\"c:\\\\x y\"");
    // Quoting an empty text gives a null string, not a pair of quotes.
    q.assignQuoted("");
    EXPECT_TRUE(q.isNull());
    SharedString m("k=");
    m.appendMaybeQuoted("it's");
    m.append(' ');
    m.appendMaybeQuoted("plain");
    EXPECT_STREQ(m.c_str(), "k=\"it's\" plain");
}

TEST(SharedString, EditsAndDerivedStrings) {
    SharedString s("hello");
    SharedString shared(s);
    EXPECT_EQ(s.replaceChar(1, 'a'), 'e');
    EXPECT_EQ(s.replaceChar(9, 'a'), 0);
    EXPECT_STREQ(shared.c_str(), "hello");
    s.setChar(3, '\0');
    EXPECT_EQ(s.length(), 3);
    EXPECT_STREQ(s.c_str(), "hal");

    // A count of -1 erases through the end, and one that is too large is cut to it. A position
    // before the text or at its end, like a count of 0, changes nothing.
    struct EraseCase {
        int line;
        int pos;
        int count;
        const char* expected;
    };
    const EraseCase erases[] = {
        {__LINE__, 1, 2, "adef"}, {__LINE__, 2, -1, "ab"}, {__LINE__, 4, 99, "abcd"},
        {__LINE__, 0, 0, "abcdef"}, {__LINE__, 6, 1, "abcdef"}, {__LINE__, -1, 1, "abcdef"},
    };
    for (const EraseCase& c : erases) {
        SCOPED_TRACE(c.line);
        SharedString e("abcdef");
        e.erase(c.pos, c.count);
        EXPECT_STREQ(e.c_str(), c.expected);
        EXPECT_EQ(e.length(), static_cast<int>(std::strlen(c.expected)));
    }

    SharedString r("abcdef");
    // Takes out "bcd" and puts in "ef", giving a + ef + ef. The source sits in the part that
    // moves, so it must be saved before the shift.
    r.replace(1, 3, r.c_str() + 4);
    EXPECT_STREQ(r.c_str(), "aefef");
    r.replace(5, 0, "!");
    EXPECT_STREQ(r.c_str(), "aefef!");

    SharedString five("abcde");
    EXPECT_STREQ(five.substr(2, -1).c_str(), "cde");
    EXPECT_TRUE(five.substr(5, 1).isNull());
    EXPECT_EQ(five.substr(0, 9).c_str(), five.c_str());
    EXPECT_STREQ(five.substr(1, 2).c_str(), "bc");

    char buf[8] = {};
    // A count of -1 copies from position 3 to the end. The result 3 is one more than the two
    // characters of "de".
    EXPECT_EQ(five.copyOut(buf, -1, 3), 3);
    EXPECT_STREQ(buf, "de");
    EXPECT_EQ(five.copyOut(buf, 2, 0), 2);

    SharedString f("abcabc");
    EXPECT_EQ(f.find('c', 3), 5);
    EXPECT_EQ(f.find("bc", 2), 4);
    EXPECT_EQ(f.find('z'), -1);
    EXPECT_EQ(f.rfind("abc"), 3);
    // The 5 bounds the end of a match, not its start: the one at 3 would run to 6, so the one at 0
    // is found.
    EXPECT_EQ(f.rfind("abc", 5), 0);
    EXPECT_EQ(f.rfind("abcabcx"), -1);
}

TEST(SharedString, CompareAndHash) {
    // The first characters are compared as signed values, where 0x80 is -128 and sorts before 'a'.
    // In the third check 0x80 counts as 128 and sorts after 'b'.
    EXPECT_LT(SharedString("\x80z").compare("a"), 0);
    EXPECT_GT(SharedString("b").compare("a"), 0);
    EXPECT_GT(SharedString("a\x80").compare("ab"), 0);  // the rest as unsigned bytes
    EXPECT_EQ(SharedString("").compare(static_cast<const char*>(nullptr)), 0);
    EXPECT_TRUE(SharedString() == static_cast<const char*>(nullptr));
    EXPECT_FALSE(SharedString("a").less(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(SharedString("a").less("b"));
    EXPECT_TRUE(SharedString("a") != "b");
    EXPECT_EQ(SharedString("").hash(7), 0u);
    // ELF hash of "printf" is 0x077905a6.
    EXPECT_EQ(SharedString("printf").hash(0xFFFFFFFFu), 0x077905a6u);
    EXPECT_EQ(SharedString("printf").hash(10), 0x077905a6u % 10);
}

TEST(SharedString, Format) {
    SharedString s("n=");
    s.format("%d/%s", 42, "x");
    EXPECT_STREQ(s.c_str(), "n=42/x");
    s.assignFormat("%05d", 7);
    EXPECT_STREQ(s.c_str(), "00007");
    EXPECT_EQ(s.length(), 5);
    s.format("%s", "");
    EXPECT_EQ(s.length(), 5);
}

TEST(SharedString, Wrap) {
    // The prefix first goes before the first line and next before each later one; breaks counts
    // the line ends in the result, whether put in or already there. With width 8 the blanks of
    // "aaa bbb ccc" lie at 3 and 7, and 7 is passed over, so the break falls at 3. A word longer
    // than the width is not split: the break waits for the blank after it.
    struct Case {
        int line;
        const char* text;
        int width;
        const char* first;
        const char* next;
        const char* expected;
        int breaks;
    };
    const Case cases[] = {
        // The blank at the limit itself is not examined.
        {__LINE__, "aaa bbb ccc", 8, "", "", "aaa\nbbb ccc", 1},
        {__LINE__, "aa bb cc dd", 9, "", "", "aa bb\ncc dd", 1},
        {__LINE__, "aaa bbb ccc", 6, "> ", "  ", "> aaa\n  bbb\n  ccc", 2},
        {__LINE__, "short", 40, "", "", "short", 0},
        {__LINE__, "line\nnext", 40, "", "-", "line\n-next", 1},
        {__LINE__, "averyverylongword tail", 6, "", "", "averyverylongword\ntail", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SharedString s(c.text);
        SharedString out;
        // Starts at -1 so that a call that stores no count is noticed, even for the row that
        // expects 0.
        int breaks = -1;
        s.wrap(out, c.width, c.first, c.next, &breaks);
        EXPECT_STREQ(out.c_str(), c.expected);
        EXPECT_EQ(breaks, c.breaks);
        s.wrapInPlace(c.width, c.first, c.next, nullptr);
        EXPECT_STREQ(s.c_str(), c.expected);
    }
}

TEST(GenAsprintf, InlineOverflowAndNullFormat) {
    char* s = gen_asprintf("%s-%d", "id", 7);
    EXPECT_STREQ(s, "id-7");
    gen_free_hook(s);

    std::string long_text(1500, 'q');
    // The single Z makes lost, repeated or shifted characters near offset 1024 show up, which a
    // run of equal letters would hide.
    long_text[1024] = 'Z';
    char* l = gen_asprintf("%s", long_text.c_str());
    EXPECT_EQ(std::string(l), long_text);
    gen_free_hook(l);

    CaptureStderr err;
    EXPECT_EQ(gen_asprintf(nullptr), nullptr);
    std::string message = err.text();
    EXPECT_NE(message.find("[gen_asprintf]: Format was NULL (illegal)."), std::string::npos) << message;
}

}  // namespace
