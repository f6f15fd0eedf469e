// What a person new to the server meets first, through the real programs:
// a model daemon that already serves another server, a session that has
// no connection to the target, and fe-sim's wait for the first stop of
// any core after the cores ran together. Every wait has a deadline; every
// process is stopped at the end of its test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace {

constexpr int32_t kFirstStartMs = 10000;
constexpr int32_t kFirstSessionMs = 30000;
// Well below the daemon link's whole reply limit (70 s): the user hears
// of a daemon that does not answer within a few seconds.
constexpr int32_t kBusyToldMs = 20000;

int32_t start_daemon(E2eProcess& daemon, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    return daemon.startListening(e2e_program("tools/modeld/modeld-sim"), args);
}

// fe-sim with the commands, and the server between it and the daemon at
// daemonAddress (its standard error apart).
void start_front_end_and_server(E2eProcess& frontEnd, E2eProcess& server, const std::string& commands,
                                const std::string& daemonAddress, const std::vector<std::string>& options = {}) {
    const int32_t frontEndPort =
        frontEnd.startListening(e2e_program("tools/frontend/fe-sim"),
                                {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c", commands});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    std::vector<std::string> args{"127.0.0.1", std::to_string(frontEndPort)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(daemonAddress);
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), args, true));
}

std::string everything(E2eProcess& frontEnd, E2eProcess& server) {
    return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + server.errors();
}

// The model daemon serves one client at a time: a second server that
// connects to it while it serves the first hears nothing back. It says so
// within a few seconds, on its standard error and on its front end's
// console, and ends; the first session goes on.
TEST(FirstUse, ASecondServerOnABusyDaemonSaysAtOnceThatTheDaemonDoesNotAnswer) {
    E2eProcess daemon;
    const int32_t daemonPort = start_daemon(daemon);
    ASSERT_GT(daemonPort, 0) << daemon.output();
    const std::string address = "127.0.0.1:" + std::to_string(daemonPort);
    // The first session stays until the test ends it, however long the
    // second takes: it waits for the end of a program that never runs
    // (the bound only ends a test that hangs).
    E2eProcess firstFrontEnd, firstServer;
    start_front_end_and_server(firstFrontEnd, firstServer, "connect; pid 1; until push 1 Exited 600000; quit",
                               address, {"-X67", "-X52"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(firstFrontEnd.waitFor("connect: result 1", kFirstStartMs)) << everything(firstFrontEnd, firstServer);

    E2eProcess frontEnd, server;
    start_front_end_and_server(frontEnd, server, "connect; quit", address, {"-X67", "-X52"});
    if (HasFatalFailure()) return;
    const std::string told = "the model daemon at " + address +
                             " does not answer (is it serving another client? it serves one at a time)";
    EXPECT_EQ(server.wait(kBusyToldMs), 1) << everything(frontEnd, server);
    EXPECT_EQ(server.errors(), "fatal: " + told + "\n") << everything(frontEnd, server);
    EXPECT_NE(frontEnd.wait(kFirstSessionMs), -1) << everything(frontEnd, server);
    EXPECT_NE(frontEnd.output().find("server: " + told + "\n"), std::string::npos) << everything(frontEnd, server);
    // The daemon's own client is still served.
    EXPECT_TRUE(firstServer.running());
    firstFrontEnd.kill();
    EXPECT_EQ(firstServer.wait(kFirstSessionMs), 1) << firstServer.errors();
}

// Before a connection, or after one that failed, the server answers every
// request with failure: the session says what to do instead of a bare
// result 0.
TEST(FirstUse, ASessionWithoutAConnectionSaysWhatToDo) {
    const std::string program = e2e_target_file("demo_r5.elf");
    const std::string notYet = "error: the session is not connected to the target yet: connect first\n";
    const std::string failed =
        "error: the session is not connected to the target: the connect failed (the messages above say why)\n";
    const struct {
        int line;
        bool daemonThere;
        std::string commands;
        int32_t exitCode;  // fe-sim's
        std::vector<std::string> shown;  // in this order
        std::string notShown;
    } rows[] = {
        {__LINE__, true, "pid 1; load " + program + "; break main; run; status; reg r15", 1,
         {"load: result 0", notYet, "refused", notYet, "run: result 0\n" + notYet, "> status\n", notYet,
          "> reg r15\nerror: the server lists no registers\n" + notYet},
         "connect failed"},
        {__LINE__, false, "connect; pid 1; load " + program + "; status", 1,
         {"No model daemon at 127.0.0.1:", "connect: result 0\n> pid 1\n", "load: result 0", failed,
          "status unknown: the server could not tell it\n" + failed},
         "connect first"},
        // Connected, the same session says nothing of the kind.
        {__LINE__, true, "connect; pid 1; load " + program + "; break main; status", 0,
         {"load: result 1", "breakpoint at 0x10001c", "loaded, ready to run at _start (0x100000)\n> quit"},
         "not connected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        E2eProcess daemon, frontEnd, server;
        std::string address = "127.0.0.1:" + std::to_string(e2e_free_tcp_port());
        if (row.daemonThere) {
            const int32_t port = start_daemon(daemon, {"--cores", "ARM_Cortex-R5"});
            ASSERT_GT(port, 0) << daemon.output();
            address = "127.0.0.1:" + std::to_string(port);
        }
        start_front_end_and_server(frontEnd, server, row.commands + "; quit", address);
        if (HasFatalFailure()) return;
        EXPECT_EQ(frontEnd.wait(kFirstSessionMs), row.exitCode) << everything(frontEnd, server);
        EXPECT_EQ(server.wait(kFirstSessionMs), 0) << everything(frontEnd, server);
        const std::string fe = frontEnd.output();
        EXPECT_EQ(e2e_missing_in_order(fe, row.shown), "") << fe;
        EXPECT_EQ(fe.find(row.notShown), std::string::npos) << fe;
    }
}

// Two cores with a program each and a breakpoint each, in freeze mode:
// after the cores list showed both stopped, a run of the target stops at
// a breakpoint (at once, often before any poll sees the cores run), and
// wait any shows that stop. The same after a group step, and for a
// program's end. Repeated: the stop and the polls race.
TEST(FirstUse, WaitAnyShowsTheStopThatFollowsARunOfEveryCore) {
    const std::string work = e2e_target_file("work_r5.elf");
    const std::string demo = e2e_target_file("demo_a53.elf");
    const struct {
        int line;
        std::string commands;
        std::string shown;  // after the last wait any
    } rows[] = {
        {__LINE__, "pid 1; load " + work + "; break work; pid 2; load " + demo + "; break main; cores; run all; wait any",
         "> wait any\npid "},
        {__LINE__, "pid 1; load " + work + "; break work; pid 2; load " + demo + "; break main; step all; cores; "
                   "run all; wait any",
         "> wait any\npid "},
        {__LINE__, "pid 2; load " + demo + "; step all; cores; run all; wait any",
         "> wait any\nhello from the A53 demo program\npid 2: exited with status 5\n"},
    };
    constexpr int kRounds = 3;
    for (const auto& row : rows) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::to_string(row.line) + " round " + std::to_string(round));
            E2eProcess daemon, frontEnd, server;
            const int32_t port = start_daemon(daemon, {"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
            ASSERT_GT(port, 0) << daemon.output();
            start_front_end_and_server(frontEnd, server, "connect; " + row.commands + "; quit",
                                       "127.0.0.1:" + std::to_string(port), {"-X67", "-X52"});
            if (HasFatalFailure()) return;
            EXPECT_EQ(frontEnd.wait(kFirstSessionMs), 0) << everything(frontEnd, server);
            EXPECT_EQ(server.wait(kFirstSessionMs), 0) << everything(frontEnd, server);
            const std::string fe = frontEnd.output();
            EXPECT_NE(fe.find(row.shown), std::string::npos) << fe;
            EXPECT_EQ(fe.find("error"), std::string::npos) << fe;
        }
    }
}

}  // namespace
