/*
 * Checks the arithmetic around a packet: judging its two length words, stepping the counters and
 * packing the context word. The frame check needs just the first 8 bytes and reports the lengths
 * through its out parameter. The counters are advanced in place through a pointer, so successive
 * calls continue from the stored value.
 */
#include "shared/stp_transport/STPPacket.h"

#include <gtest/gtest.h>

#include "stp_test_util.h"

namespace {

TEST(STPFrame, LengthsDecideValidity) {
    struct Case {
        int line;
        uint32_t header;
        uint32_t body;
        STPFrameResult result;
        int32_t padded;
    };
    // Valid headers run from 32 to 128 bytes in steps of four, so 46 fails although it is in
    // range. The body may have any length, since padding rounds the sum up: 40 + 3 = 43 occupies
    // 44.
    const Case cases[] = {
        {__LINE__, 44, 4, STP_FRAME_OK, 48},
        {__LINE__, 32, 0, STP_FRAME_OK, 32},
        {__LINE__, 128, 0, STP_FRAME_OK, 128},
        {__LINE__, 44, 1, STP_FRAME_OK, 48},   // 45 bytes occupy 48
        {__LINE__, 40, 3, STP_FRAME_OK, 44},
        {__LINE__, 28, 4, STP_FRAME_INVALID, 0},
        {__LINE__, 30, 4, STP_FRAME_INVALID, 0},
        {__LINE__, 46, 4, STP_FRAME_INVALID, 0},
        {__LINE__, 132, 4, STP_FRAME_INVALID, 0},
        {__LINE__, 0xFFFFFFD4, 4, STP_FRAME_INVALID, 0},  // -44
        {__LINE__, 44, 0xFFFFFFFF, STP_FRAME_INVALID, 0},  // negative body
        {__LINE__, 44, 0x7FFFFFD0, STP_FRAME_OK, 0x7FFFFFFC},
        // Header plus body would not fit a 32-bit size.
        {__LINE__, 44, 0x7FFFFFD5, STP_FRAME_INVALID, 0},
        {__LINE__, 128, 0x7FFFFFFF, STP_FRAME_INVALID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Only the 8 length bytes are passed, so a frame is OK before the rest of its packet is
        // there.
        Bytes b = words({c.header, c.body});
        STPPacketFrame f{};
        EXPECT_EQ(stp_check_frame(b.data(), static_cast<int64_t>(b.size()), &f), c.result);
        // The frame's fields are checked for OK alone; callers should not count on them after
        // another result.
        if (c.result == STP_FRAME_OK) {
            EXPECT_EQ(f.headerLength, static_cast<int32_t>(c.header));
            EXPECT_EQ(f.bodyLength, static_cast<int32_t>(c.body));
            EXPECT_EQ(f.packetLength, static_cast<int32_t>(c.header + c.body));
            EXPECT_EQ(f.paddedLength, c.padded);
        }
    }
}

TEST(STPFrame, NeedsBothLengthWords) {
    Bytes b = words({44, 4});
    STPPacketFrame f{};
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(stp_check_frame(b.data(), n, &f), STP_FRAME_INCOMPLETE);
    }
    // Unaligned input is read byte by byte.
    Bytes shifted = concat(Bytes{0xEE}, b);
    EXPECT_EQ(stp_check_frame(shifted.data() + 1, 8, &f), STP_FRAME_OK);
    EXPECT_EQ(f.bodyLength, 4);
}

TEST(STPCounters, SerialSkipsZeroAndSequenceWrapsToOne) {
    uint32_t serial = 1;
    EXPECT_EQ(stp_next_serial(&serial), 2u);
    // Two steps from the top: 0xFFFFFFFF is still handed out, then the wrap passes over 0 and
    // gives 1.
    serial = 0xFFFFFFFE;
    EXPECT_EQ(stp_next_serial(&serial), 0xFFFFFFFFu);
    EXPECT_EQ(stp_next_serial(&serial), 1u);

    uint16_t sequence = 0;
    // Starting from 0, the steps yield 1 to 65535, so 0 is the start value and is not handed out
    // again after the wrap.
    for (int i = 1; i <= 65535; ++i) ASSERT_EQ(stp_next_sequence(&sequence), i);
    // The 65536th step after start-up.
    EXPECT_EQ(stp_next_sequence(&sequence), 1);
}

TEST(STPCounters, ContextWordPacksConversationAndSequence) {
    // The conversation takes the high 16 bits. 0xABCD has its top bit set, so a sign-extended
    // sequence would spoil the upper half.
    uint32_t w = stp_context_word(0x1234, 0xABCD);
    EXPECT_EQ(w, 0x1234ABCDu);
    EXPECT_EQ(stp_context_conversation(w), 0x1234);
    EXPECT_EQ(stp_context_sequence(w), 0xABCD);
}

}  // namespace
