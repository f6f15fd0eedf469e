// The front end's ReadBlock of more than the model daemon reads in one
// request (16 MiB), through the real dbserv program and modeld-sim: the
// whole block comes back, every byte where the target holds it; an
// AbortCommand sent behind such a read ends it; a block beyond the most
// one ReadBlock may ask for is refused at once, the text saying that
// most. A lean client on the front end's socket (fe-sim's session made the
// connection) sends the requests and reads the replies itself, since a
// reply of tens of MiB is more than the session takes. Every wait has a
// deadline.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "raw_packets.h"
#include "shared/gen_memory.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"
#include "stppeer/stp_peer_signature.h"

namespace {

using Bytes = std::vector<uint8_t>;
using posted_requests::fields;
using posted_requests::no_id;

constexpr uint64_t kMiB = 1024 * 1024;
// Longer than any reply of these tests takes on a loaded machine with a
// sanitizer build; only a server that never answers reaches it.
constexpr int32_t kReplyMs = 120000;

// A ReadBlock's reply as the front end reads it.
struct BlockReply {
    int32_t inReplyTo = 0;
    uint32_t result = ~0u;
    std::string error;
    Bytes data;
};

// The daemon (one R5 core; its RAM, 64 MiB from 0, all zero but for what
// the test writes), the server and the front end; then the lean client.
struct Session : InProcessTarget {
    int fd = -1;

    void start() {
        std::string why;
        ASSERT_TRUE(startTarget("ARM_Cortex-R5", {}, 20000, &why, true)) << why << "\n" << all();
        ASSERT_TRUE(run("connect; pid 1", &why)) << why << "\n" << all();
    }
    // From here on the test reads every packet itself.
    void goLean() {
        fe->readRepliesInline();
        fd = fe->socket();
        os_set_receive_timeout(fd, kReplyMs);
    }
    // Writes 4 bytes at address through the front end (before goLean).
    bool write(uint64_t address, const uint8_t (&bytes)[4]) {
        SigValue reply;
        return fe->request("WriteBlock",
                           fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", address),
                                   sig_int("count", 4), sig_int("size", 1),
                                   sig_record("buf", {sig_ints("data", {bytes[0], bytes[1], bytes[2], bytes[3]}, 1)})}),
                           &reply) == FeResult::Ok &&
               reply.numberAt("result") == 1;
    }
    bool send(const std::string& message, const SigValue& f, int32_t serial) {
        const Bytes bytes = packet(message, f, serial);
        return !bytes.empty() && os_tcp_send_all(fd, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
    }
    bool sendRead(uint64_t address, uint32_t count, uint32_t size, int32_t serial) {
        return send("ReadBlock",
                    fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", address),
                            sig_int("count", count), sig_int("size", size)}),
                    serial);
    }
    // The next reply (the server's own messages skipped); false when none
    // came.
    bool reply(BlockReply* out) {
        for (;;) {
            uint8_t header[STP_HEADER_BYTES];
            if (!raw_receive_all(fd, header, sizeof header)) return false;
            const uint32_t headerLength = gen_load_le32(header + 4 * STP_WORD_HEADER_LENGTH);
            const uint32_t bodyLength = gen_load_le32(header + 4 * STP_WORD_BODY_LENGTH);
            if (headerLength != STP_HEADER_BYTES || bodyLength > (1u << 30) + kMiB) return false;
            const size_t padded = (headerLength + bodyLength + 3u) & ~size_t{3};
            Bytes packet(padded);
            std::memcpy(packet.data(), header, sizeof header);
            if (!raw_receive_all(fd, packet.data() + sizeof header, padded - sizeof header)) return false;
            if (static_cast<int32_t>(gen_load_le32(header + 4 * STP_WORD_TYPE)) != STP_TYPE_REPLY) continue;
            STPMessage m(packet.data(), static_cast<int32_t>(headerLength), static_cast<int32_t>(bodyLength));
            out->inReplyTo = static_cast<int32_t>(gen_load_le32(header + 4 * STP_WORD_IN_REPLY_TO));
            out->result = static_cast<uint32_t>(m.getInt32(fe->serverFieldId("result")));
            char* text = m.getString(fe->serverFieldId("error_message"));
            out->error = text ? text : "";
            gen_free(text);
            out->data.clear();
            uint64_t saved = 0;
            m.enterField(fe->serverFieldId("data"), &saved);
            uint8_t* data = nullptr;
            uint32_t count = 0;
            if (m.getBytesRef(fe->serverFieldId("data"), &data, &count) && data) out->data.assign(data, data + count);
            m.leaveField(saved);
            return true;
        }
    }
};

// Words the test writes: at both sides of every MiB boundary of the
// daemon's RAM, each naming its address, so that a piece read from the
// wrong place, or put in the wrong place of the reply, shows.
void marker(uint64_t address, uint8_t (&bytes)[4]) {
    const uint32_t value = static_cast<uint32_t>(address) ^ 0xa5c3e187u;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
std::vector<uint64_t> marked_addresses() {
    std::vector<uint64_t> at;
    for (uint64_t mib = 1; mib < 64; ++mib) {
        at.push_back(mib * kMiB - 4);
        at.push_back(mib * kMiB);
    }
    return at;
}
// What the RAM holds from start, length bytes.
Bytes expected(uint64_t start, uint64_t length) {
    Bytes want(length, 0);
    for (uint64_t at : marked_addresses()) {
        uint8_t bytes[4];
        marker(at, bytes);
        for (uint64_t i = 0; i < 4; ++i) {
            if (at + i >= start && at + i < start + length) want[at + i - start] = bytes[i];
        }
    }
    return want;
}

TEST(LargeReads, ABlockLargerThanTheDaemonReadsAtOnceComesBackWhole) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    for (uint64_t at : marked_addresses()) {
        uint8_t bytes[4];
        marker(at, bytes);
        ASSERT_TRUE(s.write(at, bytes)) << at << "\n" << s.all();
    }
    s.goLean();
    const struct {
        int line;
        uint64_t start;
        uint32_t count;
        uint32_t size;
    } rows[] = {
        {__LINE__, 0, 17 * kMiB, 1},
        {__LINE__, 0, 32 * kMiB, 1},
        {__LINE__, 0x1000, 60 * kMiB / 4, 4},
        // Not a whole number of pieces, nor of MiB.
        {__LINE__, 0x123, 20 * kMiB + 77, 0},
        {__LINE__, 3 * kMiB - 2, (16 * kMiB + 10) / 2, 2},
    };
    int32_t serial = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const uint64_t length = uint64_t{row.count} * (row.size ? row.size : 1);
        ASSERT_TRUE(s.sendRead(row.start, row.count, row.size, ++serial));
        BlockReply r;
        ASSERT_TRUE(s.reply(&r)) << s.all();
        EXPECT_EQ(r.inReplyTo, serial);
        EXPECT_EQ(r.result, 1u) << r.error << "\n" << s.all();
        ASSERT_EQ(r.data.size(), length);
        const Bytes want = expected(row.start, length);
        size_t wrong = 0;
        while (wrong < length && r.data[wrong] == want[wrong]) ++wrong;
        EXPECT_EQ(wrong, length) << "the first wrong byte is at offset " << wrong;
    }
    EXPECT_EQ(s.server.wait(0), -1) << s.all();
}

// AbortCommand sent right behind a 60 MiB read ends it: the read answers 0
// with a text that says it was aborted, its data all zero, and the server
// goes on (a small read after it is served).
TEST(LargeReads, AnAbortEndsALargeRead) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start());
        uint8_t bytes[4] = {1, 2, 3, 4};
        ASSERT_TRUE(s.write(0x2000, bytes)) << s.all();
        s.goLean();
        ASSERT_TRUE(s.sendRead(0, 60 * kMiB, 1, 100));
        ASSERT_TRUE(s.send("AbortCommand", fields({}), 101));
        ASSERT_TRUE(s.sendRead(0x2000, 4, 1, 102));
        BlockReply large;
        BlockReply small;
        for (BlockReply r; s.reply(&r);) {
            if (r.inReplyTo == 100) large = r;
            if (r.inReplyTo == 102) {
                small = r;
                break;
            }
        }
        EXPECT_EQ(large.inReplyTo, 100) << s.all();
        EXPECT_EQ(large.result, 0u);
        EXPECT_NE(large.error.find("aborted"), std::string::npos) << large.error;
        EXPECT_EQ(large.data, Bytes(large.data.size(), 0));
        EXPECT_EQ(small.inReplyTo, 102) << s.all();
        EXPECT_EQ(small.result, 1u);
        EXPECT_EQ(small.data, Bytes({1, 2, 3, 4}));
    }
}

// A block beyond the most one ReadBlock may ask for (1 GiB) is refused
// before anything is read, the text naming the request's size and that
// most; the server goes on.
TEST(LargeReads, ABlockBeyondTheMostIsRefusedAtOnceSayingTheMost) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.goLean();
    ASSERT_TRUE(s.sendRead(0, 0x40000001, 1, 100));
    BlockReply r;
    ASSERT_TRUE(s.reply(&r)) << s.all();
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.data.empty());
    EXPECT_NE(r.error.find("1073741825 bytes"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("1073741824 bytes"), std::string::npos) << r.error;
    ASSERT_TRUE(s.sendRead(0, 4, 1, 101));
    ASSERT_TRUE(s.reply(&r)) << s.all();
    EXPECT_EQ(r.result, 1u);
}

}  // namespace
