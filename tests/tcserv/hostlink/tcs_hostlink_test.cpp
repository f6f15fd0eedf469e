// The host link against fe-sim over loopback: start-up from the program's
// arguments and the service name, connection and negotiation, Quit ending
// the main loop, a lost front end, the core status poller answering
// CheckStatus, entity changes collected into one InfoChanged, and a step
// of the main loop. Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
// Counts the reads that reach the fake core. The tests compare it with the number of checks made
// to tell an answer from the poller's cache from one that read the core.
std::atomic<int> g_status_reads{0};

// Ignores the pid, so all cores share one status at a time, and leaves the extra data untouched. A
// test that stops the core therefore stops every core it watches.
int32_t fakeCheckStatus(uint32_t, TCS_XTRA_DATA*) {
    ++g_status_reads;
    return g_core_status;
}

// A link whose CheckStatus answers through the poller, as the server's
// handler does.
class TestLink : public TCS_HostLink {
public:
    using TCS_HostLink::TCS_HostLink;
    // The poller fills xtra first and the result word is then copied from xtra->which, so both
    // parts of the reply carry the same status. Reading it before reportStatus would return
    // whatever the caller had left there.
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

    // Undoes every global that SetUp or a test has redirected, because they outlive the fixture.
    // The front end is stopped before the link's reference is dropped.
    void TearDown() override {
        stopFrontEnd();
        if (link) link->release();
        tcs_check_status_request = tcs_check_status_from_requests;
        // The hook may still hold a pointer to the link just released, so it must not survive into
        // a later test's main loop.
        tcs_poll_server_hook = nullptr;
        target_connection = nullptr;
        tcs_announced_ids.clear();
    }

    // Null until a test creates it, and it stays null when the front end failed to start and the
    // test returned early. The fixture owns one reference, which TearDown gives back with
    // release() rather than delete.
    TestLink* link = nullptr;
};

// While a request holds the others (a program load), the link takes only
// AbortCommand, control messages and requests the front end makes deeper
// in the held request's own conversation; everything else waits. A hold
// inside another puts the outer one back when it ends.
TEST(HostLinkRequestHold, OnlyAbortAndTheHeldRequestsOwnConversationGoThrough) {
    // This link is never run or connected. Only its decision about which messages to take is asked
    // for.
    TCS_HostLink* link = new TCS_HostLink("localhost", 1);
    // The held conversation. The rows below change one half of this word at a time, (5, 10) and
    // (6, 9), to show that both halves must match.
    const uint32_t load = stp_context_word(5, 9);
    auto message = [](int32_t type, int32_t id, uint32_t context, int32_t depth) {
        return STPMessage(9, 7, type, id, 0, 0, static_cast<int32_t>(context), depth);
    };
    const STPMessage request = message(STP_TYPE_BINARY, DBServ1_R_ReadRegister, load, 1);
    EXPECT_TRUE(link->takesNow(&request)) << "nothing held";
    // RequestHold is handed only the link, so the conversation it protects has to be the current
    // context. The push must therefore come before the hold is constructed.
    STPTransport::pushContext(load, 1, 0);
    {
        const TCS_HostLink::RequestHold hold(*link);
        // The hold is on the load's word at depth 1. ReadMemory under the same word at depth 3 is
        // deeper and is taken, while ReadRegister at depth 1 is not, and depth 3 under another
        // word does not help. Even Quit waits. The line field lets a failure name its row.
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
        // The inner hold belongs to (5, 11) at depth 2. The nested message has depth 3, which
        // would be deep enough, but it carries the load's word and so is refused until the inner
        // hold ends.
        STPTransport::pushContext(stp_context_word(5, 11), 2, 0);
        {
            const TCS_HostLink::RequestHold inner(*link);
            const STPMessage nested = message(STP_TYPE_BINARY, DBServ1_R_ReadMemory, load, 3);
            EXPECT_FALSE(link->takesNow(&nested)) << "the inner hold's conversation counts";
        }
        // The inner hold has already ended with its block, so holds and contexts unwind in the
        // reverse order of their set-up. The same message that was refused a moment ago is now
        // taken.
        STPTransport::popContext();
        const STPMessage nested = message(STP_TYPE_BINARY, DBServ1_R_ReadMemory, load, 3);
        EXPECT_TRUE(link->takesNow(&nested)) << "the outer hold is back";
    }
    STPTransport::popContext();
    EXPECT_TRUE(link->takesNow(&request)) << "the hold ended";
    link->release();
}

// Host and port are both needed, so argc 0 and argc 1 each return 1 with the usage line, which
// begins with the program path passed in.
TEST(HostLinkStartup, TooFewArgumentsPrintTheUsageLine) {
    const struct {
        int line;
        int argc;
    } cases[] = {{__LINE__, 0}, {__LINE__, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char host[] = "localhost";
        char* argv[] = {host, nullptr};
        // Starts as a non-null dummy that is never dereferenced, so the null check at the end
        // proves that the call itself cleared the pointer.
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
    // EXPECT_EXIT runs the call in a child process and matches the text against its stderr, so the
    // exit does not end the test program and link here stays null.
    EXPECT_EXIT(tcs_create_direct_link("dbserv", 2, argv, &link), ::testing::ExitedWithCode(1), "Invalid hostname");
}

// Zero is the answer for everything that is not a port, so callers need no separate error flag.
// Besides the range ends, the rows cover a number too long for an integer type, signs, a leading
// blank, trailing letters, empty text and a null pointer.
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

// After an orderly Quit, run returns 0, the transport is gone and the link is no longer
// synchronized, yet isNegotiated stays true. Code that needs a live front end cannot rely on
// isNegotiated alone.
TEST_F(HostLinkWithFrontEnd, ConnectsNegotiatesAndQuitEndsTheLoop) {
    const int32_t port = startFrontEnd("quit");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    EXPECT_EQ(link->run(true), 0);
    EXPECT_FALSE(link->isSynchronized());
    EXPECT_TRUE(link->isNegotiated());
    EXPECT_EQ(link->getTransport(), nullptr);
    // The front end's exit code and output are read only after its thread has ended, so they are
    // complete and no longer being written.
    thread.join();
    EXPECT_EQ(exitCode, 0) << frontEndOutput();
    EXPECT_NE(frontEndOutput().find("quit"), std::string::npos);
}

// The empty script sends no quit, and closeWhenDone makes the front end drop the connection
// instead. The loop then returns 1, where an orderly Quit gives 0.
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
    // Both checks find the core running, and only the first is news to the front end, so exactly
    // one event is expected.
    EXPECT_EQ(count(out, "<- StatusChangedEvent"), 1) << out;
    // The second CheckStatus is answered from the cache; later reads are
    // the poller's own passes.
    EXPECT_GE(g_status_reads, 1);
}

TEST_F(HostLinkWithFrontEnd, ChangesInsideTheIntervalGoOutAsOneInfoChanged) {
    // The wait keeps the front end connected long enough for the collected change to go out before
    // quit ends the loop.
    const int32_t port = startFrontEnd("wait 1600\nquit");
    ASSERT_GT(port, 0);
    link = new TestLink("localhost", port);
    link->setPollCoreZero(false);
    // The hook below is a plain function pointer, so its lambda cannot capture anything and shares
    // its state through statics. They are set again on each run because statics keep their values
    // when the test is repeated in one process.
    static TestLink* s_link;
    static int s_passes;
    s_link = link;
    s_passes = 0;
    // The first three passes of the main loop each report the same change.
    tcs_poll_server_hook = [] {
        // The target connection is set from inside the loop, on the first pass and before the
        // first report. Passes 0, 1 and 2 then report group 7, and later passes only count.
        if (s_passes == 0) tcs_set_target_connection(s_link);
        if (s_passes < 3) tcs_notify_entity_changed_slow(TCS_ID(7u, TCS_ENTITY_TYPE_GROUP, 0, false));
        ++s_passes;
        return 0;
    };
    EXPECT_EQ(link->run(true), 0);
    thread.join();
    const std::string out = frontEndOutput();
    EXPECT_EQ(count(out, "<- InfoChanged"), 1) << out;
    // No collecting timer is left once the loop has ended, and the three reports of one group
    // leave a single announced id.
    EXPECT_EQ(entitychanges_timerlistener, nullptr);
    ASSERT_EQ(tcs_announced_ids.size(), 1u);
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

// The first check reads the core and starts the watch, and the second is served from the cache,
// hence one read for two checks. pollAll reads the core again, and on finding it halted drops both
// the watch and the cached status.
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
    // With the poller disabled, each check reads the core and neither caches nor watches it. The
    // change from running to a system call is therefore seen by the very next check, after two
    // reads for two checks.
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

// Checking pid 1 puts its group into the poll set and also marks pid 2 as cached, though pid 2 was
// never asked about. Pid 2 then leaves the group, and a pass that finds the cores halted must
// still empty the set.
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
    // Pid 0 is registered for polling without any earlier status check. It must stay registered
    // after a system call stop that brought no argument words, and must not be left waiting on a
    // host system call.
    poller.addPollmePid(0);
    g_core_status = StatSysCall;  // the fake fills no argument words
    poller.pollAll();
    EXPECT_TRUE(poller.hasPollmePids());
    EXPECT_FALSE(poller.isAwaitingHostSysCall(0));
}

// The option is matched in either case and taken out together with its value: four arguments
// become two in the first row. A 250-character name is cut to 199. An option with no value after
// it stays in place and sets no name.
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
        // The name is a global that keeps the previous row's value, and the last row expects it to
        // be still empty after parsing.
        db_service_name[0] = '\0';
        // argv needs writable strings that outlive the call, so the row's arguments are copied
        // here and the pointers are taken from the copies.
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        parse_db_servicename(&argc, argv.data());
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left);
        // The terminating null has to move down with the remaining arguments, since code may walk
        // argv up to the null instead of using argc.
        EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
        EXPECT_EQ(std::string(db_service_name), c.name);
    }
    db_service_name[0] = '\0';
}

// The name is "dbserv." plus the part of the path after the last slash or backslash. Only a
// lower-case ".exe" is removed, so server.EXE keeps its ending.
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
    // A base name of 195 characters is cut to 190. With the 7 characters of "dbserv." this makes
    // 197, which fits the 200-byte buffer with its terminator.
    const std::string longBase(195, 'b');
    char name[200];
    tcs_service_name(("/x/" + longBase).c_str(), name, sizeof name);
    EXPECT_EQ(std::string(name), "dbserv." + longBase.substr(0, 190));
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
    // The loop is given a pointer to a local object, so the timer must be removed again before the
    // test returns.
    loop->addTimer(&timer, 0);
    const int64_t start = ut_time_ms();
    // Waiting out even one of the five 2000 ms intervals would break the time limit below. Each
    // step must also fire the timer exactly once, which gives five.
    for (int i = 0; i < 5; ++i) tcs_main_loop_step(2000);
    const int64_t took = ut_time_ms() - start;
    loop->removeTimer(&timer);
    EXPECT_EQ(timer.fired, 5);
    EXPECT_LT(took, 2000);
}

}  // namespace
