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

// The peer's id for a static field id, from the map that negotiation built
// (one entry per dictionary name, -1 where the peer lacks the name). A null
// map stands for a peer that uses this side's own ids.
inline int32_t protocol_peer_field_id(const int32_t* peer, int32_t id) { return peer ? peer[id] : id; }

// The literal tag of a union's code inside the union's record field; like
// the list tags it is never translated through the peer's field map.
inline constexpr int32_t PROTOCOL_UNION_CODE_TAG = 0;
