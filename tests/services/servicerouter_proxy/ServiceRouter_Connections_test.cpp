// Service connections against a minimal router. Requesting: replies are
// matched by service name and cookie whatever their order, a refusal
// carries the router's text, and a wait without a reply ends with its own
// text. Offering: refused requests (plug-in id -1, an unknown routing
// number, a second client of a one-instance service), accepted ones, and
// their drop with the died listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/mini_router.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/os/os_io.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_socket_step.h"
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
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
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

// A reply that comes after its request gave up is not kept; when the
// provider had accepted, the connection is dropped at the router, so that
// the provider's side is not left accepted with nobody attached.
TEST_F(Requests, ALateReplyIsDroppedAndItsAcceptedConnectionWithIt) {
    std::mutex mutex;
    std::vector<std::string> drops;
    std::atomic<int> released{0};
    router.peer().onMessage("DropServiceConnection", [&](StpPeerFields& f, StpPeerFields*) {
        std::lock_guard<std::mutex> lock(mutex);
        drops.push_back(std::to_string(f.getInt32("localRN")) + " " + std::to_string(f.getInt32("serviceRN")));
    });
    router.peer().onMessage("ReleaseRN", [&](StpPeerFields&, StpPeerFields*) { ++released; });
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted);
        const int32_t cookie = accepted ? 1 : 0;
        TimeoutSTPRetryHandler handler(proxy->getTransport(), 150);
        char* error = nullptr;
        EXPECT_FALSE(proxy->connectToService("Late.Service", endpoint, nullptr, nullptr, &handler, nullptr, false,
                                             false, false, false, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), "Timed out while waiting for connection.");
        gen_free(error);
        // Numbers of its own for each row: only the accepted one is dropped.
        const int32_t localRN = accepted ? 0x320 : 0x330;
        send_connection_reply(router.peer(),
                              {"Late.Service", localRN, true, false, accepted, localRN + 1, 4, "", cookie, ""});
        // What the proxy sends back comes before a later request's reply.
        serve_event_loop_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !accepted || !drops.empty();
        });
        serve_event_loop_until([&] { return !accepted || released == 1; });
        EXPECT_EQ(proxy->storeSizes().connectionReplies, 0u);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(drops, std::vector<std::string>{"800 801"});
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(proxy->isRoutingNumberInUse(0x320));
    EXPECT_EQ(endpoint->getTransport(), nullptr);
    EXPECT_TRUE(proxy->establishedConnections().empty());
}

// Whatever the router sends unasked, the proxy keeps only so much of it.
TEST_F(Requests, WhatTheRouterSendsUnaskedIsBounded) {
    const int kFlood = 2000;
    // The router sends from a thread of its own while this one serves the
    // proxy; a LocationEvent comes last.
    std::thread flood([&] {
        StpTestPeer& peer = router.peer();
        peer.send("RNBlockReservedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            std::vector<uint32_t> rns;
            for (int i = 0; i < kFlood; ++i) rns.push_back(0x1000 + static_cast<uint32_t>(i));
            const int32_t mark = f.beginRecord("rn_list");
            f.putInt32("count", kFlood);
            f.putBytes("data", rns.data(), kFlood, 4);
            f.end(mark);
        });
        for (int i = 0; i < kFlood; ++i) {
            // Replies to requests not made yet (the next cookie is 0).
            send_connection_reply(peer, {"Early.Service", 0x400, true, false, false, 0x401, 4, "", 5 + i, ""});
            peer.send("ValueOfNameOnPluginEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
                f.putInt32("plugin_id", 4);
                f.putString("name", ("name" + std::to_string(i)).c_str());
                f.putString("value", std::string(1000, 'v').c_str());
            });
            peer.send("PluginIdForServiceReplyEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
                f.putInt32("cookie", 100 + i);
                f.putString("service_name", "Some.Service");
                f.putInt32("plugin_id", 4);
                f.putInt8("found", 1);
            });
            peer.send("PluginConnectedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
                f.putInt32("cookie", 100 + i);
                f.putInt32("pluginID", 4);
                f.putString("errors", "");
            });
        }
        // One value larger than the whole cache.
        peer.send("ValueOfNameOnPluginEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            f.putInt32("plugin_id", 4);
            f.putString("name", "huge");
            f.putString("value", std::string(2 << 20, 'h').c_str());
        });
        peer.send("LocationEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            f.putString("hostname", "last");
            f.putInt32("port", 1);
        });
    });
    bool last = false;
    for (int i = 0; i < 20 && !last; ++i) {
        last = serve_event_loop_until([&] { return proxy->getRouterHost() != nullptr; });
    }
    flood.join();
    ASSERT_TRUE(last);
    const ServiceRouter_Proxy::StoreSizes sizes = proxy->storeSizes();
    EXPECT_EQ(sizes.connectionReplies, ServiceRouter_Proxy::kMaxUnclaimedReplies);
    EXPECT_EQ(sizes.cachedValues, ServiceRouter_Proxy::kMaxCachedValues);
    EXPECT_LE(sizes.cachedValueBytes, ServiceRouter_Proxy::kMaxCachedValueBytes);
    EXPECT_EQ(sizes.valueReplies, 0u);
    EXPECT_EQ(sizes.spareRoutingNumbers, ServiceRouter_Proxy::kMaxSpareRoutingNumbers);
    EXPECT_EQ(sizes.pluginReplies, 0u);
    // The newest values are the ones kept; the huge one is not cached.
    char* newest = proxy->getValueOfNameOnPlugin(4, ("name" + std::to_string(kFlood - 1)).c_str(), nullptr);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(std::string(newest), std::string(1000, 'v'));
    gen_free(newest);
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
        // The listener takes the peer before the reply comes: it stops
        // listening with its one accept (bounded only to end a hang).
        uint32_t owner = 0;
        for (int waited = 0; waited < 5000 && os_loopback_listener_uid(static_cast<uint16_t>(port), &owner) == 0;
             waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
    explicit ProbeService(const char* name, int32_t maxInstances = 1) : ServiceFactory(name, maxInstances, true) {}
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
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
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
    // Sends the request (asking for a direct connection to address:port
    // when address is given) and answers the accept flag the proxy sent
    // back, or "" when none came.
    std::string request(int32_t requester, int32_t serviceRN, int32_t remoteRN, const char* address = nullptr,
                        int32_t port = 0) {
        sendRequest(requester, serviceRN, remoteRN, address, port);
        return answer(seenBefore);
    }
    void sendRequest(int32_t requester, int32_t serviceRN, int32_t remoteRN, const char* address = nullptr,
                     int32_t port = 0) {
        seenBefore = router.seen().size();
        router.peer().send("ConnectionRequestedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
            f.putInt32("requesting_plugin_id", requester);
            f.putInt32("requesting_plugin_pid", 1);
            f.putInt32("serviceRN", serviceRN);
            f.putInt32("remoteRN", remoteRN);
            if (address) {
                f.putInt8("direct_connect", 1);
                f.putInt32("direct_connect_port", port);
                f.putString("direct_connect_addr", address);
            }
        });
    }
    // The first ConnectionAcceptedEvent the router saw after entry before
    // (serving the event loop for it at most 5 s).
    std::string answer(size_t before) {
        std::string answer;
        serviceUntil([&] {
            const std::vector<std::string> seen = router.seen();
            for (size_t i = before; i < seen.size(); ++i) {
                if (seen[i].rfind("ConnectionAcceptedEvent(", 0) == 0 && answer.empty()) answer = seen[i];
            }
            return !answer.empty();
        });
        return answer;
    }
    size_t seenBefore = 0;
    // A connection accepted for a plug-in that listens at requester, which
    // never answers the negotiation: it stays pending. Answers the accept.
    std::string requestPending(StpTestPeer* requester, int32_t remoteRN) {
        const int32_t port = requester->listen();
        std::thread accept([&] {
            if (requester->accept(MiniRouter::kWaitMs)) requester->start();
        });
        const std::string answer = request(kSelf + 1, kRN, remoteRN, "127.0.0.1", port);
        accept.join();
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


struct GivenService : ServiceFactory {
    explicit GivenService(ServiceRouter_Proxy* proxy) : ServiceFactory(proxy, "Probe.Given", 1) {}
    STPSpecClass* create(STPTransport*, int32_t, int32_t) override { return nullptr; }
};

// A factory made for a given proxy is offered at once, without joining
// the global list.
TEST_F(Offering, AFactoryMadeForAProxyIsOfferedAtOnce) {
    GivenService given(proxy);
    EXPECT_TRUE(ServiceFactory::globalFactories().empty());
    EXPECT_EQ(proxy->factoriesWaitingForRoutingNumber(), std::vector<ServiceFactory*>{&given});
    ASSERT_TRUE(serviceUntil([&] {
        for (const std::string& seen : router.seen()) {
            if (seen == "RegisterServiceList([Probe.Given])") return true;
        }
        return false;
    }));
    reserve({0x130});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(0x130) == &given; }));
}

// A factory made for a proxy other than the global one leaves that
// proxy when it goes: the proxy never offers, nor hands a connection to, a
// factory that no longer exists.
TEST_F(Offering, AFactoryThatGoesLeavesTheProxyItWasMadeFor) {
    ServiceRouter_Proxy* other = new ServiceRouter_Proxy();
    {
        GivenService given(other);
        EXPECT_EQ(other->factoriesWaitingForLink(), std::vector<ServiceFactory*>{&given});
    }
    EXPECT_TRUE(other->factoriesWaitingForLink().empty());
    other->release();
}

// Name/value pairs that requests carry are cached, the oldest going first
// beyond the cache's limits.
TEST_F(Offering, NameValuePairsOfRequestsAreBounded) {
    ProbeService service("Probe.Pairs");
    ASSERT_TRUE(proxy->registerFactory(&service, nullptr));
    reserve({kRN});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(kRN) != nullptr; }));
    const int kPairs = 1000;
    router.peer().send("ConnectionRequestedEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
        f.putInt32("requesting_plugin_id", kSelf + 1);
        f.putInt32("requesting_plugin_pid", 1);
        f.putInt32("serviceRN", kRN);
        f.putInt32("remoteRN", 0x500);
        const int32_t mark = f.beginRecord("name_value_pairs");
        f.putListCount("count", 2 * kPairs);
        for (int i = 0; i < kPairs; ++i) {
            f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, ("n" + std::to_string(i)).c_str());
            f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, ("v" + std::to_string(i)).c_str());
        }
        f.end(mark);
    });
    ASSERT_TRUE(serviceUntil([&] { return proxy->storeSizes().cachedValues > 0; }));
    EXPECT_EQ(proxy->storeSizes().cachedValues, ServiceRouter_Proxy::kMaxCachedValues);
    char* value = proxy->getValueOfNameOnPlugin(kSelf + 1, ("n" + std::to_string(kPairs - 1)).c_str(), nullptr);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), "v" + std::to_string(kPairs - 1));
    gen_free(value);
}

// Counts its deletion.
struct WatchedLog : STPLog {
    explicit WatchedLog(bool* deleted) : deleted_(deleted) {}
    ~WatchedLog() override { *deleted_ = true; }
    bool* deleted_;
};

// A new proxy log is the log of every connection from then on; the one
// it replaces goes once the event loop is back at its outermost step, and
// a connection that ends no longer logs to a proxy log.
TEST_F(Offering, ANewProxyLogIsHandedToTheConnections) {
    ProbeService service("Probe.Logged", 2);
    ASSERT_TRUE(proxy->registerFactory(&service, nullptr));
    reserve({kRN});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(kRN) != nullptr; }));
    bool firstGone = false, secondGone = false;
    auto* first = new WatchedLog(&firstGone);
    proxy->setProxyLog(first);
    // Established (from this plug-in itself), then pending (nobody answers
    // its negotiation).
    EXPECT_EQ(request(kSelf, kRN, 0x510), "ConnectionAcceptedEvent(256 1296 1)");
    ProbeEndpoint* established = service.last;
    ASSERT_NE(established, nullptr);
    StpTestPeer requester(probe::peer_vocabulary(), 0x511, kRN);
    EXPECT_EQ(requestPending(&requester, 0x511), "ConnectionAcceptedEvent(256 1297 1)");
    ProbeEndpoint* pending = service.last;
    ASSERT_NE(pending, established);
    ASSERT_EQ(proxy->pendingConnections().size(), 1u);
    EXPECT_EQ(established->getSendLog(), first);
    EXPECT_EQ(pending->getSendLog(), first);

    auto* second = new WatchedLog(&secondGone);
    proxy->setProxyLog(second);
    EXPECT_EQ(proxy->getProxyLog(), second);
    EXPECT_EQ(established->getSendLog(), second);
    EXPECT_EQ(established->getReceiveLog(), second);
    EXPECT_EQ(pending->getSendLog(), second);
    EXPECT_FALSE(firstGone);
    EXPECT_EQ(proxy->storeSizes().retiredLogs, 1u);
    IdleNotifier::getGlobal()->notifyIdle(false);
    EXPECT_TRUE(firstGone);
    EXPECT_EQ(proxy->storeSizes().retiredLogs, 0u);

    established->addRef();
    drop(kRN, 0x510);
    ASSERT_TRUE(serviceUntil([&] { return established->isConnectionDown(); }));
    EXPECT_NE(established->getSendLog(), second);
    established->release();
    EXPECT_FALSE(secondGone);
    // The pending one goes too (its listener holds the proxy).
    drop(kRN, 0x511);
    ASSERT_TRUE(serviceUntil([&] { return proxy->numServiceConnections() == 0; }));
}

// The proxy's end marks its connections down, for the endpoints that
// outlive it, and they no longer log to its log. (A direct connection's
// listener holds the proxy: with one, the proxy does not end.)
TEST_F(Offering, TheProxysEndMarksItsConnectionsDown) {
    ProbeService service("Probe.Ending");
    ASSERT_TRUE(proxy->registerFactory(&service, nullptr));
    reserve({kRN});
    ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(kRN) != nullptr; }));
    EXPECT_EQ(request(kSelf, kRN, 0x520), "ConnectionAcceptedEvent(256 1312 1)");
    ProbeEndpoint* established = service.last;
    ASSERT_NE(established, nullptr);
    bool gone = false;
    auto* log = new WatchedLog(&gone);
    proxy->setProxyLog(log);
    EXPECT_EQ(established->getSendLog(), log);
    established->addRef();
    ServiceRouter_Proxy::shutdownGlobalProxy(false);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(established->isConnectionDown());
    EXPECT_NE(established->getSendLog(), log);
    EXPECT_NE(established->getReceiveLog(), log);
    established->release();
}

// ---- Direct connections to the requesting plug-in ----

class DirectOffering : public Offering {
protected:
    void SetUp() override {
        Offering::SetUp();
        ASSERT_TRUE(proxy->registerFactory(&service, nullptr));
        reserve({kRN});
        ASSERT_TRUE(serviceUntil([&] { return proxy->factoryFor(kRN) != nullptr; }));
    }
    void TearDown() override {
        ServiceRouter_Proxy::setDirectConnectWaitMs(5000);
        Offering::TearDown();
    }
    ProbeService service{"Probe.Direct"};
};

// Only the numeric loopback address is connected to: a name (even one
// that means this machine) or another address is refused without any
// attempt to connect.
TEST_F(DirectOffering, OnlyNumericLoopbackIsConnectedTo) {
    const int listener = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(listener, 0);
    const int32_t port = os_socket_port(listener);
    const struct {
        int line;
        const char* address;
        int32_t port;
    } rows[] = {
        {__LINE__, "localhost", port},
        {__LINE__, "10.0.0.1", port},
        {__LINE__, "127.000.000.001", port},
        {__LINE__, "127.0.0.1 ", port},
        {__LINE__, "", port},
        {__LINE__, "127.0.0.1", 0},
        {__LINE__, "127.0.0.1", 70000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        messages.clear();
        const int64_t attempts = ServiceRouter_Proxy::directConnectAttempts();
        EXPECT_EQ(request(kSelf + 1, kRN, 0x500, row.address, row.port), "ConnectionAcceptedEvent(256 1280 0)");
        EXPECT_EQ(ServiceRouter_Proxy::directConnectAttempts(), attempts);
        ASSERT_EQ(messages.warnings().size(), 1u);
        EXPECT_EQ(messages.warnings()[0], "Refusing a direct connection to " + std::string(row.address) + " port " +
                                              std::to_string(row.port) + ": only 127.0.0.1 is accepted.\n");
    }
    // Nobody knocked at the listener.
    ASSERT_EQ(os_set_nonblocking(listener, true), 0);
    EXPECT_EQ(os_tcp_accept(listener, 0), -1);
    os_close(listener);
    EXPECT_EQ(service.last, nullptr);
    EXPECT_EQ(proxy->numServiceConnections(), 0);
}

// The requesting plug-in listens on loopback: the connection carries the
// conversation and is negotiated from the event loop.
TEST_F(DirectOffering, ADirectConnectionToLoopbackCarriesTheConversation) {
    StpTestPeer requester(probe::peer_vocabulary(), 0x500, kRN);
    const int32_t port = requester.listen();
    ASSERT_GT(port, 0);
    std::thread accept([&] {
        if (!requester.accept(MiniRouter::kWaitMs)) return;
        requester.setAnswerNegotiate(true);
        requester.start();
    });
    const int64_t attempts = ServiceRouter_Proxy::directConnectAttempts();
    EXPECT_EQ(request(kSelf + 1, kRN, 0x500, "127.0.0.1", port), "ConnectionAcceptedEvent(256 1280 1)");
    accept.join();
    EXPECT_EQ(ServiceRouter_Proxy::directConnectAttempts(), attempts + 1);
    ASSERT_NE(service.last, nullptr);
    EXPECT_NE(service.last->getTransport(), proxy->getTransport());
    ASSERT_TRUE(serviceUntil([&] { return service.established == 1; }));
    ASSERT_EQ(proxy->establishedConnections().size(), 1u);
    const ServiceConnection* record = proxy->establishedConnections()[0];
    ASSERT_NE(record->listener, nullptr);
    EXPECT_EQ(record->listener->getTransport(), service.last->getTransport());
    EXPECT_TRUE(service.last->isNegotiated());
    EXPECT_TRUE(messages.messages().empty());
}

// A connection that is not made at once leaves the event loop running
// (other requests are answered meanwhile) and is refused after the limit.
TEST_F(DirectOffering, AConnectionThatTakesTooLongIsRefusedWithoutHoldingUpTheLoop) {
    // A listener whose queue is full: the kernel drops further attempts,
    // which then wait for a retry.
    const int listener = os_tcp_listen("127.0.0.1", 0, 0);
    ASSERT_GE(listener, 0);
    const int32_t port = os_socket_port(listener);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        const int fd = os_socket_open(true);
        ASSERT_GE(os_socket_connect_start(fd, 0x7f000001, static_cast<uint16_t>(port)), 0);
        queued.push_back(fd);
    }
    ServiceRouter_Proxy::setDirectConnectWaitMs(300);
    sendRequest(kSelf + 1, kRN, 0x501, "127.0.0.1", port);
    const size_t first = seenBefore;
    // Meanwhile another request is answered.
    EXPECT_EQ(request(-1, kRN, 0x502), "ConnectionAcceptedEvent(256 1282 0)");
    EXPECT_EQ(answer(first), "ConnectionAcceptedEvent(256 1282 0)");
    const auto start = std::chrono::steady_clock::now();
    bool refused = false;
    serviceUntil([&] {
        for (const std::string& seen : router.seen()) refused |= seen == "ConnectionAcceptedEvent(256 1281 0)";
        return refused;
    });
    EXPECT_TRUE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(service.last, nullptr);
    for (int fd : queued) {
        if (fd >= 0) os_close(fd);
    }
    os_close(listener);
}

}  // namespace
