/*
 * Checks how ByteBuffer grows, lays out values, reads them back and handles text. Puts append at
 * writePos and gets consume from readPos, both aligning wider values to their offset, while the At
 * forms work on an offset supplied by the caller. The lowWordFirst flag changes the format: it
 * sets the word order of 64-bit values and puts an element size byte before arrays, so writer and
 * reader must agree on it. Reads that run out of data give zeros or null and leave the cursor at
 * the end. The text tests cover CR folding, line reading and newline expansion.
 */
#include "shared/libcxxutil/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts at begin rather than readPos, so bytes already consumed are included.
Bytes written(const ByteBuffer& b) { return Bytes(b.begin, b.writePos); }

// A buffer holding exactly the given bytes, all unread.
struct Wire {
    // The flag defaults to true, so array data given to a plain Wire has to start with its element
    // size byte, and 64-bit values have the low word first.
    explicit Wire(const Bytes& bytes, bool low_word_first = true)
        : buffer(bytes.data(), static_cast<int>(bytes.size())) {
        buffer.lowWordFirst = low_word_first;
    }
    ByteBuffer buffer;
};

// Frees a block returned by the buffer when the scope ends, even if an ASSERT leaves the test
// early. Do not copy it, as both copies would free the same block.
struct FreeLater {
    void* p;
    ~FreeLater() { gen_free_hook(p); }
};

TEST(ByteBufferGrowth, FirstGrowthAndDoubling) {
    struct Case {
        int line;
        int initial;
        void (*fill)(ByteBuffer&);
        int capacity;
        int write_offset;
    };
    // A put asks for its size plus the worst-case padding: 1 byte for putU8, 3 for putU16, 7 for
    // putU32. Growth from nothing gives that request plus 14, so putU32 ends at 21; later growth
    // gives twice the old capacity plus the request, so 8 becomes 2 * 8 + 7 = 23. A negative
    // initial size behaves like 0: "xy" gives 2 + 14 = 16.
    const Case cases[] = {
        {__LINE__, 0, [](ByteBuffer& b) { b.putU8(1); }, 15, 1},
        {__LINE__, 0, [](ByteBuffer& b) { b.putU32(1); }, 21, 4},
        {__LINE__, 0, [](ByteBuffer& b) { b.putU16(1); }, 17, 2},
        // 15 bytes, then a put that needs 7 more: 2 * 15 + 7.
        {__LINE__, 0, [](ByteBuffer& b) { for (int i = 0; i < 10; ++i) b.putU8(0); b.putU32(1); }, 37, 16},
        // The aligned value would fit at offset 4 of 8, but 7 bytes of room
        // are asked for.
        {__LINE__, 8, [](ByteBuffer& b) { b.putU32(1); b.putU32(2); }, 23, 8},
        {__LINE__, 8, [](ByteBuffer& b) { b.putU8(1); b.putU32(2); }, 8, 8},
        {__LINE__, 0, [](ByteBuffer& b) { b.putString("abc"); }, 21, 8},
        {__LINE__, -5, [](ByteBuffer& b) { b.putText("xy"); }, 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ByteBuffer b(c.initial);
        c.fill(b);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_EQ(b.writeOffset(), c.write_offset);
    }
}

TEST(ByteBufferGrowth, NewStorageIsZeroAndOffsetsSurvive) {
    ByteBuffer b;
    EXPECT_EQ(b.begin, nullptr);
    // Reading before any storage exists must give 0 and not touch the null pointer.
    EXPECT_EQ(b.getU32(), 0u);
    b.putU8(0xAA);
    // Consuming one byte moves the read cursor off 0, so the growth that follows has two different
    // offsets to preserve. Capacity goes from 15 to 31 to 63 on the way to 41 bytes.
    b.getU8();
    for (int i = 0; i < 40; ++i) b.putU8(static_cast<uint8_t>(i));
    EXPECT_EQ(b.readOffset(), 1);
    EXPECT_EQ(b.writeOffset(), 41);
    for (const uint8_t* p = b.writePos; p < b.end; ++p) ASSERT_EQ(*p, 0);
}

// An array put that grows the buffer copies its elements over the new
// storage; the alignment gap before them and everything after them stay
// zero as in any growth.
TEST(ByteBufferGrowth, ArrayPutThatGrowsLeavesTheRestZero) {
    struct Case {
        int line;
        int initial;
        int lead;  // single bytes put before the array
        int count;
        int size;
        bool low_word_first;
    };
    // The rows mix leads that do and do not need padding with both flag settings. Size 3 is an
    // element size the buffer does not know.
    const Case cases[] = {
        {__LINE__, 0, 0, 100, 1, false},   {__LINE__, 8, 3, 1000, 1, false}, {__LINE__, 8, 1, 300, 2, false},
        {__LINE__, 20, 5, 257, 4, false},  {__LINE__, 20, 5, 129, 8, true},  {__LINE__, 20, 2, 65, 8, false},
        {__LINE__, 108, 44, 65536, 1, false}, {__LINE__, 8, 1, 50, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ByteBuffer b(c.initial);
        b.lowWordFirst = c.low_word_first ? 1 : 0;
        for (int i = 0; i < c.lead; ++i) b.putU8(0xEE);
        Bytes elements(static_cast<size_t>(c.count) * static_cast<size_t>(c.size));
        // The pattern varies from byte to byte, so elements copied to the wrong place or in the
        // wrong order are noticed.
        for (size_t i = 0; i < elements.size(); ++i) elements[i] = static_cast<uint8_t>(i * 13 + 1);
        b.putArray(elements.data(), c.count, c.size);
        // Each row has to outgrow its initial capacity, or it would not test growth at all.
        ASSERT_GT(b.capacity(), c.initial);
        // Read back with the same rules; a put's element bytes follow its
        // aligned start, so its length gives where they begin.
        const int64_t bytes = static_cast<int64_t>(c.count) * c.size;
        const int start = static_cast<int>(b.writeOffset() - bytes);
        // With the flag set, the size byte sits right after the lead and is not zero, so the gap
        // begins one later. For lead 5 and size 8, the size byte is at 5, the gap covers 6 and 7,
        // and the elements start at 8.
        const int gapFrom = c.lead + (c.low_word_first ? 1 : 0);
        for (int i = gapFrom; i < start; ++i) ASSERT_EQ(b.begin[i], 0) << i;
        // An unknown element size still takes up count * size bytes, but all of them are zero.
        // There is nothing to read back, so such a row stops at the continue below.
        if (c.size == 3) {
            for (int64_t i = 0; i < bytes; ++i) ASSERT_EQ(b.begin[start + i], 0) << i;
        } else if (c.size != 8 || c.low_word_first) {
            // Eight-byte elements without the flag are stored with their words swapped, so a
            // direct comparison would fail; the read-back below covers them.
            ASSERT_EQ(std::memcmp(b.begin + start, elements.data(), static_cast<size_t>(bytes)), 0);
        }
        for (const uint8_t* p = b.writePos; p < b.end; ++p) ASSERT_EQ(*p, 0) << (p - b.begin);
        Wire back(written(b), c.low_word_first);
        // Skipping the lead puts the reader at the offset where the put began, so both sides work
        // out the same padding.
        back.buffer.setReadOffset(c.lead);
        if (c.size == 3) continue;
        Bytes got(elements.size());
        back.buffer.getArray(got.data(), c.count, c.size);
        EXPECT_EQ(got, elements);
    }
}

TEST(ByteBufferLayout, ExamplesAreByteExact) {
    struct Case {
        int line;
        int start;  // write offset where the put begins
        bool low_word_first;
        void (*put)(ByteBuffer&);
        Bytes expected;  // from offset 0
    };
    // Strings carry a 32-bit length that counts the NUL: null is stored as 0 with nothing after
    // it, "" as 1 and a NUL. "ab" put at offset 1 moves its length to offset 4. Eight-byte values
    // are aligned to 4, not 8. With the flag set, the array put at offset 5 stores its size byte
    // there and its elements from 6; without it, offset 5 is padding and the elements still start
    // at 6.
    const Case cases[] = {
        {__LINE__, 1, false, [](ByteBuffer& b) { b.putString("ab"); },
         {0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}},
        {__LINE__, 0, false, [](ByteBuffer& b) { b.putU64(0x0706050403020100ull); },
         {4, 5, 6, 7, 0, 1, 2, 3}},
        {__LINE__, 0, true, [](ByteBuffer& b) { b.putU64(0x0706050403020100ull); },
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {__LINE__, 5, true, [](ByteBuffer& b) { uint16_t v[] = {1, 2}; b.putArray(v, 2, 2); },
         {0, 0, 0, 0, 0, 2, 1, 0, 2, 0}},
        {__LINE__, 5, false, [](ByteBuffer& b) { uint16_t v[] = {1, 2}; b.putArray(v, 2, 2); },
         {0, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
        {__LINE__, 1, false, [](ByteBuffer& b) { b.putU16(0x0201); }, {0, 0, 1, 2}},
        {__LINE__, 1, false, [](ByteBuffer& b) { b.putU64(1); }, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {__LINE__, 0, false, [](ByteBuffer& b) { b.putString(nullptr); }, {0, 0, 0, 0}},
        {__LINE__, 0, false, [](ByteBuffer& b) { b.putString(""); }, {1, 0, 0, 0, 0}},
        {__LINE__, 2, false, [](ByteBuffer& b) { b.putText("hi"); }, {0, 0, 'h', 'i'}},
        {__LINE__, 0, false, [](ByteBuffer& b) { b.putFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
        {__LINE__, 0, true, [](ByteBuffer& b) { b.putDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {__LINE__, 0, false, [](ByteBuffer& b) { b.putDouble(1.0); }, {0, 0, 0xF0, 0x3F, 0, 0, 0, 0}},
        // The size byte and the pad are there for an empty array as well.
        {__LINE__, 0, true, [](ByteBuffer& b) { b.putArray(nullptr, 0, 4); }, {4, 0, 0, 0}},
        {__LINE__, 0, true, [](ByteBuffer& b) { uint64_t v = 0x1122334455667788ull; b.putCountedArray(&v, 1, 8); },
         {1, 0, 0, 0, 8, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {__LINE__, 0, false, [](ByteBuffer& b) { uint64_t v = 0x1122334455667788ull; b.putCountedArray(&v, 1, 8); },
         {1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        // Unknown element sizes write zeros.
        {__LINE__, 0, false, [](ByteBuffer& b) { const char v[] = "abcdef"; b.putArray(v, 2, 3); }, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // With 64 bytes no row needs to grow, so only layout is tested here.
        ByteBuffer b(64);
        b.lowWordFirst = c.low_word_first;
        b.setWriteOffset(c.start);
        c.put(b);
        EXPECT_EQ(written(b), c.expected);
    }
}

TEST(ByteBufferLayout, SkippedBytesAreNotWritten) {
    ByteBuffer b(16);
    // Filling the storage first shows that a put steps over its alignment gap without writing it.
    // The zeros seen in gaps elsewhere come from the storage, so reused storage keeps its old
    // bytes there.
    std::memset(b.begin, 0xEE, 16);
    b.putU8(1);
    b.putU32(0x04030201);
    EXPECT_EQ(written(b), (Bytes{1, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4}));
}

TEST(ByteBufferLayout, PatchedFieldsAndHeaderInFront) {
    ByteBuffer b;
    int off = 13;
    // Offset 13 is aligned to 16 and four bytes follow, so off ends at 20. The At form enlarges
    // the storage when needed but leaves the write cursor alone, which is why writeOffset() is
    // still 0.
    b.putU32At(&off, 0xAABBCCDD);
    EXPECT_EQ(off, 20);
    EXPECT_EQ(b.writeOffset(), 0);
    EXPECT_GE(b.capacity(), 20);
    EXPECT_EQ(b.begin[16], 0xDD);

    // A body first, then a header of two words written in front of it.
    ByteBuffer m(8);
    // Leaves 8 bytes free for the header. The body has to start exactly where the header will end,
    // since putArrayAt() overwrites whatever is at its offset.
    m.setWriteOffset(8);
    m.putU32(0x55);
    uint32_t header[] = {0x11, 0x22};
    int at = 0;
    // The flag is not set yet, so no size byte is written and two words fill exactly the 8
    // reserved bytes.
    m.putArrayAt(&at, header, 2, 4);
    EXPECT_EQ(at, 8);
    EXPECT_EQ(m.writeOffset(), 12);
    EXPECT_EQ(written(m), (Bytes{0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x55, 0, 0, 0}));

    m.lowWordFirst = 1;
    at = 0;
    m.putU64At(&at, 0x0000000200000001ull);
    // Read as two single words, the value shows its low half first.
    EXPECT_EQ(m.getU32(), 1u);
    EXPECT_EQ(m.getU32(), 2u);
}

TEST(ByteBufferRoundTrip, EveryScalarUnderBothWordOrders) {
    for (int flag = 0; flag < 2; ++flag) {
        SCOPED_TRACE(flag);
        ByteBuffer b;
        b.lowWordFirst = static_cast<uint8_t>(flag);
        // Single bytes between the wider values force padding before them. The data does not say
        // what type comes next, so the gets must follow the same order as the puts.
        b.putU8(0x81);
        b.putU64(0x0123456789ABCDEFull);
        b.putU8(7);
        b.putU16(0xBEEF);
        b.putDouble(-2.5);
        b.putU8(9);
        b.putFloat(3.25f);
        b.putString("text");
        b.putU32(0xFFFFFFFF);
        uint64_t wide[] = {1, 0xFFFFFFFF00000000ull};
        b.putCountedArray(wide, 2, 8);
        EXPECT_EQ(b.getU8(), 0x81);
        EXPECT_EQ(b.getU64(), 0x0123456789ABCDEFull);
        EXPECT_EQ(b.getU8(), 7);
        EXPECT_EQ(b.getU16(), 0xBEEF);
        EXPECT_EQ(b.getDouble(), -2.5);
        EXPECT_EQ(b.getU8(), 9);
        EXPECT_EQ(b.getFloat(), 3.25f);
        char* s = b.getString();
        FreeLater free_s{s};
        EXPECT_STREQ(s, "text");
        EXPECT_EQ(b.getU32(), 0xFFFFFFFFu);
        int n = 0;
        uint64_t* back = static_cast<uint64_t*>(b.getCountedArray(&n, 8));
        FreeLater free_back{back};
        ASSERT_EQ(n, 2);
        EXPECT_EQ(back[0], 1u);
        EXPECT_EQ(back[1], 0xFFFFFFFF00000000ull);
        // Equal cursors prove that the gets skipped the same padding as the puts left.
        EXPECT_EQ(b.readPos, b.writePos);

        // The offset family reads the same data without moving readPos.
        b.setReadOffset(0);
        // Offset 1 lies just past the first byte; it is aligned to 4 and the eight bytes end at
        // 12.
        int off = 1;
        EXPECT_EQ(b.getU64At(&off), 0x0123456789ABCDEFull);
        EXPECT_EQ(off, 12);
        EXPECT_EQ(b.readOffset(), 0);
    }
}

TEST(ByteBufferRead, ShortTailsAndExhaustion) {
    struct Case {
        int line;
        Bytes data;
        int read_offset;
        uint64_t (*get)(ByteBuffer&);
        uint64_t expected;
    };
    auto u16 = [](ByteBuffer& b) -> uint64_t { return b.getU16(); };
    auto u32 = [](ByteBuffer& b) -> uint64_t { return b.getU32(); };
    auto u64 = [](ByteBuffer& b) -> uint64_t { return b.getU64(); };
    // A 32-bit read with fewer than four bytes left falls back to what is there: two bytes are
    // read as a 16-bit value and one as a byte, but three give 0. Alignment comes first, so
    // reading from offset 1 of five bytes moves to 4 and returns 5. A 64-bit read does this for
    // each word: six bytes give 1 as the low word and 2 from the short tail as the high word.
    const Case cases[] = {
        {__LINE__, {0x12}, 0, u16, 0x12},
        {__LINE__, {0, 0x12}, 1, u16, 0},  // aligned to offset 2: nothing left
        {__LINE__, {0x34, 0x12}, 0, u32, 0x1234},
        {__LINE__, {0x56}, 0, u32, 0x56},
        {__LINE__, {1, 2, 3}, 0, u32, 0},
        {__LINE__, {1, 2, 3, 4, 5}, 1, u32, 5},
        {__LINE__, {}, 0, u32, 0},
        {__LINE__, {1, 0, 0, 0, 2, 0}, 0, u64, 0x0000000200000001ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Wire w(c.data);
        w.buffer.setReadOffset(c.read_offset);
        EXPECT_EQ(c.get(w.buffer), c.expected);
        // Even a read that found too little must use up the rest, so a caller looping until the
        // end makes progress.
        EXPECT_EQ(w.buffer.readPos, w.buffer.writePos);
    }
}

TEST(ByteBufferRead, CountedStrings) {
    {
        ByteBuffer b;
        b.putString(nullptr);
        b.putU8(5);
        EXPECT_EQ(b.getString(), nullptr);
        // A null string takes up only its four length bytes.
        EXPECT_EQ(b.readOffset(), 4);
        EXPECT_EQ(b.getU8(), 5);
    }
    {
        // A length running past the data.
        Wire w({9, 0, 0, 0, 'a', 'b', 0});
        EXPECT_EQ(w.buffer.getString(), nullptr);
        EXPECT_EQ(w.buffer.readPos, w.buffer.writePos);
        int off = 0;
        EXPECT_EQ(w.buffer.getStringRefAt(&off), nullptr);
        // On failure the offset form also moves to the end of the data, here 7 bytes.
        EXPECT_EQ(off, 7);
    }
    {
        // Stored bytes without a NUL: the copy is terminated, the in-place
        // form refuses them.
        Wire w({2, 0, 0, 0, 'a', 'b', 2, 0, 0, 0, 'c', 'd'});
        char* s = w.buffer.getString();
        FreeLater free_s{s};
        EXPECT_STREQ(s, "ab");
        EXPECT_EQ(w.buffer.getStringRef(), nullptr);
        EXPECT_EQ(w.buffer.readPos, w.buffer.writePos);
    }
    {
        Wire w({3, 0, 0, 0, 'o', 'k', 0});
        const char* ref = w.buffer.getStringRef();
        // The result points into the buffer's own storage, past the four length bytes. It must not
        // be freed, and it is no longer valid once that storage goes away.
        EXPECT_EQ(ref, reinterpret_cast<const char*>(w.buffer.begin + 4));
        int off = 0;
        char* copy = w.buffer.getStringAt(&off);
        FreeLater free_copy{copy};
        EXPECT_STREQ(copy, "ok");
        EXPECT_EQ(off, 7);
    }
}

TEST(ByteBufferRead, ArrayConversion) {
    struct Case {
        int line;
        Bytes data;  // flag set: starts with the stored element size
        int n;
        int size;
        std::vector<uint64_t> expected;
        int read_offset_after;
    };
    // Elements are converted from the stored size to the wanted one. Narrow ones are
    // zero-extended, so 0xFFFF becomes 0x0000FFFF; wide ones keep their low part, so 0x12345678
    // read as two bytes gives 0x5678. A stored size of 0 consumes just the size byte. When five
    // elements are wanted and three are present, the others are zero, and the stray last byte is
    // consumed without becoming an element.
    const Case cases[] = {
        {__LINE__, {2, 0, 0xFF, 0xFF, 1, 0}, 2, 4, {0x0000FFFF, 1}, 6},
        {__LINE__, {8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, 2, 4, {1, 3}, 20},
        {__LINE__, {8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, 1, 8, {0x0000000200000001ull}, 12},
        {__LINE__, {1, 0xFE, 7}, 2, 8, {0xFE, 7}, 3},
        {__LINE__, {4, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, 1, 2, {0x5678}, 8},
        {__LINE__, {0, 1, 2, 3}, 2, 4, {0, 0}, 1},
        {__LINE__, {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9}, 5, 4, {1, 2, 3, 0, 0}, 17},
        {__LINE__, {}, 2, 2, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Wire w(c.data);
        // The 0xCC fill shows that getArray() itself writes the zeros for missing elements.
        std::vector<uint8_t> out(static_cast<size_t>(c.n * c.size), 0xCC);
        w.buffer.getArray(out.data(), c.n, c.size);
        for (int i = 0; i < c.n; ++i) {
            uint64_t v = 0;
            std::memcpy(&v, out.data() + i * c.size, static_cast<size_t>(c.size));
            EXPECT_EQ(v, c.expected[static_cast<size_t>(i)]) << "element " << i;
        }
        EXPECT_EQ(w.buffer.readOffset(), c.read_offset_after);
    }
}

// Arrays whose stored and wanted element sizes agree are copied whole:
// every element must still sit as the scalar put would write it, and a
// read cut short by the data must keep the whole elements and zero the rest.
TEST(ByteBufferRead, SameSizeArraysMatchTheScalarLayout) {
    struct Case {
        int line;
        int size;
        bool low_word_first;
    };
    const Case cases[] = {
        {__LINE__, 1, false}, {__LINE__, 2, false}, {__LINE__, 4, false}, {__LINE__, 8, false},
        {__LINE__, 1, true},  {__LINE__, 2, true},  {__LINE__, 4, true},  {__LINE__, 8, true},
    };
    constexpr int kCount = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t size = static_cast<size_t>(c.size);
        std::vector<uint64_t> values;
        Bytes elements;
        for (int i = 0; i < kCount; ++i) {
            uint64_t v = 0x0102030405060708ull * static_cast<uint64_t>(i + 1) + 0xF0E0D0C0B0A09080ull;
            // Size 8 has to bypass the mask, because shifting a 64-bit value by 64 bits is
            // undefined.
            values.push_back(c.size == 8 ? v : v & ((1ull << (8 * c.size)) - 1));
            // Takes the lowest bytes of the value from its start in memory, which relies on a
            // little-endian host.
            elements.insert(elements.end(), reinterpret_cast<const uint8_t*>(&values.back()),
                            reinterpret_cast<const uint8_t*>(&values.back()) + size);
        }
        ByteBuffer array;
        ByteBuffer scalars;
        array.lowWordFirst = scalars.lowWordFirst = c.low_word_first;
        array.putArray(elements.data(), kCount, c.size);
        // putArray() adds the size byte itself; the scalar side has to put it by hand to match.
        // The padding after it then comes from the first aligned put.
        if (c.low_word_first) scalars.putU8(static_cast<uint8_t>(c.size));
        for (uint64_t v : values) {
            if (c.size == 1) scalars.putU8(static_cast<uint8_t>(v));
            if (c.size == 2) scalars.putU16(static_cast<uint16_t>(v));
            if (c.size == 4) scalars.putU32(static_cast<uint32_t>(v));
            if (c.size == 8) scalars.putU64(v);
        }
        ASSERT_EQ(written(array), written(scalars));

        Bytes back(elements.size(), 0xCC);
        array.getArray(back.data(), kCount, c.size);
        EXPECT_EQ(back, elements);

        // The last element loses its final byte: four whole ones remain.
        Wire cut(Bytes(array.begin, array.writePos - 1), c.low_word_first);
        Bytes expected(elements.begin(), elements.end() - c.size);
        expected.resize(elements.size(), 0);
        back.assign(elements.size(), 0xCC);
        cut.buffer.getArray(back.data(), kCount, c.size);
        EXPECT_EQ(back, expected);
        EXPECT_EQ(cut.buffer.readPos, cut.buffer.writePos);
    }
}

TEST(ByteBufferRead, CountedArrayIsBoundedByTheData) {
    struct Case {
        int line;
        Bytes data;
        bool low_word_first;
        int size;
        int count;
        std::vector<uint32_t> expected;
    };
    // The stored count cannot be trusted for the allocation. In the third row it is 0x40000000,
    // and times 4 that is 2^32, which would wrap to 0 in 32 bits. Only 11 bytes follow the padding
    // there, enough for one stored 8-byte element, so the count becomes 1.
    const Case cases[] = {
        // A count far beyond the data yields the elements that are there.
        {__LINE__, {0xFF, 0xFF, 0xFF, 0x7F, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, true, 4, 2, {1, 2}},
        {__LINE__, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0}, false, 4, 2, {1, 0}},
        {__LINE__, {0x00, 0x00, 0x00, 0x40, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0}, true, 4, 1, {5}},
        // A stored element size of 0 carries no data.
        {__LINE__, {0xFF, 0xFF, 0xFF, 0xFF, 0}, true, 8, 0, {}},
        {__LINE__, {3, 0, 0, 0}, true, 4, 0, {}},
        {__LINE__, {0, 0, 0, 0}, false, 2, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Wire w(c.data, c.low_word_first);
        // Starting at -1 shows that the call sets the count even when it returns no block.
        int count = -1;
        void* block = w.buffer.getCountedArray(&count, c.size);
        FreeLater free_block{block};
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(block == nullptr, c.count == 0);
        for (int i = 0; i < count; ++i) {
            uint32_t v = 0;
            // Copies four bytes whatever the row's size, so a row that expects elements must use a
            // size of at least 4. The rows with other sizes expect none.
            std::memcpy(&v, static_cast<uint8_t*>(block) + i * c.size, 4);
            EXPECT_EQ(v, c.expected[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(w.buffer.readPos, w.buffer.writePos);
    }

    // An empty counted array still carries its size byte and pad.
    ByteBuffer b;
    b.lowWordFirst = 1;
    b.putCountedArray(nullptr, 0, 8);
    // The count takes offsets 0 to 3, the size byte is at 4 and the padding runs to 8. This marker
    // is read correctly only if the empty array's padding is skipped too.
    b.putU8(0x42);
    int count = -1;
    EXPECT_EQ(b.getCountedArray(&count, 8), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(b.getU8(), 0x42);
}

TEST(ByteBufferCursors, MovesAndClamps) {
    ByteBuffer b(16);
    b.putU32(0x04030201);
    b.putU32(0x08070605);
    // skip() and setReadOffset() return the offset from before the move, hence 0 here and 6 on the
    // next line.
    EXPECT_EQ(b.skip(6), 0);
    EXPECT_EQ(b.skip(100), 6);
    EXPECT_EQ(b.readOffset(), 8);
    b.skip(-100);
    EXPECT_EQ(b.readOffset(), 0);
    EXPECT_EQ(b.setReadOffset(99), 0);
    EXPECT_EQ(b.readPos, b.writePos);
    // Counts back from the current position: 8 - 3 = 5. Going back too far stops at 0.
    b.rewindRead(3);
    EXPECT_EQ(b.readOffset(), 5);
    b.rewindRead(99);
    EXPECT_EQ(b.readOffset(), 0);
    // Moves the write cursor, not the read cursor. It is limited by the capacity of 16, so it can
    // take in bytes beyond those written.
    b.setReadWindow(2);
    EXPECT_EQ(b.writeOffset(), 2);
    b.setReadWindow(99);
    EXPECT_EQ(b.writeOffset(), 16);

    // A read cursor beyond the write cursor means no data.
    b.setWriteOffset(4);
    b.setReadOffset(6);
    EXPECT_EQ(b.getU8(), 0);
    EXPECT_EQ(b.readOffset(), 4);

    ByteBuffer c(8);
    c.putU32(1);
    c.putU32(2);
    c.getU32();
    // The unread second word moves to the front and both cursors follow, so the next get returns
    // 2.
    EXPECT_EQ(c.compact(), 4);
    EXPECT_EQ(c.readOffset(), 0);
    EXPECT_EQ(c.writeOffset(), 4);
    EXPECT_EQ(c.getU32(), 2u);
    c.setWriteOffset(0);
    c.setReadOffset(4);
    c.compact();
    EXPECT_EQ(c.writeOffset(), 0);
    EXPECT_EQ(c.readOffset(), 0);

    ByteBuffer d(4);
    // Moving the write cursor past the end grows the storage by the usual rule: 10 is 6 beyond the
    // capacity of 4. The return value is the old offset.
    EXPECT_EQ(d.setWriteOffset(10), 0);
    EXPECT_EQ(d.capacity(), 2 * 4 + 6);
    EXPECT_EQ(ByteBuffer::fromWireOrder(0x01020304), 0x01020304u);
}

std::string text_of(const ByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.begin), static_cast<size_t>(b.writePos - b.begin));
}

TEST(ByteBufferText, CarriageReturnFoldAcrossChunks) {
    struct Case {
        int line;
        std::vector<std::string> chunks;
        std::string expected;
        bool pending;
    };
    // A CR at the end of a chunk is stored at once and marked pending. If the next chunk begins
    // with a line feed, the CR is taken back; otherwise it stays. With "\r", "\r", "\n" the second
    // chunk settles the first CR as plain text and the third folds the second one, leaving "\r\n".
    const Case cases[] = {
        {__LINE__, {"a\r\nb"}, "a\nb", false},
        {__LINE__, {"x\r", "\ny"}, "x\ny", false},
        {__LINE__, {"x\r", "z"}, "x\rz", false},
        {__LINE__, {"x\r"}, "x\r", true},
        {__LINE__, {"\r\r\n"}, "\r\n", false},
        {__LINE__, {"\r", "\r", "\n"}, "\r\n", false},
        {__LINE__, {"a\rb\r"}, "a\rb\r", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ByteBuffer b;
        for (const std::string& chunk : c.chunks) b.appendOutput(chunk.data(), static_cast<int>(chunk.size()));
        EXPECT_EQ(text_of(b), c.expected);
        EXPECT_EQ(b.pendingCR != 0, c.pending);
    }
}

TEST(ByteBufferText, HeldCarriageReturnAfterCompaction) {
    // The reader takes the partial line with its provisional CR and the
    // buffer is compacted: the fold must not back up before the storage.
    ByteBuffer b;
    b.appendOutput("ab\r", 3);
    // Passing true accepts a last line without an ending. The CR comes back with it, because
    // nothing has yet shown whether a line feed follows.
    char* rest = b.readLine(true);
    FreeLater free_rest{rest};
    EXPECT_STREQ(rest, "ab\r");
    b.compact();
    b.appendOutput("cd", 2);
    EXPECT_EQ(text_of(b), "cd");
    EXPECT_EQ(b.pendingCR, 0);
}

TEST(ByteBufferText, ReadLine) {
    ByteBuffer b;
    b.putText("one\r\ntwo");
    b.putU8(0);
    b.putText("abc");
    std::vector<std::string> lines;
    // Each returned line is a separate block that the caller has to free.
    while (char* line = b.readLine(false)) {
        lines.emplace_back(line);
        gen_free_hook(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "two"}));
    EXPECT_EQ(b.readLine(false), nullptr);
    // A line ends at a line feed or at a NUL, and the ending is consumed: 5 bytes for "one\r\n"
    // and 4 for "two" with its NUL. The unfinished "abc" is not touched while the argument is
    // false.
    EXPECT_EQ(b.readOffset(), 9);
    char* rest = b.readLine(true);
    FreeLater free_rest{rest};
    EXPECT_STREQ(rest, "abc");
    EXPECT_EQ(b.readLine(true), nullptr);
}

TEST(ByteBufferText, ExpandNewlines) {
    ByteBuffer b(4);
    b.putText("a\nb\r\n");
    // The argument is the offset to start from, and the result is the new length: 5 bytes plus one
    // CR for each of two line feeds. A CR already in front of a line feed is not recognised, so
    // running this twice over the same text would add more.
    EXPECT_EQ(b.expandNewlines(1), 7);
    EXPECT_EQ(text_of(b), "a\r\nb\r\r\n");
    // Starting at the end leaves nothing to expand.
    EXPECT_EQ(b.expandNewlines(7), 7);
}

}  // namespace
