// STPMessage: one STP packet in memory, the eleven header words as fields
// and the packet's bytes (header space, then the body) in a ByteBuffer.
//
// An outgoing message is built with the header fields, filled through the
// binary or ascii writers, finished with its serial and copied by the
// transport. A received message is built from the bytes of one validated
// packet; its read window (resume offset and window end, offsets from the
// start of the packet) bounds every binary read, and its text offset is
// where the ascii reader resumes. Reads never go past the window, whatever
// the peer put in the body.
//
// The buffer's word-order flag follows STP_FLAG_LOW_WORD_FIRST of `flags`;
// header words themselves are always plain little-endian words.
//
// Whoever creates a message deletes it. Strings and arrays the readers hand
// out belong to the caller (gen_free_hook). A message belongs to one thread
// at a time (the event-loop thread).
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ByteBuffer.h"
#include "shared/stp_transport/STPPacket.h"

// Low byte of a binary field's tag word: kind in bits 4-7, content size in
// bits 0-3 (0: a 32-bit length word follows the tag). The field id is in
// bits 8-31.
enum STPFieldKind : uint32_t {
    STP_FIELD_STRING = 0x10,
    STP_FIELD_INT8 = 0x21,
    STP_FIELD_INT16 = 0x22,
    STP_FIELD_INT32 = 0x24,
    STP_FIELD_INT64 = 0x28,
    STP_FIELD_FLOAT = 0x34,
    STP_FIELD_DOUBLE = 0x38,
    STP_FIELD_RECORD = 0x40,
    STP_FIELD_ARRAY = 0x50,
};

// A list of records or strings is its count field, then field 22 holding
// the count again, then one field 23 per element. These two ids are the
// same on both sides and never translated.
inline constexpr int32_t STP_FIELD_ID_LIST_COUNT = 22;
inline constexpr int32_t STP_FIELD_ID_LIST_ELEMENT = 23;

class STPMessage {
public:
    // An outgoing message: header length 44, body empty, serial 0; the
    // header space is zero until finishForSending.
    STPMessage(int32_t sourceId, int32_t destinationId, int32_t type, int32_t messageId, int32_t inReplyTo,
               uint32_t flags, int32_t context, int32_t depth);
    // A received message: a copy of headerLength + bodyLength bytes of one
    // packet whose lengths stp_check_frame accepted.
    STPMessage(const void* packet, int32_t headerLength, int32_t bodyLength);
    // The same, taking over the storage that holds the packet at its start
    // (from the allocation hooks) instead of copying it; capacity is the
    // storage's whole size when larger than the packet.
    STPMessage(uint8_t* storage, int32_t headerLength, int32_t bodyLength, ByteBuffer::Adopt,
               int64_t capacity = 0);
    // Large storage stays with the thread for its next large packet
    // (stp_storage.h).
    ~STPMessage();
    STPMessage(const STPMessage&) = delete;
    STPMessage& operator=(const STPMessage&) = delete;

    // Stores the serial, appends the terminating zero word at the next
    // multiple of 4, sets the body length and writes the header words.
    // Called once, by the transport, when the message is queued.
    void finishForSending(int32_t serialNumber);

    // The packet as the transport copies it: packetLength() bytes from
    // packetData() (header length + body length).
    const uint8_t* packetData() const { return bytes.begin; }
    int32_t packetLength() const { return headerLength + bodyLength; }
    // Keeps the buffer's word order in step after `flags` changed.
    void syncWordOrder() { bytes.lowWordFirst = (flags & STP_FLAG_LOW_WORD_FIRST) != 0; }

    // ---- Binary fields (type 15 and replies to it) ----
    // Each writer appends one field under the sender's own field id, at the
    // next multiple of 4.
    void putString(int32_t id, const char* text);  // null: length 0
    void putInt8(int32_t id, uint8_t value);
    void putInt16(int32_t id, uint16_t value);
    void putInt32(int32_t id, int32_t value);
    // Two words, high word first unless the word-order flag is set.
    void putInt64(int32_t id, int64_t value);
    void putFloat(int32_t id, float value);
    void putDouble(int32_t id, double value);
    // A record is beginRecord, its fields, closeField(mark); *mark is the
    // offset just after the length word, which closeField fills in.
    void beginRecord(int32_t id, int32_t* mark);
    void beginArray(int32_t id, int32_t* mark);
    void closeField(int32_t mark);
    // A typed array of count elements of elementSize bytes; putBytes puts
    // the count word in front of it.
    void putArray(int32_t id, const void* data, int32_t count, int32_t elementSize);
    void putBytes(int32_t id, const void* data, int32_t count, int32_t elementSize);
    // A counted byte array filled in place, so that a large block is
    // written once: reserveBytes gives room for count bytes where
    // putReservedBytes will put the array's elements once `before` more
    // bytes of whole fields (each a multiple of 4) are written, and sets
    // *at to its offset. Nothing may be written past the write cursor but
    // those fields until putReservedBytes(id, *at, n) writes the array
    // field around the first n <= count bytes, as putBytes(id, data, n, 1)
    // would. Null, with nothing reserved, when the buffer cannot hold that
    // much more. The room is not zero-filled; dropReservedBytes zeroes it
    // again for a caller that puts the array some other way. A large room
    // may come from storage kept for reuse: every byte but the room reads
    // as in fresh storage.
    uint8_t* reserveBytes(int32_t before, uint32_t count, int32_t* at);
    void putReservedBytes(int32_t id, int32_t at, uint32_t count, uint32_t reserved);
    void dropReservedBytes(int32_t at, uint32_t count);

    // Readers look a field up under the peer's id, from the resume offset
    // to the end of the read window (received messages only). A field read
    // in written order is found without rescanning; an absent field reads
    // as 0, null or zeros and leaves the reader's place as it was, so the
    // fields after it are still found in sequence. No reader reports an
    // error.
    // The tag word of the field found, or 0; leaves the buffer's read cursor
    // at the content and its write cursor at the content's end (kept within
    // the window); for an absent field both at the resume offset.
    uint32_t findField(int32_t id);
    uint8_t getInt8(int32_t id);
    uint16_t getInt16(int32_t id);
    int32_t getInt32(int32_t id);
    int64_t getInt64(int32_t id);
    float getFloat(int32_t id);
    double getDouble(int32_t id);
    // A new copy the caller frees; null when absent, null or truncated.
    char* getString(int32_t id);
    // Fills count elements; missing ones are zero.
    void getArray(int32_t id, void* buffer, int32_t count, int32_t elementSize);
    // A new zero-filled array of the elements the field holds (its count
    // word cut to the elements present), or null for none; *count receives
    // the number of elements.
    void* getArrayAlloc(int32_t id, int32_t* count, int32_t elementSize);
    // The elements of a counted byte array where they lie in the message
    // (writable, valid while the message lives): *data (null for none) and
    // *count, the whole elements present. False, with nothing read, when
    // the array stores elements of another size: the caller then reads a
    // converted copy (getArrayAlloc).
    bool getBytesRef(int32_t id, uint8_t** data, uint32_t* count);
    // Field 22 of a list: its element count, bounded by the words left in
    // the window so that a corrupt count cannot size a huge allocation.
    // Elements the body lacks read as empty records.
    int32_t getListCount();
    // Makes the field's content the read window; *saved keeps the outer
    // window for leaveField. An absent field gives an empty window.
    void enterField(int32_t id, uint64_t* saved);
    void leaveField(uint64_t saved);

    // ---- Ascii text (types 12, 13 and 14 and replies to them) ----
    // Each writer appends one entry followed by a blank.
    void asciiPutInt(const char* key, int32_t value);  // key:0x1a
    void asciiPutInt64(const char* key, int64_t value);
    // key:"text" with newline, quote and backslash escaped; null: key:null
    void asciiPutString(const char* key, const char* text);
    void asciiPutWord(const char* key, const char* word);
    // key:"text" with the text unchanged.
    void asciiPutQuoted(const char* key, const char* text);
    // key:(0x2 )[ when count >= 0, else key:[
    void asciiBeginArray(const char* key, int32_t count);
    void asciiEndArray();
    void asciiBeginRecord();
    void asciiEndRecord();
    void asciiPutListWord(const char* word);

    // Readers of a received text. Lookups start at the text offset (the
    // resume position); the buffer's read cursor is the cursor. Words and
    // quoted texts are answered in place, valid while the message lives,
    // and are not NUL-terminated.
    // The offset of the key's value, or -1.
    int32_t asciiFindKey(const char* key);
    // Decimal or "0x" hexadecimal, optionally signed, wrapping; 0 when
    // absent.
    int32_t asciiGetInt(const char* key);
    int64_t asciiGetInt64(const char* key);
    // A new unescaped copy the caller frees; null when absent, null or not
    // quoted.
    char* asciiGetString(const char* key);
    const char* asciiGetWord(const char* key, int32_t* length);
    const char* asciiGetQuoted(const char* key, int32_t* length);
    // The next word at the cursor (an element of an array of words).
    const char* asciiNextWord(int32_t* length);
    // The first word at the cursor; only the resume position moves.
    const char* asciiFirstWord(int32_t* length);
    // The array's count (0 without one), bounded by the text left; the
    // cursor goes just inside the "[". *saved is for asciiLeaveArray.
    int32_t asciiEnterArray(const char* key, int32_t* saved);
    void asciiLeaveArray(int32_t saved);
    // Enters the record at the cursor; without a "{" every field of it
    // reads as absent.
    void asciiEnterRecord(int32_t* saved);
    void asciiLeaveRecord(int32_t saved);

    ByteBuffer bytes;
    int32_t headerLength = 0;
    int32_t bodyLength = 0;
    int32_t sourceId = 0;
    int32_t destinationId = 0;
    int32_t serial = 0;
    int32_t inReplyTo = 0;
    int32_t type = 0;
    int32_t messageId = 0;
    uint32_t flags = 0;
    int32_t context = 0;
    int32_t depth = 0;
    // Set by the endpoint when it postponed delivering this message.
    bool delayed = false;
    // Received messages only: where the next binary field lookup starts,
    // and the end of the region being read (offsets from the packet start).
    int32_t resumeOffset = 0;
    int32_t windowEnd = 0;
    // Received messages only: where the ascii reader resumes (an offset, so
    // that it survives the buffer moving).
    int32_t textOffset = 0;

private:
    // The whole size of adopted storage, while the buffer still holds it.
    uint8_t* adopted_ = nullptr;
    int64_t adoptedCapacity_ = 0;

    // A received message's header words into the fields, and the read
    // window over its body.
    void takeHeader();
    void beginField(int32_t id, uint32_t kind, int32_t* mark);
    // Moves what the buffer holds into kept storage of at least need
    // bytes, leaving [from, to) as it comes; false when none is kept.
    bool moveToKeptStorage(int64_t need, int64_t from, int64_t to);
    // After a scalar read: on to the end of the field, so that a reader of
    // another size than the field still leaves the lookup in sequence.
    void endFieldRead();
    // A scalar read by get from the field found, or T() when absent.
    template <typename T, typename Get>
    T readScalar(int32_t id, Get get);
    void asciiPutKey(const char* key);
    void asciiSetCursor(int32_t offset);
    // Cursor and resume position both to offset.
    void asciiMoveTo(int32_t offset);
    const char* asciiWordAt(int32_t offset, int32_t* length, bool moveCursor);
};
