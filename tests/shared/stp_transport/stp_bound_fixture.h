// A transport bound to one end of a loopback pair, with the other end
// driven by hand through a WirePeer.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "shared/os/os_socket.h"
#include "shared/stp_transport/stp_wire_peer.h"
#include "support/loopback.h"

constexpr int32_t kLocal = 7;
constexpr int32_t kRemote = 9;

// The header of a message from the peer's endpoint to the local one.
inline RawHeader header_from_peer(int32_t serial, int32_t type = STP_TYPE_BINARY) {
    RawHeader h;
    h.source = kRemote;
    h.destination = kLocal;
    h.serial = serial;
    h.type = type;
    return h;
}

// Binds a new transport to the client end of the pair (which it then
// owns) and a stand-in endpoint listening for binary and control messages
// from the peer.
inline void bind_test_transport(LoopbackPair& pair, STPTransport** transport,
                                std::unique_ptr<TestEndpoint>* endpoint) {
    os_set_nonblocking(pair.client, true);
    *transport = new STPTransport();
    (*transport)->bindFD(pair.client, nullptr);
    pair.client = -1;  // the transport closes it
    *endpoint = std::make_unique<TestEndpoint>(*transport, kLocal, kRemote);
    (*transport)->addListener(kRemote, kLocal, endpoint->get(), STP_TYPE_BINARY);
    (*transport)->addListener(kRemote, kLocal, endpoint->get(), STP_TYPE_CONTROL);
}

// A transport bound to one end of a loopback pair, the other end driven
// by hand, and a stand-in endpoint listening for binary and control
// messages from the peer.
class BoundTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.ok());
        bind_test_transport(pair, &transport, &endpoint);
    }
    void TearDown() override {
        if (transport) transport->release();
    }

    // Services the transport until the endpoint has seen count messages or
    // the status is not 0 (at most about 2 s).
    void serviceUntilSeen(size_t count) {
        for (int i = 0; i < 200 && endpoint->seen.size() < count && transport->getStatus()->ok(); ++i) {
            transport->serviceOnce(10, nullptr);
        }
    }
    RawHeader fromPeer(int32_t serial, int32_t type = STP_TYPE_BINARY) { return header_from_peer(serial, type); }

    LoopbackPair pair;
    WirePeer peer{pair.server};
    STPTransport* transport = nullptr;
    std::unique_ptr<TestEndpoint> endpoint;
};
