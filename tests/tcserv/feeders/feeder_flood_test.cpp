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
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tcserv/feeders/feeder.h"
#include "shared/gen_memory.h"
#include "shared/os/os_io.h"
#include "support/feeder_clients.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/hostlink/tcs_hostlink.h"

namespace {

uint8_t pattern(uint64_t address) { return static_cast<uint8_t>(address * 13 + 5); }

// Every read succeeds at once with the pattern of its addresses; there is
// no memory map.
class QuickLink : public TCS_HostLink {
public:
    QuickLink() : TCS_HostLink(ServiceModeTag{}) {}

    void msg_ReadBlock(uint32_t, TCS_ID, uint32_t, gadr_t start, uint32_t count, uint8_t size, uint32_t* result,
                       char**, U8_ARRAY* data, READ_BLOCK_INFO) override {
        const uint64_t address = (static_cast<uint64_t>(start.high) << 32) | start.low;
        const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1);
        data->count = static_cast<uint32_t>(bytes);
        data->data = static_cast<uint8_t*>(gen_malloc_hook(bytes ? bytes : 1, 1));
        for (uint64_t i = 0; i < bytes; ++i) data->data[i] = pattern(address + i);
        *result = 1;
    }
};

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
