// Generic target addresses: one value that holds a 16-bit address, a
// 16-bit segment with a 16-bit offset, a 32-bit or a 64-bit address, read
// according to the process-wide address mode (gadr_mode).
//
// The mode is a plain process-wide variable, read by every function and
// written only by gadr_set_mode, without a lock: set it before other
// threads use addresses. Text forms that return scratch strings use the
// library's ring of scratch buffers (main thread; valid until the ring
// comes round); gadr_to_new_string returns a block the caller frees with
// gen_free_hook.
#pragma once

#include <cstdint>

// In memory the value of one little-endian 64-bit integer,
// high * 2^32 + low. Both words 0xFFFFFFFF: the invalid address.
struct gadr_t {
    uint32_t low;   // 16-bit modes: offset in the low half, segment in the high half
    uint32_t high;  // 64-bit mode only; 0 otherwise
};

enum : int32_t {
    GADR_MODE_16BIT = 0,
    GADR_MODE_16BIT_16SEG = 1,
    GADR_MODE_32BIT = 2,
    GADR_MODE_64BIT = 3,
};

extern int32_t gadr_mode;

gadr_t* gadr_from_u64(gadr_t* a, uint64_t v);
gadr_t* gadr_from_u32(gadr_t* a, uint32_t v);
gadr_t* gadr_set_invalid(gadr_t* a);
// Returns the previous mode; the value is not checked.
int32_t gadr_set_mode(int32_t mode);
// Adds n in the current mode's width (sign-extended in 64-bit mode).
gadr_t* gadr_add_offset(gadr_t* a, int32_t n);

int32_t gadr_get_mode();
int gadr_mode_is_16bit();
int gadr_mode_is_16bit_16seg();
int gadr_mode_is_32bit();
int gadr_mode_is_64bit();
const char* adr_name_from_mode(int32_t mode);
int32_t gadr_get_mode_for_adr_byte_size(int offset_bytes, int segment_bytes);
uint8_t gadr_encoding_from_mode(int32_t mode);
int32_t gadr_mode_from_encoding(uint8_t encoding);

gadr_t* gadr_copy(gadr_t* dst, const gadr_t* src);
gadr_t* gadr_set_zero(gadr_t* a);
uint64_t gadr_to_u64(const gadr_t* a);
// Reads "0x" followed by more than 8 hex digits (sep, or '_' for 0, may
// separate them) as a 64-bit value, anything else as a C number; returns
// the end of the number (NULL for a NULL s, a becoming invalid).
const char* gadr_from_string(gadr_t* a, const char* s, char sep);
// Writes a as hex into buf (at least 24 bytes); nbytes 0 for the shortest
// form, 1-8 for that many bytes of digits. Returns the length.
int gadr_format(const gadr_t* a, char* buf, int nbytes, char sep);
char* gadr_to_new_string(const gadr_t* a, int nbytes);
char* gadr_to_scratch_string(const gadr_t* a, int nbytes, char sep);
char* gadr_to_scratch_string_nz(const gadr_t* a, int nbytes, char sep);
char* gadr_to_fixed_string(const gadr_t* a);
char* gadr_to_short_string(const gadr_t* a);
const char* gadr_scan_hex(const char* s, uint32_t* low, uint32_t* high);
// scale divides the value in the 16-bit and 32-bit modes; not 0.
const char* gadr_scan(const char* s, uint32_t scale, gadr_t* a);
int gadr_scan_cursor(char** cursor, uint32_t scale, gadr_t* a);

int gadr_validate(gadr_t* a, uint8_t report);
int gadr_is_invalid(const gadr_t* a);
int gadr_is_valid(const gadr_t* a);
int gadr_is_zero(const gadr_t* a);
int gadr_is_nonzero(const gadr_t* a);
int gadr_is_null_or_invalid(const gadr_t* a);
int gadr_is_set(const gadr_t* a);
int gadr_compare(const gadr_t* a, const gadr_t* b);
int gadr_compare_u64(const gadr_t* a, uint64_t v);
int gadr_compare_u32(const gadr_t* a, uint32_t v);
int gadr_lt(const gadr_t* a, const gadr_t* b);
int gadr_le(const gadr_t* a, const gadr_t* b);
int gadr_eq(const gadr_t* a, const gadr_t* b);
int gadr_ne(const gadr_t* a, const gadr_t* b);
int gadr_lt_u32(const gadr_t* a, uint32_t v);
int gadr_le_u32(const gadr_t* a, uint32_t v);
// a <= b in circular order.
int gadr_wrap_le(const gadr_t* a, const gadr_t* b);
int gadr_not_after(const gadr_t* a, const gadr_t* b);
int gadr_after(const gadr_t* a, const gadr_t* b);

// -1 below [start, end), 0 inside, 1 at or above end. A reversed range
// that is short enough wraps past the top of the address space.
int gadr_range_compare(const gadr_t* a, const gadr_t* start, const gadr_t* end);
int gadr_in_range(const gadr_t* a, const gadr_t* start, const gadr_t* end);
int gadr_below_range(const gadr_t* a, const gadr_t* start, const gadr_t* end);
int gadr_above_range(const gadr_t* a, const gadr_t* start, const gadr_t* end);
int gadr_range_compare_u32(const gadr_t* a, uint32_t start, uint32_t end);
int gadr_range_compare_len(const gadr_t* a, const gadr_t* start, uint32_t len);
int gadr_range_compare_len64(const gadr_t* a, const gadr_t* start, uint64_t len);
int gadr_range_compare_u32_len(const gadr_t* a, uint32_t start, uint32_t len);
int gadr_range_compare16(uint16_t v, uint16_t start, uint16_t end);
int gadr_range_compare32(uint32_t v, uint32_t start, uint32_t end);
int gadr_range_compare64(uint64_t v, uint64_t start, uint64_t end);
void gadr_invalid_range_warning();
void gadr_unimplemented_16bit();

gadr_t* gadr_add(gadr_t* a, const gadr_t* b);
gadr_t* gadr_sub(gadr_t* a, const gadr_t* b);
gadr_t* gadr_sum(gadr_t* dst, const gadr_t* a, const gadr_t* b);
gadr_t* gadr_difference(gadr_t* dst, const gadr_t* a, const gadr_t* b);
gadr_t* gadr_add_u64(gadr_t* a, uint64_t n);
gadr_t* gadr_sub_u64(gadr_t* a, uint64_t n);
gadr_t* gadr_sum_int(gadr_t* dst, const gadr_t* a, int n);
gadr_t* gadr_diff_int(gadr_t* dst, const gadr_t* a, int n);
gadr_t* gadr_sum_u64(gadr_t* dst, const gadr_t* a, uint64_t n);
gadr_t* gadr_diff_u64(gadr_t* dst, const gadr_t* a, uint64_t n);
gadr_t* gadr_sub_offset(gadr_t* a, int32_t n);
gadr_t* gadr_add_if_valid(gadr_t* a, const gadr_t* b);
gadr_t* gadr_add_offset_if_valid(gadr_t* a, int32_t n);
gadr_t gadr_post_inc(gadr_t* a);
gadr_t gadr_post_dec(gadr_t* a);
gadr_t gadr_plus(const gadr_t* a, const gadr_t* b);
gadr_t gadr_plus_int(const gadr_t* a, int32_t n);
gadr_t gadr_plus_uint(const gadr_t* a, uint32_t n);
gadr_t gadr_minus(const gadr_t* a, const gadr_t* b);
gadr_t gadr_minus_int(const gadr_t* a, int32_t n);
gadr_t gadr_minus_uint(const gadr_t* a, uint32_t n);
gadr_t gadr_plus_u64(const gadr_t* a, uint64_t n);
gadr_t gadr_minus_u64(const gadr_t* a, uint64_t n);
gadr_t gadr_plus_s64(const gadr_t* a, int64_t n);
gadr_t gadr_minus_s64(const gadr_t* a, int64_t n);
int32_t gadr_distance(const gadr_t* a, const gadr_t* b);
int64_t gadr_distance64(const gadr_t* a, const gadr_t* b);
// d must not be 0. In 64-bit mode the factor counts as its highest power of two.
gadr_t* gadr_mul_u32(gadr_t* a, uint32_t m);
gadr_t* gadr_div_u32(gadr_t* a, uint32_t d);
gadr_t* gadr_shift_left(gadr_t* a, int n);
gadr_t* gadr_shift_right(gadr_t* a, int n);
gadr_t gadr_shifted_left(const gadr_t* a, int n);
gadr_t gadr_shifted_right(const gadr_t* a, int n);
gadr_t* gadr_and(gadr_t* a, const gadr_t* b);
gadr_t* gadr_or(gadr_t* a, const gadr_t* b);
gadr_t* gadr_and_u32(gadr_t* a, uint32_t m);
gadr_t* gadr_or_u32(gadr_t* a, uint32_t m);
gadr_t gadr_masked(const gadr_t* a, uint32_t m);
gadr_t gadr_masked_alt(const gadr_t* a, uint32_t m);
gadr_t* gadr_align_down(gadr_t* a, uint32_t align);
gadr_t* gadr_align_up(gadr_t* a, int align);
gadr_t* gadr_min(gadr_t* dst, const gadr_t* a, const gadr_t* b);
gadr_t* gadr_max(gadr_t* dst, const gadr_t* a, const gadr_t* b);
const gadr_t* gadr_min_ptr(const gadr_t* a, const gadr_t* b);
const gadr_t* gadr_max_ptr(const gadr_t* a, const gadr_t* b);
gadr_t* gadr_sign_extend(gadr_t* a);
