/*
 * Checks a write-back block cache that stands between its users and a target's memory, working
 * through its table of access operations. The fixture lays a read window and a write window side
 * by side in one fake memory, and the fake target logs transfers, so a test can tell a cached
 * answer from a real read and see the order of writes. Writes collect in a queue until a flush, a
 * notify or a lack of lines sends them out. Several tests also look straight into the cache's
 * lines, queue and clock, so they depend on its internal layout as well as on its results.
 */
#include "probe/qipc_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qipc_fake_target.h"

namespace {

using qipc_test::FakeTarget;

constexpr uint64_t kBase = 0x40000;
constexpr uint64_t kReadWindow = kBase;
// The write window starts where the read window ends, so write block n lies at
// target_.memory[0x1000 + n * 64]. Each window has 0x1000 / 64 = 64 blocks, numbered 0 to 63.
constexpr uint64_t kWriteWindow = kBase + 0x1000;
constexpr uint32_t kSlots = QIPC_CLASS_SLOTS;
constexpr uint32_t kWords = QIPC_CLASS_WRITE_WORDS;

// Lines of 4 blocks (cache bytes / 6 = 256, the write limit), read in
// transfers of at most 128 bytes.
class QipcCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < target_.memory.size(); ++i) {
            // Each byte holds the number of its 64-byte block, so a read of block 2 shows 2. The
            // 128 blocks of both windows fit in a byte without repeating.
            target_.memory[i] = static_cast<uint8_t>(i / 64);
        }
        host_ = target_.host();
        host_.read_limit = 128;
        ASSERT_EQ(qipc_cache_create(&host_, kReadWindow, 0x1000, kWriteWindow, 0x1000, 6 * 256, &cache_), QIPC_OK);
        ops_ = qipc_cache_access_ops(cache_);
        ctx_ = ops_->context;
        ASSERT_EQ(cache_->lines[0].capacity, 4u);
    }

    void TearDown() override {
        qipc_cache_free(cache_);
        EXPECT_EQ(target_.allocations, 0);
    }

    uint8_t* map_read(uint32_t area_class, uint32_t block, uint32_t count) {
        return ops_->map_read(ctx_, area_class, block, count);
    }
    uint8_t* map_write(uint32_t area_class, uint32_t block) { return ops_->map_write(ctx_, area_class, block); }

    // Window-relative block numbers of the host writes since `from`.
    std::vector<uint64_t> written_blocks(size_t from = 0) {
        std::vector<uint64_t> blocks;
        for (size_t i = from; i < target_.log.size(); ++i) {
            if (target_.log[i].write) {
                // A transfer is listed by its first block only: a merged line of four blocks from
                // 2 on gives the single entry 2.
                blocks.push_back((target_.log[i].address - kWriteWindow) / 64);
            }
        }
        return blocks;
    }

    FakeTarget target_{kBase, 0x2000, 256};
    qipc_cache_host host_{};
    qipc_cache* cache_ = nullptr;
    const qipc_access_ops* ops_ = nullptr;
    void* ctx_ = nullptr;
};

TEST_F(QipcCacheTest, ReadLineStaysUntilDropped) {
    uint8_t* p = map_read(kSlots, 2, 3);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[64], 3);
    EXPECT_EQ(target_.reads, 2);  // 192 bytes in transfers of at most 128
    target_.memory[2 * 64] = 0xEE;
    EXPECT_EQ(map_read(kSlots, 2, 1)[0], 2);  // still the cached copy
    EXPECT_EQ(target_.reads, 2);
    // A change in the target does not show by itself; the class has to be dropped before the new
    // byte is fetched.
    ops_->unpin_and_drop(ctx_, kSlots);
    EXPECT_EQ(map_read(kSlots, 2, 1)[0], 0xEE);
    EXPECT_EQ(target_.reads, 3);
    // Dropping another class leaves the line alone.
    ops_->unpin_all_and_drop(ctx_, 0, kWords);
    EXPECT_EQ(map_read(kSlots, 2, 1)[0], 0xEE);
    EXPECT_EQ(target_.reads, 3);
}

TEST_F(QipcCacheTest, ReadPastLineEndAnswersPartInsideThenLoadsTheRest) {
    map_read(kSlots, 2, 2);  // line [2, 4)
    ops_->unpin_all(ctx_);
    size_t before = target_.log.size();
    uint8_t out[3 * 64];
    ops_->copy_out(ctx_, kSlots, 3, out, sizeof out, 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[64], 4);
    EXPECT_EQ(out[128], 5);
    ASSERT_GT(target_.log.size(), before);
    EXPECT_EQ(target_.log[before].address, kReadWindow + 4 * 64);  // block 3 came from the line
    // A request longer than a line is cut to the line's capacity.
    ops_->unpin_all_and_drop(ctx_, 0, kSlots);
    before = target_.log.size();
    map_read(kSlots, 10, 20);
    uint64_t bytes = 0;
    for (size_t i = before; i < target_.log.size(); ++i) {
        // The read limit may split the load, so the test adds up bytes and does not count
        // transfers.
        bytes += target_.log[i].bytes;
    }
    EXPECT_EQ(bytes, 4u * 64);
}

TEST_F(QipcCacheTest, ReadBeforeLineIsCutAndOtherClassDropsLines) {
    map_read(kSlots, 6, 2);  // line [6, 8)
    ops_->unpin_all(ctx_);
    size_t before = target_.log.size();
    map_read(kSlots, 4, 4);  // cut to [4, 6): block 6 on stays in its line
    ops_->unpin_all(ctx_);
    // Two blocks are 128 bytes, exactly the read limit, so the cut request shows as a single
    // transfer.
    ASSERT_EQ(target_.log.size(), before + 1);
    EXPECT_EQ(target_.log[before].address, kReadWindow + 4 * 64);
    EXPECT_EQ(target_.log[before].bytes, 128u);
    // Another class over the same blocks drops every line of the old class.
    target_.memory[6 * 64] = 0x77;
    // The old line still holds 6 for this block, so 0x77 can only come from a fresh load.
    EXPECT_EQ(map_read(QIPC_CLASS_READ_WORDS, 6, 1)[0], 0x77);
    ops_->unpin_all(ctx_);
    before = target_.log.size();
    map_read(kSlots, 4, 1);
    EXPECT_EQ(target_.log.size(), before + 1);  // [4, 6) was dropped too
}

TEST_F(QipcCacheTest, ReplacementPicksLargestAgeDifferenceAcrossClockWrap) {
    for (uint32_t i = 0; i < 6; ++i) {
        // Starts 8 blocks apart lie outside one another's four-block lines, so the six reads take
        // up all six lines, line i starting at block 2 + 8 * i.
        map_read(kSlots, 2 + 8 * i, 1);
    }
    ops_->unpin_all(ctx_);
    const uint8_t ages[6] = {250, 3, 200, 255, 10, 128};
    for (int i = 0; i < 6; ++i) {
        cache_->lines[i].age = ages[i];
    }
    cache_->clock = 5;  // wrapped: 255 is furthest by plain difference
    map_read(kSlots, 60, 1);
    EXPECT_EQ(cache_->lines[3].first, 60u);
    EXPECT_EQ(cache_->lines[0].first, 2u);
}

TEST_F(QipcCacheTest, DataMarkedAheadOfWordsIsWrittenFirst) {
    map_write(kWords, 0)[0] = 1;
    map_write(kSlots, 2)[0] = 2;
    // Without this mark the words, queued first, would keep their place and could reach the target
    // before the data.
    ops_->order(ctx_, kSlots, kWords);
    map_write(kWords, 0)[4] = 3;  // moves behind the data
    ASSERT_EQ(cache_->queued, 2u);
    EXPECT_EQ(cache_->queue[1].line->area_class, kWords);
    // Flushing the words also sends the data queued ahead of them, so both entries leave the
    // queue.
    ops_->unpin_and_flush(ctx_, kWords);
    EXPECT_EQ(written_blocks(), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(cache_->queued, 0u);
    EXPECT_EQ(target_.memory[0x1000 + 4], 3);
}

TEST_F(QipcCacheTest, RewritingUnmarkedLastEntryLeavesQueue) {
    map_write(kSlots, 2);
    qipc_cache_line* words = nullptr;
    map_write(kWords, 0);
    words = cache_->queue[1].line;
    // No order call came between, so the last entry can take the change in place and nothing has
    // to go out first.
    map_write(kWords, 0);
    ASSERT_EQ(cache_->queued, 2u);
    EXPECT_EQ(cache_->queue[1].line, words);
    EXPECT_EQ(cache_->queue[0].marked, 0);
}

TEST_F(QipcCacheTest, MarkedAndProtectedLineIsWrittenBeforeChange) {
    map_write(kWords, 0)[0] = 1;
    // Marking the class against itself makes the queued image a step of its own: the target must
    // see 1 before 2, so the next write may not simply overwrite the queued bytes.
    ops_->order(ctx_, kWords, kWords);
    map_write(kWords, 0)[0] = 2;  // the first image goes out first
    EXPECT_EQ(written_blocks(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(target_.memory[0x1000], 1);
    EXPECT_EQ(cache_->queued, 1u);
}

TEST_F(QipcCacheTest, ConsecutiveWritesMergeIntoOneLine) {
    std::vector<uint8_t> data(150, 0x5A);
    map_write(kSlots, 2);
    // 150 bytes reach into 3 blocks (64 + 64 + 22), which join the queued block 2 and fill its
    // line to four.
    ops_->copy_in(ctx_, kSlots, 3, data.data(), data.size());
    ASSERT_EQ(cache_->queued, 1u);
    EXPECT_EQ(cache_->queue[0].line->count, 4u);
    // Past the line's capacity a second line takes the rest.
    std::vector<uint8_t> more(5 * 64, 0x6B);
    // Five blocks split into a line of 4 and a line of 1, so the queue grows from 1 to 3.
    ops_->copy_in(ctx_, kSlots, 10, more.data(), more.size());
    EXPECT_EQ(cache_->queued, 3u);
    ops_->notify(ctx_);
    EXPECT_EQ(target_.notifies, 1);
    EXPECT_EQ(cache_->queued, 0u);
    EXPECT_EQ(target_.memory[0x1000 + 3 * 64 + 149], 0x5A);
    EXPECT_EQ(target_.memory[0x1000 + 10 * 64], 0x6B);
    EXPECT_EQ(target_.memory[0x1000 + 15 * 64 - 1], 0x6B);
}

TEST_F(QipcCacheTest, WriteContinuingAFullQueuedLineGetsALineOfItsOwn) {
    std::vector<uint8_t> data(4 * 64, 0x5A);
    ops_->copy_in(ctx_, kSlots, 2, data.data(), data.size());  // fills [2, 6)
    ASSERT_EQ(cache_->queued, 1u);
    ASSERT_EQ(cache_->queue[0].line->count, 4u);
    uint8_t* next = map_write(kSlots, 6);
    // The queued line is full but free lines remain, so the block must get a real line and not the
    // scratch area used for refused requests.
    ASSERT_NE(next, cache_->scratch);
    next[0] = 0x42;
    ASSERT_EQ(cache_->queued, 2u);
    EXPECT_EQ(cache_->queue[1].line->first, 6u);
    EXPECT_EQ(cache_->queue[1].line->count, 1u);
    ops_->notify(ctx_);
    EXPECT_EQ(written_blocks(), (std::vector<uint64_t>{2, 6}));  // one transfer per line
    EXPECT_EQ(target_.memory[0x1000 + 6 * 64], 0x42);
}

TEST_F(QipcCacheTest, NoFreeLineWritesBackTheWholeQueue) {
    for (uint32_t i = 0; i < 6; ++i) {
        map_write(kSlots, 2 + 8 * i);
        ops_->unpin_all(ctx_);
    }
    EXPECT_EQ(cache_->queued, 6u);
    EXPECT_TRUE(written_blocks().empty());
    // All six lines hold queued writes, so the seventh write first sends them out in queue order
    // and is then the only entry left.
    map_write(kSlots, 60);
    EXPECT_EQ(written_blocks(), (std::vector<uint64_t>{2, 10, 18, 26, 34, 42}));
    EXPECT_EQ(cache_->queued, 1u);
}

TEST_F(QipcCacheTest, KeptLineSurvivesWriteBack) {
    ops_->keep_write(ctx_, kWords, 0)[0] = 9;
    ops_->unpin_and_flush(ctx_, kWords);
    const qipc_cache_line* line = nullptr;
    // The flush has emptied the queue, so the line has to be found by its window.
    for (uint32_t i = 0; i < cache_->line_count; ++i) {
        if (cache_->lines[i].window == QIPC_WINDOW_WRITE) {
            line = &cache_->lines[i];
        }
    }
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->state & (QIPC_LINE_KEPT | QIPC_LINE_VALID), QIPC_LINE_KEPT | QIPC_LINE_VALID);
    // Writing again reuses the image: the other byte is still there.
    map_write(kWords, 0)[4] = 7;
    ops_->unpin_and_flush(ctx_, kWords);
    EXPECT_EQ(target_.memory[0x1000], 9);
    EXPECT_EQ(target_.memory[0x1000 + 4], 7);
}

TEST_F(QipcCacheTest, FailedWriteIsStickyAndStopsAllAccess) {
    target_.fail_writes_after = 0;
    map_write(kSlots, 2)[0] = 1;
    map_write(kWords, 0)[0] = 2;
    ops_->unpin_and_flush(ctx_, kWords);
    EXPECT_FALSE(ops_->access_ok(ctx_));
    EXPECT_EQ(cache_->queued, 2u);  // the failed entry and those after stay
    int reads = target_.reads;
    uint8_t* scratch = cache_->scratch;
    EXPECT_EQ(map_read(kSlots, 2, 1), scratch);
    EXPECT_EQ(map_write(kSlots, 4), scratch);
    EXPECT_EQ(target_.reads, reads);
    // Taking the error is what reopens the cache: the first call returns and clears it, the second
    // finds none.
    EXPECT_EQ(qipc_cache_take_error(cache_), QIPC_ERR_ACCESS);
    EXPECT_EQ(qipc_cache_take_error(cache_), QIPC_OK);
    EXPECT_TRUE(ops_->access_ok(ctx_));
}

TEST_F(QipcCacheTest, OutOfWindowRequestsAnswerScratch) {
    struct Row {
        int line;
        bool write;
        uint32_t block;
        uint32_t count;
    };
    const Row rows[] = {
        {__LINE__, false, 64, 1},
        {__LINE__, false, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {__LINE__, true, 64, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        uint8_t* p = row.write ? map_write(kSlots, row.block) : map_read(kSlots, row.block, row.count);
        EXPECT_EQ(p, cache_->scratch);
        // Taking the error also clears it, so the next row fails by its own request and not
        // through the sticky error.
        EXPECT_EQ(qipc_cache_take_error(cache_), QIPC_ERR_ACCESS);
    }
    // A copy running past the window's end copies the part inside and then
    // fails; nothing beyond the window is read.
    uint8_t out[4 * 64];
    std::memset(out, 0, sizeof out);
    // Blocks 62 to 65 are asked for and the window ends after 63. The write window follows
    // directly in memory, where block 64 holds the value 64, so an overrun would show at out[128].
    ops_->copy_out(ctx_, kSlots, 62, out, sizeof out, 4);
    EXPECT_EQ(out[64], 63);
    EXPECT_EQ(out[128], 0);
    EXPECT_EQ(qipc_cache_take_error(cache_), QIPC_ERR_ACCESS);
    // Block 2 is inside the window, but a count of zero names no block to answer with.
    EXPECT_EQ(map_read(kSlots, 2, 0), cache_->scratch);
}

TEST(QipcCacheCreateTest, ArgumentsAndDestroyThroughTable) {
    FakeTarget target(kBase, 0x2000);
    qipc_cache_host host = target.host();
    qipc_cache* cache = nullptr;
    EXPECT_EQ(qipc_cache_create(nullptr, 0, 0x400, 0, 0x400, 0x1000, &cache), QIPC_ERR_ARGUMENT);
    EXPECT_EQ(qipc_cache_create(&host, 0, 0x400, 0, 0x400, 0x1000, nullptr), QIPC_ERR_ARGUMENT);
    // With the proxy's figures a line holds 192 blocks.
    ASSERT_EQ(qipc_cache_create(&host, kReadWindow, 0x1000, kWriteWindow, 0x1000, 0x100000, &cache), QIPC_OK);
    // A sixth of 0x100000 bytes would be 2730 blocks, so the cache size is not what limits the
    // line here.
    EXPECT_EQ(cache->lines[0].capacity, 192u);
    cache->flags |= QIPC_CACHE_KEPT;
    const qipc_access_ops* ops = qipc_cache_access_ops(cache);
    // With the kept flag set, destroy closes the host but leaves the memory, so the cache can
    // still be passed to qipc_cache_free.
    ops->destroy(ops->context);
    EXPECT_EQ(target.closed, 1);
    EXPECT_GT(target.allocations, 0);  // kept: the owner frees it
    qipc_cache_free(cache);
    EXPECT_EQ(target.allocations, 0);
}

}  // namespace
