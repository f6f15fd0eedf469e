// Building outgoing STP messages and taking received packets apart.
#include "shared/stp_transport/STPMessage.h"

#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_storage.h"

namespace {

// Room for the header and a small body before the first growth.
constexpr int kInitialCapacity = 108;

}  // namespace

STPMessage::STPMessage(int32_t sourceId, int32_t destinationId, int32_t type, int32_t messageId, int32_t inReplyTo,
                       uint32_t flags, int32_t context, int32_t depth)
    : bytes(kInitialCapacity),
      headerLength(STP_HEADER_BYTES),
      sourceId(sourceId),
      destinationId(destinationId),
      inReplyTo(inReplyTo),
      type(type),
      messageId(messageId),
      flags(flags),
      context(context),
      depth(depth) {
    // Body writers append at the write cursor, so it starts past the header space;
    // finishForSending later takes the body length as the distance from there.
    bytes.setWriteOffset(STP_HEADER_BYTES);
    syncWordOrder();
}

STPMessage::STPMessage(const void* packet, int32_t headerLength, int32_t bodyLength)
    : bytes(packet, headerLength + bodyLength), headerLength(headerLength), bodyLength(bodyLength) {
    takeHeader();
}

// A capacity no larger than the packet, including the default 0, is replaced by the packet's own
// size: a 1000-byte packet records 1000 for 0, and 4096 for 4096.
STPMessage::STPMessage(uint8_t* storage, int32_t headerLength, int32_t bodyLength, ByteBuffer::Adopt adopt,
                       int64_t capacity)
    : bytes(storage, headerLength + bodyLength, adopt),
      headerLength(headerLength),
      bodyLength(bodyLength),
      adopted_(storage),
      adoptedCapacity_(capacity > headerLength + bodyLength ? capacity : headerLength + bodyLength) {
    takeHeader();
}

STPMessage::~STPMessage() {
    // The buffer was told only the packet length of adopted storage, so the recorded size applies
    // as long as begin still points there; after a move the buffer's own capacity counts.
    const int64_t capacity = bytes.begin == adopted_ ? adoptedCapacity_ : bytes.capacity();
    stp_storage_give(bytes.begin, capacity);
    // The member bytes is destroyed after this body, so it must no longer refer to storage already
    // given away.
    bytes.begin = bytes.readPos = bytes.writePos = bytes.end = nullptr;
}

void STPMessage::takeHeader() {
    GEN_CHECK(headerLength >= STP_HEADER_MIN_BYTES && headerLength <= STP_HEADER_MAX_BYTES &&
              headerLength % 4 == 0 && bodyLength >= 0);
    // Entry i receives the word at byte 4 * i, so the order is the wire order (type, entry 6,
    // comes from byte 24) and must match the table in finishForSending.
    int32_t* words[STP_HEADER_WORDS] = {&this->headerLength, &this->bodyLength, &sourceId, &destinationId,
                                        &serial, &inReplyTo, &type, &messageId,
                                        reinterpret_cast<int32_t*>(&flags), &context, &depth};
    // The lengths come from the caller, who validated them (the buffer
    // holds the whole header); the copies in the packet are the same words.
    int present = headerLength / 4 < STP_HEADER_WORDS ? headerLength / 4 : STP_HEADER_WORDS;
    // Fields beyond a short header keep their 0: with 9 words present the loop stops after flags,
    // leaving context and depth alone. Extra words of a longer header are skipped.
    for (int i = STP_WORD_BODY_LENGTH + 1; i < present; ++i) {
        *words[i] = static_cast<int32_t>(gen_load_le32(bytes.begin + 4 * i));
    }
    // Has to follow the loop, which has only now loaded flags.
    syncWordOrder();
    bytes.setReadOffset(headerLength);
    resumeOffset = headerLength;
    windowEnd = headerLength + bodyLength;
    textOffset = headerLength;
}

void STPMessage::finishForSending(int32_t serialNumber) {
    serial = serialNumber;
    bytes.lowWordFirst = 0;
    bytes.putU32(0);
    headerLength = STP_HEADER_BYTES;
    // Taken after the terminator, so padding and zero word count: writing stopped at offset 50
    // gives 52, then 56, and a body length of 12.
    bodyLength = bytes.writeOffset() - STP_HEADER_BYTES;
    const int32_t words[STP_HEADER_WORDS] = {headerLength, bodyLength, sourceId,  destinationId,
                                             serial,       inReplyTo,  type,      messageId,
                                             static_cast<int32_t>(flags), context, depth};
    // An outgoing message has its header space from the start.
    if (bytes.capacity() < STP_HEADER_BYTES) bytes.grow(STP_HEADER_BYTES - bytes.capacity());
    for (int i = 0; i < STP_HEADER_WORDS; ++i) gen_store_le32(bytes.begin + 4 * i, static_cast<uint32_t>(words[i]));
    syncWordOrder();
}
