// A feeder's client is served while the server waits inside a request's
// handler (for the front end's answer to a question of its own, or
// between the pieces of a long read), not only once the handler is done:
// its reply comes during the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "feeder_loop_fixture.h"
#include "shared/libcxxutil/RetryHandler.h"

namespace {

using namespace feeder_test;

using FeederNestedWait = FeederFlood;

constexpr uint64_t kBlockBytes = 64 * 1024;

TEST_F(FeederNestedWait, AClientIsAnsweredDuringAWaitInsideARequestsHandler) {
    const struct {
        int line;
        bool systemDump;  // else the UL feeder
        // One step of the wait, as the host link's waits and the event
        // loop's retry handlers make it.
        std::function<void()> step;
    } rows[] = {
        {__LINE__, false, [] { tcs_wait_step(10); }},
        {__LINE__, true, [] { tcs_wait_step(10); }},
        {__LINE__, false, [] { IdleNotifierRetryHandler(10, IdleNotifier::getGlobal()).waitStep(); }},
        {__LINE__, true, [] { IdleNotifierRetryHandler(10, IdleNotifier::getGlobal()).waitStep(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ULFeederClient ul;
        SystemDumpClient dump;
        ASSERT_TRUE(row.systemDump ? dump.connect(readerPort) : ul.connect(ulPort));
        ASSERT_TRUE(connectionsReach(1));
        std::atomic<bool> waiting{false};
        std::atomic<bool> answered{false};
        Bytes data;
        // The request goes once the handler waits.
        std::thread peer([&] {
            for (int i = 0; i < 5000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (row.systemDump) {
                uint32_t length = 0;
                if (!dump.send(SystemDumpClient::readBlock(kBase, kBlockBytes, 1, 0, 'v', 1))) return;
                dump.blockReply(&length, &data, 30000);
            } else {
                if (!ul.send(ULFeederClient::readRequest(1, 0, kBase, kBlockBytes))) return;
                ul.reply(&data, 30000);
            }
            answered = true;
        });
        bool duringTheWait = false;
        // A handler that waits; the bound (below onLoop's) only ends a hang.
        ASSERT_TRUE(onLoop([&] {
            waiting = true;
            const auto start = std::chrono::steady_clock::now();
            while (!answered && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) row.step();
            duringTheWait = answered;
        }));
        peer.join();
        EXPECT_TRUE(duringTheWait);
        EXPECT_TRUE(data.size() == kBlockBytes && pattern_at(data, kBase)) << data.size();
        ul.close();
        dump.close();
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

}  // namespace
