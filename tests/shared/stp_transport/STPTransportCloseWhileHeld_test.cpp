// A peer that closes while the transport holds messages back, with the
// bytes behind them at their bound and more of the peer's bytes still in
// the kernel: once the close is there, the transport takes what is left
// in large reads and sees the close within a few passes of the event loop
// (or one-step services), however much was left, rather than a byte per
// pass.
#include <gtest/gtest.h>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/stp_flow_link.h"

namespace {

using namespace stp_flow;

TEST(TransportCloseWhileHeld, ThePeersCloseIsSeenWithinAFewPassesWhateverWasLeft) {
    // Past both bounds by a little and by about as much as the kernel
    // holds for a reader that takes nothing; through the event loop and
    // through one-step services.
    const struct {
        int line;
        int32_t past;
        bool eventLoop;
    } rows[] = {
        {__LINE__, 16 << 10, true},
        {__LINE__, 192 << 10, true},
        {__LINE__, 192 << 10, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FlowLink link;
        STPTransport* transport = link.transport;
        link.endpoint->takes = [](const STPMessage*) { return false; };
        const auto packetBytes = static_cast<int32_t>(link.packets(0, 1).size());
        const size_t sent =
            link.pump(link.packets(100, kHeldMessages + (kUnparsedBehindHeld + row.past) / packetBytes));
        // On a busy machine the kernel may pass the last bytes on after the
        // pump has gone quiet: the transport is given them, bounded only to
        // end a hang.
        for (const int32_t waited = ut_tick_ms();
             transport->unparsedBytes() < kUnparsedBehindHeld && ut_tick_diff(ut_tick_ms(), waited) < 10000;) {
            transport->serviceOnce(10, nullptr);
        }
        ASSERT_EQ(transport->delayedCount(), kHeldMessages) << "sent " << sent;
        ASSERT_EQ(transport->unparsedBytes(), kUnparsedBehindHeld);
        ASSERT_TRUE(transport->receivingPaused());
        link.pair.closeServer();
        // Bounded by the number of passes, not by time: each finds the
        // socket readable (bytes or the close) at once.
        IdleNotifier* loop = IdleNotifier::getGlobal();
        ASSERT_NE(loop, nullptr);
        std::unique_ptr<STPSocketListener> listener(row.eventLoop ? new STPSocketListener(transport) : nullptr);
        int passes = 0;
        const int32_t start = ut_tick_ms();
        while (!transport->isLost() && passes < 64 && ut_tick_diff(ut_tick_ms(), start) < 10000) {
            if (row.eventLoop) {
                loop->notifySocketActivity(10, true, false);
            } else {
                transport->serviceOnce(10, nullptr);
            }
            ++passes;
        }
        EXPECT_TRUE(transport->isLost()) << "after " << passes << " passes";
        EXPECT_EQ(transport->getStatus()->code, STP_ERR_CLOSED) << transport->getStatus()->message;
    }
}

}  // namespace
