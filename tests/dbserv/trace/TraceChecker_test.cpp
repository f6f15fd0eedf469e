// The delayed commander's command queue: first in, first out, growing
// from the front.
#include <gtest/gtest.h>

#include <vector>

#include "dbserv/trace/TraceChecker.h"

namespace {

// Pushes command codes in at the front of a queue and drains them from the back, so the oldest
// code leaves first.
TEST(TraceCommandQueueTest, GrowsOnTheSecondPushAndKeepsTheOrder) {
    TraceCommandQueue queue;
    EXPECT_EQ(queue.capacity(), 3u);
    queue.pushFront(TRACE_COMMAND_STOP);
    EXPECT_EQ(queue.capacity(), 3u);
    queue.pushFront(TRACE_COMMAND_START);
    EXPECT_EQ(queue.capacity(), 8u);
    for (uint32_t code = 2; code < 20; ++code) queue.pushFront(code);
    std::vector<uint32_t> out;
    for (uint32_t code = 0; queue.takeBack(&code);) out.push_back(code);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[0], TRACE_COMMAND_STOP);
    EXPECT_EQ(out[1], TRACE_COMMAND_START);
    for (uint32_t i = 2; i < 20; ++i) EXPECT_EQ(out[i], i);
    // The 99 is a marker: taking from an empty queue answers false and must leave the caller's
    // variable alone.
    uint32_t none = 99;
    EXPECT_FALSE(queue.takeBack(&none));
    EXPECT_EQ(none, 99u);
}

TEST(TraceCommandQueueTest, ClearCompacts) {
    TraceCommandQueue queue;
    for (uint32_t code = 0; code < 10; ++code) queue.pushFront(code);
    // Clearing drops the pending commands and halves the capacity reached here, and the queue must
    // still work afterwards, so one more code goes through it.
    const uint32_t grown = queue.capacity();
    queue.clear();
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_EQ(queue.capacity(), grown / 2);
    queue.pushFront(5);
    uint32_t code = 0;
    EXPECT_TRUE(queue.takeBack(&code));
    EXPECT_EQ(code, 5u);
}

}  // namespace
