// A 128-bit model of infint values for the tests: a value of width w is
// modelled by its canonical 128-bit form (wrapped to w bits, then sign- or
// zero-extended) and compared with what the infint stores (its low part
// and, above 64 bits, every word of its array).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbserv/infint/infint.h"

namespace infint_reference {

using u128 = unsigned __int128;
using s128 = __int128;

constexpr u128 kOne = 1;

inline u128 wide(uint64_t high, uint64_t low) { return static_cast<u128>(high) << 64 | low; }

inline u128 mask_bits(uint32_t width) { return width >= 128 ? ~static_cast<u128>(0) : (kOne << width) - 1; }

inline u128 canon(uint32_t width, bool is_signed, u128 x) {
    x &= mask_bits(width);
    if (is_signed && width < 128 && (x >> (width - 1) & 1)) x |= ~mask_bits(width);
    return x;
}

inline bool canon_negative(bool is_signed, u128 x) { return is_signed && (x >> 127) != 0; }

// Bits an infint of this width stores: its low part, or its whole array.
inline uint32_t storage_bits(uint32_t width) { return width <= 64 ? 64 : ((width - 1) / 32 + 1) * 32; }

// What the value stores. Or-ing in a zero rebuilds the low part from the
// word array, so a word array out of step with the low part shows here.
inline u128 stored(const infint& v) {
    infint rebuilt = v;
    rebuilt |= infint(uint64_t{0});
    EXPECT_EQ(rebuilt.getLow(), v.getLow()) << "word array and low part differ";
    u128 r = v.getLow();
    for (uint32_t i = 2; i < 4 && 32 * i < storage_bits(v.getWidth()); ++i) r |= static_cast<u128>(v.word(i)) << (32 * i);
    return r;
}

inline u128 expect_stored(uint32_t width, u128 x) { return x & mask_bits(storage_bits(width)); }

inline std::string hex128(u128 x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx_%016llx", static_cast<unsigned long long>(x >> 64),
                  static_cast<unsigned long long>(x));
    return buf;
}

#define EXPECT_U128(got, want) EXPECT_EQ(hex128(got), hex128(want))

// A normalised value of the given width and signedness holding x.
inline infint make(uint32_t width, bool is_signed, u128 x) {
    x = canon(width, is_signed, x);
    infint v = is_signed ? infint(static_cast<int64_t>(canon_negative(true, x) ? -1 : 0)) : infint(uint64_t{0});
    v.setWidth(width);
    v.setBits(static_cast<uint64_t>(x), 0, 64);
    v.setBits(static_cast<uint64_t>(x >> 64), 64, 64);
    return v;
}

inline const uint32_t kWidths[] = {1, 2, 7, 8, 31, 32, 33, 63, 64, 65, 72, 95, 96, 97, 100, 127, 128};

inline std::vector<u128> values() {
    std::vector<u128> v = {
        0,
        1,
        2,
        0x7f,
        0x80,
        0xff,
        0xffffffffu,
        kOne << 32,
        0x7fffffffffffffffu,
        kOne << 63,
        0xffffffffffffffffu,
        kOne << 64,
        (kOne << 64) + 1,
        (kOne << 96) - 1,
        kOne << 96,
        kOne << 127,
        ~static_cast<u128>(0),
        wide(0xffffffff00000000u, 0xffffffffffffffffu),
        wide(0x0123456789abcdefu, 0xfedcba9876543210u),
        wide(0x8000000000000000u, 0x8000000000000000u),
    };
    uint64_t s = 0x243f6a8885a308d3u;
    for (int i = 0; i < 8; ++i) {
        s = s * 6364136223846793005u + 1442695040888963407u;
        uint64_t t = s ^ (s >> 31) * 0x9e3779b97f4a7c15u;
        v.push_back(wide(t, s));
    }
    return v;
}

inline const uint64_t kOperands[] = {0,           1,           0x7fffffffu, 0xffffffffu,         1ull << 32,
                              1ull << 63,  ~0ull,       0x8000000000000001u, 0x00ff00ff00ff00ffu};

// Runs body(width, signed, x, value) over every width, signedness and
// value, with a trace naming the case.
template <typename Body>
void for_each_value(Body body) {
    for (uint32_t width : kWidths) {
        for (bool is_signed : {false, true}) {
            for (u128 x : values()) {
                SCOPED_TRACE("width " + std::to_string(width) + (is_signed ? " signed " : " unsigned ") + hex128(x));
                u128 c = canon(width, is_signed, x);
                infint v = make(width, is_signed, x);
                body(width, is_signed, c, v);
            }
        }
    }
}

}  // namespace infint_reference
