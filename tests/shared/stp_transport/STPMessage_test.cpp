/*
 * Checks the packet bytes of a message in both directions. To send, a test constructs the message,
 * puts its body and calls finishForSending with the serial; only then are the bytes complete and
 * compared. To receive, a message is built from a packet pointer plus header and body lengths, and
 * its reader starts at the first body byte. A full header is eleven words: header length, body
 * length, source, destination, serial, replied-to serial, type, message id, flags, context and
 * depth.
 */
#include "shared/stp_transport/STPMessage.h"

#include <gtest/gtest.h>

#include "stp_test_util.h"

namespace {

// Nothing is put, yet bodyLength is 4, because the closing zero word counts as body and not as
// part of the 44 header bytes.
TEST(STPMessageSend, EmptyBodyIsTheZeroWordAlone) {
    STPMessage m(3, 4, STP_TYPE_BINARY, 9, 0, STP_FLAG_REPLY_WANTED, 0x00050006, 2);
    m.finishForSending(2);
    EXPECT_EQ(m.bodyLength, 4);
    EXPECT_EQ(packet_bytes(m), words({44, 4, 3, 4, 2, 0, 15, 9, 1, 0x00050006, 2, 0}));
}

TEST(STPMessageSend, TextBodyIsPaddedThenTerminated) {
    STPMessage m(1, 2, STP_TYPE_ASCII, -1, 0, 0, 0, 1);
    m.bytes.putText("hello");
    m.finishForSending(7);
    // Five characters are padded to 8 bytes, and the closing zero word brings the body to 12.
    EXPECT_EQ(m.bodyLength, 12);
    Bytes body = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(packet_bytes(m), concat(words({44, 12, 1, 2, 7, 0, 14, 0xFFFFFFFF, 0, 0, 1}), body));
}

TEST(STPMessageSend, ReplyHeaderCarriesRequestSerialAndContext) {
    STPMessage reply(2, 1, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, 41, 0, 0x00010009, 3);
    reply.finishForSending(5);
    EXPECT_EQ(packet_bytes(reply),
              words({44, 4, 2, 1, 5, 41, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x00010009, 3, 0}));
}

TEST(STPMessageSend, WordOrderFlagAppliesToBodyNotHeader) {
    struct Case {
        int line;
        uint32_t flags;
        Bytes body;
    };
    const Case cases[] = {
        {__LINE__, 0, words({0x11223344, 0x55667788, 0})},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, words({0x55667788, 0x11223344, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        STPMessage m(1, 2, STP_TYPE_BINARY, 7, 0, c.flags, 0, 1);
        // The flag sets the buffer's word order at construction, so it is in force before the
        // first putU64, and finishing leaves it unchanged.
        EXPECT_EQ(m.bytes.lowWordFirst != 0, (c.flags & STP_FLAG_LOW_WORD_FIRST) != 0);
        m.bytes.putU64(0x1122334455667788ULL);
        m.finishForSending(2);
        // Eleven plain header words, no element-size byte in front.
        EXPECT_EQ(packet_bytes(m), concat(words({44, 12, 1, 2, 2, 0, 15, 7, c.flags, 0, 1}), c.body));
        EXPECT_EQ(m.bytes.lowWordFirst != 0, (c.flags & STP_FLAG_LOW_WORD_FIRST) != 0);
    }
}

TEST(STPMessageSend, GrowsPastInitialCapacity) {
    STPMessage m(1, 2, STP_TYPE_BINARY, 7, 0, 0, 0, 1);
    // Values start at 1, so no payload word can pass for the closing zero. 100 words of 4 bytes
    // plus that zero make 404.
    for (uint32_t i = 0; i < 100; ++i) m.bytes.putU32(i + 1);
    m.finishForSending(2);
    ASSERT_EQ(m.bodyLength, 404);
    auto r = std::make_unique<STPMessage>(m.packetData(), m.headerLength, m.bodyLength);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(r->bytes.getU32(), i + 1);
    EXPECT_EQ(r->bytes.getU32(), 0u);
}

TEST(STPMessageReceive, ShortAndLongHeaders) {
    struct Case {
        int line;
        int32_t header;
        uint32_t flags, context, depth;
    };
    const Case cases[] = {
        {__LINE__, 32, 0, 0, 0},
        {__LINE__, 36, 0x21, 0, 0},
        {__LINE__, 40, 0x21, 0x00030004, 0},
        {__LINE__, 44, 0x21, 0x00030004, 5},
        {__LINE__, 128, 0x21, 0x00030004, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Header words past the length are junk that must not be read.
        Bytes header = words({static_cast<uint32_t>(c.header), 8, 10, 11, 12, 13, 15, 14, 0x21, 0x00030004, 5});
        // Cuts the 44 bytes down to a short header or fills them up to 128. After a cut, the
        // body's 0xCAFE sits where the first missing field would be: with length 32, reading flags
        // regardless would give 0xCAFE instead of 0.
        header.resize(static_cast<size_t>(c.header), 0xAB);
        Bytes packet = concat(header, words({0xCAFE, 0}));
        STPMessage m(packet.data(), c.header, 8);
        EXPECT_EQ(m.headerLength, c.header);
        EXPECT_EQ(m.bodyLength, 8);
        EXPECT_EQ(m.sourceId, 10);
        EXPECT_EQ(m.destinationId, 11);
        EXPECT_EQ(m.serial, 12);
        EXPECT_EQ(m.inReplyTo, 13);
        EXPECT_EQ(m.type, 15);
        EXPECT_EQ(m.messageId, 14);
        EXPECT_EQ(m.flags, c.flags);
        EXPECT_EQ(m.context, static_cast<int32_t>(c.context));
        EXPECT_EQ(m.depth, static_cast<int32_t>(c.depth));
        EXPECT_FALSE(m.delayed);
        // Offsets count from the start of the packet, so a 44-byte header puts the reader at 44
        // and the window's end at 52.
        EXPECT_EQ(m.bytes.readOffset(), c.header);
        EXPECT_EQ(m.resumeOffset, c.header);
        EXPECT_EQ(m.windowEnd, c.header + 8);
        EXPECT_EQ(m.textOffset, c.header);
        EXPECT_EQ(m.bytes.getU32(), 0xCAFEu);
    }
}

TEST(STPMessageReceive, LowWordFirstFlagReadsHighWordSecond) {
    auto m = received_body(words({0x55667788, 0x11223344, 0}), STP_FLAG_LOW_WORD_FIRST);
    EXPECT_EQ(m->bytes.getU64(), 0x1122334455667788ULL);
    auto n = received_body(words({0x11223344, 0x55667788, 0}));
    EXPECT_EQ(n->bytes.getU64(), 0x1122334455667788ULL);
}

TEST(STPMessageReceive, RoundTripKeepsEveryHeaderField) {
    STPMessage m(-3, 0x7FFFFFFF, STP_TYPE_COMMAND, -1, 99, 0x22, 0x7FFF8001, 12);
    auto r = receive(m);
    EXPECT_EQ(r->sourceId, -3);
    EXPECT_EQ(r->destinationId, 0x7FFFFFFF);
    EXPECT_EQ(r->type, STP_TYPE_COMMAND);
    EXPECT_EQ(r->messageId, -1);
    EXPECT_EQ(r->inReplyTo, 99);
    EXPECT_EQ(r->flags, 0x22u);
    EXPECT_EQ(r->context, 0x7FFF8001);
    EXPECT_EQ(r->depth, 12);
    // This test passes no serial; the 2 comes from the receive helper.
    EXPECT_EQ(r->serial, 2);
    EXPECT_EQ(r->bodyLength, 4);
}

}  // namespace
