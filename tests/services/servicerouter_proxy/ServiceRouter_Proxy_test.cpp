// The proxy against a router on loopback: start-up when launched by a
// router or through the zone file, negotiation, plug-in id, the
// announcement, and the end of the link.
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "services/servicerouter_proxy/Svc_EventLoop.h"
#include "services/servicerouter_proxy/mini_router.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "support/ended_pid.h"
#include "support/other_user.h"
#include "tcserv/message_recorder.h"

namespace {

class ProxyLink : public ::testing::Test {
protected:
    void SetUp() override { ServiceRouter_Proxy::setRouterWaitMs(MiniRouter::kWaitMs); }
    void TearDown() override {
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router.join();
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
    }

    bool startUp(Args& args) {
        return ServiceRouter_Proxy::startupGlobalProxy(false, &args.argc, args.pointers.data(), nullptr, false,
                                                       nullptr, false, true);
    }
    // Runs the event loop until done or about 5 s have passed.
    template <class Done>
    bool serviceUntil(Done done) {
        return serve_event_loop_until(done);
    }

    // Runs the event loop until the router has seen a message of that name.
    bool routerSees(const std::string& name) {
        return serviceUntil([&] {
            for (const std::string& s : router.seen()) {
                if (s.rfind(name + "(", 0) == 0) return true;
            }
            return false;
        });
    }

    RouterTempDir tmp;
    MessageRecorder messages;
    MiniRouter router;
};

TEST_F(ProxyLink, LaunchedByARouter) {
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port()), "-v"});
    ASSERT_TRUE(startUp(args));
    EXPECT_EQ(args.left(), (Strings{"dbserv", "-v"}));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->isConnected());
    EXPECT_TRUE(proxy->isNegotiated());
    EXPECT_EQ(proxy->getPluginId(), 7);
    EXPECT_EQ(std::string(proxy->getPeerName()), "router");
    ASSERT_TRUE(routerSees("PersistentService"));
    // Launched without a start cookie: no working directory, no services.
    EXPECT_EQ(router.seen(), Strings{"PersistentService(0)"});
    EXPECT_TRUE(proxy->isConnectionAlive());
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(ProxyLink, StartCookieWorkingDirectoryAndDebugRequest) {
    router.serve(3);
    Args args({"dbserv", "-sr_client_start_cookie", "12", "-sr_stop_debug", "me", "-sr_debug_format", "a b",
               "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    EXPECT_EQ(args.left(), Strings{"dbserv"});
    ASSERT_TRUE(routerSees("PersistentService"));
    const std::string cwd = gen_getcwd();
    EXPECT_EQ(router.seen(), (Strings{"StartPluginEvent(12 1 \"\")", "SetWorkingDir(" + cwd + ")",
                                      "DebugPlugin(me 0   [a b])", "PersistentService(0)"}));
}

TEST_F(ProxyLink, FoundThroughTheZoneFileWithItsServices) {
    router.serve(9);
    ServiceRouterFile published(router.port(), "work");
    ASSERT_TRUE(published.written());
    NamedService first("dbserv.first");
    NamedService second("dbserv.second");
    ServiceRouter_Proxy::ensureGlobal()->setEnvironmentVariable("B", "2");
    ServiceRouter_Proxy::ensureGlobal()->setEnvironmentVariable("A", "1");
    Args args({"dbserv", "-sr_zone", "work"});
    // The registered factories make start-up connect.
    ASSERT_TRUE(startUp(args));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    EXPECT_EQ(std::string(proxy->getZone()), "work");
    EXPECT_EQ(proxy->getPluginId(), 9);
    ASSERT_TRUE(routerSees("PersistentService"));
    const std::string cwd = gen_getcwd();
    EXPECT_EQ(router.seen(),
              (Strings{"SetEnvironmentVariable(A=1)", "SetEnvironmentVariable(B=2)", "SetWorkingDir(" + cwd + ")",
                       "RegisterServiceList([dbserv.first dbserv.second])", "PersistentService(0)"}));
    EXPECT_EQ(proxy->factoriesWaitingForRoutingNumber().size(), 2u);
    // The lock was given back.
    EXPECT_NE(os_access(tmp.zoneFile("svc_work.lock").c_str(), OS_F_OK), 0);
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(ProxyLink, AZoneFileOfAnEndedRouterIsNoRouter) {
    tmp.tmp().write(tmp.zoneFile("svc").substr(tmp.tmp().path().size() + 1),
                    "Port = " + std::to_string(router.port()) + "\nPid = " + std::to_string(ended_pid()) + "\n");
    os_chmod(tmp.zoneFile("svc").c_str(), 0600);
    NamedService factory("dbserv.x");
    Args args({"dbserv"});
    EXPECT_FALSE(startUp(args));
    EXPECT_EQ(messages.errors(), (Strings{"Non-IDE app attemp to call zoneNameToFileName",
                                          "Non-IDE app attemp to call zoneNameToFileName",
                                          "A non-IDE application attempts to launch svc_router"}));
    EXPECT_EQ(messages.warnings(), Strings{"Unable to launch service router.\n"});
}

// The zone file names a live process of this user's, but another user
// listens on the port: that user's process would be asked to run commands
// as this one, so the proxy does not connect at all.
TEST_F(ProxyLink, ARouterPortThatAnotherUserListensOnIsRefused) {
    if (!OtherUserChild::possible()) GTEST_SKIP() << "another user's listener needs root to make";
    OtherUserChild child([](OtherUserChild::Link* link) {
        const int listener = os_tcp_listen("127.0.0.1", 0, 4);
        link->say(std::to_string(listener >= 0 ? os_socket_port(listener) : -1));
        link->hear();
        // Did anybody connect meanwhile?
        os_set_nonblocking(listener, true);
        const int client = os_tcp_accept(listener, 0);
        link->say(client >= 0 ? "connected" : "none");
        return 0;
    });
    ASSERT_TRUE(child.started());
    const int port = std::stoi("0" + child.hear());
    ASSERT_GT(port, 0);
    gen_free(serviceRouterDirectory());
    tmp.tmp().write(tmp.zoneFile("svc_other").substr(tmp.tmp().path().size() + 1),
                    "Port = " + std::to_string(port) + "\nPid = " + std::to_string(os_getpid()) + "\n");
    os_chmod(tmp.zoneFile("svc_other").c_str(), 0600);
    NamedService factory("dbserv.x");
    Args args({"dbserv", "-sr_zone", "other"});
    EXPECT_FALSE(startUp(args));
    child.say("done");
    EXPECT_EQ(child.hear(), "none");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(messages.warnings(),
              (Strings{"Refusing service router port " + std::to_string(port) + ": another user listens on it.\n",
                       "Unable to connect to a running or launch a new servicerouter.\n"}));
}

TEST_F(ProxyLink, RouterThatClosesAtOnce) {
    router.refuse();
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    EXPECT_FALSE(startUp(args));
    ASSERT_EQ(messages.warnings().size(), 2u);
    EXPECT_EQ(messages.warnings()[0].rfind("Negotiation with ServiceRouter failed during initialization: ", 0), 0u);
    EXPECT_EQ(messages.warnings()[1], "Unable to initialize service router.\n");
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnected());
}

TEST_F(ProxyLink, RouterThatNeverSendsThePluginId) {
    // The plug-in id's wait runs out whole, the negotiation's answer comes
    // within the same bound: one short enough for a test would also cut a
    // negotiation that a busy machine answers late.
    router.serve(-1);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    EXPECT_FALSE(startUp(args));
    EXPECT_EQ(messages.warnings(), Strings{"Unable to initialize service router.\n"});
    // Connected stays set: nothing tries again.
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isConnected());
    EXPECT_EQ(ServiceRouter_Proxy::global()->getPluginId(), -1);
}

TEST_F(ProxyLink, LaunchingRouterGone) {
    // Nothing listens on port 1.
    Args args({"dbserv", "-connect_servicerouter", "1"});
    EXPECT_FALSE(startUp(args));
    EXPECT_EQ(messages.errors(), Strings{"Unable to connect to ServiceRouter who launched us.\n"});
}

TEST_F(ProxyLink, LocationOnceAndConnectionRequestsRefused) {
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    router.peer().onMessage("RequestLocation", [this](StpPeerFields&, StpPeerFields*) {
        for (const char* host : {"routerhost", "otherhost"}) {
            router.peer().send("LocationEvent", STP_MSG_ONE_WAY, [host](StpPeerFields& f) {
                f.putString("hostname", host);
                f.putInt32("port", 4444);
            });
        }
    });
    char* host = nullptr;
    int32_t port = 0;
    // The port from the command line is known, the host is not: asked.
    ASSERT_TRUE(proxy->getRouterLocation(&host, &port, nullptr));
    EXPECT_EQ(std::string(host), "routerhost");
    EXPECT_EQ(port, 4444);
    gen_free(host);

    router.peer().send("ConnectionRequestedEvent", STP_MSG_ONE_WAY, [](StpPeerFields& f) {
        f.putInt32("requesting_plugin_id", 3);
        f.putInt32("serviceRN", 0x101);
        f.putInt32("remoteRN", 0x202);
    });
    ASSERT_TRUE(routerSees("ConnectionAcceptedEvent"));
    EXPECT_EQ(router.seen().back(), "ConnectionAcceptedEvent(257 514 0)");
    EXPECT_EQ(proxy->getRouterHost(), std::string("routerhost"));
}

TEST_F(ProxyLink, EventLoopShutsDownAndEndsWhenTheRouterLeaves) {
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    // No exit condition: the first pass asks the router to let this
    // plug-in go; the router closes the link, and the loop ends.
    Svc_EventLoop loop;
    loop.setSleepFunction([] { return int32_t{10}; });
    EXPECT_TRUE(loop.run());
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isShutdownDone());
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnectionAlive());
    EXPECT_TRUE(router.awaitMessage("RequestServiceRouterDisconnect"));
}

TEST_F(ProxyLink, LinkThatBreaksIsSeen) {
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    router.peer().shutdownConnection();
    EXPECT_TRUE(serviceUntil([&] { return !proxy->isConnectionAlive(); }));
    // Shutting down now sends nothing.
    proxy->shutdown(nullptr);
    EXPECT_TRUE(proxy->isShutdownDone());
}

}  // namespace

namespace {

std::atomic<uint32_t> g_tick{1000};
uint32_t manual_tick() { return g_tick; }

// Each pass of the loop moves the clock on by 10 s.
struct TenSeconds : LoopAction {
    void act() override { g_tick += 10000; }
};

TEST_F(ProxyLink, EventLoopAsksToLeaveAgainEveryThirtySeconds) {
    router.closeOnDisconnect = false;
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    const ut_tick_fn saved = ut_tick_hook;
    ut_tick_hook = manual_tick;
    const uint32_t start = g_tick;
    TenSeconds clock;
    Svc_EventLoop loop;
    loop.addLoopAction(&clock);
    loop.setSleepFunction([] { return int32_t{10}; });
    // When each request arrived; the router lets the plug-in go at the
    // third.
    std::mutex mutex;
    std::vector<uint32_t> asked;
    router.peer().onMessage("RequestServiceRouterDisconnect", [&](StpPeerFields&, StpPeerFields*) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(g_tick - start);
        if (asked.size() == 3) router.peer().shutdownConnection();
    });
    EXPECT_TRUE(loop.run());
    ut_tick_hook = saved;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(asked.size(), 3u);
    // Not on every pass: the second request 30 s after the first, the
    // third 30 s after that (the first pass is 10 s in).
    EXPECT_GE(asked[1], 40000u);
    EXPECT_GE(asked[2], 70000u);
}

// A plug-in that votes to leave, withdraws its vote and votes again asks
// the router again at once, without the wait that spaces out repeats of
// one unbroken wish to leave.
TEST_F(ProxyLink, AVoteToLeaveGivenAgainAsksTheRouterAgainAtOnce) {
    router.closeOnDisconnect = false;
    router.serve(7);
    Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
    ASSERT_TRUE(startUp(args));
    // Ready on every pass but the second; the router lets the plug-in go
    // at the second request, and the 500th pass ends the link in any case.
    struct Passes : LoopAction, ExitCondition {
        void act() override {
            if (++pass == 500) end();
        }
        bool readyToExit() override { return pass != 2; }
        bool mustExitNow() override { return false; }
        int pass = 0;
        std::function<void()> end;
    } passes;
    passes.end = [this] { router.peer().shutdownConnection(); };
    std::atomic<int> asked{0};
    router.peer().onMessage("RequestServiceRouterDisconnect", [&](StpPeerFields&, StpPeerFields*) {
        if (++asked == 2) router.peer().shutdownConnection();
    });
    Svc_EventLoop loop;
    loop.addLoopAction(&passes);
    loop.addExitCondition(&passes);
    loop.setSleepFunction([] { return int32_t{10}; });
    EXPECT_TRUE(loop.run());
    EXPECT_EQ(asked, 2);
    EXPECT_LT(passes.pass, 500);
}

}  // namespace
