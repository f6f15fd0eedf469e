/*
 * Tests TextBuffer, a growing text buffer that can hand its storage to the caller. The cases fill,
 * cut, copy and quote short texts and check contents, length and capacity, with the exact growth
 * steps pinned down. Positions and counts are pushed past both ends, because the edits are
 * expected to clip or ignore them. Sources inside the buffer itself get their own checks, since
 * growing may move the storage under them.
 */
#include "shared/libcxxutil/TextBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/gen_memory.h"

namespace {

// Frees a handed-over text when the scope ends, however the test leaves it. It must not be copied,
// or both copies would free the same block.
struct FreeLater {
    char* p;
    ~FreeLater() { gen_free_hook(p); }
};

TEST(TextBuffer, GrowthDoubles) {
    TextBuffer t;
    EXPECT_EQ(t.capacity(), 8);
    for (int i = 0; i < 7; ++i) t.putChar(static_cast<char>('a' + i));
    EXPECT_EQ(t.capacity(), 8);
    // Seven characters and the terminator fill the 8 bytes, so this one grows the buffer to 2 * 8
    // + 1 = 17.
    t.putChar('h');
    EXPECT_EQ(t.capacity(), 17);
    EXPECT_STREQ(t.text(), "abcdefgh");
    t.appendN("0123456789", 10);  // 8 + 10 + NUL > 17: grows by 10
    // The old capacity is doubled and the request added: 2 * 17 + 10 = 44.
    EXPECT_EQ(t.capacity(), 44);
    EXPECT_STREQ(t.text(), "abcdefgh0123456789");

    TextBuffer r(3);
    r.reserve(10);
    EXPECT_EQ(r.capacity(), 3 + 10 + 1);
    r.reserve(5);
    // 5 characters and a terminator already fit in 14, so reserve leaves the capacity alone.
    EXPECT_EQ(r.capacity(), 14);
    EXPECT_EQ(TextBuffer(0).capacity(), 1);
}

TEST(TextBuffer, PutTerminateAppend) {
    TextBuffer t;
    t.putChar('\0');
    EXPECT_EQ(t.length(), 0);
    t.append("ab");
    // Unlike putChar('\0'), terminate stores a terminator that counts as part of the text, so "cd"
    // lands behind it and the length is 2 + 1 + 2 = 5.
    char* nul = t.terminate();
    EXPECT_EQ(nul, t.text() + 2);
    t.append("cd");
    EXPECT_EQ(t.length(), 5);
    EXPECT_EQ(std::string(t.text(), 5), std::string("ab\0cd", 5));

    struct Case {
        int line;
        const char* s;
        int n;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, "xyz", 2, "xy"}, {__LINE__, "xyz", 10, "xyz"}, {__LINE__, "xyz", 0, ""},
        {__LINE__, "xyz", -1, ""},  {__LINE__, nullptr, 3, ""},   {__LINE__, "x\0z", 3, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TextBuffer b(2);
        b.appendN(c.s, c.n);
        EXPECT_STREQ(b.text(), c.expected);
        EXPECT_EQ(b.length(), static_cast<int>(std::strlen(c.expected)));
    }

    // Appending the buffer's own text survives the growth it causes.
    TextBuffer self("abcd");
    self.append(self.text());
    EXPECT_STREQ(self.text(), "abcdabcd");
}

TEST(TextBuffer, HandOver) {
    TextBuffer t("hello");
    t.skipFront(2);
    // The caller frees the result as a block, so it must point to the start of one although two
    // characters were skipped in front.
    char* s = t.release(false);
    FreeLater free_s{s};
    EXPECT_STREQ(s, "llo");
    EXPECT_EQ(t.length(), 0);
    EXPECT_STREQ(t.text(), "");
    // A buffer whose storage was handed over can be filled again.
    t.putChar('z');
    t.append("zz");
    EXPECT_STREQ(t.text(), "zzz");

    TextBuffer* heap = new TextBuffer(4);
    heap->append("abc");
    // With true the call also disposes of the TextBuffer, so heap is neither used nor deleted
    // after it.
    char* owned = heap->release(true);
    FreeLater free_owned{owned};
    EXPECT_STREQ(owned, "abc");
}

TEST(TextBuffer, TrimmingAndEnds) {
    TextBuffer empty;
    EXPECT_EQ(empty.lastChar(), 0);
    EXPECT_EQ(empty.firstChar(), 0);
    empty.unputChar();
    empty.dropFirst();
    EXPECT_EQ(empty.length(), 0);

    TextBuffer t(" \t word \t ");
    t.skipBlanks();
    t.trimBlanks();
    EXPECT_STREQ(t.text(), "word");
    EXPECT_EQ(t.firstChar(), 'w');
    EXPECT_EQ(t.lastChar(), 'd');
    t.unputChar();
    t.dropFirst();
    EXPECT_STREQ(t.text(), "or");
    t.skipFront(10);
    EXPECT_EQ(t.length(), 0);
    t.clear();
    t.append("again");
    EXPECT_STREQ(t.text(), "again");
}

TEST(TextBuffer, EraseSubstrCopyFind) {
    // A position and a count on "abcde", and the text they give.
    struct Case {
        int line;
        int pos;
        int count;
        const char* expected;
    };
    // A count of -1 erases through the end, but -2 counts as nothing to erase.
    const Case erases[] = {
        {__LINE__, 1, -1, "a"}, {__LINE__, 1, 2, "ade"}, {__LINE__, 3, 99, "abc"},
        {__LINE__, 5, 1, "abcde"}, {__LINE__, 0, 0, "abcde"}, {__LINE__, 0, -2, "abcde"},
    };
    for (const Case& c : erases) {
        SCOPED_TRACE(c.line);
        TextBuffer t("abcde");
        t.erase(c.pos, c.count);
        EXPECT_STREQ(t.text(), c.expected);
        // The freed bytes are cleared, up to the old end of the text.
        for (int i = t.length(); i <= 5; ++i) EXPECT_EQ(t.text()[i], 0) << i;
    }

    const Case subs[] = {
        {__LINE__, 0, 99, "abcde"}, {__LINE__, 2, -1, "cde"}, {__LINE__, 1, 2, "bc"},
        {__LINE__, 5, 1, ""},       {__LINE__, -1, 1, ""},    {__LINE__, 1, 0, ""},
    };
    TextBuffer source("abcde");
    for (const Case& c : subs) {
        SCOPED_TRACE(c.line);
        // Starts with other text to show that substr replaces it, even when the result is empty.
        TextBuffer out("old");
        source.substr(out, c.pos, c.count);
        EXPECT_STREQ(out.text(), c.expected);
    }

    char buf[8] = {};
    EXPECT_EQ(source.copyOut(buf, -1, 1), 4);
    EXPECT_STREQ(buf, "bcde");
    EXPECT_EQ(source.copyOut(buf, 2, 3), 2);
    EXPECT_EQ(source.find('c', 0), 2);
    EXPECT_EQ(source.find('c', 3), -1);
    EXPECT_EQ(source.find("de"), 3);
    EXPECT_EQ(source.find("x"), -1);
}

TEST(TextBuffer, QuotingAndCopies) {
    TextBuffer t;
    t.appendMaybeQuoted("it's");
    t.putChar(' ');
    t.appendMaybeQuoted("plain");
    t.putChar(' ');
    // The count of 3 leaves out the final backslash, and the quote inside is escaped.
    t.appendQuoted("a\"b\\", 3);
    EXPECT_STREQ(t.text(), "\"it's\" plain \"a\\\"b\"");

    TextBuffer copy(t);
    EXPECT_STREQ(copy.text(), t.text());
    EXPECT_EQ(copy.capacity(), copy.length() + 1);
    TextBuffer assigned;
    assigned = t;
    EXPECT_STREQ(assigned.text(), t.text());
    // The source is the buffer's own text from its second character on, so it has to survive being
    // overwritten.
    assigned.assign(assigned.text() + 1);
    EXPECT_STREQ(assigned.text(), t.text() + 1);
    EXPECT_STREQ(TextBuffer(SharedString("shared")).text(), "shared");
    EXPECT_STREQ(TextBuffer("abc", 2).text(), "ab");
    EXPECT_STREQ(TextBuffer(nullptr, 2).text(), "");
}

}  // namespace
