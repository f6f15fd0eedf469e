// Packet builders for the STP tests: little-endian words to bytes, and the
// round trip from an outgoing message to the message a peer receives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/stp_storage.h"

using Bytes = std::vector<uint8_t>;

inline void append_word(Bytes& out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes out;
    for (uint32_t w : ws) append_word(out, w);
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes the transport would copy for a finished message.
inline Bytes packet_bytes(const STPMessage& m) {
    return Bytes(m.packetData(), m.packetData() + m.packetLength());
}

// An outgoing binary message with ids 1 -> 2 and the given flags.
inline std::unique_ptr<STPMessage> new_binary(uint32_t flags = 0, int32_t type = STP_TYPE_BINARY) {
    return std::make_unique<STPMessage>(1, 2, type, 7, 0, flags, 0x10001, 1);
}

// Finishes m with serial 2 and parses its bytes as the peer does.
inline std::unique_ptr<STPMessage> receive(STPMessage& m) {
    m.finishForSending(2);
    return std::make_unique<STPMessage>(m.packetData(), m.headerLength, m.bodyLength);
}

// A received message made of a 44-byte header with the given flags and
// type and the body words as they are.
inline std::unique_ptr<STPMessage> received_body(const Bytes& body, uint32_t flags = 0,
                                                 int32_t type = STP_TYPE_BINARY) {
    Bytes packet = words({44, static_cast<uint32_t>(body.size()), 1, 2, 2, 0, static_cast<uint32_t>(type), 7,
                          flags, 0, 1});
    packet = concat(packet, body);
    return std::make_unique<STPMessage>(packet.data(), 44, static_cast<int32_t>(body.size()));
}

// Frees the storage this thread keeps for reuse, so that a test sees only
// the blocks it gives itself.
inline void drop_kept_storage() {
    int64_t capacity = 0;
    while (uint8_t* storage = stp_storage_take(0, &capacity)) gen_free_hook(storage);
}
