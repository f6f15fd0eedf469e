// A connection that the peer closed stays lost for every later look at
// the transport, however the loss was first seen: a program's main loop
// must learn of a close that a nested wait saw. And a reply awaited behind
// more held messages than the transport keeps still comes (the bounds
// themselves: STPTransportFlow_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_bound_fixture.h"
#include "support/loopback.h"

namespace {

using LostConnection = BoundTransport;

std::unique_ptr<STPMessage> one_way() {
    return std::unique_ptr<STPMessage>(
        STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
}

TEST_F(LostConnection, ThePeersCloseIsToldByEveryLaterOperationUntilANewConnection) {
    // How the close is first seen: a plain read, a one-step service, or a
    // wait for a reply (as a nested wait inside a request's handler sees it).
    const struct {
        int line;
        const char* by;
        std::function<void(STPTransport*)> see;
    } rows[] = {
        {__LINE__, "handleRead",
         [](STPTransport* t) {
             // The socket reports the end at once: read until it is seen.
             for (int i = 0; i < 200 && !t->isDisconnected(); ++i) {
                 t->serviceOnce(10, nullptr);
             }
         }},
        {__LINE__, "serviceOnce", [](STPTransport* t) { t->serviceOnce(2000, nullptr); }},
        {__LINE__, "awaitResponse",
         [](STPTransport* t) {
             std::unique_ptr<STPMessage> request(
                 STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, STP_FLAG_REPLY_WANTED));
             const int32_t serial = t->sendMessage(request.get(), nullptr, nullptr);
             STPRetryHandler unlimited(t);
             std::unique_ptr<STPMessage> reply(t->awaitResponse(serial, &unlimited, nullptr, nullptr));
             EXPECT_EQ(reply, nullptr);
         }},
    };
    // Every later operation, each of which starts afresh on a live link.
    const struct {
        int line;
        const char* what;
        std::function<void(STPTransport*, STPStatus*)> run;
    } later[] = {
        {__LINE__, "handleRead", [](STPTransport* t, STPStatus* s) { t->handleRead(s); }},
        {__LINE__, "serviceOnce", [](STPTransport* t, STPStatus* s) { t->serviceOnce(0, s); }},
        {__LINE__, "sendAndFlush",
         [](STPTransport* t, STPStatus* s) { EXPECT_EQ(t->sendAndFlush(one_way().get(), 1, s), 0); }},
        {__LINE__, "sendMessage",
         [](STPTransport* t, STPStatus* s) { EXPECT_EQ(t->sendMessage(one_way().get(), nullptr, s), 0); }},
        {__LINE__, "disconnect", [](STPTransport* t, STPStatus* s) { t->disconnect(s); }},
        {__LINE__, "handleWrite", [](STPTransport* t, STPStatus* s) { t->handleWrite(s); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.by);
        LoopbackPair p;
        os_set_nonblocking(p.client, true);
        STPTransport* t = new STPTransport();
        t->bindFD(p.client, nullptr);
        p.client = -1;
        p.closeServer();
        row.see(t);
        EXPECT_TRUE(t->isDisconnected());
        EXPECT_TRUE(t->isLost());
        for (const auto& op : later) {
            SCOPED_TRACE(op.what);
            STPStatus status;
            op.run(t, &status);
            EXPECT_EQ(status.code, STP_ERR_CLOSED);
            EXPECT_STREQ(status.message, "[handleRead]: peer has closed connection");
            EXPECT_EQ(t->getStatus()->code, STP_ERR_CLOSED);
        }

        // A new connection is a live one again, and nothing offered to the
        // lost one goes out on it: the first packet is the next one sent.
        LoopbackPair again;
        os_set_nonblocking(again.client, true);
        STPStatus status;
        t->bindFD(again.client, &status);
        again.client = -1;
        EXPECT_FALSE(t->isLost());
        EXPECT_EQ(t->sendAndFlush(one_way().get(), 1, &status), 2);
        EXPECT_EQ(status.code, STP_OK);
        t->serviceOnce(0, &status);
        EXPECT_EQ(status.code, STP_OK);
        WirePeer w(again.server);
        EXPECT_FALSE(w.nextPacket().empty());
        t->release();
    }
}

TEST_F(LostConnection, ADisconnectOnPurposeIsNoLoss) {
    STPStatus status;
    transport->disconnect(&status);
    EXPECT_EQ(status.code, STP_OK);
    EXPECT_TRUE(transport->isDisconnected());
    EXPECT_FALSE(transport->isLost());
    transport->handleRead(&status);
    EXPECT_EQ(status.code, STP_OK);
}

// While a reply is awaited on the transport, the held messages stay at
// their bound, and the reply behind them is found among the bytes
// received behind them.
TEST_F(BoundTransport, AnAwaitedReplyBehindManyHeldMessagesStillComes) {
    endpoint->takes = [](const STPMessage*) { return false; };
    std::unique_ptr<STPMessage> request(
        STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, STP_FLAG_REPLY_WANTED));
    const int32_t serial = transport->sendMessage(request.get(), nullptr, nullptr);
    ASSERT_NE(serial, 0);
    Bytes all;
    // More than the 4096 the transport holds.
    for (int32_t i = 0; i < 4096 + 10; ++i) {
        all = concat(all, raw_packet(fromPeer(100 + i)));
    }
    RawHeader reply = fromPeer(9000, STP_TYPE_REPLY);
    reply.messageId = -1;
    reply.inReplyTo = serial;
    all = concat(all, raw_packet(reply));
    ASSERT_TRUE(peer.send(all));
    TimeoutSTPRetryHandler handler(transport, 5000);
    STPStatus status;
    std::unique_ptr<STPMessage> answer(transport->awaitResponse(serial, &handler, nullptr, &status));
    ASSERT_NE(answer, nullptr) << status.message;
    EXPECT_EQ(answer->inReplyTo, serial);
    EXPECT_EQ(transport->delayedCount(), 4096);
    EXPECT_GT(transport->unparsedBytes(), 0);
}

}  // namespace
