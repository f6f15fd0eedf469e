// Frame validation and the serial and sequence counters of STP packets.
#include "shared/stp_transport/STPPacket.h"

#include "shared/gen_number.h"

STPFrameResult stp_check_frame(const void* data, int64_t available, STPPacketFrame* frame) {
    if (available < 8) return STP_FRAME_INCOMPLETE;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Read as signed, so a length word with its top bit set turns negative and fails the range
    // test below.
    int32_t header = static_cast<int32_t>(gen_load_le32(p));
    int32_t body = static_cast<int32_t>(gen_load_le32(p + 4));
    if (header < STP_HEADER_MIN_BYTES || header > STP_HEADER_MAX_BYTES || header % 4 != 0) {
        return STP_FRAME_INVALID;
    }
    if (body < 0) return STP_FRAME_INVALID;
    // The packet is held in one buffer with 32-bit offsets.
    int64_t packet = static_cast<int64_t>(header) + body;
    // Summed in 64 bits, so a body length near INT32_MAX cannot overflow before the size test. A
    // 44-byte header with a 5-byte body gives a packet of 49 and a padded length of 52.
    int64_t padded = (packet + 3) & ~static_cast<int64_t>(3);
    if (padded > INT32_MAX) return STP_FRAME_INVALID;
    frame->headerLength = header;
    frame->bodyLength = body;
    frame->packetLength = static_cast<int32_t>(packet);
    frame->paddedLength = static_cast<int32_t>(padded);
    return STP_FRAME_OK;
}

uint32_t stp_next_serial(uint32_t* counter) {
    // The second increment runs only on wrap: 0xFFFFFFFF becomes 0, then 1.
    if (++*counter == 0) ++*counter;
    return *counter;
}

uint16_t stp_next_sequence(uint16_t* counter) {
    if (++*counter == 0) ++*counter;
    return *counter;
}
