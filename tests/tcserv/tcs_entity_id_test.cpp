/*
 * Pins down how TCS_ID values compare, convert to and from pids, draw fresh numbers, and turn into
 * text and back. Most tests walk a table of cases whose __LINE__ goes into SCOPED_TRACE, so a
 * failure names its row. Where a call may complain, a MessageRecorder catches the library's
 * messages and the test compares them with the expected text or count. In these ids type 9 is a
 * thread and type 0 marks an invalid id.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "message_recorder.h"
#include "tcserv/tcs_entity.h"

namespace {

TCS_ID id_of(uint64_t number, int32_t type, int32_t uniquifier = 0) { return TCS_ID(number, type, uniquifier, false); }

// Equality ignores number and uniquifier once the type is 0, so (5, 0, 7) equals TCS_ID_INVALID.
// std::set goes by operator< instead, which tells (1, 0) from (2, 0), so a set can hold several
// ids that compare equal. Thread zero has type 9 and is therefore not invalid.
TEST(TcsIdTest, EqualityTreatsEveryTypeZeroIdAsInvalidButOrderKeepsThemApart) {
    TCS_ID odd = id_of(5, 0, 7);
    EXPECT_EQ(odd, TCS_ID_INVALID);
    EXPECT_EQ(pidFromTcsIdAlt(12, odd), 12u);
    std::set<TCS_ID> set{id_of(1, 0), id_of(2, 0)};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(id_of(5, 9, 1), id_of(5, 9, 2));
    EXPECT_EQ(TCS_ID_THREAD_ZERO, id_of(0, 9));
    EXPECT_NE(TCS_ID_THREAD_ZERO, TCS_ID_INVALID);
}

TEST(TcsIdTest, OrderComparesTypeNumberUniquifierThenFlag) {
    TCS_ID flagged = id_of(5, 9);
    // Set on the field directly, because the constructor warns about a host-only id and
    // setHostOnlyFlag() ends the process.
    flagged.hostOnly = 1;
    struct Case {
        int line;
        TCS_ID less;
        TCS_ID more;
    };
    // Row one shows type deciding before number: 6 sorts before 9 although 1 is greater than 0.
    // Types and uniquifiers compare as signed values, so -1 comes before 0, while numbers compare
    // over all 64 bits.
    const Case cases[] = {
        {__LINE__, id_of(1, 6), id_of(0, 9)},
        {__LINE__, id_of(5, 9, -1), id_of(5, 9, 0)},
        {__LINE__, id_of(5, 9), flagged},
        {__LINE__, id_of(0xFFFFFFFFull, 9), id_of(0x100000000ull, 9)},
        {__LINE__, id_of(7, -1), id_of(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both directions are checked because an ordered container needs a strict order.
        EXPECT_TRUE(c.less < c.more);
        EXPECT_FALSE(c.more < c.less);
    }
}

TEST(TcsIdTest, ThirtyTwoBitNumbersAreZeroExtended) {
    // A 32-bit -1 must become 0xFFFFFFFF; sign extension would set the upper half as well.
    EXPECT_EQ(TCS_ID(-1, 9, 0, false).number, 0xFFFFFFFFull);
    EXPECT_EQ(TCS_ID(uint64_t{1} << 40, 9, 0, false).number, uint64_t{1} << 40);
    EXPECT_EQ(TCS_ID::fromPid(0x80000000u).number, 0x80000000u);
    EXPECT_EQ(TCS_ID::fromPid(0x80000000u).toPid(), 0x80000000u);
    EXPECT_EQ(TCS_ID::threadId(17), TCS_ID::fromPid(17));
    // threadIdOf keeps the full 64-bit number, sets the type to 9 and drops the uniquifier 3. An
    // id of type 0 gives thread zero, whatever its number.
    EXPECT_EQ(TCS_ID::threadIdOf(id_of(0x100000007ull, 6, 3)), id_of(0x100000007ull, 9));
    EXPECT_EQ(TCS_ID::threadIdOf(id_of(5, 0)), TCS_ID_THREAD_ZERO);
}

TEST(TcsIdTest, PidConversionsAndTheirWarnings) {
    const char* kUniq = "Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n";
    const char* kNonThread = "Unable to convert non-thread TCS_ID to a pid.\n";
    const char* kInterchange = "Unable to interchange a non-thread TCS_ID and a pid.\n";
    TCS_ID big = id_of((uint64_t{1} << 32) + 7, 9);
    TCS_ID uniq = id_of(33, 9, 2);
    TCS_ID cpu = id_of(1, 6);
    struct Case {
        int line;
        uint32_t (*convert)(uint32_t, const TCS_ID&);
        TCS_ID id;
        uint32_t expected;
        const char* warning;
    };
    // The 12 passed to each conversion is the fallback pid, returned without a warning for ids of
    // type 0. Other non-thread ids give 0 and a warning. The two functions differ on a thread with
    // a uniquifier: pidFromTcsId refuses it, pidFromTcsIdAlt ignores the uniquifier and gives 33.
    // A number beyond 32 bits is cut without a warning, so 2^32 + 7 becomes 7.
    const Case cases[] = {
        {__LINE__, pidFromTcsId, big, 7, nullptr},
        {__LINE__, pidFromTcsId, uniq, 0, kUniq},
        {__LINE__, pidFromTcsIdAlt, uniq, 33, nullptr},
        {__LINE__, pidFromTcsId, cpu, 0, kNonThread},
        {__LINE__, pidFromTcsIdAlt, cpu, 0, kNonThread},
        {__LINE__, pidFromTcsId, TCS_ID_INVALID, 12, nullptr},
        {__LINE__, pidFromTcsIdAlt, id_of(9, 0, 4), 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new recorder for each row keeps one row's warnings out of the next.
        MessageRecorder rec;
        EXPECT_EQ(c.convert(12, c.id), c.expected);
        if (c.warning) {
            EXPECT_EQ(rec.warnings(), std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(rec.messages().empty());
        }
    }
    // Declared after the loop because recorders share one static pointer, which each destructor
    // clears; two must not overlap.
    MessageRecorder rec;
    EXPECT_EQ(cpu.toPid(), 0u);
    // A thread id wins over the pid and comes back unchanged, uniquifier included. The pid 3 is
    // used only when the id is invalid.
    EXPECT_EQ(tcsIdFromPid(3, uniq), uniq);
    EXPECT_EQ(tcsIdFromPid(3, cpu), TCS_ID_INVALID);
    EXPECT_EQ(tcsIdFromPid(3, TCS_ID_INVALID), TCS_ID::fromPid(3));
    EXPECT_EQ(rec.warnings(), (std::vector<std::string>{
                                  "Attempting to convert a non-thread type TCS_ID into a PID.\n", kInterchange}));
}

TEST(TcsIdTest, FreshNumbersRunPerTypeAndUniquifiersAcrossTheProcess) {
    // The counters are process-wide: measure from where they stand, and
    // take a type no id of this process has had yet (also when the test
    // runs again).
    static int32_t unused_type = -77;
    const int32_t fresh = unused_type--;
    TCS_ID a = TCS_ID::nextOfType(6);
    TCS_ID b = TCS_ID::nextOfType(6);
    TCS_ID c = TCS_ID::nextOfType(fresh);
    // Holds only while nothing else draws a number of type 6 between the two calls.
    EXPECT_EQ(b.number, a.number + 1);
    EXPECT_EQ(c.number, 1u);
    EXPECT_EQ(c.type, fresh);
    TCS_ID u1 = TCS_ID::withNewUniquifier(4, 9, false);
    TCS_ID u2 = TCS_ID::withNewUniquifier(4, 9, false);
    // Only a lower bound, since earlier ids in this process may have used up uniquifiers.
    EXPECT_GE(u1.uniquifier, 1);
    EXPECT_EQ(u2.uniquifier, u1.uniquifier + 1);
    EXPECT_NE(u1, u2);
}

TEST(TcsIdTest, HostOnlyIdsWarnAndTheFlagCannotBeSetLater) {
    MessageRecorder rec;
    TCS_ID id(3u, 9, 0, true);
    EXPECT_TRUE(id.getHostOnlyFlag());
    EXPECT_EQ(rec.warnings(), std::vector<std::string>{"Attempting to create a host only TCS_ID.\n"});
    EXPECT_FALSE(TCS_ID::isHostOnlyFlagAllowed());
    // The statement runs in a child process, so its exit does not end the test run. The pattern is
    // matched against the child's stderr, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            TCS_ID plain = TCS_ID::fromPid(1);
            plain.setHostOnlyFlag();
        },
        ::testing::ExitedWithCode(1), "TCS_ID::isHostOnlyFlagAllowed\\(\\)");
}

TEST(TcsIdTest, OwnershipRule) {
    struct Case {
        int line;
        int32_t owner;
        int32_t owned;
        bool expected;
        bool warns;
    };
    // Ownership does not follow numeric order: 1 can own 10 and 10 can own 1. A refused pair of
    // valid types, such as 6 and 10, gives a silent false; 0 and 11 lie outside the valid types
    // and also cause one warning.
    const Case cases[] = {
        {__LINE__, 1, 10, true, false},  {__LINE__, 2, 10, true, false},  {__LINE__, 10, 1, true, false},
        {__LINE__, 6, 10, false, false}, {__LINE__, 6, 7, true, false},   {__LINE__, 9, 8, false, false},
        {__LINE__, 4, 6, true, false},   {__LINE__, 0, 9, false, true},   {__LINE__, 6, 11, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder rec;
        EXPECT_EQ(tcs_entity_type_can_own(c.owner, c.owned), c.expected);
        EXPECT_EQ(rec.warnings().size(), c.warns ? 1u : 0u);
    }
}

TEST(TcsIdTest, TextFormRoundTrips) {
    struct Case {
        int line;
        TCS_ID id;
        const char* text;
    };
    // The number is written in hex, and the uniquifier follows in parentheses unless it is 0. A
    // uniquifier of -1 appears as its 32-bit pattern 0xffffffff and must read back as -1.
    const Case cases[] = {
        {__LINE__, id_of(31, 9), "Thr:0x1f"},
        {__LINE__, id_of(2, 6, 3), "CPU:0x2(0x3)"},
        {__LINE__, id_of(0xFFFFFFFFFFFFFFFFull, 2, -1), "Rmt:0xffffffffffffffff(0xffffffff)"},
        {__LINE__, id_of(0, 7), "App:0x0"},
        {__LINE__, id_of(0xabc, 8), "Adr:0xabc"},
        {__LINE__, id_of(1, 10, 0x7fffffff), "Grp:0x1(0x7fffffff)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The leading character proves that formatting appends to the string; parsing then starts
        // one past it.
        std::string text = "<";
        EXPECT_TRUE(tcs_id_format(c.id, text));
        EXPECT_EQ(text, std::string("<") + c.text);
        TCS_ID back;
        const char* end = nullptr;
        ASSERT_TRUE(tcs_id_parse(text.c_str() + 1, &end, &back));
        EXPECT_EQ(back, c.id);
        EXPECT_EQ(*end, '\0');
    }
}

TEST(TcsIdTest, TypesWithoutTextFormWarnAndAppendNothing) {
    MessageRecorder rec;
    std::string text = "x";
    EXPECT_FALSE(tcs_id_format(id_of(1, 4), text));
    EXPECT_FALSE(tcs_id_format(id_of(1, 99), text));
    EXPECT_EQ(text, "x");
    EXPECT_EQ(rec.warnings(), (std::vector<std::string>{"Unknown group type 4\n", "Unknown group type 99\n"}));
}

TEST(TcsIdTest, ParseStopsBehindTheIdAndReportsEachFault) {
    struct Case {
        int line;
        const char* text;
        const char* error;  // null: parses
        size_t end;
        TCS_ID id;
    };
    // For rows that parse, end is the offset just behind the id: "Thr:0x1f" takes 8 characters and
    // "(0x2)" 5 more, so 13. Digits are hex even without 0x, so 1F is 31. Prefixes are
    // case-sensitive, signs are rejected, and an opened parenthesis must hold a number and be
    // closed, or the whole parse fails.
    const Case cases[] = {
        {__LINE__, "Thr:0x1f(0x2) rest", nullptr, 13, id_of(0x1f, 9, 2)},
        {__LINE__, "Thr:1F,", nullptr, 6, id_of(0x1f, 9)},
        {__LINE__, "CPU:0x2(3)", nullptr, 10, id_of(2, 6, 3)},
        {__LINE__, "Thr:0x1f(0x2", "Invalid TCS_ENTITY string, uniquifier termination not seen.", 0, {}},
        {__LINE__, "Thr:0x1f(", "Invalid TCS_ENTITY string, uniquifier not recognized.", 0, {}},
        {__LINE__, "Thr:0x1f()", "Invalid TCS_ENTITY string, uniquifier not recognized.", 0, {}},
        {__LINE__, "Brd:0x1", "Invalid TCS_ENTITY string, TCS_ID not readable.", 0, {}},
        {__LINE__, "thr:0x1", "Invalid TCS_ENTITY string, TCS_ID not readable.", 0, {}},
        {__LINE__, "Thr", "Invalid TCS_ENTITY string, TCS_ID not readable.", 0, {}},
        {__LINE__, "Thr:", "Invalid TCS_ENTITY string, number not recognized.", 0, {}},
        {__LINE__, "Thr:0x", "Invalid TCS_ENTITY string, number not recognized.", 0, {}},
        {__LINE__, "Thr:-1", "Invalid TCS_ENTITY string, number not recognized.", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder rec;
        // These starting values match no row's result, so the error branch can tell that a failed
        // parse leaves both outputs untouched.
        TCS_ID id = id_of(99, 7);
        const char* end = "unchanged";
        bool ok = tcs_id_parse(c.text, &end, &id);
        if (!c.error) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(end, c.text + c.end);
            EXPECT_EQ(id, c.id);
            EXPECT_TRUE(rec.messages().empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(id, id_of(99, 7));
            EXPECT_STREQ(end, "unchanged");
            EXPECT_EQ(rec.errors(), std::vector<std::string>{c.error});
        }
    }
}

// The table is indexed by type number, with invalid entries at 0 and 11, the same two values the
// ownership rule warns about.
TEST(TcsIdTest, TypeNames) {
    EXPECT_STREQ(tcs_entity_type_names[0], "INVALID");
    EXPECT_STREQ(tcs_entity_type_names[8], "Address Space");
    EXPECT_STREQ(tcs_entity_type_names[9], "Thread");
    EXPECT_STREQ(tcs_entity_type_names[11], "MAX/INVALID");
}

}  // namespace
