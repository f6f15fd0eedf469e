// The host link's main loop in service mode: a link whose front end is an
// STP peer on loopback, under a router client connected to a minimal
// router. The loop ends when the router link goes, and a Quit from the
// front end makes this plug-in leave the router.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "protocols/DBServ1_tables.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/mini_router.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "support/loopback.h"
#include "tcserv/hostlink/DBServ_ServiceFactory.h"
#include "tcserv/hostlink/tcs_hostlink.h"

namespace {

StpPeerVocabulary front_end_vocabulary() {
    StpPeerVocabulary v;
    v.role = "host";
    v.versionStamp = "front end";
    for (int i = 0; i < DBServ1_FIELD_COUNT; ++i) v.fields.push_back(DBServ1_fields[i]);
    for (int i = 0; i < DBServ1_SEND_COUNT; ++i) {
        const ProtocolMessageEntry& m = DBServ1_send_table[i];
        v.messages.push_back({m.name, i, m.flags, m.signature});
    }
    return v;
}

class ServiceModeLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRouter_Proxy::setRouterWaitMs(MiniRouter::kWaitMs);
        router.serve(7);
        Args args({"dbserv", "-connect_servicerouter", std::to_string(router.port())});
        ASSERT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &args.argc, args.pointers.data(), nullptr, false,
                                                            nullptr, false, true));
        // The front end's connection, as the service connection would
        // attach it.
        ASSERT_TRUE(pair.ok());
        os_set_nonblocking(pair.client, true);
        auto* transport = new STPTransport();
        transport->bindFD(pair.client, nullptr);
        pair.client = -1;
        // Lets the event loop serve the connection, as its owner would.
        listener = std::make_unique<STPSocketListener>(transport);
        link = new TCS_HostLink(TCS_HostLink::ServiceModeTag{});
        link->setPollCoreZero(false);
        link->setTransport(transport, 0, 0, 0);
        transport->release();
        frontEnd = std::make_unique<StpTestPeer>(front_end_vocabulary(), link->getRemoteId(), link->getLocalId());
        frontEnd->adopt(pair.server);
        pair.server = -1;
        frontEnd->setAnswerNegotiate(true);
        frontEnd->setAnswerSync(true);
        frontEnd->start();
        TimeoutSTPRetryHandler handler(link->getTransport(), MiniRouter::kWaitMs);
        STPStatus status;
        link->negotiate(&handler, &status);
        ASSERT_TRUE(status.ok()) << status.message;
        ASSERT_FALSE(link->setupServiceLink(ServiceRouter_Proxy::global()));
    }
    void TearDown() override {
        if (later.joinable()) later.join();
        frontEnd.reset();
        listener.reset();
        if (link) link->release();
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router.join();
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
    }

    // Runs action on a thread of its own after a short pause, while the
    // test's thread runs the loop.
    template <class Action>
    void soon(Action action) {
        later = std::thread([action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            action();
        });
    }

    MiniRouter router;
    LoopbackPair pair;
    TCS_HostLink* link = nullptr;
    std::unique_ptr<STPSocketListener> listener;
    std::unique_ptr<StpTestPeer> frontEnd;
    std::thread later;
};

// The router's link that fails under the served front end takes its
// connection: the front end is lost, as when it goes itself.
TEST_F(ServiceModeLoop, EndsWhenTheRouterLinkGoesTheFrontEndLostWithIt) {
    soon([this] { router.peer().shutdownConnection(); });
    EXPECT_EQ(link->run(false), 1);
    EXPECT_EQ(link->getTransport(), nullptr);
    EXPECT_FALSE(link->isSynchronized());
    EXPECT_TRUE(link->lostWithRouter());
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnectionAlive());
}

TEST_F(ServiceModeLoop, QuitLeavesTheRouter) {
    soon([this] {
        frontEnd->send("Quit", STP_MSG_REPLY, [](StpPeerFields& f) { f.putInt8("target_dead", 0); });
    });
    EXPECT_EQ(link->run(false), 0);
    EXPECT_FALSE(link->isSynchronized());
    EXPECT_TRUE(ServiceRouter_Proxy::global()->isShutdownDone());
    EXPECT_TRUE(router.awaitMessage("RequestServiceRouterDisconnect"));
}

TEST_F(ServiceModeLoop, AConnectionHandedOverOnceTheFrontEndIsServedIsRefused) {
    // The link serves its front end; the router hands over another
    // connection to the service (as it may once the first one dropped):
    // the service refuses it, and the link keeps its front end's.
    const int32_t localId = link->getLocalId();
    const int32_t remoteId = link->getRemoteId();
    STPTransport* transport = link->getTransport();
    DBServ_ServiceFactory factory("dbserv.test", link);
    EXPECT_EQ(factory.createIfAllowed(ServiceRouter_Proxy::global()->getTransport(), 0x100, 0x101), nullptr);
    EXPECT_EQ(link->getTransport(), transport);
    EXPECT_EQ(link->getLocalId(), localId);
    EXPECT_EQ(link->getRemoteId(), remoteId);
    EXPECT_TRUE(link->isNegotiated());
}

}  // namespace
