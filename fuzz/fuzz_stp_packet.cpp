// Cuts a byte stream into STP packets as a transport's reader does: the
// frame check decides each packet's size, every complete packet becomes a
// received STPMessage, and the padding is skipped. The message must keep
// its cursors inside the packet and its header lengths as validated.
#include <cstdint>
#include <cstring>

#include "shared/stp_transport/STPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    int64_t pos = 0;
    int64_t total = static_cast<int64_t>(size);
    while (pos < total) {
        STPPacketFrame f{};
        STPFrameResult r = stp_check_frame(data + pos, total - pos, &f);
        if (r != STP_FRAME_OK) break;
        if (f.packetLength > total - pos) break;
        if (f.paddedLength < f.packetLength || f.paddedLength - f.packetLength > 3) __builtin_trap();
        STPMessage m(data + pos, f.headerLength, f.bodyLength);
        if (m.headerLength != f.headerLength || m.bodyLength != f.bodyLength) __builtin_trap();
        if (m.bytes.readOffset() != f.headerLength || m.windowEnd != f.packetLength) __builtin_trap();
        if (std::memcmp(m.packetData(), data + pos, static_cast<size_t>(f.packetLength)) != 0) __builtin_trap();
        // Reads up to the end of the body stay inside it.
        while (m.bytes.readPos < m.bytes.writePos) m.bytes.getU32();
        if (m.bytes.readPos != m.bytes.writePos) __builtin_trap();
        pos += f.paddedLength;
    }
    return 0;
}
