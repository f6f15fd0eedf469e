// The test bench of the feeder socket tests: both services on an event
// loop of their own thread, in front of a host link that answers every
// read at once (QuickLink), with helpers that run work on that loop and
// measure what the server holds and how long its loop takes to answer.
// The test's thread is the peer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_memory.h"
#include "support/feeder_clients.h"
#include "support/log_spam_state.h"
#include "support/resident_memory.h"
#include "tcserv/feeders/feeder.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/tcs_entity.h"

namespace feeder_test {

inline uint8_t pattern(uint64_t address) { return static_cast<uint8_t>(address * 13 + 5); }

// Memory from kUnmapped up does not read.
constexpr uint64_t kUnmapped = 0x100000000;

inline uint32_t register_value(uint32_t number) { return number * 0x01010101u + 7; }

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
        ++reads;
        if (pass != readPass) {
            readPass = pass;
            bytesThisPass = 0;
        }
        bytesThisPass += bytes;
        mostBytesInAPass = std::max(mostBytesInAPass.load(), bytesThisPass);
        if (const int32_t changes = changesAtNextRead.exchange(0)) changesLeft = changes;
        if (address + bytes > kUnmapped) {
            std::memset(data->data, 0, bytes);
            *result = 0;
            return;
        }
        const auto now = static_cast<uint8_t>(moment.load());
        for (uint64_t i = 0; i < bytes; ++i) data->data[i] = static_cast<uint8_t>(pattern(address + i) + now);
        *result = 1;
    }
    // The moment moves only as the front end's changes would: each is a
    // change the server made.
    uint64_t targetChanges() override { return moment; }
    void msg_ReadRegister(uint32_t, TCS_ID, uint16_t regNum, uint32_t* result, uint32_t* value) override {
        std::this_thread::sleep_for(std::chrono::microseconds(registerMicros));
        *value = register_value(regNum) + moment;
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
    // While moving, the target changes between two passes of the server's
    // loop, as when the front end writes memory or steps a core between
    // them: memory reads moment more (modulo 256) and registers too.
    std::atomic<bool> moving{false};
    std::atomic<uint32_t> moment{0};
    // Set, the target changes between the passes that follow the next
    // read, this many times (as a front end that writes a few times).
    std::atomic<int32_t> changesAtNextRead{0};
    std::atomic<int32_t> changesLeft{0};
    // Passes of the server's loop, reads so far, and the most bytes read
    // in one pass.
    std::atomic<uint64_t> pass{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> mostBytesInAPass{0};

    // Between two passes of the server's loop.
    void betweenPasses() {
        ++pass;
        if (changesLeft > 0) {
            --changesLeft;
            ++moment;
        } else if (moving) {
            ++moment;
        }
    }

private:
    uint64_t readPass = 0;
    uint64_t bytesThisPass = 0;
};

// The test process's resident memory in KiB (the server runs in it).
inline int64_t resident_kib() {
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
                link->betweenPasses();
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
        link = nullptr;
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
    // than 64 MiB, and requests to its loop are answered (each round trip
    // fails the test when it takes longer than onLoop's bound; how fast it
    // comes depends on the machine and is only printed).
    static void expectWithinGoals(const Cost& cost, const char* what) {
        std::printf("%s: resident memory +%lld KiB, longest round trip %lld ms\n", what,
                    static_cast<long long>(cost.growthKib), static_cast<long long>(cost.mostRoundTripMs));
        if (kResidentMemoryTells) {
            EXPECT_LT(cost.growthKib, 64 * 1024) << what;
        }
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

constexpr uint64_t kBase = 0x100000;

inline bool pattern_at(const Bytes& data, uint64_t address) {
    for (size_t j = 0; j < data.size(); ++j) {
        if (data[j] != pattern(address + j)) return false;
    }
    return true;
}

// A new connection to the service reads 8 bytes. The loop must turn for
// it beside whatever the other connections hold; the bound only ends a
// loop that is stuck, so it is generous for a slow machine.
inline void expectAnswered(bool ul, uint16_t port) {
    constexpr int32_t ms = 30000;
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

inline size_t occurrences(const std::string& text, const std::string& of) {
    size_t n = 0;
    for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
    return n;
}

}  // namespace feeder_test
