// The stand-ins' command lines as a person meets them: modeld-sim refuses
// a core it does not know, naming those it knows, and its help (on the
// standard output) names its defaults and the daemon commands that the
// fault options take, which take names too; fe-sim checks its arguments
// and scripts before it listens and says on standard error what is wrong
// or why the server never came; router-sim ended by a signal leaves no
// zone file behind.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "support/temp_dir.h"

namespace {

// Ten seconds, the bound of every wait for a program to end or for the router to report its zone
// file. It is far above the 200 ms that fe-sim is told to wait for a server below, so that case
// ends by its own time-out, not by this one.
constexpr int32_t kCliEndMs = 10000;

// Each case starts a daemon of its own and is judged by its exit code and by both output streams.
// The daemon must end by itself, since nothing here stops it.
TEST(ModeldSimCommandLine, RefusesWhatItCannotDoAndSaysWhatItKnows) {
    struct Case {
        // The row's own source line. All rows share the same checks, so this number in the trace
        // is what tells which row failed.
        int line;
        std::vector<std::string> args;
        int32_t exitCode;
        std::vector<std::string> said;  // on the standard output after exit code 0, else on standard error
    };
    // Each text is looked for separately, so the help may put them in any order, but the blanks
    // inside one text count. The second has no closing bracket, so the words after "port" are free
    // to change.
    const std::vector<std::string> help{"(default 127.0.0.1)", "(default 0: any free port", "(default 0x0)",
                                        "16 mem_read",        "32 singlestep",           "34 run",
                                        "36 halt",            "64 status",               "96 cpu_list",
                                        "--independent",       "--slow-halt"};
    // The numbers sit just outside what is taken: 60001 ms is one more than a minute, and "0"
    // gives a core without a time. Refusals end with code 2, both forms of the help with 0.
    const Case cases[] = {
        {__LINE__, {"--cores", "ARM_Cortex-R5,NOPE"}, 2,
         {"unknown core \"NOPE\"; known cores: ARM_Cortex-R5, ARM_Cortex-A53, ARM_Cortex-A57"}},
        {__LINE__, {"--help"}, 0, help},
        {__LINE__, {"-h"}, 0, help},
        {__LINE__, {"--fault-status", "nosuch:3"}, 2, {"bad option --fault-status nosuch:3", "usage: modeld-sim"}},
        {__LINE__, {"--fault-status", "99:3"}, 2, {"bad option --fault-status 99:3"}},
        {__LINE__, {"--fault-times", "1"}, 2, {"bad option --fault-times 1"}},  // no fault to count
        // A slow daemon waits at most a minute, and names its core.
        {__LINE__, {"--slow-run", "1:60001"}, 2, {"bad option --slow-run 1:60001"}},
        {__LINE__, {"--slow-halt", "0:60001"}, 2, {"bad option --slow-halt 0:60001"}},
        {__LINE__, {"--slow-halt", "0"}, 2, {"bad option --slow-halt 0"}},
        {__LINE__, {"--slow-halt", "4294967295:10"}, 2, {"bad option --slow-halt 4294967295:10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess daemon;
        ASSERT_TRUE(daemon.start(e2e_program("tools/modeld/modeld-sim"), c.args, true));
        EXPECT_EQ(daemon.wait(kCliEndMs), c.exitCode) << daemon.output() << daemon.errors();
        // The stream is picked by the code the row expects, not the one the daemon gave, so a
        // wrong exit code does not move the check to the other stream.
        const std::string said = c.exitCode == 0 ? daemon.output() : daemon.errors();
        // The other stream must be wholly empty: no error text beside the help, and no standard
        // output beside a refusal.
        EXPECT_EQ(c.exitCode == 0 ? daemon.errors() : daemon.output(), "");
        for (const std::string& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << said;
        // Neither the help nor a refusal may get as far as opening the port.
        EXPECT_EQ(daemon.output().find("listening on"), std::string::npos) << daemon.output();
    }
}

// Code 3 stands for a bad argument or script, found before listening; code 2 for a port that
// cannot be had or a server that never came.
TEST(FeSimCommandLine, SaysOnStandardErrorWhatIsWrongAndWhyNoServerCame) {
    TempDir dir;
    const std::string script = dir.write("session.fe", "connect\nfrobnicate 1\nquit\n");
    // Port 0 lets the system pick a free port, so the test needs no fixed one. The socket must
    // stay open until the loop is done, because the row with takenPort relies on the port being in
    // use.
    const int taken = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(taken, 0);
    const std::string takenPort = std::to_string(os_socket_port(taken));
    struct Case {
        int line;
        std::vector<std::string> args;
        int32_t exitCode;
        std::string errors;  // how the standard error begins
        bool listened;
    };
    const Case cases[] = {
        {__LINE__, {"--script", dir.path()}, 3, "fe-sim: " + dir.path() + ": a directory, not a script\n", false},
        {__LINE__, {"--script", dir.at("nosuch.fe")}, 3, "fe-sim: " + dir.at("nosuch.fe") + ": cannot read the file\n",
         false},
        {__LINE__, {"--script", script}, 3,
         "fe-sim: " + script + ": line 2: unknown command \"frobnicate\" (help lists them)\n", false},
        {__LINE__, {"-c", "connect; frob"}, 3, "fe-sim: -c: line 1: unknown command \"frob\" (help lists them)\n",
         false},
        {__LINE__, {"-c", "cmd \"open"}, 3, "fe-sim: -c: line 1: unclosed quote\n", false},
        {__LINE__, {"--port", "abc"}, 3, "fe-sim: bad argument \"--port abc\": not a port number from 0 to 65535\n",
         false},
        {__LINE__, {"--timeout", "0"}, 3,
         "fe-sim: bad argument \"--timeout 0\": not a number of milliseconds from 1 to 3600000\n", false},
        {__LINE__, {"--port"}, 3, "fe-sim: --port needs a value\n", false},
        {__LINE__, {"--frobnicate"}, 3, "fe-sim: bad argument \"--frobnicate\"\n", false},
        {__LINE__, {"--port", takenPort}, 2,
         "fe-sim: cannot listen on 127.0.0.1:" + takenPort + ": Address already in use (--port 0 takes any free port)\n",
         false},
        {__LINE__, {"--port", "0", "--accept-timeout", "200", "-c", "status"}, 2,
         "fe-sim: no server connected within 200 ms\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess frontEnd;
        ASSERT_TRUE(frontEnd.start(e2e_program("tools/frontend/fe-sim"), c.args, true));
        EXPECT_EQ(frontEnd.wait(kCliEndMs), c.exitCode) << frontEnd.output() << frontEnd.errors();
        // With position 0, rfind can match only at the very start, so this tests a prefix; later
        // text on standard error is allowed.
        EXPECT_EQ(frontEnd.errors().rfind(c.errors, 0), 0u) << frontEnd.errors();
        // Checked both ways: the listening line must open the output in the row that waits for a
        // server and must not open it in the others.
        EXPECT_EQ(frontEnd.output().rfind("listening on 127.0.0.1:", 0) == 0, c.listened) << frontEnd.output();
    }
    os_close(taken);
}

TEST(RouterSimCommandLine, EndedByASignalItRemovesItsZoneFile) {
    // Each signal gets a new directory and a new router, so nothing left by the first round can
    // decide the second.
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        TempDir dir;
        E2eProcess router;
        ASSERT_GT(router.startListening(e2e_program("tools/servicerouter/router-sim"),
                                        {"--port", "0", "--zone-dir", dir.at("zones"), "--zone", "cli"}),
                  0)
            << router.output();
        // The file is named after the zone: "cli" gives svc_cli in the directory passed as
        // --zone-dir.
        const std::string zoneFile = dir.at("zones") + "/svc_cli";
        // The signal may go out only after the router has reported the file. Sent earlier, it
        // could end the router before the file existed, and the last check would pass with nothing
        // removed.
        ASSERT_TRUE(router.waitFor("zone file " + zoneFile + "\n", kCliEndMs)) << router.output();
        ASSERT_NE(TempDir::read(zoneFile), "<missing>");
        router.signal(number);
        EXPECT_EQ(router.wait(kCliEndMs), -2) << router.output();
        EXPECT_EQ(TempDir::read(zoneFile), "<missing>");
    }
}

}  // namespace
