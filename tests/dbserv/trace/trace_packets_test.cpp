// Packet numbers and their checked arithmetic, packet time stamps, the two
// packet layouts and instruction lengths by trace architecture.
#include <gtest/gtest.h>

#include <cstring>

#include "dbserv/trace/trace_packets.h"
#include "support/capture_stderr.h"

namespace {

// Bit 63 alone, one past PACKET_NUMBER_MAX. The additions below use it to show that a sum may go
// beyond that maximum as long as it fits in 64 bits.
constexpr uint64_t kTop = uint64_t{1} << 63;

TEST(TracePacketsTest, PacketNumberArithmetic) {
    EXPECT_EQ(PACKET_NUMBER_INVALID, ~uint64_t{0});
    EXPECT_EQ(PACKET_NUMBER_ZERO, 0u);
    EXPECT_EQ(PACKET_NUMBER_MAX, kTop - 1);
    EXPECT_EQ(packet_number_to_u32(0xffffffffu), 0xffffffffu);
    EXPECT_EQ(packet_number_diff(10, 3), 7u);
    EXPECT_EQ(packet_number_diff(5, 5), 0u);
    EXPECT_EQ(packet_number_add(kTop - 1, 0xffffffffu), kTop + 0xfffffffe);
    // The sum may reach all ones, which is also the value of PACKET_NUMBER_INVALID; adding does
    // not treat it as special. Only wrapping past it ends the program, as the test below checks
    // with one more.
    EXPECT_EQ(packet_number_add(~uint64_t{0} - 5, 5), ~uint64_t{0});
    EXPECT_EQ(packet_number_add_signed(10, -10), 0u);
    EXPECT_EQ(packet_number_add_signed(10, INT64_MAX), 10 + static_cast<uint64_t>(INT64_MAX));
    // INT64_MIN has no positive counterpart in int64_t, so its magnitude of 2^63 has to be taken
    // without plain signed negation. All ones less 2^63 leaves 2^63 - 1.
    EXPECT_EQ(packet_number_add_signed(~uint64_t{0}, INT64_MIN), ~uint64_t{0} - kTop);
    EXPECT_EQ(packet_number_decrement(1), 0u);
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run. The last
// argument is a regular expression matched against stderr, which is why the parentheses and the
// plus sign are escaped.
TEST(TracePacketsTest, PacketNumbersOutOfRangeEndTheProgram) {
    EXPECT_EXIT(packet_number_to_u32(uint64_t{1} << 32), ::testing::ExitedWithCode(1), "PacketNumber: Overflow!");
    EXPECT_EXIT(packet_number_diff(3, 4), ::testing::ExitedWithCode(1), "PacketNumber \\(diff\\): Underflow!");
    EXPECT_EXIT(packet_number_add(~uint64_t{0}, 1), ::testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Overflow!");
    // The smallest sum that does not fit: (2^63 + 1) + (2^63 - 1) is exactly 2^64.
    EXPECT_EXIT(packet_number_add_signed(kTop + 1, INT64_MAX), ::testing::ExitedWithCode(1),
                "PacketNumber \\(\\+\\): Overflow!");
    EXPECT_EXIT(packet_number_add_signed(5, -6), ::testing::ExitedWithCode(1), "PacketNumber \\(\\+\\): Underflow!");
    EXPECT_EXIT(packet_number_add_signed(0, INT64_MIN), ::testing::ExitedWithCode(1),
                "PacketNumber \\(\\+\\): Underflow!");
    EXPECT_EXIT(packet_number_decrement(0), ::testing::ExitedWithCode(1), "PacketNumber \\(-\\): Underflow!");
}

// The kind chooses where the stamp comes from. Kinds 0, 11, 12, 14 and 15 use field1 and kind 10
// uses field2. Kind 9 uses field1 less one, so 100 gives 99, but 0 stays 0 instead of wrapping.
// Kinds 1 and 13 have none.
TEST(TracePacketsTest, TimeStampsByKindAndTheStoredLayout) {
    struct Case {
        int line;
        uint8_t kind;
        uint64_t field1;
        uint64_t field2;
        uint64_t stamp;
    } cases[] = {
        {__LINE__, 0, 100, 200, 100},  {__LINE__, 11, 100, 200, 100}, {__LINE__, 12, 7, 0, 7},
        {__LINE__, 14, 1, 2, 1},       {__LINE__, 15, 0, 2, 0},       {__LINE__, 10, 100, 200, 200},
        {__LINE__, 9, 100, 200, 99},   {__LINE__, 9, 0, 200, 0},      {__LINE__, 1, 100, 200, TRACE_NO_TIME_STAMP},
        {__LINE__, 13, 100, 200, TRACE_NO_TIME_STAMP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TracePacket packet;
        packet.kind = c.kind;
        packet.size = 2;
        packet.flags = 0x1234;
        packet.opcode = 0xe1a00000;
        packet.field1 = c.field1;
        packet.field2 = c.field2;
        packet.field3 = 300;
        EXPECT_EQ(trace_packet_has_time_stamp(c.kind), c.stamp != TRACE_NO_TIME_STAMP);
        EXPECT_EQ(trace_packet_time_stamp(packet), c.stamp);
        TracePacketRecord record = trace_packet_to_record(packet);
        // The stored layout keeps a time stamp first.
        if (trace_packet_has_time_stamp(c.kind) && c.kind != 9) {
            // For kind 10 the stamp is field2, so the record must hold field2 in its first word.
            // Kind 9 is left out because its stamp is computed from field1 and differs from the
            // stored number.
            EXPECT_EQ(record.word[0], c.stamp);
        }
        EXPECT_EQ(record.word[2], 300u);
        TracePacket back = trace_packet_from_record(record);
        // The way back must undo any reordering, which needs the kind to survive in the record.
        // Comparing bytes covers the whole object, not just the named fields.
        EXPECT_EQ(std::memcmp(&back, &packet, sizeof packet), 0);
    }
}

// Some architectures follow the packet's size, others the opcode. For 10, opcode 0xffff gives 2
// and 0x10000 gives 4. For 16 with size 1, a top hex digit of 1 or 7 gives 4, while 0, 8 and f
// give 2; with size 0 the answer is 4.
TEST(TracePacketsTest, InstructionLengthsByArchitecture) {
    struct Case {
        int line;
        uint32_t arch;
        uint8_t size;
        uint32_t opcode;
        uint32_t length;
    } cases[] = {
        {__LINE__, 3, 2, 0, 2},           {__LINE__, 52, 4, 0, 4},          {__LINE__, 21, 0, 0, 0},
        {__LINE__, 10, 1, 0xffff, 2},     {__LINE__, 10, 1, 0x10000, 4},    {__LINE__, 24, 0, 0x10, 4},
        {__LINE__, 50, 2, 0, 4},          {__LINE__, 16, 1, 0x00000000, 2}, {__LINE__, 16, 1, 0x10000000, 4},
        {__LINE__, 16, 1, 0x70000000, 4}, {__LINE__, 16, 1, 0x80000000, 2}, {__LINE__, 16, 1, 0xf0000000, 2},
        {__LINE__, 16, 0, 0x00000000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TracePacket packet;
        packet.size = c.size;
        packet.opcode = c.opcode;
        EXPECT_EQ(trace_instruction_length(packet, c.arch), c.length);
    }
    // The capture must exist before the call, since an architecture without a rule, here 99,
    // reports an error on stderr and falls back to length 4.
    CaptureStderr capture;
    EXPECT_EQ(trace_instruction_length(TracePacket{}, 99), 4u);
    EXPECT_NE(capture.text().find("error: Need to implement get_trace_inst_len()"), std::string::npos);
}

TEST(TracePacketsTest, SmallValuesAndIds) {
    EXPECT_EQ(trace_address_shift_right8(0x12345678), 0x123456u);
    EXPECT_EQ(trace_address_shift_left8(0x123456), 0x12345600u);
    EXPECT_EQ(trace_u64_from_halves(0x12345678, 0x9abcdef0), 0x123456789abcdef0u);
    // The argument lands in the upper 32 bits and the lower half is 0xfffffffe.
    EXPECT_EQ(trace_u64_marked(7), 0x7fffffffeu);
    TraceValueAtPacket none = trace_value_at_packet_none();
    EXPECT_EQ(none.value, ~uint64_t{0});
    EXPECT_EQ(none.packet, PACKET_NUMBER_INVALID);
    // Clearing gives zeros, which is not the same as "none", where both members are all ones.
    trace_value_at_packet_clear(&none);
    EXPECT_EQ(none.value, 0u);
    EXPECT_EQ(none.packet, 0u);
    TraceIntTriple triple{1, 2, 3};
    trace_int_triple_clear(&triple);
    EXPECT_EQ(triple.a + triple.b + triple.c, 0);

    EXPECT_EQ(TRACE_THREAD_ID_M1, TCS_ID::threadId(static_cast<uint32_t>(-1)));
    EXPECT_EQ(TRACE_THREAD_ID_M3.number, 0xfffffffdu);
    EXPECT_EQ(TRACE_ADDRESS_SPACE_ID_0.type, TCS_ENTITY_TYPE_ADDRESS_SPACE);
    EXPECT_EQ(TRACE_ADDRESS_SPACE_ID_M1.number, 0xffffffffu);
}

}  // namespace
