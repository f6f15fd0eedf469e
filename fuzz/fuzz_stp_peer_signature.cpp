// The STP peer's signature-driven codec on outside input. With the first
// byte even, the rest is a signature text for the parser. With it odd, the
// second byte picks a DBServ1 message and a direction, and the rest is a
// binary body from the other side that the codec reads by that message's
// signature and formats; it must stay inside the body whatever counts,
// lengths and custom bodies it holds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/DBServ1_tables.h"
#include "shared/stp_transport/STPMessage.h"
#include "stppeer/stp_peer_signature.h"

namespace {

StpTestPeer& peer() {
    static StpTestPeer* p = [] {
        StpPeerVocabulary v;
        for (const char* f : DBServ1_fields) v.fields.push_back(f);
        auto* made = new StpTestPeer(v, 2, 1);
        made->setRemote(v);
        return made;
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    if (!(data[0] & 1)) {
        Signature s;
        std::string error;
        if (!sig_parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &s, &error) && error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    const bool fromServer = data[1] & 0x80;
    const int count = fromServer ? DBServ1_SEND_COUNT : DBServ1_RECEIVE_COUNT;
    const ProtocolMessageEntry& entry = (fromServer ? DBServ1_send_table : DBServ1_receive_table)[(data[1] & 0x7f) % count];
    Signature s;
    if (!sig_parse(entry.signature, &s, nullptr)) __builtin_trap();
    const size_t body = size - 2;
    std::vector<uint8_t> packet(STP_HEADER_BYTES + body);
    const uint32_t header[STP_HEADER_WORDS] = {STP_HEADER_BYTES, static_cast<uint32_t>(body), 2, 1, 2, 0, 15, 0,
                                               data[0] & 0x40 ? static_cast<uint32_t>(STP_FLAG_LOW_WORD_FIRST) : 0u, 0, 1};
    std::memcpy(packet.data(), header, sizeof header);
    if (body) std::memcpy(packet.data() + STP_HEADER_BYTES, data + 2, body);
    STPMessage m(packet.data(), STP_HEADER_BYTES, static_cast<int32_t>(body));
    StpPeerFields fields(&peer(), &m);
    const SigValue v = sig_read(fromServer ? s.request : s.reply, fields);
    sig_format(v);
    return 0;
}
