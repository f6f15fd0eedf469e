// STP packet layout: the header words, message types, flag bits and the
// rules for serial and sequence numbers that every STP peer shares.
//
// A packet is a header of 32-bit little-endian words, a body, and padding
// to a 4-byte boundary. This side always sends the eleven-word (44-byte)
// header; a received header may be 32 to 128 bytes long (a multiple of 4):
// missing words read as 0 and words after the eleventh are skipped. The body
// length counts the body only, never the trailing padding.
//
// Everything here is plain data and pure functions, usable from any thread.
#pragma once

#include <cstdint>

// Header sizes in bytes.
inline constexpr int32_t STP_HEADER_BYTES = 44;
inline constexpr int32_t STP_HEADER_MIN_BYTES = 32;
inline constexpr int32_t STP_HEADER_MAX_BYTES = 128;
inline constexpr int STP_HEADER_WORDS = 11;

// Word index of each header field.
enum STPHeaderWord {
    STP_WORD_HEADER_LENGTH = 0,
    STP_WORD_BODY_LENGTH = 1,
    STP_WORD_SOURCE_ID = 2,
    STP_WORD_DESTINATION_ID = 3,
    STP_WORD_SERIAL = 4,
    STP_WORD_IN_REPLY_TO = 5,
    STP_WORD_TYPE = 6,
    STP_WORD_MESSAGE_ID = 7,
    STP_WORD_FLAGS = 8,
    STP_WORD_CONTEXT = 9,
    STP_WORD_DEPTH = 10,
};

// Message types (header word 6). 0 is invalid and never queued.
enum STPMessageType : int32_t {
    STP_TYPE_INVALID = 0,
    STP_TYPE_NOOP = 4,
    STP_TYPE_SYNC = 5,
    STP_TYPE_CHANNEL = 6,
    STP_TYPE_CONTROL = 12,
    STP_TYPE_COMMAND = 13,
    STP_TYPE_ASCII = 14,
    STP_TYPE_BINARY = 15,
    STP_TYPE_REPLY = -1,
};

// Message ids of the control messages (type 12).
enum STPControlId : int32_t {
    CTL_MID_NEGOTIATE = 1,
    CTL_MID_INTERFACE = 2,
    CTL_MID_SYNC = 3,
};

// The message id of a reply, and of a type 13 or 14 message that names
// itself by the first word of its text.
inline constexpr int32_t STP_MESSAGE_ID_NONE = -1;

// Flag bits (header word 8).
enum STPFlag : uint32_t {
    STP_FLAG_REPLY_WANTED = 0x1,
    STP_FLAG_NO_REPLY_AWAITED = 0x2,
    STP_FLAG_OWN_CONVERSATION_ONLY = 0x4,
    STP_FLAG_DELIVER_IN_NESTED_WAIT = 0x10,
    STP_FLAG_EXCLUSIVE_WAIT = 0x40,
    // 64-bit values low word first, and a size byte before typed arrays.
    STP_FLAG_LOW_WORD_FIRST = 0x200,
};

// What a reader learns from the first two header words.
struct STPPacketFrame {
    int32_t headerLength;
    int32_t bodyLength;
    // headerLength + bodyLength: the bytes an STPMessage copies.
    int32_t packetLength;
    // packetLength rounded up to 4: the bytes the packet occupies.
    int32_t paddedLength;
};

enum STPFrameResult {
    STP_FRAME_INCOMPLETE = 0,  // fewer than 8 bytes: the lengths are unknown
    STP_FRAME_OK = 1,
    STP_FRAME_INVALID = -1,  // the connection cannot be resynchronised
};

// Validates the lengths at the start of a received packet (little-endian,
// any alignment). Invalid: a header length outside 32..128 or not a
// multiple of 4, a negative body length, or a padded packet that does not
// fit a 32-bit signed size. On STP_FRAME_OK *frame is filled; the caller
// still has to wait for frame->packetLength bytes.
STPFrameResult stp_check_frame(const void* data, int64_t available, STPPacketFrame* frame);

// Advances a transport's serial counter and answers the new serial: the
// counter starts at 1, so the first packet is 2; 0 is skipped on wrap.
uint32_t stp_next_serial(uint32_t* counter);

// Advances the process-wide 16-bit sequence counter: 65535 is followed by
// 1, never 0.
uint16_t stp_next_sequence(uint16_t* counter);

// Header word 9: conversation id in bits 16-31, sequence number in 0-15.
inline uint32_t stp_context_word(uint16_t conversation, uint16_t sequence) {
    return static_cast<uint32_t>(conversation) << 16 | sequence;
}
inline uint16_t stp_context_conversation(uint32_t context) { return static_cast<uint16_t>(context >> 16); }
inline uint16_t stp_context_sequence(uint32_t context) { return static_cast<uint16_t>(context); }
