// Offering services through router-sim, in-process: the routing numbers
// of the waiting factories.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "router_sim_test.h"
#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "tcserv/message_recorder.h"

namespace {

// A one-instance service whose endpoints are probes.
struct ProbeService : ServiceFactory {
    explicit ProbeService(const char* name) : ServiceFactory(name, 1, true) {}
    STPSpecClass* create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) override {
        auto* probe = new ProbeEndpoint(&deletions);
        // The probe is attached to its transport and both routing numbers before it is handed
        // back.
        probe->setTransport(transport, serviceRN, remoteRN, 0);
        last = probe;
        return probe;
    }
    void connectionEstablished(STPSpecClass*) override { ++established; }
    ProbeEndpoint* last = nullptr;
    int deletions = 0;
    int established = 0;
};

class RoutingNumbersFromRouterSim : public RouterSimTest {
protected:
    void SetUp() override {
        RouterSimTest::SetUp();
        // An ASSERT inside startRouter() leaves only that function, so the wrapper is needed to
        // end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(startRouter());
    }

    // Must run before a test touches proxy, which is null until then. It relies on the port of the
    // router started in SetUp.
    void startUp() {
        ASSERT_TRUE(start_global_proxy_at(port));
        proxy = ServiceRouter_Proxy::global();
    }

    // Runs the event loop until done or about 5 s have passed.
    template <class Done>
    bool serviceUntil(Done done) {
        return serve_event_loop_until(done);
    }
    // The routing number of a factory (0: none).
    int32_t routingNumberOf(ServiceFactory* factory) {
        // Tries each number from 1 to 65535 against the proxy's lookup. Starting at 1 keeps 0 free
        // to mean none.
        for (int32_t rn = 1; rn < 0x10000; ++rn) {
            if (proxy->factoryFor(rn) == factory) return rn;
        }
        return 0;
    }

    ServiceRouter_Proxy* proxy = nullptr;
};

TEST_F(RoutingNumbersFromRouterSim, GoToTheWaitingFactoriesInOrder) {
    startUp();
    ProbeService first("Probe.First");
    ProbeService second("Probe.Second");
    ASSERT_TRUE(proxy->registerFactory(&first, nullptr));
    ASSERT_TRUE(proxy->registerFactory(&second, nullptr));
    // Waits for the router to print the later registration before looking for routing numbers.
    ASSERT_TRUE(routerSays("service \"Probe.Second\"")) << printed();
    // The second factory waits behind the first, so once it has a number the first should have one
    // too.
    ASSERT_TRUE(serviceUntil([&] { return routingNumberOf(&second) != 0; }));
    EXPECT_NE(routingNumberOf(&first), routingNumberOf(&second));
    EXPECT_TRUE(proxy->isRoutingNumberInUse(routingNumberOf(&first)));
    // A block with no factory waiting: every number is spare.
    ASSERT_TRUE(router->command("send RNBlockReservedEvent rn_list=0x700,0x701", kWaitMs));
    // Waiting for exactly two also requires that the earlier block left no number over. The front
    // being 0x700 shows that the order of the list is kept.
    ASSERT_TRUE(serviceUntil([&] { return proxy->spareRoutingNumbers().size() == 2; }));
    EXPECT_EQ(proxy->spareRoutingNumbers().front(), 0x700);
}

}  // namespace
