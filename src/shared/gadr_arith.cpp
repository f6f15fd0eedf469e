// Generic addresses: comparisons, ranges and arithmetic in the current
// mode's width.
#include "shared/gadr.h"

#include "shared/gadr_bits.h"
#include "shared/genout.h"

using namespace gadr_bits;

namespace {

// Adds n (taken modulo the width) to the address bits of a in place:
// the offset in the 16-bit modes, `low` in 32-bit mode, both words in
// 64-bit mode. Everything else stays.
void add_in_width(gadr_t* a, uint64_t n) {
    if (is_16bit_mode()) {
        // set_offset masks the sum to 16 bits, so a carry is dropped and does not reach the
        // segment: low 0x1234FFFF plus 1 gives 0x12340000.
        set_offset(a, offset(a) + static_cast<uint32_t>(n));
    } else if (gadr_mode == GADR_MODE_64BIT) {
        set_whole(a, whole(a) + n);
    } else {
        a->low += static_cast<uint32_t>(n);
    }
}

// dst = a + n for the dst forms: `high` 0 in the 16-bit and 32-bit
// modes, the segment 0 in 16-bit mode, a's segment kept in 16bit-16seg.
gadr_t* sum_into(gadr_t* dst, const gadr_t* a, uint64_t n) {
    // Working on a copy lets dst and a be the same object; *dst is written once the sum is
    // complete.
    gadr_t v = *a;
    add_in_width(&v, n);
    if (gadr_mode != GADR_MODE_64BIT) v.high = 0;
    if (gadr_mode == GADR_MODE_16BIT) v.low &= 0xFFFF;
    *dst = v;
    return dst;
}

// Segment and offset each combined within 16 bits.
uint32_t seg_off_combine(const gadr_t* a, const gadr_t* b, int sign) {
    // A sign of -1 becomes 0xFFFFFFFF, and multiplying by it modulo 2^32 negates b's part. Masking
    // each half separately keeps a borrow in the offset away from the segment: 0x00020001 minus
    // 0x00010002 is 0x0001FFFF.
    uint32_t seg = (segment(a) + static_cast<uint32_t>(sign) * segment(b)) & 0xFFFF;
    uint32_t off = (offset(a) + static_cast<uint32_t>(sign) * offset(b)) & 0xFFFF;
    return (seg << 16) | off;
}

// The range test on one width: a reversed range wraps when it is shorter
// than half the space (wraps_64 says so for 64-bit mode).
int range_in_width(uint64_t v, uint64_t start, uint64_t end, uint64_t mask, bool wraps) {
    v &= mask;
    start &= mask;
    end &= mask;
    // Ranges are half open. With start equal to end nothing is inside, and v equal to both gives
    // 1.
    if (start <= end) return v < start ? -1 : (v < end ? 0 : 1);
    // In a reversed range the inside is the top part plus the bottom part. For 16-bit 0xFFF0 to
    // 0x0010, both 0xFFF8 and 0x0005 are inside, while 0x8000 gives 1. The result is not -1 on
    // this path.
    bool inside = v >= start || v < end;
    if (!inside) return 1;
    // The warning appears only when v lies inside a reversed range that does not count as a wrap;
    // the answer is still 0.
    if (!wraps) gadr_invalid_range_warning();
    return 0;
}

// Reads the low `width` bits as a signed number, so 0xFFFF at width 16 is -1. A width other than
// 16 or 32 is taken as 64.
int64_t signed_bits(uint64_t v, int width) {
    if (width == 16) return static_cast<int16_t>(v);
    if (width == 32) return static_cast<int32_t>(v);
    return static_cast<int64_t>(v);
}

// The factor as a shift: the position of its highest set bit (-1 for 0).
int highest_bit(uint32_t m) { return m ? 31 - __builtin_clz(m) : -1; }

// The result of an in-place operation applied to a copy of a.
template <typename Arg>
gadr_t on_copy(const gadr_t* a, gadr_t* (*op)(gadr_t*, Arg), Arg arg) {
    // op must return its first argument, which here is the local copy; the return statement copies
    // the value out before v goes away.
    gadr_t v = *a;
    return *op(&v, arg);
}

// Compares the full low word, segment bits included. Plain 16-bit mode is reported as an error
// first, because there only the offset would count.
bool lower_by_low(const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_16BIT) gadr_unimplemented_16bit();
    return a->low < b->low;
}

}  // namespace

gadr_t* gadr_add_offset(gadr_t* a, int32_t n) {
    // Widening through int64_t keeps the sign, which 64-bit mode needs for the borrow: 0x100000000
    // plus -1 becomes 0xFFFFFFFF, with `high` going from 1 to 0.
    add_in_width(a, static_cast<uint64_t>(static_cast<int64_t>(n)));
    return a;
}

gadr_t* gadr_sub_offset(gadr_t* a, int32_t n) {
    // The negation is done on the unsigned 64-bit value, so the smallest int32_t can be negated
    // without overflow.
    add_in_width(a, 0 - static_cast<uint64_t>(static_cast<int64_t>(n)));
    return a;
}

// by_mode picks the bits that count: leftover bits in `high` do not matter outside 64-bit mode,
// and in 16bit-16seg the segment outranks the offset.
int gadr_compare(const gadr_t* a, const gadr_t* b) { return compare3(by_mode(a), by_mode(b)); }

int gadr_compare_u64(const gadr_t* a, uint64_t v) {
    // v is not cut to 16 bits, so 0x10000 or more compares above every offset.
    if (gadr_mode == GADR_MODE_16BIT) return compare3(offset(a), v);
    // The high words decide unless they are equal. With `high` zero the last line is enough, since
    // the whole address is then just `low`.
    if (gadr_mode == GADR_MODE_64BIT && a->high) {
        int c = compare3(a->high, v >> 32);
        return c ? c : compare3(a->low, v & 0xFFFFFFFFu);
    }
    return compare3(a->low, v);
}

int gadr_compare_u32(const gadr_t* a, uint32_t v) {
    // A nonzero high word puts the address above anything a uint32_t can hold.
    if (gadr_mode == GADR_MODE_64BIT && a->high) return 1;
    return compare3(by_mode(a), v);
}

int gadr_lt(const gadr_t* a, const gadr_t* b) { return gadr_compare(a, b) < 0; }
int gadr_le(const gadr_t* a, const gadr_t* b) { return gadr_compare(a, b) <= 0; }
int gadr_eq(const gadr_t* a, const gadr_t* b) { return gadr_compare(a, b) == 0; }
int gadr_ne(const gadr_t* a, const gadr_t* b) { return gadr_compare(a, b) != 0; }

int gadr_lt_u32(const gadr_t* a, uint32_t v) {
    if (gadr_mode == GADR_MODE_64BIT && a->high) return 0;
    return by_mode(a) < v;
}

int gadr_le_u32(const gadr_t* a, uint32_t v) {
    if (gadr_mode == GADR_MODE_64BIT && a->high) return 0;
    return by_mode(a) <= v;
}

int gadr_wrap_le(const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_64BIT) {
        // The last 4 GB of the space count as lying before the first 4 GB, so 0xFFFFFFFFFFFFFFF0
        // is "not after" 0x10 although it is numerically larger.
        if (a->high == 0xFFFFFFFFu && b->high == 0) return 1;
        return whole(a) <= whole(b);
    }
    uint64_t x = by_mode(a);
    uint64_t y = by_mode(b);
    uint64_t half = gadr_mode == GADR_MODE_16BIT ? (1u << 15) : (1u << 31);
    // a is after b only when it is larger by at most half the space. In 16-bit mode 0x9000 against
    // 0x1000 differs by 0x8000 and gives 0; 0xFFF0 against 0x0010 differs by 0xFFE0, is seen as
    // wrapped, and gives 1.
    return !(y < x && x - y <= half);
}

int gadr_not_after(const gadr_t* a, const gadr_t* b) { return gadr_wrap_le(a, b); }
int gadr_after(const gadr_t* a, const gadr_t* b) { return !gadr_wrap_le(a, b); }

void gadr_invalid_range_warning() { gen_warning("gadr: invalid range"); }
void gadr_unimplemented_16bit() { gen_error("gadr: unimplemented 16bit case"); }

int gadr_range_compare16(uint16_t v, uint16_t start, uint16_t end) {
    // The subtraction is done in int, so it must be cast back to 16 bits before the test: 0x0010 -
    // 0xFFF0 becomes 0x20, a short range that wraps without a warning.
    return range_in_width(v, start, end, 0xFFFF, static_cast<uint16_t>(end - start) < 0x8000);
}

int gadr_range_compare32(uint32_t v, uint32_t start, uint32_t end) {
    return range_in_width(v, start, end, 0xFFFFFFFFu, end - start < 0x80000000u);
}

int gadr_range_compare64(uint64_t v, uint64_t start, uint64_t end) {
    // Here the half-space rule does not apply: only a range from the top 4 GB into the bottom 4 GB
    // wraps without a warning.
    return range_in_width(v, start, end, UINT64_MAX, (start >> 32) == 0xFFFFFFFFu && (end >> 32) == 0);
}

int gadr_range_compare(const gadr_t* a, const gadr_t* start, const gadr_t* end) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
        return gadr_range_compare16(static_cast<uint16_t>(offset(a)), static_cast<uint16_t>(offset(start)),
                                    static_cast<uint16_t>(offset(end)));
    case GADR_MODE_64BIT:
        return gadr_range_compare64(whole(a), whole(start), whole(end));
    default:
        // 16bit-16seg also lands here, so segment and offset are compared together as one 32-bit
        // number.
        return gadr_range_compare32(a->low, start->low, end->low);
    }
}

int gadr_in_range(const gadr_t* a, const gadr_t* s, const gadr_t* e) { return gadr_range_compare(a, s, e) == 0; }
int gadr_below_range(const gadr_t* a, const gadr_t* s, const gadr_t* e) { return gadr_range_compare(a, s, e) < 0; }
int gadr_above_range(const gadr_t* a, const gadr_t* s, const gadr_t* e) { return gadr_range_compare(a, s, e) > 0; }

int gadr_range_compare_u32(const gadr_t* a, uint32_t start, uint32_t end) {
    // An address above 4 GB is past any 32-bit end. This is settled before the range is built, so
    // a reversed start and end are not treated as wrapping for it.
    if (gadr_mode == GADR_MODE_64BIT && a->high) return 1;
    gadr_t s = {start, 0};
    gadr_t e = {end, 0};
    return gadr_range_compare(a, &s, &e);
}

// The end is computed in the mode's width, so a range running over the top comes out reversed and
// is handled as a wrap: 16-bit start 0xFFF0 with len 0x20 ends at 0x0010. A len of 0 contains
// nothing.
int gadr_range_compare_len(const gadr_t* a, const gadr_t* start, uint32_t len) {
    gadr_t end;
    if (gadr_mode == GADR_MODE_64BIT) gadr_sum_int(&end, start, static_cast<int>(len));
    else sum_into(&end, start, len);
    return gadr_range_compare(a, start, &end);
}

int gadr_range_compare_len64(const gadr_t* a, const gadr_t* start, uint64_t len) {
    gadr_t end;
    gadr_sum_u64(&end, start, len);
    return gadr_range_compare(a, start, &end);
}

int gadr_range_compare_u32_len(const gadr_t* a, uint32_t start, uint32_t len) {
    gadr_t s = {start, 0};
    return gadr_range_compare_len(a, &s, len);
}

gadr_t* gadr_add(gadr_t* a, const gadr_t* b) {
    // In 16bit-16seg b's segment is ignored, unlike in gadr_sum: 0x00010001 and 0x00020002 give
    // 0x00010003 here and 0x00030003 there.
    add_in_width(a, gadr_mode == GADR_MODE_64BIT ? whole(b) : (is_16bit_mode() ? offset(b) : b->low));
    return a;
}

// Unlike gadr_add, this combines the segments in 16bit-16seg, clears the segment in plain 16-bit
// mode, and sets `high` to 0 in every mode but the 64-bit one.
gadr_t* gadr_sub(gadr_t* a, const gadr_t* b) {
    switch (gadr_mode) {
    case GADR_MODE_16BIT:
        a->low = (offset(a) - offset(b)) & 0xFFFF;
        a->high = 0;
        break;
    case GADR_MODE_16BIT_16SEG:
        a->low = seg_off_combine(a, b, -1);
        a->high = 0;
        break;
    case GADR_MODE_64BIT:
        set_whole(a, whole(a) - whole(b));
        break;
    default:
        a->low -= b->low;
        a->high = 0;
        break;
    }
    return a;
}

gadr_t* gadr_sum(gadr_t* dst, const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_16BIT_16SEG) {
        *dst = {seg_off_combine(a, b, 1), 0};
        return dst;
    }
    return sum_into(dst, a, gadr_mode == GADR_MODE_64BIT ? whole(b) : b->low);
}

gadr_t* gadr_difference(gadr_t* dst, const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_16BIT_16SEG) {
        *dst = {seg_off_combine(a, b, -1), 0};
        return dst;
    }
    // The conditional has type uint64_t even when it yields b->low, so 0 minus it is the 64-bit
    // two's complement, which sum_into cuts to the mode's width.
    return sum_into(dst, a, 0 - (gadr_mode == GADR_MODE_64BIT ? whole(b) : b->low));
}

gadr_t* gadr_add_u64(gadr_t* a, uint64_t n) {
    add_in_width(a, n);
    return a;
}

gadr_t* gadr_sub_u64(gadr_t* a, uint64_t n) {
    add_in_width(a, 0 - n);
    return a;
}

gadr_t* gadr_sum_int(gadr_t* dst, const gadr_t* a, int n) {
    return sum_into(dst, a, static_cast<uint64_t>(static_cast<int64_t>(n)));
}

gadr_t* gadr_diff_int(gadr_t* dst, const gadr_t* a, int n) {
    return sum_into(dst, a, 0 - static_cast<uint64_t>(static_cast<int64_t>(n)));
}

gadr_t* gadr_sum_u64(gadr_t* dst, const gadr_t* a, uint64_t n) { return sum_into(dst, a, n); }
gadr_t* gadr_diff_u64(gadr_t* dst, const gadr_t* a, uint64_t n) { return sum_into(dst, a, 0 - n); }

// An address that gadr_is_valid rejects comes back unchanged, so adding cannot turn it into an
// ordinary-looking one.
gadr_t* gadr_add_if_valid(gadr_t* a, const gadr_t* b) { return gadr_is_valid(a) ? gadr_add(a, b) : a; }

gadr_t* gadr_add_offset_if_valid(gadr_t* a, int32_t n) { return gadr_is_valid(a) ? gadr_add_offset(a, n) : a; }

gadr_t gadr_post_inc(gadr_t* a) {
    gadr_t before = *a;
    gadr_add_offset(a, 1);
    return before;
}

gadr_t gadr_post_dec(gadr_t* a) {
    gadr_t before = *a;
    gadr_sub_offset(a, 1);
    return before;
}

gadr_t gadr_plus(const gadr_t* a, const gadr_t* b) { return on_copy<const gadr_t*>(a, gadr_add, b); }
gadr_t gadr_minus(const gadr_t* a, const gadr_t* b) { return on_copy<const gadr_t*>(a, gadr_sub, b); }
gadr_t gadr_plus_int(const gadr_t* a, int32_t n) { return on_copy<int32_t>(a, gadr_add_offset, n); }
gadr_t gadr_minus_int(const gadr_t* a, int32_t n) { return on_copy<int32_t>(a, gadr_sub_offset, n); }
// The count is zero-extended to 64 bits, so 0x80000000 and above still add upward; through
// gadr_plus_int the same bits would count as negative.
gadr_t gadr_plus_uint(const gadr_t* a, uint32_t n) { return on_copy<uint64_t>(a, gadr_add_u64, n); }
gadr_t gadr_minus_uint(const gadr_t* a, uint32_t n) { return on_copy<uint64_t>(a, gadr_sub_u64, n); }

// Ignores the mode and works on both words, so 0xFFFFFFFF plus 1 carries into `high` even in
// 32-bit mode. The other 64-bit and signed forms below inherit this.
gadr_t gadr_plus_u64(const gadr_t* a, uint64_t n) {
    gadr_t v;
    set_whole(&v, whole(a) + n);
    return v;
}

gadr_t gadr_minus_u64(const gadr_t* a, uint64_t n) { return gadr_plus_u64(a, 0 - n); }
gadr_t gadr_plus_s64(const gadr_t* a, int64_t n) { return gadr_plus_u64(a, static_cast<uint64_t>(n)); }
gadr_t gadr_minus_s64(const gadr_t* a, int64_t n) { return gadr_minus_u64(a, static_cast<uint64_t>(n)); }

int32_t gadr_distance(const gadr_t* a, const gadr_t* b) {
    // The cast to int16_t gives the short way round: offset 0x0001 minus 0xFFFF is 2. Segments are
    // not looked at.
    if (is_16bit_mode()) return static_cast<int16_t>(offset(a) - offset(b));
    return static_cast<int32_t>(a->low - b->low);
}

int64_t gadr_distance64(const gadr_t* a, const gadr_t* b) {
    if (is_16bit_mode()) return signed_bits(offset(a) - offset(b), 16);
    if (gadr_mode == GADR_MODE_64BIT) return signed_bits(whole(a) - whole(b), 64);
    return static_cast<uint32_t>(a->low - b->low);
}

gadr_t* gadr_mul_u32(gadr_t* a, uint32_t m) {
    if (m == 1) return a;
    if (is_16bit_mode()) {
        // An offset of 0xFFFF is left as it is, even for a factor of 0. The 32-bit branch does the
        // same for 0xFFFFFFFF, but the 64-bit branch has no such exception.
        if (offset(a) != 0xFFFF) set_offset(a, offset(a) * m);
    } else if (gadr_mode == GADR_MODE_64BIT) {
        // Only the top set bit of the factor is used, so the product is exact for powers of two: 8
        // shifts by 3. A factor of 0 has no set bit and yields 0.
        int shift = highest_bit(m);
        set_whole(a, shift < 0 ? 0 : whole(a) << shift);
    } else {
        if (a->low != 0xFFFFFFFFu) a->low *= m;
        a->high = 0;
    }
    return a;
}

gadr_t* gadr_div_u32(gadr_t* a, uint32_t d) {
    // Besides the plain divisions, this guards the 64-bit branch, where highest_bit(0) would be -1
    // and not a valid shift count. As in gadr_mul_u32, that branch is exact for powers of two.
    GEN_CHECK(d != 0);
    if (d == 1) return a;
    if (is_16bit_mode()) {
        if (offset(a) != 0xFFFF) set_offset(a, offset(a) / d);
    } else if (gadr_mode == GADR_MODE_64BIT) {
        set_whole(a, whole(a) >> highest_bit(d));
    } else {
        if (a->low != 0xFFFFFFFFu) a->low /= d;
        a->high = 0;
    }
    return a;
}

gadr_t* gadr_shift_left(gadr_t* a, int n) {
    // The factor must fit in 32 bits, so long shifts go in steps of at most 30: 40 becomes 30 and
    // then 10. A count of zero or less changes nothing.
    for (; n > 0; n -= 30) gadr_mul_u32(a, 1u << (n < 30 ? n : 30));
    return a;
}

gadr_t* gadr_shift_right(gadr_t* a, int n) {
    for (; n > 0; n -= 30) gadr_div_u32(a, 1u << (n < 30 ? n : 30));
    return a;
}

gadr_t gadr_shifted_left(const gadr_t* a, int n) { return on_copy<int>(a, gadr_shift_left, n); }
gadr_t gadr_shifted_right(const gadr_t* a, int n) { return on_copy<int>(a, gadr_shift_right, n); }

gadr_t* gadr_and(gadr_t* a, const gadr_t* b) {
    a->low &= b->low;
    a->high &= b->high;
    return a;
}

gadr_t* gadr_or(gadr_t* a, const gadr_t* b) {
    a->low |= b->low;
    a->high |= b->high;
    return a;
}

// Only `low` is masked; `high` is kept, whereas gadr_and masks both words whatever the mode.
gadr_t* gadr_and_u32(gadr_t* a, uint32_t m) {
    a->low &= m;
    return a;
}

gadr_t* gadr_or_u32(gadr_t* a, uint32_t m) {
    a->low |= m;
    return a;
}

gadr_t gadr_masked(const gadr_t* a, uint32_t m) { return {a->low & m, a->high}; }
gadr_t gadr_masked_alt(const gadr_t* a, uint32_t m) { return gadr_masked(a, m); }

gadr_t* gadr_align_down(gadr_t* a, uint32_t align) {
    if (align == 0 || gadr_is_invalid(a)) return a;
    // The remainder works for any nonzero alignment, not only powers of two; the subtraction
    // cannot go below zero, so the segment stays intact.
    if (is_16bit_mode()) set_offset(a, offset(a) - offset(a) % align);
    else a->low -= a->low % align;
    return a;
}

gadr_t* gadr_align_up(gadr_t* a, int align) {
    if (align == 0 || gadr_is_invalid(a)) return a;
    uint32_t step = static_cast<uint32_t>(align);
    // The mask below rounds correctly only for powers of two; other values are reported but still
    // used.
    if (step & (step - 1)) gen_warning("gadr_align_up: expected alignment to be power of 2");
    if (is_16bit_mode()) {
        // Offset 0x1234 with step 16 becomes 0x1243 and is masked to 0x1240. Offset 0xFFF8 rounds
        // up past the end and becomes 0, with the segment kept.
        set_offset(a, (offset(a) + step - 1) & (0 - step));
    } else if (gadr_mode == GADR_MODE_64BIT) {
        // The addition must carry into `high` before `low` is masked: 0xFFFFFFF8 aligned to 16
        // becomes 0x100000007 and then 0x100000000.
        gadr_add_offset(a, align - 1);
        a->low &= 0 - step;
    } else {
        a->low = (a->low + step - 1) & (0 - step);
    }
    return a;
}

// Outside 64-bit mode the result is rebuilt from the chosen `low` with `high` 0. Equal inputs take
// a, and dst may be one of the inputs.
gadr_t* gadr_min(gadr_t* dst, const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_64BIT) {
        *dst = gadr_compare(a, b) <= 0 ? *a : *b;
    } else {
        *dst = {lower_by_low(b, a) ? b->low : a->low, 0};
    }
    return dst;
}

gadr_t* gadr_max(gadr_t* dst, const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_64BIT) {
        *dst = gadr_compare(a, b) >= 0 ? *a : *b;
    } else {
        *dst = {lower_by_low(a, b) ? b->low : a->low, 0};
    }
    return dst;
}

// Equal addresses return b here, in contrast to gadr_min; this matters only to callers that
// compare the pointers.
const gadr_t* gadr_min_ptr(const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_64BIT) return gadr_compare(a, b) < 0 ? a : b;
    return lower_by_low(a, b) ? a : b;
}

const gadr_t* gadr_max_ptr(const gadr_t* a, const gadr_t* b) {
    if (gadr_mode == GADR_MODE_64BIT) return gadr_compare(a, b) >= 0 ? a : b;
    return lower_by_low(b, a) ? a : b;
}

gadr_t* gadr_sign_extend(gadr_t* a) {
    // Only a plain 32-bit value with bit 31 set is extended: 0x80000000 becomes
    // 0xFFFFFFFF80000000. A nonzero `high` is left alone, so a second call changes nothing.
    if (gadr_mode == GADR_MODE_64BIT && a->high == 0 && (a->low & 0x80000000u)) a->high = 0xFFFFFFFFu;
    return a;
}
