#include "shared/stp_transport/stp_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "shared/gen_memory.h"
#include "stp_test_util.h"

namespace {

uint8_t* new_storage(int64_t size) { return static_cast<uint8_t*>(gen_malloc_hook(static_cast<uint64_t>(size), 1)); }

// Which blocks are kept and which one a take answers: large blocks only,
// the smallest that fits, a larger block pushing out the smallest kept
// when the slots are full. Blocks not kept are freed (the leak checker of
// the sanitizer build sees any that is lost).
TEST(STPKeptStorage, KeepsLargeBlocksAndAnswersTheSmallestThatFits) {
    struct Take {
        int64_t size;
        int given;  // index into the gives, -1 for none
    };
    struct Case {
        int line;
        std::vector<int64_t> gives;
        std::vector<Take> takes;
    };
    const int64_t lo = kStpKeptMinBytes;
    const int64_t hi = kStpKeptMaxBytes;
    const Case cases[] = {
        {__LINE__, {lo, 4 * lo}, {{lo + 1, 1}, {1, 0}, {0, -1}}},
        {__LINE__, {4 * lo, lo}, {{0, 1}, {0, 0}, {0, -1}}},
        {__LINE__, {lo - 1, hi + 1}, {{0, -1}}},
        {__LINE__, {hi}, {{hi + 1, -1}, {hi, 0}}},
        // Full: the larger newcomer replaces the smallest.
        {__LINE__, {lo, 2 * lo, 4 * lo}, {{0, 1}, {0, 2}, {0, -1}}},
        // Full: a smaller newcomer is not kept.
        {__LINE__, {2 * lo, 4 * lo, lo}, {{0, 0}, {0, 1}, {0, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        drop_kept_storage();
        std::vector<uint8_t*> given;
        for (int64_t size : c.gives) {
            given.push_back(new_storage(size));
            stp_storage_give(given.back(), size);
        }
        for (const Take& t : c.takes) {
            int64_t capacity = -1;
            uint8_t* got = stp_storage_take(t.size, &capacity);
            if (t.given < 0) {
                EXPECT_EQ(got, nullptr);
                EXPECT_EQ(capacity, -1);
                continue;
            }
            EXPECT_EQ(got, given[static_cast<size_t>(t.given)]);
            EXPECT_EQ(capacity, c.gives[static_cast<size_t>(t.given)]);
            gen_free_hook(got);
        }
    }
    stp_storage_give(nullptr, lo);
    int64_t capacity = 0;
    EXPECT_EQ(stp_storage_take(0, &capacity), nullptr);
}

// A deleted message hands back its storage with its whole size: a received
// packet in larger adopted storage, and an outgoing message grown large.
TEST(STPKeptStorage, DeletedMessagesHandBackTheirStorage) {
    drop_kept_storage();
    const int64_t whole = 3 * kStpKeptMinBytes;
    uint8_t* storage = new_storage(whole);
    const Bytes header = words({44, 8, 1, 2, 2, 0, STP_TYPE_BINARY, 7, 0, 0, 1});
    std::memcpy(storage, header.data(), header.size());
    std::memset(storage + header.size(), 0, 8);
    auto* received = new STPMessage(storage, 44, 8, ByteBuffer::Adopt{}, whole);
    delete received;
    int64_t capacity = 0;
    EXPECT_EQ(stp_storage_take(whole, &capacity), storage);
    EXPECT_EQ(capacity, whole);
    gen_free_hook(storage);

    auto* sent = new STPMessage(1, 2, STP_TYPE_BINARY, 7, 0, 0, 0, 1);
    const std::vector<uint8_t> block(static_cast<size_t>(kStpKeptMinBytes), 1);
    sent->putBytes(5, block.data(), static_cast<int32_t>(block.size()), 1);
    uint8_t* grown = sent->bytes.begin;
    const int64_t grownCapacity = sent->bytes.capacity();
    delete sent;
    EXPECT_EQ(stp_storage_take(0, &capacity), grown);
    EXPECT_EQ(capacity, grownCapacity);
    gen_free_hook(grown);
}

// Each thread keeps its own blocks, and a thread's blocks are freed when
// it ends (the sanitizer build's leak checker sees one that is not).
TEST(STPKeptStorage, EachThreadKeepsItsOwnBlocks) {
    drop_kept_storage();
    uint8_t* mine = new_storage(kStpKeptMinBytes);
    stp_storage_give(mine, kStpKeptMinBytes);
    uint8_t* seenThere = mine;
    std::thread other([&] {
        int64_t capacity = 0;
        seenThere = stp_storage_take(0, &capacity);
        stp_storage_give(new_storage(kStpKeptMinBytes), kStpKeptMinBytes);
    });
    other.join();
    EXPECT_EQ(seenThere, nullptr);
    int64_t capacity = 0;
    EXPECT_EQ(stp_storage_take(0, &capacity), mine);
    EXPECT_EQ(stp_storage_take(0, &capacity), nullptr);
    gen_free_hook(mine);
}

}  // namespace
