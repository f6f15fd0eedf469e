// The real dbserv program between fe-sim and modeld-sim while two local
// peers flood its feeder sockets (the UL feeder and the system-dump
// reader) with a few MiB of requests and read nothing: the server's
// resident memory stays within a few MiB of where it was, the front end's
// requests are answered meanwhile, and each peer gets every reply in
// order once it reads. Every wait has a deadline; every process is
// stopped at the end of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/feeder_clients.h"

namespace {

constexpr int32_t kStartMs = 10000;
// The first requests ask for large replies, enough to fill the sockets'
// own buffers towards a peer that does not read; the many after them are
// small.
constexpr size_t kLarge = 256;
constexpr uint64_t kLargeBytes = 0x10000;
constexpr size_t kFloodBytes = 4 * 1024 * 1024;
constexpr int64_t kMostGrowthKib = 6 * 1024;

// A sanitizer's allocator keeps freed memory in quarantine, so resident
// memory says nothing about what the server holds there: the bound is
// checked in the normal build (the unit tests check the held sizes in
// every build).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

Bytes ul_request(size_t i) { return ULFeederClient::readRequest(1, 0, 4 * i, i < kLarge ? kLargeBytes : 16); }

Bytes reader_request(size_t i) {
    return i < kLarge ? SystemDumpClient::readBlock(4 * i, kLargeBytes, 1, 0, 'v', 1) : SystemDumpClient::memoryMap();
}

class FeederFlood : public ::testing::Test {
protected:
    std::string all() const {
        return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + "--- modeld-sim\n" +
               daemon.output();
    }
    // The port that fe-sim's "ports" printed for the item; 0 when none.
    uint16_t port(const std::string& item) const {
        const std::string text = frontEnd.output();
        const std::string prefix = "port " + item + " = ";
        const size_t at = text.find(prefix);
        return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(text.substr(at + prefix.size())));
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
};

TEST_F(FeederFlood, PeersThatFloodWithoutReadingLeaveTheServersMemoryAndTheFrontEndAlone) {
    const int32_t daemonPort =
        daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0", "--cores", "ARM_Cortex-R5"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    // The front end reads memory and a register while the floods are
    // held, then stays (ten minutes at the most) until the test ends it:
    // reading every reply takes as long as the machine's load makes it,
    // and each reply has a time limit of its own, not the whole reading.
    std::string stay;
    for (int i = 0; i < 10; ++i) stay += "; sleep 60000";
    const int32_t frontEndPort = frontEnd.startListening(
        e2e_program("tools/frontend/fe-sim"),
        {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c",
         "connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; ports; sleep 3000; read demo_sum 4; reg r15" +
             stay + "; quit"});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(frontEndPort),
                                                              "127.0.0.1:" + std::to_string(daemonPort)}));
    ASSERT_TRUE(frontEnd.waitFor("> sleep 3000", kStartMs)) << all();
    const uint16_t ulPort = port("RMT_ULFeederPort");
    const uint16_t readerPort = port("RMT_SystemDumpReaderPort");
    ASSERT_NE(ulPort, 0) << all();
    ASSERT_NE(readerPort, 0) << all();

    const int64_t before = e2e_resident_kib(server.pid());
    ASSERT_GT(before, 0);
    ULFeederClient ul;
    SystemDumpClient reader;
    ASSERT_TRUE(ul.connect(ulPort));
    ASSERT_TRUE(reader.connect(readerPort));
    const size_t ulSent = ul.flood(ul_request, kFloodBytes, 300);
    const size_t readerSent = reader.flood(reader_request, kFloodBytes, 300);
    ASSERT_GT(ulSent, kLarge);
    ASSERT_GT(readerSent, kLarge);
    const int64_t held = e2e_resident_kib(server.pid());
    if (kResidentMemoryTells) {
        EXPECT_LE(held - before, kMostGrowthKib) << ulSent << " and " << readerSent << " requests sent";
    }
    std::printf("server resident memory: %lld KiB before, %lld KiB with %zu + %zu requests held\n",
                static_cast<long long>(before), static_cast<long long>(held), ulSent, readerSent);

    // The front end was answered meanwhile.
    ASSERT_TRUE(frontEnd.waitFor("> sleep 60000", kStartMs)) << all();
    EXPECT_EQ(frontEnd.output().find("error"), std::string::npos) << all();
    EXPECT_NE(frontEnd.output().find("r15 = "), std::string::npos) << all();

    // Reading, each peer gets every reply in order.
    for (size_t i = 0; i < ulSent; ++i) {
        Bytes data;
        ASSERT_TRUE(ul.reply(&data)) << i;
        ASSERT_EQ(data.size(), i < kLarge ? kLargeBytes : 16u) << i;
    }
    for (size_t i = 0; i < readerSent; ++i) {
        if (i < kLarge) {
            uint32_t length = 0;
            Bytes data;
            ASSERT_TRUE(reader.blockReply(&length, &data)) << i;
            ASSERT_EQ(length, kLargeBytes) << i;
        } else {
            Bytes map;
            ASSERT_TRUE(reader.receive(8, &map)) << i;
            ASSERT_EQ(map, Bytes(8, 0)) << i;
        }
    }
    EXPECT_TRUE(ul.silentFor(50));
    EXPECT_TRUE(reader.silentFor(50));
    std::printf("server resident memory: %lld KiB after the replies were read\n",
                static_cast<long long>(e2e_resident_kib(server.pid())));
    // Both are still there: nothing ended the session meanwhile.
    EXPECT_EQ(server.wait(0), -1) << all();
    EXPECT_EQ(frontEnd.wait(0), -1) << all();
}

}  // namespace
