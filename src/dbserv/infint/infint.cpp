/*
 * Does arithmetic, bit logic, shifts, bit-field access and hex output on integers of any width,
 * and converts them to and from regbufs. Up to 64 bits the work is done on low_ alone and words_
 * is empty; above that words_ holds the whole value and low_ mirrors its first two words. An
 * operation that changes one side must therefore copy to the other with lowToWords or wordsToLow.
 * Sign tests look at the topmost stored bit, not at bit width_ - 1, so they depend on normalise
 * having extended the sign.
 */
#include "dbserv/infint/infint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"

namespace {

constexpr uint32_t kAllOnes = 0xffffffffu;

// A 64-bit shift by 64 is undefined in C++, so a full mask is a case of its own.
uint64_t low_mask(uint32_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

}  // namespace

infint::infint(int64_t value) : low_(static_cast<uint64_t>(value)), signed_(true) {}

infint::infint(uint64_t value) : low_(value) {}

// The result can be dropped: on failure fromRegbuf returns before changing a field, so the member
// defaults (0, 64 bits, unsigned) stand.
infint::infint(regbuf& rb) { fromRegbuf(rb); }

infint& infint::operator=(const infint& other) {
    if (this != &other) {
        low_ = other.low_;
        words_ = other.words_;
        width_ = other.width_;
        signed_ = other.signed_;
    }
    return *this;
}

infint::~infint() = default;

// Call only when words_ is not empty. It then has at least three words, because it exists only
// above 64 bits.
void infint::lowToWords() {
    words_[0] = static_cast<uint32_t>(low_);
    words_[1] = static_cast<uint32_t>(low_ >> 32);
}

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
void infint::wordsToLow() { low_ = words_[0] | static_cast<uint64_t>(words_[1]) << 32; }

// Makes the spare bits above the width copy the sign, or zeroes them. At 8 bits, 0x180 becomes
// 0x80 when unsigned and 0xffffffffffffff80 when signed. Width 64 and larger multiples of 32 have
// no spare bits and are left alone. The wide case changes just the top word, which is word 2 or
// higher, so low_ needs no update.
void infint::normalise() {
    if (width_ < 64) {
        uint64_t mask = low_mask(width_);
        bool negative = signed_ && (low_ >> (width_ - 1) & 1);
        low_ = negative ? low_ | ~mask : low_ & mask;
    } else if (width_ > 64 && width_ % 32 != 0) {
        uint32_t bits = width_ % 32;
        uint32_t mask = (1u << bits) - 1;
        uint32_t& top = words_.back();
        bool negative = signed_ && (top >> (bits - 1) & 1);
        top = negative ? top | ~mask : top & mask;
    }
}

uint32_t infint::word(uint32_t index) const {
    if (index == 0) return static_cast<uint32_t>(low_);
    if (index == 1) return static_cast<uint32_t>(low_ >> 32);
    if (index < words_.size()) return words_[index];
    return signFill();
}

// Tests bit 63 or the top word's bit 31 even for narrower widths, which works because normalise
// copies the sign up there.
bool infint::isNegative() const {
    if (!signed_) return false;
    return words_.empty() ? (low_ >> 63) != 0 : (words_.back() >> 31) != 0;
}

int infint::fromRegbuf(regbuf& rb) {
    if (rb.length > UINT32_MAX / 8) return 0;  // no width can hold it
    uint64_t low = 0;
    // Besides fetching the low 8 bytes, this brings rb into least-significant-first order, which
    // the direct reads of rb.data below rely on.
    if (!regbuf_get_u64(&rb, &low)) return 0;
    low_ = low;
    signed_ = false;
    width_ = std::max<uint32_t>(rb.length * 8, 1);
    if (width_ <= 64) {
        words_.clear();
        return 1;
    }
    // Rounds up to whole words: 9 bytes give width 72 and (72 - 1) / 32 + 1 = 3 words, two read
    // whole and the third from one byte.
    words_.resize((width_ - 1) / 32 + 1);
    uint32_t whole = rb.length / 4;
    for (uint32_t i = 0; i < whole; ++i) words_[i] = gen_load_le32(rb.data + 4 * i);
    // The bytes of a partial top word go to its low end; the rest of that
    // word lies above the width and is zero for an unsigned value.
    if (uint32_t rest = rb.length % 4) {
        uint32_t top = 0;
        for (uint32_t k = 0; k < rest; ++k) top |= static_cast<uint32_t>(rb.data[4 * whole + k]) << (8 * k);
        words_[whole] = top;
    }
    return 1;
}

int infint::toRegbuf(regbuf& rb, int32_t bits) const {
    if (bits >= 0) {
        // Rounds bits up to bytes: 65 bits give (65 - 1) / 8 + 1 = 9.
        uint32_t b = bits ? static_cast<uint32_t>(bits) : width_;
        if (!regbuf_alloc(&rb, (b - 1) / 8 + 1)) return 0;
    }
    if (words_.empty()) {
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(low_ >> (8 * i));
        return regbuf_set_bytes(&rb, bytes);
    }
    // Every byte is written below, so the order only needs its flag set.
    rb.byte_order = REGBUF_LSB_FIRST;
    // Runs over rb's length, not the value's: past the last word, word(i) supplies the sign fill,
    // and the last chunk is cut to the bytes that remain.
    for (uint32_t offset = 0, i = 0; offset < rb.length; offset += 4, ++i) {
        uint8_t bytes[4];
        gen_store_le32(bytes, word(i));
        if (!regbuf_put(&rb, offset, bytes, std::min<uint32_t>(4, rb.length - offset))) return 0;
    }
    return 1;
}

infint& infint::operator+=(uint64_t value) {
    if (value == 0) return *this;
    uint64_t old = low_;
    low_ += value;
    if (!words_.empty()) {
        lowToWords();
        // An unsigned sum smaller than the old low part has wrapped, so 1 is carried upward. The
        // carry stops at the first word that does not wrap to 0.
        if (low_ < old) {
            for (size_t i = 2; i < words_.size(); ++i) {
                if (++words_[i] != 0) break;
            }
        }
    }
    normalise();
    return *this;
}

infint& infint::operator-=(uint64_t value) {
    if (value == 0) return *this;
    uint64_t old = low_;
    low_ -= value;
    if (!words_.empty()) {
        lowToWords();
        // A result larger than the old low part means a borrow. It passes on through words that
        // were 0, which become all ones, and ends at the first nonzero word.
        if (low_ > old) {
            for (size_t i = 2; i < words_.size(); ++i) {
                if (words_[i]-- != 0) break;
            }
        }
    }
    normalise();
    return *this;
}

infint& infint::operator&=(int64_t value) {
    low_ &= static_cast<uint64_t>(value);
    if (!words_.empty()) {
        lowToWords();
        // A negative operand extends with ones, which leave the upper words as they are under and;
        // otherwise the extension is zeros and clears them.
        if (value >= 0) std::fill(words_.begin() + 2, words_.end(), 0u);
    }
    return *this;
}

infint& infint::operator&=(uint64_t value) {
    low_ &= value;
    if (!words_.empty()) {
        lowToWords();
        std::fill(words_.begin() + 2, words_.end(), 0u);
    }
    return *this;
}

infint& infint::operator|=(int64_t value) {
    low_ |= static_cast<uint64_t>(value);
    if (!words_.empty()) {
        lowToWords();
        // A negative operand extends with ones, so the upper words become all ones; zeros from any
        // other operand would change nothing.
        if (value < 0) std::fill(words_.begin() + 2, words_.end(), kAllOnes);
    }
    return *this;
}

infint& infint::operator|=(uint64_t value) {
    low_ |= value;
    if (!words_.empty()) lowToWords();
    return *this;
}

infint& infint::operator|=(const infint& other) {
    if (words_.empty()) {
        low_ |= other.word(0) | static_cast<uint64_t>(other.word(1)) << 32;
        return *this;
    }
    for (uint32_t i = 0; i < words_.size(); ++i) words_[i] |= other.word(i);
    wordsToLow();
    return *this;
}

infint& infint::operator<<=(uint64_t count) {
    if (count == 0) return *this;
    // Also keeps the shift below 64 in the narrow case, where a larger count would be undefined.
    if (count >= width_) {
        clear();
        return *this;
    }
    if (words_.empty()) {
        low_ <<= count;
    } else {
        size_t n = words_.size();
        size_t skip = static_cast<size_t>(count / 32);
        uint32_t bits = static_cast<uint32_t>(count % 32);
        // Goes from the top down because each word is built from words at or below it, which must
        // still hold their old values. A shift by 40 has skip 1 and bits 8, so word 2 becomes word
        // 1 << 8 | word 0 >> 24.
        for (size_t i = n; i-- > 0;) {
            uint32_t here = i >= skip ? words_[i - skip] : 0;
            uint32_t below = i >= skip + 1 ? words_[i - skip - 1] : 0;
            // With bits 0 the other shift would be by 32, which is undefined, so the word is taken
            // whole.
            words_[i] = bits ? here << bits | below >> (32 - bits) : here;
        }
        wordsToLow();
    }
    normalise();
    return *this;
}

infint& infint::operator>>=(uint64_t count) {
    if (count == 0) return *this;
    if (count >= width_) {
        fillSign();
        return *this;
    }
    if (words_.empty()) {
        // low_ is already sign-extended to 64 bits, so an arithmetic shift of all of it gives the
        // right result at narrower widths too.
        low_ = signed_ ? static_cast<uint64_t>(static_cast<int64_t>(low_) >> count) : low_ >> count;
        return *this;
    }
    uint32_t fill = signFill();
    size_t n = words_.size();
    size_t skip = static_cast<size_t>(count / 32);
    uint32_t bits = static_cast<uint32_t>(count % 32);
    // Goes upward, the reverse of the left shift, since each word is built from words at or above
    // it. Words past the top read as fill, so the spare bits keep copying the sign and no
    // normalise is needed.
    for (size_t i = 0; i < n; ++i) {
        uint32_t here = i + skip < n ? words_[i + skip] : fill;
        uint32_t above = i + skip + 1 < n ? words_[i + skip + 1] : fill;
        words_[i] = bits ? here >> bits | above << (32 - bits) : here;
    }
    wordsToLow();
    return *this;
}

void infint::clear() {
    low_ = 0;
    std::fill(words_.begin(), words_.end(), 0u);
}

void infint::fillSign() {
    uint32_t fill = signFill();
    low_ = fill ? ~uint64_t{0} : 0;
    std::fill(words_.begin(), words_.end(), fill);
}

void infint::assign(uint64_t value, uint32_t fill) {
    low_ = value;
    // At 64 bits or less fill has no use, and the value is cut to the width.
    if (words_.empty()) {
        normalise();
        return;
    }
    lowToWords();
    std::fill(words_.begin() + 2, words_.end(), fill);
}

void infint::setWidth(uint32_t width) {
    if (width == 0) width = 1;
    if (width == width_) return;
    // Taken before words_ and width_ change, while the old sign can still be read.
    uint32_t fill = signFill();
    if (width <= 64) {
        words_.clear();
    } else {
        bool had_words = !words_.empty();
        words_.resize((width - 1) / 32 + 1, fill);
        // Words just created hold fill everywhere, so the first two must be loaded from low_.
        if (!had_words) lowToWords();
    }
    width_ = width;
    normalise();
}

uint64_t infint::getBits(uint32_t offset, uint32_t count) const {
    count = std::min<uint32_t>(count, 64);
    if (count == 0) return 0;
    uint32_t bit = offset % 32;
    uint32_t index = offset / 32;
    // Joins two neighbouring words and drops the bits below the field. For offset 40 and count 64,
    // index is 1 and bit is 8, so this yields 56 bits and word 3 supplies the last 8.
    uint64_t v = (word(index) | static_cast<uint64_t>(word(index + 1)) << 32) >> bit;
    // A field reaching past two words starts inside the first (bit > 0).
    if (bit + count > 64) v |= static_cast<uint64_t>(word(index + 2)) << (64 - bit);
    return v & low_mask(count);
}

void infint::setBits(uint64_t value, uint32_t offset, uint32_t count) {
    // Keeps width_ - offset below from wrapping.
    if (offset >= width_) return;
    count = std::min({count, 64u, width_ - offset});
    if (count == 0) return;
    value &= low_mask(count);
    if (words_.empty()) {
        low_ = (low_ & ~(low_mask(count) << offset)) | value << offset;
        return;
    }
    // Writes one piece per word touched. Storing 0xAB at offset 28, count 8, puts 0xB into bits 28
    // to 31 of word 0, then 0xA into bits 0 to 3 of word 1.
    for (uint32_t pos = offset, left = count; left > 0;) {
        uint32_t bit = pos % 32;
        uint32_t n = std::min(32 - bit, left);
        uint32_t field = static_cast<uint32_t>(low_mask(n)) << bit;
        uint32_t& w = words_[pos / 32];
        w = (w & ~field) | (static_cast<uint32_t>(value << bit) & field);
        value >>= n;
        pos += n;
        left -= n;
    }
    wordsToLow();
}

size_t infint::hexBufferSize(const char* separator) const {
    size_t top = (width_ - 1) / 32;
    // 11 covers "0x", 8 digits for the top word and the terminator. Width 80 without a separator
    // needs 2 * 8 + 11 = 27 bytes.
    return top * ((separator ? std::strlen(separator) : 0) + 8) + 11;
}

char* infint::toHex(char* buffer, const char* separator) const {
    if (!separator) separator = "";
    size_t size = hexBufferSize(separator);
    if (!buffer) {
        buffer = static_cast<char*>(gen_calloc_hook(size, 1));
        if (!buffer) return nullptr;
    }
    uint32_t top = (width_ - 1) / 32;
    uint32_t bits = width_ % 32;
    // Prints just the digits the width needs and masks off the sign copies above it: width 68
    // leaves 4 bits in the top word, hence one digit. A full top word has bits 0, whose mask would
    // be empty, so it is printed unmasked.
    int pos = bits ? std::snprintf(buffer, size, "0x%.*x", static_cast<int>((bits + 3) / 4),
                                   word(top) & ((1u << bits) - 1))
                   : std::snprintf(buffer, size, "0x%.8x", word(top));
    for (uint32_t i = top; i-- > 0;) {
        pos += std::snprintf(buffer + pos, size - static_cast<size_t>(pos), "%s%.8x", separator, word(i));
    }
    return buffer;
}

int infint::upperWordsCompare(bool negative) const {
    if (width_ <= 64) return -1;
    // With differing signs the sign alone decides: a non-negative value lies above the negative
    // range, a negative one below the non-negative range.
    if (isNegative() != negative) return negative ? 0 : 1;
    uint32_t fill = negative ? kAllOnes : 0u;
    for (size_t i = 2; i < words_.size(); ++i) {
        // With equal signs, an upper word that is not pure fill puts the value further from zero
        // than the range reaches.
        if (words_[i] != fill) return negative ? 1 : 0;
    }
    return -1;
}
