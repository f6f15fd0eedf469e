// The link lock and the deferred messages: nesting, hand-over between the
// main thread and a worker thread, the order in which deferred texts reach
// the server, and the fatal link path on either thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/simbridge/cadi_link.h"

namespace {

using cadi_test::messages;

// Fixture for the tests below. The link lock and the message queue are state of the whole process,
// so each test starts from a fresh recorder and has to leave the lock free for the next one.
class CadiLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child of a death test is the test binary run again for that one test,
        // so it does not inherit a lock or a thread from the parent in mid-use.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cadi_test::install_recorder();
    }
    // A level left held would make the next test's first cadi_lock() a nested one, and nested
    // locks do not print the queue.
    void TearDown() override { EXPECT_EQ(cadi_lock_depth(), 0); }
};

// Waits (bounded) until flag is set.
bool wait_for(const std::atomic<bool>& flag) {
    // Up to 5000 sleeps of 1 ms, so at least five seconds before giving up. The load after the
    // loop decides the result, which also catches a flag set during the last sleep.
    for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

TEST_F(CadiLinkTest, LockNestsAndIsFreeForAnotherThreadOnlyAfterTheLastRelease) {
    ASSERT_EQ(cadi_lock(), 0);
    ASSERT_EQ(cadi_lock(), 0);
    EXPECT_EQ(cadi_lock_depth(), 2);

    std::atomic<bool> taken{false};
    std::thread worker([&] {
        if (cadi_lock() == 0) {
            taken = true;
            cadi_unlock();
        }
    });
    // Goes from depth 2 to 1, so the worker must stay blocked.
    EXPECT_EQ(cadi_unlock(), 0);
    // Gives the worker time to reach cadi_lock(). Without the pause the check below could pass
    // just because the thread had not started yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load()) << "one level is still held";
    EXPECT_EQ(cadi_unlock(), 0);
    EXPECT_TRUE(wait_for(taken));
    worker.join();
}

TEST_F(CadiLinkTest, WorkerMessageWaitsForTheLockAndIsPrintedByTheNextOutermostLock) {
    ASSERT_EQ(cadi_lock(), 0);
    std::atomic<bool> queued{false};
    std::thread worker([&] {
        cadi_message("worker %d", 1);
        queued = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(queued.load()) << "the worker queues only under the lock";
    cadi_message("main %s", "while locked");  // printed at once, not queued
    EXPECT_EQ(messages(), std::vector<std::string>{"main while locked"});
    // Must come before the join: the worker needs the lock to queue its text, so joining first
    // would hang.
    cadi_unlock();
    ASSERT_TRUE(wait_for(queued));
    worker.join();
    EXPECT_EQ(messages(), std::vector<std::string>{"main while locked"}) << "queued, not printed";

    // Going from depth 0 to 1 on the main thread is what prints the queue, hence "worker 1" comes
    // after the earlier text.
    ASSERT_EQ(cadi_lock(), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"main while locked", "worker 1"}));
    cadi_unlock();
}

TEST_F(CadiLinkTest, FlushPrintsQueuedTextsInOrderOnce) {
    std::thread worker([] {
        for (int i = 0; i < 3; ++i) cadi_message("deferred %d", i);
    });
    // The join guarantees that the three texts are queued before the main thread looks.
    worker.join();
    EXPECT_TRUE(messages().empty());
    cadi_flush_messages();
    EXPECT_EQ(messages(), (std::vector<std::string>{"deferred 0", "deferred 1", "deferred 2"}));
    cadi_flush_messages();
    EXPECT_EQ(messages().size(), 3u) << "an empty queue prints nothing";
}

TEST_F(CadiLinkTest, ReleaseWithoutATakeIsAnAssertion) {
    // The pattern is matched against the child's standard error, so the failed check has to print
    // its condition there.
    EXPECT_DEATH(cadi_unlock(), "lock_depth > 0");
}

TEST_F(CadiLinkTest, FatalLinkOnTheMainThreadEndsTheProgram) {
    // The "abort and exit" text comes from the exit hook of the recorder. If cadi_link_fatal()
    // came back, the statement would run to its end and the test would fail.
    EXPECT_EXIT(
        {
            cadi_test::messages_to_stderr();
            cadi_lock();
            cadi_link_fatal();
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1), "abort and exit");
}

// A fatal error on the worker answers 1 with its lock level released; the
// main thread prints what was queued, then ends the program, at its next
// flush or outermost lock.
TEST_F(CadiLinkTest, FatalLinkOnTheWorkerEndsTheProgramAtTheMainThreadsNextFlush) {
    struct Case {
        int line;
        bool by_lock;
    };
    const Case cases[] = {{__LINE__, false}, {__LINE__, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(
            {
                cadi_test::messages_to_stderr();
                int32_t answer = -7;
                int32_t depth = -7;
                std::thread worker([&] {
                    // Holding the lock does not make a worker print at once, as it does for the
                    // main thread: the text below is still queued.
                    cadi_lock();
                    cadi_message("the link broke");
                    answer = cadi_link_fatal();
                    // Read on the worker itself, after the fatal call, to show that the level
                    // taken above is already gone and the main thread cannot block on it.
                    depth = cadi_lock_depth();
                });
                worker.join();
                std::fprintf(stderr, "worker answered %d depth %d failed %d printed %zu\n", answer, depth,
                             cadi_link_failed() ? 1 : 0, messages().size());
                if (c.by_lock)
                    cadi_lock();
                else
                    cadi_flush_messages();
                std::fprintf(stderr, "still running\n");
            },
            ::testing::ExitedWithCode(1),
            "worker answered 1 depth 0 failed 1 printed 0\nthe link broke\nabort and exit");
    }
}

}  // namespace
