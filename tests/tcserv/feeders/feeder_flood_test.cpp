// Both feeder sockets against peers that send without reading: what the
// server holds for such a peer stays bounded, other connections are
// answered meanwhile, and once the peer reads it gets every reply in
// order. Also the cap on connections per service, and the start of a
// service whose socket cannot be opened. The server's event loop runs on
// a thread of its own in front of a host link that answers every read at
// once; the test's thread is the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcserv/feeders/feeder.h"
#include "shared/gen_memory.h"
#include "shared/os/os_io.h"
#include "support/capture_stderr.h"
#include "support/feeder_clients.h"
#include "support/log_spam_state.h"
#include "support/resident_memory.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/hostlink/tcs_hostlink.h"

namespace {

uint8_t pattern(uint64_t address) { return static_cast<uint8_t>(address * 13 + 5); }

// Memory from kUnmapped up does not read.
constexpr uint64_t kUnmapped = 0x100000000;

uint32_t register_value(uint32_t number) { return number * 0x01010101u + 7; }

// Every read below kUnmapped succeeds with the pattern of its addresses,
// at once below slowFrom; one that reaches kUnmapped fails and, as the
// host link's ReadBlock does, still hands back its whole block,
// zero-filled. Every register reads, each taking registerMicros as one
// exchange with a target would. There is no memory map.
class QuickLink : public TCS_HostLink {
public:
    QuickLink() : TCS_HostLink(ServiceModeTag{}) {}

    void msg_ReadBlock(uint32_t, TCS_ID, uint32_t, gadr_t start, uint32_t count, uint8_t size, uint32_t* result,
                       char**, U8_ARRAY* data, READ_BLOCK_INFO) override {
        const uint64_t address = (static_cast<uint64_t>(start.high) << 32) | start.low;
        const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1);
        data->count = static_cast<uint32_t>(bytes);
        data->data = static_cast<uint8_t*>(gen_malloc_hook(bytes ? bytes : 1, 1));
        if (address >= slowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (address + bytes > kUnmapped) {
            std::memset(data->data, 0, bytes);
            *result = 0;
            return;
        }
        for (uint64_t i = 0; i < bytes; ++i) data->data[i] = pattern(address + i);
        *result = 1;
    }
    void msg_ReadRegister(uint32_t, TCS_ID, uint16_t regNum, uint32_t* result, uint32_t* value) override {
        std::this_thread::sleep_for(std::chrono::microseconds(registerMicros));
        *value = register_value(regNum);
        *result = 1;
    }
    void msg_ReadMultipleRegisters(uint32_t pid, TCS_ID id, U32_ARRAY registers, U32_ARRAY* results,
                                   U32_ARRAY* values) override {
        const uint32_t n = registers.count;
        results->count = values->count = n;
        results->data = static_cast<uint32_t*>(gen_malloc_hook(4 * (n ? n : 1), 1));
        values->data = static_cast<uint32_t*>(gen_malloc_hook(4 * (n ? n : 1), 1));
        for (uint32_t i = 0; i < n; ++i) {
            msg_ReadRegister(pid, id, static_cast<uint16_t>(registers.data[i]), &results->data[i], &values->data[i]);
        }
    }

    std::atomic<int32_t> registerMicros{0};
    // Reads from here up take 20 ms each.
    std::atomic<uint64_t> slowFrom{~uint64_t{0}};
};

// The test process's resident memory in KiB (the server runs in it).
int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

class FeederFlood : public ::testing::Test {
protected:
    void SetUp() override {
        link = new QuickLink;
        std::promise<std::pair<uint32_t, uint32_t>> ports;
        loop = std::thread([this, &ports] {
            TCS_HostLink* saved = tcs_host_link;
            tcs_host_link = link;
            TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
            StartULFeeder(&entity, link);
            StartSystemDumpReader(&entity, link, true);
            uint32_t ul = 0, reader = 0;
            entity.getUint32Item("RMT_ULFeederPort", &ul, 0, 0);
            entity.getUint32Item("RMT_SystemDumpReaderPort", &reader, 0, 0);
            ports.set_value({ul, reader});
            while (!stop) {
                tcs_main_loop_step(5);
                runPosted();
            }
            tcs_host_link = saved;
        });
        const auto [ul, reader] = ports.get_future().get();
        ASSERT_NE(ul, 0u);
        ASSERT_NE(reader, 0u);
        ulPort = static_cast<uint16_t>(ul);
        readerPort = static_cast<uint16_t>(reader);
    }
    void TearDown() override {
        stop = true;
        loop.join();
        link->release();
        feeder_time_limits() = FeederTimeLimits{};  // a test may have shortened them
    }

    // Runs f on the loop's thread between two passes; false when the loop
    // did not get to it in time.
    bool onLoop(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex);
            posted.push_back([f = std::move(f), done] {
                f();
                done->set_value();
            });
        }
        return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    struct Held {
        size_t waiting = 0;
        size_t buffers = 0;
        size_t connections = 0;
    };
    // The most the server held for its feeder connections over ms.
    Held mostHeldOver(int32_t ms) {
        Held most;
        for (int32_t waited = 0; waited <= ms; waited += 20) {
            EXPECT_TRUE(onLoop([&] {
                most.waiting = std::max(most.waiting, FeederSocketListener::waitingTotal());
                most.buffers = std::max(most.buffers, FeederSocketListener::bufferTotal());
                most.connections = std::max(most.connections, FeederSocketListener::liveCount());
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return most;
    }
    // Waits until only n connections are left (dropped ones go later).
    bool connectionsDropTo(size_t n) {
        return liveConnectionsReach([n](size_t live) { return live <= n; });
    }
    // Waits until the server took n connections: the listening backlog is
    // one, and connecting faster than that waits for the system's retry.
    bool connectionsReach(size_t n) {
        return liveConnectionsReach([n](size_t live) { return live >= n; });
    }
    bool liveConnectionsReach(const std::function<bool(size_t)>& enough) {
        for (int waited = 0; waited < 5000; waited += 2) {
            size_t live = 0;
            EXPECT_TRUE(onLoop([&] { live = FeederSocketListener::liveCount(); }));
            if (enough(live)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // What a case cost while it ran: the most resident memory above where
    // it started, and the longest round trip of a request to the event
    // loop (taken between two of its passes, as a front end's message is).
    struct Cost {
        int64_t growthKib = 0;
        int64_t mostRoundTripMs = 0;
    };
    Cost measure(const std::function<void()>& peers) {
        const int64_t before = resident_kib();
        std::atomic<bool> done{false};
        std::atomic<int64_t> most{before};
        std::atomic<int64_t> slowest{0};
        std::thread memory([&] {
            while (!done) {
                most = std::max<int64_t>(most, resident_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread roundTrips([&] {
            while (!done) {
                const auto start = std::chrono::steady_clock::now();
                EXPECT_TRUE(onLoop([] {}));
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                slowest = std::max<int64_t>(slowest, ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        peers();
        done = true;
        memory.join();
        roundTrips.join();
        return Cost{most - before, slowest};
    }
    // The goals whatever a local peer sends: the server grows by less
    // than 64 MiB, and requests to its loop are answered within 2 s.
    static void expectWithinGoals(const Cost& cost, const char* what) {
        std::printf("%s: resident memory +%lld KiB, longest round trip %lld ms\n", what,
                    static_cast<long long>(cost.growthKib), static_cast<long long>(cost.mostRoundTripMs));
        if (kResidentMemoryTells) {
            EXPECT_LT(cost.growthKib, 64 * 1024) << what;
        }
        EXPECT_LT(cost.mostRoundTripMs, 2000) << what;
    }

    // The floods here shut the warning limiters: later tests find them as
    // this one did.
    LogSpamState spamState;
    QuickLink* link = nullptr;
    std::thread loop;
    std::atomic<bool> stop{false};
    uint16_t ulPort = 0;
    uint16_t readerPort = 0;

private:
    void runPosted() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now.swap(posted);
        }
        for (auto& f : now) f();
    }

    std::mutex mutex;
    std::vector<std::function<void()>> posted;
};

// The first requests ask for large replies, enough to fill the sockets'
// own buffers towards a peer that does not read; the many after them are
// small.
constexpr size_t kLarge = 512;
constexpr uint64_t kLargeBytes = 0x10000;
constexpr uint64_t kSmallBytes = 16;
constexpr uint64_t kBase = 0x100000;
constexpr size_t kFloodBytes = 4 * 1024 * 1024;

uint64_t reply_bytes(size_t i) { return i < kLarge ? kLargeBytes : kSmallBytes; }

bool pattern_at(const Bytes& data, uint64_t address) {
    for (size_t j = 0; j < data.size(); ++j) {
        if (data[j] != pattern(address + j)) return false;
    }
    return true;
}

// A new connection to the service reads 8 bytes within ms.
void expectAnswered(bool ul, uint16_t port, int32_t ms) {
    Bytes data;
    if (ul) {
        ULFeederClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, kBase, 8)));
        ASSERT_TRUE(c.reply(&data, ms));
    } else {
        SystemDumpClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send(SystemDumpClient::readBlock(kBase, 8, 1, 0, 'v', 1)));
        uint32_t length = 0;
        ASSERT_TRUE(c.blockReply(&length, &data, ms));
    }
    EXPECT_EQ(data.size(), 8u);
    EXPECT_TRUE(pattern_at(data, kBase));
}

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

        // Another connection to the same service is answered at once.
        expectAnswered(row.feeder == UL, port, 2000);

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
        expectAnswered(true, ulPort, 2000);
        expectAnswered(false, readerPort, 2000);
    });
    expectWithinGoals(cost, "large blocks not read");
    ASSERT_TRUE(connectionsDropTo(0));
}

// Each register takes a while to read, as over a link to a target: a
// request for many of them is answered whole, and the loop goes on
// meanwhile.
TEST_F(FeederFlood, ARequestForManyRegistersIsAnsweredWholeWhileTheLoopGoesOn) {
    link->registerMicros = 100;
    std::vector<uint16_t> numbers(24000);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint16_t>(i * 7);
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

size_t occurrences(const std::string& text, const std::string& of) {
    size_t n = 0;
    for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
    return n;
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
    const std::string said = errors.text();
    expectWithinGoals(cost, "capabilities");
    const size_t refusals = occurrences(said, "Snapshot Reader capabilities refused");
    EXPECT_GE(refusals, 1u) << said.substr(0, 2000);
    EXPECT_LE(refusals, 10u);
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
        row.flood();
        const std::string said = errors.text();
        const size_t warnings = occurrences(said, row.warning);
        EXPECT_GE(warnings, 1u) << said.substr(0, 2000);
        EXPECT_LE(warnings, 10u);
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// Every connection a service takes says nothing, or says something once
// and then nothing: a real client still gets in, after the opening limit
// for the first, after the idle limit for the second. A connection that
// keeps asking is not taken for idle.
TEST_F(FeederFlood, ConnectionsThatSayNothingLeaveRoomForARealClient) {
    FeederTimeLimits limits;
    limits.openingMs = 500;
    limits.idleMs = 1500;
    ASSERT_TRUE(onLoop([&] { feeder_time_limits() = limits; }));
    const size_t most = FeederConnectionSocketListener::kMostConnections;
    for (const bool ul : {true, false}) {
        SCOPED_TRACE(ul ? "UL feeder" : "system-dump reader");
        const uint16_t port = ul ? ulPort : readerPort;
        const auto ask = [ul](FeederClient& c, uint64_t i) {
            if (ul) {
                ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, kBase + i, 4)));
                Bytes data;
                ASSERT_TRUE(static_cast<ULFeederClient&>(c).reply(&data));
            } else {
                ASSERT_TRUE(c.send(SystemDumpClient::memoryMap()));
                Bytes map;
                ASSERT_TRUE(c.receive(8, &map));
            }
        };
        // Silent: each is closed once the opening limit passed.
        {
            std::vector<std::unique_ptr<FeederClient>> silent;
            for (size_t i = 0; i < most; ++i) {
                silent.push_back(std::make_unique<FeederClient>());
                ASSERT_TRUE(silent.back()->connect(port));
                ASSERT_TRUE(connectionsReach(i + 1));
            }
            for (auto& c : silent) EXPECT_TRUE(c->closedWithin(5000));
            ASSERT_TRUE(connectionsDropTo(0));
            expectAnswered(ul, port, 2000);
        }
        // One exchange each, then idle, but for one that keeps asking and
        // one whose request is served without a byte moving for longer
        // than the idle limit: a block that fails only in its last piece,
        // or many registers, read slowly until the test lets them go.
        std::vector<std::unique_ptr<FeederClient>> idle;
        for (size_t i = 0; i < most; ++i) {
            idle.push_back(ul ? std::unique_ptr<FeederClient>(new ULFeederClient)
                              : std::unique_ptr<FeederClient>(new SystemDumpClient));
            ASSERT_TRUE(idle.back()->connect(port));
            if (i > 0) ask(*idle.back(), i);
        }
        ASSERT_TRUE(connectionsReach(most));
        FeederClient& served = *idle.front();
        const uint64_t slowBlock = 1000 * FeederBlockRead::kPieceBytes;
        link->slowFrom = kUnmapped - slowBlock;
        link->registerMicros = 1000;
        ASSERT_TRUE(served.send(ul ? ULFeederClient::readRequest(1, 0, kUnmapped - slowBlock + 1, slowBlock)
                                   : SystemDumpClient::readRegister(2, 0, std::vector<uint16_t>(5000, 3))));
        // Past the opening limit, but not idle long enough: still refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        FeederClient early;
        ASSERT_TRUE(early.connect(port));
        EXPECT_TRUE(early.closedWithin(5000));
        FeederClient& busy = *idle.back();
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ask(busy, 0);
        }
        // Idle past the limit: the next client gets in, the idle ones go,
        // the one that kept asking and the one being served stay.
        expectAnswered(ul, port, 2000);
        for (size_t i = 1; i + 1 < most; ++i) EXPECT_TRUE(idle[i]->closedWithin(5000)) << i;
        ask(busy, 1);
        link->slowFrom = ~uint64_t{0};
        link->registerMicros = 0;
        if (ul) {
            Bytes data;
            ASSERT_TRUE(static_cast<ULFeederClient&>(served).reply(&data));
            EXPECT_TRUE(data.empty());
        } else {
            std::vector<std::pair<uint16_t, uint32_t>> registers;
            ASSERT_TRUE(static_cast<SystemDumpClient&>(served).registerReply(&registers));
            EXPECT_EQ(registers.size(), 5000u);
        }
        idle.clear();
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
        expectAnswered(ul, port, 5000);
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
