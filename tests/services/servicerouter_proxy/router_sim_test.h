// The proxy's tests against router-sim, the service-router stand-in, run
// in this process: the router, the proxy's short waits, and what the
// router printed. The global proxy is ended after every test. Test thread
// only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "router_sim.h"
#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_memory.h"
#include "tcserv/message_recorder.h"

class RouterSimTest : public ::testing::Test {
protected:
    static constexpr int32_t kWaitMs = 5000;

    void SetUp() override { ServiceRouter_Proxy::setRouterWaitMs(kWaitMs); }
    void TearDown() override {
        ServiceRouter_Proxy::setShutdownNowHook(nullptr);
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        if (router) router->stop();
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
    }

    // Starts router-sim on a port of its own (in port); with publish, its
    // zone file goes to this user's router directory under the test's
    // temporary directory.
    void startRouter(bool publish = false, const char* zone = "") {
        RouterOptions options;
        options.publish = publish;
        options.zoneDir = tmp.dir();
        options.zone = zone;
        options.timeoutMs = kWaitMs;
        router = std::make_unique<RouterSim>(options, nullptr);
        port = router->listen();
        ASSERT_GT(port, 0);
        if (publish) {
            // The directory as the client makes it.
            gen_free(serviceRouterDirectory());
            ASSERT_TRUE(router->publish());
        }
        router->start();
    }

    // Runs the event loop until router-sim has printed count lines holding
    // text.
    bool routerSays(const std::string& text, size_t count = 1) {
        return serve_event_loop_until([&] {
            size_t n = 0;
            for (const std::string& l : router->lines()) n += l.find(text) != std::string::npos;
            return n >= count;
        });
    }
    std::string printed() {
        std::string all;
        for (const std::string& l : router->lines()) all += l;
        return all;
    }

    RouterTempDir tmp;
    MessageRecorder messages;
    std::unique_ptr<RouterSim> router;
    int32_t port = -1;
};
