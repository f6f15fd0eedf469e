// Probe values: layout, element access, arithmetic and the pattern
// generator. Text forms are in pb_value_text.cpp.
#include "probe/pb_value.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "probe/pb_error.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/genout.h"

// Keeps arrays of fixed-width integers in one block: a header stored big-endian on every host,
// then the elements. Callers name a byte by its significance, and byte_at turns that into an
// address by the value's byte-order flag, so arithmetic, logic and comparison do not depend on
// storage order. Reads through pb_value_get_byte mask off bits above the declared width, while raw
// writes may leave such bits set. The pattern filler draws on one process-wide generator. PB_CHECK
// reports a broken precondition and returns early; void functions pass it an empty result.
#define PB_CHECK(cond, result)                     \
    do {                                           \
        if (!(cond)) {                             \
            pb_assert_report(__FILE__, __LINE__);  \
            return result;                         \
        }                                          \
    } while (0)

namespace {

// Built from shifts, so the result is the same on any host and p needs no alignment.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Lays out the total at offset 0 in 32 bits, then bits, bytes per element, count and flags in 16
// bits each. Larger numbers would be cut, so callers check the limits first.
void write_header(pb_value* v, uint32_t bits, uint32_t bytes, uint32_t count, uint16_t flags) {
    put_be32(v->header, static_cast<uint32_t>(PB_VALUE_HEADER_BYTES + bytes * count));
    put_be16(v->header + 4, static_cast<uint16_t>(bits));
    put_be16(v->header + 6, static_cast<uint16_t>(bytes));
    put_be16(v->header + 8, static_cast<uint16_t>(count));
    put_be16(v->header + 10, flags);
}

bool big_endian(const pb_value* v) { return (pb_value_flags(v) & PB_VALUE_BIG_ENDIAN) != 0; }

// Address of the byte at significance position p of element a (p and a in
// range).
uint8_t* byte_at(pb_value* v, uint32_t a, uint32_t p) {
    uint32_t n = pb_value_bytes(v);
    uint8_t* e = pb_value_data(v) + size_t{a} * n;
    // With 4-byte elements, position 0 of element 1 is data byte 4 in little-endian storage and
    // data byte 7 in big-endian storage.
    return big_endian(v) ? e + (n - 1 - p) : e + p;
}
const uint8_t* byte_at(const pb_value* v, uint32_t a, uint32_t p) { return byte_at(const_cast<pb_value*>(v), a, p); }

// Bytes that carry value bits.
uint32_t value_bytes(const pb_value* v) {
    // A 12-bit value in 4-byte elements has two value bytes; the other two are padding.
    uint32_t n = (pb_value_bits(v) + 7u) / 8u;
    return n < pb_value_bytes(v) ? n : pb_value_bytes(v);
}

// Mask for the highest value byte: 12 bits leave a remainder of 4 and give 0x0F, while 16 bits
// fill the byte and give 0xFF.
uint8_t top_mask(const pb_value* v) {
    uint32_t r = pb_value_bits(v) % 8u;
    return r ? static_cast<uint8_t>((1u << r) - 1u) : 0xFF;
}

// The raw byte (no masking), 0 outside the element; a is in range.
uint8_t raw_byte(const pb_value* v, uint32_t a, uint32_t p) {
    return p < pb_value_bytes(v) ? *byte_at(v, a, p) : 0;
}

bool element_ok(const pb_value* v, uint32_t a) { return v && a < pb_value_count(v); }

// Byte of another operand: 0 when it is absent or out of range.
uint8_t operand_byte(const pb_value* v, uint32_t a, uint32_t p) {
    // The element is tested here first because pb_value_get_byte would report an assertion for an
    // absent one.
    return element_ok(v, a) ? pb_value_get_byte(v, a, p) : 0;
}

enum class Logic { And, AndNot, Or, Xor };

// The loop covers v's storage bytes, so a narrower or absent operand counts as zeros: And clears
// those bytes, the other operations leave them. The answer is non-zero when some result bit is
// set, except for Or, which answers 0. Bits of v above its width are read raw and count too.
uint32_t logic(pb_value* v, uint32_t a, const pb_value* o, uint32_t b, Logic op) {
    PB_CHECK(element_ok(v, a), 0);
    uint32_t any = 0;
    for (uint32_t p = 0; p < pb_value_bytes(v); ++p) {
        uint8_t x = raw_byte(v, a, p);
        uint8_t y = operand_byte(o, b, p);
        uint8_t r = 0;
        switch (op) {
        case Logic::And: r = x & y; break;
        case Logic::AndNot: r = x & static_cast<uint8_t>(~y); break;
        case Logic::Or: r = x | y; break;
        case Logic::Xor: r = x ^ y; break;
        }
        *byte_at(v, a, p) = r;
        any |= r;
    }
    return op == Logic::Or ? 0 : any;
}

// Adds the little-endian bytes of an addend to element a; 74 when bits
// were lost at the top.
int32_t add_bytes(pb_value* v, uint32_t a, const uint8_t* addend, uint32_t addend_bytes) {
    uint32_t n = value_bytes(v);
    uint32_t carry = 0;
    bool lost = false;
    for (uint32_t p = 0; p < n; ++p) {
        // The sum is at most 0xFF + 0xFF + 1, so the carry is 0 or 1. Adding 1 to 0xFFF in 12 bits
        // stores 0x00 with carry 1; the top byte then becomes 0x10, is cut to 0 by the mask 0x0F,
        // and the loss is reported.
        uint32_t sum = raw_byte(v, a, p) + (p < addend_bytes ? addend[p] : 0u) + carry;
        carry = sum >> 8;
        uint8_t stored = static_cast<uint8_t>(sum);
        if (p + 1 == n && (stored & ~top_mask(v))) {
            lost = true;
            stored &= top_mask(v);
        }
        *byte_at(v, a, p) = stored;
    }
    // Addend bytes above the element have no place to go, so a non-zero one is an overflow.
    for (uint32_t p = n; p < addend_bytes; ++p) {
        if (addend[p]) lost = true;
    }
    return (lost || carry) ? PB_ERROR_NUMBER_TOO_LARGE : 0;
}

std::atomic<uint16_t> g_lfsr{PB_LFSR_INITIAL};

}  // namespace

void pb_assert_report(const char* file, int line) {
    char text[200];
    std::snprintf(text, sizeof text, "Assertion failed at %s:%d\n", file, line);
    // The text goes through "%s" so that a percent sign in the path is not read as a format.
    gen_message("%s", text);
}

uint32_t pb_value_total(const pb_value* v) { return v ? be32(v->header) : 0; }
uint16_t pb_value_bits(const pb_value* v) { return v ? be16(v->header + 4) : 0; }
uint16_t pb_value_bytes(const pb_value* v) { return v ? be16(v->header + 6) : 0; }
uint16_t pb_value_count(const pb_value* v) { return v ? be16(v->header + 8) : 0; }
uint16_t pb_value_flags(const pb_value* v) { return v ? be16(v->header + 10) : 0; }
// Rewrites the count field alone. The total and the storage stay as they were, so bytes per
// element times count must still fit in the total.
void pb_value_set_count(pb_value* v, uint16_t count) {
    if (v) put_be16(v->header + 8, count);
}
void pb_value_set_flags(pb_value* v, uint16_t flags) {
    if (v) put_be16(v->header + 10, flags);
}
static void set_flags(pb_value* v, uint16_t flags) { pb_value_set_flags(v, flags); }

pb_value* pb_value_new(uint32_t bits, uint32_t bytes_per_element, uint32_t count, uint16_t flags) {
    PB_CHECK(bits <= 0xFFFF && bytes_per_element <= 0xFFFF && count <= 0xFFFF, nullptr);
    // Elements may be wider than the value needs, and the surplus bytes are padding, but they may
    // not be narrower.
    PB_CHECK(uint64_t{bytes_per_element} * 8 >= bits, nullptr);
    size_t total = PB_VALUE_HEADER_BYTES + size_t{bytes_per_element} * count;
    auto* v = static_cast<pb_value*>(gen_calloc_hook(1, total));
    if (!v) return nullptr;
    write_header(v, bits, bytes_per_element, count, flags);
    return v;
}

pb_value* pb_value_new_flags(uint32_t bits, uint32_t count, uint16_t flags) {
    // Rounds up to whole bytes: 12 bits take 2 bytes per element.
    return pb_value_new(bits, (bits + 7) / 8, count, flags);
}
pb_value* pb_value_new_bits(uint32_t bits, uint32_t count) { return pb_value_new_flags(bits, count, 0); }
pb_value* pb_value_new_u16(uint32_t count) { return pb_value_new_bits(16, count); }
pb_value* pb_value_new_u32(uint32_t count) { return pb_value_new_bits(32, count); }
pb_value* pb_value_new_u64(uint32_t count) { return pb_value_new_bits(64, count); }

// Writes just the header; the data bytes keep what the storage held. The caller provides room for
// the header plus (bits + 7) / 8 bytes for each element.
pb_value* pb_value_init(void* storage, uint32_t bits, uint32_t count, uint16_t flags) {
    PB_CHECK(storage && bits <= 0xFFFF && count <= 0xFFFF, nullptr);
    auto* v = static_cast<pb_value*>(storage);
    write_header(v, bits, (bits + 7) / 8, count, flags);
    return v;
}
pb_value* pb_value_init_u16(void* storage, uint32_t count) { return pb_value_init(storage, 16, count, 0); }
pb_value* pb_value_init_u32(void* storage, uint32_t count) { return pb_value_init(storage, 32, count, 0); }
pb_value* pb_value_init_u64(void* storage, uint32_t count) { return pb_value_init(storage, 64, count, 0); }

uint8_t* pb_value_data(pb_value* v) { return v ? reinterpret_cast<uint8_t*>(v) + PB_VALUE_HEADER_BYTES : nullptr; }
const uint8_t* pb_value_data(const pb_value* v) {
    return v ? reinterpret_cast<const uint8_t*>(v) + PB_VALUE_HEADER_BYTES : nullptr;
}

pb_value* pb_value_clone(const pb_value* v) {
    PB_CHECK(v, nullptr);
    uint32_t total = pb_value_total(v);
    // The copy is sized by the total, so the elements the header describes must lie within it, or
    // later element access would run off the copy.
    PB_CHECK(total >= PB_VALUE_HEADER_BYTES + size_t{pb_value_bytes(v)} * pb_value_count(v), nullptr);
    PB_CHECK(uint32_t{pb_value_bytes(v)} * 8 >= pb_value_bits(v), nullptr);
    auto* copy = static_cast<pb_value*>(gen_calloc_hook(1, total));
    if (copy) std::memcpy(copy, v, total);
    return copy;
}

int32_t pb_value_copy_into(pb_value* destination, const pb_value* source) {
    // The destination's total serves as its capacity. The copy includes the header, so afterwards
    // the destination has the source's layout, flags and total.
    if (!destination || !source || pb_value_total(destination) < pb_value_total(source)) {
        pb_assert_report(__FILE__, __LINE__);
        return PB_ERROR_INVALID_PARAMETER;
    }
    std::memcpy(destination, source, pb_value_total(source));
    return 0;
}

// The length comes from the total, not the count. The caller's buffer must supply that many bytes,
// already in the value's storage order.
void pb_value_set_data(pb_value* v, const void* bytes) {
    PB_CHECK(v && bytes, );
    std::memcpy(pb_value_data(v), bytes, pb_value_total(v) - PB_VALUE_HEADER_BYTES);
}

void pb_value_get_data(const pb_value* v, void* out) {
    PB_CHECK(v && out, );
    std::memcpy(out, pb_value_data(v), pb_value_total(v) - PB_VALUE_HEADER_BYTES);
}

// Copies contents while d keeps its own layout and flags. Counts must match, and so must the flags
// apart from the byte order and the bits of PB_VALUE_PV_MASK.
void pb_value_assign(pb_value* d, const pb_value* s) {
    constexpr uint16_t kIgnored = PB_VALUE_BIG_ENDIAN | PB_VALUE_PV_MASK;
    PB_CHECK(d && s && pb_value_count(d) == pb_value_count(s) &&
                 (pb_value_flags(d) & ~kIgnored) == (pb_value_flags(s) & ~kIgnored), );
    // A block copy is right only when both sides lay out their elements alike; otherwise each
    // element goes through pb_value_copy_element, which handles order and width.
    if (big_endian(d) == big_endian(s) && pb_value_total(d) == pb_value_total(s) &&
        pb_value_bytes(d) == pb_value_bytes(s) && pb_value_bits(d) == pb_value_bits(s)) {
        std::memcpy(pb_value_data(d), pb_value_data(s), pb_value_total(s) - PB_VALUE_HEADER_BYTES);
        return;
    }
    for (uint32_t i = 0; i < pb_value_count(d); ++i) pb_value_copy_element(d, i, s, i);
}

void pb_value_copy_element(pb_value* d, uint32_t a, const pb_value* s, uint32_t b) {
    PB_CHECK(element_ok(d, a) && element_ok(s, b), );
    // Clearing first zero-extends into a wider element: 16-bit 0x1234 becomes 0x00001234 in 32
    // bits. A one-byte destination receives just 0x34.
    pb_value_clear(d, a);
    uint32_t n = pb_value_bytes(d) < pb_value_bytes(s) ? pb_value_bytes(d) : pb_value_bytes(s);
    for (uint32_t p = 0; p < n; ++p) *byte_at(d, a, p) = *byte_at(s, b, p);
}

void pb_value_clear(pb_value* v, uint32_t a) {
    if (!element_ok(v, a)) return;
    std::memset(pb_value_data(v) + size_t{a} * pb_value_bytes(v), 0, pb_value_bytes(v));
}

void pb_value_fill_ones(pb_value* v, uint32_t a) {
    if (!element_ok(v, a)) return;
    std::memset(pb_value_data(v) + size_t{a} * pb_value_bytes(v), 0xFF, pb_value_bytes(v));
}

// Zeroes the storage bits above the declared width. For 12 bits in 4-byte elements, byte 1 is
// masked with 0x0F and bytes 2 and 3 become 0.
void pb_value_normalize(pb_value* v) {
    PB_CHECK(v, );
    uint32_t bits = pb_value_bits(v);
    for (uint32_t a = 0; a < pb_value_count(v); ++a) {
        for (uint32_t p = 0; p < pb_value_bytes(v); ++p) {
            if (p * 8 >= bits) *byte_at(v, a, p) = 0;
            else if (p * 8 + 8 > bits) *byte_at(v, a, p) &= top_mask(v);
        }
    }
}

// Reverses each element and flips the flag together, so every significance position still reads
// the same byte. Asking for the current order changes nothing, and the middle byte of an odd-sized
// element stays put.
uint16_t pb_value_set_byte_order(pb_value* v, bool big) {
    PB_CHECK(v, 0);
    if (big_endian(v) != big) {
        uint32_t n = pb_value_bytes(v);
        for (uint32_t a = 0; a < pb_value_count(v); ++a) {
            uint8_t* e = pb_value_data(v) + size_t{a} * n;
            for (uint32_t i = 0; i < n / 2; ++i) {
                uint8_t t = e[i];
                e[i] = e[n - 1 - i];
                e[n - 1 - i] = t;
            }
        }
        set_flags(v, pb_value_flags(v) ^ PB_VALUE_BIG_ENDIAN);
    }
    return pb_value_flags(v);
}

uint8_t pb_value_get_byte(const pb_value* v, uint32_t a, uint32_t p) {
    PB_CHECK(element_ok(v, a), 0);
    uint32_t bits = pb_value_bits(v);
    // Positions above the value read as zero, which is how operands of different widths get
    // zero-extended.
    if (p >= pb_value_bytes(v) || uint64_t{p} * 8 >= bits) return 0;
    uint8_t b = *byte_at(v, a, p);
    return p * 8 + 8 > bits ? static_cast<uint8_t>(b & top_mask(v)) : b;
}

// A bad element or position is ignored without a report. The byte is stored unmasked, so bits
// above the width reach storage although pb_value_get_byte hides them.
void pb_value_set_byte(pb_value* v, uint32_t a, uint32_t p, uint8_t byte) {
    if (!element_ok(v, a) || p >= pb_value_bytes(v)) return;
    *byte_at(v, a, p) = byte;
}

// Word b counts from the low end: word 1 of 0x11223344 is 0x1122. A half beyond the element reads
// as zero.
uint16_t pb_value_get_word16(const pb_value* v, uint32_t a, uint32_t b) {
    return static_cast<uint16_t>(pb_value_get_byte(v, a, 2 * b) | (pb_value_get_byte(v, a, 2 * b + 1) << 8));
}
void pb_value_set_word16(pb_value* v, uint32_t a, uint32_t b, uint16_t x) {
    pb_value_set_byte(v, a, 2 * b, static_cast<uint8_t>(x));
    pb_value_set_byte(v, a, 2 * b + 1, static_cast<uint8_t>(x >> 8));
}
uint32_t pb_value_get_word32(const pb_value* v, uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < 4; ++i) r |= uint32_t{pb_value_get_byte(v, a, 4 * b + i)} << (8 * i);
    return r;
}
void pb_value_set_word32(pb_value* v, uint32_t a, uint32_t b, uint32_t x) {
    for (uint32_t i = 0; i < 4; ++i) pb_value_set_byte(v, a, 4 * b + i, static_cast<uint8_t>(x >> (8 * i)));
}
uint64_t pb_value_get_word64(const pb_value* v, uint32_t a, uint32_t b) {
    return pb_value_get_word32(v, a, 2 * b) | (uint64_t{pb_value_get_word32(v, a, 2 * b + 1)} << 32);
}
void pb_value_set_word64(pb_value* v, uint32_t a, uint32_t b, uint64_t x) {
    pb_value_set_word32(v, a, 2 * b, static_cast<uint32_t>(x));
    pb_value_set_word32(v, a, 2 * b + 1, static_cast<uint32_t>(x >> 32));
}

// Sets element 0 alone. Bytes above the fourth become zero, and the part of x that a narrower
// element cannot store is dropped without a report.
void pb_value_set_int(pb_value* v, uint32_t x) {
    PB_CHECK(element_ok(v, 0), );
    for (uint32_t p = 0; p < pb_value_bytes(v); ++p) *byte_at(v, 0, p) = p < 4 ? static_cast<uint8_t>(x >> (8 * p)) : 0;
}
uint32_t pb_value_get_int(const pb_value* v) { return pb_value_get_word32(v, 0, 0); }

// The typed accessors demand the exact width without padding bytes, whereas the word accessors
// take any layout.
static bool typed_ok(const pb_value* v, uint32_t bits, uint32_t index) {
    return v && pb_value_bits(v) == bits && pb_value_bytes(v) == bits / 8 && index < pb_value_count(v);
}

uint16_t pb_value_get_u16(const pb_value* v, uint32_t index) {
    PB_CHECK(typed_ok(v, 16, index), 0);
    return pb_value_get_word16(v, index, 0);
}
uint32_t pb_value_get_u32(const pb_value* v, uint32_t index) {
    PB_CHECK(typed_ok(v, 32, index), 0);
    return pb_value_get_word32(v, index, 0);
}
uint64_t pb_value_get_u64(const pb_value* v, uint32_t index) {
    PB_CHECK(typed_ok(v, 64, index), 0);
    return pb_value_get_word64(v, index, 0);
}
void pb_value_set_u16(pb_value* v, uint32_t index, uint16_t x) {
    PB_CHECK(typed_ok(v, 16, index), );
    std::memcpy(pb_value_data(v) + size_t{index} * 2, &x, 2);
    set_flags(v, 0);
}
void pb_value_set_u32(pb_value* v, uint32_t index, uint32_t x) {
    PB_CHECK(typed_ok(v, 32, index), );
    pb_value_set_word32(v, index, 0, x);
}
void pb_value_set_u64(pb_value* v, uint32_t index, uint64_t x) {
    PB_CHECK(typed_ok(v, 64, index), );
    pb_value_set_word64(v, index, 0, x);
}

int pb_value_get_bit(const pb_value* v, uint32_t a, uint32_t bit) {
    return (pb_value_get_byte(v, a, bit / 8) >> (bit % 8)) & 1;
}
void pb_value_set_bit(pb_value* v, uint32_t a, uint32_t bit, int on) {
    // Checking against the declared width, not the storage size, keeps padding bits untouched by
    // the bit setters and the shifts.
    if (!element_ok(v, a) || bit >= pb_value_bits(v)) return;
    uint8_t* b = byte_at(v, a, bit / 8);
    uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    *b = on ? (*b | m) : (*b & static_cast<uint8_t>(~m));
}
uint32_t pb_value_get_bits(const pb_value* v, uint32_t a, uint32_t first, uint32_t n) {
    uint32_t r = 0;
    // The limit of 32 keeps the shift within r; bits beyond the value read as zero.
    for (uint32_t i = 0; i < n && i < 32; ++i) r |= uint32_t(pb_value_get_bit(v, a, first + i)) << i;
    return r;
}
void pb_value_set_bits(pb_value* v, uint32_t a, uint32_t first, uint32_t n, uint32_t x) {
    for (uint32_t i = 0; i < n && i < 32; ++i) pb_value_set_bit(v, a, first + i, (x >> i) & 1);
}

// Bit position p from the top of the bit string is bit bits - 1 - p.
int pb_value_get_bit_msb(const pb_value* v, uint32_t a, uint32_t p) {
    uint32_t bits = pb_value_bits(v);
    return p < bits ? pb_value_get_bit(v, a, bits - 1 - p) : 0;
}
void pb_value_set_bit_msb(pb_value* v, uint32_t a, uint32_t p, int on) {
    uint32_t bits = pb_value_bits(v);
    if (p < bits) pb_value_set_bit(v, a, bits - 1 - p, on);
}
uint32_t pb_value_get_bits_msb(const pb_value* v, uint32_t a, uint32_t first, uint32_t n) {
    uint32_t r = 0;
    // r moves up even for positions past the end, so a short tail is left-aligned. For 12-bit
    // 0xABC, pb_value_get_byte_msb answers 0xAB at p 0 and 0xC0 at p 1.
    for (uint32_t i = 0; i < n && i < 32; ++i) r = (r << 1) | uint32_t(pb_value_get_bit_msb(v, a, first + i));
    return r;
}
void pb_value_set_bits_msb(pb_value* v, uint32_t a, uint32_t first, uint32_t n, uint32_t x) {
    // Clamped before the loop because n - 1 - i is used as a shift count and must stay below 32.
    if (n > 32) n = 32;
    for (uint32_t i = 0; i < n; ++i) pb_value_set_bit_msb(v, a, first + i, (x >> (n - 1 - i)) & 1);
}
uint8_t pb_value_get_byte_msb(const pb_value* v, uint32_t a, uint32_t p) {
    return static_cast<uint8_t>(pb_value_get_bits_msb(v, a, 8 * p, 8));
}
void pb_value_set_byte_msb(pb_value* v, uint32_t a, uint32_t p, uint8_t byte) {
    pb_value_set_bits_msb(v, a, 8 * p, 8, byte);
}
// Here p counts bytes from the top, not words: in a 64-bit element p 4 reads the low half.
uint32_t pb_value_get_word32_msb(const pb_value* v, uint32_t a, uint32_t p) {
    return pb_value_get_bits_msb(v, a, 8 * p, 32);
}
void pb_value_set_word32_msb(pb_value* v, uint32_t a, uint32_t p, uint32_t x) {
    pb_value_set_bits_msb(v, a, 8 * p, 32, x);
}

int32_t pb_value_add(pb_value* v, uint32_t a, const pb_value* o, uint32_t b) {
    PB_CHECK(element_ok(v, a) && element_ok(o, b), 0);
    // A zero-width element has no byte to hold a sum, so only a zero addend fits.
    if (pb_value_bits(v) == 0) return pb_value_is_zero(o, b) ? 0 : PB_ERROR_NUMBER_TOO_LARGE;
    // The 8192 bytes cover the widest value, 0xFFFF bits. Copying the operand out first lets both
    // arguments name the same element.
    uint8_t addend[0x10000 / 8];
    uint32_t n = value_bytes(o);
    if (n > sizeof addend) n = sizeof addend;
    for (uint32_t p = 0; p < n; ++p) addend[p] = pb_value_get_byte(o, b, p);
    return add_bytes(v, a, addend, n);
}

int32_t pb_value_add_int(pb_value* v, uint32_t a, uint32_t n) {
    PB_CHECK(element_ok(v, a), 0);
    uint8_t addend[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    return add_bytes(v, a, addend, 4);
}

int32_t pb_value_sub_int(pb_value* v, uint32_t a, uint32_t n) {
    PB_CHECK(element_ok(v, a), 0);
    // The two's complement of n over the element's bytes; the carry out of
    // the top is expected whenever no borrow happened, so it is dropped.
    uint32_t bytes = value_bytes(v);
    uint32_t borrow = 0;
    for (uint32_t p = 0; p < bytes; ++p) {
        uint32_t sub = (p < 4 ? (n >> (8 * p)) & 0xFF : 0u) + borrow;
        uint32_t x = raw_byte(v, a, p);
        borrow = x < sub ? 1 : 0;
        // Adding 0x100 keeps the difference from going negative, as sub reaches 0x100 when 0xFF
        // meets a borrow. In 8 bits, 5 minus 7 stores 0xFE and leaves a borrow, so the wrapped
        // result comes with PB_ERROR_NUMBER_TOO_LARGE.
        uint8_t r = static_cast<uint8_t>(x + 0x100 - sub);
        if (p + 1 == bytes) r &= top_mask(v);
        *byte_at(v, a, p) = r;
    }
    // A non-zero byte of n above the element makes n larger than the element can be.
    for (uint32_t p = bytes; p < 4; ++p) {
        if ((n >> (8 * p)) & 0xFF) borrow = 1;
    }
    return borrow ? PB_ERROR_NUMBER_TOO_LARGE : 0;
}

int32_t pb_value_mul_int(pb_value* v, uint32_t a, uint32_t n) {
    PB_CHECK(element_ok(v, a), 0);
    uint32_t bytes = value_bytes(v);
    GenOwnedPtr<uint8_t[]> product(static_cast<uint8_t*>(gen_calloc_hook(1, size_t{bytes} + 8)));
    // Nothing has been written to the element yet, so a failed allocation leaves it unchanged.
    if (!product) return PB_ERROR_NO_MEMORY;
    uint64_t carry = 0;
    for (uint32_t p = 0; p < bytes; ++p) {
        // The low byte of carry is final at each step and the rest moves on to the next. In 8
        // bits, 0x80 times 3 is 0x180: 0x80 is stored and the remaining 1 marks the loss.
        carry += uint64_t{pb_value_get_byte(v, a, p)} * n;
        product[p] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    bool lost = carry != 0;
    // Catches an overflow that stays inside the top byte: 12-bit 0x800 times 2 makes that byte
    // 0x10, above the mask 0x0F.
    if (bytes > 0 && (product[bytes - 1] & ~top_mask(v))) lost = true;
    for (uint32_t p = 0; p < bytes; ++p) {
        *byte_at(v, a, p) = p + 1 == bytes ? static_cast<uint8_t>(product[p] & top_mask(v)) : product[p];
    }
    return lost ? PB_ERROR_NUMBER_TOO_LARGE : 0;
}

static void shift(pb_value* v, uint32_t a, uint32_t n, bool left) {
    PB_CHECK(element_ok(v, a), );
    uint32_t bits = pb_value_bits(v);
    // Handles zero width as well, and ensures that bits - n below cannot wrap.
    if (n >= bits) {
        pb_value_clear(v, a);
        return;
    }
    if (left) {
        // Going down from the top reads each source bit before it is overwritten; the right shift
        // goes upward for the same reason. The loop ends after i equals n, so i - n does not go
        // below zero.
        for (uint32_t i = bits; i-- > n;) pb_value_set_bit(v, a, i, pb_value_get_bit(v, a, i - n));
        for (uint32_t i = 0; i < n; ++i) pb_value_set_bit(v, a, i, 0);
    } else {
        for (uint32_t i = 0; i + n < bits; ++i) pb_value_set_bit(v, a, i, pb_value_get_bit(v, a, i + n));
        for (uint32_t i = bits - n; i < bits; ++i) pb_value_set_bit(v, a, i, 0);
    }
}
void pb_value_shift_left(pb_value* v, uint32_t a, uint32_t n) { shift(v, a, n, true); }
void pb_value_shift_right(pb_value* v, uint32_t a, uint32_t n) { shift(v, a, n, false); }

// Padding bits flip too. Masked reads hide them, but pb_value_get_data shows them unless
// pb_value_normalize runs first.
void pb_value_invert(pb_value* v, uint32_t a) {
    PB_CHECK(element_ok(v, a), );
    for (uint32_t p = 0; p < pb_value_bytes(v); ++p) *byte_at(v, a, p) = static_cast<uint8_t>(~*byte_at(v, a, p));
}

uint32_t pb_value_and(pb_value* v, uint32_t a, const pb_value* o, uint32_t b) { return logic(v, a, o, b, Logic::And); }
uint32_t pb_value_and_not(pb_value* v, uint32_t a, const pb_value* o, uint32_t b) {
    return logic(v, a, o, b, Logic::AndNot);
}
uint32_t pb_value_or(pb_value* v, uint32_t a, const pb_value* o, uint32_t b) { return logic(v, a, o, b, Logic::Or); }
uint32_t pb_value_xor(pb_value* v, uint32_t a, const pb_value* o, uint32_t b) { return logic(v, a, o, b, Logic::Xor); }

// The constant forms visit bytes per element x count positions; the
// answer keeps the last four result bytes, the last one visited on top.
static uint32_t logic_int(pb_value* v, uint32_t a, uint32_t n, bool is_or) {
    PB_CHECK(element_ok(v, a), 0);
    uint32_t last = 0;
    uint32_t positions = uint32_t{pb_value_bytes(v)} * pb_value_count(v);
    for (uint32_t p = 0; p < positions; ++p) {
        uint8_t k = p < 4 ? static_cast<uint8_t>(n >> (8 * p)) : 0;
        uint8_t r = 0;
        // Only element a changes; positions past its bytes just feed zeros into the answer.
        if (p < pb_value_bytes(v)) {
            uint8_t* at = byte_at(v, a, p);
            r = is_or ? (*at | k) : (*at & k);
            *at = r;
        }
        // One 16-bit element 0x1234 ANDed with 0xFFFF answers 0x12340000, as just two bytes were
        // shifted in. With a count of 2, two zero bytes follow and the answer is 0x1234.
        last = (last >> 8) | (uint32_t{r} << 24);
    }
    return last;
}
uint32_t pb_value_and_int(pb_value* v, uint32_t a, uint32_t n) { return logic_int(v, a, n, false); }
uint32_t pb_value_or_int(pb_value* v, uint32_t a, uint32_t n) { return logic_int(v, a, n, true); }

// Bytes from the ninth up are ANDed with zero and so cleared. The answer is the low 64 bits of the
// result.
uint64_t pb_value_and_u64(pb_value* v, uint32_t a, uint64_t n) {
    PB_CHECK(element_ok(v, a), 0);
    uint64_t r = 0;
    for (uint32_t p = 0; p < pb_value_bytes(v); ++p) {
        uint8_t* at = byte_at(v, a, p);
        *at &= p < 8 ? static_cast<uint8_t>(n >> (8 * p)) : 0;
        if (p < 8) r |= uint64_t{*at} << (8 * p);
    }
    return r;
}

// Padding bits do not count, because the bytes are read masked. An invalid element is reported and
// answers 0, the same as a non-zero one.
int pb_value_is_zero(const pb_value* v, uint32_t a) {
    PB_CHECK(element_ok(v, a), 0);
    for (uint32_t p = 0; p < pb_value_bytes(v); ++p) {
        if (pb_value_get_byte(v, a, p)) return 0;
    }
    return 1;
}

// Difference of the first differing byte from the top, or 0.
static int compare_elements(const pb_value* x, uint32_t a, const pb_value* y, uint32_t b, const pb_value* mask,
                            uint32_t c) {
    // Walks the wider operand's length with missing bytes as zero, so a 16-bit 5 equals a 32-bit
    // 5.
    uint32_t n = pb_value_bytes(x) > pb_value_bytes(y) ? pb_value_bytes(x) : pb_value_bytes(y);
    for (uint32_t p = n; p-- > 0;) {
        uint8_t m = mask ? operand_byte(mask, c, p) : 0xFF;
        int dx = operand_byte(x, a, p) & m;
        int dy = operand_byte(y, b, p) & m;
        if (dx != dy) return dx - dy;
    }
    return 0;
}

// Null sorts lowest, then a value without elements, then one with zero-width elements. After that
// the common elements decide, so 1, 2 against 1, 2, 3 answers 0.
int pb_value_compare(const pb_value* x, const pb_value* y) {
    if (!x && !y) return 0;
    if (!y) return 1;
    if (!x) return -1;
    bool xe = pb_value_count(x) > 0, ye = pb_value_count(y) > 0;
    if (xe != ye) return xe ? 1 : -1;
    bool xb = pb_value_bytes(x) > 0, yb = pb_value_bytes(y) > 0;
    if (xb != yb) return xb ? 1 : -1;
    uint32_t common = pb_value_count(x) < pb_value_count(y) ? pb_value_count(x) : pb_value_count(y);
    for (uint32_t i = 0; i < common; ++i) {
        if (int d = compare_elements(x, i, y, i, nullptr, 0)) return d;
    }
    return 0;
}

// Compares element 0 of both by unsigned bytes; just the answer is widened, to INT_MAX, INT_MIN or
// 0.
int pb_value_compare_signed(const pb_value* x, const pb_value* y) {
    PB_CHECK(element_ok(x, 0) && element_ok(y, 0), 0);
    int d = compare_elements(x, 0, y, 0, nullptr, 0);
    if (d > 0) return INT_MAX;
    if (d < 0) return INT_MIN;
    return 0;
}

int pb_value_compare_masked(const pb_value* x, uint32_t a, const pb_value* y, uint32_t b, const pb_value* mask,
                            uint32_t c) {
    PB_CHECK(element_ok(x, a) && element_ok(y, b), 0);
    // An absent or out-of-range mask element means every bit is compared, rather than none as
    // zeros would give.
    if (int d = compare_elements(x, a, y, b, element_ok(mask, c) ? mask : nullptr, c)) return d;
    uint16_t fx = pb_value_flags(x), fy = pb_value_flags(y);
    // Reached when the bits are equal. For elements of more than one byte, a flag difference
    // outside 0x03FD then decides by the whole flag words.
    if (pb_value_bytes(x) > 1 && ((fx ^ fy) & ~0x03FDu)) return int{fx} - int{fy};
    return 0;
}

// Elements of x are matched with those of y from b on, until either runs out. Unequal widths count
// as a difference at position 0, and -1 means none was found.
long pb_value_find_difference(const pb_value* x, const pb_value* y, uint32_t b) {
    PB_CHECK(x && y, 0);
    if (pb_value_bits(x) != pb_value_bits(y) || pb_value_bytes(x) != pb_value_bytes(y)) return 0;
    PB_CHECK(pb_value_bytes(x) <= 1 || ((pb_value_flags(x) ^ pb_value_flags(y)) & ~0x000Du) == 0, 0);
    uint32_t n = pb_value_bytes(x);
    for (uint32_t i = 0; i < pb_value_count(x) && b + i < pb_value_count(y); ++i) {
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t p = n - 1 - k;
            // The answer counts bytes from the most significant end of each element. With 4-byte
            // elements, a difference in the lowest byte of element 1 gives 1 * 4 + 3 = 7.
            if (pb_value_get_byte(x, i, p) != pb_value_get_byte(y, b + i, p)) return long(i) * n + k;
        }
    }
    return -1;
}

void pb_value_overlay(pb_value* v, const pb_value* o, long offset, bool big) {
    PB_CHECK(v && o, );
    // Whole-byte widths leave no padding bits in the stream, and a non-zero n keeps the divisions
    // below defined.
    auto whole = [](const pb_value* x) {
        uint32_t n = pb_value_bytes(x);
        return (n == 1 || n == 2 || n == 4 || n == 8) && pb_value_bits(x) == n * 8;
    };
    PB_CHECK(whole(v) && whole(o), );
    // Position s of a serialised stream: element s / n, byte s % n in the
    // stream's order.
    auto pos = [big](const pb_value* x, size_t s, uint32_t* a, uint32_t* p) {
        uint32_t n = pb_value_bytes(x);
        *a = static_cast<uint32_t>(s / n);
        uint32_t k = static_cast<uint32_t>(s % n);
        *p = big ? n - 1 - k : k;
    };
    size_t vlen = size_t{pb_value_bytes(v)} * pb_value_count(v);
    size_t olen = size_t{pb_value_bytes(o)} * pb_value_count(o);
    for (size_t s = 0; s < olen; ++s) {
        long target = offset + long(s);
        // Bytes landing outside v are skipped, so a negative offset cuts the front of o and a
        // large one its end.
        if (target < 0 || size_t(target) >= vlen) continue;
        uint32_t oa, op, va, vp;
        pos(o, s, &oa, &op);
        // The parameter big orders the stream; byte_at handles how each value is stored. Laying
        // 0xAABB over 0x11223344 at offset 2 gives 0x1122AABB with big set and 0xAABB3344 without.
        pos(v, size_t(target), &va, &vp);
        *byte_at(v, va, vp) = *byte_at(o, oa, op);
    }
}

bool pb_value_is_p(const pb_value* v) { return v && (pb_value_flags(v) & PB_VALUE_PV_MASK) == PB_VALUE_P; }
bool pb_value_is_v(const pb_value* v) { return v && (pb_value_flags(v) & PB_VALUE_PV_MASK) == PB_VALUE_V; }
bool pb_value_is_p_or_v(const pb_value* v) { return v && (pb_value_flags(v) & PB_VALUE_PV_MASK) != 0; }

// The state is shared by all threads. Equal seeds give equal sequences as long as no one else
// draws in between.
void pb_lfsr_seed(uint16_t v) { g_lfsr.store(v); }

uint16_t pb_lfsr_next() {
    uint16_t state = g_lfsr.load();
    uint16_t next;
    do {
        // The new low bit is the XOR of bits 15, 14, 12 and 3. State 0x0008 has bit 3 set and
        // becomes 0x0011, while 0x0004 becomes 0x0008.
        unsigned feedback = ((state >> 15) ^ (state >> 14) ^ (state >> 12) ^ (state >> 3)) & 1u;
        next = static_cast<uint16_t>(((state << 1) & 0xFFFF) | feedback);
    } while (!g_lfsr.compare_exchange_weak(state, next ? next : PB_LFSR_INITIAL));
    return next;
}

// Fills the raw data two bytes per number in the host's order, whatever the value's byte-order
// flag, and sets padding bits as well. Five bytes draw three numbers, the last giving just its low
// byte.
void pb_value_fill_pattern(pb_value* v) {
    PB_CHECK(v, );
    size_t n = size_t{pb_value_bytes(v)} * pb_value_count(v);
    uint8_t* d = pb_value_data(v);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint16_t x = pb_lfsr_next();
        std::memcpy(d + i, &x, 2);
    }
    if (i < n) d[i] = static_cast<uint8_t>(pb_lfsr_next());
}
