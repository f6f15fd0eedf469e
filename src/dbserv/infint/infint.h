// Register values of any bit width.
//
// An infint is an integer of a given width (at least 1 bit; 64 for every
// value built from a plain integer), signed or unsigned, in two's
// complement. It holds a 64-bit low part and, when wider than 64 bits, an
// array of 32-bit words with the whole value least significant first
// (words 0 and 1 always equal the low part's halves).
//
// Normalised form, restored by the constructors, += and -=, <<= and
// setWidth: below 64 bits the bits of the low part above the width copy
// the sign bit when the value is signed and negative, else they are zero;
// above 64 bits the same holds for the top word (the low part is then
// all value bits). The and/or operations with 64-bit operands, assign
// above 64 bits and setBits store exactly what they are given and do not
// renormalise.
//
// A value is owned by whoever holds it; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbserv/infint/regbuf.h"

class infint {
public:
    // 0, unsigned, 64 bits: the value an out-parameter starts with.
    infint() : infint(static_cast<uint64_t>(0)) {}
    // Signed, 64 bits; the 32-bit value is sign-extended.
    infint(int64_t value);
    infint(int32_t value) : infint(static_cast<int64_t>(value)) {}
    // Unsigned, 64 bits; the 32-bit value is zero-extended.
    infint(uint64_t value);
    infint(uint32_t value) : infint(static_cast<uint64_t>(value)) {}
    // Unsigned, 8 bits per byte of the regbuf, read from it as fromRegbuf
    // does (a regbuf that cannot be read gives a 64-bit 0).
    explicit infint(regbuf& rb);
    infint(const infint& other) = default;
    infint& operator=(const infint& other);
    virtual ~infint();

    // Becomes the unsigned value of the regbuf's bytes, 8 bits per byte (a
    // regbuf without bytes gives a 1-bit 0). The regbuf is brought into
    // least-significant-first order. 0 when it cannot be read.
    int fromRegbuf(regbuf& rb);
    // Writes the value little-endian into rb. bits >= 0 sizes rb first to
    // (bits - 1) / 8 + 1 zero bytes, 0 standing for the value's width (the
    // bytes rb held are not released); a negative bits keeps rb's length.
    // A value of 64 bits or less fills at most 8 bytes (the rest zero);
    // a wider one fills every byte, extended by its sign fill. 0 when rb
    // cannot be sized or written.
    int toRegbuf(regbuf& rb, int32_t bits) const;

    // Add or subtract, carrying or borrowing through the upper words;
    // normalised afterwards.
    infint& operator+=(uint64_t value);
    infint& operator-=(uint64_t value);
    // And / or with the operand sign- or zero-extended to the width.
    infint& operator&=(int64_t value);
    infint& operator&=(uint64_t value);
    infint& operator&=(int32_t value) { return *this &= static_cast<int64_t>(value); }
    infint& operator&=(uint32_t value) { return *this &= static_cast<uint64_t>(value); }
    infint& operator|=(int64_t value);
    infint& operator|=(uint64_t value);
    infint& operator|=(int32_t value) { return *this |= static_cast<int64_t>(value); }
    infint& operator|=(uint32_t value) { return *this |= static_cast<uint64_t>(value); }
    // Word by word over this value's words, the other's taken with word().
    infint& operator|=(const infint& other);

    infint operator&(int64_t value) const { return infint(*this) &= value; }
    infint operator&(uint64_t value) const { return infint(*this) &= value; }
    infint operator&(int32_t value) const { return infint(*this) &= value; }
    infint operator&(uint32_t value) const { return infint(*this) &= value; }
    infint operator|(const infint& other) const { return infint(*this) |= other; }
    infint operator|(int64_t value) const { return infint(*this) |= value; }
    infint operator|(int32_t value) const { return infint(*this) |= value; }
    infint operator|(uint64_t value) const { return infint(*this) |= value; }
    infint operator|(uint32_t value) const { return infint(*this) |= value; }

    // A count at or above the width clears the value (left) or fills it
    // with its sign (right). Right shifts are arithmetic for signed values.
    infint& operator<<=(uint64_t count);
    infint& operator>>=(uint64_t count);

    // All bits zero.
    void clear();
    // All ones when negative, else all zero.
    void fillSign();
    // Low part = value; above 64 bits words 0 and 1 come from value and
    // every higher word is fill (not renormalised).
    void assign(uint64_t value, uint32_t fill);
    // A width of 0 counts as 1. Widening extends by the sign fill.
    void setWidth(uint32_t width);

    // Up to 64 bits from a bit offset; bits above the width read as the
    // sign fill.
    uint64_t getBits(uint32_t offset, uint32_t count) const;
    // Stores up to 64 bits at a bit offset, cut at the width; the bits
    // outside the field are unchanged.
    void setBits(uint64_t value, uint32_t offset, uint32_t count);

    // Hexadecimal text "0x" + the top word's digits for the width, then
    // separator + 8 digits for every lower 32-bit word. A NULL buffer
    // gives a new one (release with gen_free_hook); a caller's buffer must
    // hold hexBufferSize(separator) bytes. NULL separator counts as "".
    char* toHex(char* buffer, const char* separator) const;
    size_t hexBufferSize(const char* separator) const;

    // Whether the upper words hold only the fill of the given sign: -1
    // when they do (and always at 64 bits or less), 1 when the value lies
    // below that range, 0 when it lies above.
    int upperWordsCompare(bool negative) const;

    // Word i: 0 and 1 from the low part, then the word array, then the
    // sign fill.
    uint32_t word(uint32_t index) const;
    bool isNegative() const;
    bool isSigned() const { return signed_; }
    uint32_t getWidth() const { return width_; }
    // Bits 0 to 63 of the value.
    uint64_t getLow() const { return low_; }

private:
    uint32_t signFill() const { return isNegative() ? 0xffffffffu : 0u; }
    void lowToWords();
    void wordsToLow();
    void normalise();

    uint64_t low_ = 0;
    std::vector<uint32_t> words_;  // empty at 64 bits or less
    uint32_t width_ = 64;
    bool signed_ = false;
};
