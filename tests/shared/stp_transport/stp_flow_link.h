// What the transport's flow tests share: the bounds the server promises
// (written out here so that a change of them shows) and a transport on one
// end of a loopback pair whose kernel buffers are fixed, the test driving
// the other end. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_bound_fixture.h"
#include "shared/stp_transport/stp_wire_peer.h"
#include "support/loopback.h"

namespace stp_flow {

inline constexpr int32_t kHeldMessages = 4096;
inline constexpr int32_t kUnparsedBehindHeld = 8 << 20;
inline constexpr int32_t kUnsentBytes = 4 << 20;

// The kernel's buffers on each end of a flow link. Left to itself the
// kernel grows the receive buffer of a socket that is read (to 16 MiB and
// more of data here), so what a peer can hand over past the transport's
// bounds would depend on the machine's settings and on how the reads fell.
inline constexpr int kKernelBuffer = 256 << 10;

// A transport on one end of a loopback pair, the test driving the other
// end, with a stand-in endpoint (as BoundTransport, one per table row).
// The kernel buffers of both ends are fixed, so that in each direction
// the kernel holds about 1 MiB of what the receiver does not take, on any
// machine.
struct FlowLink {
    FlowLink() {
        EXPECT_TRUE(pair.ok());
        for (const int end : {pair.client, pair.server}) {
            for (const int buffer : {SO_RCVBUF, SO_SNDBUF}) {
                EXPECT_EQ(::setsockopt(end, SOL_SOCKET, buffer, &kKernelBuffer, sizeof kKernelBuffer), 0);
            }
        }
        bind_test_transport(pair, &transport, &endpoint);
    }
    ~FlowLink() {
        endpoint.reset();
        transport->release();
    }
    FlowLink(const FlowLink&) = delete;
    FlowLink& operator=(const FlowLink&) = delete;

    // Sends bytes[from..] as the socket takes them, servicing the
    // transport meanwhile, until all went or nothing more went for a
    // while (the transport stopped receiving and the kernel is full).
    // Answers the offset reached.
    size_t pump(const Bytes& bytes, size_t from = 0) {
        int idle = 0;
        while (from < bytes.size() && idle < 50) {
            const int64_t n =
                os_send(pair.server, bytes.data() + from, std::min<size_t>(bytes.size() - from, size_t{1} << 18));
            const auto before = progress();
            transport->serviceOnce(n > 0 ? 0 : 2, nullptr);
            if (n > 0) from += static_cast<size_t>(n);
            idle = n > 0 || progress() != before ? 0 : idle + 1;
        }
        // The transport takes what it will of what went.
        for (int quiet = 0; quiet < 20;) {
            const auto before = progress();
            transport->serviceOnce(2, nullptr);
            quiet = progress() == before ? quiet + 1 : 0;
        }
        return from;
    }
    // What the transport has taken so far.
    std::tuple<int32_t, int32_t, size_t, int32_t> progress() const {
        return {transport->delayedCount(), transport->unparsedBytes(), endpoint->seen.size(), transport->unsentBytes()};
    }
    RawHeader fromPeer(int32_t serial) const { return header_from_peer(serial); }
    Bytes packets(int32_t firstSerial, int32_t count, int32_t messageId = 0, size_t bodyBytes = 4) const {
        Bytes all;
        all.reserve(static_cast<size_t>(count) * (44 + bodyBytes));
        const Bytes body(bodyBytes, 0);
        for (int32_t i = 0; i < count; ++i) {
            RawHeader h = fromPeer(firstSerial + i);
            h.messageId = messageId;
            const Bytes p = raw_packet(h, body);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    void expectInOrder(int32_t firstSerial, size_t count, size_t skipFirst = 0) const {
        ASSERT_EQ(endpoint->seen.size(), count + skipFirst);
        for (size_t i = 0; i < count; ++i) {
            if (endpoint->seen[skipFirst + i].serial != firstSerial + static_cast<int32_t>(i)) {
                ADD_FAILURE() << "message " << i << " came as serial " << endpoint->seen[skipFirst + i].serial;
                return;
            }
        }
    }
    // Services until pred or about 5 s.
    void serviceUntil(const std::function<bool()>& pred) {
        const int32_t start = ut_tick_ms();
        while (!pred() && ut_tick_diff(ut_tick_ms(), start) < 5000) transport->serviceOnce(5, nullptr);
    }

    LoopbackPair pair;
    WirePeer peer{pair.server};
    STPTransport* transport = nullptr;
    std::unique_ptr<TestEndpoint> endpoint;
};

}  // namespace stp_flow
