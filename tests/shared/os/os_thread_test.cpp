/*
 * Exercises thread creation, thread ids, recursive mutexes and both kinds of semaphore through
 * their C-style handles. Worker threads receive a pointer to data on the test's stack or a handle,
 * so each test joins its worker before it reads the result or destroys the object. Failures are
 * expected as -1 or a null handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "shared/os/os_io.h"
#include "shared/os/os_thread.h"

namespace {

TEST(OsThreadTest, ThreadRunsAndReportsItsOwnId) {
    struct Shared {
        std::atomic<os_thread_id> id{0};
    } shared;
    os_thread t = os_thread_create([](void* arg) { static_cast<Shared*>(arg)->id = os_thread_self(); }, &shared);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_join(t), 0);
    EXPECT_NE(shared.id.load(), 0u);
    EXPECT_EQ(os_thread_equal(shared.id, os_thread_self()), 0);
    EXPECT_EQ(os_thread_equal(os_thread_self(), os_thread_self()), 1);
    EXPECT_EQ(os_thread_create(nullptr, nullptr), nullptr);
}

// The id is the kernel's: the main thread's is the process id, also in a
// forked child once the parent has asked for its own.
TEST(OsThreadTest, MainThreadIdIsTheProcessIdAlsoAfterAFork) {
    // The fast style forks without running the program anew, so the child inherits the memory left
    // by the parent's os_thread_self call below. An id remembered there would be the parent's and
    // would not match the child's process id.
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(os_thread_self(), static_cast<os_thread_id>(os_getpid()));
    EXPECT_EXIT(std::exit(os_thread_self() == static_cast<os_thread_id>(os_getpid()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(OsThreadTest, MutexIsRecursiveAndExcludesOthers) {
    os_mutex m = os_mutex_create();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(os_mutex_lock(m), 0);
    EXPECT_EQ(os_mutex_trylock(m), 0);  // the owner may take it again
    struct Probe {
        os_mutex m;
        std::atomic<int> result{99};
    } probe{m};
    // The probe needs a second thread because a trylock by the owner succeeds. The starting value
    // 99 tells a worker that never stored a result from one that was refused.
    os_thread t = os_thread_create(
        [](void* arg) {
            auto* p = static_cast<Probe*>(arg);
            p->result = os_mutex_trylock(p->m);
        },
        &probe);
    os_thread_join(t);
    EXPECT_EQ(probe.result.load(), -1);
    EXPECT_EQ(os_mutex_unlock(m), 0);
    EXPECT_EQ(os_mutex_unlock(m), 0);
    EXPECT_EQ(os_mutex_destroy(m), 0);
    EXPECT_EQ(os_mutex_lock(nullptr), -1);
}

TEST(OsThreadTest, SemaphoreCountsAndWakes) {
    os_semaphore s = os_sem_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(os_sem_trywait(s), 0);
    EXPECT_EQ(os_sem_trywait(s), -1);
    EXPECT_EQ(os_sem_timedwait(s, 10), -1);
    // The first trywait took the only count, so the wait below can return only through this post.
    os_thread t = os_thread_create([](void* arg) { os_sem_post(static_cast<os_semaphore>(arg)); }, s);
    EXPECT_EQ(os_sem_wait(s), 0);
    os_thread_join(t);
    EXPECT_EQ(os_sem_destroy(s), 0);

    // A semaphore already at its largest count must refuse a post rather than overflow.
    os_semaphore full = os_sem_create(OS_SEM_MAX_COUNT);
    EXPECT_EQ(os_sem_post(full), -1);
    os_sem_destroy(full);
    EXPECT_EQ(os_sem_create(-1), nullptr);
}

TEST(OsThreadTest, NamedSemaphore) {
    os_semaphore s = os_sem_create_named("dbs_test_named_sem");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(os_named_sem_post(s), 0);
    EXPECT_EQ(os_named_sem_trywait(s), 0);
    EXPECT_EQ(os_named_sem_trywait(s), -1);
    EXPECT_EQ(os_sem_wait(s), -1);  // the unnamed functions refuse a named one
    EXPECT_EQ(os_named_sem_destroy(s), 0);
}

}  // namespace
