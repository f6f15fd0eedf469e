/*
 * Does checked arithmetic on 64-bit packet numbers, converts packets to and from their record
 * form, and reads time stamps and instruction lengths out of packets. The arithmetic checks for
 * overflow and underflow with GEN_ASSERT. Conversion and time stamp reading both depend on the
 * packet's kind through shared constants, so a change to where a kind keeps its time affects them
 * together. Instruction lengths come from a table keyed by architecture.
 */
#include "dbserv/trace/trace_packets.h"

#include <algorithm>

#include "shared/genout.h"

constinit const PacketNumber PACKET_NUMBER_INVALID = ~uint64_t{0};
constinit const PacketNumber PACKET_NUMBER_ZERO = 0;
constinit const PacketNumber PACKET_NUMBER_MAX = 0x7fffffffffffffffull;

constinit const TCS_ID TRACE_THREAD_ID_M1(-1, TCS_ENTITY_TYPE_THREAD, 0, false);
constinit const TCS_ID TRACE_THREAD_ID_M2(-2, TCS_ENTITY_TYPE_THREAD, 0, false);
constinit const TCS_ID TRACE_THREAD_ID_M3(-3, TCS_ENTITY_TYPE_THREAD, 0, false);
constinit const TCS_ID TRACE_ADDRESS_SPACE_ID_0(0, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false);
constinit const TCS_ID TRACE_ADDRESS_SPACE_ID_M1(-1, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false);

namespace {

// The sums below add at most 2^63 - 1, so a start below this value cannot pass 2^64 and only
// higher starts need the wrap test. Adding 2 to 2^64 - 1 gives 1, which is smaller than the start
// and is caught.
constexpr uint64_t kHalf = uint64_t{1} << 63;

// A value at or above 2^63 that wrapped below where it started.
bool wrapped(PacketNumber before, PacketNumber after) { return before >= kHalf && after < before; }

constexpr uint8_t kTimedKinds[] = {0, 9, 10, 11, 12, 14, 15};
constexpr uint8_t kTimeInField2 = 10;
constexpr uint8_t kTimeLessOne = 9;

// How each trace architecture finds an instruction's length.
enum class LengthRule { SizeByte, HalfwordOpcode, Always4, TopNibble };
struct ArchLength {
    uint32_t arch;
    LengthRule rule;
};
constexpr ArchLength kArchLengths[] = {
    {3, LengthRule::SizeByte},        {4, LengthRule::SizeByte},  {14, LengthRule::SizeByte},
    {17, LengthRule::SizeByte},       {21, LengthRule::SizeByte}, {36, LengthRule::SizeByte},
    {39, LengthRule::SizeByte},       {46, LengthRule::SizeByte}, {52, LengthRule::SizeByte},
    {10, LengthRule::HalfwordOpcode}, {24, LengthRule::HalfwordOpcode}, {50, LengthRule::Always4},
    {16, LengthRule::TopNibble},
};
// Lengths by the opcode's top four bits.
constexpr uint8_t kTopNibbleLengths[16] = {2, 4, 2, 4, 2, 4, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2};

}  // namespace

uint32_t packet_number_to_u32(PacketNumber n) {
    GEN_ASSERT(n <= 0xffffffffu, "PacketNumber: Overflow!");
    return static_cast<uint32_t>(n);
}

uint64_t packet_number_diff(PacketNumber a, PacketNumber b) {
    GEN_ASSERT(b <= a, "PacketNumber (diff): Underflow!");
    return a - b;
}

PacketNumber packet_number_add(PacketNumber a, uint32_t n) {
    PacketNumber sum = a + n;
    GEN_ASSERT(!wrapped(a, sum), "PacketNumber (+): Overflow!");
    return sum;
}

PacketNumber packet_number_add_signed(PacketNumber a, int64_t n) {
    if (n < 0) {
        // Negated as unsigned, because -n would overflow for the lowest int64_t; here that value
        // gives 2^63, and -3 gives 3.
        uint64_t down = 0 - static_cast<uint64_t>(n);
        GEN_ASSERT(down <= a, "PacketNumber (+): Underflow!");
        return a - down;
    }
    PacketNumber sum = a + static_cast<uint64_t>(n);
    GEN_ASSERT(!wrapped(a, sum), "PacketNumber (+): Overflow!");
    return sum;
}

PacketNumber packet_number_decrement(PacketNumber a) {
    GEN_ASSERT(a != 0, "PacketNumber (-): Underflow!");
    return a - 1;
}

TracePacketRecord trace_packet_to_record(const TracePacket& packet) {
    TracePacketRecord record;
    // Kind 10 has its time in field2. Swapping puts it in word[0], where the other timed kinds
    // already have theirs; trace_packet_from_record swaps back by the same test.
    bool swapped = packet.kind == kTimeInField2;
    record.word[0] = swapped ? packet.field2 : packet.field1;
    record.word[1] = swapped ? packet.field1 : packet.field2;
    record.word[2] = packet.field3;
    record.opcode = packet.opcode;
    record.kind = packet.kind;
    record.size = packet.size;
    record.flags = packet.flags;
    return record;
}

TracePacket trace_packet_from_record(const TracePacketRecord& record) {
    TracePacket packet;
    bool swapped = record.kind == kTimeInField2;
    packet.kind = record.kind;
    packet.size = record.size;
    packet.flags = record.flags;
    packet.opcode = record.opcode;
    packet.field1 = swapped ? record.word[1] : record.word[0];
    packet.field2 = swapped ? record.word[0] : record.word[1];
    packet.field3 = record.word[2];
    return packet;
}

bool trace_packet_has_time_stamp(uint32_t kind) {
    return std::find(std::begin(kTimedKinds), std::end(kTimedKinds), kind) != std::end(kTimedKinds);
}

uint64_t trace_packet_time_stamp(const TracePacket& packet) {
    if (!trace_packet_has_time_stamp(packet.kind)) return TRACE_NO_TIME_STAMP;
    if (packet.kind == kTimeInField2) return packet.field2;
    // Kind 9 holds its time plus one, so 100 reads as 99. A 0 stays 0 instead of wrapping to the
    // largest value.
    if (packet.kind == kTimeLessOne && packet.field1 != 0) return packet.field1 - 1;
    return packet.field1;
}

uint32_t trace_instruction_length(const TracePacket& packet, uint32_t arch) {
    for (const ArchLength& entry : kArchLengths) {
        if (entry.arch != arch) continue;
        switch (entry.rule) {
        case LengthRule::SizeByte:
            return packet.size;
        case LengthRule::HalfwordOpcode:
            // Size 0 gives 4 whatever the opcode. Otherwise opcode 0xffff gives 2 and 0x10000
            // gives 4.
            return packet.size && packet.opcode < 0x10000 ? 2 : 4;
        case LengthRule::Always4:
            return 4;
        case LengthRule::TopNibble:
            // The top nibble indexes the table: opcode 0x10000000 gives index 1 and length 4,
            // 0x80000000 gives index 8 and length 2.
            return packet.size ? kTopNibbleLengths[packet.opcode >> 28] : 4;
        }
    }
    // Reached by an arch that kArchLengths lacks; it is reported and, if gen_error returns, gets a
    // length of 4.
    gen_error("Need to implement get_trace_inst_len()");
    return 4;
}

TraceValueAtPacket trace_value_at_packet_none() { return TraceValueAtPacket{~uint64_t{0}, PACKET_NUMBER_INVALID}; }

void trace_value_at_packet_clear(TraceValueAtPacket* pair) { *pair = TraceValueAtPacket{}; }

void trace_int_triple_clear(TraceIntTriple* triple) { *triple = TraceIntTriple{}; }
