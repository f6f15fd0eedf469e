// Feeds a byte stream to router-sim as one plug-in's connection: the
// input follows a valid negotiation (or, when its first byte is odd,
// stands alone, so that the negotiation itself is fuzzed too). Whatever it
// holds, the router must not crash, must end the connection (it reads the
// end of the stream), and must keep serving: a fresh plug-in is
// negotiated afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "router_protocol.h"
#include "router_sim.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"

namespace {


// A plug-in's negotiation: the router's dictionary and the messages the
// router sends, as the plug-in would announce them.
std::vector<uint8_t> negotiation() {
    StpPeerVocabulary v;
    v.role = "plugin";
    v.fields = router_protocol().fields;
    int32_t id = 0;
    for (const RouterMessage& m : router_protocol().sent) v.messages.push_back({m.name, id++, m.flags, m.signature});
    STPMessage m(kPluginLinkId, kRouterLinkId, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
    m.bytes.putText(stp_peer_negotiate_text(v).c_str());
    m.finishForSending(2);
    std::vector<uint8_t> bytes(m.packetData(), m.packetData() + m.packetLength());
    while (bytes.size() % 4) bytes.push_back(0);
    return bytes;
}

// Writes stream as one plug-in, then ends it; true once the router has
// closed the connection.
bool play(RouterSim& router, const std::vector<uint8_t>& stream) {
    const int fd = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(router.port()));
    if (fd < 0) __builtin_trap();
    os_set_nonblocking(fd, true);
    size_t sent = 0;
    bool shut = false, ended = false;
    for (int steps = 0; steps < 2000 && !ended; ++steps) {
        while (sent < stream.size()) {
            const int64_t n = os_send(fd, stream.data() + sent, stream.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (sent == stream.size() && !shut) {
            os_shutdown_send(fd);
            shut = true;
        }
        router.step();
        uint8_t drain[65536];
        for (;;) {
            const int64_t n = os_recv(fd, drain, sizeof drain);
            if (n == 0 || (n < 0 && !os_errno_would_block())) ended = true;
            if (n <= 0) break;
        }
    }
    os_close(fd);
    return ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static const std::vector<uint8_t> negotiate = negotiation();
    std::vector<uint8_t> stream;
    if (size == 0 || !(data[0] & 1)) stream = negotiate;
    stream.insert(stream.end(), data, data + size);
    // A router of its own for every input, so that a finding replays alone.
    RouterSim router(RouterOptions{}, nullptr);
    if (router.listen() <= 0) __builtin_trap();
    if (!play(router, stream)) __builtin_trap();
    if (!play(router, negotiate)) __builtin_trap();
    return 0;
}
