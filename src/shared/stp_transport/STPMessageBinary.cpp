// The binary field codec of STPMessage: tagged fields written at the body's
// write cursor, and found again by field id inside the read window.
//
// While a field is being read, the buffer's write cursor serves as the end
// of the readable data (the window end, or the end of the field found), so
// every ByteBuffer get is bounded by it. Lengths and sizes from the peer
// are clamped to the bytes left in the window before anything is read.
#include <algorithm>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/stp_storage.h"

namespace {

uint32_t tag_word(int32_t id, uint32_t kind) { return static_cast<uint32_t>(id) << 8 | kind; }

int32_t clamp_offset(int64_t off, int64_t low, int64_t high) {
    if (off < low) off = low;
    if (off > high) off = high;
    return static_cast<int32_t>(off);
}

}  // namespace

void STPMessage::putString(int32_t id, const char* text) {
    bytes.putU32(tag_word(id, STP_FIELD_STRING));
    bytes.putString(text);
}

void STPMessage::putInt8(int32_t id, uint8_t value) {
    bytes.putU32(tag_word(id, STP_FIELD_INT8));
    bytes.putU8(value);
}

void STPMessage::putInt16(int32_t id, uint16_t value) {
    bytes.putU32(tag_word(id, STP_FIELD_INT16));
    bytes.putU16(value);
}

void STPMessage::putInt32(int32_t id, int32_t value) {
    bytes.putU32(tag_word(id, STP_FIELD_INT32));
    bytes.putU32(static_cast<uint32_t>(value));
}

void STPMessage::putInt64(int32_t id, int64_t value) {
    bytes.putU32(tag_word(id, STP_FIELD_INT64));
    bytes.putU64(static_cast<uint64_t>(value));
}

void STPMessage::putFloat(int32_t id, float value) {
    bytes.putU32(tag_word(id, STP_FIELD_FLOAT));
    bytes.putFloat(value);
}

void STPMessage::putDouble(int32_t id, double value) {
    bytes.putU32(tag_word(id, STP_FIELD_DOUBLE));
    bytes.putDouble(value);
}

void STPMessage::beginField(int32_t id, uint32_t kind, int32_t* mark) {
    bytes.putU32(tag_word(id, kind));
    bytes.putU32(0);
    *mark = bytes.writeOffset();
}

void STPMessage::beginRecord(int32_t id, int32_t* mark) { beginField(id, STP_FIELD_RECORD, mark); }

void STPMessage::beginArray(int32_t id, int32_t* mark) { beginField(id, STP_FIELD_ARRAY, mark); }

void STPMessage::closeField(int32_t mark) {
    int off = mark - 4;
    bytes.putU32At(&off, static_cast<uint32_t>(bytes.writeOffset() - mark));
}

void STPMessage::putArray(int32_t id, const void* data, int32_t count, int32_t elementSize) {
    int32_t mark = 0;
    beginArray(id, &mark);
    bytes.putArray(data, count, elementSize);
    closeField(mark);
}

void STPMessage::putBytes(int32_t id, const void* data, int32_t count, int32_t elementSize) {
    int32_t mark = 0;
    beginArray(id, &mark);
    bytes.putCountedArray(data, count, elementSize);
    closeField(mark);
}

namespace {

// The bytes of an array field before its elements: tag, length and count
// words, and the element size when the low word goes first.
int64_t counted_bytes_head(const ByteBuffer& b) { return 12 + (b.lowWordFirst ? 1 : 0); }

}  // namespace

uint8_t* STPMessage::reserveBytes(int32_t before, uint32_t count, int32_t* at) {
    const int64_t start = ((bytes.writeOffset() + 3) & ~3) + static_cast<int64_t>(before) + counted_bytes_head(bytes);
    // Room for the padding and the terminating word after the elements;
    // a buffer stays far below 2 GiB, growth doubling what it holds.
    const int64_t need = start + count + 8;
    if (before < 0 || need > INT32_MAX / 2) return nullptr;
    if (need > bytes.capacity() && !(need >= kStpKeptMinBytes && moveToKeptStorage(need, start, start + count))) {
        bytes.growAround(static_cast<int>(need - bytes.capacity()), start, start + count);
    }
    *at = static_cast<int32_t>(start);
    return bytes.begin + start;
}

bool STPMessage::moveToKeptStorage(int64_t need, int64_t from, int64_t to) {
    int64_t capacity = 0;
    uint8_t* storage = stp_storage_take(need, &capacity);
    if (!storage) return false;
    capacity = std::min<int64_t>(capacity, INT32_MAX / 2);
    const int64_t written = bytes.writeOffset();
    const int64_t read = bytes.readOffset();
    // What the buffer holds, then zeros as fresh storage has them, but in
    // the room the caller fills at once.
    if (written > 0) std::memcpy(storage, bytes.begin, static_cast<size_t>(written));
    std::memset(storage + written, 0, static_cast<size_t>(from - written));
    std::memset(storage + to, 0, static_cast<size_t>(capacity - to));
    gen_free_hook(bytes.begin);
    bytes.begin = storage;
    bytes.readPos = storage + read;
    bytes.writePos = storage + written;
    bytes.end = storage + capacity;
    return true;
}

void STPMessage::putReservedBytes(int32_t id, int32_t at, uint32_t count, uint32_t reserved) {
    int32_t mark = 0;
    beginArray(id, &mark);
    bytes.putU32(count);
    if (bytes.lowWordFirst) bytes.putU8(1);
    // The fields written since the reservation took the room it planned
    // for them: the elements are where they belong.
    GEN_CHECK(bytes.writeOffset() == at && count <= reserved);
    // Unused reserved bytes would be read as alignment bytes, which are zero.
    if (count < reserved) std::memset(bytes.begin + at + count, 0, reserved - count);
    bytes.writePos = bytes.begin + at + count;
    closeField(mark);
}

void STPMessage::dropReservedBytes(int32_t at, uint32_t count) {
    if (at > 0 && static_cast<int64_t>(at) + count <= bytes.capacity()) std::memset(bytes.begin + at, 0, count);
}

uint32_t STPMessage::findField(int32_t id) {
    // The window comes from this message's own bookkeeping; keeping it
    // inside the storage makes a corrupt saved window harmless.
    int32_t limit = clamp_offset(windowEnd, 0, bytes.capacity());
    int32_t resume = clamp_offset(resumeOffset, 0, limit);
    bool in_sequence = bytes.readOffset() == resume;
    int64_t off = resume;
    bytes.writePos = bytes.begin + limit;
    // An absent field consumes nothing: an empty window at the resume offset
    // with the cursor there, so that the next lookup still counts as in
    // sequence. Left where the scan gave up, the cursor would keep the
    // resume offset from moving for the rest of the window, and successive
    // lookups of list elements would all find the same element.
    auto absent = [&] {
        bytes.readPos = bytes.begin + resume;
        bytes.writePos = bytes.readPos;
        return 0u;
    };
    if (id == -1) return absent();
    for (bool first = true;; first = false) {
        off = (off + 3) & ~static_cast<int64_t>(3);
        if (off + 4 > limit) return absent();
        uint32_t tag = gen_load_le32(bytes.begin + off);
        off += 4;
        if (tag == 0) return absent();
        int64_t size = tag & 0xF;
        bool has_length = size == 0;
        if (has_length) {
            if (off + 4 > limit) return absent();
            size = gen_load_le32(bytes.begin + off);
            off += 4;
        }
        if (static_cast<int32_t>(tag) >> 8 == id) {
            if (has_length && (tag & 0xF0) == STP_FIELD_STRING) {
                // String readers take the length word themselves.
                off -= 4;
                size += 4;
            }
            int64_t field_end = off + size < limit ? off + size : limit;
            bytes.readPos = bytes.begin + off;
            bytes.writePos = bytes.begin + field_end;
            if (first && in_sequence) resumeOffset = static_cast<int32_t>(field_end);
            return tag;
        }
        off = off + size < limit ? off + size : limit;
    }
}

void STPMessage::endFieldRead() { bytes.readPos = bytes.writePos; }

template <typename T, typename Get>
T STPMessage::readScalar(int32_t id, Get get) {
    T v = findField(id) ? static_cast<T>(get(bytes)) : T();
    endFieldRead();
    return v;
}

uint8_t STPMessage::getInt8(int32_t id) {
    return readScalar<uint8_t>(id, [](ByteBuffer& b) { return b.getU8(); });
}

uint16_t STPMessage::getInt16(int32_t id) {
    return readScalar<uint16_t>(id, [](ByteBuffer& b) { return b.getU16(); });
}

int32_t STPMessage::getInt32(int32_t id) {
    return readScalar<int32_t>(id, [](ByteBuffer& b) { return b.getU32(); });
}

int64_t STPMessage::getInt64(int32_t id) {
    return readScalar<int64_t>(id, [](ByteBuffer& b) { return b.getU64(); });
}

float STPMessage::getFloat(int32_t id) {
    return readScalar<float>(id, [](ByteBuffer& b) { return b.getFloat(); });
}

double STPMessage::getDouble(int32_t id) {
    return readScalar<double>(id, [](ByteBuffer& b) { return b.getDouble(); });
}

char* STPMessage::getString(int32_t id) {
    return readScalar<char*>(id, [](ByteBuffer& b) { return b.getString(); });
}

void STPMessage::getArray(int32_t id, void* buffer, int32_t count, int32_t elementSize) {
    // An absent field leaves an empty data window, which zero-fills.
    findField(id);
    bytes.getArray(buffer, count, elementSize);
    endFieldRead();
}

void* STPMessage::getArrayAlloc(int32_t id, int32_t* count, int32_t elementSize) {
    *count = 0;
    void* block = findField(id) ? bytes.getCountedArray(count, elementSize) : nullptr;
    endFieldRead();
    return block;
}

bool STPMessage::getBytesRef(int32_t id, uint8_t** data, uint32_t* count) {
    *data = nullptr;
    *count = 0;
    const int32_t resume = resumeOffset;
    if (!findField(id)) return true;
    uint8_t* at = bytes.readPos;
    uint8_t* end = bytes.writePos;
    if (end - at >= 4) {
        const uint32_t stored = gen_load_le32(at);
        at += 4;
        if (bytes.lowWordFirst && at < end && *at != 1) {
            // Left as an absent field leaves it, so that the caller's
            // converting read finds it again.
            resumeOffset = resume;
            bytes.readPos = bytes.writePos = bytes.begin + resume;
            return false;
        }
        if (bytes.lowWordFirst && at < end) ++at;
        const uint64_t n = std::min<uint64_t>(stored, static_cast<uint64_t>(end - at));
        *data = n ? at : nullptr;
        *count = static_cast<uint32_t>(n);
    }
    endFieldRead();
    return true;
}

int32_t STPMessage::getListCount() {
    int32_t count = getInt32(STP_FIELD_ID_LIST_COUNT);
    if (count <= 0) return 0;
    // Every element takes at least one word of the window, so a count
    // beyond that is a corrupt peer message, not a reason to allocate.
    int64_t left = static_cast<int64_t>(windowEnd) - resumeOffset;
    int64_t most = left > 0 ? left / 4 : 0;
    return count < most ? count : static_cast<int32_t>(most);
}

void STPMessage::enterField(int32_t id, uint64_t* saved) {
    findField(id);
    *saved = static_cast<uint64_t>(static_cast<uint32_t>(resumeOffset)) << 32 | static_cast<uint32_t>(windowEnd);
    resumeOffset = bytes.readOffset();
    windowEnd = bytes.writeOffset();
}

void STPMessage::leaveField(uint64_t saved) {
    int32_t inner_end = windowEnd;
    windowEnd = clamp_offset(static_cast<int32_t>(saved), 0, bytes.capacity());
    resumeOffset = clamp_offset(static_cast<int32_t>(saved >> 32), 0, windowEnd);
    bytes.writePos = bytes.begin + windowEnd;
    bytes.readPos = bytes.begin + clamp_offset(inner_end, 0, windowEnd);
}
