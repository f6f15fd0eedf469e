// Register values as bytes, and byte-order reversal of memory elements.
//
// A regbuf is the form in which the back end reads and writes registers
// and the register cache keeps them: a length, the bytes, and the order in
// which the bytes are stored. It is a plain record: nothing releases its
// bytes automatically; whoever sized it with regbuf_alloc (or regbuf_dup)
// releases them with regbuf_free. regbuf_alloc does not release bytes the
// record already holds, so a record may be copied shallowly without a
// double release; free before sizing it again.
//
// Byte n counted from the least significant end is data[n] in order
// REGBUF_LSB_FIRST and data[length - 1 - n] in order REGBUF_MSB_FIRST.
// Several readers and writers bring a regbuf into REGBUF_LSB_FIRST order
// first (reversing its bytes); that change stays.
//
// Functions answer 1 on success and 0 on a null argument or a bound that
// does not hold; nothing is ever written outside the bytes. No state of
// their own; a regbuf is used by one thread at a time.
#pragma once

#include <cstdint>

enum : int32_t {
    REGBUF_LSB_FIRST = 0,
    REGBUF_MSB_FIRST = 1,
};

struct regbuf {
    uint32_t length = 0;             // number of bytes
    uint8_t* data = nullptr;         // owned, from gen_calloc_hook
    int32_t byte_order = REGBUF_LSB_FIRST;
};

// n zero bytes in REGBUF_LSB_FIRST order. 0, with length 0 and no bytes,
// when the memory cannot be had. A length of 0 holds no bytes.
int regbuf_alloc(regbuf* rb, uint32_t n);
// Releases the bytes when there are any; length becomes 0.
void regbuf_free(regbuf* rb);
// Raw copies of n bytes into / out of data[index...]. 0 without copying
// when index + n does not fit in the length.
int regbuf_put(regbuf* rb, uint32_t index, const void* src, uint32_t n);
int regbuf_get(const regbuf* rb, uint32_t index, void* dst, uint32_t n);
// Sets byte n counted from the least significant end; 0 when n is not
// below the length.
int regbuf_set_byte(regbuf* rb, uint32_t n, uint8_t value);
// New text of 2 x length lower-case hex digits, most significant byte
// first whatever the order (release with gen_free_hook); NULL for NULL.
char* regbuf_to_hex(const regbuf* rb);
// Parses a number into the bytes. Hexadecimal when base is 16 or the text
// starts with "0x"/"0X" (skipped), decimal otherwise. Hex digits are taken
// from the end, two per byte from the least significant byte up; bytes
// beyond the length are dropped and bytes the text does not reach keep
// their contents. Decimal brings the regbuf into REGBUF_LSB_FIRST order
// and builds the number in its low bytes, dropping what does not fit.
// 0 for a NULL argument, a text without digits or a character that is not
// a digit of the base (bytes already written from the end of a hex text
// stay written).
int regbuf_parse(regbuf* rb, const char* text, int base);
// Brings the regbuf into REGBUF_LSB_FIRST order and writes the low
// min(length, 4) bytes of value, least significant first.
int regbuf_set_u32(regbuf* rb, uint32_t value);
// Brings the regbuf into REGBUF_LSB_FIRST order and reads min(length, 8)
// bytes from the start as a little-endian number, zero-extended.
int regbuf_get_u64(regbuf* rb, uint64_t* out);
// REGBUF_LSB_FIRST order; src holds 8 little-endian bytes. A regbuf longer
// than 8 bytes is zeroed and receives the 8 bytes at its start; a shorter
// one receives the first length bytes.
int regbuf_set_bytes(regbuf* rb, const void* src);
// Reverses the bytes and toggles the order; the value is unchanged.
int regbuf_flip_order(regbuf* rb);
// Zeroes the bytes.
void regbuf_clear(regbuf* rb);
// Copies src's bytes and order into the first bytes of dst, whose length
// stays; 0 without copying when dst is shorter than src.
int regbuf_copy(regbuf* dst, const regbuf* src);
// dst receives its own copy of src's bytes, length and order (it does not
// release what dst held). 0, with dst empty, when memory runs out.
int regbuf_dup(regbuf* dst, const regbuf* src);

// Reverse the bytes of each of count elements of size bytes, in place.
void swap_bytes_in_elements(void* data, uint32_t count, uint32_t size);
void swap_bytes_in_shorts(void* data, uint32_t count);
void swap_bytes_in_words(void* data, uint32_t count);
void swap_bytes_in_doublewords(void* data, uint32_t count);
