// Routing of received packets, replies and the delivery rule of nested
// waits, over a real loopback socket whose far end is scripted: the peer's
// packets are written before the wait that reads them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_bound_fixture.h"
#include "support/capture_stderr.h"
#include "support/log_spam_state.h"

namespace {

class Dispatch : public BoundTransport {
protected:
    void TearDown() override {
        // Every exchange leaves the process-wide state as it found it.
        EXPECT_EQ(STPTransport::messageDepth(), 0);
        EXPECT_EQ(STPTransport::contextStackSize(), 0);
        BoundTransport::TearDown();
    }
    // A request from the local endpoint; its context is taken now.
    std::unique_ptr<STPMessage> request(uint32_t flags = STP_FLAG_REPLY_WANTED) {
        return std::unique_ptr<STPMessage>(STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, flags));
    }
    RawHeader replyTo(int32_t serial, const STPMessage& req) {
        RawHeader h = fromPeer(100 + serial, STP_TYPE_REPLY);
        h.messageId = -1;
        h.inReplyTo = serial;
        h.context = static_cast<uint32_t>(req.context);
        h.depth = req.depth;
        return h;
    }

    // A flood switches the channel-packet warning off for a while.
    LogSpamState spam_;
};

TEST_F(Dispatch, RequestAndReplyRestoreDepthAndContext) {
    auto req = request();
    EXPECT_EQ(req->depth, 1);
    ASSERT_TRUE(peer.send(raw_packet(replyTo(2, *req), words({0x77, 0}))));
    STPStatus status;
    const int32_t serial = transport->sendMessage(req.get(), nullptr, &status);
    ASSERT_EQ(serial, 2);
    EXPECT_EQ(STPTransport::messageDepth(), 1);
    EXPECT_EQ(STPTransport::currentContext().sequence, static_cast<uint16_t>(req->context));
    std::unique_ptr<STPMessage> reply(transport->awaitResponse(serial, nullptr, nullptr, &status));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status.code, STP_OK);
    EXPECT_EQ(reply->inReplyTo, 2);
    EXPECT_EQ(word_at(Bytes(reply->packetData(), reply->packetData() + reply->packetLength()), 44), 0x77u);
    Bytes sent = peer.nextPacket();
    EXPECT_EQ(word_at(sent, 16), 2u);
    EXPECT_EQ(word_at(sent, 36), static_cast<uint32_t>(req->context));
}

TEST_F(Dispatch, TimesOutAndDropsTheLateReply) {
    auto req = request();
    const int32_t serial = transport->sendMessage(req.get(), nullptr, nullptr);
    TimeoutSTPRetryHandler handler(transport, 30);
    STPStatus status;
    EXPECT_EQ(transport->awaitResponse(serial, &handler, nullptr, &status), nullptr);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_STREQ(status.message, "[awaitResponse]: reached timeout while waiting to receive response");
    // The reply comes after all: nobody waits for it, so it is not kept.
    ASSERT_TRUE(peer.send(raw_packet(replyTo(serial, *req))));
    transport->serviceOnce(1000, nullptr);
    EXPECT_EQ(transport->replyCount(), 0);
    EXPECT_TRUE(transport->getStatus()->ok());
}

TEST_F(Dispatch, PeerCloseEndsTheWaitWithCodeFive) {
    auto req = request();
    const int32_t serial = transport->sendMessage(req.get(), nullptr, nullptr);
    // Read first: closing with unread data would reset the connection.
    ASSERT_FALSE(peer.nextPacket().empty());
    pair.closeServer();
    STPStatus status;
    STPRetryHandler unlimited(transport);
    EXPECT_EQ(transport->awaitResponse(serial, &unlimited, nullptr, &status), nullptr);
    EXPECT_EQ(status.code, STP_ERR_CLOSED);
    EXPECT_STREQ(status.message, "[handleRead]: peer has closed connection");
}

TEST_F(Dispatch, DisconnectDuringTheWaitReportsAClosedConnection) {
    auto req = request();
    const int32_t serial = transport->sendMessage(req.get(), nullptr, nullptr);
    // A callback from the peer whose handler drops the connection.
    RawHeader cb = fromPeer(5);
    cb.flags = STP_FLAG_DELIVER_IN_NESTED_WAIT;
    ASSERT_TRUE(peer.send(raw_packet(cb)));
    endpoint->handler = [this](STPMessage*) { transport->disconnect(nullptr); };
    STPStatus status;
    EXPECT_EQ(transport->awaitResponse(serial, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status.code, STP_ERR_CLOSED);
    EXPECT_STREQ(status.message, "[awaitResponse]: connection closed while waiting to receive response");
}

// An endpoint that holds messages back keeps them at the transport, in
// their order, as no pending work (so no loop spins on them), while the
// others go through; once it takes them again they come, oldest first.
TEST_F(Dispatch, MessagesAnEndpointHoldsBackWaitInOrderUntilItTakesThem) {
    bool holding = true;
    endpoint->takes = [&holding](const STPMessage* m) { return !holding || m->serial == 22; };
    ASSERT_TRUE(peer.send(concat(concat(raw_packet(fromPeer(20)), raw_packet(fromPeer(21))),
                                 concat(raw_packet(fromPeer(22)), raw_packet(fromPeer(23))))));
    serviceUntilSeen(1);
    for (int i = 0; i < 5; ++i) transport->serviceOnce(10, nullptr);
    ASSERT_EQ(endpoint->seen.size(), 1u);
    EXPECT_EQ(endpoint->seen[0].serial, 22);
    EXPECT_EQ(transport->delayedCount(), 3);
    EXPECT_FALSE(transport->hasPendingWork());

    holding = false;
    STPTransport::deliveryConditionsChanged();
    EXPECT_TRUE(transport->hasPendingWork());
    transport->serviceOnce(0, nullptr);
    ASSERT_EQ(endpoint->seen.size(), 4u);
    EXPECT_EQ(endpoint->seen[1].serial, 20);
    EXPECT_EQ(endpoint->seen[2].serial, 21);
    EXPECT_EQ(endpoint->seen[3].serial, 23);
    EXPECT_EQ(transport->delayedCount(), 0);
}

// While a request waits, the peer's callback in the same conversation
// (deeper) is delivered, a message of another conversation flagged 0x4
// waits until the reply has been taken, and a control message flagged
// 0x10 goes through at once. Messages sent while handling the callback
// carry its context one level deeper.
TEST_F(Dispatch, NestedWaitDeliversByContextAndDepth) {
    auto req = request();
    const uint32_t context = static_cast<uint32_t>(req->context);
    RawHeader callback = fromPeer(10);
    callback.context = context;
    callback.depth = 2;
    callback.flags = STP_FLAG_OWN_CONVERSATION_ONLY | STP_FLAG_REPLY_WANTED;
    RawHeader other = fromPeer(11);
    other.context = stp_context_word(0, static_cast<uint16_t>(context + 1000));
    other.depth = 1;
    other.flags = STP_FLAG_OWN_CONVERSATION_ONLY;
    RawHeader control = fromPeer(12, STP_TYPE_CONTROL);
    control.context = other.context;
    control.depth = 1;
    control.flags = STP_FLAG_DELIVER_IN_NESTED_WAIT;
    ASSERT_TRUE(peer.send(concat(concat(raw_packet(callback), raw_packet(other)), raw_packet(control))));

    endpoint->handler = [this](STPMessage* m) {
        if (m->serial != 10) return;
        std::unique_ptr<STPMessage> nested(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 6, STP_FLAG_NO_REPLY_AWAITED));
        transport->sendMessage(nested.get(), nullptr, nullptr);
        // The reply to the request arrives while the callback is handled.
        RawHeader r = fromPeer(13, STP_TYPE_REPLY);
        r.inReplyTo = 2;
        peer.send(raw_packet(r));
    };
    const int32_t serial = transport->sendMessage(req.get(), nullptr, nullptr);
    STPStatus status;
    std::unique_ptr<STPMessage> reply(transport->awaitResponse(serial, nullptr, nullptr, &status));
    ASSERT_TRUE(reply) << status.message;
    ASSERT_EQ(endpoint->seen.size(), 2u);
    EXPECT_EQ(endpoint->seen[0].serial, 10);
    EXPECT_EQ(endpoint->seen[0].messageDepth, 2);
    EXPECT_EQ(endpoint->seen[1].serial, 12);
    EXPECT_GE(endpoint->refused, 1);
    EXPECT_EQ(transport->delayedCount(), 1);

    // After the wait the held-back message goes through.
    transport->serviceOnce(0, nullptr);
    ASSERT_EQ(endpoint->seen.size(), 3u);
    EXPECT_EQ(endpoint->seen[2].serial, 11);
    EXPECT_EQ(endpoint->seen[2].messageDepth, 1);
    EXPECT_EQ(transport->delayedCount(), 0);

    // On the wire: the request (depth 1), the message sent inside the
    // callback (same context, depth 3), the callback's reply (depth 2).
    Bytes first = peer.nextPacket();
    Bytes nested = peer.nextPacket();
    Bytes cbReply = peer.nextPacket();
    EXPECT_EQ(word_at(first, 40), 1u);
    EXPECT_EQ(word_at(nested, 36), context);
    EXPECT_EQ(word_at(nested, 40), 3u);
    EXPECT_EQ(word_at(cbReply, 24), static_cast<uint32_t>(STP_TYPE_REPLY));
    EXPECT_EQ(word_at(cbReply, 20), 10u);
    EXPECT_EQ(word_at(cbReply, 36), context);
    EXPECT_EQ(word_at(cbReply, 40), 2u);
}

TEST_F(Dispatch, ExclusiveWaitHoldsBackUnflaggedMessages) {
    auto req = request(STP_FLAG_REPLY_WANTED | STP_FLAG_EXCLUSIVE_WAIT);
    RawHeader plain = fromPeer(20);
    plain.context = stp_context_word(0, static_cast<uint16_t>(req->context + 7));
    plain.depth = 1;
    ASSERT_TRUE(peer.send(concat(raw_packet(plain), raw_packet(replyTo(2, *req)))));
    const int32_t serial = transport->sendMessage(req.get(), nullptr, nullptr);
    std::unique_ptr<STPMessage> reply(transport->awaitResponse(serial, nullptr, nullptr, nullptr));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(endpoint->seen.empty());
    transport->parsePackets(nullptr);
    ASSERT_EQ(endpoint->seen.size(), 1u);
    EXPECT_EQ(endpoint->seen[0].serial, 20);
}

// The rule, row by row, under one pushed request context.
TEST_F(Dispatch, DeliveryRuleDuringANestedWait) {
    const uint32_t ctx = stp_context_word(3, 40);
    struct Row {
        int line;
        uint32_t context;
        int32_t depth;
        uint32_t flags;
        int32_t inReplyTo;
        bool deliver;
    };
    const Row rows[] = {
        {__LINE__, stp_context_word(9, 9), 1, 0, 0, true},  // no flags, no exclusive wait
        {__LINE__, stp_context_word(9, 9), 1, STP_FLAG_OWN_CONVERSATION_ONLY, 0, false},
        {__LINE__, stp_context_word(9, 9), 1, STP_FLAG_OWN_CONVERSATION_ONLY, 5, true},  // a reply
        {__LINE__, stp_context_word(9, 9), 1, STP_FLAG_DELIVER_IN_NESTED_WAIT | 0x4, 0, true},
        {__LINE__, ctx, 2, STP_FLAG_OWN_CONVERSATION_ONLY, 0, true},
        {__LINE__, ctx, 1, STP_FLAG_OWN_CONVERSATION_ONLY, 0, false},  // not deeper
        {__LINE__, stp_context_word(3, 41), 2, STP_FLAG_OWN_CONVERSATION_ONLY, 0, false},
        {__LINE__, stp_context_word(4, 40), 2, STP_FLAG_OWN_CONVERSATION_ONLY, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        RawHeader h = fromPeer(2);
        h.context = row.context;
        h.depth = row.depth;
        h.flags = row.flags;
        h.inReplyTo = row.inReplyTo;
        Bytes bytes = raw_packet(h);
        STPMessage m(bytes.data(), 44, 4);
        EXPECT_TRUE(transport->mayDeliverNow(&m));  // nothing in progress
        STPTransport::enterMessageDepth();
        STPTransport::pushContext(ctx, 1, STP_FLAG_REPLY_WANTED);
        EXPECT_EQ(transport->mayDeliverNow(&m), row.deliver);
        STPTransport::popContext();
        // A delivery guard alone: nothing to match a flagged message against.
        const bool unmatched = row.inReplyTo != 0 || (row.flags & STP_FLAG_DELIVER_IN_NESTED_WAIT) != 0 ||
                               (row.flags & STP_FLAG_OWN_CONVERSATION_ONLY) == 0;
        EXPECT_EQ(transport->mayDeliverNow(&m), unmatched);
        STPTransport::leaveMessageDepth();
    }
}

TEST_F(Dispatch, ContextsStampNewMessagesAndReplies) {
    STPTransport::setContextId(0x55);
    std::unique_ptr<STPMessage> a(STPTransport::newMessage(1, 2, STP_TYPE_BINARY, 1, 0));
    std::unique_ptr<STPMessage> b(STPTransport::newMessage(1, 2, STP_TYPE_BINARY, 1, 0));
    EXPECT_EQ(stp_context_conversation(static_cast<uint32_t>(a->context)), 0x55);
    EXPECT_EQ(static_cast<uint16_t>(b->context - a->context), 1);
    EXPECT_EQ(a->depth, 1);
    STPTransport::pushContext(static_cast<uint32_t>(a->context), 4, 0);
    std::unique_ptr<STPMessage> nested(STPTransport::newMessage(1, 2, STP_TYPE_BINARY, 1, 0));
    std::unique_ptr<STPMessage> reply(STPTransport::newReply(1, 2, 9, 0));
    STPTransport::popContext();
    EXPECT_EQ(nested->context, a->context);
    EXPECT_EQ(nested->depth, 5);
    EXPECT_EQ(reply->context, a->context);
    EXPECT_EQ(reply->depth, 4);
    EXPECT_EQ(reply->type, STP_TYPE_REPLY);
    EXPECT_EQ(reply->messageId, -1);
    STPTransport::setContextId(0);
    // The 16-bit sequence goes round without ever being 0.
    bool wrapped = false;
    uint16_t last = static_cast<uint16_t>(b->context);
    for (int i = 0; i < 65536; ++i) {
        const uint16_t seq = STPTransport::nextContext().sequence;
        ASSERT_NE(seq, 0);
        if (last == 65535) {
            EXPECT_EQ(seq, 1);
            wrapped = true;
        }
        last = seq;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(Dispatch, OneWayMessagesLeaveDepthAndStackAsTheyWere) {
    auto req = request(STP_FLAG_NO_REPLY_AWAITED);
    EXPECT_EQ(transport->sendMessage(req.get(), nullptr, nullptr), 2);
    EXPECT_EQ(STPTransport::messageDepth(), 0);
    EXPECT_EQ(STPTransport::contextStackSize(), 0);
}

TEST_F(Dispatch, RoutesToEveryListenerAndKeepsOnlyClaimableStrays) {
    TestEndpoint second(transport, kLocal, kRemote);
    TestEndpoint third(transport, kLocal, kRemote);
    transport->addListener(kRemote, kLocal, &second, STP_TYPE_BINARY);
    transport->addListener(kRemote, kLocal, &third, STP_TYPE_BINARY);
    // The first listener's handler removes the third: it is not called.
    endpoint->handler = [&](STPMessage*) { transport->removeListener(&third); };
    RawHeader stray = fromPeer(3);
    stray.destination = 99;  // no endpoint of that id
    RawHeader strayControl = fromPeer(4, STP_TYPE_CONTROL);
    strayControl.source = 98;
    ASSERT_TRUE(peer.send(concat(concat(raw_packet(fromPeer(2)), raw_packet(stray)), raw_packet(strayControl))));
    for (int i = 0; i < 100 && transport->unclaimedCount() == 0; ++i) transport->serviceOnce(10, nullptr);
    EXPECT_EQ(endpoint->seen.size(), 1u);
    EXPECT_EQ(second.seen.size(), 1u);
    EXPECT_TRUE(third.seen.empty());
    // Only the control message waits for an endpoint to claim it.
    EXPECT_EQ(transport->unclaimedCount(), 1);
    EXPECT_FALSE(transport->claimUnclaimed(98, kLocal, STP_TYPE_BINARY));
    TestEndpoint late(transport, kLocal, 98);
    transport->addListener(98, kLocal, &late, STP_TYPE_CONTROL);
    EXPECT_TRUE(transport->claimUnclaimed(98, kLocal, STP_TYPE_CONTROL));
    ASSERT_EQ(late.seen.size(), 1u);
    EXPECT_EQ(late.seen[0].serial, 4);
    EXPECT_EQ(transport->unclaimedCount(), 0);
}

TEST_F(Dispatch, DropsNoOpsWarnsAboutChannelsAndPairsSyncs) {
    CaptureStderr capture;
    RawHeader sync = fromPeer(3, STP_TYPE_SYNC);
    ASSERT_TRUE(peer.send(concat(concat(raw_packet(fromPeer(2, STP_TYPE_NOOP)), raw_packet(fromPeer(4, STP_TYPE_CHANNEL))),
                                 raw_packet(sync))));
    STPStatus status;
    TimeoutSTPRetryHandler handler(transport, 2000);
    transport->awaitSync(kLocal, kRemote, &handler, &status);
    EXPECT_EQ(status.code, STP_OK) << status.message;
    EXPECT_NE(capture.text().find("Channels are not supported."), std::string::npos);
    EXPECT_TRUE(endpoint->seen.empty());
    Bytes ours = peer.nextPacket();
    EXPECT_EQ(word_at(ours, 24), static_cast<uint32_t>(STP_TYPE_SYNC));
    EXPECT_EQ(word_at(ours, 8), static_cast<uint32_t>(kLocal));
    // No sync from the peer this time.
    TimeoutSTPRetryHandler shortWait(transport, 30);
    transport->awaitSync(kLocal, kRemote, &shortWait, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_STREQ(status.message, "[awaitSync]: reached timeout while waiting to receive sync packet");
}

TEST_F(Dispatch, KeepsOnlyTheNewestSyncsNobodyWaitsFor) {
    static std::vector<std::string> logged;
    logged.clear();
    const UTLogSink saved = ut_log_sink;
    ut_log_sink.logString = [](const char*, const char* text) { logged.emplace_back(text); };
    const int32_t extra = 10;
    const int32_t total = static_cast<int32_t>(STPTransport::kMaxSyncs) + extra;
    Bytes packets;
    for (int32_t i = 0; i < total; ++i) {
        RawHeader sync = fromPeer(2 + i, STP_TYPE_SYNC);
        sync.source = 1000 + i;
        packets = concat(packets, raw_packet(sync));
    }
    ASSERT_TRUE(peer.send(packets));
    for (int i = 0; i < 200 && logged.size() < static_cast<size_t>(extra); ++i) transport->serviceOnce(10, nullptr);
    ut_log_sink = saved;
    EXPECT_EQ(transport->syncCount(), static_cast<int32_t>(STPTransport::kMaxSyncs));
    ASSERT_EQ(logged.size(), static_cast<size_t>(extra));
    EXPECT_EQ(logged.front(), "dropped sync packet from 1000 to 7: too many unclaimed sync packets");
    // The oldest are gone, the newest still answer a wait.
    STPStatus status;
    TimeoutSTPRetryHandler gone(transport, 30);
    transport->awaitSync(kLocal, 1000 + extra - 1, &gone, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    TimeoutSTPRetryHandler kept(transport, 2000);
    transport->awaitSync(kLocal, 1000 + extra, &kept, &status);
    EXPECT_EQ(status.code, STP_OK) << status.message;
    EXPECT_EQ(transport->syncCount(), static_cast<int32_t>(STPTransport::kMaxSyncs) - 1);
}

TEST_F(Dispatch, AFloodOfChannelPacketsWarnsAtABoundedRate) {
    // The limiter's clock stands still, so the whole flood is one burst.
    const ut_time_us_fn savedTime = ut_time_us_hook;
    ut_time_us_hook = [] { return int64_t{13000000000000000}; };
    CaptureStderr capture;
    const int32_t total = 1000;
    Bytes packets;
    for (int32_t i = 0; i < total; ++i) packets = concat(packets, raw_packet(fromPeer(2 + i, STP_TYPE_CHANNEL)));
    ASSERT_TRUE(peer.send(packets));
    // The last packet is a binary one, so the endpoint seeing it means the
    // flood has been read.
    ASSERT_TRUE(peer.send(raw_packet(fromPeer(2 + total))));
    serviceUntilSeen(1);
    ut_time_us_hook = savedTime;
    ASSERT_EQ(endpoint->seen.size(), 1u);
    const std::string text = capture.text();
    size_t warnings = 0;
    for (size_t at = text.find("Channels are not supported."); at != std::string::npos;
         at = text.find("Channels are not supported.", at + 1)) {
        ++warnings;
    }
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 300u);
}

TEST_F(Dispatch, AHandlerMayReleaseTheLastReference) {
    const int32_t before = STPTransport::livingTransportCount();
    endpoint->handler = [this](STPMessage*) {
        transport->release();
        transport = nullptr;
    };
    ASSERT_TRUE(peer.send(raw_packet(fromPeer(2))));
    STPTransport* t = transport;
    for (int i = 0; i < 100 && transport; ++i) t->serviceOnce(10, nullptr);
    ASSERT_EQ(transport, nullptr);
    EXPECT_EQ(STPTransport::livingTransportCount(), before - 1);
    EXPECT_EQ(endpoint->seen.size(), 1u);
}

TEST_F(Dispatch, DeliveryGuardCountsOnlyWhileATransportExists) {
    {
        STPDeliveryGuard guard(true);
        EXPECT_EQ(STPTransport::messageDepth(), 1);
        STPDeliveryGuard inactive(false);
        EXPECT_EQ(STPTransport::messageDepth(), 1);
    }
    EXPECT_EQ(STPTransport::messageDepth(), 0);
}

}  // namespace
