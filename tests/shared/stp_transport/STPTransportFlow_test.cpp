// What a peer can make the transport hold is bounded, and nothing is lost
// or reordered for it:
//  - messages a listener holds back: 4096 of them (about 1 MiB when small)
//    or 8 MiB of their packets, and 8 MiB of bytes received behind them;
//    a packet among those bytes that the listener takes at once (an
//    abort) is delivered all the same, and once the held ones may go,
//    none read behind them passes them;
//  - output for a peer that reads nothing: past 4 MiB unsent the
//    transport takes no more requests until the peer reads;
//  - while it receives nothing the peer's close is still seen.
// The numbers are what the server promises, written out here so that a
// change of them shows.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_bound_fixture.h"
#include "shared/stp_transport/stp_flow_link.h"
#include "shared/stp_transport/stp_wire_peer.h"
#include "support/loopback.h"

namespace {

using namespace stp_flow;

// A peer sends far more than the listener takes while it holds messages
// back: the transport holds 4096, receives 8 MiB behind them and no more
// (the rest stays in the kernel), and says it has no work; once the
// listener takes messages again every one comes, in the order sent.
TEST(TransportFlow, HeldMessagesAndTheBytesBehindThemAreBoundedAndComeInTheirOrder) {
    FlowLink link;
    STPTransport* transport = link.transport;
    TestEndpoint* endpoint = link.endpoint.get();
    bool holding = true;
    endpoint->takes = [&holding](const STPMessage*) { return !holding; };
    const int32_t total = kHeldMessages + 500000;
    const Bytes all = link.packets(100, total);
    const size_t sent = link.pump(all);
    ASSERT_LT(sent, all.size()) << "the transport took everything";
    EXPECT_TRUE(endpoint->seen.empty());
    EXPECT_EQ(transport->delayedCount(), kHeldMessages);
    EXPECT_EQ(transport->unparsedBytes(), kUnparsedBehindHeld);
    EXPECT_TRUE(transport->readingPaused());
    EXPECT_TRUE(transport->receivingPaused());
    EXPECT_FALSE(transport->wantsRead());
    EXPECT_TRUE(transport->wantsHangUp());
    EXPECT_FALSE(transport->hasPendingWork());
    EXPECT_TRUE(transport->getStatus()->ok());

    holding = false;
    STPTransport::deliveryConditionsChanged();
    EXPECT_TRUE(transport->hasPendingWork());
    ASSERT_EQ(link.pump(all, sent), all.size());
    link.serviceUntil([&] { return endpoint->seen.size() >= static_cast<size_t>(total); });
    link.expectInOrder(100, static_cast<size_t>(total));
    EXPECT_EQ(transport->delayedCount(), 0);
    EXPECT_FALSE(transport->readingPaused());
    EXPECT_TRUE(transport->wantsRead());
}

// Large held messages are bounded by their bytes: 8 MiB of them.
TEST(TransportFlow, LargeHeldMessagesAreBoundedByTheirBytes) {
    FlowLink link;
    STPTransport* transport = link.transport;
    TestEndpoint* endpoint = link.endpoint.get();
    bool holding = true;
    endpoint->takes = [&holding](const STPMessage*) { return !holding; };
    const Bytes all = link.packets(100, 200, 0, 65536);
    const size_t sent = link.pump(all);
    // 128 packets of 64 KiB reach 8 MiB.
    EXPECT_EQ(transport->delayedCount(), 128) << "sent " << sent << " unparsed " << transport->unparsedBytes()
                                              << " held " << transport->heldBytes();
    EXPECT_LE(transport->heldBytes(), size_t{8 << 20} + 65580);
    EXPECT_TRUE(transport->readingPaused());
    holding = false;
    STPTransport::deliveryConditionsChanged();
    ASSERT_EQ(link.pump(all, sent), all.size());
    link.serviceUntil([&] { return endpoint->seen.size() >= 200; });
    link.expectInOrder(100, 200);
}

// A message the listener takes at once (as the host link takes an abort
// while it holds every other request) comes at once however many held
// messages are ahead of it; the others keep their order.
TEST(TransportFlow, AMessageTakenAtOnceComesFromBehindTheHeldOnes) {
    constexpr int32_t kAbortId = 99;
    constexpr int32_t kAbortSerial = 7;
    for (const int32_t held : {5000, 20000, 150000}) {
        SCOPED_TRACE(held);
        FlowLink link;
        STPTransport* transport = link.transport;
        TestEndpoint* endpoint = link.endpoint.get();
        bool holding = true;
        endpoint->takes = [&holding](const STPMessage* m) { return !holding || m->messageId == kAbortId; };
        RawHeader abort = link.fromPeer(kAbortSerial);
        abort.messageId = kAbortId;
        const Bytes all = concat(link.packets(100, held), raw_packet(abort));
        size_t sent = link.pump(all);
        link.serviceUntil([&] { return !endpoint->seen.empty(); });
        ASSERT_EQ(endpoint->seen.size(), 1u) << "sent " << sent << " of " << all.size();
        EXPECT_EQ(endpoint->seen[0].serial, kAbortSerial);
        EXPECT_EQ(transport->delayedCount(), kHeldMessages);
        holding = false;
        STPTransport::deliveryConditionsChanged();
        ASSERT_EQ(link.pump(all, sent), all.size());
        link.serviceUntil([&] { return endpoint->seen.size() >= static_cast<size_t>(held) + 1; });
        link.expectInOrder(100, static_cast<size_t>(held), 1);
    }
}

// Once the held messages may go, none read behind them passes them. Here
// the message taken at once (as the host link takes an abort) itself ends
// the holding (as the end of a load does), and requests came behind it in
// the same read: the abort comes first, then every held one, then those
// behind, in the order sent. The abort and those behind it go in one
// write of less than the room the transport keeps for a read, after the
// transport has received everything before them, so they come in one read
// whatever the machine's speed.
TEST(TransportFlow, OnceTheHeldOnesMayGoNoneReadBehindThemPassesThem) {
    constexpr int32_t kAbortId = 99;
    constexpr int32_t kAbortSerial = 7;
    const struct {
        int line;
        int32_t held;    // sent before the abort
        int32_t behind;  // sent after it, in the abort's write
    } rows[] = {
        {__LINE__, kHeldMessages, 1},
        {__LINE__, kHeldMessages + 200, 15},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FlowLink link;
        STPTransport* transport = link.transport;
        TestEndpoint* endpoint = link.endpoint.get();
        bool holding = true;
        endpoint->takes = [&](const STPMessage* m) { return !holding || m->messageId == kAbortId; };
        endpoint->handler = [&](STPMessage* m) {
            if (m->messageId != kAbortId) return;
            holding = false;
            STPTransport::deliveryConditionsChanged();
        };
        const Bytes before = link.packets(100, row.held);
        ASSERT_EQ(link.pump(before), before.size());
        const int32_t heldBytes = kHeldMessages * static_cast<int32_t>(before.size() / static_cast<size_t>(row.held));
        link.serviceUntil([&] { return transport->unparsedBytes() + heldBytes == static_cast<int32_t>(before.size()); });
        ASSERT_EQ(transport->unparsedBytes() + heldBytes, static_cast<int32_t>(before.size()));
        ASSERT_EQ(transport->delayedCount(), kHeldMessages);
        ASSERT_TRUE(transport->readingPaused());
        ASSERT_TRUE(endpoint->seen.empty());

        RawHeader abort = link.fromPeer(kAbortSerial);
        abort.messageId = kAbortId;
        const Bytes last = concat(raw_packet(abort), link.packets(100 + row.held, row.behind));
        ASSERT_LE(last.size(), 1024u);
        ASSERT_EQ(os_send(link.pair.server, last.data(), last.size()), static_cast<int64_t>(last.size()));
        const size_t total = static_cast<size_t>(row.held + row.behind) + 1;
        link.serviceUntil([&] { return endpoint->seen.size() >= total; });
        ASSERT_FALSE(endpoint->seen.empty());
        EXPECT_EQ(endpoint->seen[0].serial, kAbortSerial);
        link.expectInOrder(100, total - 1, 1);
    }
}

// While the transport receives nothing (held messages and the bytes
// behind them at their bound, or output the peer does not read), the
// peer's close is still seen, through a one-step service and through the
// event loop, whether it closes in order or resets the connection.
TEST(TransportFlow, APeersCloseIsSeenWhileNothingIsReceived) {
    enum class Full { held, unsent };
    const struct {
        int line;
        Full full;
        bool eventLoop;
    } rows[] = {
        {__LINE__, Full::held, false},
        {__LINE__, Full::held, true},
        {__LINE__, Full::unsent, false},
        {__LINE__, Full::unsent, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FlowLink link;
        STPTransport* transport = link.transport;
        TestEndpoint* endpoint = link.endpoint.get();
        if (row.full == Full::held) {
            // Enough to reach both bounds and a little more, no more than
            // the kernel holds for a reader that takes nothing: bytes the
            // peer could not hand over stay ahead of its close (TCP sends
            // the close behind them), so such a close is seen only once the
            // hold ends and they are read.
            endpoint->takes = [](const STPMessage*) { return false; };
            const auto packetBytes = static_cast<int32_t>(link.packets(0, 1).size());
            const size_t sent = link.pump(link.packets(100, kHeldMessages + (kUnparsedBehindHeld + (16 << 10)) / packetBytes));
            ASSERT_EQ(transport->delayedCount(), kHeldMessages) << "sent " << sent;
            ASSERT_EQ(transport->unparsedBytes(), kUnparsedBehindHeld);
        } else {
            // Output the peer does not read, past what the kernel takes.
            for (int i = 0; i < 40; ++i) {
                std::unique_ptr<STPMessage> m(
                    STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
                const Bytes block(256 * 1024, 1);
                m->putBytes(5, block.data(), static_cast<int32_t>(block.size()), 1);
                transport->enqueueMessage(m.get());
            }
            EXPECT_GT(transport->unsentBytes(), kUnsentBytes);
        }
        ASSERT_TRUE(transport->receivingPaused());
        ASSERT_TRUE(transport->getStatus()->ok());
        link.pair.closeServer();
        const int32_t start = ut_tick_ms();
        if (row.eventLoop) {
            IdleNotifier* loop = IdleNotifier::getGlobal();
            ASSERT_NE(loop, nullptr);
            auto* listener = new STPSocketListener(transport);
            while (!transport->isLost() && ut_tick_diff(ut_tick_ms(), start) < 10000) {
                loop->notifySocketActivity(10, true, false);
            }
            delete listener;
        } else {
            while (!transport->isLost() && ut_tick_diff(ut_tick_ms(), start) < 10000) transport->serviceOnce(10, nullptr);
        }
        EXPECT_TRUE(transport->isLost());
        EXPECT_EQ(transport->getStatus()->code, STP_ERR_CLOSED) << transport->getStatus()->message;
    }
}

// A peer sends 30,000 requests whose answers are 4 KiB each and reads
// none: the transport stops taking requests once 4 MiB wait unsent, and
// once the peer reads, every answer comes, in order.
TEST(TransportFlow, OutputAPeerDoesNotReadStopsTheRequestsAtItsBound) {
    FlowLink link;
    STPTransport* transport = link.transport;
    TestEndpoint* endpoint = link.endpoint.get();
    constexpr int32_t kRequests = 30000;
    endpoint->handler = [transport](STPMessage* request) {
        std::unique_ptr<STPMessage> answer(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, STP_FLAG_NO_REPLY_AWAITED));
        const Bytes block(4096, static_cast<uint8_t>(request->serial));
        answer->putInt32(6, request->serial);
        answer->putBytes(5, block.data(), static_cast<int32_t>(block.size()), 1);
        transport->enqueueMessage(answer.get());
    };
    const Bytes all = link.packets(1, kRequests);
    const size_t sent = link.pump(all);
    EXPECT_LT(endpoint->seen.size(), static_cast<size_t>(kRequests));
    EXPECT_LE(transport->unsentBytes(), kUnsentBytes + 4200);
    EXPECT_TRUE(transport->receivingPaused());
    EXPECT_FALSE(transport->wantsRead());

    // The peer reads: every answer comes, each for its request in turn.
    // The wait gives up only once no answer came for 10 s, so a slow
    // machine takes longer but never fails for it.
    size_t offset = sent;
    int32_t answers = 0;
    int32_t lastAnswer = ut_tick_ms();
    while (answers < kRequests && ut_tick_diff(ut_tick_ms(), lastAnswer) < 10000) {
        if (offset < all.size()) {
            const int64_t n = os_send(link.pair.server, all.data() + offset, all.size() - offset);
            if (n > 0) offset += static_cast<size_t>(n);
        }
        transport->serviceOnce(1, nullptr);
        link.peer.readSome(1);
        for (Bytes p = link.peer.nextPacket(0); !p.empty(); p = link.peer.nextPacket(0)) {
            ++answers;
            lastAnswer = ut_tick_ms();
            // Serial of the request answered: the int32 field after the header.
            const uint32_t answered = static_cast<uint32_t>(p[44 + 4]) | static_cast<uint32_t>(p[44 + 5]) << 8 |
                                      static_cast<uint32_t>(p[44 + 6]) << 16 | static_cast<uint32_t>(p[44 + 7]) << 24;
            if (answered != static_cast<uint32_t>(answers)) {
                ADD_FAILURE() << "answer " << answers << " is for request " << answered;
                return;
            }
        }
    }
    EXPECT_EQ(answers, kRequests);
    link.expectInOrder(1, static_cast<size_t>(kRequests));
}

}  // namespace
