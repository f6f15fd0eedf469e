// The real dbserv program in service mode: router-sim between it and
// fe-sim, modeld-sim as the target, four processes on loopback. The server
// offers its service through the router, fe-sim (bridged by the router)
// negotiates it over the routed connection and runs the demo session, and
// the server leaves the router when the front end is done; a second front
// end is refused while the first is served, and served after a first one
// that went before it negotiated; the router's shutdown order ends the
// server in order, and a router that is gone ends it at once; a front end
// that negotiated and went without quitting ends it, saying so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"
#include "fe_session.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kServiceStartMs = 10000;
constexpr int32_t kServiceSessionMs = 30000;
// How soon a server whose router is gone has ended.
constexpr int32_t kRouterGoneMs = 2000;
// How long the server waits for a router that took its connection to
// negotiate before it calls the router hung.
constexpr int32_t kHungRouterMs = 5000;

// Takes what the peer sent (up to the deadline, or until it is quiet), so
// that a close is an orderly one.
void drain(int fd, int32_t ms) {
    char bytes[4096];
    while (os_wait_readable(fd, ms) == 1 && os_recv(fd, bytes, sizeof bytes) > 0) ms = 0;
}

// The four processes of a service-mode session, each started by the test.
struct ServiceProcesses {
    // Starts the daemon and fe-sim with the commands; fe-sim's port.
    int32_t startDaemonAndFrontEnd(const std::string& commands) {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                         {"--port", "0", "--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
        EXPECT_GT(daemonPort, 0) << daemon.output();
        daemonAddress = "127.0.0.1:" + std::to_string(daemonPort);
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "20000", "-c", commands});
        EXPECT_GT(frontEndPort, 0) << frontEnd.output();
        return frontEndPort;
    }
    // Starts router-sim running the script, then the server as its
    // plug-in; false when either did not start.
    bool startRouterAndServer(const std::string& script) {
        const int32_t routerPort = router.startListening(e2e_program("tools/servicerouter/router-sim"),
                                                         {"--port", "0", "--timeout", "20000", "-c", script});
        if (routerPort <= 0) return false;
        return server.start(e2e_program("src/app/dbserv"),
                            {"-connect_servicerouter", std::to_string(routerPort), daemonAddress});
    }

    std::string all() const {
        return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + "--- router-sim\n" +
               router.output() + "--- modeld-sim\n" + daemon.output();
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess router;
    E2eProcess server;
    std::string daemonAddress = "127.0.0.1:1";
};

class ServiceMode : public ::testing::Test, protected ServiceProcesses {
protected:
    // Starts the daemon, fe-sim with the commands, router-sim bridging
    // fe-sim (and then the second front end, when there is one) to the
    // server's service and then running routerAfter, and the server.
    void start(const std::string& commands, E2eProcess* second = nullptr, const std::string& routerAfter = "") {
        const int32_t frontEndPort = startDaemonAndFrontEnd(commands);
        ASSERT_GT(frontEndPort, 0);
        std::string script = "wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(frontEndPort);
        if (second) {
            const int32_t secondPort = second->startListening(
                e2e_program("tools/frontend/fe-sim"),
                {"--port", "0", "--timeout", "3000", "--accept-timeout", "20000", "-c", "connect"});
            ASSERT_GT(secondPort, 0) << second->output();
            script += "; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(secondPort);
        }
        ASSERT_TRUE(startRouterAndServer(script + routerAfter)) << all();
    }
};

TEST_F(ServiceMode, TheFrontEndReachesTheServiceThroughTheRouterAndRunsTheDemo) {
    start("connect; pid 1; load " + e2e_target_file("demo_r5.elf") +
          "; break main; run; wait 8000; reg r15; step; step; step; reg r15; read demo_sum 4; delete main; "
          "run; wait 8000; read demo_sum 4; quit");
    EXPECT_EQ(frontEnd.wait(kServiceSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kServiceSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("connect: result 1"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
    // The server offered its service, took the front end's connection and
    // left the router at the end.
    EXPECT_TRUE(router.waitFor("service \"dbserv.dbserv\"", kServiceStartMs)) << all();
    EXPECT_TRUE(router.waitFor("accept:1", kServiceStartMs)) << all();
    EXPECT_TRUE(router.waitFor("<- RequestServiceRouterDisconnect", kServiceStartMs)) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kServiceStartMs)) << all();
}

TEST_F(ServiceMode, TheRoutersShutdownOrderEndsTheServerInOrder) {
    // The front end runs a program that never ends and waits for it;
    // meanwhile the router orders the server (the first plug-in) to shut
    // down. The router sees nothing of the session it bridged, so the test
    // tells it when the front end waits.
    TempDir dir;
    const std::string go = dir.at("front-end-waits");
    start("connect; pid 1; load " + e2e_target_file("qipc_agent.elf") + "; run; wait " +
              std::to_string(kServiceSessionMs),
          nullptr, "; wait-file " + go + " " + std::to_string(kServiceSessionMs) + "; shutdown @1 going-away");
    EXPECT_TRUE(frontEnd.waitFor("> wait " + std::to_string(kServiceSessionMs), kServiceSessionMs)) << all();
    dir.write("front-end-waits", "");
    EXPECT_EQ(server.wait(kServiceSessionMs), 0) << all();
    frontEnd.wait(kServiceSessionMs);
    EXPECT_NE(frontEnd.output().find("connect: result 1"), std::string::npos) << all();
    EXPECT_TRUE(router.waitFor("-> ShutdownNowEvent", kServiceStartMs)) << all();
    // The main loop ended and the program shut down in order: it left the
    // router and the daemon saw its client go.
    EXPECT_TRUE(router.waitFor("<- RequestServiceRouterDisconnect", kServiceStartMs)) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kServiceStartMs)) << all();
}

TEST_F(ServiceMode, ASecondFrontEndIsRefusedWhileTheFirstIsServed) {
    E2eProcess second;
    start("connect; pid 1; status; wait 1500; status; quit", &second);
    // The one-instance service turns the second client away; the first
    // session goes on to its end.
    EXPECT_TRUE(router.waitFor("accept:0", kServiceSessionMs)) << all();
    EXPECT_NE(second.wait(kServiceSessionMs), 0) << second.output() << all();
    EXPECT_EQ(frontEnd.wait(kServiceSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kServiceSessionMs), 0) << all();
    EXPECT_NE(frontEnd.output().find("connect: result 1"), std::string::npos) << all();
}

TEST(ServiceModeDrops, AFrontEndAfterOneThatWentBeforeItNegotiatedIsServed) {
    // A peer that the router bridges to the service and that closes
    // without a word: at once, or once the server's negotiation has
    // reached it. The router drops that connection; the next front end
    // is served as the first would have been.
    const struct {
        int line;
        bool readsNegotiation;
    } cases[] = {
        {__LINE__, false},
        {__LINE__, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ServiceProcesses p;
        // The demo program's output reaches the front end through the
        // server's requests to it, which wait for its answers. The front
        // end is bridged once the first peer's bridge (the router's second
        // connection, after the server's) has gone: the router has told
        // the server of the drop by then.
        const int32_t frontEndPort = p.startDaemonAndFrontEnd(
            "connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; run; wait 8000; quit");
        ASSERT_GT(frontEndPort, 0);
        const int silent = os_tcp_listen("127.0.0.1", 0, 1);
        ASSERT_GE(silent, 0);
        ASSERT_TRUE(p.startRouterAndServer("wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" +
                                           std::to_string(os_socket_port(silent)) +
                                           "; wait-gone @2 " + std::to_string(kServiceSessionMs) +
                                           "; bridge dbserv.dbserv 127.0.0.1:" +
                                           std::to_string(frontEndPort)))
            << p.all();
        const int peer = os_tcp_accept(silent, kServiceStartMs);
        os_close(silent);
        ASSERT_GE(peer, 0) << p.all();
        ASSERT_TRUE(p.router.waitFor("accept:1", kServiceStartMs)) << p.all();
        if (c.readsNegotiation) {
            EXPECT_EQ(os_wait_readable(peer, kServiceStartMs), 1) << p.all();
            drain(peer, 200);
        }
        os_close(peer);
        EXPECT_EQ(p.frontEnd.wait(kServiceSessionMs), 0) << p.all();
        EXPECT_EQ(p.server.wait(kServiceSessionMs), 0) << p.all();
        EXPECT_NE(p.frontEnd.output().find("connect: result 1"), std::string::npos) << p.all();
        EXPECT_NE(p.frontEnd.output().find("hello from the R5 demo program"), std::string::npos) << p.all();
        EXPECT_NE(p.frontEnd.output().find("exited with status 3"), std::string::npos) << p.all();
        EXPECT_TRUE(p.router.waitFor("ConnectionDroppedEvent", kServiceStartMs)) << p.all();
        EXPECT_TRUE(p.router.waitFor("<- RequestServiceRouterDisconnect", kServiceStartMs)) << p.all();
    }
}

// A front end that negotiates its connection through the router and then
// goes without a word, at once: it was the front end the service serves,
// so the server ends, every time, with exit code 1 and a fatal line that
// says the front end closed the connection (as in direct mode).
TEST(ServiceModeDrops, AFrontEndThatNegotiatedAndWentEndsTheServerSayingSo) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ServiceProcesses p;
        FeOptions options;
        options.timeoutMs = 8000;
        options.acceptMs = kServiceStartMs;
        FeSession fe(options, [](const std::string&) {});
        const int32_t port = fe.listen();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(p.startRouterAndServer("wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" +
                                           std::to_string(port)))
            << p.all();
        ASSERT_TRUE(fe.accept()) << p.all();
        fe.close();
        EXPECT_EQ(p.server.wait(kServiceSessionMs), 1) << p.all();
        const std::string out = p.server.output();
        EXPECT_NE(out.find("fatal: "), std::string::npos) << p.all();
        EXPECT_NE(out.find("the front end closed the connection"), std::string::npos) << p.all();
        EXPECT_EQ(out.find("timed out"), std::string::npos) << p.all();
    }
}

TEST(ServiceModeRouterGone, AServerWhoseRouterIsGoneEndsAtOnceWithItsFatalLine) {
    enum class Router { closesInNegotiation, neverAnswers, killedAfterRegistering };
    const struct {
        int line;
        Router router;
        int32_t endsWithinMs;  // from the moment the router is gone (or hung)
    } cases[] = {
        {__LINE__, Router::closesInNegotiation, kRouterGoneMs},
        {__LINE__, Router::neverAnswers, kHungRouterMs + kRouterGoneMs},
        {__LINE__, Router::killedAfterRegistering, kRouterGoneMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ServiceProcesses p;
        int peer = -1;
        if (c.router == Router::killedAfterRegistering) {
            ASSERT_TRUE(p.startRouterAndServer("wait-service dbserv.dbserv; sleep 30000")) << p.all();
            ASSERT_TRUE(p.router.waitFor("service \"dbserv.dbserv\"", kServiceStartMs)) << p.all();
            p.router.kill();
        } else {
            // A router of the test's: it takes the connection, and closes it
            // once the server's negotiation came, or says nothing.
            const int listening = os_tcp_listen("127.0.0.1", 0, 1);
            ASSERT_GE(listening, 0);
            ASSERT_TRUE(p.server.start(e2e_program("src/app/dbserv"),
                                       {"-connect_servicerouter", std::to_string(os_socket_port(listening)),
                                        p.daemonAddress}));
            peer = os_tcp_accept(listening, kServiceStartMs);
            os_close(listening);
            ASSERT_GE(peer, 0) << p.all();
            if (c.router == Router::closesInNegotiation) {
                EXPECT_EQ(os_wait_readable(peer, kServiceStartMs), 1) << p.all();
                drain(peer, 200);
                os_close(peer);
                peer = -1;
            }
        }
        EXPECT_EQ(p.server.wait(c.endsWithinMs), 1) << p.all();
        EXPECT_NE(p.server.output().find("fatal: Could not connect to KORVA"), std::string::npos) << p.all();
        if (peer >= 0) os_close(peer);
    }
}

}  // namespace
