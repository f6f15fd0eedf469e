// Probe values: self-describing sized values.
//
// A value is one contiguous block: a 12-byte header (total bytes of the
// block, element width in bits, bytes per element, element count, flags;
// every field big-endian whatever the machine) followed by count equal
// elements. Within an element the bytes are little-endian, or big-endian
// when flag PB_VALUE_BIG_ENDIAN is set; when the width is not a multiple
// of 8 the top byte holds only its low bits mod 8 valid bits.
//
// Positions inside an element count by significance (byte or bit 0 is the
// least significant) or, for the *_msb operations, from the most
// significant end of the bits-wide bit string.
//
// Values from pb_value_new* and pb_value_clone come from gen_calloc_hook
// and are freed by the caller with gen_free_hook; pb_value_init* write a
// header into storage the caller provides. Violated preconditions (a null
// value, an element index beyond the count on read, a typed accessor on a
// value of another width) are reported through pb_assert_report and the
// operation answers 0 or does nothing. Errors are recorded in the probe
// error record (pb_error.h). No locks: a value belongs to one thread at a
// time; the pattern generator's state is process-wide.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct pb_string_buffer;

// The header; the elements follow it in the same block.
struct pb_value {
    uint8_t header[12];
};

constexpr size_t PB_VALUE_HEADER_BYTES = 12;

enum : uint16_t {
    PB_VALUE_BIG_ENDIAN = 0x0001,
    PB_VALUE_PV_MASK = 0x000C,
    PB_VALUE_P = 0x0004,
    PB_VALUE_V = 0x0008,
    PB_VALUE_R = 0x0010,
    PB_VALUE_I = 0x0020,
    PB_VALUE_T = 0x0080,
    PB_VALUE_S = 0x0200,
};

// Header fields.
uint32_t pb_value_total(const pb_value* value);
uint16_t pb_value_bits(const pb_value* value);
uint16_t pb_value_bytes(const pb_value* value);  // per element
uint16_t pb_value_count(const pb_value* value);
uint16_t pb_value_flags(const pb_value* value);
// Sets the count field alone (the caller keeps total and storage in step).
void pb_value_set_count(pb_value* value, uint16_t count);
void pb_value_set_flags(pb_value* value, uint16_t flags);

// Creation and layout.
pb_value* pb_value_new(uint32_t bits, uint32_t bytes_per_element, uint32_t count, uint16_t flags);
pb_value* pb_value_new_flags(uint32_t bits, uint32_t count, uint16_t flags);
pb_value* pb_value_new_bits(uint32_t bits, uint32_t count);
pb_value* pb_value_new_u16(uint32_t count);
pb_value* pb_value_new_u32(uint32_t count);
pb_value* pb_value_new_u64(uint32_t count);
// storage must hold 12 + ((bits + 7) / 8) * count bytes; answers it.
pb_value* pb_value_init(void* storage, uint32_t bits, uint32_t count, uint16_t flags);
pb_value* pb_value_init_u16(void* storage, uint32_t count);
pb_value* pb_value_init_u32(void* storage, uint32_t count);
pb_value* pb_value_init_u64(void* storage, uint32_t count);
uint8_t* pb_value_data(pb_value* value);
const uint8_t* pb_value_data(const pb_value* value);
pb_value* pb_value_clone(const pb_value* value);
// 0, or 14 when the destination's block is smaller than the source's.
int32_t pb_value_copy_into(pb_value* destination, const pb_value* source);
void pb_value_set_data(pb_value* value, const void* bytes);
void pb_value_get_data(const pb_value* value, void* out);
void pb_value_assign(pb_value* destination, const pb_value* source);
void pb_value_copy_element(pb_value* destination, uint32_t a, const pb_value* source, uint32_t b);
void pb_value_clear(pb_value* value, uint32_t a);
void pb_value_fill_ones(pb_value* value, uint32_t a);
void pb_value_normalize(pb_value* value);
// Answers the flags afterwards.
uint16_t pb_value_set_byte_order(pb_value* value, bool big);

// Element access by significance.
uint8_t pb_value_get_byte(const pb_value* value, uint32_t a, uint32_t position);
void pb_value_set_byte(pb_value* value, uint32_t a, uint32_t position, uint8_t byte);
uint16_t pb_value_get_word16(const pb_value* value, uint32_t a, uint32_t b);
void pb_value_set_word16(pb_value* value, uint32_t a, uint32_t b, uint16_t v);
uint32_t pb_value_get_word32(const pb_value* value, uint32_t a, uint32_t b);
void pb_value_set_word32(pb_value* value, uint32_t a, uint32_t b, uint32_t v);
uint64_t pb_value_get_word64(const pb_value* value, uint32_t a, uint32_t b);
void pb_value_set_word64(pb_value* value, uint32_t a, uint32_t b, uint64_t v);
void pb_value_set_int(pb_value* value, uint32_t v);
uint32_t pb_value_get_int(const pb_value* value);
uint16_t pb_value_get_u16(const pb_value* value, uint32_t index);
uint32_t pb_value_get_u32(const pb_value* value, uint32_t index);
uint64_t pb_value_get_u64(const pb_value* value, uint32_t index);
// Machine byte order; clears the whole flags word.
void pb_value_set_u16(pb_value* value, uint32_t index, uint16_t v);
void pb_value_set_u32(pb_value* value, uint32_t index, uint32_t v);
void pb_value_set_u64(pb_value* value, uint32_t index, uint64_t v);

// Left-justified access.
uint8_t pb_value_get_byte_msb(const pb_value* value, uint32_t a, uint32_t position);
void pb_value_set_byte_msb(pb_value* value, uint32_t a, uint32_t position, uint8_t byte);
uint32_t pb_value_get_word32_msb(const pb_value* value, uint32_t a, uint32_t position);
void pb_value_set_word32_msb(pb_value* value, uint32_t a, uint32_t position, uint32_t v);
int pb_value_get_bit_msb(const pb_value* value, uint32_t a, uint32_t position);
void pb_value_set_bit_msb(pb_value* value, uint32_t a, uint32_t position, int on);
uint32_t pb_value_get_bits_msb(const pb_value* value, uint32_t a, uint32_t first, uint32_t n);
void pb_value_set_bits_msb(pb_value* value, uint32_t a, uint32_t first, uint32_t n, uint32_t v);

// Bits by significance.
int pb_value_get_bit(const pb_value* value, uint32_t a, uint32_t bit);
void pb_value_set_bit(pb_value* value, uint32_t a, uint32_t bit, int on);
uint32_t pb_value_get_bits(const pb_value* value, uint32_t a, uint32_t first, uint32_t n);
void pb_value_set_bits(pb_value* value, uint32_t a, uint32_t first, uint32_t n, uint32_t v);

// Arithmetic and logic on element a; 74 reports an overflow.
int32_t pb_value_add(pb_value* value, uint32_t a, const pb_value* other, uint32_t b);
int32_t pb_value_add_int(pb_value* value, uint32_t a, uint32_t n);
int32_t pb_value_sub_int(pb_value* value, uint32_t a, uint32_t n);
int32_t pb_value_mul_int(pb_value* value, uint32_t a, uint32_t n);
void pb_value_shift_left(pb_value* value, uint32_t a, uint32_t n);
void pb_value_shift_right(pb_value* value, uint32_t a, uint32_t n);
void pb_value_invert(pb_value* value, uint32_t a);
uint32_t pb_value_and(pb_value* value, uint32_t a, const pb_value* other, uint32_t b);
uint32_t pb_value_and_not(pb_value* value, uint32_t a, const pb_value* other, uint32_t b);
uint32_t pb_value_or(pb_value* value, uint32_t a, const pb_value* other, uint32_t b);
uint32_t pb_value_xor(pb_value* value, uint32_t a, const pb_value* other, uint32_t b);
uint32_t pb_value_and_int(pb_value* value, uint32_t a, uint32_t n);
uint32_t pb_value_or_int(pb_value* value, uint32_t a, uint32_t n);
uint64_t pb_value_and_u64(pb_value* value, uint32_t a, uint64_t n);
int pb_value_is_zero(const pb_value* value, uint32_t a);
int pb_value_compare(const pb_value* x, const pb_value* y);
int pb_value_compare_signed(const pb_value* x, const pb_value* y);
int pb_value_compare_masked(const pb_value* x, uint32_t a, const pb_value* y, uint32_t b, const pb_value* mask,
                            uint32_t c);
long pb_value_find_difference(const pb_value* x, const pb_value* y, uint32_t b);
void pb_value_overlay(pb_value* value, const pb_value* other, long offset, bool big);
bool pb_value_is_p(const pb_value* value);
bool pb_value_is_v(const pb_value* value);
bool pb_value_is_p_or_v(const pb_value* value);

// The pattern generator: a 16-bit LFSR (x^16 + x^15 + x^13 + x^4 + 1),
// process-wide, initially 0xACDE.
constexpr uint16_t PB_LFSR_INITIAL = 44254;
void pb_lfsr_seed(uint16_t v);
uint16_t pb_lfsr_next();
void pb_value_fill_pattern(pb_value* value);

// Text. pb_value_format answers the bytes written, NUL included; a
// negative size means unlimited. pb_value_to_new_text's result is freed
// with gen_free_hook.
long pb_value_format(const pb_value* value, uint32_t a, uint32_t skip, char* out, long size);
char* pb_value_to_new_text(const pb_value* value, uint32_t a, uint32_t skip);
// out holds at least 6 bytes.
void pb_value_flags_text(uint16_t flags, char* out);
int32_t pb_value_parse_flags(uint16_t* flags, const char* text);
// Parses "0x..." hexadecimal or decimal text into element a of *slot,
// creating the value when *slot is null. 0, 4, 14 or 74.
int32_t pb_value_parse(pb_value** slot, uint32_t a, const char* text);
// Mode bit 0: a 64-bit value narrows to the parsed width.
int32_t pb_value_parse_ex(pb_value** slot, uint32_t a, const char* text, uint32_t mode);
int32_t pb_value_parse_decimal(pb_value** slot, uint32_t a, const char* text);
int32_t pb_value_parse_record(const pb_string_buffer* record, pb_value** slot, uint32_t a);
// printf with %v (also %*v, whose int argument is the first element
// shown) for const pb_value* arguments.
int pb_snprintf(char* out, size_t size, const char* format, ...);
int pb_vsnprintf(char* out, size_t size, const char* format, va_list args);

// Reports a violated precondition of the probe library to the user.
void pb_assert_report(const char* file, int line);
