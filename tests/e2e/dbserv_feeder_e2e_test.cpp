// The real dbserv program between fe-sim and modeld-sim while two local
// peers flood its feeder sockets (the UL feeder and the system-dump
// reader) with a few MiB of requests and read nothing: the server's
// resident memory stays within a few MiB of where it was, the front end's
// requests are answered meanwhile, and each peer gets every reply in
// order once it reads. Every wait has a deadline; every process is
// stopped at the end of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "support/feeder_clients.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kStartMs = 10000;
// The first requests ask for large replies, enough to fill the sockets'
// own buffers towards a peer that does not read; the many after them are
// small.
constexpr size_t kLarge = 256;
constexpr uint64_t kLargeBytes = 0x10000;
constexpr size_t kFloodBytes = 4 * 1024 * 1024;
constexpr int64_t kMostGrowthKib = 6 * 1024;

// Resident memory is checked in the normal build (the unit tests check
// the held sizes in every build).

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

    // Starts the model daemon, fe-sim and the server. The front end
    // connects, loads the demo program and prints the feeder ports, then
    // runs then (which begins with a wait: "sleep MS" or "until file"),
    // then stays (ten minutes at the most) until the test ends it. Returns
    // once that wait began, with the feeders' ports.
    void startSession(const std::string& then, uint16_t* ulPort, uint16_t* readerPort) {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                         {"--port", "0", "--cores", "ARM_Cortex-R5"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        std::string stay;
        for (int i = 0; i < 10; ++i) stay += "; sleep 60000";
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c",
             "connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; ports; " + then + stay + "; quit"});
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(frontEndPort),
                                                                  "127.0.0.1:" + std::to_string(daemonPort)}));
        ASSERT_TRUE(frontEnd.waitFor("> " + then.substr(0, then.find(';')), kStartMs)) << all();
        *ulPort = port("RMT_ULFeederPort");
        *readerPort = port("RMT_SystemDumpReaderPort");
        ASSERT_NE(*ulPort, 0) << all();
        ASSERT_NE(*readerPort, 0) << all();
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
};

TEST_F(FeederFlood, PeersThatFloodWithoutReadingLeaveTheServersMemoryAndTheFrontEndAlone) {
    // The front end reads memory and a register while the floods are
    // held (the test makes the file once they are), then stays until the
    // test ends it: reading every reply takes as long as the machine's
    // load makes it, and each reply has a time limit of its own, not the
    // whole reading.
    uint16_t ulPort = 0;
    uint16_t readerPort = 0;
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(startSession("until file " + dir.at("floods-held") + " 60000; read demo_sum 4; reg r15",
                                         &ulPort, &readerPort));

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
    dir.write("floods-held", "");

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

// Local peers ask a few large things of both feeder sockets at once: a
// block of 1 GiB where nothing reads, on each; a block of 16 MiB on every
// other connection each service takes, never read; the registers of a
// core 65,536 times over. Meanwhile the server's resident memory stays
// within 64 MiB of where it was, and the front end's requests are each
// answered while the peers' requests are under way.
TEST_F(FeederFlood, PeersAskingLargeThingsLeaveTheServersMemoryAndTheFrontEndAlone) {
    constexpr uint64_t kNothing = 0x80000000;  // no memory there
    constexpr uint64_t kHugeBytes = 0x3fffffff;
    constexpr uint64_t kBlockBytes = 16 * 1024 * 1024;
    constexpr size_t kBlockPeers = 15;
    uint16_t ulPort = 0;
    uint16_t readerPort = 0;
    ASSERT_NO_FATAL_FAILURE(
        startSession("sleep 2000; read demo_sum 4; reg r15; sleep 500; read demo_sum 8; reg r14", &ulPort, &readerPort));
    const int64_t before = e2e_resident_kib(server.pid());
    ASSERT_GT(before, 0);

    // The front end's requests while that goes on, timed as they come out
    // (on a thread of their own, as setting up the peers may wait), and
    // the server's resident memory meanwhile.
    struct Ask {
        const char* read;
        const char* reg;
        const char* answer;
        const char* after;
    };
    const Ask asks[] = {
        {"> read demo_sum 4", "> reg r15", "r15 = ", "> sleep 500"},
        {"> read demo_sum 8", "> reg r14", "r14 = ", "> sleep 60000"},
    };
    int64_t most = before;
    int64_t slowest = 0;
    bool seen = true;
    std::thread watch([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto track = [&](const char* text) {
            while (!frontEnd.waitFor(text, 20)) {
                most = std::max(most, e2e_resident_kib(server.pid()));
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return false;
            }
            most = std::max(most, e2e_resident_kib(server.pid()));
            return true;
        };
        for (const Ask& ask : asks) {
            seen = seen && track(ask.read);
            for (const char* answer : {ask.reg, ask.answer}) {
                const auto asked = std::chrono::steady_clock::now();
                seen = seen && track(answer);
                slowest = std::max<int64_t>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - asked)
                                                         .count());
            }
            seen = seen && track(ask.after);
        }
    });
    // The listening backlog is one: connections a moment apart are taken
    // at once, where a burst would wait for the system's retry.
    const auto connect = [](FeederClient& c, uint16_t port) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return c.connect(port);
    };
    ULFeederClient hugeUl;
    SystemDumpClient hugeReader;
    SystemDumpClient registers;
    std::vector<std::unique_ptr<FeederClient>> blocks;
    // Asserts end only this part: the watch is joined all the same.
    [&] {
        ASSERT_TRUE(connect(hugeUl, ulPort));
        ASSERT_TRUE(hugeUl.send(ULFeederClient::readRequest(1, 0, kNothing, kHugeBytes)));
        ASSERT_TRUE(connect(hugeReader, readerPort));
        ASSERT_TRUE(hugeReader.send(SystemDumpClient::readBlock(kNothing, kHugeBytes, 1, 0, 'v', 1)));
        ASSERT_TRUE(connect(registers, readerPort));
        std::vector<uint16_t> numbers(65536);
        for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint16_t>(i % 16);
        ASSERT_TRUE(registers.send(SystemDumpClient::readRegister(1, 0, numbers)));
        for (size_t i = 0; i < kBlockPeers - 2; ++i) {
            blocks.push_back(std::make_unique<FeederClient>());
            ASSERT_TRUE(connect(*blocks.back(), readerPort));
            ASSERT_TRUE(blocks.back()->send(SystemDumpClient::readBlock(4 * i, kBlockBytes, 1, 0, 'v', 1)));
        }
        for (size_t i = 0; i < kBlockPeers; ++i) {
            blocks.push_back(std::make_unique<FeederClient>());
            ASSERT_TRUE(connect(*blocks.back(), ulPort));
            ASSERT_TRUE(blocks.back()->send(ULFeederClient::readRequest(1, 0, 4 * i, kBlockBytes)));
        }
    }();
    watch.join();
    ASSERT_TRUE(seen) << all();
    EXPECT_EQ(frontEnd.output().find("error"), std::string::npos) << all();
    // The block where nothing reads failed, on both services, as one read.
    Bytes word;
    ASSERT_TRUE(hugeUl.receive(4, &word, 30000));
    EXPECT_EQ(hugeUl.u32(word, 0), 0u);
    uint32_t length = 1;
    ASSERT_TRUE(hugeReader.word(&length, 30000));
    EXPECT_EQ(length, 0u);
    most = std::max(most, e2e_resident_kib(server.pid()));
    std::printf("server resident memory: %lld KiB before, %lld KiB at the most; slowest front-end answer %lld ms\n",
                static_cast<long long>(before), static_cast<long long>(most), static_cast<long long>(slowest));
    if (kResidentMemoryTells) {
        EXPECT_LT(most - before, 64 * 1024);
    }
    // How fast the answers came depends on the machine (the figure is
    // printed above): the test asks only that they came, within the
    // watch's bound, while the feeders' requests were under way.
    EXPECT_EQ(server.wait(0), -1) << all();
}

}  // namespace
