// Construction, cursors, growth and the puts of ByteBuffer.
#include "shared/libcxxutil/ByteBuffer.h"

#include <algorithm>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"

// Manages one heap block with a read and a write cursor, and appends or patches values in it. A
// put reserves room for its worst-case padding, aligns the write cursor, stores and advances; the
// order matters because aligning does not check the capacity. Growth may move the block, so
// cursors are carried across it as offsets and pointers held from before are stale. The patching
// puts work at a caller's offset and leave the write offset unchanged. An n of zero or less leaves
// every pointer null, and the first growth then allocates.
ByteBuffer::ByteBuffer(int n) {
    if (n <= 0) return;
    begin = static_cast<uint8_t*>(gen_calloc_hook(1, static_cast<uint64_t>(n)));
    readPos = writePos = begin;
    end = begin + n;
}

ByteBuffer::ByteBuffer(const void* data, int n) {
    if (n <= 0) return;
    begin = static_cast<uint8_t*>(gen_memdup(data, static_cast<uint64_t>(n)));
    readPos = begin;
    // No spare room is kept, so the next put of any byte grows the block.
    writePos = end = begin + n;
}

ByteBuffer::ByteBuffer(uint8_t* storage, int n, Adopt) {
    begin = readPos = storage;
    writePos = end = storage ? storage + (n > 0 ? n : 0) : nullptr;
}

ByteBuffer::~ByteBuffer() { gen_free_hook(begin); }

// The empty range makes growAround zero all the new bytes.
uint8_t* ByteBuffer::grow(int n) { return growAround(n, 0, 0); }

uint8_t* ByteBuffer::growAround(int n, int64_t from, int64_t to) {
    int64_t cap = end - begin;
    // A full 14-byte buffer asked for 7 more grows to 35 bytes; an empty one asked for 7 gets 21.
    int64_t size = cap > 0 ? 2 * cap + n : static_cast<int64_t>(n) + 14;
    // Offsets and sizes are 32-bit: a buffer never reaches 2 GiB.
    if (size > INT32_MAX) gen_out_of_memory(static_cast<uint64_t>(size));
    // Taken before the reallocation, after which the old pointers may no longer be used. With no
    // storage all pointers are null and both offsets are 0.
    int64_t read_off = readPos - begin;
    int64_t write_off = writePos - begin;
    if (begin) {
        begin = static_cast<uint8_t*>(gen_realloc_hook(begin, size));
        // Every new byte is zero but those the caller fills at once.
        const int64_t lo = std::clamp(from, cap, size);
        // Clamping confines the range to the new bytes. Growing from 10 to 43 with the range [12,
        // 32) zeroes bytes 10 to 11 and 32 to 42.
        const int64_t hi = std::clamp(to, lo, size);
        std::memset(begin + cap, 0, static_cast<size_t>(lo - cap));
        std::memset(begin + hi, 0, static_cast<size_t>(size - hi));
    } else {
        begin = static_cast<uint8_t*>(gen_calloc_hook(1, static_cast<uint64_t>(size)));
    }
    readPos = begin + read_off;
    writePos = begin + write_off;
    end = begin + size;
    return writePos;
}

void ByteBuffer::ensureRoom(int64_t room) {
    // The new size is at least the old capacity plus room, so room bytes fit wherever the write
    // cursor stood.
    if (room > end - writePos) grow(static_cast<int>(room));
}

void ByteBuffer::alignWrite(int align) {
    int off = writeOffset();
    // Works for powers of two: offset 5 with align 4 gives (5 + 3) & -4 = 8, and offset 8 stays 8.
    int aligned = (off + align - 1) & -align;
    writePos = begin + aligned;
}

int ByteBuffer::setReadOffset(int off) {
    int previous = readOffset();
    // The test is against the capacity, not the written data, so the cursor can land past
    // writePos; compact() and the readers cope with that.
    readPos = off > end - begin ? writePos : begin + off;
    return previous;
}

int ByteBuffer::setWriteOffset(int off) {
    int previous = writeOffset();
    // Only the shortfall is asked for: capacity 16 and offset 20 call grow(4), which gives 36
    // bytes.
    if (off > end - begin) grow(static_cast<int>(off - (end - begin)));
    writePos = begin + off;
    return previous;
}

int ByteBuffer::skip(int n) {
    int previous = readOffset();
    // The 64-bit sum cannot overflow; the result is then held between the start and the write
    // cursor. A negative n steps back.
    int64_t target = static_cast<int64_t>(previous) + n;
    if (target < 0) target = 0;
    if (target > writePos - begin) target = writePos - begin;
    readPos = begin + target;
    return previous;
}

// Ends the readable data n bytes after the read cursor by moving the write cursor there, at most
// to the end of the storage. Later puts continue from that point.
void ByteBuffer::setReadWindow(int n) {
    int64_t target = readPos - begin + static_cast<int64_t>(n);
    if (target > end - begin) target = end - begin;
    writePos = begin + target;
}

void ByteBuffer::rewindRead(int n) {
    // Counted back from the write cursor, not from readPos: with 10 bytes written, n = 4 sets the
    // read offset to 6 and n = 12 sets it to 0.
    int64_t target = writePos - begin - static_cast<int64_t>(n);
    if (target < 0) target = 0;
    readPos = begin + target;
}

int ByteBuffer::compact() {
    // A read cursor left beyond the data means nothing is unread; without
    // this the write cursor would move below the storage.
    if (readPos > writePos) readPos = writePos;
    int off = readOffset();
    if (off > 0) {
        // Everything up to end moves, not just the unread part, and the ranges may overlap. Read
        // offset 6 and write offset 10 become 0 and 4; the returned 6 lets a caller correct
        // offsets it has saved.
        std::memmove(begin, readPos, static_cast<size_t>(end - readPos));
        readPos -= off;
        writePos -= off;
    }
    return off;
}

uint8_t* ByteBuffer::putU8(uint8_t v) {
    ensureRoom(1);
    *writePos++ = v;
    return writePos;
}

uint8_t* ByteBuffer::putU16(uint16_t v) {
    // Up to one byte of padding plus the two of the value.
    ensureRoom(3);
    alignWrite(2);
    writePos[0] = static_cast<uint8_t>(v);
    writePos[1] = static_cast<uint8_t>(v >> 8);
    writePos += 2;
    return writePos;
}

uint8_t* ByteBuffer::putU32(uint32_t v) {
    // Up to three bytes of padding plus the four of the value.
    ensureRoom(7);
    alignWrite(4);
    gen_store_le32(writePos, v);
    writePos += 4;
    return writePos;
}

uint8_t* ByteBuffer::putU64(uint64_t v) {
    uint32_t lo = static_cast<uint32_t>(v);
    uint32_t hi = static_cast<uint32_t>(v >> 32);
    // Each half is a putU32, which is why the pair is aligned to 4 and not to 8.
    putU32(lowWordFirst ? lo : hi);
    return putU32(lowWordFirst ? hi : lo);
}

uint8_t* ByteBuffer::putFloat(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return putU32(bits);
}

uint8_t* ByteBuffer::putDouble(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return putU64(bits);
}

uint8_t* ByteBuffer::putText(const char* s) {
    size_t n = std::strlen(s);
    ensureRoom(static_cast<int64_t>(n));
    std::memcpy(writePos, s, n);
    writePos += n;
    return writePos;
}

uint8_t* ByteBuffer::putString(const char* s) {
    if (!s) return putU32(0);
    // The length includes the NUL, so an empty string stores 1 and stays distinct from null, which
    // stores 0. At offset 0, "abc" takes 4 + 4 = 8 bytes.
    size_t n = std::strlen(s) + 1;
    putU32(static_cast<uint32_t>(n));
    ensureRoom(static_cast<int64_t>(n));
    std::memcpy(writePos, s, n);
    writePos += n;
    return writePos;
}

namespace {

// Must agree with the alignment the array reader applies to the stored element size, or the two
// sides would skip different padding.
int array_alignment(int size) {
    if (size == 2) return 2;
    if (size == 4 || size == 8) return 4;
    return 1;
}

}  // namespace

uint8_t* ByteBuffer::putArray(const void* p, int n, int s) {
    if (lowWordFirst) putU8(static_cast<uint8_t>(s));
    if (n < 0) n = 0;
    int64_t bytes = static_cast<int64_t>(n) * s;
    const int align = array_alignment(s);
    // s - 1 covers the padding, since the alignment never exceeds the element size. The size byte
    // is already written by now, so the padding is counted from after it.
    if (bytes + s - 1 > end - writePos) {
        // Every element byte is written below: the growth need not zero them.
        const int64_t at = (writeOffset() + align - 1) & -align;
        growAround(static_cast<int>(bytes + s - 1), at, at + bytes);
    }
    alignWrite(align);
    const uint8_t* src = static_cast<const uint8_t*>(p);
    // The host's bytes are the wire's (both little-endian), and so are an
    // 8-byte element's when its low word goes first.
    if (s == 1 || s == 2 || s == 4 || (s == 8 && lowWordFirst)) {
        if (bytes) std::memcpy(writePos, src, static_cast<size_t>(bytes));
    } else if (s == 8) {
        for (int i = 0; i < n; ++i) {
            uint64_t v = 0;
            std::memcpy(&v, src + 8 * static_cast<size_t>(i), 8);
            // Swapping the halves puts the high word first in memory, the same order putU64 uses
            // when the flag is clear.
            v = v << 32 | v >> 32;
            std::memcpy(writePos + 8 * static_cast<size_t>(i), &v, 8);
        }
    } else if (bytes > 0) {
        std::memset(writePos, 0, static_cast<size_t>(bytes));
    }
    writePos += bytes;
    return writePos;
}

uint8_t* ByteBuffer::putCountedArray(const void* p, int n, int s) {
    // The count comes first, then putArray's optional size byte, the padding and the elements.
    putU32(static_cast<uint32_t>(n));
    return putArray(p, n, s);
}

void ByteBuffer::putU32At(int* off, uint32_t v) {
    // With *off at 6 the value goes to 8 and *off becomes 12. If that lies past the storage, the
    // block grows, but the write offset does not follow.
    int aligned = (*off + 3) & -4;
    int64_t need = static_cast<int64_t>(aligned) + 4;
    if (need > end - begin) grow(static_cast<int>(need - (end - begin)));
    gen_store_le32(begin + aligned, v);
    *off = aligned + 4;
}

void ByteBuffer::putU64At(int* off, uint64_t v) {
    uint32_t lo = static_cast<uint32_t>(v);
    uint32_t hi = static_cast<uint32_t>(v >> 32);
    putU32At(off, lowWordFirst ? lo : hi);
    putU32At(off, lowWordFirst ? hi : lo);
}

void ByteBuffer::putArrayAt(int* off, const void* p, int n, int s) {
    // Borrows the write cursor for putArray. It is kept as an offset and rebuilt from begin,
    // because either call may move the storage.
    int saved = setWriteOffset(*off);
    putArray(p, n, s);
    *off = writeOffset();
    writePos = begin + saved;
}
