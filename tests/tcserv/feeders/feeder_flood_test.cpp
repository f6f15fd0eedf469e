// Both feeder sockets against peers that send without reading: what the
// server holds for such a peer stays bounded, other connections are
// answered meanwhile, and once the peer reads it gets every reply in
// order. Also the cap on connections per service, and the start of a
// service whose socket cannot be opened. The server's event loop runs on
// a thread of its own in front of a host link that answers every read at
// once; the test's thread is the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feeder_loop_fixture.h"
#include "shared/os/os_io.h"
#include "shared/os/os_time.h"
#include "support/capture_stderr.h"
#include "support/log_spam_state.h"

namespace {

using namespace feeder_test;

// The first requests ask for large replies, enough to fill the sockets'
// own buffers towards a peer that does not read; the many after them are
// small.
constexpr size_t kLarge = 512;
constexpr uint64_t kLargeBytes = 0x10000;
constexpr uint64_t kSmallBytes = 16;
constexpr size_t kFloodBytes = 4 * 1024 * 1024;

uint64_t reply_bytes(size_t i) { return i < kLarge ? kLargeBytes : kSmallBytes; }

TEST_F(FeederFlood, APeerThatSendsWithoutReadingIsBoundedAndThenGetsEveryReplyInOrder) {
    enum Feeder { UL, Reader };
    struct Row {
        int line;
        Feeder feeder;
        std::function<Bytes(size_t)> request;
        // Reads the reply to request i and checks it.
        std::function<void(FeederClient&, size_t)> reply;
    };
    auto readBlockReply = [](FeederClient& c, size_t i) {
        uint32_t length = 0;
        Bytes data;
        ASSERT_TRUE(static_cast<SystemDumpClient&>(c).blockReply(&length, &data)) << i;
        ASSERT_EQ(length, reply_bytes(i)) << i;
        ASSERT_TRUE(pattern_at(data, kBase + i)) << i;
    };
    const std::vector<Row> rows = {
        {__LINE__, UL, [](size_t i) { return ULFeederClient::readRequest(1, 0, kBase + i, reply_bytes(i)); },
         [](FeederClient& c, size_t i) {
             Bytes data;
             ASSERT_TRUE(static_cast<ULFeederClient&>(c).reply(&data)) << i;
             ASSERT_EQ(data.size(), reply_bytes(i)) << i;
             ASSERT_TRUE(pattern_at(data, kBase + i)) << i;
         }},
        {__LINE__, Reader,
         [](size_t i) { return SystemDumpClient::readBlock(kBase + i, reply_bytes(i), 1, 0, 'v', 1); },
         readBlockReply},
        // Memory maps after the large reads: the many small requests the
        // reader parsed into the largest records.
        {__LINE__, Reader,
         [](size_t i) {
             return i < kLarge ? SystemDumpClient::readBlock(kBase + i, kLargeBytes, 1, 0, 'v', 1)
                               : SystemDumpClient::memoryMap();
         },
         [&](FeederClient& c, size_t i) {
             if (i < kLarge) return readBlockReply(c, i);
             Bytes empty;
             ASSERT_TRUE(c.receive(8, &empty)) << i;
             ASSERT_EQ(empty, Bytes(8, 0)) << i;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(connectionsDropTo(0));
        const uint16_t port = row.feeder == UL ? ulPort : readerPort;
        ULFeederClient ul;
        SystemDumpClient reader;
        FeederClient& peer = row.feeder == UL ? static_cast<FeederClient&>(ul) : reader;
        ASSERT_TRUE(peer.connect(port));
        const size_t sent = peer.flood(row.request, kFloodBytes, 300);
        ASSERT_GT(sent, kLarge);

        // Held meanwhile: a few requests parsed, the send buffer near one
        // send's worth, nothing more.
        const Held held = mostHeldOver(200);
        EXPECT_LE(held.waiting, FeederSocketListener::kMostQueuedRequests) << sent << " requests sent";
        EXPECT_LE(held.buffers, 4u * 1024 * 1024);

        // Another connection to the same service is answered meanwhile.
        expectAnswered(row.feeder == UL, port);

        // Reading, the peer gets every reply in order, and nothing more.
        for (size_t i = 0; i < sent; ++i) {
            row.reply(peer, i);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(peer.silentFor(50));
        // The send buffer went back to its normal size as it emptied.
        size_t buffers = 0;
        ASSERT_TRUE(onLoop([&] { buffers = FeederSocketListener::bufferTotal(); }));
        EXPECT_LE(buffers, FeederSocketListener::kNormalSendBuffer + 16 * 1024);
    }
}

// Large enough that holding it whole shows, small enough to read quickly.
constexpr uint64_t kBig = 128 * 1024 * 1024;

// Reads a reply's length bytes as they come: the pattern of the addresses
// from address.
void expectPatternBytes(FeederClient& c, uint64_t address, uint64_t length) {
    size_t wrong = 0;
    ASSERT_TRUE(c.receiveEach(length, [&](const uint8_t* bytes, size_t n, size_t at) {
        for (size_t i = 0; i < n; ++i) wrong += bytes[i] != pattern(address + at + i);
    }));
    EXPECT_EQ(wrong, 0u);
}

TEST_F(FeederFlood, OneLargeReadIsAnsweredWholeWithoutGrowingTheServerOrHoldingUpItsLoop) {
    enum Feeder { UL, Reader };
    struct Row {
        int line;
        Feeder feeder;
        uint64_t start;
        bool reads;  // else the reply is the failed read's length 0 alone
        char kind;
        uint32_t accessSize;
    };
    const Row rows[] = {
        {__LINE__, UL, kBase, true, 0, 0},
        {__LINE__, UL, kUnmapped, false, 0, 0},
        // Runs into memory that does not read half way: failed as a whole.
        {__LINE__, UL, kUnmapped - kBig / 2, false, 0, 0},
        {__LINE__, Reader, kBase, true, 'v', 4},
        // Without a memory map, through the regions is one plain read.
        {__LINE__, Reader, kBase, true, 'k', 1},
        {__LINE__, Reader, kUnmapped, false, 'p', 1},
        // Only the last bytes do not read.
        {__LINE__, Reader, kUnmapped - kBig + 16, false, 'v', 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const Cost cost = measure([&] {
            if (row.feeder == UL) {
                ULFeederClient c;
                ASSERT_TRUE(c.connect(ulPort));
                ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, row.start, kBig)));
                Bytes word;
                ASSERT_TRUE(c.receive(4, &word, 30000));
                ASSERT_EQ(c.u32(word, 0), row.reads ? kBig : 0u);
                if (row.reads) expectPatternBytes(c, row.start, kBig);
                EXPECT_TRUE(c.silentFor(50));
            } else {
                SystemDumpClient c;
                ASSERT_TRUE(c.connect(readerPort));
                ASSERT_TRUE(c.send(SystemDumpClient::readBlock(row.start, kBig, 1, 0, row.kind, row.accessSize)));
                uint32_t length = 1;
                ASSERT_TRUE(c.word(&length, 30000));
                ASSERT_EQ(length, row.reads ? kBig : 0u);
                if (row.reads) expectPatternBytes(c, row.start, kBig);
                EXPECT_TRUE(c.silentFor(50));
            }
        });
        expectWithinGoals(cost, "one large read");
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// Every connection a service takes but one asks for a large block and
// reads nothing, on both services at once: the server holds a little for
// each, and the last connection of each is answered meanwhile.
TEST_F(FeederFlood, PeersThatAskLargeBlocksAndReadNothingHoldLittle) {
    constexpr uint64_t kBlock = 16 * 1024 * 1024;
    const Cost cost = measure([&] {
        std::vector<std::unique_ptr<FeederClient>> peers;
        for (size_t i = 0; i + 1 < FeederConnectionSocketListener::kMostConnections; ++i) {
            peers.push_back(std::make_unique<FeederClient>());
            ASSERT_TRUE(peers.back()->connect(ulPort));
            ASSERT_TRUE(peers.back()->send(ULFeederClient::readRequest(1, 0, kBase + i, kBlock)));
            peers.push_back(std::make_unique<FeederClient>());
            ASSERT_TRUE(peers.back()->connect(readerPort));
            ASSERT_TRUE(peers.back()->send(SystemDumpClient::readBlock(kBase + i, kBlock, 1, 0, 'v', 1)));
            ASSERT_TRUE(connectionsReach(peers.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        expectAnswered(true, ulPort);
        expectAnswered(false, readerPort);
    });
    expectWithinGoals(cost, "large blocks not read");
    ASSERT_TRUE(connectionsDropTo(0));
}

// Each register takes a while to read, as over a link to a target: a
// request for many of them is answered whole, and the loop goes on
// meanwhile, whether the registers are many different ones or a few
// asked over and over.
TEST_F(FeederFlood, ARequestForManyRegistersIsAnsweredWholeWhileTheLoopGoesOn) {
    struct Row {
        int line;
        size_t count;
        uint16_t (*number)(size_t i);
        int32_t micros;  // one register's read
    };
    const Row rows[] = {
        {__LINE__, 24000, [](size_t i) { return static_cast<uint16_t>(i * 7); }, 100},
        {__LINE__, 65536, [](size_t i) { return static_cast<uint16_t>(i % 16); }, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        link->registerMicros = row.micros;
        std::vector<uint16_t> numbers(row.count);
        for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = row.number(i);
        const Cost cost = measure([&] {
            SystemDumpClient c;
            ASSERT_TRUE(c.connect(readerPort));
            ASSERT_TRUE(c.send(SystemDumpClient::readRegister(2, 0, numbers)));
            std::vector<std::pair<uint16_t, uint32_t>> registers;
            ASSERT_TRUE(c.registerReply(&registers, 30000));
            ASSERT_EQ(registers.size(), numbers.size());
            size_t wrong = 0;
            for (size_t i = 0; i < numbers.size(); ++i) {
                wrong += registers[i].first != numbers[i] || registers[i].second != register_value(numbers[i]);
            }
            EXPECT_EQ(wrong, 0u);
        });
        expectWithinGoals(cost, "many registers");
    }
    link->registerMicros = 0;
}

// Capabilities of about 60 KiB, new each time (keys of 1000 bytes).
std::string large_capabilities(size_t connection, size_t request) {
    std::string items;
    for (size_t i = 0; i < 60; ++i) {
        const std::string key = std::to_string(connection) + "." + std::to_string(request) + "." +
                                std::to_string(i) + std::string(1000, 'k');
        items += std::string(items.empty() ? "" : ",") + R"({"key":")" + key.substr(0, 1000) + R"(","val":"1"})";
    }
    return R"({"items":[)" + items + "]}";
}

// Every connection the system-dump reader takes offers new capabilities
// of about 60 KiB again and again: the set of each stops growing, the
// server with it, each refusal is answered with the set as it stands, and
// the warnings about them come a few times only.
TEST_F(FeederFlood, PeersThatOfferEverMoreCapabilitiesGrowNeitherTheSetNorTheServer) {
    constexpr size_t kRequests = 32;
    CaptureStderr errors;
    const int64_t start = os_monotonic_ms();
    const Cost cost = measure([&] {
        std::vector<std::unique_ptr<SystemDumpClient>> peers;
        for (size_t c = 0; c < FeederConnectionSocketListener::kMostConnections; ++c) {
            peers.push_back(std::make_unique<SystemDumpClient>());
            SystemDumpClient& peer = *peers.back();
            ASSERT_TRUE(peer.connect(readerPort));
            std::string first;
            for (size_t r = 0; r < kRequests; ++r) {
                ASSERT_TRUE(peer.send(SystemDumpClient::capabilities(large_capabilities(c, r))));
                std::string json;
                ASSERT_TRUE(peer.capabilitiesReply(&json));
                if (r == 0) first = json;
                // The same set again (compared whole; its text is too long to show).
                ASSERT_TRUE(json == first) << c << " " << r << ": " << json.size() << " bytes, not " << first.size();
            }
            // The first offer was taken whole.
            EXPECT_NE(first.find(large_capabilities(c, 0).substr(20, 200)), std::string::npos);
        }
    });
    const int64_t took = os_monotonic_ms() - start;
    const std::string said = errors.text();
    expectWithinGoals(cost, "capabilities");
    const size_t refusals = occurrences(said, "Snapshot Reader capabilities refused");
    EXPECT_GE(refusals, 1u) << said.substr(0, 2000);
    EXPECT_LE(refusals, few_warnings_in(took, 10)) << took << " ms";
    ASSERT_TRUE(connectionsDropTo(0));
}

// Peers that send what the server warns about, over and over: the
// warnings come a few times, not once per request.
TEST_F(FeederFlood, WarningsAboutPeersComeAFewTimesNotForEveryRequest) {
    struct Row {
        int line;
        std::function<void()> flood;
        const char* warning;
    };
    const Row rows[] = {
        {__LINE__,
         [&] {
             ULFeederClient c;
             ASSERT_TRUE(c.connect(ulPort));
             for (int i = 0; i < 2000; ++i) {
                 ASSERT_TRUE(c.send(ULFeederClient::handshake("{not json")));
                 Bytes reply;
                 ASSERT_TRUE(c.reply(&reply));
             }
         },
         "Failed to parse tracesplit version information"},
        {__LINE__,
         [&] {
             for (int i = 0; i < 200; ++i) {
                 FeederClient c;
                 ASSERT_TRUE(c.connect(readerPort));
                 ASSERT_TRUE(c.send(Bytes{'R', 'e', 'q', 'N', 'o', 'n', 'e', 0}));
                 ASSERT_TRUE(c.closedWithin(5000));
             }
         },
         "request that is not understood"},
        {__LINE__,
         [&] {
             SystemDumpClient c;
             ASSERT_TRUE(c.connect(readerPort));
             for (int i = 0; i < 2000; ++i) {
                 ASSERT_TRUE(c.send(SystemDumpClient::capabilities("{not json")));
                 std::string json;
                 ASSERT_TRUE(c.capabilitiesReply(&json));
             }
         },
         "Snapshot Reader JsParse error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        CaptureStderr errors;
        const int64_t start = os_monotonic_ms();
        row.flood();
        const int64_t took = os_monotonic_ms() - start;
        const std::string said = errors.text();
        const size_t warnings = occurrences(said, row.warning);
        EXPECT_GE(warnings, 1u) << said.substr(0, 2000);
        EXPECT_LE(warnings, few_warnings_in(took, 10)) << took << " ms";
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// With the program's host link gone nothing can be read: each request is
// answered as one that failed.
TEST_F(FeederFlood, WithoutTheHostLinkEveryRequestIsAnsweredAsFailed) {
    ASSERT_TRUE(onLoop([] { tcs_host_link = nullptr; }));
    ULFeederClient ul;
    ASSERT_TRUE(ul.connect(ulPort));
    SystemDumpClient reader;
    ASSERT_TRUE(reader.connect(readerPort));
    for (const uint64_t bytes : {uint64_t{16}, 2 * FeederBlockRead::kPieceBytes}) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(ul.send(ULFeederClient::readRequest(1, 0, kBase, bytes)));
        Bytes data;
        ASSERT_TRUE(ul.reply(&data));
        EXPECT_TRUE(data.empty());
        ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(kBase, bytes, 1, 0, 'v', 1)));
        uint32_t length = 1;
        ASSERT_TRUE(reader.blockReply(&length, &data));
        EXPECT_EQ(length, 0u);
    }
    ASSERT_TRUE(reader.send(SystemDumpClient::readRegister(2, 0, {1, 2, 3})));
    std::vector<std::pair<uint16_t, uint32_t>> registers{{9, 9}};
    ASSERT_TRUE(reader.registerReply(&registers));
    EXPECT_TRUE(registers.empty());
    ASSERT_TRUE(onLoop([this] { tcs_host_link = link; }));
}

TEST_F(FeederFlood, EachServiceRefusesConnectionsBeyondItsMost) {
    for (const bool ul : {true, false}) {
        SCOPED_TRACE(ul ? "UL feeder" : "system-dump reader");
        ASSERT_TRUE(connectionsDropTo(0));
        const uint16_t port = ul ? ulPort : readerPort;
        const uint16_t otherPort = ul ? readerPort : ulPort;
        std::vector<std::unique_ptr<FeederClient>> open;
        for (size_t i = 0; i < FeederConnectionSocketListener::kMostConnections; ++i) {
            open.push_back(std::make_unique<FeederClient>());
            ASSERT_TRUE(open.back()->connect(port));
            ASSERT_TRUE(connectionsReach(i + 1));
        }
        // The one more is closed at once; the other service still takes one.
        FeederClient refused;
        ASSERT_TRUE(refused.connect(port));
        EXPECT_TRUE(refused.closedWithin(5000));
        FeederClient elsewhere;
        ASSERT_TRUE(elsewhere.connect(otherPort));
        EXPECT_TRUE(elsewhere.silentFor(100));
        elsewhere.close();

        // With one gone, a new connection is served.
        open.front()->close();
        ASSERT_TRUE(connectionsDropTo(FeederConnectionSocketListener::kMostConnections - 1));
        expectAnswered(ul, port);
        open.clear();
        // Tests after this one share the services: leave none of ours open.
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// Without descriptors neither service can open: the call that tried
// publishes nothing, later calls publish the port 0 (and the reader's
// other properties).
TEST(FeederStart, AFailedFirstOpeningPublishesNothingAndLaterCallsPublishZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TCS_ENTITY first(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
            TCS_ENTITY later(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
            if (os_lower_descriptor_limit(0) != 0) std::_Exit(64);
            int code = 0;
            uint32_t port = 1;
            bool flag = false;
            if (StartULFeeder(&first, nullptr) || StartSystemDumpReader(&first, nullptr, true)) code |= 1;
            if (first.getUint32Item("RMT_ULFeederPort", &port, 0, 0)) code |= 2;
            if (first.getUint32Item("RMT_SystemDumpReaderPort", &port, 0, 0) ||
                first.getBoolItem("RMT_SupportsSnapshotCaps", &flag, false, false)) {
                code |= 4;
            }
            if (StartULFeeder(&later, nullptr) || StartSystemDumpReader(&later, nullptr, false)) code |= 1;
            if (!later.getUint32Item("RMT_ULFeederPort", &port, 1, 1) || port != 0) code |= 8;
            if (!later.getUint32Item("RMT_SystemDumpReaderPort", &port, 1, 1) || port != 0) code |= 16;
            if (!later.getBoolItem("RMT_SupportsSnapshotCaps", &flag, false, false) || !flag) code |= 32;
            // No exit-time destructors: the child only reports.
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "from tracesplit.*from KORVA");
}

}  // namespace
