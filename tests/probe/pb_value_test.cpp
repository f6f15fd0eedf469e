/*
 * Checks pb_value, a single memory block with a 12-byte header followed by one or more items of a
 * given bit width. The tests build values, compare their raw bytes, do arithmetic inside the
 * width, and turn text into values and back. Parsing leaves its messages in the global error
 * record, and the pattern generator keeps a global state, so tests clear or seed these before
 * relying on them.
 */
#include "probe/pb_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe/pb_error.h"
#include "shared/gen_memory.h"

namespace {

// Lets Value own a block made by the library, which must go back through gen_free_hook and not
// through delete.
struct Freed {
    void operator()(pb_value* v) const { gen_free_hook(v); }
};
using Value = std::unique_ptr<pb_value, Freed>;

// The whole block, header included, as bytes. The length comes from the value's own header, so
// that must be filled in.
std::vector<uint8_t> block(const pb_value* v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v);
    return std::vector<uint8_t>(p, p + pb_value_total(v));
}

// The size passed on may be smaller than the array, to try short storage; it must not exceed 256.
std::string format(const pb_value* v, uint32_t a = 0, long size = 256) {
    char text[256] = {};
    pb_value_format(v, a, 0, text, size);
    return text;
}

TEST(PbValueTest, LfsrSteps) {
    struct Row {
        int line;
        uint16_t state;
        uint16_t next;
        uint16_t after;
    };
    // A step shifts left by one and feeds a 1 into bit 0 when a tap bit was set: 0x4000 becomes
    // 0x8000, then 0x8001. 0x0010 holds no tap, so it just doubles.
    const Row rows[] = {
        {__LINE__, 0x0001, 0x0002, 0x0002},
        {__LINE__, 0x8000, 0x0001, 0x0001},  // bit 15 is a tap
        {__LINE__, 0x4000, 0x8001, 0x8001},  // bit 14 is a tap
        {__LINE__, 0x1000, 0x2001, 0x2001},  // bit 12
        {__LINE__, 0x0008, 0x0011, 0x0011},  // bit 3
        {__LINE__, 0x0010, 0x0020, 0x0020},
        {__LINE__, 0x0000, 0x0000, PB_LFSR_INITIAL},  // a zero step answers 0 and reseeds
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        pb_lfsr_seed(row.state);
        EXPECT_EQ(pb_lfsr_next(), row.next);
        // The state is the answer, or the initial value in place of 0.
        pb_lfsr_seed(row.after);
        // The state cannot be read directly. So the step that follows from row.after is taken
        // first, and two steps from row.state must end in the same number.
        uint16_t expect = pb_lfsr_next();
        pb_lfsr_seed(row.state);
        pb_lfsr_next();
        EXPECT_EQ(pb_lfsr_next(), expect);
    }
    pb_lfsr_seed(PB_LFSR_INITIAL);
    Value v(pb_value_new_bits(8, 3));
    pb_value_fill_pattern(v.get());
    pb_lfsr_seed(PB_LFSR_INITIAL);
    // Three bytes use two steps: the first gives two bytes as they lie in memory, the second only
    // its low byte.
    uint16_t first = pb_lfsr_next(), second = pb_lfsr_next();
    uint8_t expect[3];
    std::memcpy(expect, &first, 2);
    expect[2] = static_cast<uint8_t>(second);
    EXPECT_EQ(std::memcmp(pb_value_data(v.get()), expect, 3), 0);
}

TEST(PbValueTest, Headers) {
    Value u64(pb_value_new_bits(64, 1));
    // The header is big-endian whatever the data's order: total size 20 (12 + 8), 64 bits, 8 bytes
    // an item, 1 item. The zeros at the end show that a new value starts cleared.
    EXPECT_EQ(block(u64.get()),
              (std::vector<uint8_t>{0, 0, 0, 20, 0, 64, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    uint8_t storage[12 + 256];
    // This value lives in the caller's storage, so it is a plain pointer and must not be given to
    // Value, which would free it. Its total is 0x10C, or 12 + 256.
    pb_value* buffer = pb_value_init(storage, 8, 256, 0);
    EXPECT_EQ(std::vector<uint8_t>(storage, storage + 12),
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x0C, 0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(pb_value_count(buffer), 256u);

    Value v12(pb_value_new_bits(12, 1));
    EXPECT_EQ(pb_value_bytes(v12.get()), 2u);
    // Twelve bits take two bytes, and the upper one has only four bits in use, so 0xAB reads as
    // 0x0B. Normalizing puts that masked byte into the data itself.
    pb_value_set_byte(v12.get(), 0, 1, 0xAB);
    EXPECT_EQ(pb_value_get_byte(v12.get(), 0, 1), 0x0B) << "the top byte reads masked";
    pb_value_normalize(v12.get());
    EXPECT_EQ(pb_value_data(v12.get())[1], 0x0B);

    // Typed access honours the byte order; big and little compare equal.
    Value little(pb_value_new_u64(1)), big(pb_value_new_flags(64, 1, PB_VALUE_BIG_ENDIAN));
    pb_value_set_u64(little.get(), 0, 0x0102030405060708ull);
    pb_value_set_u64(big.get(), 0, 0x0102030405060708ull);
    EXPECT_EQ(pb_value_data(little.get())[0], 0x08);
    EXPECT_EQ(pb_value_data(big.get())[0], 0x01);
    EXPECT_EQ(pb_value_compare(little.get(), big.get()), 0);
    EXPECT_EQ(pb_value_get_word64(big.get(), 0, 0), 0x0102030405060708ull);
    // Changing the order also turns the stored bytes round: 0x01 was the first data byte and is
    // now the last.
    pb_value_set_byte_order(big.get(), false);
    EXPECT_EQ(block(big.get()).back(), 0x01);

    Value copy(pb_value_new_u64(1));
    EXPECT_EQ(pb_value_copy_into(copy.get(), little.get()), 0);
    EXPECT_EQ(pb_value_get_u64(copy.get(), 0), 0x0102030405060708ull);
    // The 64-bit source does not go into a 32-bit target; the copy is refused, not cut.
    Value small(pb_value_new_u32(1));
    EXPECT_EQ(pb_value_copy_into(small.get(), little.get()), PB_ERROR_INVALID_PARAMETER);
    Value clone(pb_value_clone(little.get()));
    EXPECT_EQ(block(clone.get()), block(little.get()));
}

TEST(PbValueTest, Arithmetic) {
    Value v(pb_value_new_bits(12, 1));
    EXPECT_EQ(pb_value_add_int(v.get(), 0, 0xFFF), 0);
    // 0xFFF + 1 needs a 13th bit: the error is reported, yet the item has already wrapped to 0.
    EXPECT_EQ(pb_value_add_int(v.get(), 0, 1), PB_ERROR_NUMBER_TOO_LARGE);
    EXPECT_TRUE(pb_value_is_zero(v.get(), 0));
    pb_value_set_int(v.get(), 0x123);
    // 0x123 * 10 is 0xB5E and still fits in 12 bits; doubling that gives 0x16BC, which does not.
    EXPECT_EQ(pb_value_mul_int(v.get(), 0, 10), 0);
    EXPECT_EQ(pb_value_get_int(v.get()), 0xB5Eu);
    EXPECT_EQ(pb_value_mul_int(v.get(), 0, 2), PB_ERROR_NUMBER_TOO_LARGE);
    pb_value_set_int(v.get(), 0x801);
    // Shifts drop what leaves the width, without an error: 0x801 becomes 0x1002 and is kept as
    // 0x002.
    pb_value_shift_left(v.get(), 0, 1);
    EXPECT_EQ(pb_value_get_int(v.get()), 0x002u);
    pb_value_shift_right(v.get(), 0, 1);
    EXPECT_EQ(pb_value_get_int(v.get()), 0x001u);
    // Positions count from the top bit, so in 12 bits the four from position 8 are the lowest
    // four, and position 11 is the last bit.
    EXPECT_EQ(pb_value_get_bits_msb(v.get(), 0, 8, 4), 0x1u);
    EXPECT_EQ(pb_value_get_bit_msb(v.get(), 0, 11), 1);
}

TEST(PbValueTest, ParseAndFormat) {
    struct Row {
        int line;
        int bits;  // 0: an empty slot
        const char* text;
        int32_t result;
        const char* formatted;  // of the value afterwards, when it succeeded
        const char* message;    // recorded text, or null
    };
    // An 'h' fills the digits not given with ones and a 'z' with zeros, so "0x1z" in 32 bits is
    // 0x10000000. In an empty slot the text must set the width itself, which "0xh" cannot do.
    // Letters after the number, as in "ri", are flags and come back when formatted. For 12 bits,
    // "0x1234" is too large, while the longer "0x123456" is an invalid parameter.
    const Row rows[] = {
        {__LINE__, 32, "0x1234p", 0, "0x00001234p", nullptr},
        {__LINE__, 64, "0x1", 0, "0x00000000:00000001", nullptr},
        {__LINE__, 0, "0x1_0000", 0, "0x10000", nullptr},
        {__LINE__, 0, "0x1_000", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 12, "0xh", 0, "0xfff", nullptr},
        {__LINE__, 12, "0x1234", PB_ERROR_NUMBER_TOO_LARGE, nullptr,
         "The supplied value is too large to fit in 12 bits"},
        {__LINE__, 12, "0x123456", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 12, "0xABC", 0, "0xabc", nullptr},
        {__LINE__, 10, "0x7ff", PB_ERROR_NUMBER_TOO_LARGE, nullptr,
         "The supplied value is too large to fit in 10 bits"},
        {__LINE__, 0, "255", 0, "0x0ff", nullptr},
        {__LINE__, 0, "25x", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 0, "x25", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 8, "256", PB_ERROR_NUMBER_TOO_LARGE, nullptr, nullptr},
        {__LINE__, 32, "0x12pv", PB_ERROR_INVALID_PARAMETER, nullptr, "Can only specify one of 'p' or 'v'."},
        {__LINE__, 32, "0x12ri", 0, "0x00000012ri", nullptr},
        {__LINE__, 32, "0xg", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 32, "0x", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 32, "0x1hh", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 32, "0x1:2", PB_ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {__LINE__, 64, "0x1:00000000", 0, "0x00000001:00000000", nullptr},
        {__LINE__, 64, "0xh:00000001", 0, "0xffffffff:00000001", nullptr},
        {__LINE__, 32, "0x1z", 0, "0x10000000", nullptr},
        {__LINE__, 0, "0xh", PB_ERROR_INVALID_PARAMETER, nullptr, "Ambiguous value: 0xh for 0 bits."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Without this, a message left by an earlier row could satisfy a row whose parse recorded
        // none.
        pb_error_clear();
        pb_value* v = row.bits ? pb_value_new_bits(static_cast<uint32_t>(row.bits), 1) : nullptr;
        // The slot is passed by address because a parse into an empty one allocates the value; the
        // caller then frees it.
        int32_t result = pb_value_parse(&v, 0, row.text);
        EXPECT_EQ(result, row.result);
        if (row.formatted && v) {
            EXPECT_EQ(format(v), row.formatted);
        }
        if (row.message) {
            ASSERT_NE(pb_error_last(), nullptr);
            EXPECT_STREQ(pb_error_last()->text, row.message);
        }
        if (!row.bits && row.result != 0) {
            EXPECT_EQ(v, nullptr) << "a failed parse leaves the empty slot empty";
        }
        gen_free_hook(v);
    }
    pb_value* decimal = nullptr;
    ASSERT_EQ(pb_value_parse(&decimal, 0, "255"), 0);
    // A decimal text of three digits makes ten bits, though 255 needs eight; hence the three hex
    // digits of "0x0ff" in the table.
    EXPECT_EQ(pb_value_bits(decimal), 10u);
    EXPECT_EQ(pb_value_count(decimal), 1u);
    EXPECT_EQ(pb_value_get_int(decimal), 255u);
    gen_free_hook(decimal);
}

TEST(PbValueTest, FormatEdges) {
    EXPECT_EQ(format(nullptr), "NULL");
    Value v(pb_value_new_u64(2));
    pb_value_set_u64(v.get(), 0, 0x1122334455667788ull);
    // The value has items 0 and 1, so starting at 2 leaves nothing to print.
    EXPECT_EQ(format(v.get(), 2), "empty");
    // Too short for every digit: the most significant digits stay, whole
    // low bytes go.
    EXPECT_EQ(format(v.get(), 0, 10), "0x112233");
    EXPECT_EQ(format(v.get(), 0, 3), "0x");
    char tiny[2] = {'x', 'x'};
    // Two bytes cannot hold "0x" and the terminator, so nothing is written but the terminator, and
    // the answer is 0.
    EXPECT_EQ(pb_value_format(v.get(), 0, 0, tiny, 2), 0);
    EXPECT_EQ(tiny[0], '\0');
    char* text = pb_value_to_new_text(v.get(), 0, 0);
    EXPECT_STREQ(text, "0x11223344:55667788");
    gen_free_hook(text);

    char out[128];
    pb_value_set_u64(v.get(), 1, 2);
    // Like snprintf, this answers the length of the text. A plain %v prints all items in braces,
    // and the arguments after it are still read correctly.
    EXPECT_EQ(pb_snprintf(out, sizeof out, "a=%v n=%d s=%s", v.get(), 7, "x"),
              static_cast<int>(std::strlen("a={0x11223344:55667788, 0x00000000:00000002} n=7 s=x")));
    EXPECT_STREQ(out, "a={0x11223344:55667788, 0x00000000:00000002} n=7 s=x");
    // The star takes the first item to print from the arguments: 1 skips item 0, for which "..."
    // stands. A null value prints as NULL.
    pb_snprintf(out, sizeof out, "%*v|%v", 1, v.get(), static_cast<pb_value*>(nullptr));
    EXPECT_STREQ(out, "{..., 0x00000000:00000002}|NULL");
    // Eight bytes cut the text in the middle of the value: seven characters and the terminator.
    pb_snprintf(out, 8, "%d%v", 12345, v.get());
    EXPECT_STREQ(out, "12345{0");
    pb_snprintf(out, sizeof out, "plain %d %%", 5);
    EXPECT_STREQ(out, "plain 5 %");
    char letters[8];
    // The letters come out in a fixed order, whatever the order in which the flags are combined.
    pb_value_flags_text(PB_VALUE_V | PB_VALUE_S | PB_VALUE_R, letters);
    EXPECT_STREQ(letters, "vrs");
    uint16_t flags = 0;
    EXPECT_EQ(pb_value_parse_flags(&flags, "q"), PB_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(pb_error_last()->text, "Unknown number flag: 'q'");
}

}  // namespace
