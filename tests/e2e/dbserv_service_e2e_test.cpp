// The real dbserv program in service mode: router-sim between it and
// fe-sim, modeld-sim as the target, four processes on loopback. The server
// offers its service through the router, fe-sim (bridged by the router)
// negotiates it over the routed connection and runs the demo session, and
// the server leaves the router when the front end is done; a second front
// end is refused while the first is served; the router's shutdown order
// ends the server in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace {

constexpr int32_t kStartMs = 10000;
constexpr int32_t kSessionMs = 30000;

class ServiceMode : public ::testing::Test {
protected:
    // Starts the daemon, fe-sim with the commands, router-sim bridging
    // fe-sim (and then the second front end, when there is one) to the
    // server's service and then running routerAfter, and the server.
    void start(const std::string& commands, E2eProcess* second = nullptr, const std::string& routerAfter = "") {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                 {"--port", "0", "--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "20000", "-c", commands});
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        std::string script = "wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(frontEndPort);
        if (second) {
            const int32_t secondPort = second->startListening(
                e2e_program("tools/frontend/fe-sim"),
                {"--port", "0", "--timeout", "3000", "--accept-timeout", "20000", "-c", "connect"});
            ASSERT_GT(secondPort, 0) << second->output();
            script += "; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(secondPort);
        }
        const int32_t routerPort = router.startListening(e2e_program("tools/servicerouter/router-sim"),
                                                 {"--port", "0", "--timeout", "20000", "-c", script + routerAfter});
        ASSERT_GT(routerPort, 0) << router.output();
        ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), {"-connect_servicerouter", std::to_string(routerPort),
                                                                  "127.0.0.1:" + std::to_string(daemonPort)}));
    }

    std::string all() const {
        return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + "--- router-sim\n" +
               router.output() + "--- modeld-sim\n" + daemon.output();
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess router;
    E2eProcess server;
};

TEST_F(ServiceMode, TheFrontEndReachesTheServiceThroughTheRouterAndRunsTheDemo) {
    start("connect; pid 1; load " + e2e_target_file("demo_r5.elf") +
          "; break main; run; wait 8000; reg r15; step; step; step; reg r15; read demo_sum 4; delete main; "
          "run; wait 8000; read demo_sum 4; quit");
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("connect: result 1"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
    // The server offered its service, took the front end's connection and
    // left the router at the end.
    EXPECT_TRUE(router.waitFor("service \"dbserv.dbserv\"", kStartMs)) << all();
    EXPECT_TRUE(router.waitFor("accept:1", kStartMs)) << all();
    EXPECT_TRUE(router.waitFor("<- RequestServiceRouterDisconnect", kStartMs)) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
}

TEST_F(ServiceMode, TheRoutersShutdownOrderEndsTheServerInOrder) {
    // The front end runs a program that never ends and waits for it;
    // meanwhile the router orders the server (the first plug-in) to shut
    // down.
    start("connect; pid 1; load " + e2e_target_file("qipc_agent.elf") + "; run; wait 8000",
          nullptr, "; sleep 4000; shutdown @1 going-away");
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    frontEnd.wait(kSessionMs);
    EXPECT_NE(frontEnd.output().find("connect: result 1"), std::string::npos) << all();
    EXPECT_TRUE(router.waitFor("-> ShutdownNowEvent", kStartMs)) << all();
    // The main loop ended and the program shut down in order: it left the
    // router and the daemon saw its client go.
    EXPECT_TRUE(router.waitFor("<- RequestServiceRouterDisconnect", kStartMs)) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
}

TEST_F(ServiceMode, ASecondFrontEndIsRefusedWhileTheFirstIsServed) {
    E2eProcess second;
    start("connect; pid 1; status; wait 1500; status; quit", &second);
    // The one-instance service turns the second client away; the first
    // session goes on to its end.
    EXPECT_TRUE(router.waitFor("accept:0", kSessionMs)) << all();
    EXPECT_NE(second.wait(kSessionMs), 0) << second.output() << all();
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    EXPECT_NE(frontEnd.output().find("connect: result 1"), std::string::npos) << all();
}

}  // namespace
