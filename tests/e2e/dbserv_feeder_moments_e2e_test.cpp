// The real dbserv program between a front end in this process (fe-sim's
// session) and modeld-sim while a UL feeder client reads 16 MiB blocks,
// which the server reads a slice at a time between the front end's
// requests: a front end that writes into the block meanwhile never makes
// a reply show two moments, and a front end that goes in the middle of a
// reply ends the server as it always does, the feeder client seeing its
// connection end. Every wait has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"
#include "support/feeder_clients.h"

namespace {

using namespace posted_requests;

// Bounds the server's end only so that a server that never ends fails the
// test: a sanitizer build checking for leaks at its exit on a loaded
// machine takes seconds.
constexpr int32_t kEndMs = 10000;
constexpr uint64_t kBlockBytes = 16 * 1024 * 1024;
constexpr uint64_t kBlockAt = 0x8000;

// The daemon, the server and the front end, which has loaded the demo
// program (the core stays at its entry) and knows the UL feeder's port.
struct MomentsSession : InProcessTarget {
    uint16_t ulPort = 0;

    void start() {
        std::string why;
        ASSERT_TRUE(startTarget("ARM_Cortex-R5", {}, 20000, &why, true)) << why << "\n" << all();
        ASSERT_TRUE(run("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; ports", &why))
            << why << "\n" << all();
        ulPort = printedPort("RMT_ULFeederPort");
        ASSERT_NE(ulPort, 0) << all();
    }
    // Writes the 32-bit value at address through the front end.
    bool write(uint64_t address, uint32_t value) {
        std::vector<uint64_t> bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back((value >> (8 * i)) & 0xff);
        SigValue reply;
        return fe->request("WriteBlock",
                           fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", address),
                                   sig_int("count", 4), sig_int("size", 1),
                                   sig_record("buf", {sig_ints("data", bytes, 1)})}),
                           &reply) == FeResult::Ok &&
               reply.numberAt("result") == 1;
    }
};

// The front end writes n to the block's first word and then to its last,
// n = 1, 2, 3 ..., while the client reads the block again and again: the
// target only ever holds last <= first <= last + 1, so a reply whose last
// word is ahead of its first was read across a write.
TEST(FeederMomentsE2e, ABlockShowsOneMomentWhileTheFrontEndWritesIntoIt) {
    MomentsSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    const uint64_t first = kBlockAt;
    const uint64_t last = kBlockAt + kBlockBytes - 4;
    ASSERT_TRUE(s.write(first, 0) && s.write(last, 0)) << s.all();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> written{0};
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        for (uint32_t n = 1; !stop; ++n) {
            if (!s.write(first, n) || !s.write(last, n)) {
                writeFailed = true;
                return;
            }
            written = n;
        }
    });
    ULFeederClient client;
    ASSERT_TRUE(client.connect(s.ulPort));
    uint32_t seenWrites = 0;
    for (int block = 0; block < 8; ++block) {
        SCOPED_TRACE(block);
        Bytes data;
        ASSERT_TRUE(client.send(ULFeederClient::readRequest(1, 0, kBlockAt, kBlockBytes)));
        ASSERT_TRUE(client.reply(&data, 30000));
        ASSERT_EQ(data.size(), kBlockBytes);
        const uint32_t a = client.u32(data, 0);
        const uint32_t b = client.u32(data, kBlockBytes - 4);
        EXPECT_TRUE(b <= a && a <= b + 1) << "first word " << a << ", last word " << b;
        seenWrites = std::max(seenWrites, a);
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(writeFailed) << s.all();
    EXPECT_GT(seenWrites, 0u) << "no reply saw a write";
    EXPECT_GT(written.load(), 8u);
    EXPECT_EQ(s.server.wait(0), -1) << s.all();
    s.server.kill();
}

// The front end goes while the client's block is being read, a little
// later each round: the server ends with exit code 1 and
// "fatal: the front end closed the connection", and the client sees its
// connection end (after its whole reply, when that came first).
TEST(FeederMomentsE2e, AFrontEndThatGoesWhileABlockIsReadEndsTheServer) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MomentsSession s;
        ASSERT_NO_FATAL_FAILURE(s.start());
        ULFeederClient client;
        ASSERT_TRUE(client.connect(s.ulPort));
        ASSERT_TRUE(client.send(ULFeederClient::readRequest(1, 0, kBlockAt, kBlockBytes)));
        // Only spreads the moments over the read: each has the same outcome,
        // so the machine's speed changes which moment is met, not the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 15 * round));
        s.fe->close(false);
        const int32_t code = s.server.wait(kEndMs);
        EXPECT_EQ(code, 1) << (code == -1 ? "the server did not end\n" : "") << s.all();
        if (code == -1) s.server.kill();
        EXPECT_EQ(s.server.errors(), "fatal: the front end closed the connection\n") << s.all();
        EXPECT_TRUE(client.closedWithin(kEndMs));
    }
}

}  // namespace
