// Helpers for the log tests: a fixed time-stamp counter, a fresh log for
// the test thread, and a readable image of a live log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_reader.h"

// The counter every record of the test thread is stamped with.
inline uint64_t g_fake_counter = 0x0000000500000100ull;
inline uint64_t fake_counter() { return g_fake_counter; }

// The block and record area of a live log as one ".rne" image.
inline std::vector<uint8_t> snapshot(ORVEL_Log log) {
    ORVEL_LogBlock* block = ORVEL_BlockOf(log);
    const uint8_t* end = block->wrap_end && block->wrap_end > block->write ? block->wrap_end : block->write;
    std::vector<uint8_t> image(ORVEL_BLOCK_SIZE + static_cast<size_t>(end - block->start));
    std::memcpy(image.data(), block, ORVEL_BLOCK_SIZE);
    std::memcpy(image.data() + ORVEL_BLOCK_SIZE, block->start, static_cast<size_t>(end - block->start));
    return image;
}

inline RNEImage read_image(const std::vector<uint8_t>& bytes) {
    RNEImage image;
    std::string error;
    EXPECT_EQ(rne_read(bytes.data(), bytes.size(), &image, &error), 0) << error;
    return image;
}

// The words written since the last reset, time words included.
inline std::vector<uint32_t> words_of(ORVEL_Log log) {
    ORVEL_LogBlock* block = ORVEL_BlockOf(log);
    std::vector<uint32_t> words(static_cast<size_t>(block->write - block->start) / 4);
    std::memcpy(words.data(), block->start, words.size() * 4);
    return words;
}

// Each test starts with an empty 64 KiB log on its thread, stamped with
// the fake counter.
class FreshLog : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = orvel_counter_hook;
        orvel_counter_hook = fake_counter;
        g_fake_counter = 0x0000000500000100ull;
        ORVEL_SetLogSize(65536);
        log_ = ORVEL_GetThreadLog();
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override { orvel_counter_hook = saved_; }

    // Discards the records of the thread's log.
    void reset() { ORVEL_SetLogSize(65536); }
    RNEImage image() { return read_image(snapshot(log_)); }

    ORVEL_Log log_ = nullptr;

private:
    uint64_t (*saved_)() = nullptr;
};
