// Reading the server's STP packets straight off a front end's socket, for
// a lean client of a test or benchmark that sends its own requests on the
// connection fe-sim's session made. Blocking reads; the socket's receive
// time-out bounds each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/gen_number.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPPacket.h"

// One received packet: its header words that tell what it is, and its
// body with the padding.
struct RawPacket {
    int32_t type = 0;
    int32_t inReplyTo = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> body;
};

inline bool raw_receive_all(int fd, uint8_t* into, size_t n) {
    for (size_t got = 0; got < n;) {
        const int64_t r = os_recv(fd, into + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// False when the connection ended, the wait timed out or the packet is
// not one the server sends.
inline bool raw_receive_packet(int fd, RawPacket* p) {
    uint8_t header[STP_HEADER_BYTES];
    if (!raw_receive_all(fd, header, sizeof header)) return false;
    const auto word = [&](int w) { return gen_load_le32(header + 4 * w); };
    const uint32_t headerLength = word(STP_WORD_HEADER_LENGTH);
    const uint32_t bodyLength = word(STP_WORD_BODY_LENGTH);
    if (headerLength != STP_HEADER_BYTES || bodyLength > (64u << 20)) return false;
    const size_t rest = ((headerLength + bodyLength + 3u) & ~3u) - headerLength;
    p->type = static_cast<int32_t>(word(STP_WORD_TYPE));
    p->inReplyTo = static_cast<int32_t>(word(STP_WORD_IN_REPLY_TO));
    p->flags = word(STP_WORD_FLAGS);
    p->body.resize(rest);
    return raw_receive_all(fd, p->body.data(), rest);
}

// A reply's result when its first field is the result, whose tag (the
// body's first word) is resultTag (InProcessFrontEnd::resultTag()); ~0
// otherwise.
inline uint32_t raw_result(const RawPacket& p, uint32_t resultTag) {
    return p.body.size() >= 8 && gen_load_le32(p.body.data()) == resultTag ? gen_load_le32(p.body.data() + 4) : ~0u;
}
