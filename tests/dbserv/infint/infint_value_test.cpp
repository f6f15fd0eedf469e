// Construction, copies, whole-value setters and the regbuf form of infint.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbserv/infint/infint.h"
#include "dbserv/infint/infint_reference.h"
#include "dbserv/infint/owned_regbuf.h"
#include "dbserv/infint/regbuf.h"
#include "support/take_string.h"

namespace {

using namespace infint_reference;

// The integer type decides the signedness but not the width: 32-bit arguments are extended to 64
// bits, by sign for int32_t and with zeros for uint32_t.
TEST(InfintConstruct, PlainIntegersGiveSixtyFourBitValues) {
    struct Case {
        int line;
        infint value;
        bool is_signed;
        uint64_t low;
        // Expected word(2), the first word above the low 64 bits. It is zero for unsigned 2^63
        // although the top stored bit is set.
        uint32_t fill;
    };
    const Case cases[] = {
        {__LINE__, infint(int32_t{-1}), true, ~0ull, 0xffffffffu},
        {__LINE__, infint(int64_t{-2}), true, ~1ull, 0xffffffffu},
        {__LINE__, infint(int32_t{5}), true, 5, 0},
        {__LINE__, infint(uint32_t{0xffffffffu}), false, 0xffffffffu, 0},
        {__LINE__, infint(uint64_t{1} << 63), false, 1ull << 63, 0},
        {__LINE__, infint(), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.value.getWidth(), 64u);
        EXPECT_EQ(c.value.isSigned(), c.is_signed);
        EXPECT_EQ(c.value.getLow(), c.low);
        EXPECT_EQ(c.value.word(2), c.fill);
    }
}

TEST(InfintConstruct, CopiesAreIndependent) {
    // The upper half puts ones in bits 96 to 99, so this 100-bit signed value is negative and uses
    // words beyond the low part. Copies sharing those words would affect each other.
    infint a = make(100, true, wide(0xf00000000u, 0x1234));
    infint b = a;
    b += 1;
    EXPECT_U128(stored(a), stored(make(100, true, wide(0xf00000000u, 0x1234))));
    EXPECT_U128(stored(b), stored(make(100, true, wide(0xf00000000u, 0x1235))));
    infint c(int32_t{7});
    // Assignment takes over width and signedness as well as the bits, here replacing a 64-bit
    // value with a 100-bit one.
    c = a;
    EXPECT_EQ(c.getWidth(), 100u);
    EXPECT_TRUE(c.isSigned());
    EXPECT_U128(stored(c), stored(a));
    infint& same = c;
    // Assigning a value to itself must keep its words, which fails if the old storage is dropped
    // before it is copied.
    c = same;
    EXPECT_U128(stored(c), stored(a));
}

TEST(InfintConstruct, ClearFillSignAndAssign) {
    infint negative = make(96, true, ~static_cast<u128>(4));
    infint r = negative;
    // fillSign overwrites the whole value with its sign, so -5 becomes -1.
    r.fillSign();
    EXPECT_U128(stored(r), expect_stored(96, ~static_cast<u128>(0)));
    r.clear();
    EXPECT_U128(stored(r), 0);
    r.fillSign();  // the cleared value is no longer negative
    EXPECT_U128(stored(r), 0);

    r = negative;
    // The second argument fills the words above the low 64 bits; at width 96 there is just one.
    r.assign(0x1234, 0xabcdef01u);
    EXPECT_U128(stored(r), wide(0xabcdef01u, 0x1234));
    r = make(72, false, 0);
    r.assign(1, 0xffffffffu);  // above 64 bits the fill is stored as given
    EXPECT_EQ(r.word(2), 0xffffffffu);
    infint narrow = make(8, true, 0);
    narrow.assign(0x180, 0);  // at 64 bits or less the value is normalised
    // Cut to 8 bits, 0x180 leaves 0x80, whose top bit is the sign, so ones fill the rest of the
    // low part.
    EXPECT_EQ(narrow.getLow(), ~0x7full);
}

// The value's bytes, least significant first, read from and written to
// regbufs of every whole-byte width.
TEST(InfintRegbuf, RoundTripsThroughBytes) {
    for_each_value([](uint32_t width, bool, u128 c, const infint& v) {
        // A regbuf has a length in whole bytes, so other widths could not come back unchanged.
        if (width % 8 != 0) return;
        OwnedRegbuf b;
        // A bit count of 0 sizes the regbuf from the value's own width.
        ASSERT_EQ(v.toRegbuf(b.rb, 0), 1);
        EXPECT_EQ(b.rb.byte_order, REGBUF_LSB_FIRST);
        EXPECT_EQ(b.bytes(), le_bytes(c & mask_bits(width), width / 8));
        infint back(b.rb);
        EXPECT_EQ(back.getWidth(), width);
        // The bytes carry no sign, so a negative value comes back as the unsigned number with the
        // same bits: -1 at width 8 returns as 255.
        EXPECT_FALSE(back.isSigned());
        EXPECT_U128(stored(back), expect_stored(width, c & mask_bits(width)));
    });
}

TEST(InfintRegbuf, WritesIntoRegbufsOfOtherSizes) {
    struct Case {
        int line;
        infint value;
        int32_t bits;
        Bytes want;
    };
    // The requested bits are rounded up to whole bytes without masking the last one, so 12 bits of
    // 0x11223344 keep all of 0x33. With 0, a 12-bit value takes two bytes.
    const Case cases[] = {
        {__LINE__, infint(int32_t{-2}), 0, Bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {__LINE__, make(32, false, 0x11223344), 0, Bytes{0x44, 0x33, 0x22, 0x11}},
        {__LINE__, make(32, false, 0x11223344), 12, Bytes{0x44, 0x33}},
        {__LINE__, make(12, false, 0xabc), 0, Bytes{0xbc, 0x0a}},
        // At 64 bits or less only the low part's 8 bytes are written.
        {__LINE__, infint(int64_t{-1}), 96, Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        // A wider value is extended by its sign fill.
        {__LINE__, make(72, true, ~static_cast<u128>(0x100)), 104,
         Bytes{0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {__LINE__, make(128, false, wide(0x0102030405060708u, 0x090a0b0c0d0e0f10u)), 72,
         Bytes{0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OwnedRegbuf b;
        ASSERT_EQ(c.value.toRegbuf(b.rb, c.bits), 1);
        EXPECT_EQ(b.bytes(), c.want);
    }
}

TEST(InfintRegbuf, NegativeBitsKeepTheRegbufAndSetItsOrder) {
    OwnedRegbuf narrow(Bytes(6, 0x55), REGBUF_MSB_FIRST);
    // With -1 the length stays at 6 bytes, so the two most significant bytes of the value are
    // dropped and the old contents are overwritten.
    ASSERT_EQ(make(64, false, 0x0102030405060708u).toRegbuf(narrow.rb, -1), 1);
    EXPECT_EQ(narrow.bytes(), (Bytes{8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(narrow.rb.byte_order, REGBUF_LSB_FIRST);

    OwnedRegbuf wide_rb(Bytes(10, 0x55), REGBUF_MSB_FIRST);
    ASSERT_EQ(make(96, false, wide(0xaabbccdd, 0x0102030405060708u)).toRegbuf(wide_rb.rb, -1), 1);
    // The low 8 bytes come first, then as much of the upper word as fits: two bytes of 0xaabbccdd,
    // lowest first.
    EXPECT_EQ(wide_rb.bytes(), (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xdd, 0xcc}));
    EXPECT_EQ(wide_rb.rb.byte_order, REGBUF_LSB_FIRST);
    uint64_t low = 0;
    // The read by value relies on the order set by toRegbuf. With the earlier order it would start
    // from the other end.
    ASSERT_EQ(regbuf_get_u64(&wide_rb.rb, &low), 1);
    EXPECT_EQ(low, 0x0102030405060708u);

    regbuf broken;  // a length without bytes cannot be written
    broken.length = 16;
    // Tried at width 128 and at width 64, so values with and without upper words both report the
    // failure.
    EXPECT_EQ(make(128, false, 1).toRegbuf(broken, -1), 0);
    EXPECT_EQ(infint(uint64_t{1}).toRegbuf(broken, -1), 0);
}

TEST(InfintRegbuf, ReadingReplacesWidthAndSignedness) {
    // A big-endian regbuf is read by value and left least significant first.
    OwnedRegbuf msb({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, REGBUF_MSB_FIRST);
    // Starts out signed and negative, so that a leftover sign or fill would be seen after the
    // read.
    infint v(int32_t{-1});
    ASSERT_EQ(v.fromRegbuf(msb.rb), 1);
    EXPECT_EQ(v.getWidth(), 72u);
    EXPECT_FALSE(v.isSigned());
    EXPECT_U128(stored(v), wide(0x01, 0x0203040506070809u));
    EXPECT_EQ(msb.rb.byte_order, REGBUF_LSB_FIRST);

    // A partial top word holds only the regbuf's bytes, even where the value
    // held set bits before.
    infint was_wide = make(128, true, ~static_cast<u128>(0));
    // Nine bytes give a width of 72, of which only one byte falls into word 2. The other three
    // bytes of that word must be cleared.
    OwnedRegbuf nine(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x80}, REGBUF_LSB_FIRST);
    ASSERT_EQ(was_wide.fromRegbuf(nine.rb), 1);
    EXPECT_EQ(was_wide.word(2), 0x80u);
    EXPECT_EQ(was_wide.word(3), 0u);
    // The value is 0x80 * 2^64 + 1, which is above the unsigned 64-bit range.
    EXPECT_EQ(was_wide.upperWordsCompare(false), 0);
    EXPECT_EQ(take_string(was_wide.toHex(nullptr, "_")), "0x80_00000000_00000001");

    OwnedRegbuf two({0x34, 0x12}, REGBUF_LSB_FIRST);
    // Shrinking from 72 to 16 bits must also drop the upper word, which reads as zero fill
    // afterwards.
    ASSERT_EQ(was_wide.fromRegbuf(two.rb), 1);
    EXPECT_EQ(was_wide.getWidth(), 16u);
    EXPECT_EQ(was_wide.getLow(), 0x1234u);
    EXPECT_EQ(was_wide.word(2), 0u);

    OwnedRegbuf empty;
    // No bytes at all is a valid input and gives zero at the smallest width, 1.
    ASSERT_EQ(was_wide.fromRegbuf(empty.rb), 1);
    EXPECT_EQ(was_wide.getWidth(), 1u);
    EXPECT_EQ(was_wide.getLow(), 0u);

    regbuf broken;
    broken.length = 4;
    infint kept(int32_t{-1});
    // A failed read leaves the value, its width and its sign alone, so a caller can go on using
    // it.
    EXPECT_EQ(kept.fromRegbuf(broken), 0);
    EXPECT_EQ(kept.getLow(), ~0ull);
    EXPECT_TRUE(kept.isSigned());
}

// The behaviours the register code leans on, each spelled out.
TEST(InfintEdges, RegisterValueCases) {
    infint byte = make(8, true, 0x80);
    EXPECT_TRUE(byte.isNegative());
    EXPECT_EQ(byte.getLow(), ~0x7full);
    EXPECT_EQ(byte.getBits(0, 8), 0x80u);
    // The upper byte comes from the sign fill, as the value itself ends at bit 7.
    EXPECT_EQ(byte.getBits(0, 16), 0xff80u);

    infint minus = infint(int64_t{-5});
    // Widening adds a word of ones for the negative value, and narrowing back to 64 bits restores
    // the same low part.
    minus.setWidth(96);
    EXPECT_EQ(minus.word(2), 0xffffffffu);
    minus.setWidth(64);
    EXPECT_EQ(minus.getLow(), static_cast<uint64_t>(-5));

    infint carry = make(96, false, 0xffffffffffffffffu);
    carry += 1;
    EXPECT_EQ(carry.getLow(), 0u);
    EXPECT_EQ(carry.word(2), 1u);

    infint borrow = make(96, false, kOne << 64);
    borrow -= 1;
    EXPECT_EQ(borrow.getLow(), ~0ull);
    EXPECT_EQ(borrow.word(2), 0u);

    infint shifted = make(128, false, 0xdeadbeef);
    // A shift by 40 moves one whole word and 8 more bits, so 0xdeadbeef lands in bits 40 to 71 and
    // straddles the boundary at 64.
    shifted <<= 40;
    EXPECT_EQ(shifted.getBits(40, 32), 0xdeadbeefu);
    EXPECT_EQ(shifted.getBits(0, 40), 0u);
    EXPECT_EQ(shifted.getBits(72, 56), 0u);

    infint field = make(128, false, 0);
    // The 8-bit field 0x0f covers bits 60 to 67. Its ones end at bit 63, and the four zeros above
    // must land in the next word.
    field.setBits(0xf, 60, 8);
    EXPECT_U128(stored(field), static_cast<u128>(0xf) << 60);
    infint narrow_field = make(64, false, 0);
    narrow_field.setBits(0xff, 60, 8);
    // At width 64 only the lowest four bits of 0xff still fit; the others are dropped.
    EXPECT_EQ(narrow_field.getLow(), 0xf000000000000000u);

    EXPECT_EQ(make(128, false, kOne << 64).upperWordsCompare(false), 0);
    EXPECT_EQ(make(128, false, (kOne << 64) - 1).upperWordsCompare(false), -1);
}

}  // namespace
