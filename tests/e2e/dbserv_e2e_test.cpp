// The real dbserv program between fe-sim and modeld-sim, three processes
// on loopback: the demo session on a Cortex-R5 and on a Cortex-A53
// program, a two-core target where each core runs its own program, the
// model daemon dying in the middle of a session, and the front end closing
// its connection. Every wait has a deadline; every process is stopped at
// the end of its test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace {

constexpr int32_t kStartMs = 10000;
constexpr int32_t kSessionMs = 30000;

class Session : public ::testing::Test {
protected:
    // Starts the daemon with an R5 and an A53, fe-sim with the commands,
    // and the server between them.
    void start(const std::string& commands, const std::vector<std::string>& daemonOptions = {}) {
        std::vector<std::string> daemonArgs{"--port", "0", "--cores", "ARM_Cortex-R5,ARM_Cortex-A53"};
        daemonArgs.insert(daemonArgs.end(), daemonOptions.begin(), daemonOptions.end());
        ASSERT_TRUE(daemon.start(e2e_program("tools/modeld/modeld-sim"), daemonArgs));
        const int32_t daemonPort = daemon.listeningPort(kStartMs);
        ASSERT_GT(daemonPort, 0) << daemon.output();
        ASSERT_TRUE(frontEnd.start(e2e_program("tools/frontend/fe-sim"),
                                   {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c", commands}));
        const int32_t frontEndPort = frontEnd.listeningPort(kStartMs);
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(frontEndPort),
                                                                  "127.0.0.1:" + std::to_string(daemonPort)}));
    }

    // The demo's session on the core of the pid.
    static std::string demoSession(int pid, const std::string& program) {
        return "connect; pid " + std::to_string(pid) + "; load " + e2e_target_file(program.c_str()) +
               "; break main; run; wait 8000; reg r15; step; step; step; reg r15; read demo_sum 4; delete main; "
               "run; wait 8000; read demo_sum 4; quit";
    }

    std::string all() const {
        return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + "--- modeld-sim\n" +
               daemon.output();
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
};

TEST_F(Session, DemoOnTheR5RunsToMainStepsAndExitsWithItsStatus) {
    start(demoSession(1, "demo_r5.elf"));
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    // main summed 1 to 5 before it returned.
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
}

TEST_F(Session, DemoOnTheA53RunsToMainStepsAndExitsWithItsStatus) {
    start(demoSession(2, "demo_a53.elf"));
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 5"), std::string::npos) << all();
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
}

TEST_F(Session, EachCoreOfATwoCoreTargetRunsItsOwnProgram) {
    // Without freeze mode the server runs one core at a time: the daemon's
    // cores must not be coupled.
    start("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; pid 2; load " +
              e2e_target_file("demo_a53.elf") + "; pid 1; run; wait 8000; pid 2; run; wait 8000; quit",
          {"--independent"});
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 5"), std::string::npos) << all();
}

TEST_F(Session, TheDaemonDyingIsReportedAndEndsTheServerWithFailure) {
    // fe-sim keeps asking for the core's status until the server is gone.
    start("connect; pid 1; status; wait 500; status; wait 500; status; wait 500; status; wait 500; status");
    ASSERT_TRUE(frontEnd.waitFor("connect: result 1", kStartMs)) << all();
    daemon.kill();
    const int32_t code = server.wait(kSessionMs);
    EXPECT_NE(code, 0) << all();
    EXPECT_NE(code, -1) << "the server did not end\n" << all();
    EXPECT_NE(frontEnd.wait(kSessionMs), -1) << all();
}

TEST_F(Session, TheFrontEndClosingEndsTheServerWhichDisconnectsTheDaemon) {
    start("connect; pid 1; status");
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    const int32_t code = server.wait(kSessionMs);
    EXPECT_NE(code, -1) << "the server did not end\n" << all();
    EXPECT_NE(code, -2) << all();
    // The daemon saw the server leave and is still there to serve the next.
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
    EXPECT_TRUE(daemon.running());
}

}  // namespace
