#include <gtest/gtest.h>

#include <cstdarg>

#include <string>
#include <vector>

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_switches.h"
#include "ut_test_helpers.h"

namespace {

class LogSpamTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogSpam::globalCalls = 0;
        LogSpam::coarseNow = 0;
        firstEvent = LogSpam::switchOffEvents + 1;
    }
    // n calls at the current time; answers how many were allowed.
    int call(LogSpam& spam, int n) {
        int allowed = 0;
        for (int i = 0; i < n; ++i) allowed += spam.shouldLog() ? 1 : 0;
        return allowed;
    }

    ManualClock clock;
    LogRecorder log;
    uint64_t firstEvent = 0;
};

TEST_F(LogSpamTest, FirstCheckOnlyRecordsTheTime) {
    LogSpam spam("site", "Stats__site", 25, 100);
    EXPECT_EQ(call(spam, 100), 100);  // one burst: nothing to compare with yet
    EXPECT_TRUE(spam.enabled);
    EXPECT_EQ(spam.lastCheck, static_cast<uint64_t>(clock.wallMs()));
    EXPECT_EQ(spam.calls, 0u);
    EXPECT_TRUE(log.on("LogSpam").empty());
}

TEST_F(LogSpamTest, BurstWithinTheWindowSwitchesLoggingOffThenBackOn) {
    LogSpam spam("site", "Stats__site", 25, 100);
    call(spam, 100);
    clock.advance(25);  // the window is inclusive
    EXPECT_EQ(call(spam, 99), 99);
    EXPECT_FALSE(spam.shouldLog());  // the 100th call switches off
    EXPECT_EQ(spam.event, firstEvent);
    EXPECT_EQ(LogSpam::switchOffEvents, firstEvent);
    EXPECT_EQ(log.on("LogSpam"), std::vector<std::string>{std::to_string(firstEvent) + ": site, logging disabled"});
    EXPECT_EQ(call(spam, 5), 0);  // calls right after are refused
    EXPECT_EQ(spam.blocked, 6u);

    // A quiet spell longer than the window switches logging on again.
    clock.advance(26);
    EXPECT_TRUE(spam.shouldLog());
    EXPECT_EQ(log.on("LogSpam").back(), std::to_string(firstEvent) + ": site, logging enabled, 6 calls blocked");
    EXPECT_EQ(spam.blocked, 6u);
}

TEST_F(LogSpamTest, SlowerCallsKeepLoggingOn) {
    LogSpam spam("site", "Stats__site", 25, 100);
    call(spam, 100);
    clock.advance(26);
    EXPECT_EQ(call(spam, 100), 100);
    EXPECT_TRUE(spam.enabled);
    EXPECT_TRUE(log.on("LogSpam").empty());
}

// A burst switches a record off; the process goes on (other records,
// such as the event loop's, move the shared coarse clock); calls come
// again later. At the first call after a window in which fewer than
// period calls came, logging is on again, and the line that says so
// counts what was refused; a window with period calls or more is a flood
// of its own and keeps it off for one more.
TEST_F(LogSpamTest, LoggingComesBackAfterAQuietWindowWhateverTheCoarseClockDid) {
    struct Row {
        int line;
        uint32_t window;
        uint32_t period;
        int tail;  // calls refused at once after the switch-off
    };
    const Row rows[] = {
        {__LINE__, 10000, 3, 0},
        {__LINE__, 10000, 3, 1},
        {__LINE__, 10000, 3, 2},
        {__LINE__, 25, 100, 0},
        {__LINE__, 25, 100, 150},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        LogRecorder rowLog;
        LogSpam spam("site", "Stats__site", row.window, row.period);
        LogSpam busy("busy", "Stats__busy", 25, 100);
        const auto otherWork = [&](int64_t ms) {
            for (int64_t t = 0; t < ms; t += 5) {
                clock.advance(5);
                call(busy, 101);  // moves the coarse clock on
            }
        };
        // The burst: the second check within the window switches off.
        EXPECT_EQ(call(spam, static_cast<int>(2 * row.period)), static_cast<int>(2 * row.period - 1));
        ASSERT_FALSE(spam.enabled);
        EXPECT_EQ(call(spam, row.tail), 0);
        // Within the window: refused.
        otherWork(row.window / 2);
        EXPECT_FALSE(spam.shouldLog());
        const int inWindow = row.tail + 1;
        const int windowsOff = inWindow >= static_cast<int>(row.period) ? 2 : 1;
        for (int w = 1; w <= windowsOff; ++w) {
            otherWork(row.window + 1);
            EXPECT_EQ(spam.shouldLog(), w == windowsOff) << w;
        }
        const uint64_t refused = 1 + static_cast<uint64_t>(inWindow) + static_cast<uint64_t>(windowsOff - 1);
        EXPECT_TRUE(spam.enabled);
        EXPECT_EQ(spam.heldBack, refused);
        ASSERT_FALSE(rowLog.on("LogSpam").empty());
        EXPECT_EQ(rowLog.on("LogSpam").back(), std::to_string(spam.event) + ": site, logging enabled, " +
                                                   std::to_string(refused) + " calls blocked");
        // It stays on at a calm rate, with nothing held back since.
        otherWork(row.window + 1);
        EXPECT_EQ(call(spam, 1), 1);
        EXPECT_EQ(spam.heldBack, 0u);
    }
}

std::vector<std::string>* g_warnings = nullptr;

int32_t record_warning(uint32_t, const char* format, va_list args) {
    char text[512];
    gen_vsnprintf(text, sizeof text, format, args);
    g_warnings->push_back(text);
    return 0;
}

// What a user sees of a limited warning: the first few, then none while
// they come too fast, then, once a window has passed, the warning again
// followed by the count of those held back.
TEST_F(LogSpamTest, ALimitedWarningComesBackWithTheCountItHeldBack) {
    std::vector<std::string> said;
    g_warnings = &said;
    const gen_message_fn saved = gen_message_hook;
    gen_message_hook = record_warning;
    LogSpam spam("peer", "Stats__peer", 10000, 3);
    for (int i = 0; i < 7; ++i) {
        ut_warning_limited(spam, "bad text %d", i);
        clock.advance(300);
    }
    clock.advance(15000);
    ut_warning_limited(spam, "bad text %d", 7);
    ut_warning_limited(spam, "bad text %d", 8);
    gen_message_hook = saved;
    g_warnings = nullptr;
    EXPECT_EQ(said, (std::vector<std::string>{"bad text 0", "bad text 1", "bad text 2", "bad text 3", "bad text 4",
                                              "bad text 7", "2 more warnings like that one were held back.",
                                              "bad text 8"}));
}

TEST(LogStatsTest, TimerWritesAndResetsEachRecordsCalls) {
    ManualClock clock;
    LogRecorder log;
    IdleNotifier loop;
    {
        QMKLogStatsTimerListener stats(&loop);
        LogSpam a("a", "Stats__a", 25, 100), b("b", "Stats__b", 25, 100);
        stats.addSpam(&a);
        stats.addSpam(&b);
        a.shouldLog();
        a.shouldLog();
        b.shouldLog();
        EXPECT_EQ(loop.timerPeriod(&stats), 1000);
        clock.advance(999);
        loop.notifyTimers(false);
        EXPECT_TRUE(log.on("Stats__a").empty());
        clock.advance(1);
        loop.notifyTimers(false);
        EXPECT_EQ(log.on("Stats__a"), std::vector<std::string>{"2"});
        EXPECT_EQ(log.on("Stats__b"), std::vector<std::string>{"1"});
        EXPECT_EQ(a.calls, 0u);
        EXPECT_TRUE(stats.fireDuringNestedWait());
    }
    EXPECT_EQ(loop.listenerCount(), 0);  // the destructor removed the timer
}

TEST(LogStatsTest, SwitchOffLeavesTheStatisticsTimerOut) {
    ut_switch_set(UT_SWITCH_REPORT_QMKLOG_STATS, false);
    QMKLogStatsTimerListener stats;
    ut_switch_set(UT_SWITCH_REPORT_QMKLOG_STATS, true);
    EXPECT_EQ(stats.getNotifier(), nullptr);
}

TEST(LogStatsTest, LoopStepsAreMarkedUnderTheirSignature) {
    IdleNotifier loop;
    loop.notifyIdle(false);  // creates the step's record on first use
    QMKLogStatsTimerListener* global = QMKLogStatsTimerListener::global();
    ASSERT_NE(global, nullptr);
    LogSpam* record = nullptr;
    for (LogSpam* r : global->records) {
        if (std::string(r->statsName) == "Stats__void IdleNotifier::notifyIdle(bool)") record = r;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "void IdleNotifier::notifyIdle(bool)");
    // Earlier tests may have run the step fast enough to silence it.
    record->enabled = true;
    record->calls = 0;
    record->lastCheck = 0;
    LogRecorder log;
    loop.notifyIdle(false);
    EXPECT_EQ(log.on("Stack"), (std::vector<std::string>{"enter void IdleNotifier::notifyIdle(bool)", "leave"}));
}

TEST(LogStatsTest, ARecordLeavesTheGlobalListWhenDestroyed) {
    QMKLogStatsTimerListener* global = QMKLogStatsTimerListener::global();
    ASSERT_NE(global, nullptr);
    const size_t before = global->records.size();
    {
        LogSpam local("local", "Stats__local", 25, 100);
        EXPECT_EQ(global->records.size(), before + 1);
    }
    EXPECT_EQ(global->records.size(), before);
}

// An end through the exit hook stops releasing before the static
// destructors run: the statistics give back their timer and the records'
// names first, and the records keep working without them.
TEST(LogStatsTest, TheReleaseBeforeAnExitLeavesTheLoopAndFreesTheNames) {
    ManualClock clock;
    LogRecorder log;
    IdleNotifier loop;
    QMKLogStatsTimerListener stats(&loop);
    LogSpam a("a", "Stats__a", 25, 100);
    stats.addSpam(&a);
    stats.releaseAtExit();
    EXPECT_EQ(loop.listenerCount(), 0);
    EXPECT_EQ(stats.getNotifier(), nullptr);
    EXPECT_EQ(a.name, nullptr);
    EXPECT_EQ(a.statsName, nullptr);
    // A burst after the release still switches logging off, without a name.
    a.shouldLog();
    for (int i = 0; i < 99; ++i) a.shouldLog();
    clock.advance(1);
    for (int i = 0; i < 100; ++i) a.shouldLog();
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(log.on("LogSpam").size(), 1u);
    stats.handleTimeElapsed(0);
    EXPECT_TRUE(log.on("Stats__a").empty());
    // The process-wide statistics are released by the library's exit hook.
    EXPECT_NE(gen_exit_release_hook, nullptr);
}

TEST(LogStatsTest, DisabledStackScopeNeitherEntersNorLeaves) {
    LogRecorder log;
    {
        QMKLogStackScope off("quiet", false);
        QMKLogStackScope on("loud");
    }
    EXPECT_EQ(log.on("Stack"), (std::vector<std::string>{"enter loud", "leave"}));
}

}  // namespace
