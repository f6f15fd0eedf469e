#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_reader.h"

namespace {

// An image with a well-formed header whose pointers are the given
// offsets into the area (wrap_end 0: never wrapped).
std::vector<uint8_t> image_of(const std::vector<uint32_t>& words, uint64_t write, uint64_t wrap_end) {
    ORVEL_LogBlock block{};
    block.ident[0] = 0x12;
    block.ident[1] = 2;
    block.ident[2] = 0x44;
    const uint64_t start = 0x7f0000001000;
    const uint64_t write_at = start + write;
    const uint64_t wrap_at = wrap_end ? start + wrap_end : 0;
    std::memcpy(&block.start, &start, 8);
    std::memcpy(&block.write, &write_at, 8);
    std::memcpy(&block.wrap_end, &wrap_at, 8);
    std::vector<uint8_t> image(sizeof block + words.size() * 4);
    std::memcpy(image.data(), &block, sizeof block);
    if (!words.empty()) std::memcpy(image.data() + sizeof block, words.data(), words.size() * 4);
    return image;
}

TEST(RneReaderTest, DamagedImagesAreRefusedOrCutShort) {
    const std::vector<uint32_t> good = {0x100, 0x6261, 7, 4, 6};  // one integer record
    struct Row {
        int line;
        std::vector<uint32_t> words;
        uint64_t write;
        uint64_t wrap_end;
        int result;
        size_t records;
        bool damaged;
    };
    const Row rows[] = {
        {__LINE__, good, 20, 0, 0, 1, false},
        {__LINE__, good, 24, 0, -1, 0, false},             // write pointer behind the area
        {__LINE__, good, 18, 0, -1, 0, false},             // not on a word
        {__LINE__, good, 20, 40, -1, 0, false},            // wrap end behind the area
        {__LINE__, {0x100, 0x6261, 7, 5, 6}, 20, 0, 0, 0, true},     // name length not whole words
        {__LINE__, {0x100, 0x6261, 7, 400, 6}, 20, 0, 0, 0, true},   // name longer than allowed
        {__LINE__, {0x6261, 7, 4, 6}, 16, 0, 0, 0, true},            // first word missing
        {__LINE__, {0x100, 0x6261, 7, 4, 99}, 20, 0, 0, 0, true},    // unknown code
        {__LINE__, {0x100, 0x61, 0xFFFF0004, 4}, 16, 0, 0, 0, true}, // text longer than allowed
        // Older records behind the write pointer; the cut one ends the walk
        // quietly.
        {__LINE__, {0x100, 0x6261, 7, 4, 6, 0x6261, 7, 4, 6, 0x101, 0x6261, 8, 4, 6}, 20, 56, 0, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::vector<uint8_t> image = image_of(row.words, row.write, row.wrap_end);
        RNEImage out;
        std::string error;
        ASSERT_EQ(rne_read(image.data(), image.size(), &out, &error), row.result);
        if (row.result != 0) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(out.records.size(), row.records);
        EXPECT_EQ(out.damaged, row.damaged);
    }
}

TEST(RneReaderTest, OnlyLogHeadersAreRead) {
    std::vector<uint8_t> image = image_of({}, 0, 0);
    RNEImage out;
    std::string error;
    EXPECT_EQ(rne_read(image.data(), image.size(), &out, &error), 0);
    EXPECT_EQ(rne_read(image.data(), image.size() - 1, &out, &error), -1);
    image[2] = 'E';
    EXPECT_EQ(rne_read(image.data(), image.size(), &out, &error), -1);
    EXPECT_EQ(rne_read(nullptr, 0, &out, &error), -1);
}

}  // namespace
