// The host link against fe-sim over loopback: start-up from the program's
// arguments, connection and negotiation, Quit ending the main loop, a lost
// front end, the core status poller answering CheckStatus, and entity
// changes collected into one InfoChanged. Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fe_fixture.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// What the fake request layer answers for every core.
std::atomic<int32_t> g_core_status{StatRunning};
std::atomic<int> g_status_reads{0};

int32_t fakeCheckStatus(uint32_t, TCS_XTRA_DATA*) {
    ++g_status_reads;
    return g_core_status;
}

// A link whose CheckStatus answers through the poller, as the server's
// handler does.
class TestLink : public TCS_HostLink {
public:
    using TCS_HostLink::TCS_HostLink;
    void msg_CheckStatus(uint32_t pid, TCS_ID, uint32_t* result, TCS_XTRA* xtra, U32_ARRAY*) override {
        getPoller()->reportStatus(pid, xtra);
        *result = static_cast<uint32_t>(xtra->which);
    }
};

class HostLinkWithFrontEnd : public FrontEndFixture {
public:
    void SetUp() override {
        tcs_check_status_request = fakeCheckStatus;
        g_core_status = StatRunning;
        g_status_reads = 0;
        tcs_host_link_negotiate_ms = 5000;
        tcs_host_link_wait_ms = 5000;
        tcs_push_mode = false;
    }

    void TearDown() override {
        stopFrontEnd();
        if (link) link->release();
        tcs_check_status_request = tcs_check_status_from_requests;
        tcs_poll_server_hook = nullptr;
        target_connection = nullptr;
        tcs_announced_ids.clear();
    }

    TestLink* link = nullptr;
};

// While a request holds the others (a program load), the link takes only
// AbortCommand, control messages and requests the front end makes deeper
// in the held request's own conversation; everything else waits. A hold
// inside another puts the outer one back when it ends.
TEST(HostLinkRequestHold, OnlyAbortAndTheHeldRequestsOwnConversationGoThrough) {
    TCS_HostLink* link = new TCS_HostLink("localhost", 1);
    const uint32_t load = stp_context_word(5, 9);
    auto message = [](int32_t type, int32_t id, uint32_t context, int32_t depth) {
        return STPMessage(9, 7, type, id, 0, 0, static_cast<int32_t>(context), depth);
    };
    const STPMessage request = message(STP_TYPE_BINARY, DBServ1_R_ReadRegister, load, 1);
    EXPECT_TRUE(link->takesNow(&request)) << "nothing held";
    STPTransport::pushContext(load, 1, 0);
    {
        const TCS_HostLink::RequestHold hold(*link);
        const struct {
            int line;
            int32_t type;
            int32_t id;
            uint32_t context;
            int32_t depth;
            bool taken;
        } rows[] = {
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_ReadRegister, load, 1, false},  // the next request
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_LoadUserProgram, stp_context_word(5, 10), 1, false},
            {__LINE__, STP_TYPE_ASCII, DBServ1_R_Quit, stp_context_word(0, 0), 0, false},
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_AbortCommand, stp_context_word(5, 10), 1, true},
            {__LINE__, STP_TYPE_CONTROL, 0, stp_context_word(5, 10), 1, true},
            // Made while the front end answers the server's question.
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_ReadMemory, load, 3, true},
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_ReadMemory, stp_context_word(5, 10), 3, false},
            {__LINE__, STP_TYPE_BINARY, DBServ1_R_ReadMemory, stp_context_word(6, 9), 3, false},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.line);
            const STPMessage m = message(row.type, row.id, row.context, row.depth);
            EXPECT_EQ(link->takesNow(&m), row.taken);
        }
        STPTransport::pushContext(stp_context_word(5, 11), 2, 0);
        {
            const TCS_HostLink::RequestHold inner(*link);
            const STPMessage nested = message(STP_TYPE_BINARY, DBServ1_R_ReadMemory, load, 3);
            EXPECT_FALSE(link->takesNow(&nested)) << "the inner hold's conversation counts";
        }
        STPTransport::popContext();
        const STPMessage nested = message(STP_TYPE_BINARY, DBServ1_R_ReadMemory, load, 3);
        EXPECT_TRUE(link->takesNow(&nested)) << "the outer hold is back";
    }
    STPTransport::popContext();
    EXPECT_TRUE(link->takesNow(&request)) << "the hold ended";
    link->release();
}

TEST(HostLinkStartup, TooFewArgumentsPrintTheUsageLine) {
    const struct {
        int line;
        int argc;
    } cases[] = {{__LINE__, 0}, {__LINE__, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char host[] = "localhost";
        char* argv[] = {host, nullptr};
        TCS_HostLink* link = reinterpret_cast<TCS_HostLink*>(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(tcs_create_direct_link("/opt/dbserv", c.argc, argv, &link), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: /opt/dbserv host port\n");
        EXPECT_EQ(link, nullptr);
    }
}

TEST(HostLinkStartup, NumericHostNameIsRefused) {
    char host[] = "12345";
    char port[] = "4000";
    char* argv[] = {host, port, nullptr};
    TCS_HostLink* link = nullptr;
    EXPECT_EXIT(tcs_create_direct_link("dbserv", 2, argv, &link), ::testing::ExitedWithCode(1), "Invalid hostname");
}

TEST(HostLinkStartup, PortsAreDecimalNumbersFrom1To65535) {
    const struct {
        int line;
        const char* text;
        int32_t port;
    } cases[] = {
        {__LINE__, "1", 1},        {__LINE__, "65535", 65535}, {__LINE__, "0", 0},
        {__LINE__, "65536", 0},    {__LINE__, "99999999999999999999", 0},
        {__LINE__, "", 0},         {__LINE__, "abc", 0},       {__LINE__, "80x", 0},
        {__LINE__, "-1", 0},       {__LINE__, "+80", 0},       {__LINE__, " 80", 0},
        {__LINE__, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tcs_parse_port(c.text), c.port);
    }
    // On the command line a bad port ends the program before any link.
    char host[] = "localhost";
    char port[] = "70000";
    char* argv[] = {host, port, nullptr};
    TCS_HostLink* link = nullptr;
    EXPECT_EXIT(tcs_create_direct_link("dbserv", 2, argv, &link), ::testing::ExitedWithCode(1),
                "Invalid port '70000': a number from 1 to 65535");
}

TEST(HostLinkStartup, HostIsNumeric) {
    const struct {
        int line;
        const char* host;
        bool numeric;
    } cases[] = {
        {__LINE__, "127.0.0.1", false},
        {__LINE__, "8080", true},
        {__LINE__, "", true},
        {__LINE__, "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TCS_HostLink* link = new TCS_HostLink(c.host, 1);
        EXPECT_EQ(link->hostIsNumeric(), c.numeric);
        link->release();
    }
    TCS_HostLink* service = new TCS_HostLink(TCS_HostLink::ServiceModeTag{});
    EXPECT_FALSE(service->hostIsNumeric());
    service->release();
}

TEST_F(HostLinkWithFrontEnd, ConnectsNegotiatesAndQuitEndsTheLoop) {
    const int32_t port = startFrontEnd("quit");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    EXPECT_EQ(link->run(true), 0);
    EXPECT_FALSE(link->isSynchronized());
    EXPECT_TRUE(link->isNegotiated());
    EXPECT_EQ(link->getTransport(), nullptr);
    thread.join();
    EXPECT_EQ(exitCode, 0) << frontEndOutput();
    EXPECT_NE(frontEndOutput().find("quit"), std::string::npos);
}

TEST_F(HostLinkWithFrontEnd, LostFrontEndEndsTheLoopWithFailure) {
    closeWhenDone = true;
    const int32_t port = startFrontEnd("");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    EXPECT_EQ(link->run(true), 1);
}

TEST_F(HostLinkWithFrontEnd, TwoCheckStatusOfARunningCoreSendOneStatusEvent) {
    const int32_t port = startFrontEnd("status\nstatus\nquit");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    EXPECT_EQ(link->run(false), 0);
    thread.join();
    const std::string out = frontEndOutput();
    EXPECT_EQ(count(out, "<- StatusChangedEvent"), 1) << out;
    // The second CheckStatus is answered from the cache; later reads are
    // the poller's own passes.
    EXPECT_GE(g_status_reads, 1);
}

TEST_F(HostLinkWithFrontEnd, ChangesInsideTheIntervalGoOutAsOneInfoChanged) {
    const int32_t port = startFrontEnd("wait 1600\nquit");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    static TestLink* s_link;
    static int s_passes;
    s_link = link;
    s_passes = 0;
    // The first three passes of the main loop each report the same change.
    tcs_poll_server_hook = [] {
        if (s_passes == 0) tcs_set_target_connection(s_link);
        if (s_passes < 3) tcs_notify_entity_changed_slow(TCS_ID(7u, TCS_ENTITY_TYPE_GROUP, 0, false));
        ++s_passes;
        return 0;
    };
    EXPECT_EQ(link->run(true), 0);
    thread.join();
    const std::string out = frontEndOutput();
    EXPECT_EQ(count(out, "<- InfoChanged"), 1) << out;
    EXPECT_EQ(entitychanges_timerlistener, nullptr);
    ASSERT_EQ(tcs_announced_ids.size(), 1u);
}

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

// ---- The poller's watch, without a link ----

class PollerWatch : public ::testing::Test {
public:
    void SetUp() override {
        tcs_check_status_request = fakeCheckStatus;
        g_core_status = StatRunning;
        g_status_reads = 0;
    }
    void TearDown() override { tcs_check_status_request = tcs_check_status_from_requests; }
};

TEST_F(PollerWatch, RunningCoreIsWatchedAndAnsweredFromTheCache) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    TCS_XTRA x{};
    poller.reportStatus(5, &x);
    poller.reportStatus(5, &x);
    EXPECT_EQ(g_status_reads, 1);
    EXPECT_EQ(x.which, StatRunning);
    EXPECT_EQ(poller.pollSet().count(TCS_ID::fromPid(5)), 1u);
    g_core_status = StatHalted;
    poller.pollAll();
    EXPECT_TRUE(poller.pollSet().empty());
    EXPECT_FALSE(poller.isCached(5));
}

TEST_F(PollerWatch, DisabledPollerAnswersEveryCheckFromTheCore) {
    // Nothing drops a disabled poller's cache: a core that stops after a
    // check must not stay reported as running.
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    poller.setEnabled(false);
    TCS_XTRA x{};
    poller.reportStatus(5, &x);
    EXPECT_EQ(x.which, StatRunning);
    EXPECT_FALSE(poller.isCached(5));
    g_core_status = StatSysCall;
    poller.reportStatus(5, &x);
    EXPECT_EQ(x.which, StatSysCall);
    EXPECT_EQ(g_status_reads, 2);
    EXPECT_TRUE(poller.pollSet().empty());
}

TEST_F(PollerWatch, GroupStopsWhenEveryCoreStopped) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, false);
    const TCS_ID group(3u, TCS_ENTITY_TYPE_GROUP, 0, false);
    poller.setRunGroup(1, group);
    poller.setRunGroup(2, group);
    TCS_XTRA x{};
    poller.reportStatus(1, &x);
    EXPECT_EQ(poller.pollSet().count(group), 1u);
    EXPECT_TRUE(poller.isCached(2));
    poller.setRunGroup(2, TCS_ID_INVALID);
    EXPECT_EQ(poller.getRunGroup(2), TCS_ID_INVALID);
    g_core_status = StatHalted;
    poller.pollAll();
    EXPECT_TRUE(poller.pollSet().empty());
}

TEST_F(PollerWatch, PidZeroSystemCallWithoutWordsReadsNoWord) {
    CSPoller poller(nullptr, nullptr, 10, 300, 3000, true);
    poller.addPollmePid(0);
    g_core_status = StatSysCall;  // the fake fills no argument words
    poller.pollAll();
    EXPECT_TRUE(poller.hasPollmePids());
    EXPECT_FALSE(poller.isAwaitingHostSysCall(0));
}

}  // namespace

namespace {

TEST(ServiceName, OptionIsRemovedWithItsValue) {
    const std::string longName(250, 'n');
    const struct {
        int line;
        std::vector<std::string> args;
        std::vector<std::string> left;
        std::string name;
    } cases[] = {
        {__LINE__, {"prog", "-DB_SERVICENAME", "Mine", "x"}, {"prog", "x"}, "Mine"},
        {__LINE__, {"prog", "-db_servicename", longName}, {"prog"}, longName.substr(0, 199)},
        {__LINE__, {"prog", "-db_servicename"}, {"prog", "-db_servicename"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        db_service_name[0] = '\0';
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        parse_db_servicename(&argc, argv.data());
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
        EXPECT_EQ(std::string(db_service_name), c.name);
    }
    db_service_name[0] = '\0';
}

TEST(ServiceName, MadeFromTheProgramName) {
    const struct {
        int line;
        const char* path;
        std::string name;
    } cases[] = {
        {__LINE__, "/opt/bin/server.exe", "dbserv.server"},
        {__LINE__, "C:\\bin\\server.EXE", "dbserv.server.EXE"},
        {__LINE__, "dbs", "dbserv.dbs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char name[200];
        tcs_service_name(c.path, name, sizeof name);
        EXPECT_EQ(std::string(name), c.name);
    }
    const std::string longBase(195, 'b');
    char name[200];
    tcs_service_name(("/x/" + longBase).c_str(), name, sizeof name);
    EXPECT_EQ(std::string(name), "dbserv." + longBase.substr(0, 190));
}

}  // namespace

namespace {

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

}  // namespace

namespace {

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

namespace {

// ---- The entity-change notifier, on a tick clock the test moves ----

uint32_t g_tick = 0;
uint32_t manualTick() { return g_tick; }

// Ids A, B, C... are the Group ids 1, 2, 3...
TCS_ID idOf(char name) { return TCS_ID(static_cast<uint32_t>(name - 'A' + 1), TCS_ENTITY_TYPE_GROUP, 0, false); }
std::string namesOf(const std::vector<TCS_ID>& ids) {
    std::string names;
    for (const TCS_ID& id : ids) names += static_cast<char>('A' + id.getNumber() - 1);
    return names;
}

std::vector<std::string> g_notices;  // "<tick>:<ids>" or "<tick>:push <ids>"
int g_gate_refusals = 0;

// In push mode the notifier builds the entities through the link's own
// handler: it records what it was asked for and builds nothing.
class NotifiedLink : public TCS_HostLink {
public:
    NotifiedLink() : TCS_HostLink("localhost", 1) {}
    void msg_GetTargetInformation(TCS_ENTITY_ARRAY&, TCS_ID_ARRAY ids, uint32_t*, uint8_t*,
                                  TCS_ENTITY_ARRAY*) override {
        g_notices.push_back(std::to_string(g_tick) + ":push " +
                            namesOf(std::vector<TCS_ID>(ids.data, ids.data + ids.count)));
    }
};

class Notifier : public ::testing::Test {
public:
    void SetUp() override {
        saved = ut_tick_hook;
        ut_tick_hook = manualTick;
        g_tick = 100000;
        link = new NotifiedLink();
        reset();
    }
    void TearDown() override {
        reset();
        target_connection = nullptr;
        link->release();
        ut_tick_hook = saved;
    }
    static void reset() {
        delete entitychanges_timerlistener;
        tcs_announced_ids.clear();
        tcs_push_mode = false;
        tcs_push_gate = nullptr;
        g_notices.clear();
    }
    ut_tick_fn saved = nullptr;
    NotifiedLink* link = nullptr;
};

// One main-loop step: the due timers fire. An InfoChanged is seen as the
// pending listener going away with its ids.
void step() {
    std::vector<TCS_ID> pending;
    if (entitychanges_timerlistener) pending = entitychanges_timerlistener->_tcs_id_list.list;
    IdleNotifier::getGlobal()->notifyTimers(false);
    if (!tcs_push_mode && !pending.empty() && !entitychanges_timerlistener) {
        g_notices.push_back(std::to_string(g_tick - 100000) + ":" + namesOf(pending));
    }
}

TEST_F(Notifier, LevelsIdsAndTheGateDecideWhatGoesOutAndWhen) {
    struct Event {
        uint32_t at;  // ms from the start
        char what;    // 'n' notify, 'r' a GetTargetInformation request for id, 'p' push mode on
        char id;
        int32_t level;
    };
    struct Row {
        int line;
        bool push;
        int gate_refusals;  // the push gate says no this often first
        std::vector<Event> events;
        std::vector<std::string> notices;
        std::string request;    // the request's ids after it took the pending ones
        std::string announced;  // afterwards
    };
    const Row rows[] = {
        // Changes within the slow delay go out once, at its end.
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {300, 'n', 'A', 2}, {600, 'n', 'A', 2}}, {"1000:A"}, "", "A"},
        // A more urgent change shortens the wait, counted from itself.
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {500, 'n', 'B', 0}}, {"500:AB"}, "", "AB"},
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {500, 'n', 'B', 1}}, {"525:AB"}, "", "AB"},
        // A less urgent one joins without delaying it.
        {__LINE__, false, 0, {{0, 'n', 'A', 0}, {0, 'n', 'B', 2}}, {"0:AB"}, "", "AB"},
        // A request takes over the pending ids and the announced ones.
        {__LINE__, false, 0, {{0, 'n', 'C', 0}, {10, 'n', 'B', 2}, {20, 'r', 'A', 0}}, {"0:C"}, "ABC", ""},
        // A request while nothing is pending leaves the announced ids.
        {__LINE__, false, 0, {{0, 'n', 'C', 0}, {20, 'r', 'A', 0}}, {"0:C"}, "A", "C"},
        // Push mode: refused pushes wait one more delay each.
        {__LINE__, true, 0, {{0, 'n', 'A', 1}}, {"25:push A"}, "", ""},
        {__LINE__, true, 2, {{0, 'n', 'A', 1}}, {"75:push A"}, "", ""},
        // Ids announced before push mode started go out with its first push.
        {__LINE__, false, 0, {{0, 'n', 'A', 0}, {100, 'p', ' ', 0}, {200, 'n', 'B', 1}}, {"0:A", "225:push BA"}, "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        g_tick = 100000;
        tcs_set_target_connection(link);
        tcs_push_mode = row.push;
        g_gate_refusals = row.gate_refusals;
        tcs_push_gate = [] { return g_gate_refusals-- <= 0; };
        std::string request = "";
        for (uint32_t ms = 0; ms <= 2500; ++ms) {
            g_tick = 100000 + ms;
            for (const Event& e : row.events) {
                if (e.at != ms) continue;
                if (e.what == 'n') {
                    tcs_notify_entity_changed_level(idOf(e.id), e.level);
                } else if (e.what == 'p') {
                    tcs_push_mode = true;
                } else {
                    TCS_ID_REQUEST_SET asked;
                    tcs_id_request_set_add(&asked, idOf(e.id));
                    tcs_take_pending_entity_changes(&asked);
                    request = namesOf(asked.list);
                }
            }
            step();
        }
        // A push names the tick it went out at.
        std::vector<std::string> notices;
        for (std::string n : g_notices) {
            if (n.find(":push") != std::string::npos) n = std::to_string(std::stoul(n) - 100000) + n.substr(n.find(':'));
            notices.push_back(n);
        }
        EXPECT_EQ(notices, row.notices);
        EXPECT_EQ(request, row.request);
        EXPECT_EQ(namesOf(tcs_announced_ids), row.announced);
        EXPECT_EQ(entitychanges_timerlistener, nullptr);
    }
}

// A server that has just started tells a front end which entities changed
// and pushes nothing until a front end with asynchronous status asks for
// pushes. Seen in a process of its own, since the tests before this one
// may have switched pushes on.
TEST(NotifierAtStart, AFreshServerAnnouncesChangesInsteadOfPushingThem) {
    const std::string saved = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // runs the program afresh
    EXPECT_EXIT(
        {
            auto* link = new NotifiedLink();
            tcs_set_target_connection(link);
            tcs_notify_entity_changed_now(idOf('A'));
            tcs_flush_entity_changes();
            std::_Exit(g_notices.empty() && namesOf(tcs_announced_ids) == "A" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved);
}


// A timer that may not fire during nested waits and is due at once: a step
// of the main loop fires it without first waiting out the poll interval
// it was given, so that work served a slice per pass goes on.
TEST(MainLoopStep, ATimerDueNowEndsTheWait) {
    struct Timer : TimerListener {
        void handleTimeElapsed(int) override { ++fired; }
        bool fireDuringNestedWait() override { return false; }
        int fired = 0;
    } timer;
    IdleNotifier* loop = IdleNotifier::getGlobal();
    loop->addTimer(&timer, 0);
    const int64_t start = ut_time_ms();
    for (int i = 0; i < 5; ++i) tcs_main_loop_step(2000);
    const int64_t took = ut_time_ms() - start;
    loop->removeTimer(&timer);
    EXPECT_EQ(timer.fired, 5);
    EXPECT_LT(took, 2000);
}

}  // namespace
