/*
 * Exercises the message, assertion, exit and memory functions of shared/indgen.h. Message tests
 * capture stderr and compare it with the copies that reach gen_log_string_hook. Calls that end the
 * process run inside EXPECT_EXIT, so a child process takes the exit and the parent checks its
 * status and output. The memory tests swap global allocation hooks for counting lambdas; these
 * hooks, like the program name and the message counters, are shared by the whole process, so what
 * a test replaces in the parent has to be put back before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/indgen.h"
#include "support/capture_stderr.h"

namespace {

// Sets the program name for one test and restores it afterwards.
class ProgName {
public:
    // The old name is copied before the new one is set. Since saved_ is "" both for no name and
    // for an empty name, had_ keeps the two apart, so the destructor can go back to nullptr.
    explicit ProgName(const char* name) {
        saved_ = gen_progname() ? gen_progname() : "";
        had_ = gen_progname() != nullptr;
        gen_set_progname(name);
    }
    ~ProgName() { gen_set_progname(had_ ? saved_.c_str() : nullptr); }

private:
    std::string saved_;
    bool had_ = false;
};

// Records the log copies the message handler makes.
std::vector<std::pair<std::string, std::string>> g_logged;
// Copies both strings, so the entries stay valid after the message call has returned and its
// buffers are gone.
void record_log(const char* channel, const char* line) { g_logged.emplace_back(channel, line); }

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_logged.clear();
        gen_log_string_hook = record_log;
    }
    // Without this, messages from tests outside the fixture would still be added to g_logged.
    void TearDown() override { gen_log_string_hook = nullptr; }
};

// A newline is added only where the text lacks one: "y\n" ends in a single newline and "" still
// gives a whole line. gen_message prints no program name, while codes 0 and 9 give the name
// without a severity word.
TEST_F(MessageTest, PrefixesAndNewlines) {
    ProgName name("srv");
    struct Case {
        int line;
        // Lambdas without captures convert to this plain pointer, so one table can drive calls
        // that take different arguments.
        int (*emit)(const char*);
        const char* text;
        const char* expected;
        const char* channel;
    };
    const Case cases[] = {
        {__LINE__, [](const char* t) { return gen_error("%s", t); }, "x", "srv: error: x\n", "error"},
        {__LINE__, [](const char* t) { return gen_warning(t); }, "y\n", "srv: warning: y\n", "warning"},
        {__LINE__, [](const char* t) { return gen_info(t); }, "", "srv: info: \n", "info"},
        {__LINE__, [](const char* t) { return gen_message(t); }, "plain", "plain\n", "DOMESSAGE Unknown Code"},
        {__LINE__, [](const char* t) { return gen_message_code(0, t); }, "p", "srv: p\n", "DOMESSAGE Unknown Code"},
        {__LINE__, [](const char* t) { return gen_message_code(9, t); }, "q", "srv: q\n", "DOMESSAGE Unknown Code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // SetUp runs once for the whole table, so each row has to empty the list itself; otherwise
        // the second row would find two entries.
        g_logged.clear();
        CaptureStderr err;
        c.emit(c.text);
        EXPECT_EQ(err.text(), c.expected);
        // ASSERT rather than EXPECT, because the next line indexes the first entry.
        ASSERT_EQ(g_logged.size(), 1u);
        EXPECT_EQ(g_logged[0].first, c.channel);
    }
}

TEST_F(MessageTest, PerrorAppendsErrnoTextAndClearsIt) {
    ProgName name("srv");
    {
        CaptureStderr err;
        // Set after the capture is in place, since the calls that redirect stderr may change errno
        // themselves. The same order is kept in the second block.
        errno = ENOENT;
        gen_perror("open");
        // The expected text comes from strerror because its wording differs between platforms.
        EXPECT_EQ(err.text(), std::string("srv: fatal: open: ") + std::strerror(ENOENT) + "\n");
        EXPECT_EQ(errno, 0);
    }
    {
        CaptureStderr err;
        errno = 0;
        gen_perror("open");
        EXPECT_EQ(err.text(), "srv: fatal: open\n");
    }
    ASSERT_EQ(g_logged.size(), 2u);
    // The logged copy has no closing newline, unlike the printed line.
    EXPECT_EQ(g_logged[0].second, std::string("srv: fatal: open: ") + std::strerror(ENOENT));
}

// 5000 characters are more than the log copy holds, so the two outputs must differ: stderr gets
// 5001 bytes with the newline, the hook gets 4094.
TEST_F(MessageTest, LongLineIsPrintedWholeAndLoggedCut) {
    std::string longtext(5000, 'a');
    CaptureStderr err;
    gen_message("%s", longtext.c_str());
    EXPECT_EQ(err.text(), longtext + "\n");
    ASSERT_EQ(g_logged.size(), 1u);
    // The bounded formatting keeps one byte for its terminator.
    EXPECT_EQ(g_logged[0].second.size(), 4094u);
}

TEST_F(MessageTest, CountersFollowCodes) {
    // The counters keep running across tests, so only the differences from these starting values
    // mean anything.
    uint32_t errors = gen_error_count[GEN_MSG_ERROR];
    uint32_t total = gen_error_count[7];
    uint32_t warnings = gen_error_count[GEN_MSG_WARNING];
    CaptureStderr err;
    gen_error("e");
    gen_warning("w");
    EXPECT_EQ(gen_error_count[GEN_MSG_ERROR], errors + 1);
    EXPECT_EQ(gen_error_count[GEN_MSG_WARNING], warnings + 1);
    // One error and one warning raise this slot by one, not two, so only one of the two calls is
    // counted here.
    EXPECT_EQ(gen_error_count[7], total + 1);
}

// The expected strings are regular expressions, which is why parentheses, brackets and backslashes
// are escaped. Both "x" and nullptr leave out the parenthesised expression, and a non-zero id adds
// "[5]" after it.
TEST(AssertDeathTest, AssertionTexts) {
    struct Case {
        int line;
        const char* expression;
        int id;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, "p != 0", 0, "Assertion \\(p != 0\\) failed in '..\\\\src\\\\a' on line 12 in srv\n"},
        {__LINE__, "x", 0, "Assertion failed in '..\\\\src\\\\a' on line 12 in srv\n"},
        {__LINE__, nullptr, 0, "Assertion failed in '..\\\\src\\\\a' on line 12 in srv\n"},
        {__LINE__, "p != 0", 5, "Assertion \\(p != 0\\) \\[5\\] failed in '..\\\\src\\\\a' on line 12 in srv\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The statement runs in a child process, so the name set there never reaches the parent
        // and needs no ProgName to undo it.
        EXPECT_EXIT(
            {
                gen_set_progname("srv");
                gen_assert_failed(0, c.expression, "..\\src\\a", 12, c.id);
            },
            ::testing::ExitedWithCode(1), std::string("^") + c.expected + "$");
    }
}

// A condition that holds must return to the caller; if either call ended the process, SUCCEED
// would not be reached.
TEST(AssertDeathTest, TrueConditionReturns) {
    gen_assert_failed(1, "x", "f", 1, 0);
    GEN_ASSERT(true, "never");
    SUCCEED();
}

TEST(AssertDeathTest, GenAssertPrintsAndExits) {
    EXPECT_EXIT(
        {
            gen_set_progname("srv");
            GEN_ASSERT(false, "bad %d", 7);
        },
        ::testing::ExitedWithCode(1), "^srv: assertion: bad 7\n$");
}

// The code passed in becomes the exit status. Code 0 also drops the "fatal: " word, while 4 keeps
// it.
TEST(ExitDeathTest, FatalWithCodeZeroHasNoPrefix) {
    EXPECT_EXIT(
        {
            gen_set_progname("srv");
            gen_fatal(0, "done");
        },
        ::testing::ExitedWithCode(0), "^srv: done\n$");
    EXPECT_EXIT(
        {
            gen_set_progname("srv");
            gen_fatal(4, "broken");
        },
        ::testing::ExitedWithCode(4), "^srv: fatal: broken\n$");
}

// 4096 is 0x1000, printed as sixteen hex digits; the process ends with status 3.
TEST(ExitDeathTest, OutOfMemoryLine) {
    EXPECT_EXIT(
        {
            gen_set_progname("srv");
            gen_out_of_memory(4096);
        },
        ::testing::ExitedWithCode(3), "^srv: fatal: Out of memory \\(0x0000000000001000 bytes requested\\)\n$");
}

// UINT64_MAX / 2 is 2^63 - 1, and three times that passes 2^64, so the byte count does not fit in
// 64 bits. All three allocators must end with status 3 and not go on with a wrapped size.
TEST(ExitDeathTest, OverflowingAllocationsAreFatal) {
    EXPECT_EXIT(gen_calloc(UINT64_MAX / 2, 3), ::testing::ExitedWithCode(3), "Attempt to allocate");
    EXPECT_EXIT(gen_realloc_array(nullptr, UINT64_MAX / 2, 3), ::testing::ExitedWithCode(3),
                "Attempt to allocate");
    EXPECT_EXIT(gen_malloc(UINT64_MAX / 2, 3), ::testing::ExitedWithCode(3), "Attempt to allocate");
}

// An exit-time handler that exits again ends the process with the second code.
void exit_again() { gen_exit(7); }

// gen_exit(2) leads to the registered handler, whose own gen_exit(7) decides the status. A status
// of 2 would mean that the handler did not run or that its exit was ignored.
TEST(ExitDeathTest, SecondExitEndsAtOnce) {
    EXPECT_EXIT(
        {
            std::atexit(exit_again);
            gen_exit(2);
        },
        ::testing::ExitedWithCode(7), "");
}

// The exit release runs while releasing still works, and once: the
// process-lifetime objects it gives back are gone after the first end.
int g_exit_releases = 0;
void count_exit_release() { ++g_exit_releases; }

// The first half checks the order during a real exit in a child; the second calls
// gen_stop_releasing directly in the parent, where its effect on the hooks can be inspected.
TEST(ExitDeathTest, TheExitReleaseRunsOnceBeforeReleasingStops) {
    EXPECT_EXIT(
        {
            g_exit_releases = 0;
            gen_exit_release_hook = count_exit_release;
            // An exit-time handler that sees the count after the hook ran.
            std::atexit([] {
                // "releases 1" shows that the hook ran before the exit-time handlers. The count
                // stays at 1 after the explicit gen_stop_releasing, so the hook is not called
                // twice.
                std::fprintf(stderr, "releases %d\n", g_exit_releases);
                gen_stop_releasing();
                std::fprintf(stderr, "then %d\n", g_exit_releases);
            });
            gen_exit(5);
        },
        ::testing::ExitedWithCode(5), "^releases 1\nthen 1\n$");
    // gen_stop_releasing replaces the free hook and clears the release hook in this process, so
    // both are saved here and restored at the end for the tests that follow.
    const gen_free_fn saved_free = gen_free_hook;
    const gen_exit_release_fn saved_release = gen_exit_release_hook;
    g_exit_releases = 0;
    gen_exit_release_hook = count_exit_release;
    gen_stop_releasing();
    EXPECT_NE(gen_free_hook, saved_free);
    EXPECT_EQ(g_exit_releases, 1);
    EXPECT_EQ(gen_exit_release_hook, nullptr);
    gen_free_hook = saved_free;
    gen_exit_release_hook = saved_release;
}

TEST(MemoryTest, CallocAndRealloc) {
    // The two zero cases differ: a count of 0 gives nullptr, while one item of size 0 gives a real
    // pointer that has to be freed.
    EXPECT_EQ(gen_calloc(0, 16), nullptr);
    void* p = gen_calloc(1, 0);
    EXPECT_NE(p, nullptr);
    gen_free(p);
    // With no old block, gen_realloc acts as an allocation and the bytes come back zeroed.
    auto* q = static_cast<unsigned char*>(gen_realloc(nullptr, 16));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0);
    q[0] = 9;
    // Growing from 16 to 65536 bytes may move the block, so q has to take the result.
    q = static_cast<unsigned char*>(gen_realloc(q, 1 << 16));
    EXPECT_EQ(q[0], 9);
    // A size of 0 gives up the block and returns nullptr, so q must not be used or freed after
    // this.
    EXPECT_EQ(gen_realloc(q, 0), nullptr);
    void* r = gen_realloc_array(nullptr, 4, 8);
    EXPECT_NE(r, nullptr);
    gen_free_and_clear(&r);
    EXPECT_EQ(r, nullptr);
    // A null address is accepted, not only an address that holds null.
    gen_free_and_clear(nullptr);
}

TEST(MemoryTest, NewIsZeroFilledThroughTheHooks) {
    // Atomic: a compiler may take operator new to leave every other
    // variable alone and keep the count it had before the allocations.
    static std::atomic<int> calls;
    calls = 0;
    gen_calloc_fn saved = gen_calloc_hook;
    // Calls gen_calloc itself; going through gen_calloc_hook would lead back into this lambda
    // without end. The counter is static because a lambda that captures could not be stored in the
    // hook.
    gen_calloc_hook = [](uint64_t count, uint64_t size) {
        ++calls;
        return gen_calloc(count, size);
    };
    struct Plain {
        int a;
        double b;
        char c[13];
    };
    auto* one = new Plain;
    auto* many = new int[100];
    struct alignas(64) Wide {
        char bytes[100];
    };
    // Its 64-byte alignment selects the aligned form of operator new, which does not pass through
    // the calloc hook: three allocations are made but only two are counted. The block must still
    // be zeroed.
    auto* wide = new Wide;
    // Restored before the checks, since a failing expectation allocates for its message and would
    // raise the count.
    gen_calloc_hook = saved;
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(one->a, 0);
    EXPECT_EQ(one->b, 0.0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(many[i], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
    EXPECT_EQ(wide->bytes[99], 0);
    delete one;
    delete[] many;
    delete wide;
}

TEST(MemoryTest, MemdupCopies) {
    EXPECT_EQ(gen_memdup(nullptr, 4), nullptr);
    const char src[] = "abc";
    // Four bytes take in the terminator of "abc", so the copy can be compared as a string.
    auto* copy = static_cast<char*>(gen_memdup(src, 4));
    EXPECT_STREQ(copy, "abc");
    gen_free(copy);
}

// The unzeroed allocation answers as gen_calloc does for every size, and
// while the calloc hook is replaced it goes through the replacement, whose
// free hook then receives the block.
TEST(MemoryTest, UnzeroedAllocationFollowsTheCallocHook) {
    // Plain statics: the replacement must not allocate through itself.
    static int calls;
    static uint64_t asked[2];
    struct Row {
        int line;
        uint64_t count;
        uint64_t size;
        bool replaced;
        bool null;
    };
    const Row rows[] = {
        {__LINE__, 0, 16, false, true},  {__LINE__, 1, 0, false, false},   {__LINE__, 3, 1000, false, false},
        {__LINE__, 0, 16, true, true},   {__LINE__, 4, 16, true, false},   {__LINE__, 1, 1 << 20, false, false},
    };
    gen_calloc_fn saved = gen_calloc_hook;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        calls = 0;
        if (row.replaced) {
            gen_calloc_hook = [](uint64_t count, uint64_t size) {
                ++calls;
                asked[0] = count;
                asked[1] = size;
                return gen_calloc(count, size);
            };
        }
        // The request goes to the malloc hook while only the calloc hook is replaced, so a count
        // of 1 shows that the first forwards to the second.
        auto* p = static_cast<uint8_t*>(gen_malloc_hook(row.count, row.size));
        // Put back straight after the one call under test, so that allocations made by the checks
        // are not counted.
        gen_calloc_hook = saved;
        EXPECT_EQ(p == nullptr, row.null);
        EXPECT_EQ(calls, row.replaced ? 1 : 0);
        if (row.replaced) {
            EXPECT_EQ(asked[0], row.count);
            EXPECT_EQ(asked[1], row.size);
        }
        // Every byte is there to be written (the sanitizers check the size).
        const uint64_t bytes = row.count * row.size;
        // The rows with a zero count or size have no last byte; bytes - 1 would wrap to UINT64_MAX
        // there.
        if (p && bytes > 0) {
            std::memset(p, 0x5A, bytes);
            EXPECT_EQ(p[bytes - 1], 0x5A);
        }
        // Also reached with a null p in the rows whose count is 0.
        gen_free_hook(p);
    }
}

// A copy asks the unzeroed allocation for exactly its own size.
TEST(MemoryTest, MemdupTakesAnUnzeroedBlockOfItsSize) {
    static int calls;
    static uint64_t asked;
    calls = 0;
    gen_calloc_fn saved = gen_malloc_hook;
    gen_malloc_hook = [](uint64_t count, uint64_t size) {
        ++calls;
        // Only the product is kept, so it does not matter whether the copy asks for 1 x 5 or 5 x
        // 1.
        asked = count * size;
        return gen_malloc(count, size);
    };
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    auto* copy = static_cast<uint8_t*>(gen_memdup(src, sizeof src));
    gen_malloc_hook = saved;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asked, 5u);
    EXPECT_EQ(std::memcmp(copy, src, sizeof src), 0);
    gen_free_hook(copy);
}

// With 64 slots, the 65th request gets the first slot again. A caller can therefore rely on a
// scratch buffer only until 64 more requests have been made.
TEST(MemoryTest, ScratchRingReusesSlots) {
    // The ring is shared: grow it to a size of its own for this test.
    void* first = gen_scratch_buffer(64, 10);
    std::vector<void*> seen{first};
    for (int i = 1; i < 64; ++i) seen.push_back(gen_scratch_buffer(64, 10));
    EXPECT_EQ(gen_scratch_buffer(64, 10), first);
    EXPECT_EQ(gen_scratch_buffer(64, 0), nullptr);
    char* text = gen_scratch_strdup(64, "hello");
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(gen_scratch_strdup(64, nullptr), nullptr);
    auto* zeroed = static_cast<unsigned char*>(gen_scratch_buffer_zeroed(64, 32));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(zeroed[i], 0);
}

TEST(MemoryTest, StringVectors) {
    char** vec;
    int32_t count;
    gen_strvec_init(&vec, &count);
    EXPECT_EQ(vec, nullptr);
    EXPECT_EQ(count, 0);
    gen_strvec_append(&vec, &count, "one");
    // Takes the first three characters of "twothree" and terminates them, giving "two".
    gen_strvec_append_n(&vec, &count, "twothree", 3);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(vec[0], "one");
    EXPECT_STREQ(vec[1], "two");

    char* source[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
    char** copy;
    // A value no copy could produce, which shows that the count is written and not added to.
    int32_t copied = -5;
    // A count of -1 means counting up to the null entry, here 2 items. With true as the last
    // argument the copy also ends in a null entry.
    gen_strvec_copy(&copy, &copied, source, -1, true);
    ASSERT_EQ(copied, 2);
    EXPECT_STREQ(copy[1], "b");
    EXPECT_EQ(copy[2], nullptr);
    gen_strvec_free(&copy, &copied);
    // A null source wins over the count of 3: the result is a null vector and a count of 0.
    gen_strvec_copy(&copy, &copied, nullptr, 3, false);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(copied, 0);

    gen_strvec_free(&vec, &count);
    EXPECT_EQ(vec, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
