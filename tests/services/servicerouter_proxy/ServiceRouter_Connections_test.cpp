// Service connections against a minimal router. Requesting: replies are
// matched by service name and cookie whatever their order, a refusal
// carries the router's text, and a wait without a reply ends with its own
// text. Offering: refused requests (plug-in id -1, an unknown routing
// number, a second client of a one-instance service), accepted ones, and
// their drop with the died listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/mini_router.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "tcserv/message_recorder.h"

namespace {

void send_reply(StpTestPeer& peer, const std::string& service, int32_t cookie, bool found, const char* error) {
    send_connection_reply(peer, {service, 0x300, found, false, false, 0x301, 4, "", cookie, error});
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRouter_Proxy::setRouterWaitMs(MiniRouter::kWaitMs);
        router.serve(7);
        ASSERT_TRUE(start_global_proxy_at(router.port()));
        proxy = ServiceRouter_Proxy::global();
    }
    void TearDown() override {
        endpoint->release();
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router.join();
        ServiceRouter_Proxy::setRouterWaitMs(60000);
    }

    RouterTempDir tmp;
    MessageRecorder messages;
    MiniRouter router;
    ServiceRouter_Proxy* proxy = nullptr;
    ProbeEndpoint* endpoint = new ProbeEndpoint();
};

TEST_F(Requests, RepliesAreMatchedByNameAndCookieInAnyOrder) {
    // The reply to the next request comes first; the one to this request
    // (cookie 0) refuses with the router's text.
    router.peer().onMessage("RequestServiceConnection", [this](StpPeerFields& f, StpPeerFields*) {
        const int32_t cookie = f.getInt32("client_cookie");
        if (cookie != 0) return;
        send_reply(router.peer(), "Other.Service", 1, false, "later");
        send_reply(router.peer(), "TraceServ.DBServer", 1, false, "wrong name");
        send_reply(router.peer(), "TraceServ.DBServer", 0, false, "no such service");
    });
    bool found = true;
    bool accepted = true;
    char* error = nullptr;
    EXPECT_FALSE(proxy->connectToService("TraceServ.DBServer", endpoint, &found, &accepted, nullptr, nullptr, false,
                                         false, false, false, &error));
    EXPECT_FALSE(found);
    EXPECT_FALSE(accepted);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), "no such service");
    gen_free(error);

    // The replies no waiter took stay: the next request (cookie 1) for the
    // other service takes its own at once.
    error = nullptr;
    EXPECT_FALSE(proxy->connectToService("Other.Service", endpoint, &found, &accepted, nullptr, nullptr, false, false,
                                         false, false, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), "later");
    gen_free(error);
    EXPECT_TRUE(proxy->establishedConnections().empty());
    EXPECT_EQ(endpoint->getTransport(), nullptr);
}

TEST_F(Requests, AWaitWithoutAReplyTimesOut) {
    TimeoutSTPRetryHandler handler(proxy->getTransport(), 200);
    char* error = nullptr;
    EXPECT_FALSE(proxy->connectToService("TraceServ.DBServer", endpoint, nullptr, nullptr, &handler, nullptr, false,
                                         false, false, false, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), "Timed out while waiting for connection.");
    gen_free(error);
}

TEST_F(Requests, AFailedNegotiationDetachesTheEndpointAndReleasesItsNumber) {
    // The router accepts on the service's behalf, but nobody answers the
    // negotiation at the other end.
    router.peer().onMessage("RequestServiceConnection", [this](StpPeerFields& f, StpPeerFields*) {
        const int32_t cookie = f.getInt32("client_cookie");
        send_connection_reply(router.peer(), {"Silent.Service", 0x310, true, false, true, 0x311, 4, "", cookie, ""});
    });
    // (The minimal router cannot decode the number itself.)
    std::atomic<int> released{0};
    router.peer().onMessage("ReleaseRN", [&](StpPeerFields&, StpPeerFields*) { ++released; });
    TimeoutSTPRetryHandler handler(proxy->getTransport(), 300);
    bool found = false;
    bool accepted = false;
    EXPECT_FALSE(proxy->connectToService("Silent.Service", endpoint, &found, &accepted, &handler, nullptr, false,
                                         false, false, false, nullptr));
    EXPECT_TRUE(found);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(endpoint->getTransport(), nullptr);
    EXPECT_FALSE(proxy->isRoutingNumberInUse(0x310));
    EXPECT_TRUE(proxy->establishedConnections().empty());
    for (int i = 0; i < 500 && released == 0; ++i) proxy->getTransport()->serviceOnce(10, nullptr);
    EXPECT_EQ(released, 1);
}

// A limit of ms whose steps run the whole event loop, so that the direct
// listener sees its peer while the request waits.
struct LoopSteps : TimeoutSTPRetryHandler {
    LoopSteps(STPTransport* transport, int32_t ms) : TimeoutSTPRetryHandler(transport, ms) {}
    void waitStep() override { IdleNotifier::getGlobal()->notifySocketActivity(10, true, true); }
};

TEST_F(Requests, ADirectConnectionFromThisMachineCarriesTheConversation) {
    // The providing plug-in connects to the port the request names, then
    // the router says yes.
    StpTestPeer service(probe::peer_vocabulary(), 0x311, 0x310);
    std::atomic<int32_t> port{0};
    router.peer().onMessage("RequestServiceConnection", [&](StpPeerFields& f, StpPeerFields*) {
        port = f.getInt32("direct_connect_port");
        const int32_t cookie = f.getInt32("client_cookie");
        if (!service.connect("127.0.0.1", port)) return;
        service.setAnswerNegotiate(true);
        service.start();
        // The listener takes the peer before the reply comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        send_connection_reply(router.peer(), {"Direct.Service", 0x310, true, false, true, 0x311, 4, "", cookie, ""});
    });
    LoopSteps handler(proxy->getTransport(), 5000);
    ASSERT_TRUE(proxy->connectToService("Direct.Service", endpoint, nullptr, nullptr, &handler, nullptr, false, false,
                                        false, true, nullptr));
    EXPECT_GT(port, 0);
    ASSERT_EQ(proxy->establishedConnections().size(), 1u);
    const ServiceConnection* record = proxy->establishedConnections()[0];
    ASSERT_NE(record->listener, nullptr);
    // The conversation runs over the direct connection, not the router's.
    EXPECT_EQ(endpoint->getTransport(), record->listener->getTransport());
    EXPECT_NE(endpoint->getTransport(), proxy->getTransport());
    EXPECT_FALSE(endpoint->getTransport()->isListening());
    EXPECT_TRUE(endpoint->isNegotiated());
    EXPECT_TRUE(proxy->disconnectService(endpoint, nullptr, true));
    EXPECT_TRUE(proxy->establishedConnections().empty());
}

TEST_F(Requests, AConnectionRetryHandlerGivesUpOnceItsEndpointIsDown) {
    ServiceConnRetryHandler handler(endpoint, 5000, proxy);
    EXPECT_EQ(handler.getTransport(), proxy->getTransport());
    handler.start();
    EXPECT_TRUE(handler.retryOp());
    endpoint->markConnectionDown();
    EXPECT_FALSE(handler.retryOp());
    handler.end();
}

TEST_F(Requests, DirectConnectNeedsARetryHandler) {
    EXPECT_FALSE(
        proxy->connectToService("TraceServ.DBServer", endpoint, nullptr, nullptr, nullptr, nullptr, false, false, false,
                                true, nullptr));
}

TEST_F(Requests, ValuesOfOtherPlugInsAreAskedOnceAndOwnValuesAnswered) {
    router.peer().onMessage("RequestValueOfNameOnPlugin", [this](StpPeerFields& f, StpPeerFields*) {
        const int32_t plugin = f.getInt32("plugin_id");
        const std::string name = f.getString("name");
        router.peer().send("ValueOfNameOnPluginEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& out) {
            out.putInt32("plugin_id", plugin);
            out.putString("name", name.c_str());
            out.putString("value", "/work/plugin");
        });
    });
    char* dir = proxy->getPluginWorkingDir(4, nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), "/work/plugin");
    gen_free(dir);
    char* path = proxy->resolvePluginPath(4, "sub/../file.elf", nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), "/work/plugin/file.elf");
    gen_free(path);
    char* url = proxy->resolvePluginPath(4, "http://host/x", nullptr);
    EXPECT_EQ(std::string(url), "http://host/x");
    gen_free(url);
}

// A one-instance service whose endpoints are probes.
struct ProbeService : ServiceFactory {
    explicit ProbeService(const char* name) : ServiceFactory(name, 1, true) {}
    STPSpecClass* create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) override {
        auto* probe = new ProbeEndpoint();
        probe->setTransport(transport, serviceRN, remoteRN, 0);
        last = probe;
        return probe;
    }
    void connectionEstablished(STPSpecClass*) override { ++established; }
    ProbeEndpoint* last = nullptr;
    int established = 0;
};

struct CountingListener : ConnectionDiedListener {
    CountingListener(STPSpecClass* endpoint, bool remove) : ConnectionDiedListener(endpoint), remove_(remove) {}
    void connectionDied(STPSpecClass*) override { ++died; }
    bool removeWhenDied() override { return remove_; }
    int died = 0;
    bool remove_;
};

class Offering : public ::testing::Test {
protected:
    static constexpr int32_t kSelf = 7;
    static constexpr int32_t kRN = 0x100;

    void SetUp() override {
        ServiceRouter_Proxy::setRouterWaitMs(MiniRouter::kWaitMs);
        router.serve(kSelf);
        ASSERT_TRUE(start_global_proxy_at(router.port()));
        proxy = ServiceRouter_Proxy::global();
    }
    void TearDown() override {
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router.join();
        ServiceRouter_Proxy::setRouterWaitMs(60000);
    }

    // Runs the event loop until done or about 5 s have passed.
    template <class Done>
    bool serviceUntil(Done done) {
        return serve_event_loop_until(done);
    }
    void reserve(const std::vector<uint32_t>& rns) {
        router.peer().send("RNBlockReservedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            const int32_t mark = f.beginRecord("rn_list");
            f.putInt32("count", static_cast<int32_t>(rns.size()));
            f.putBytes("data", rns.data(), static_cast<int32_t>(rns.size()), 4);
            f.end(mark);
        });
    }
    // Sends the request and answers the accept flag the proxy sent back.
    std::string request(int32_t requester, int32_t serviceRN, int32_t remoteRN) {
        const size_t before = router.seen().size();
        router.peer().send("ConnectionRequestedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            f.putInt32("requesting_plugin_id", requester);
            f.putInt32("requesting_plugin_pid", 1);
            f.putInt32("serviceRN", serviceRN);
            f.putInt32("remoteRN", remoteRN);
        });
        std::string answer;
        serviceUntil([&] {
            const std::vector<std::string> seen = router.seen();
            for (size_t i = before; i < seen.size(); ++i) {
                if (seen[i].rfind("ConnectionAcceptedEvent(", 0) == 0) answer = seen[i];
            }
            return !answer.empty();
        });
        return answer;
    }
    void drop(int32_t serviceRN, int32_t remoteRN) {
        router.peer().send("ConnectionDroppedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            f.putInt32("serviceRN", serviceRN);
            f.putInt32("remoteRN", remoteRN);
        });
    }

    RouterTempDir tmp;
    MessageRecorder messages;
    MiniRouter router;
    ServiceRouter_Proxy* proxy = nullptr;
};

TEST_F(Offering, FewerNumbersThanFactoriesLeaveTheRestWaiting) {
    ProbeService first("Probe.First");
    ProbeService second("Probe.Second");
    ASSERT_TRUE(proxy->registerFactory(&first, nullptr));
    ASSERT_TRUE(proxy->registerFactory(&second, nullptr));
    reserve({0x120});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(0x120) != nullptr; }));
    EXPECT_EQ(proxy->factoryFor(0x120), &first);
    EXPECT_EQ(proxy->factoriesWaitingForRoutingNumber(), std::vector<ServiceFactory*>{&second});
    reserve({0x121, 0x122});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(0x121) != nullptr; }));
    EXPECT_EQ(proxy->factoryFor(0x121), &second);
    EXPECT_EQ(proxy->spareRoutingNumbers(), std::vector<int32_t>{0x122});
}

TEST_F(Offering, RefusedRequestsAndOneClientAtATime) {
    ProbeService service("Probe.Service");
    ASSERT_TRUE(proxy->registerFactory(&service, nullptr));
    reserve({kRN});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(kRN) != nullptr; }));

    const struct {
        int line;
        int32_t requester;
        int32_t serviceRN;
        const char* answer;
    } refused[] = {
        {__LINE__, -1, kRN, "ConnectionAcceptedEvent(256 1280 0)"},
        {__LINE__, kSelf, 0x777, "ConnectionAcceptedEvent(1911 1280 0)"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(request(row.requester, row.serviceRN, 0x500), row.answer);
    }
    EXPECT_EQ(service.last, nullptr);

    // A request from this plug-in itself negotiates locally and is
    // established at once.
    EXPECT_EQ(request(kSelf, kRN, 0x502), "ConnectionAcceptedEvent(256 1282 1)");
    ASSERT_NE(service.last, nullptr);
    ProbeEndpoint* first = service.last;
    EXPECT_TRUE(first->isNegotiated());
    EXPECT_EQ(service.established, 1);
    EXPECT_EQ(proxy->establishedServiceCount(), 1);
    EXPECT_EQ(proxy->numServiceConnections(), 1);
    EXPECT_TRUE(proxy->hadServiceConnection());
    CountingListener watcher(first, true);
    CountingListener other(nullptr, true);
    proxy->addConnectionDiedListener(&watcher);
    proxy->addConnectionDiedListener(&other);

    // A second client of the one-instance service is refused.
    EXPECT_EQ(request(kSelf, kRN, 0x503), "ConnectionAcceptedEvent(256 1283 0)");
    EXPECT_EQ(service.last, first);

    // An unknown drop changes nothing; the drop of the connection tells
    // every listener, ends its record and makes room for the next client.
    drop(kRN, 0x999);
    drop(kRN, 0x502);
    ASSERT_TRUE(serviceUntil([&] { return watcher.died == 1; }));
    EXPECT_EQ(other.died, 1);
    EXPECT_TRUE(first->isConnectionDown());
    EXPECT_EQ(proxy->numServiceConnections(), 0);
    EXPECT_EQ(proxy->establishedServiceCount(), 0);
    EXPECT_EQ(service.instanceCount(), 0);
    EXPECT_EQ(request(kSelf, kRN, 0x504), "ConnectionAcceptedEvent(256 1284 1)");
    EXPECT_NE(service.last, first);
    // Only the listener bound to the endpoint that died left the list.
    drop(kRN, 0x504);
    ASSERT_TRUE(serviceUntil([&] { return other.died == 2; }));
    EXPECT_EQ(watcher.died, 1);
    proxy->removeConnectionDiedListener(&other);
}

}  // namespace
