/*
 * Writes records through the logging calls on the test thread and checks what reaches the log
 * block. The layout test compares raw 32-bit words; most others decode a snapshot of the block,
 * whose record list runs from newest to oldest. The fixture gives each test an empty 65536-byte
 * log and a fixed counter, so time words are predictable. Counter, busy flag and suppression flag
 * are shared state that the logging calls read, so a test sets them before the call they should
 * affect.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "orvel_test_util.h"
#include "shared/qmklog/orvel.h"

namespace {

constexpr uint32_t kTime = 0x100;  // low half of the fake counter
// Names are stored as bytes, so on a little-endian machine 'a' (0x61) is the lowest byte. A name
// fills whole words, its NUL and zero padding included.
constexpr uint32_t kAb = 0x00006261;    // "ab" and its NUL
constexpr uint32_t kAbcd = 0x64636261;  // "abcd", no NUL

using RecordsTest = FreshLog;

// Every typed entry point, word by word (after the time word).
TEST_F(RecordsTest, EachEntryPointWritesItsLayout) {
    // Static, so that the captureless lambdas can use it. Its depth carries over from row to row,
    // since reset() clears the log and not the scope: each enter row needs its leave row after it,
    // and all four record depth 1.
    static ORVEL_Scope scope{"s", 0};
    struct Row {
        int line;
        std::function<void()> log;
        std::vector<uint32_t> words;
    };
    // The last word is the code. In named records the sizes in bytes come before it, the name in
    // the low half and the text in the high half: "abcd" with "xyz" gives 4 << 16 | 8. Scope
    // records put the depth between sizes and code. A null text has size 0 and no word, while an
    // empty one still stores a word for its NUL. 64-bit values store the low word first.
    const Row rows[] = {
        {__LINE__, [] { ORVEL_LogInt("ab", 7); }, {kAb, 7, 4, 6}},
        {__LINE__, [] { ORVEL_LogIntAlt("ab", -1); }, {kAb, 0xFFFFFFFF, 4, 7}},
        {__LINE__, [] { ORVEL_LogInt32("ab", 8); }, {kAb, 8, 4, 8}},
        {__LINE__, [] { ORVEL_LogInt32Alt("ab", 9); }, {kAb, 9, 4, 9}},
        {__LINE__, [] { ORVEL_LogFloat("ab", 1.5f); }, {kAb, 0x3FC00000, 4, 10}},
        {__LINE__, [] { ORVEL_LogFloatAlt("ab", -2.0f); }, {kAb, 0xC0000000, 4, 11}},
        {__LINE__, [] { ORVEL_LogUInt64("ab", 0x1122334455667788ull); }, {kAb, 0x55667788, 0x11223344, 4, 12}},
        {__LINE__, [] { ORVEL_LogUInt64Alt("ab", 1); }, {kAb, 1, 0, 4, 13}},
        {__LINE__, [] { ORVEL_LogInt64("ab", -2); }, {kAb, 0xFFFFFFFE, 0xFFFFFFFF, 4, 14}},
        {__LINE__, [] { ORVEL_LogInt64Alt("ab", 3); }, {kAb, 3, 0, 4, 15}},
        {__LINE__, [] { ORVEL_LogDouble("ab", 1.0); }, {kAb, 0, 0x3FF00000, 4, 16}},
        {__LINE__, [] { ORVEL_LogDoubleAlt("ab", 2.0); }, {kAb, 0, 0x40000000, 4, 17}},
        // A name of exactly four characters needs a second word for its NUL.
        {__LINE__, [] { ORVEL_LogString("abcd", "xyz"); }, {kAbcd, 0, 0x007A7978, 4 << 16 | 8, 4}},
        {__LINE__, [] { ORVEL_LogStringAlt("ab", "xyz"); }, {kAb, 0x007A7978, 4 << 16 | 4, 5}},
        {__LINE__, [] { ORVEL_LogString("ab", nullptr); }, {kAb, 4, 4}},
        {__LINE__, [] { ORVEL_LogString("ab", ""); }, {kAb, 0, 4 << 16 | 4, 4}},
        {__LINE__, [] { ORVEL_Logf("ab", "%d", 42); }, {kAb, 0x3234, 4 << 16 | 4, 4}},
        {__LINE__, [] { ORVEL_LogfAlt("ab", "%c", 'q'); }, {kAb, 0x71, 4 << 16 | 4, 5}},
        {__LINE__, [] { ORVEL_LogEventFlag(9, 1); }, {9, 20}},
        {__LINE__, [] { ORVEL_LogEventFlag(9, 0); }, {9, 21}},
        {__LINE__, [] { ORVEL_FunctionExitValue(5); }, {5, 0, 2}},
        {__LINE__, [] { ORVEL_EnterScope(&scope, "m"); }, {0x73, 0x6D, 4 << 16 | 4, 1, 18}},
        {__LINE__, [] { ORVEL_LeaveScope(&scope); }, {0x73, 4, 1, 19}},
        {__LINE__, [] { ORVEL_EnterScopef(&scope, "%s%s", "m", "n"); }, {0x73, 0x6E6D, 4 << 16 | 4, 1, 18}},
        {__LINE__, [] { ORVEL_LeaveScopeMsg(&scope, "m"); }, {0x73, 0x6D, 4 << 16 | 4, 1, 19}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        row.log();
        std::vector<uint32_t> expected = {kTime};
        expected.insert(expected.end(), row.words.begin(), row.words.end());
        EXPECT_EQ(words_of(log_), expected);
    }
}

TEST_F(RecordsTest, NamesAndTextsAreCutAtTheirLimits) {
    const std::string long_name(300, 'n');
    const std::string long_text(20000, 't');
    struct Row {
        int line;
        std::function<void()> log;
        size_t name_length;
        std::string text_begin;
        size_t text_length;
    };
    // With their NUL the limits are 256 bytes for a name and 16384 for a text. The "<%s>" row
    // keeps "<" and 16382 of the t's, so the closing bracket is lost. In the "50%d" row the
    // argument's percent sign must not act as a format.
    const Row rows[] = {
        {__LINE__, [&] { ORVEL_LogString(long_name.c_str(), "x"); }, 255, "x", 1},
        {__LINE__, [&] { ORVEL_LogString("c", long_text.c_str()); }, 1, "ttt", 16383},
        // "%s" alone records the argument as it is.
        {__LINE__, [&] { ORVEL_Logf("c", "%s", long_text.c_str()); }, 1, "ttt", 16383},
        // Formatted: first limited to 16,384 characters, then stored like
        // any text.
        {__LINE__, [&] { ORVEL_Logf("c", "<%s>", long_text.c_str()); }, 1, "<tt", 16383},
        {__LINE__, [&] { ORVEL_Logf("c", nullptr); }, 1, "(null)", 6},
        {__LINE__, [&] { ORVEL_Logf("c", "%s", "50%d"); }, 1, "50%d", 4},
        // Longer than the first formatting area.
        {__LINE__, [&] { ORVEL_Logf("c", "%0200d", 1); }, 1, "000", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        row.log();
        const RNEImage img = image();
        ASSERT_EQ(img.records.size(), 1u);
        const RNERecord& r = img.records[0];
        EXPECT_EQ(r.code, 4u);
        EXPECT_EQ(r.name.size(), row.name_length);
        EXPECT_EQ(r.text.size(), row.text_length);
        EXPECT_EQ(r.text.substr(0, row.text_begin.size()), row.text_begin);
        ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
        const auto used = static_cast<size_t>(block->write - block->start);
        EXPECT_LE(used, ORVEL_MAX_RECORD);
    }
}

TEST_F(RecordsTest, ScopesCountTheirDepthAndIgnoreAnUnmatchedLeave) {
    ORVEL_Scope scope{"req", 0};
    ORVEL_EnterScope(&scope, "outer");
    ORVEL_EnterScope(&scope, nullptr);
    ORVEL_LeaveScope(&scope);
    ORVEL_LeaveScopef(&scope, "done %d", 1);
    ORVEL_LeaveScope(&scope);  // depth 0: nothing
    ORVEL_EnterScope(nullptr, "ignored");
    EXPECT_EQ(scope.depth, 0);
    const RNEImage img = image();
    struct Expected {
        uint32_t code;
        int32_t depth;
        const char* text;
    };
    // An enter counts up and then records the depth; a leave records the depth and then counts
    // down, so both ends of a pair carry the same number. The third leave and the null scope add
    // no record, which leaves four.
    const Expected expected[] = {{19, 1, "done 1"}, {19, 2, ""}, {18, 2, ""}, {18, 1, "outer"}};
    ASSERT_EQ(img.records.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(img.records[i].code, expected[i].code);
        EXPECT_EQ(img.records[i].depth, expected[i].depth);
        EXPECT_EQ(img.records[i].name, "req");
        EXPECT_EQ(img.records[i].text, expected[i].text);
    }
}

TEST_F(RecordsTest, ACounterHighChangeIsRecordedBetweenTwoRecords) {
    ORVEL_LogInt("a", 1);
    // Time words hold the low 32 bits alone. The high half goes from 5 to 6 here, so writing "b"
    // first adds a code-3 record with the old half, 5. "c" shares its high half with "b" and needs
    // no such record.
    g_fake_counter = 0x0000000600000010ull;
    ORVEL_LogInt("b", 2);
    ORVEL_LogInt("c", 3);
    const RNEImage img = image();
    ASSERT_EQ(img.records.size(), 4u);
    EXPECT_EQ(img.records[0].name, "c");
    EXPECT_EQ(img.records[1].name, "b");
    EXPECT_EQ(img.records[1].time, 0x10u);
    EXPECT_EQ(img.records[2].code, 3u);
    EXPECT_EQ(img.records[2].value, 5u);  // the high half of the records before it
    EXPECT_EQ(img.records[3].name, "a");
    EXPECT_EQ(img.records[3].time, kTime);
    EXPECT_EQ(ORVEL_BlockOf(log_)->counter_high, 6u);
}

TEST_F(RecordsTest, AFullRingKeepsTheNewestRecordsInOrder) {
    const std::string text(100, 'x');
    // A pair takes 140 bytes: 120 for the text record (time 4, name 4, padded text 104, sizes 4,
    // code 4) and 20 for the integer. The 2000 pairs make 280,000 bytes, so the ring wraps several
    // times.
    const int total = 2000;  // about three times the ring
    for (int i = 0; i < total; ++i) {
        ORVEL_LogString("seq", text.c_str());
        ORVEL_LogInt("seq", i);
    }
    ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
    // Set once the ring has wrapped. It marks the end of the previous lap's records, and
    // snapshot() copies up to it when it lies past the write position.
    ASSERT_NE(block->wrap_end, nullptr);
    EXPECT_GT(block->write, block->start);
    EXPECT_LE(block->wrap_end, block->start + 65536);
    const RNEImage img = image();
    EXPECT_FALSE(img.damaged);
    // The list starts with the newest record, so the integers must count down from 1999 without a
    // gap.
    int expected = total - 1;
    size_t values = 0;
    for (const RNERecord& r : img.records) {
        if (r.code != ORVEL_CODE_INT) continue;
        ASSERT_EQ(static_cast<int>(r.value), expected--);
        ++values;
    }
    // At least the ring up to its wrap limit survives (140 bytes a pair).
    EXPECT_GE(values, (65536 - ORVEL_WRAP_RESERVE) / 140 - 1);
}

TEST_F(RecordsTest, ARecordRequestedWhileOneIsBeingWrittenIsDropped) {
    ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
    block->busy = 1;  // as seen by a signal handler on this thread
    ORVEL_LogInt("dropped", 1);
    block->busy = 0;
    ORVEL_LogInt("kept", 2);
    const RNEImage img = image();
    ASSERT_EQ(img.records.size(), 1u);
    EXPECT_EQ(img.records[0].name, "kept");
}

TEST_F(RecordsTest, RecordsKeepTheCallersErrno) {
    // With the "!" this gives 301 characters, more than the first formatting area holds, so that
    // path has to keep errno too.
    const std::string long_text(300, 'e');
    errno = 4321;
    ORVEL_LogString("c", "x");
    ORVEL_Logf("c", "%s!", long_text.c_str());
    ORVEL_LogDouble("c", 1.0);
    EXPECT_EQ(errno, 4321);
}

TEST_F(RecordsTest, CallRecordsCarryTheCallersAddress) {
    ORVEL_FunctionEnter();
    ORVEL_FunctionExit();
    const RNEImage img = image();
    ASSERT_EQ(img.records.size(), 2u);
    EXPECT_EQ(img.records[1].code, 1u);
    EXPECT_EQ(img.records[0].code, 2u);
    EXPECT_NE(img.records[1].value, 0u);
    EXPECT_EQ(ORVEL_CallRecords, 1);
}

TEST_F(RecordsTest, SuppressedLoggingWritesNothing) {
    ORVEL_LoggingSuppressed = 1;
    ORVEL_LogInt("c", 1);
    // The flag is global: left set, it would silence the tests that run later.
    ORVEL_LoggingSuppressed = 0;
    EXPECT_TRUE(image().records.empty());
}

TEST_F(RecordsTest, ResizingBelowTheReserveChangesNothing) {
    ORVEL_LogInt("kept", 1);
    ORVEL_SetLogSize(ORVEL_MIN_LOG_SIZE - 1);
    ASSERT_EQ(image().records.size(), 1u);
    ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
    EXPECT_EQ(block->wrap_limit - block->start, 65536 - static_cast<int>(ORVEL_WRAP_RESERVE));

    // The smallest size holds the largest record behind every wrap.
    ORVEL_SetLogSize(ORVEL_MIN_LOG_SIZE);
    EXPECT_TRUE(image().records.empty());
    // The limit lies ORVEL_WRAP_RESERVE bytes before the end of the area, so at this size it falls
    // on the start.
    EXPECT_EQ(block->wrap_limit, block->start);
    const std::string name(300, 'n');
    const std::string text(20000, 't');
    ORVEL_Scope scope{name.c_str(), 0};
    for (int i = 0; i < 3; ++i) {
        ORVEL_EnterScope(&scope, text.c_str());
        g_fake_counter += 1ull << 32;  // a code-3 record before each
        EXPECT_LE(block->write, block->start + ORVEL_MIN_LOG_SIZE);
    }
    EXPECT_EQ(image().records[0].text.size(), 16383u);
}

}  // namespace
