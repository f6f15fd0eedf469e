// router-sim against the plug-in endpoint class that the server uses (the
// generated ServiceRouter class with handlers that record their calls),
// so that the two ends, written apart, are seen to agree: negotiation and
// the plug-in id, registration, the request/reply messages, a brokered
// connection between two plug-ins and the events the router injects.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "protocols/servicerouter_link.h"
#include "router_fixture.h"
#include "shared/gen_memory.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// Serves three bounds: the retry handler's limit, the rounds of serviceUntil (5000 / 10 = 500
// rounds of up to 10 ms) and the limit on router commands.
constexpr int32_t kWaitMs = 5000;

// A plug-in on a transport of its own to the router.
struct ClassPlugin {
    // The outcome of the connect is only stored here, since a constructor has nothing to return;
    // join checks it before it negotiates.
    explicit ClassPlugin(int32_t port) {
        transport = new STPTransport();
        STPStatus status;
        connected = transport->connect("127.0.0.1", port, &status);
        endpoint = new RecordingPlugin();
        endpoint->setTransport(transport, 2, 1, 0);
        endpoint->setRetryHandler(new TimeoutSTPRetryHandler(transport, kWaitMs));
    }
    ~ClassPlugin() {
        // The endpoint lets go of the transport before either object is released, so its own
        // release does not run with a transport still set.
        endpoint->setTransport(nullptr, 0, 0, 0);
        endpoint->release();
        transport->release();
    }

    // Services the transport until a recorded call begins with prefix; that
    // call, or "" after about kWaitMs.
    std::string serviceUntil(const std::string& prefix) {
        for (int i = 0; i < kWaitMs / 10; ++i) {
            // rfind with position 0 matches at the start of the call or not at all. The prefixes
            // end in "(" so that a longer name with the same beginning does not match.
            auto it = std::find_if(endpoint->calls.begin(), endpoint->calls.end(),
                                   [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
            if (it != endpoint->calls.end()) {
                // Copied before the erase, which destroys the string. Once erased, a call cannot
                // satisfy a later wait, while calls of other kinds stay recorded for theirs.
                const std::string call = *it;
                endpoint->calls.erase(it);
                return call;
            }
            // Runs after the search, so a call recorded during an earlier wait is returned without
            // touching the transport.
            transport->serviceOnce(10, nullptr);
        }
        return "";
    }

    STPTransport* transport = nullptr;
    RecordingPlugin* endpoint = nullptr;
    bool connected = false;
};

class RouterSimWithThePluginClass : public RunningRouter {
protected:

    std::unique_ptr<ClassPlugin> join() {
        auto p = std::make_unique<ClassPlugin>(port);
        EXPECT_TRUE(p->connected);
        STPStatus status;
        // Negotiation comes first; the plug-in id that the router then sends is the sign that the
        // plug-in is usable.
        p->endpoint->negotiate(p->endpoint->getRetryHandler(), &status);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_NE(p->serviceUntil("PluginId("), "");
        return p;
    }
};

// The provider joins first and is plug-in 1, the requester is plug-in 2. The literal ids and
// routing numbers expected below depend on that order.
TEST_F(RouterSimWithThePluginClass, TheServersPluginClassTalksToTheRouter) {
    auto provider = join();
    STPStatus status;
    ServiceRouterStringList names = sr_strings({"svc.class"});
    provider->endpoint->send_RegisterServiceList(names, true, nullptr, &status);
    // The list still belongs to the test after the send, so it is destroyed here.
    servicerouterstringlist_destroy(&names);
    ASSERT_TRUE(status.ok()) << status.message;
    const std::string block = provider->serviceUntil("RNBlockReservedEvent(");
    // One name registered gives a block of one routing number, 0x100.
    EXPECT_EQ(block, "RNBlockReservedEvent([1: 0x100])");

    provider->endpoint->send_RequestLocation(true, nullptr, &status);
    EXPECT_EQ(provider->serviceUntil("LocationEvent("), "LocationEvent(\"127.0.0.1\" " + describe(static_cast<uint32_t>(port)) + ")");

    provider->endpoint->send_SetEnvironmentVariable("ROUTER_CLASS_VAR", "v1", true, nullptr, &status);
    char* value = nullptr;
    // Returns with the reply's value, which the caller owns and frees through gen_free_hook.
    provider->endpoint->send_GetEnvironmentVariable("ROUTER_CLASS_VAR", &value, nullptr, &status);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_STREQ(value, "v1");
    gen_free_hook(value);

    auto requester = join();
    ServiceRouterStringList pairs = sr_strings({"cwd", "/w"});
    requester->endpoint->send_RequestServiceConnection("svc.class", 0xFFFFFFFFu, pairs, "/w", false, 4, false, false,
                                                       false, 0, true, nullptr, &status);
    servicerouterstringlist_destroy(&pairs);
    const std::string asked = provider->serviceUntil("ConnectionRequestedEvent(");
    // 0x2 is the requester's plug-in id, 0x100 the service's number and 0x101 the number given to
    // the requester's end.
    EXPECT_EQ(asked, "ConnectionRequestedEvent(0x2 0 0x100 0x101 [2: \"cwd\" \"/w\"] false 0 \"127.0.0.1\")");
    provider->endpoint->send_ConnectionAcceptedEvent(0x100, 0x101, true, true, nullptr, &status);
    // The requester gets the same pair of numbers back, with the provider's id 0x1 and its own
    // cookie, 4, as 0x4.
    EXPECT_EQ(requester->serviceUntil("ConnectionReplyEvent("),
              "ConnectionReplyEvent(\"svc.class\" 0x101 true false true 0x100 0x1 0 null 0x4 null)");

    // "@1" picks the provider. The words from a to g become the seven arguments, and those after
    // --env the name and value.
    ASSERT_TRUE(router->command("start-plugin @1 9 /tmp a b c d e f g --env X 1", kWaitMs));
    EXPECT_EQ(provider->serviceUntil("StartPlugin("),
              "StartPlugin([7: \"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\"] 0x9 \"/tmp\" [2: \"X\" \"1\"])");
    // An id that the plug-in does not know is sent just before the shutdown; that the shutdown
    // still arrives shows the link outlived it.
    ASSERT_TRUE(router->command("unknown @1 200", kWaitMs));
    ASSERT_TRUE(router->command("shutdown @1 bye", kWaitMs));
    EXPECT_EQ(provider->serviceUntil("ShutdownNowEvent("), "ShutdownNowEvent(\"bye\")");

    requester->transport->disconnect(nullptr);
    EXPECT_EQ(provider->serviceUntil("ConnectionDroppedEvent("), "ConnectionDroppedEvent(0x100 0x101)");
}

}  // namespace
