// A packet's lengths are judged the same whether it is parsed in turn or
// found among the bytes received behind held messages while a reply is
// awaited: a body of the largest length is taken, and a longer one ends
// the connection as soon as its header has come, not once its body has.
#include <gtest/gtest.h>

#include <memory>

#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_bound_fixture.h"

namespace {

constexpr int32_t kMostBody = 4096;

TEST(FrameBehindHeld, TheLargestBodyIsTakenAndALongerOneRefusedAtItsHeader) {
    const struct {
        int line;
        int32_t bodyLength;
        // Body bytes sent after the header (the rest never comes).
        int32_t bodySent;
        bool taken;
    } rows[] = {
        {__LINE__, kMostBody, kMostBody, true},
        {__LINE__, kMostBody - 4, kMostBody - 4, true},
        {__LINE__, kMostBody + 4, 0, false},
        {__LINE__, kMostBody + 4, 100, false},
        {__LINE__, 1 << 30, 100, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        LoopbackPair p;
        ASSERT_TRUE(p.ok());
        STPTransport* t = nullptr;
        std::unique_ptr<TestEndpoint> ep;
        bind_test_transport(p, &t, &ep);
        WirePeer w(p.server);
        t->setMaxBodyLength(kMostBody);
        ep->takes = [](const STPMessage*) { return false; };
        std::unique_ptr<STPMessage> request(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, STP_FLAG_REPLY_WANTED));
        const int32_t serial = t->sendMessage(request.get(), nullptr, nullptr);
        ASSERT_NE(serial, 0);

        // As many requests as the transport holds, then the reply.
        Bytes all;
        for (int32_t i = 0; i < static_cast<int32_t>(STPTransport::kMaxHeld); ++i) {
            all = concat(all, raw_packet(header_from_peer(100 + i)));
        }
        RawHeader reply = header_from_peer(9000, STP_TYPE_REPLY);
        reply.messageId = -1;
        reply.inReplyTo = serial;
        Bytes body(static_cast<size_t>(row.bodySent), 0x5a);
        Bytes packet = raw_packet(reply, body);
        // The header announces the whole body.
        packet[4] = static_cast<uint8_t>(row.bodyLength);
        packet[5] = static_cast<uint8_t>(row.bodyLength >> 8);
        packet[6] = static_cast<uint8_t>(row.bodyLength >> 16);
        packet[7] = static_cast<uint8_t>(row.bodyLength >> 24);
        ASSERT_TRUE(w.send(concat(all, packet)));

        // The limit only ends a hang.
        TimeoutSTPRetryHandler handler(t, 10000);
        STPStatus status;
        std::unique_ptr<STPMessage> answer(t->awaitResponse(serial, &handler, nullptr, &status));
        if (row.taken) {
            ASSERT_NE(answer, nullptr) << status.message;
            EXPECT_EQ(answer->inReplyTo, serial);
            EXPECT_EQ(answer->bodyLength, row.bodyLength);
            EXPECT_TRUE(t->getStatus()->ok());
        } else {
            EXPECT_EQ(answer, nullptr);
            EXPECT_EQ(status.code, STP_ERR_FAILURE);
            EXPECT_STREQ(status.message, "[handleRead]: remote host sent invalid packet");
            EXPECT_TRUE(t->isDisconnected());
        }
        // The requests were held, not lost or taken.
        EXPECT_TRUE(ep->seen.empty());
        t->release();
    }
}

}  // namespace
