/*
 * Exercises the regbuf functions from allocation through byte access, text parsing, number access
 * and copying, then the helpers that reverse bytes inside array elements. The usual path is to
 * build an OwnedRegbuf from literal bytes and an order, make a call, then compare the return code,
 * the stored bytes and byte_order, because a call may change the order along with the contents.
 * Table-driven cases trace their source line, so a failure names its row. Expected numbers for the
 * long decimal texts come from 128-bit arithmetic and not from the code under test.
 */
#include "dbserv/infint/regbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbserv/infint/owned_regbuf.h"
#include "support/take_string.h"

namespace {

// Decimal text of a 128-bit number, written independently of the parser.
std::string decimal(unsigned __int128 v) {
    // The do-while yields "0" for zero, where a plain while would yield an empty text. Digits come
    // off lowest first, so each goes in front: 258 grows as 8, 58, 258.
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

TEST(RegbufAlloc, ZeroFilledLeastSignificantFirstAndFreedToEmpty) {
    regbuf rb;
    // Set to the other order beforehand, so that the check below shows the allocation itself
    // resetting it.
    rb.byte_order = REGBUF_MSB_FIRST;
    ASSERT_EQ(regbuf_alloc(&rb, 16), 1);
    EXPECT_EQ(rb.length, 16u);
    EXPECT_EQ(rb.byte_order, REGBUF_LSB_FIRST);
    EXPECT_EQ(Bytes(rb.data, rb.data + 16), Bytes(16, 0));
    regbuf_free(&rb);
    EXPECT_EQ(rb.length, 0u);
    EXPECT_EQ(rb.data, nullptr);
    regbuf_free(&rb);  // a second release finds nothing to free

    // A zero length counts as a successful allocation, and a released regbuf can be allocated
    // again.
    ASSERT_EQ(regbuf_alloc(&rb, 0), 1);
    EXPECT_EQ(rb.length, 0u);
    regbuf_free(&rb);
    EXPECT_EQ(regbuf_alloc(nullptr, 4), 0);
}

TEST(RegbufPutGet, CopiesOnlyWithinTheLength) {
    struct Case {
        int line;
        uint32_t index;
        uint32_t n;
        int answer;
    };
    // A copy is allowed when index + n is at most 4. An empty copy at index 4 therefore passes and
    // one at 5 fails. UINT32_MAX + 2 would wrap to 1 and look valid in a 32-bit sum.
    const Case cases[] = {
        {__LINE__, 0, 4, 1},          {__LINE__, 2, 2, 1},  {__LINE__, 4, 0, 1},
        {__LINE__, 3, 2, 0},          {__LINE__, 5, 0, 0},  {__LINE__, 0, 5, 0},
        {__LINE__, UINT32_MAX, 2, 0},  // index + n wraps in 32 bits
        {__LINE__, 2, UINT32_MAX, 0},
    };
    const uint8_t src[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OwnedRegbuf b({1, 2, 3, 4}, REGBUF_LSB_FIRST);
        ASSERT_EQ(regbuf_put(&b.rb, c.index, src, c.n), c.answer);
        Bytes want = {1, 2, 3, 4};
        if (c.answer) std::memcpy(want.data() + c.index, src, c.n);
        // A refused put must leave all four bytes alone; copying the part that fits would fail
        // here.
        EXPECT_EQ(b.bytes(), want);

        uint8_t out[8] = {};
        ASSERT_EQ(regbuf_get(&b.rb, c.index, out, c.n), c.answer);
        if (c.answer) EXPECT_EQ(std::memcmp(out, b.rb.data + c.index, c.n), 0);
        else EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    }
    EXPECT_EQ(regbuf_put(nullptr, 0, src, 1), 0);
    OwnedRegbuf b({1, 2}, REGBUF_LSB_FIRST);
    EXPECT_EQ(regbuf_put(&b.rb, 0, nullptr, 1), 0);
    EXPECT_EQ(regbuf_get(&b.rb, 0, nullptr, 1), 0);
}

TEST(RegbufBytes, ByteNCountsFromTheLeastSignificantEndInEitherOrder) {
    OwnedRegbuf lsb({0, 0, 0}, REGBUF_LSB_FIRST);
    OwnedRegbuf msb({0, 0, 0}, REGBUF_MSB_FIRST);
    // The same calls must build the number 0xab0001 in both regbufs. Byte 2 is data[2] in one and
    // data[0] in the other, and the hex text starts at the most significant end either way.
    for (OwnedRegbuf* b : {&lsb, &msb}) {
        EXPECT_EQ(regbuf_set_byte(&b->rb, 0, 0x01), 1);
        EXPECT_EQ(regbuf_set_byte(&b->rb, 2, 0xab), 1);
        EXPECT_EQ(regbuf_set_byte(&b->rb, 3, 0xff), 0);
        EXPECT_EQ(take_string(regbuf_to_hex(&b->rb)), "ab0001");
    }
    EXPECT_EQ(lsb.bytes(), (Bytes{0x01, 0, 0xab}));
    EXPECT_EQ(msb.bytes(), (Bytes{0xab, 0, 0x01}));

    // An empty regbuf and a null pointer give different texts, so a caller can tell them apart.
    OwnedRegbuf empty;
    EXPECT_EQ(take_string(regbuf_to_hex(&empty.rb)), "");
    EXPECT_EQ(take_string(regbuf_to_hex(nullptr)), "<NULL>");
}

TEST(RegbufParse, TextsIntoRegbufsOfEitherOrder) {
    struct Case {
        int line;
        Bytes start;  // data[] before the parse
        int32_t order;
        const char* text;
        int base;
        int answer;
        Bytes data;  // data[] afterwards
        // Kept apart from the starting order because a decimal parse can change it.
        int32_t order_after;
    };
    const int32_t L = REGBUF_LSB_FIRST, M = REGBUF_MSB_FIRST;
    Bytes zero16(16, 0);
    Bytes one16 = zero16;
    one16[0] = 1;
    // A 0x prefix wins over the base, so "0XaBcD" is hex even with base 10, and base 0 without a
    // prefix means decimal. Hex text is taken in digit pairs from its end, while decimal text
    // builds up from its start: "12a" fails but leaves 12 behind. For 258 in the other order,
    // {0xee, 0, 0, 0} is first turned to {0, 0, 0, 0xee}, then 0x0102 lands in the two low bytes.
    const Case cases[] = {
        {__LINE__, zero16, L, "0x1", 0, 1, one16, L},
        {__LINE__, {0, 0, 0, 0}, L, "0x123", 0, 1, {0x23, 0x01, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "0XaBcD", 10, 1, {0xcd, 0xab, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "beef", 16, 1, {0xef, 0xbe, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "0xbeef", 16, 1, {0xef, 0xbe, 0, 0}, L},
        // Bytes beyond the length are dropped, the rest keep their contents.
        {__LINE__, {0, 0}, L, "0x123456", 0, 1, {0x56, 0x34}, L},
        {__LINE__, {9, 9, 9, 9}, L, "0x12", 0, 1, {0x12, 9, 9, 9}, L},
        {__LINE__, {0, 0, 0, 0}, M, "0x1234", 0, 1, {0, 0, 0x12, 0x34}, M},
        // A bad digit: bytes already taken from the end stay written.
        {__LINE__, {0, 0, 0, 0}, L, "0x1g3456", 0, 0, {0x56, 0x34, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "0x", 0, 0, {0, 0, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "0x 1", 0, 0, {0, 0, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "", 16, 0, {0, 0, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "1234", 10, 1, {0xd2, 0x04, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "1234", 0, 1, {0xd2, 0x04, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "00000000001", 8, 1, {1, 0, 0, 0}, L},
        {__LINE__, {0xff, 0xff, 0xff, 0xff}, L, "7", 10, 1, {7, 0xff, 0xff, 0xff}, L},
        {__LINE__, {0, 0}, L, "65537", 10, 1, {1, 0}, L},
        {__LINE__, {0}, L, "256", 10, 1, {0}, L},
        // Decimal turns the regbuf to least-significant-first first.
        {__LINE__, {0xee, 0, 0, 0}, M, "258", 10, 1, {0x02, 0x01, 0, 0xee}, L},
        {__LINE__, {0, 0, 0, 0}, L, "-1", 10, 0, {0, 0, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "12a", 10, 0, {12, 0, 0, 0}, L},
        {__LINE__, {0, 0, 0, 0}, L, "", 10, 0, {0, 0, 0, 0}, L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OwnedRegbuf b(c.start, c.order);
        EXPECT_EQ(regbuf_parse(&b.rb, c.text, c.base), c.answer);
        // Checked for failed parses too, since they do not restore the old contents.
        EXPECT_EQ(b.bytes(), c.data);
        EXPECT_EQ(b.rb.byte_order, c.order_after);
    }
    OwnedRegbuf b({0}, REGBUF_LSB_FIRST);
    EXPECT_EQ(regbuf_parse(&b.rb, nullptr, 16), 0);
    EXPECT_EQ(regbuf_parse(nullptr, "0x1", 16), 0);
}

// Decimal texts of 128-bit numbers land as the number modulo the regbuf's
// size, whatever the number of digit pairs.
TEST(RegbufParse, DecimalMatchesA128BitReference) {
    std::vector<unsigned __int128> values = {0, 9, 10, 99, 100, 255, 256, 65535, 1000000007};
    values.push_back(~static_cast<unsigned __int128>(0));
    values.push_back(static_cast<unsigned __int128>(1) << 64);
    values.push_back((static_cast<unsigned __int128>(1) << 64) - 1);
    // A fixed seed gives the same values on every run. The right shift grows from 0 to 126 bits,
    // so the numbers range from full width down to two bits.
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 64; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        unsigned __int128 v = static_cast<unsigned __int128>(s) << 64 | (s ^ (s >> 29));
        values.push_back(v >> (i * 2));
    }
    for (unsigned __int128 v : values) {
        std::string text = decimal(v);
        SCOPED_TRACE(text);
        for (size_t n : {1u, 3u, 8u, 16u, 20u}) {
            OwnedRegbuf b(Bytes(n, 0), REGBUF_LSB_FIRST);
            ASSERT_EQ(regbuf_parse(&b.rb, text.c_str(), 10), 1);
            // One byte keeps v & 0xff, so 256 becomes 0. From 16 bytes up v is used whole, because
            // shifting a 128-bit value by 128 is undefined; le_bytes fills the rest of the 20-byte
            // case with zeros.
            unsigned __int128 want = n >= 16 ? v : v & ((static_cast<unsigned __int128>(1) << (8 * n)) - 1);
            EXPECT_EQ(b.bytes(), le_bytes(want, n));
        }
    }
}

TEST(RegbufNumbers, ReadersAndWritersBringTheRegbufToLeastSignificantFirst) {
    OwnedRegbuf two({0x34, 0x12}, REGBUF_LSB_FIRST);
    uint64_t v = 0;
    ASSERT_EQ(regbuf_get_u64(&two.rb, &v), 1);
    EXPECT_EQ(v, 0x1234u);

    // Reading is not neutral: the stored bytes are reversed in place and the order changes with
    // them, while the value stays 0x010203.
    OwnedRegbuf msb({0x01, 0x02, 0x03}, REGBUF_MSB_FIRST);
    ASSERT_EQ(regbuf_get_u64(&msb.rb, &v), 1);
    EXPECT_EQ(v, 0x010203u);
    EXPECT_EQ(msb.rb.byte_order, REGBUF_LSB_FIRST);
    EXPECT_EQ(msb.bytes(), (Bytes{0x03, 0x02, 0x01}));

    // A longer regbuf is no error; the low eight bytes are read and 9 and 10 are ignored.
    OwnedRegbuf ten({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, REGBUF_LSB_FIRST);
    ASSERT_EQ(regbuf_get_u64(&ten.rb, &v), 1);
    EXPECT_EQ(v, 0x0807060504030201u);
    EXPECT_EQ(regbuf_get_u64(&ten.rb, nullptr), 0);

    // The flip comes before the write: the bytes become {ee, dd, cc, bb, aa}, then the low four
    // are replaced. The surviving byte is therefore 0xaa and not 0xee.
    OwnedRegbuf word({0xaa, 0xbb, 0xcc, 0xdd, 0xee}, REGBUF_MSB_FIRST);
    ASSERT_EQ(regbuf_set_u32(&word.rb, 0x11223344), 1);
    EXPECT_EQ(word.rb.byte_order, REGBUF_LSB_FIRST);
    EXPECT_EQ(word.bytes(), (Bytes{0x44, 0x33, 0x22, 0x11, 0xaa}));
    // With two bytes of room the upper half, 0x1122, is dropped and the call still succeeds.
    ASSERT_EQ(regbuf_set_u32(&two.rb, 0x11223344), 1);
    EXPECT_EQ(two.bytes(), (Bytes{0x44, 0x33}));
    EXPECT_EQ(regbuf_set_u32(nullptr, 1), 0);
}

TEST(RegbufNumbers, SetBytesFillsShortRegbufsAndZeroesLongOnes) {
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    OwnedRegbuf shortb({9, 9, 9}, REGBUF_MSB_FIRST);
    ASSERT_EQ(regbuf_set_bytes(&shortb.rb, src), 1);
    EXPECT_EQ(shortb.bytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(shortb.rb.byte_order, REGBUF_LSB_FIRST);

    // Unlike regbuf_set_u32, which keeps the bytes above the number, this zeroes what lies past
    // the eight source bytes.
    OwnedRegbuf longb(Bytes(12, 9), REGBUF_MSB_FIRST);
    ASSERT_EQ(regbuf_set_bytes(&longb.rb, src), 1);
    EXPECT_EQ(longb.bytes(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    EXPECT_EQ(regbuf_set_bytes(&longb.rb, nullptr), 0);
}

TEST(RegbufCopies, FlipCopyAndDupKeepTheValue) {
    OwnedRegbuf a({1, 2, 3}, REGBUF_LSB_FIRST);
    // Bytes and order change together, so the number stays 0x030201, as the hex text confirms.
    ASSERT_EQ(regbuf_flip_order(&a.rb), 1);
    EXPECT_EQ(a.bytes(), (Bytes{3, 2, 1}));
    EXPECT_EQ(a.rb.byte_order, REGBUF_MSB_FIRST);
    EXPECT_EQ(take_string(regbuf_to_hex(&a.rb)), "030201");
    EXPECT_EQ(regbuf_flip_order(nullptr), 0);

    // The copy needs room for the whole source; when refused, neither the bytes nor the order
    // change.
    OwnedRegbuf shorter({7, 7}, REGBUF_LSB_FIRST);
    EXPECT_EQ(regbuf_copy(&shorter.rb, &a.rb), 0);
    EXPECT_EQ(shorter.bytes(), (Bytes{7, 7}));
    EXPECT_EQ(shorter.rb.byte_order, REGBUF_LSB_FIRST);

    // The copy starts at data[0] and takes over the source's order, while the byte past the
    // source's length keeps its 7.
    OwnedRegbuf longer({7, 7, 7, 7}, REGBUF_LSB_FIRST);
    ASSERT_EQ(regbuf_copy(&longer.rb, &a.rb), 1);
    EXPECT_EQ(longer.bytes(), (Bytes{3, 2, 1, 7}));
    EXPECT_EQ(longer.rb.byte_order, REGBUF_MSB_FIRST);

    // The duplicate starts empty because regbuf_dup gives it storage of its own, which the
    // clearing of the source below must not reach.
    OwnedRegbuf dup;
    ASSERT_EQ(regbuf_dup(&dup.rb, &a.rb), 1);
    EXPECT_NE(dup.rb.data, a.rb.data);
    EXPECT_EQ(dup.bytes(), a.bytes());
    EXPECT_EQ(dup.rb.byte_order, REGBUF_MSB_FIRST);
    regbuf_clear(&a.rb);
    EXPECT_EQ(a.bytes(), (Bytes{0, 0, 0}));
    EXPECT_EQ(dup.bytes(), (Bytes{3, 2, 1}));
}

TEST(SwapBytes, ReversesEachElement) {
    struct Case {
        int line;
        uint32_t count;
        uint32_t size;
        Bytes want;
    };
    // Bytes past count * size must stay put: 2 elements of 4 leave 9 and 10 alone. One-byte
    // elements, no elements and zero-sized elements change nothing.
    const Case cases[] = {
        {__LINE__, 2, 4, {4, 3, 2, 1, 8, 7, 6, 5, 9, 10}},
        {__LINE__, 5, 2, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9}},
        {__LINE__, 1, 8, {8, 7, 6, 5, 4, 3, 2, 1, 9, 10}},
        {__LINE__, 3, 3, {3, 2, 1, 6, 5, 4, 9, 8, 7, 10}},
        {__LINE__, 10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {__LINE__, 0, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {__LINE__, 4, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        swap_bytes_in_elements(data.data(), c.count, c.size);
        EXPECT_EQ(data, c.want);
    }
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    swap_bytes_in_shorts(data.data(), 1);
    swap_bytes_in_words(data.data() + 4, 1);
    EXPECT_EQ(data, (Bytes{2, 1, 3, 4, 8, 7, 6, 5}));
    // Reverses all eight bytes left by the two calls above, so {2, 1, 3, 4, 8, 7, 6, 5} is read
    // backwards.
    swap_bytes_in_doublewords(data.data(), 1);
    EXPECT_EQ(data, (Bytes{5, 6, 7, 8, 4, 3, 1, 2}));
    // A null pointer with a non-zero count must simply return; getting past this line is the
    // check.
    swap_bytes_in_elements(nullptr, 4, 4);
}

}  // namespace
