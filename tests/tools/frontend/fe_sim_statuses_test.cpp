// The statuses fe-sim is told by a small DBServ1 target over loopback:
// which stops wait any shows, pushed statuses kept per core and printed
// when asked, each status told once to an observer, and the words of a
// status.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

// wait any shows a stop that no command has shown since the cores last
// moved on: a run or step of every core makes each core's next stop new,
// even one that came before any poll saw the core run (the cores of this
// target stop again at once); without a move a stop shows once, and so
// does a program's end.
TEST_F(FeSimLink, WaitAnyShowsEachStopThatCameAfterTheCoresMovedOn) {
    const struct {
        int line;
        std::string commands;
        std::vector<std::string> said;  // in this order
        bool stopsAtOnce = false;  // a run of one core stops before any status check
    } cases[] = {
        {__LINE__, "cores; run all; wait any 2000", {"run all: result 1\n", "> wait any 2000\npid 1: halted"}},
        {__LINE__, "step all; cores; run all; wait any 2000; wait any 2000",
         {"run all: result 1\n", "> wait any 2000\npid 1: halted", "> wait any 2000\npid 2: halted"}},
        {__LINE__, "cores; step all; wait any 2000", {"step all: result 1\n", "> wait any 2000\npid 1: halted"}},
        {__LINE__, "cores; run all; wait any 2000; wait any 2000; wait any 300",
         {"> wait any 2000\npid 1: halted", "> wait any 2000\npid 2: halted",
          "> wait any 300\nerror: no core stopped within 300 ms\n"}},
        {__LINE__, "cores; wait any 300", {"> wait any 300\nerror: no core stopped within 300 ms\n"}},
        // A program's end stays where it is: a run of every core does not
        // show it again.
        {__LINE__, "pid 1; run; wait; run all; wait any 2000; wait any 300",
         {"> wait\nhi\nexited with status 7\n", "> wait any 2000\npid 2: exited with status 7\n",
          "> wait any 300\nerror: no core stopped within 300 ms\n"}},
        // A run of one core: its next stop is new, the other's shown one not.
        {__LINE__, "cores; pid 2; run; wait any 2000; wait any 300",
         {"run: result 1\n", "> wait any 2000\npid 2: halted", "> wait any 300\nerror: no core stopped"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("connect; " + c.commands + "; quit", FeOptions{}, [&c](FakeTarget* t) { t->stopsAtOnce = c.stopsAtOnce; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        const std::string out = output();
        size_t at = 0;
        for (const std::string& line : c.said) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n---\n" << out;
        }
        endSession();
    }
}

// A pushed status is kept for the core it names, whether or not the
// session prints each message as it arrives (the parameter).
class FeSimPushes : public FeSimLink, public ::testing::WithParamInterface<bool> {};

TEST_P(FeSimPushes, PushedStatusesAreKeptAndPrintedOnlyWhenAsked) {
    const bool echo = GetParam();
    FeOptions options;
    options.echoMessages = echo;
    start("halt all; quit", options, [](FakeTarget* t) { t->pushHalt = true; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_EQ(fe->pushedStatus(1).name, "Halted") << out;
    EXPECT_EQ(fe->pushedStatus(1).serial, 7u) << out;
    EXPECT_EQ(contains(out, "<- Push"), echo) << out;
    EXPECT_TRUE(contains(out, "halt all: result 1\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(EchoOnAndOff, FeSimPushes, ::testing::Bool());

// A caller that watches the statuses the server tells hears each pushed
// status once, however often its entity is pushed, and each status event.
TEST_F(FeSimLink, EachStatusToldReachesTheObserverOnce) {
    std::mutex mu;
    std::vector<std::string> heard;
    FeOptions options;
    options.echoMessages = false;
    options.onStatusTold = [&](uint32_t pid, const std::string& status, int64_t exit, uint64_t serial) {
        std::lock_guard<std::mutex> lock(mu);
        heard.push_back(std::to_string(pid) + " " + status + " " + std::to_string(exit) + " " + std::to_string(serial));
    };
    start("halt all; pid 1; run; quit", options, [](FakeTarget* t) {
        t->pushHalt = true;
        t->pushHaltTimes = 2;
    });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"1 Halted 0 7", "0 Running 0 0"})) << out;
}

TEST_F(FeSimLink, ACoreThatOtherCoresHoldFrozenSaysWhichAndHowTheTargetRuns) {
    const struct {
        int line;
        std::string frozenBy;
        std::string said;
    } cases[] = {
        // The server counts its cores from 0 here; the session names them
        // by their pids, as everywhere else.
        {__LINE__, "Core 1", "running, frozen by pid 2 (run all runs the target)\n"},
        {__LINE__, "Core 2...", "running, frozen by pid 3 and others (run all runs the target)\n"},
        {__LINE__, "debugger", "running, frozen by debugger\n"},
        {__LINE__, "Core", "running, frozen by Core\n"},
        {__LINE__, "Core x...", "running, frozen by Core x...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("pid 1; run; status; quit", FeOptions{}, [&c](FakeTarget* t) { t->frozenBy = c.frozenBy; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_TRUE(contains(output(), "run: result 1\n> status\n" + c.said)) << output();
        endSession();
    }
}

TEST_F(FeSimLink, AStatusWhosePcCannotBeReadNamesNoAddress) {
    const struct {
        int line;
        bool pcUnreadable;
        bool noRegisters;
        std::string said;
    } cases[] = {
        {__LINE__, true, false, "> status\nhalted\n"},
        {__LINE__, false, true, "> status\nerror: the server lists no registers\nhalted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("status; quit", FeOptions{}, [&c](FakeTarget* t) {
            t->pcUnreadable = c.pcUnreadable;
            t->noRegisters = c.noRegisters;
        });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_TRUE(contains(output(), c.said)) << output();
        endSession();
    }
}

}  // namespace
