// Inline helpers shared by the generic-address units; not for other code.
#pragma once

#include <cstdint>

#include "shared/gadr.h"

namespace gadr_bits {

inline uint32_t offset(const gadr_t* a) { return a->low & 0xFFFF; }
inline uint32_t segment(const gadr_t* a) { return a->low >> 16; }
inline uint64_t whole(const gadr_t* a) { return (static_cast<uint64_t>(a->high) << 32) | a->low; }
inline void set_whole(gadr_t* a, uint64_t v) {
    a->low = static_cast<uint32_t>(v);
    a->high = static_cast<uint32_t>(v >> 32);
}
inline void set_offset(gadr_t* a, uint32_t off) { a->low = (a->low & 0xFFFF0000u) | (off & 0xFFFF); }
inline bool is_16bit_mode() { return gadr_mode == GADR_MODE_16BIT || gadr_mode == GADR_MODE_16BIT_16SEG; }

// The bits that count in the current mode, as an unsigned number: the
// offset (16-bit), `low` (16bit-16seg and 32-bit), both words (64-bit).
inline uint64_t by_mode(const gadr_t* a) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
        return offset(a);
    case GADR_MODE_64BIT:
        return whole(a);
    default:
        return a->low;
    }
}

inline int compare3(uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

}  // namespace gadr_bits
