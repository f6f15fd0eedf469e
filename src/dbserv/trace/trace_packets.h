// Trace packets as the trace tools hand them on: packet numbers with their
// checked arithmetic, packet time stamps, instruction lengths by trace
// architecture, the two 32-byte packet layouts, and small value helpers.
// No state beyond constants; any thread may call.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

// --- Packet numbers: unsigned 64-bit counters. Arithmetic that leaves the
// counter's range is an internal fault and ends the program through the
// library's assertion.
using PacketNumber = uint64_t;

extern const PacketNumber PACKET_NUMBER_INVALID;  // all ones
extern const PacketNumber PACKET_NUMBER_ZERO;
extern const PacketNumber PACKET_NUMBER_MAX;  // the largest signed 64-bit value

// "PacketNumber: Overflow!" from 2^32 on.
uint32_t packet_number_to_u32(PacketNumber n);
// a - b; "PacketNumber (diff): Underflow!" when b > a.
uint64_t packet_number_diff(PacketNumber a, PacketNumber b);
// "PacketNumber (+): Overflow!" when a value at or above 2^63 wraps.
PacketNumber packet_number_add(PacketNumber a, uint32_t n);
// "PacketNumber (+): Underflow!" below 0, "PacketNumber (+): Overflow!" as above.
PacketNumber packet_number_add_signed(PacketNumber a, int64_t n);
// "PacketNumber (-): Underflow!" for 0.
PacketNumber packet_number_decrement(PacketNumber a);

// --- Packets.
constexpr uint64_t TRACE_NO_TIME_STAMP = ~uint64_t{0};

// The decoder's layout. Kinds with a time stamp keep it in field1, kind 10
// in field2.
struct TracePacket {
    uint8_t kind = 0;
    uint8_t size = 0;  // instruction size in bytes, 0 when the decoder did not say
    uint16_t flags = 0;
    uint32_t opcode = 0;
    uint64_t field1 = 0;
    uint64_t field2 = 0;
    uint64_t field3 = 0;
};

// The stored layout: the three fields first, a time stamp always in
// word[0] (kind 10 swaps its first two fields).
struct TracePacketRecord {
    uint64_t word[3] = {0, 0, 0};
    uint32_t opcode = 0;
    uint8_t kind = 0;
    uint8_t size = 0;
    uint16_t flags = 0;
};

static_assert(sizeof(TracePacket) == 32 && sizeof(TracePacketRecord) == 32);

TracePacketRecord trace_packet_to_record(const TracePacket& packet);
TracePacket trace_packet_from_record(const TracePacketRecord& record);

// Kinds 0, 9, 10, 11, 12, 14 and 15 carry a time stamp.
bool trace_packet_has_time_stamp(uint32_t kind);
// The packet's time stamp (kind 9: one less when not 0), or
// TRACE_NO_TIME_STAMP.
uint64_t trace_packet_time_stamp(const TracePacket& packet);

// Bytes of the packet's instruction for a trace architecture code; an
// unknown code is reported as an error and gives 4.
uint32_t trace_instruction_length(const TracePacket& packet, uint32_t arch);

// --- Small values.
inline uint64_t trace_address_shift_right8(uint64_t address) { return address >> 8; }
inline uint64_t trace_address_shift_left8(uint64_t address) { return address << 8; }
inline uint64_t trace_u64_from_halves(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }
// high as the high word and 0xfffffffe as the low word.
inline uint64_t trace_u64_marked(uint32_t high) { return uint64_t{high} << 32 | 0xfffffffeu; }

struct TraceValueAtPacket {
    uint64_t value = 0;
    PacketNumber packet = 0;
};
// {all ones, PACKET_NUMBER_INVALID}.
TraceValueAtPacket trace_value_at_packet_none();
void trace_value_at_packet_clear(TraceValueAtPacket* pair);

struct TraceIntTriple {
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
};
void trace_int_triple_clear(TraceIntTriple* triple);

// --- This unit's copies of the entity ids it names: Thread ids of pids
// -1, -2 and -3, Address Space ids 0 and -1.
extern const TCS_ID TRACE_THREAD_ID_M1;
extern const TCS_ID TRACE_THREAD_ID_M2;
extern const TCS_ID TRACE_THREAD_ID_M3;
extern const TCS_ID TRACE_ADDRESS_SPACE_ID_0;
extern const TCS_ID TRACE_ADDRESS_SPACE_ID_M1;
