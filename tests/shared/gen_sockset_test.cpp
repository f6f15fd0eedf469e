#include "shared/gen_sockset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "support/loopback.h"

namespace {

// A pipe whose ends are closed with the object.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(os_pipe(fds), 0); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) os_close(fd);
        }
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    void put(const char* text) const { EXPECT_EQ(os_write(fds[1], text, 1), 1); }
    void close_writer() {
        os_close(fds[1]);
        fds[1] = -1;
    }
};

class SocketSet : public ::testing::Test {
protected:
    void SetUp() override { gen_sockset_clear(&set_); }
    void TearDown() override { gen_sockset_free(&set_); }

    GenSocketSet set_{};
    const os_timeval short_wait_{0, 20000};
    const os_timeval no_wait_{0, 0};
};

TEST(SocketSetHash, IntegerHashWorksInSixtyFourBits) {
    struct Case {
        int line;
        uint64_t key;
        uint64_t expected;
    };
    const Case cases[] = {
        {__LINE__, 0, 0x4636b9c900000000ull},
        {__LINE__, 1, 0x4636b9c923744b91ull},
        {__LINE__, 1024, 0x4636b944d022a227ull},
        {__LINE__, 0xffffffffull, 0x62babb5ae334e5c5ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_int_hash(c.key), c.expected);
    }
}

TEST_F(SocketSet, NothingAddedSleepsForTheTimeOutAndNothingIsReady) {
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 0);
    for (int socket : {0, 1, 2, 100}) EXPECT_EQ(gen_sockset_isset(socket, &set_, 7), 0u);
}

TEST_F(SocketSet, EachEventIsReportedOnlyWhenReadyAndOnlyAsAsked) {
    Pipe quiet, full, ended;
    full.put("x");
    ended.close_writer();
    gen_sockset_add(quiet.reader(), &set_, GEN_SOCK_READ);
    gen_sockset_add(full.reader(), &set_, GEN_SOCK_READ | GEN_SOCK_EXCEPT);
    gen_sockset_add(ended.reader(), &set_, GEN_SOCK_READ);
    gen_sockset_add(quiet.writer(), &set_, GEN_SOCK_READ | GEN_SOCK_WRITE);
    // readable full, readable ended (end of data), writable quiet writer
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 3);
    struct Case {
        int line;
        int socket;
        uint32_t asked;
        uint32_t expected;
    };
    const Case cases[] = {
        {__LINE__, quiet.reader(), 7, 0},
        {__LINE__, full.reader(), 7, GEN_SOCK_READ},
        {__LINE__, full.reader(), GEN_SOCK_WRITE, 0},
        {__LINE__, ended.reader(), GEN_SOCK_READ, GEN_SOCK_READ},
        {__LINE__, quiet.writer(), GEN_SOCK_READ | GEN_SOCK_WRITE, GEN_SOCK_WRITE},
        {__LINE__, quiet.writer(), GEN_SOCK_READ, 0},
        {__LINE__, 999, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_sockset_isset(c.socket, &set_, c.asked), c.expected);
    }
    // Only the ready sockets stay in the sets, as select leaves them.
    EXPECT_EQ(set_.read.count, 2u);
    EXPECT_EQ(set_.write.count, 1u);
    EXPECT_EQ(set_.except.count, 0u);
}

TEST_F(SocketSet, OutOfBandDataIsTheExceptionalCondition) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    gen_sockset_add(pair.server, &set_, GEN_SOCK_EXCEPT);
    gen_sockset_add(pair.client, &set_, GEN_SOCK_EXCEPT);
    EXPECT_EQ(gen_sockset_select(&set_, &no_wait_), 0);

    ASSERT_EQ(os_send_oob(pair.client, "!", 1), 1);
    gen_sockset_clear(&set_);
    gen_sockset_add(pair.server, &set_, GEN_SOCK_EXCEPT);
    gen_sockset_add(pair.client, &set_, GEN_SOCK_EXCEPT);
    const os_timeval limit{5, 0};
    EXPECT_EQ(gen_sockset_select(&set_, &limit), 1);
    EXPECT_EQ(gen_sockset_isset(pair.server, &set_, 7), GEN_SOCK_EXCEPT);
    EXPECT_EQ(gen_sockset_isset(pair.client, &set_, 7), 0u);
}

TEST_F(SocketSet, NothingReadyWithinTheTimeOutAnswersZeroAndForgetsTheLastRound) {
    Pipe p;
    p.put("x");
    gen_sockset_add(p.reader(), &set_, GEN_SOCK_READ);
    ASSERT_EQ(gen_sockset_select(&set_, &no_wait_), 1);
    char c;
    ASSERT_EQ(os_read(p.reader(), &c, 1), 1);
    gen_sockset_clear(&set_);
    gen_sockset_add(p.reader(), &set_, GEN_SOCK_READ);
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 0);
    EXPECT_EQ(gen_sockset_isset(p.reader(), &set_, GEN_SOCK_READ), 0u);
}

TEST_F(SocketSet, DescriptorsFarAboveTheOldSelectLimitWork) {
    // select's fixed sets end at 1024; the set has no such limit.
    const int64_t limit = os_descriptor_limit(4100);
    if (limit < 1100) GTEST_SKIP() << "descriptor limit " << limit;
    const int high = limit > 4096 ? 4096 : static_cast<int>(limit) - 1;
    Pipe p;
    ASSERT_EQ(os_dup_at(p.reader(), high), high);
    ASSERT_EQ(os_dup_at(p.writer(), high - 1), high - 1);
    gen_sockset_add(high, &set_, GEN_SOCK_READ);
    gen_sockset_add(high - 1, &set_, GEN_SOCK_WRITE);
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 1);
    EXPECT_EQ(gen_sockset_isset(high - 1, &set_, GEN_SOCK_WRITE), GEN_SOCK_WRITE);
    EXPECT_EQ(gen_sockset_isset(high, &set_, GEN_SOCK_READ), 0u);

    p.put("x");
    gen_sockset_clear(&set_);
    gen_sockset_add(high, &set_, GEN_SOCK_READ);
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 1);
    EXPECT_EQ(gen_sockset_isset(high, &set_, GEN_SOCK_READ), GEN_SOCK_READ);
    EXPECT_EQ(set_.highest_plus_one, high + 1);
    os_close(high);
    os_close(high - 1);
}

TEST_F(SocketSet, ManySocketsGrowTheSetsAndTheHashWithoutLosingFlags) {
    std::vector<Pipe> pipes(60);
    for (size_t i = 0; i < pipes.size(); ++i) {
        if (i % 3 == 0) pipes[i].put("x");
        gen_sockset_add(pipes[i].reader(), &set_, GEN_SOCK_READ);
        gen_sockset_add(pipes[i].writer(), &set_, GEN_SOCK_READ | GEN_SOCK_WRITE);
    }
    EXPECT_EQ(set_.read.capacity, 128u);
    EXPECT_EQ(set_.read.count, 120u);
    // 20 readable readers and 60 writable writers.
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), 80);
    EXPECT_EQ(set_.hash->entry_count, 80);
    EXPECT_EQ(set_.hash->bucket_count, 128);
    for (size_t i = 0; i < pipes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gen_sockset_isset(pipes[i].reader(), &set_, 7), i % 3 == 0 ? GEN_SOCK_READ : 0u);
        EXPECT_EQ(gen_sockset_isset(pipes[i].writer(), &set_, 7), GEN_SOCK_WRITE);
    }
}

TEST_F(SocketSet, StorageIsReusedFromRoundToRound) {
    std::vector<Pipe> pipes(40);
    auto round = [&] {
        gen_sockset_clear(&set_);
        for (Pipe& p : pipes) gen_sockset_add(p.writer(), &set_, GEN_SOCK_WRITE);
        EXPECT_EQ(gen_sockset_select(&set_, &no_wait_), 40);
    };
    round();
    const void* sockets = set_.write.sockets;
    const void* records = set_.records;
    const void* buckets = set_.hash->buckets;
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(set_.write.sockets, sockets);
    EXPECT_EQ(set_.records, records);
    EXPECT_EQ(set_.hash->buckets, buckets);
    EXPECT_EQ(set_.hash->entry_count, 40);
}

TEST_F(SocketSet, ADescriptorThatIsNotOpenFailsWithEbadf) {
    int fds[2];
    ASSERT_EQ(os_pipe(fds), 0);
    os_close(fds[0]);
    os_close(fds[1]);
    gen_sockset_add(fds[0], &set_, GEN_SOCK_READ);
    errno = 0;
    EXPECT_EQ(gen_sockset_select(&set_, &short_wait_), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(gen_sockset_isset(fds[0], &set_, 7), 0u);
}

TEST_F(SocketSet, ANegativeSocketIsNotAdded) {
    gen_sockset_add(-1, &set_, 7);
    EXPECT_EQ(set_.highest_plus_one, 0);
    EXPECT_EQ(set_.read.count + set_.write.count + set_.except.count, 0u);
}

}  // namespace
