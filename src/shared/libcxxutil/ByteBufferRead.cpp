// The gets of ByteBuffer. Both families (at readPos and at an explicit
// offset) share one reader that never passes the write cursor.
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/libcxxutil/ByteBuffer.h"

namespace {

// A read position bounded by the written data. A position beyond the data
// counts as no data left.
class Reader {
public:
    Reader(const uint8_t* begin, const uint8_t* pos, const uint8_t* limit, bool low_word_first)
        : begin_(begin), pos_(pos > limit ? limit : pos), limit_(limit), low_word_first_(low_word_first) {}

    const uint8_t* pos() const { return pos_; }
    int64_t remaining() const { return limit_ - pos_; }
    void advance(int64_t n) { pos_ += n; }
    void exhaust() { pos_ = limit_; }

    // Moves to the next multiple of align (1, 2 or 4) from the start of the
    // storage; false, with nothing left, when that lies beyond the data.
    bool align(int align) {
        int64_t off = pos_ - begin_;
        int64_t aligned = (off + align - 1) & -static_cast<int64_t>(align);
        if (aligned > limit_ - begin_) {
            exhaust();
            return false;
        }
        pos_ = begin_ + aligned;
        return true;
    }

    uint8_t u8() {
        if (remaining() < 1) {
            exhaust();
            return 0;
        }
        return *pos_++;
    }

    // A short tail yields what it holds (one byte, or a 16-bit value for
    // two bytes of a 32-bit read); three bytes of a 32-bit read yield 0.
    uint16_t u16() {
        align(2);
        if (remaining() >= 2) {
            uint16_t v = static_cast<uint16_t>(pos_[0] | pos_[1] << 8);
            pos_ += 2;
            return v;
        }
        uint16_t v = remaining() == 1 ? pos_[0] : 0;
        exhaust();
        return v;
    }

    uint32_t u32() {
        align(4);
        if (remaining() >= 4) {
            uint32_t v = gen_load_le32(pos_);
            pos_ += 4;
            return v;
        }
        uint32_t v = 0;
        if (remaining() == 2) v = static_cast<uint32_t>(pos_[0] | pos_[1] << 8);
        if (remaining() == 1) v = pos_[0];
        exhaust();
        return v;
    }

    uint64_t u64() {
        uint64_t first = u32();
        uint64_t second = u32();
        return low_word_first_ ? (second << 32 | first) : (first << 32 | second);
    }

    // The stored characters of a counted string, or null (null string,
    // truncated string, or one without a NUL among its bytes).
    const char* stringRef(uint32_t* length) {
        uint32_t n = u32();
        *length = 0;
        if (n == 0) return nullptr;
        if (n > remaining()) {
            exhaust();
            return nullptr;
        }
        const char* s = reinterpret_cast<const char*>(pos_);
        pos_ += n;
        *length = n;
        return s;
    }

    char* stringCopy() {
        uint32_t n = 0;
        const char* s = stringRef(&n);
        if (!s) return nullptr;
        char* copy = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n) + 1));
        std::memcpy(copy, s, n);
        return copy;
    }

    const char* terminatedRef() {
        uint32_t n = 0;
        const char* s = stringRef(&n);
        // Callers read the text up to its NUL: a peer's string without one
        // would lead them past the string.
        if (!s || !std::memchr(s, 0, n)) return nullptr;
        return s;
    }

    // The stored element size, read (with the flag set) and aligned to.
    int arrayStart(int wanted) {
        int stored = low_word_first_ ? u8() : wanted;
        align(stored == 2 ? 2 : (stored == 4 || stored == 8) ? 4 : 1);
        return stored;
    }

    // Whole stored elements of size t present before the write cursor.
    int64_t elementsPresent(int t) const { return t > 0 ? remaining() / t : 0; }

    void convertArray(void* dst, int n, int s, int t) {
        if (n <= 0) return;
        uint8_t* out = static_cast<uint8_t*>(dst);
        int64_t k = n;
        bool whole = static_cast<int64_t>(n) * t <= remaining();
        if (!whole) k = elementsPresent(t);
        if (t == s) {
            copyElements(out, k, s);
        } else {
            for (int64_t i = 0; i < k; ++i) convertElement(out + i * s, s, pos_ + i * t, t);
        }
        std::memset(out + k * s, 0, static_cast<size_t>((n - k) * s));
        if (whole) {
            pos_ += static_cast<int64_t>(n) * t;
        } else {
            exhaust();
        }
    }

    void* countedArray(int* count, int s) {
        uint32_t stored_count = u32();
        int t = arrayStart(s);
        // A count beyond the elements present is truncated data; it must
        // not turn into a huge allocation.
        int64_t n = stored_count;
        if (n > elementsPresent(t)) n = elementsPresent(t);
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(s), &bytes)) n = 0;
        *count = static_cast<int>(n);
        // convertArray writes every byte of the block.
        void* block = n > 0 ? gen_malloc_hook(1, bytes) : nullptr;
        convertArray(block, static_cast<int>(n), s, t);
        if (n < static_cast<int64_t>(stored_count)) exhaust();
        return block;
    }

private:
    // k elements stored in the wanted size s, in one copy where the stored
    // bytes already are the host's (both are little-endian, and 8-byte
    // elements are when their low word comes first). Other sizes give
    // zeros, as convertElement does.
    void copyElements(uint8_t* out, int64_t k, int s) const {
        const uint8_t* in = pos_;
        size_t bytes = static_cast<size_t>(k) * static_cast<size_t>(s);
        if (bytes == 0) return;
        if (s == 1 || s == 2 || s == 4 || (s == 8 && low_word_first_)) {
            std::memcpy(out, in, bytes);
        } else if (s == 8) {
            for (int64_t i = 0; i < k; ++i) {
                uint64_t v = 0;
                std::memcpy(&v, in + 8 * i, 8);
                v = v << 32 | v >> 32;
                std::memcpy(out + 8 * i, &v, 8);
            }
        } else {
            std::memset(out, 0, bytes);
        }
    }

    // One element from stored size t to another size s, little-endian;
    // pairs that cannot be converted give zeros.
    static void convertElement(uint8_t* out, int s, const uint8_t* in, int t) {
        std::memset(out, 0, static_cast<size_t>(s));
        if (t > s) {
            // Sizes differ only with the flag set, so an 8-byte element has
            // its low word first and the low-order bytes come first.
            if (s == 1 || s == 2 || s == 4) std::memcpy(out, in, static_cast<size_t>(s));
        } else if ((t == 1 || t == 2 || t == 4) && (s == 2 || s == 4 || s == 8)) {
            std::memcpy(out, in, static_cast<size_t>(t));
        }
    }

    const uint8_t* begin_;
    const uint8_t* pos_;
    const uint8_t* limit_;
    bool low_word_first_;
};

}  // namespace

namespace {

// Runs read on a reader at readPos and moves readPos to where it stopped.
template <typename Read>
auto read_here(ByteBuffer& b, Read read) {
    Reader r(b.begin, b.readPos, b.writePos, b.lowWordFirst != 0);
    auto result = read(r);
    b.readPos = b.begin + (r.pos() - b.begin);
    return result;
}

// The same at *off (from the start of the storage), which receives the
// reader's position.
template <typename Read>
auto read_at(ByteBuffer& b, int* off, Read read) {
    const uint8_t* pos = *off <= 0 ? b.begin : *off >= b.writeOffset() ? b.writePos : b.begin + *off;
    Reader r(b.begin, pos, b.writePos, b.lowWordFirst != 0);
    auto result = read(r);
    *off = static_cast<int>(r.pos() - b.begin);
    return result;
}

// Fills n elements of size s; answers 0 so that it fits the helpers above.
int read_array(Reader& r, void* dst, int n, int s) {
    r.convertArray(dst, n, s, r.arrayStart(s));
    return 0;
}

}  // namespace

uint8_t ByteBuffer::getU8() {
    return read_here(*this, [](Reader& r) { return r.u8(); });
}
uint16_t ByteBuffer::getU16() {
    return read_here(*this, [](Reader& r) { return r.u16(); });
}
uint32_t ByteBuffer::getU32() {
    return read_here(*this, [](Reader& r) { return r.u32(); });
}
uint64_t ByteBuffer::getU64() {
    return read_here(*this, [](Reader& r) { return r.u64(); });
}
char* ByteBuffer::getString() {
    return read_here(*this, [](Reader& r) { return r.stringCopy(); });
}
const char* ByteBuffer::getStringRef() {
    return read_here(*this, [](Reader& r) { return r.terminatedRef(); });
}
void ByteBuffer::getArray(void* dst, int n, int s) {
    read_here(*this, [&](Reader& r) { return read_array(r, dst, n, s); });
}
void* ByteBuffer::getCountedArray(int* count, int s) {
    return read_here(*this, [&](Reader& r) { return r.countedArray(count, s); });
}

uint8_t ByteBuffer::getU8At(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.u8(); });
}
uint16_t ByteBuffer::getU16At(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.u16(); });
}
uint32_t ByteBuffer::getU32At(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.u32(); });
}
uint64_t ByteBuffer::getU64At(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.u64(); });
}
char* ByteBuffer::getStringAt(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.stringCopy(); });
}
const char* ByteBuffer::getStringRefAt(int* off) {
    return read_at(*this, off, [](Reader& r) { return r.terminatedRef(); });
}
void ByteBuffer::getArrayAt(int* off, void* dst, int n, int s) {
    read_at(*this, off, [&](Reader& r) { return read_array(r, dst, n, s); });
}
void* ByteBuffer::getCountedArrayAt(int* off, int* count, int s) {
    return read_at(*this, off, [&](Reader& r) { return r.countedArray(count, s); });
}

namespace {

float float_bits(uint32_t bits) {
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double double_bits(uint64_t bits) {
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

float ByteBuffer::getFloat() { return float_bits(getU32()); }
double ByteBuffer::getDouble() { return double_bits(getU64()); }
float ByteBuffer::getFloatAt(int* off) { return float_bits(getU32At(off)); }
double ByteBuffer::getDoubleAt(int* off) { return double_bits(getU64At(off)); }
