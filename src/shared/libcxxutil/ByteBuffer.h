// ByteBuffer: the growable byte store on which messages are built and taken
// apart, with separate read and write cursors.
//
// The layout rules are a wire matter: every STP message body is a
// ByteBuffer, and peers read it by the same rules. All values are
// little-endian; a 16-bit value sits on an even offset, 32-bit and 64-bit
// values on a multiple of 4 (64-bit values are not 8-aligned). Skipped
// alignment bytes are never written, and fresh storage is zero, so they
// read as zero. A 64-bit value is two 32-bit words whose order follows
// `lowWordFirst` (set: low word first); with the flag set every array
// carries a one-byte element size in front of it, so a reader can convert.
// The buffer never sets the flag itself: its owner does.
//
// A counted string is a 32-bit length (strlen + 1, 0 for a null string)
// followed by the characters and their NUL, unaligned.
//
// Gets never fail: past the written data they yield 0, a short tail, a
// null string or zero-filled elements and leave the cursor on `writePos`.
// Every length or count taken from the data is bounded by the bytes really
// present before anything is allocated, so a corrupt peer message cannot
// make the buffer allocate more than the message holds.
//
// Storage comes from the allocation hooks and belongs to the buffer;
// strings and arrays returned by gets belong to the caller (gen_free_hook).
// Pointers into the storage are invalid after the next growth. A buffer
// belongs to one thread at a time.
#pragma once

#include <bit>
#include <cstdint>

class ByteBuffer {
public:
    ByteBuffer() = default;
    // n zero bytes of storage (n <= 0: none); both cursors at the start.
    explicit ByteBuffer(int n);
    // A copy of n bytes, all of them written and unread.
    ByteBuffer(const void* data, int n);
    // Takes over storage (from the allocation hooks; released with the
    // buffer) whose first n bytes are the data, all written and unread.
    struct Adopt {};
    ByteBuffer(uint8_t* storage, int n, Adopt);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Offsets are counted from `begin`.
    int readOffset() const { return static_cast<int>(readPos - begin); }
    int writeOffset() const { return static_cast<int>(writePos - begin); }
    int capacity() const { return static_cast<int>(end - begin); }

    // Grows the storage to 2 * capacity + n (n + 14 when empty), zeroing
    // the new bytes; keeps both offsets. Returns the new writePos.
    uint8_t* grow(int n);
    // grow(n) that leaves the new bytes in [from, to) (offsets) as they
    // come: for a caller that writes them straight after.
    uint8_t* growAround(int n, int64_t from, int64_t to);
    // Each returns the previous read or write offset.
    int setReadOffset(int off);
    int setWriteOffset(int off);
    int skip(int n);
    void setReadWindow(int n);
    void rewindRead(int n);
    // Moves the unread data to the front; returns the old read offset.
    int compact();
    // STP header words: wire and host order are both little-endian.
    static uint32_t fromWireOrder(uint32_t word) { return word; }

    // Puts append at writePos and return the new writePos.
    uint8_t* putU8(uint8_t v);
    uint8_t* putU16(uint16_t v);
    uint8_t* putU32(uint32_t v);
    uint8_t* putU64(uint64_t v);
    uint8_t* putFloat(float v);
    uint8_t* putDouble(double v);
    // The characters only: no length, no NUL. s must not be null.
    uint8_t* putText(const char* s);
    // Counted string; null writes the length 0 alone.
    uint8_t* putString(const char* s);
    // n elements of size s (1, 2, 4 or 8; other sizes write n * s zeros).
    uint8_t* putArray(const void* p, int n, int s);
    uint8_t* putCountedArray(const void* p, int n, int s);
    // Patch a field written earlier: store at *off (aligned) and set *off
    // past the value; writePos stays where it is.
    void putU32At(int* off, uint32_t v);
    void putU64At(int* off, uint64_t v);
    void putArrayAt(int* off, const void* p, int n, int s);

    uint8_t getU8();
    uint16_t getU16();
    uint32_t getU32();
    uint64_t getU64();
    float getFloat();
    double getDouble();
    // A NUL-terminated copy the caller frees; null for a null or
    // truncated string.
    char* getString();
    // The stored characters in place, valid until the buffer grows, is
    // compacted or freed; null for a null or truncated string, and for a
    // stored string that holds no NUL (it could not be read safely).
    const char* getStringRef();
    // Fills n elements of size s, converting from the stored element size.
    void getArray(void* dst, int n, int s);
    // Reads the stored count and its elements into a new block
    // (null for none) that the caller frees. *count receives the number of
    // elements returned: a stored count larger than the elements present
    // is cut to the whole elements that are there.
    void* getCountedArray(int* count, int s);
    // The next line without its end as a new string, or null; see
    // ByteBufferText.cpp.
    char* readLine(bool takeRest);

    // The same reads at an explicit offset, which they align and advance;
    // readPos is left alone.
    uint8_t getU8At(int* off);
    uint16_t getU16At(int* off);
    uint32_t getU32At(int* off);
    uint64_t getU64At(int* off);
    float getFloatAt(int* off);
    double getDoubleAt(int* off);
    char* getStringAt(int* off);
    const char* getStringRefAt(int* off);
    void getArrayAt(int* off, void* dst, int n, int s);
    void* getCountedArrayAt(int* off, int* count, int s);

    // Process output: appends n bytes and folds CR LF into LF, also when the
    // pair is split between two calls. Returns the new write offset.
    int appendOutput(const void* data, int n);
    int dropCarriageReturns(int off);
    // Puts a CR before every LF from off on; returns the new write offset.
    int expandNewlines(int off);

    uint8_t* begin = nullptr;
    uint8_t* readPos = nullptr;
    uint8_t* writePos = nullptr;
    uint8_t* end = nullptr;
    uint8_t lowWordFirst = 0;
    // A carriage return at the end of the data is held back by the CR LF
    // fold until the next byte shows whether a LF follows.
    uint8_t pendingCR = 0;

private:
    // Makes sure room bytes fit after writePos, growing by room if not.
    void ensureRoom(int64_t room);
    // Moves writePos to the next multiple of align (1, 2 or 4).
    void alignWrite(int align);
};

// Header words and arrays are copied between host and wire as they are.
static_assert(std::endian::native == std::endian::little, "ByteBuffer needs a little-endian host");
