// Table types shared by the generated protocol classes. The tables are
// constant data generated from the protocols' table files; a message's
// local id is its position in its table, and every table is in ascending
// unsigned byte order of its names, as negotiation with the peer relies on.
#pragma once

// ProtocolMessageEntry is the endpoint's table record.
#include "shared/stp_transport/STPMessageTable.h"

// The sender expects a reply.
inline constexpr uint32_t PROTOCOL_MSG_REPLY = 0x1;
// One-way: no reply.
inline constexpr uint32_t PROTOCOL_MSG_ONE_WAY = 0x2;
// Carried in the packet header as 0x20 when sent.
inline constexpr uint32_t PROTOCOL_MSG_HEADER_FLAG = 0x10;
