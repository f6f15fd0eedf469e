// The proxy against router-sim, the service-router stand-in, in-process:
// a plug-in launched by the router and one that finds the router through
// its zone file, what each announces, and the end of the link.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "router_sim_test.h"
#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/Svc_EventLoop.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_progenv.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/message_recorder.h"

namespace {

// Adds nothing to RouterSimTest; it only gives these tests a suite name of their own. The router,
// its port and the recorded messages come from the base.
class WithRouterSim : public RouterSimTest {};

TEST_F(WithRouterSim, LaunchedPlugInNegotiatesAndAnnouncesItself) {
    startRouter(false);
    // Must exist before start-up, because the list of services is announced while start-up runs.
    NamedService service("dbserv.test");
    // The cookie 77 comes back in the router's output as 0x4d. The trailing "-x" is not a router
    // option and has to survive the parsing.
    Args args({"dbserv", "-sr_client_start_cookie", "77", "-connect_servicerouter", std::to_string(port), "-x"});
    ASSERT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &args.argc, args.pointers.data(), nullptr, false,
                                                        nullptr, false, true))
        << printed();
    EXPECT_EQ(args.left(), (Strings{"dbserv", "-x"}));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    EXPECT_TRUE(proxy->isNegotiated());
    EXPECT_GT(proxy->getPluginId(), 0);
    EXPECT_EQ(std::string(proxy->getPeerName()), "router");
    // The start cookie, the working directory, the service and the
    // persistence reach the router, in that order.
    ASSERT_TRUE(routerSays("<- PersistentService")) << printed();
    // Copied only after PersistentService, the last of the four announcements, has been seen, so
    // the earlier ones are already in the text and their offsets can be compared.
    const std::string out = printed();
    const size_t cookie = out.find("<- StartPluginEvent");
    const size_t dir = out.find("<- SetWorkingDir");
    const size_t list = out.find("<- RegisterServiceList");
    const size_t persistent = out.find("<- PersistentService");
    // A failed find gives npos, the largest size_t, which would pass as the right side of the
    // "less than" checks below. Each offset is therefore proved real first.
    ASSERT_NE(cookie, std::string::npos) << out;
    ASSERT_NE(dir, std::string::npos) << out;
    ASSERT_NE(list, std::string::npos) << out;
    EXPECT_LT(cookie, dir);
    EXPECT_LT(dir, list);
    EXPECT_LT(list, persistent);
    EXPECT_NE(out.find("StartPluginEvent cookie:0x4d success:1 error_message:\"\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SetWorkingDir working_dir:\"" + std::string(gen_getcwd()) + "\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RegisterServiceList name_list:{count:1 data:[\"dbserv.test\"]}"), std::string::npos) << out;
    EXPECT_NE(out.find("PersistentService persistent:0"), std::string::npos) << out;
    EXPECT_TRUE(routerSays("service \"dbserv.test\"")) << printed();
    std::string services;
    // Asks the router for its own list of services: the printed line shows that the message
    // arrived, this shows that the service was entered.
    EXPECT_TRUE(router->command("services", kWaitMs, &services));
    EXPECT_NE(services.find("dbserv.test"), std::string::npos) << services;
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(WithRouterSim, FoundThroughTheZoneFile) {
    // The router publishes itself under the zone "sim", the same name that -sr_zone passes below.
    // No port is given on the command line, so the zone file is the only way to it.
    startRouter(true, "sim");
    // A registered service gives start-up its reason to connect; naming a zone does not ask for a
    // connection by itself.
    NamedService service("dbserv.zone");
    Args args({"dbserv", "-sr_zone", "sim"});
    ASSERT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &args.argc, args.pointers.data(), nullptr, false,
                                                        nullptr, false, true))
        << printed();
    EXPECT_GT(ServiceRouter_Proxy::global()->getPluginId(), 0);
    EXPECT_TRUE(routerSays("service \"dbserv.zone\"")) << printed();
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(WithRouterSim, EventLoopLeavesTheRouterCleanly) {
    startRouter(false);
    ASSERT_TRUE(start_global_proxy_at(port));
    // With no exit condition added nothing holds the loop back, so it asks the router to let the
    // plug-in go and ends once the link is closed.
    Svc_EventLoop loop;
    loop.setSleepFunction([] { return int32_t{10}; });
    EXPECT_TRUE(loop.run());
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isShutdownDone());
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnectionAlive());
    // Waited for, since the router's line may be printed a little after the loop has returned.
    EXPECT_TRUE(router->waitForLine("<- RequestServiceRouterDisconnect", kWaitMs)) << printed();
}

TEST_F(WithRouterSim, DroppedRouterLinkEndsTheLoop) {
    startRouter(false);
    ASSERT_TRUE(start_global_proxy_at(port));
    // A loop that would never end by itself.
    struct Never : ExitCondition {
        // Refuses to leave on every pass, so only the loss of the link can end the loop.
        bool readyToExit() override { return false; }
        bool mustExitNow() override { return false; }
    } never;
    Svc_EventLoop loop;
    loop.addExitCondition(&never);
    loop.setSleepFunction([] { return int32_t{10}; });
    // Dropped before the loop starts: run() has to notice by itself a link that is already gone.
    ASSERT_TRUE(router->command("drop", kWaitMs));
    EXPECT_TRUE(loop.run());
    // This tells a lost link from a clean leave: the loop ends in both cases, but here no shutdown
    // was carried out.
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isShutdownDone());
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnectionAlive());
}

TEST_F(WithRouterSim, RouterEventsTheClientDoesNotHandleYetChangeNothing) {
    startRouter(false);
    ASSERT_TRUE(start_global_proxy_at(port));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    // Sent ahead of the location on the same link, so the arrival of the location below also
    // proves that the proxy got past this message.
    ASSERT_TRUE(router->command("unknown 99", kWaitMs));
    ASSERT_TRUE(router->command("location 127.0.0.1 4242", kWaitMs));
    ASSERT_TRUE(routerSays("-> LocationEvent")) << printed();
    IdleNotifier* loop = IdleNotifier::getGlobal();
    // Events reach the proxy only while the event loop is serviced. The host is null until the
    // LocationEvent has been handled, and 500 passes bound the wait if it never comes.
    for (int i = 0; i < 500 && !proxy->getRouterHost(); ++i) loop->notifySocketActivity(10, true, true);
    ASSERT_NE(proxy->getRouterHost(), nullptr);
    EXPECT_EQ(std::string(proxy->getRouterHost()), "127.0.0.1");
    EXPECT_TRUE(proxy->isConnectionAlive());
}

}  // namespace
