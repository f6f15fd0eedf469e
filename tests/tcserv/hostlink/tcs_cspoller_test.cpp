// The core status poller without a link: its interval on a clock the
// test moves by hand, the process poll set, and what it tells the front
// end of each core and group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_system.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// ---- The poller's interval, on a clock the test moves by hand ----

int64_t g_manual_us = 0;
int64_t manualClock() { return g_manual_us; }

class PollerClock : public ::testing::Test {
public:
    void SetUp() override {
        saved = ut_time_us_hook;
        ut_time_us_hook = manualClock;
        setMs(1000000);
    }
    void TearDown() override { ut_time_us_hook = saved; }
    static void setMs(int64_t ms) { g_manual_us = ms * 1000; }
    ut_time_us_fn saved = nullptr;
};

TEST_F(PollerClock, NewPollerWaitsTheFullInterval) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    EXPECT_EQ(poller.nextDelay(ut_time_ms() + 100), 200);
}

TEST_F(PollerClock, DelaysRampAfterActivity) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    poller.setEnabled(false);  // a pass then only records its time
    const int64_t r = ut_time_ms();
    poller.restartRamp();
    poller.pollAll();
    EXPECT_EQ(poller.nextDelay(r), 10);
    EXPECT_EQ(poller.nextDelay(r + 10), 0);
    EXPECT_EQ(poller.nextDelay(r + 500), -482);
    const struct {
        int line;
        int64_t lastPoll;
        int64_t now;
        int64_t delay;
    } cases[] = {
        {__LINE__, 1500, 1500, 82},
        {__LINE__, 2000, 2100, 52},
        {__LINE__, 3000, 3000, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        setMs(r + c.lastPoll);
        poller.pollAll();
        EXPECT_EQ(poller.nextDelay(r + c.now), c.delay);
    }
}

TEST_F(PollerClock, ClockGoingBackRestartsTheRamp) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    const int64_t created = ut_time_ms();
    EXPECT_EQ(poller.nextDelay(created - 1), 0);
    EXPECT_EQ(poller.nextDelay(created), 10);
}

uint64_t g_syscall_words[3] = {0x40001, 7, 12};
int g_sent = 0;

int32_t syscallStatus(uint32_t, TCS_XTRA_DATA* data) {
    data->syscall.args = g_syscall_words;
    data->syscall.count = 3;
    return StatSysCall;
}

int32_t noProcessStatus(uint32_t, TCS_XTRA_DATA*) { return StatNoProcess; }

void countSent(uint32_t, uint8_t, const TCS_XTRA&, const U32_ARRAY&, const TCS_STATUS_REPORT_LIST&) { ++g_sent; }

class ProcessPollSet : public ::testing::Test {
public:
    void SetUp() override {
        link = new TCS_HostLink("localhost", 1);
        link->setStatusSender(countSent);
        g_sent = 0;
    }
    void TearDown() override {
        tcs_check_status_request = tcs_check_status_from_requests;
        link->release();
    }
    TCS_HostLink* link = nullptr;
};

TEST_F(ProcessPollSet, StatusThatPersistsIsSentOnce) {
    tcs_check_status_request = noProcessStatus;
    CSPoller poller(nullptr, link, 10, 300, 3000, false);
    poller.addPollmePid(3);
    poller.pollAll();
    poller.pollAll();
    EXPECT_EQ(g_sent, 1);
}

TEST_F(ProcessPollSet, RunModeSystemCallOfPidZeroNamesTheAwaitedPid) {
    tcs_check_status_request = syscallStatus;
    CSPoller poller(nullptr, link, 10, 300, 3000, true);
    poller.addPollmePid(0);
    poller.pollAll();
    EXPECT_EQ(g_sent, 1);
    EXPECT_TRUE(poller.isAwaitingHostSysCall(12));
    EXPECT_FALSE(poller.hasPollmePids());
    EXPECT_TRUE(poller.pollsPidZero());
}

// ---- What the poller tells the front end ----

// Each core's status, by pid, as the request layer would answer it.
std::map<uint32_t, int32_t> g_statuses;
int32_t tableStatus(uint32_t pid, TCS_XTRA_DATA*) { return g_statuses[pid]; }

// One status notification as the front end receives it.
struct SentStatus {
    uint32_t pid;
    uint8_t cacheValue;
    int32_t which;
    std::vector<std::pair<uint32_t, int32_t>> reports;  // core pid, its status
    bool operator==(const SentStatus&) const = default;
};
std::vector<SentStatus> g_sent_statuses;

void recordSent(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra, const U32_ARRAY&,
                const TCS_STATUS_REPORT_LIST& statuses) {
    SentStatus sent{pid, cacheValue, xtra.which, {}};
    for (uint32_t i = 0; i < statuses.count; ++i) {
        const TCS_STATUS_REPORT& report = statuses.data[i];
        EXPECT_EQ(report.tcs_id.getType(), TCS_ENTITY_TYPE_THREAD);
        sent.reports.emplace_back(static_cast<uint32_t>(report.tcs_id.getNumber()), report.xtra.which);
    }
    g_sent_statuses.push_back(std::move(sent));
}

class PollerReports : public ::testing::Test {
public:
    void SetUp() override {
        link = new TCS_HostLink("localhost", 1);
        link->setStatusSender(recordSent);
        tcs_check_status_request = tableStatus;
        g_sent_statuses.clear();
        g_statuses.clear();
    }
    void TearDown() override {
        tcs_check_status_request = tcs_check_status_from_requests;
        link->release();
    }
    TCS_HostLink* link = nullptr;
};

// A group runs and stops as one: the front end hears that it runs once,
// for every core of the group, and that it stopped once every core has,
// each core with its own status.
TEST_F(PollerReports, AGroupIsReportedRunningOnceAndStoppedWhenEveryCoreStopped) {
    CSPoller poller(nullptr, link, 10, 300, 3000, false);
    poller.setAsyncStatus();
    const TCS_ID group(3u, TCS_ENTITY_TYPE_GROUP, 0, false);
    poller.setRunGroup(1, group);
    poller.setRunGroup(2, group);
    struct Step {
        int line;
        int32_t one, two;  // the cores' statuses at this step
        bool check;        // a CheckStatus of core 1, else a poll pass
        std::vector<SentStatus> sent;
    };
    const Step steps[] = {
        {__LINE__, StatRunning, StatRunning, true, {{0, 1, StatRunning, {{1, StatRunning}, {2, StatRunning}}}}},
        {__LINE__, StatRunning, StatRunning, true, {}},  // from the cache
        {__LINE__, StatHalted, StatRunning, false, {}},  // core 2 still runs
        {__LINE__, StatHalted, StatExecBreak, false, {{0, 1, StatExecBreak, {{1, StatHalted}, {2, StatExecBreak}}}}},
        {__LINE__, StatHalted, StatExecBreak, false, {}},  // no longer watched
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        g_statuses = {{1, step.one}, {2, step.two}};
        g_sent_statuses.clear();
        if (step.check) {
            TCS_XTRA x{};
            poller.reportStatus(1, &x);
            EXPECT_EQ(x.which, step.one);
        } else {
            poller.pollAll();
        }
        EXPECT_EQ(g_sent_statuses, step.sent);
    }
}

// The server stopped a watched core itself (a halt, say) and the front
// end was answered so: the running status the poller kept no longer
// answers a check, which reads the core. The core stays watched, so that
// when nobody asks, the next pass still tells the stop.
TEST_F(PollerReports, AStatusKeptForACoreTheServerStoppedIsNoAnswerAnyMore) {
    struct Case {
        int line;
        bool checked;  // a CheckStatus comes before the next pass
        std::vector<SentStatus> sent;
    };
    const Case cases[] = {
        {__LINE__, true, {}},
        {__LINE__, false, {{4, 0, StatHalted, {{4, StatHalted}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CSPoller poller(nullptr, link, 10, 300, 3000, false);
        g_statuses[4] = StatRunning;
        TCS_XTRA x{};
        poller.reportStatus(4, &x);
        ASSERT_TRUE(poller.isCached(4));
        g_statuses[4] = StatHalted;
        poller.forgetCachedStatus(4);
        EXPECT_FALSE(poller.isCached(4));
        EXPECT_EQ(poller.pollSet().count(TCS_ID::fromPid(4)), 1u);
        g_sent_statuses.clear();
        if (c.checked) {
            poller.reportStatus(4, &x);
            EXPECT_EQ(x.which, StatHalted);
        }
        poller.pollAll();
        EXPECT_EQ(g_sent_statuses, c.sent);
        EXPECT_TRUE(poller.pollSet().empty());
    }
}

// A core that reads SystemHalted stays watched and unreported; when it
// runs again the front end is told so once, and its stop after that.
TEST_F(PollerReports, ACoreBackFromSystemHaltedIsReportedRunning) {
    CSPoller poller(nullptr, link, 10, 300, 3000, false);
    g_statuses[4] = StatRunning;
    TCS_XTRA x{};
    poller.reportStatus(4, &x);
    ASSERT_EQ(g_sent_statuses.size(), 1u);
    struct Step {
        int line;
        int32_t status;
        std::vector<SentStatus> sent;
        bool watched;
    };
    const Step steps[] = {
        {__LINE__, StatSystemHalted, {}, true},
        {__LINE__, StatRunning, {{4, 0, StatRunning, {{4, StatRunning}}}}, true},
        {__LINE__, StatRunning, {}, true},
        {__LINE__, StatSystemResumed, {}, true},
        {__LINE__, StatHalted, {{4, 0, StatHalted, {{4, StatHalted}}}}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        g_statuses[4] = step.status;
        g_sent_statuses.clear();
        poller.pollAll();
        EXPECT_EQ(g_sent_statuses, step.sent);
        EXPECT_EQ(poller.pollSet().count(TCS_ID::fromPid(4)) == 1, step.watched);
    }
}

}  // namespace
