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

class STPMessage {
public:
    // An outgoing message: header length 44, body empty, serial 0; the
    // header space is zero until finishForSending.
    STPMessage(int32_t sourceId, int32_t destinationId, int32_t type, int32_t messageId, int32_t inReplyTo,
               uint32_t flags, int32_t context, int32_t depth);
    // A received message: a copy of headerLength + bodyLength bytes of one
    // packet whose lengths stp_check_frame accepted.
    STPMessage(const void* packet, int32_t headerLength, int32_t bodyLength);
    ~STPMessage() = default;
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
};
