#include <gtest/gtest.h>

#include <string>
#include <vector>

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
