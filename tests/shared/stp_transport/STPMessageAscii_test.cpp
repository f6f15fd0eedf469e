/*
 * Checks the text form of a message body, in which writers put entries as a key, a colon and a
 * value, and readers look them up by key. The write tests compare the raw text; the others send a
 * built or typed body through receive and read it back. Lookups share textOffset, the position
 * where the next search resumes, so the order of reads matters. Entering an array or record saves
 * a state that the matching leave call takes back. The malformed bodies check that reading ends
 * with the body and that claimed counts are limited.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/stp_transport/STPMessage.h"
#include "stp_test_util.h"
#include "support/gen_owned.h"
#include "tcserv/message_recorder.h"

namespace {

std::string text_of(const STPMessage& m) {
    const char* p = reinterpret_cast<const char*>(m.bytes.begin) + STP_HEADER_BYTES;
    return std::string(p, static_cast<size_t>(m.bytes.writeOffset() - STP_HEADER_BYTES));
}

// A received ascii message whose body is the text (then the zero word).
std::unique_ptr<STPMessage> received_text(const std::string& text) {
    STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
    m.bytes.putText(text.c_str());
    return receive(m);
}

// The in-place answers of the word readers as strings.
std::string get_word(STPMessage& m, const char* key) {
    // The answer points into the message text and is not ended by a zero, so its length counts.
    // Starting at -1 exposes a reader that leaves n unset, since the cast makes a size std::string
    // refuses; an absent key must still set n to 0.
    int32_t n = -1;
    const char* p = m.asciiGetWord(key, &n);
    return std::string(p, static_cast<size_t>(n));
}
std::string get_quoted(STPMessage& m, const char* key) {
    int32_t n = -1;
    const char* p = m.asciiGetQuoted(key, &n);
    return std::string(p, static_cast<size_t>(n));
}
std::string next_word(STPMessage& m) {
    int32_t n = -1;
    const char* p = m.asciiNextWord(&n);
    return std::string(p, static_cast<size_t>(n));
}
std::string first_word(STPMessage& m) {
    int32_t n = -1;
    const char* p = m.asciiFirstWord(&n);
    return std::string(p, static_cast<size_t>(n));
}

TEST(STPAsciiWrite, EntryForms) {
    struct Case {
        int line;
        void (*fill)(STPMessage&);
        const char* text;
    };
    // 32-bit values are written unsigned and without padding, so -1 becomes 0xffffffff, while
    // 64-bit values get at least nine digits, 5 becoming 0x000000005. asciiPutString escapes
    // newline, quote and backslash; asciiPutQuoted writes the text raw, so a quote inside it stays
    // bare.
    const Case cases[] = {
        {__LINE__, [](STPMessage& m) { m.asciiPutInt("a", 0x1a); }, "a:0x1a "},
        {__LINE__, [](STPMessage& m) { m.asciiPutInt("n", -1); }, "n:0xffffffff "},
        {__LINE__, [](STPMessage& m) { m.asciiPutInt("z", 0); }, "z:0x0 "},
        {__LINE__, [](STPMessage& m) { m.asciiPutInt64("w", 5); }, "w:0x000000005 "},
        {__LINE__, [](STPMessage& m) { m.asciiPutInt64("w", 0x123456789abcdefLL); }, "w:0x123456789abcdef "},
        {__LINE__, [](STPMessage& m) { m.asciiPutString("s", "a\n\"\\b"); }, "s:\"a\\n\\\"\\\\b\" "},
        {__LINE__, [](STPMessage& m) { m.asciiPutString("s", nullptr); }, "s:null "},
        {__LINE__, [](STPMessage& m) { m.asciiPutWord("w", "ab"); m.asciiPutWord("e", ""); }, "w:ab e: "},
        {__LINE__, [](STPMessage& m) { m.asciiPutQuoted("q", "a\"b"); }, "q:\"a\"b\" "},
        {__LINE__,
         [](STPMessage& m) {
             // An empty list word still leaves its space: "[ ", "x ", " " and the closing " ] "
             // join to "[ x   ] ".
             m.asciiBeginArray("k", 2);
             m.asciiPutListWord("x");
             m.asciiPutListWord("");
             m.asciiEndArray();
         },
         "k:(0x2 )[ x   ] "},
        {__LINE__,
         [](STPMessage& m) {
             // A count of -1 is left out of the text, so the array opens with "[" alone; the
             // reader takes such an array as empty.
             m.asciiBeginArray("k", -1);
             m.asciiBeginRecord();
             m.asciiPutInt("i", 1);
             m.asciiEndRecord();
             m.asciiEndArray();
         },
         "k:[ { i:0x1  }  ] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
        c.fill(m);
        EXPECT_EQ(text_of(m), c.text);
    }
}

TEST(STPAsciiRead, NumberForms) {
    struct Case {
        int line;
        const char* value;
        int64_t expected;
    };
    // The reader takes an optional sign, then "0x" with a small x for hex, and stops at the first
    // character that is no digit: "12ab" gives 12, and "0X10" gives 0 because it stops at the X.
    const Case cases[] = {
        {__LINE__, "0x1a", 26},
        {__LINE__, "-5", -5},
        {__LINE__, "+0x10", 16},
        {__LINE__, "0X10", 0},
        {__LINE__, "0xAbC", 0xabc},
        {__LINE__, "-0x10", -16},
        {__LINE__, "0xffffffff", 0xffffffff},
        {__LINE__, "12ab", 12},
        {__LINE__, "0x000000005", 5},
        {__LINE__, "0x123456789abcdef", 0x123456789abcdefLL},
        {__LINE__, "x", 0},
        {__LINE__, "\"7\"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = received_text(std::string("v:") + c.value + " ");
        EXPECT_EQ(r->asciiGetInt64("v"), c.expected);
        auto s = received_text(std::string("v:") + c.value + " ");
        // The 32-bit reader keeps the low half: 0xffffffff comes back as -1, the value for which
        // asciiPutInt writes it.
        EXPECT_EQ(s->asciiGetInt("v"), static_cast<int32_t>(c.expected));
    }
    // Digits beyond 32 bits wrap.
    EXPECT_EQ(received_text("v:4294967297 ")->asciiGetInt("v"), 1);
}

TEST(STPAsciiRead, StringsRoundTrip) {
    STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
    // The text holds quotes, a colon and closing brackets, which would pass for structure if they
    // were not inside an escaped string.
    m.asciiPutString("a", "line\nwith \"quotes\" and \\ and: }]");
    m.asciiPutString("n", nullptr);
    m.asciiPutInt("after", 3);
    m.asciiPutString("e", "");
    m.asciiPutWord("w", "word");
    auto r = receive(m);
    EXPECT_EQ(take(r->asciiGetString("a")), opt("line\nwith \"quotes\" and \\ and: }]"));
    int32_t before = r->textOffset;
    EXPECT_EQ(take(r->asciiGetString("n")), std::nullopt);
    // A null string was sent, so it is consumed; only the moved offset tells it from a missing
    // key, as both read as absent.
    EXPECT_GT(r->textOffset, before);
    EXPECT_EQ(r->asciiGetInt("after"), 3);
    EXPECT_EQ(take(r->asciiGetString("e")), opt(""));
    // A word is no string; absent keys are null.
    EXPECT_EQ(take(r->asciiGetString("w")), std::nullopt);
    EXPECT_EQ(take(r->asciiGetString("missing")), std::nullopt);
    // A backslash before any other character stands for that character.
    EXPECT_EQ(take(received_text("s:\"a\\qb\" ")->asciiGetString("s")), opt("aqb"));
}

TEST(STPAsciiRead, KeysOutOfOrderAndPrefixes) {
    auto r = received_text("idx:0x1 name:\"a b\" arr:(0x1 )[ \"x:y\" ] rec:{ id:0x5 } id:0x2 last:w ");
    // idx begins with the same letters and rec holds an id of its own, so only a whole key at this
    // level counts. Found ahead of its turn, the number leaves the resume position alone, and idx
    // can still be read next.
    EXPECT_EQ(r->asciiGetInt("id"), 2);
    EXPECT_EQ(r->asciiGetInt("idx"), 1);
    EXPECT_EQ(take(r->asciiGetString("name")), opt("a b"));
    // The only x followed by a colon is inside the quoted "x:y", which the search passes over.
    EXPECT_EQ(r->asciiFindKey("x"), -1);
    EXPECT_EQ(r->asciiFindKey("nosuch"), -1);
    // A word read moves the resume position past it, found in order or not.
    EXPECT_EQ(get_word(*r, "last"), "w");
    EXPECT_EQ(r->asciiFindKey("idx"), -1);
    // In written order each key is found at the resume position.
    auto s = received_text("a:0x1 b:0x2 c:0x3 ");
    EXPECT_EQ(s->asciiGetInt("a"), 1);
    // 44 header bytes plus the 6 characters of "a:0x1 ", so the next search begins right at b.
    EXPECT_EQ(s->textOffset, 44 + 6);
    EXPECT_EQ(s->asciiGetInt("b"), 2);
    EXPECT_EQ(s->textOffset, 44 + 12);
    EXPECT_EQ(s->asciiGetInt("c"), 3);
}

TEST(STPAsciiRead, WordsQuotedAndFirstWord) {
    auto r = received_text("getThing w:abc q:\"raw \\ text\" z:0x1 ");
    EXPECT_EQ(first_word(*r), "getThing");
    // Reading z early must not move past w and q, which are read after it.
    EXPECT_EQ(r->asciiGetInt("z"), 1);
    EXPECT_EQ(get_word(*r, "w"), "abc");
    // No escapes are undone here: the backslash comes back as written.
    EXPECT_EQ(get_quoted(*r, "q"), "raw \\ text");
    EXPECT_EQ(get_quoted(*r, "w"), "");
    EXPECT_EQ(get_word(*r, "none"), "");
}

TEST(STPAsciiRead, ArraysOfWordsAndRecords) {
    STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
    m.asciiBeginArray("names", 3);
    for (const char* w : {"one", "two", "three"}) m.asciiPutListWord(w);
    m.asciiEndArray();
    m.asciiBeginArray("recs", 2);
    for (int i = 0; i < 2; ++i) {
        m.asciiBeginRecord();
        m.asciiPutInt("i", i + 1);
        m.asciiPutString("s", i ? "b" : "a");
        m.asciiEndRecord();
    }
    m.asciiEndArray();
    m.asciiPutInt("after", 9);
    auto r = receive(m);

    // asciiEnterArray stores here what asciiLeaveArray needs to return to the enclosing level;
    // records inside the array need a variable of their own.
    int32_t saved = 0;
    ASSERT_EQ(r->asciiEnterArray("names", &saved), 3);
    EXPECT_EQ(next_word(*r), "one");
    EXPECT_EQ(next_word(*r), "two");
    // The rest is skipped when leaving.
    r->asciiLeaveArray(saved);

    ASSERT_EQ(r->asciiEnterArray("recs", &saved), 2);
    for (int i = 0; i < 2; ++i) {
        int32_t rec = 0;
        r->asciiEnterRecord(&rec);
        // s stands behind i but is read first; the lookup must leave i still to be found.
        EXPECT_EQ(take(r->asciiGetString("s")), opt(i ? "b" : "a"));
        EXPECT_EQ(r->asciiGetInt("i"), i + 1);
        r->asciiLeaveRecord(rec);
    }
    r->asciiLeaveArray(saved);
    // An absent array: count 0, and the next lookups still work.
    EXPECT_EQ(r->asciiEnterArray("nothing", &saved), 0);
    r->asciiLeaveArray(saved);
    EXPECT_EQ(r->asciiGetInt("after"), 9);
}

// A message shaped like an interface offer, with some entries left out.
// Read in written order, every entry must give its own value or absent,
// and leaving out one entry must not disturb the ones after it.
TEST(STPAsciiRead, LeftOutKeysKeepLaterEntriesTheirOwn) {
    // A set bit leaves the entry out. The three kRec bits act on the middle record alone, so its
    // neighbours show whether a value was taken from the wrong record.
    enum : unsigned {
        kName = 1u << 0,
        kStamp = 1u << 1,
        kFlags = 1u << 2,
        kTags = 1u << 3,
        kRecId = 1u << 4,
        kRecName = 1u << 5,
        kRecFlags = 1u << 6,
        kMsgs = 1u << 7,
        kAfter = 1u << 8,
    };
    struct Case {
        int line;
        unsigned leftOut;
    };
    const Case cases[] = {
        {__LINE__, 0},
        {__LINE__, kName},
        {__LINE__, kStamp},
        {__LINE__, kFlags},
        {__LINE__, kName | kFlags},
        {__LINE__, kTags},
        {__LINE__, kRecId},
        {__LINE__, kRecName},
        {__LINE__, kRecFlags},
        {__LINE__, kRecId | kRecFlags},
        {__LINE__, kFlags | kRecName},
        {__LINE__, kMsgs},
        {__LINE__, kTags | kMsgs},
        {__LINE__, kStamp | kTags | kRecName | kAfter},
    };
    const char* const tags[] = {"alpha", "beta", "gamma"};
    const char* const names[] = {"first", "second", "third"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto has = [&](unsigned bit) { return (c.leftOut & bit) == 0; };
        STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
        if (has(kName)) m.asciiPutWord("name", "peer");
        if (has(kStamp)) m.asciiPutString("vstamp", "v 1");
        if (has(kFlags)) m.asciiPutInt("flags", 0x11);
        if (has(kTags)) {
            m.asciiBeginArray("tags", 3);
            for (const char* t : tags) m.asciiPutListWord(t);
            m.asciiEndArray();
        }
        if (has(kMsgs)) {
            m.asciiBeginArray("msgs", 3);
            for (int i = 0; i < 3; ++i) {
                m.asciiBeginRecord();
                // Only the middle record loses its members.
                if (i != 1 || has(kRecId)) m.asciiPutInt("id", 10 + i);
                if (i != 1 || has(kRecName)) m.asciiPutWord("name", names[i]);
                if (i != 1 || has(kRecFlags)) m.asciiPutInt("flags", 20 + i);
                m.asciiEndRecord();
            }
            m.asciiEndArray();
        }
        if (has(kAfter)) m.asciiPutQuoted("fmt", "%u4%");
        auto r = receive(m);

        // The records in msgs also hold name and flags. With the outer name left out, the search
        // must not go into them and answer "first"; flags below has the same trap.
        EXPECT_EQ(get_word(*r, "name"), has(kName) ? "peer" : "");
        EXPECT_EQ(take(r->asciiGetString("vstamp")), has(kStamp) ? opt("v 1") : std::nullopt);
        EXPECT_EQ(r->asciiGetInt("flags"), has(kFlags) ? 0x11 : 0);
        int32_t saved = 0;
        ASSERT_EQ(r->asciiEnterArray("tags", &saved), has(kTags) ? 3 : 0);
        for (int i = 0; has(kTags) && i < 3; ++i) EXPECT_EQ(next_word(*r), tags[i]);
        r->asciiLeaveArray(saved);
        ASSERT_EQ(r->asciiEnterArray("msgs", &saved), has(kMsgs) ? 3 : 0);
        for (int i = 0; has(kMsgs) && i < 3; ++i) {
            SCOPED_TRACE(i);
            int32_t rec = 0;
            r->asciiEnterRecord(&rec);
            // The numbers differ by record, so a missing id in the middle one must read 0, not 10
            // or 12 from its neighbours.
            EXPECT_EQ(r->asciiGetInt("id"), i != 1 || has(kRecId) ? 10 + i : 0);
            EXPECT_EQ(get_word(*r, "name"), i != 1 || has(kRecName) ? names[i] : "");
            EXPECT_EQ(r->asciiGetInt("flags"), i != 1 || has(kRecFlags) ? 20 + i : 0);
            r->asciiLeaveRecord(rec);
        }
        r->asciiLeaveArray(saved);
        EXPECT_EQ(get_quoted(*r, "fmt"), has(kAfter) ? "%u4%" : "");
        // Keys never written stay absent wherever the reader stands.
        EXPECT_EQ(r->asciiFindKey("id"), -1);
    }
}

TEST(STPAsciiRead, ArrayWithoutCountWarnsAndReadsNothing) {
    MessageRecorder rec;
    auto r = received_text("arr:[ a b ] empty:[ ] next:0x4 ");
    int32_t saved = 0;
    EXPECT_EQ(r->asciiEnterArray("arr", &saved), 0);
    r->asciiLeaveArray(saved);
    EXPECT_EQ(r->asciiEnterArray("empty", &saved), 0);
    r->asciiLeaveArray(saved);
    EXPECT_EQ(r->asciiGetInt("next"), 4);
    // Only arr warns: empty also lacks a count but has no elements to lose.
    EXPECT_EQ(rec.warnings(), std::vector<std::string>{"unspecified stp ascii array size"});
}

TEST(STPAsciiRead, RecordWithoutBraceReadsAbsent) {
    auto r = received_text("recs:(0x1 )[ i:0x1 ] after:0x2 ");
    int32_t saved = 0, rec = 0;
    ASSERT_EQ(r->asciiEnterArray("recs", &saved), 1);
    r->asciiEnterRecord(&rec);
    // The count promises a record but no "{" follows, so the record is entered as empty and the
    // bare i:0x1 is not taken as its member.
    EXPECT_EQ(r->asciiGetInt("i"), 0);
    r->asciiLeaveRecord(rec);
    r->asciiLeaveArray(saved);
    EXPECT_EQ(r->asciiGetInt("after"), 2);
}

TEST(STPAsciiMalformed, EndsAtTheBodyAndBoundsCounts) {
    struct Case {
        int line;
        std::string text;
        void (*check)(STPMessage&);
    };
    // The 100000 "[" and 50000 "{" below are never closed, so k lies inside them and is not found;
    // a search that called itself for each bracket would need as many stack frames.
    const Case cases[] = {
        {__LINE__, "a:(0xffffffff )[ x ] ",
         [](STPMessage& r) {
             int32_t saved = 0;
             // The text claims 0xffffffff elements. The count is limited to between 0 and the body
             // length, so a caller's loop over it stays bounded by the message size.
             int32_t n = r.asciiEnterArray("a", &saved);
             EXPECT_GE(n, 0);
             EXPECT_LE(n, r.bodyLength);
         }},
        {__LINE__, "a:(0x7 ) b:0x1 ",
         [](STPMessage& r) {
             int32_t saved = 0;
             // No "[" after the count: nothing of the array is read.
             EXPECT_LE(r.asciiEnterArray("a", &saved), 7);
             int32_t n = -1;
             r.asciiNextWord(&n);
             EXPECT_EQ(n, 0);
             r.asciiLeaveArray(saved);
         }},
        {__LINE__, "s:\"unterminated \\",
         [](STPMessage& r) { EXPECT_EQ(take(r.asciiGetString("s")), opt("unterminated \\")); }},
        {__LINE__, "q:\"open", [](STPMessage& r) {
             EXPECT_EQ(get_quoted(r, "q"), "open");
         }},
        {__LINE__, std::string(100000, '[') + " k:0x1",
         [](STPMessage& r) { EXPECT_EQ(r.asciiFindKey("k"), -1); }},
        {__LINE__, "x:" + std::string(50000, '{') + " k:0x1 ",
         [](STPMessage& r) { EXPECT_EQ(r.asciiGetInt("k"), 0); }},
        {__LINE__, "a:( b:0x1", [](STPMessage& r) { EXPECT_EQ(r.asciiGetInt("b"), 0); }},
        {__LINE__, "k", [](STPMessage& r) { EXPECT_EQ(r.asciiFindKey("k"), -1); }},
        {__LINE__, "", [](STPMessage& r) {
             int32_t saved = 0;
             r.asciiEnterRecord(&saved);
             r.asciiLeaveRecord(saved);
             int32_t n = 1;
             r.asciiNextWord(&n);
             EXPECT_EQ(n, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = received_text(c.text);
        c.check(*r);
        // Checked after each case: whatever the text claims, the read position stays within the
        // bytes written.
        EXPECT_LE(r->bytes.readPos, r->bytes.writePos);
    }
}

TEST(STPAsciiMalformed, TextWithoutTerminatorStopsAtBodyEnd) {
    // A peer body with no zero bytes at all.
    Bytes body = {'k', ':', '0', 'x', '1', '2'};
    auto r = received_body(body, 0, STP_TYPE_ASCII);
    // The last digit is the last byte of the body, so the number must end there by length, with no
    // following character to stop it.
    EXPECT_EQ(r->asciiGetInt("k"), 0x12);
    auto s = received_body(Bytes{'w', ':', 'a', 'b', 'c', 'd'}, 0, STP_TYPE_ASCII);
    EXPECT_EQ(get_word(*s, "w"), "abcd");
}

}  // namespace
