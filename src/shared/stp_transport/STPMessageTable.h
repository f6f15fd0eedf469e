// The constant message tables of an STP interface, as the protocol
// generator writes them and STPSpecClass reads them: one entry per
// message, in ascending unsigned byte order of the names, a message's
// local id being its position in its table. Negotiation with the peer
// relies on that order.
#pragma once

#include <cstdint>

struct ProtocolMessageEntry {
    const char* name;
    const char* signature;  // the message's fields in the signature language
    uint32_t id;            // equal to the entry's position in its table
    uint32_t flags;         // STP_MSG_* bits
};

// The sender expects a reply; a send also needs the receive direction up.
inline constexpr uint32_t STP_MSG_REPLY = 0x1;
// One-way: no reply.
inline constexpr uint32_t STP_MSG_ONE_WAY = 0x2;
// Delivery classes, copied into a received message's header flags before
// the transport decides whether it may be delivered inside a nested wait;
// sent in the header one bit higher (0x8 and 0x20).
inline constexpr uint32_t STP_MSG_OWN_CONVERSATION = 0x4;
inline constexpr uint32_t STP_MSG_DELIVER_IN_NESTED_WAIT = 0x10;
// No "SEND: " line in the send log.
inline constexpr uint32_t STP_MSG_QUIET = 0x100;
