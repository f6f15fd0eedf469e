/*
 * Checks the arithmetic, bit, width, comparison and hex operations of infint against a 128-bit
 * integer model. For most tests for_each_value supplies a value v together with its canonical
 * model c. The test applies one operation to a copy of v and the matching one to c, wraps the
 * model with canon where the operation normalises, and cuts it with expect_stored to the bits that
 * width stores. Reading the result through stored also exposes upper words that disagree with the
 * low part. The sequence test differs in that it carries one value and its model through many
 * steps.
 */
#include "dbserv/infint/infint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbserv/infint/infint_reference.h"
#include "support/take_string.h"

namespace {

using namespace infint_reference;

// The other tests build their inputs with make, so a failure here explains failures elsewhere and
// should be looked at first.
TEST(InfintReference, MadeValuesAreNormalised) {
    for_each_value([](uint32_t width, bool is_signed, u128 c, const infint& v) {
        EXPECT_EQ(v.getWidth(), width);
        EXPECT_EQ(v.isSigned(), is_signed);
        EXPECT_EQ(v.isNegative(), canon_negative(is_signed, c));
        // A narrow value still stores 64 bits. Signed 0x80 at width 8 is held as
        // 0xffffffffffffff80, and expect_stored keeps that extension.
        EXPECT_U128(stored(v), expect_stored(width, c));
        // Words beyond the array read as the sign fill.
        EXPECT_EQ(v.word(40), canon_negative(is_signed, c) ? 0xffffffffu : 0u);
    });
}

TEST(InfintArithmetic, AddAndSubtractCarryAndBorrowThroughTheWords) {
    for_each_value([](uint32_t width, bool is_signed, u128 c, const infint& v) {
        for (uint64_t n : kOperands) {
            SCOPED_TRACE(n);
            infint sum = v;
            sum += n;
            // The model adds modulo 2^128 and canon then wraps to the width. Signed 0x7f plus 1 at
            // width 8 becomes 0x80, which reads as -128 with ones above it.
            EXPECT_U128(stored(sum), expect_stored(width, canon(width, is_signed, c + n)));
            EXPECT_EQ(sum.isNegative(), canon_negative(is_signed, canon(width, is_signed, c + n)));
            infint difference = v;
            difference -= n;
            // When n is larger than c the unsigned model wraps below zero, which after canon gives
            // the same bits as a borrow running through the words.
            EXPECT_U128(stored(difference), expect_stored(width, canon(width, is_signed, c - n)));
        }
    });
}

TEST(InfintArithmetic, ShiftsAcrossWordBoundaries) {
    // Covers both sides of each word boundary and counts past the largest width. The low 32 bits
    // of 2^63 are zero, so a count cut to 32 bits would show up as no shift at all.
    const uint64_t counts[] = {0, 1, 4, 31, 32, 33, 40, 63, 64, 65, 95, 96, 100, 127, 128, 129, 1000, 1ull << 63};
    for_each_value([&](uint32_t width, bool is_signed, u128 c, const infint& v) {
        for (uint64_t count : counts) {
            SCOPED_TRACE(count);
            infint left = v;
            left <<= count;
            // The model tests the count first because shifting a 128-bit integer by 128 or more is
            // undefined in C++. For infint such a count is valid and shifts out every bit.
            u128 want_left = count >= width ? 0 : canon(width, is_signed, c << count);
            EXPECT_U128(stored(left), expect_stored(width, want_left));

            infint right = v;
            right >>= count;
            // Once the count reaches the width, only copies of the sign remain: all ones for a
            // negative value, otherwise zero.
            u128 fill = canon_negative(is_signed, c) ? ~static_cast<u128>(0) : 0;
            // Signed values are shifted as s128 so that the sign moves in from the top; the
            // unsigned shift brings in zeros.
            u128 want_right = count >= width    ? fill
                              : is_signed       ? static_cast<u128>(static_cast<s128>(c) >> count)
                                                : c >> count;
            EXPECT_U128(stored(right), expect_stored(width, want_right));
        }
    });
}

// Operations in a row, each on the result of the last, so that a stale
// word in the array shows up in the next shift.
TEST(InfintArithmetic, SequencesMatchTheReference) {
    for (uint32_t width : kWidths) {
        for (bool is_signed : {false, true}) {
            SCOPED_TRACE("width " + std::to_string(width) + (is_signed ? " signed" : " unsigned"));
            u128 c = canon(width, is_signed, wide(0x0123456789abcdefu, 0xfedcba9876543210u));
            infint v = make(width, is_signed, c);
            // The seed depends only on width and signedness, so a failing step can be reproduced
            // exactly.
            uint64_t s = width * 7919u + is_signed;
            for (int step = 0; step < 300; ++step) {
                s = s * 6364136223846793005u + 1442695040888963407u;
                // Bit 16 decides between a full 64-bit operand and one shifted down by up to 63
                // bits, which mixes long carry chains with small changes.
                uint64_t operand = (s >> 16) & 1 ? s : s >> (s & 63);
                // Counts run from 0 to width + 7, so some steps shift the whole value out.
                uint64_t count = (s >> 8) % (width + 8);
                switch (s >> 60 & 3) {
                    case 0: v += operand; c = canon(width, is_signed, c + operand); break;
                    case 1: v -= operand; c = canon(width, is_signed, c - operand); break;
                    case 2:
                        v <<= count;
                        c = count >= width ? 0 : canon(width, is_signed, c << count);
                        break;
                    default:
                        v >>= count;
                        if (count >= width) c = canon_negative(is_signed, c) ? ~static_cast<u128>(0) : 0;
                        else c = is_signed ? static_cast<u128>(static_cast<s128>(c) >> count) : c >> count;
                        break;
                }
                SCOPED_TRACE(step);
                // Stops at the first mismatch, since later steps build on the wrong value and
                // would only add noise.
                ASSERT_EQ(hex128(stored(v)), hex128(expect_stored(width, c)));
            }
        }
    }
}

// And/or with a 64-bit operand keep exactly what the operation gives: no
// renormalisation, so a narrow value may hold bits above its width.
TEST(InfintBitwise, AndOrWithSixtyFourBitOperands) {
    for_each_value([](uint32_t width, bool, u128 c, const infint& v) {
        for (uint64_t n : kOperands) {
            SCOPED_TRACE(n);
            // An unsigned operand counts as zero above bit 63, so and-ing clears the upper words.
            // A negative signed operand counts as ones there, so and-ing leaves them alone and
            // or-ing sets them.
            u128 zext = n;
            u128 sext = static_cast<u128>(static_cast<s128>(static_cast<int64_t>(n)));
            infint r = v;
            r &= n;
            EXPECT_U128(stored(r), expect_stored(width, c & zext));
            r = v;
            r &= static_cast<int64_t>(n);
            EXPECT_U128(stored(r), expect_stored(width, c & sext));
            r = v;
            r |= n;
            EXPECT_U128(stored(r), expect_stored(width, c | zext));
            r = v;
            r |= static_cast<int64_t>(n);
            EXPECT_U128(stored(r), expect_stored(width, c | sext));
            // The two-operand forms must give the same result as the compound ones and leave v
            // unchanged, as v is used again for the next operand.
            EXPECT_U128(stored(v & n), expect_stored(width, c & zext));
            EXPECT_U128(stored(v | n), expect_stored(width, c | zext));
        }
    });
}

TEST(InfintBitwise, OrWithAnotherValueTakesItsWordsWithSignFill) {
    // The pairs differ in what lies above their width. Signed 0x80 at width 8 brings ones from bit
    // 7 up into a wider target, while the unsigned one sets bit 7 alone.
    const struct {
        uint32_t width;
        bool is_signed;
        u128 x;
    } others[] = {
        {8, true, 0x80}, {8, false, 0x80}, {64, true, kOne << 63}, {96, true, kOne << 95},
        {72, false, wide(0xff, 0x1)}, {128, false, wide(0x8000000000000000u, 0)}, {33, true, kOne << 32},
    };
    for_each_value([&](uint32_t width, bool, u128 c, const infint& v) {
        for (const auto& o : others) {
            SCOPED_TRACE("other width " + std::to_string(o.width));
            infint other = make(o.width, o.is_signed, o.x);
            infint r = v;
            r |= other;
            // Only the other operand goes through canon. The result is not wrapped again, so bits
            // above the target's own width stay if its storage has room for them.
            EXPECT_U128(stored(r), expect_stored(width, c | canon(o.width, o.is_signed, o.x)));
            EXPECT_U128(stored(v | other), stored(r));
        }
    });
}

TEST(InfintBits, GetBitsReadsTheSignFillAboveTheWidth) {
    const uint32_t offsets[] = {0, 1, 7, 31, 32, 33, 60, 63, 64, 65, 90, 96, 100, 127, 128, 150};
    const uint32_t counts[] = {0, 1, 8, 16, 31, 32, 33, 63, 64, 65, 100};
    for_each_value([&](uint32_t, bool is_signed, u128 c, const infint& v) {
        for (uint32_t offset : offsets) {
            for (uint32_t count : counts) {
                uint64_t want = 0;
                // At most 64 bits are returned, so counts of 65 and 100 behave like 64, and a
                // count of 0 gives 0.
                for (uint32_t i = 0; i < std::min(count, 64u); ++i) {
                    uint32_t pos = offset + i;
                    // Below 128 the canonical form already carries the extension above the width.
                    // Beyond that the sign is the only source.
                    bool bit = pos < 128 ? (c >> pos & 1) != 0 : canon_negative(is_signed, c);
                    want |= static_cast<uint64_t>(bit) << i;
                }
                ASSERT_EQ(v.getBits(offset, count), want) << "offset " << offset << " count " << count;
            }
        }
    });
}

TEST(InfintBits, SetBitsStoresTheFieldCutAtTheWidth) {
    const uint32_t offsets[] = {0, 1, 30, 32, 60, 63, 64, 70, 96, 120, 127, 128, 200};
    const uint32_t counts[] = {0, 1, 4, 8, 32, 33, 64, 90};
    const uint64_t fields[] = {0xf, ~0ull, 0xa5a5a5a5a5a5a5a5u};
    for_each_value([&](uint32_t width, bool, u128 c, const infint& v) {
        for (uint32_t offset : offsets) {
            for (uint32_t count : counts) {
                for (uint64_t field : fields) {
                    infint r = v;
                    r.setBits(field, offset, count);
                    u128 want = c;
                    // A field that starts at or past the width changes nothing. The test also
                    // keeps the model's shift below 128.
                    if (offset < width) {
                        // The field is cut by its count, by 64 and by the room left. At width 33,
                        // 8 bits at offset 30 become 3, so 0xf sets bits 30 to 32.
                        uint32_t n = std::min({count, 64u, width - offset});
                        u128 m = mask_bits(n) << offset;
                        // The result is not passed through canon: setting the top bit of a signed
                        // value does not spread it into the storage above the width.
                        want = (c & ~m) | ((static_cast<u128>(field) << offset) & m);
                    }
                    ASSERT_EQ(hex128(stored(r)), hex128(expect_stored(width, want)))
                        << "offset " << offset << " count " << count << " field " << field;
                }
            }
        }
    });
}

TEST(InfintWidth, SetWidthExtendsBySignAndTruncates) {
    const uint32_t targets[] = {0, 1, 8, 32, 63, 64, 65, 96, 97, 128};
    for_each_value([&](uint32_t, bool is_signed, u128 c, const infint& v) {
        for (uint32_t target : targets) {
            SCOPED_TRACE(target);
            infint r = v;
            r.setWidth(target);
            // A width of 0 is raised to 1, so a value always has at least one bit.
            uint32_t w = std::max(target, 1u);
            EXPECT_EQ(r.getWidth(), w);
            // The value is extended by its old sign and then read at the new width. Signed 0x80 at
            // width 32 is positive, but cut to 8 bits it becomes -128.
            EXPECT_U128(stored(r), expect_stored(w, canon(w, is_signed, c)));
        }
    });
}

// upperWordsCompare answers whether the value lies in the 64-bit range
// of the given sign, from its upper words: -1 inside, 1 below, 0 above.
TEST(InfintCompare, UpperWordsCompareForSignedAndUnsignedValues) {
    for_each_value([](uint32_t width, bool is_signed, u128 c, const infint& v) {
        for (bool negative : {false, true}) {
            // Up to 64 bits there are no upper words to look at, so the answer is -1 whatever sign
            // is asked for.
            int want = -1;
            if (width > 64) {
                bool value_negative = canon_negative(is_signed, c);
                // With differing signs the magnitude does not matter: a non-negative value lies
                // above the negative range, a negative one below the non-negative range.
                if (value_negative != negative) want = negative ? 0 : 1;
                else if (negative) want = static_cast<s128>(c) >= -static_cast<s128>(kOne << 64) ? -1 : 1;
                else want = c < (kOne << 64) ? -1 : 0;
            }
            EXPECT_EQ(v.upperWordsCompare(negative), want) << "negative " << negative;
        }
    });
}

TEST(InfintText, HexGroupsWordsUnderTheSeparator) {
    for_each_value([](uint32_t width, bool, u128 c, const infint& v) {
        std::string digits;
        // Masks off the sign fill, so a negative value prints only the digits of its own width.
        u128 x = c & mask_bits(width);
        // The digit count is rounded up, so width 33 gives nine digits, with the ninth split off
        // by the separator.
        for (uint32_t i = 0; i < (width + 3) / 4; ++i) {
            if (i && i % 8 == 0) digits.insert(0, "::");
            digits.insert(digits.begin(), "0123456789abcdef"[static_cast<int>(x >> (4 * i) & 0xf)]);
        }
        EXPECT_EQ(take_string(v.toHex(nullptr, "::")), "0x" + digits);
        // The '#' filling would show any position that toHex skipped, and the size must cover the
        // prefix, separators and terminator.
        std::vector<char> buffer(v.hexBufferSize("::"), '#');
        EXPECT_EQ(v.toHex(buffer.data(), "::"), buffer.data());
        EXPECT_EQ(std::string(buffer.data()), "0x" + digits);
    });
    struct Case {
        int line;
        infint value;
        const char* separator;
        const char* text;
    };
    // The digit count follows the width and not the magnitude, so 5 prints as two digits at 8 bits
    // and sixteen at 64. A null or empty separator joins the groups.
    const Case cases[] = {
        {__LINE__, make(8, false, 5), "_", "0x05"},
        {__LINE__, infint(uint64_t{5}), "_", "0x00000000_00000005"},
        {__LINE__, make(32, true, ~static_cast<u128>(0)), "_", "0xffffffff"},
        {__LINE__, make(1, true, 1), "_", "0x1"},
        {__LINE__, make(65, false, wide(1, 2)), nullptr, "0x10000000000000002"},
        {__LINE__, make(96, true, ~static_cast<u128>(0)), "", "0xffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(c.value.toHex(nullptr, c.separator)), c.text);
    }
}

}  // namespace
