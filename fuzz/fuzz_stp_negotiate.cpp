// Feeds a peer's CTL_MID_NEGOTIATE body, then the same text as the reply
// to an interface request, to an endpoint of a small vocabulary. The merge
// walks both lists forward once, so the peer positions it records for the
// local fields must rise strictly, and every message id it keeps must come
// from the text; nothing may read outside the body or hang on a huge count.
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/genout.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPEndpointClass.h"

namespace {

const char* const kFields[] = {"a", "b", "c", "count", "data", "name", "result", "z_last"};
const ProtocolMessageEntry kReceive[] = {{"Echo", "value:%u4% | result:%u4% ", 0, 0x1}, {"Notice", "", 1, 0x2}};
const ProtocolMessageEntry kSend[] = {
    {"Abort", "", 0, 0x2}, {"Beta", "x:%u4% ", 1, 0x1}, {"Gamma", "", 2, 0x12}, {"Zeta", "", 3, 0x1}};
const STPSpecInterface kSpec = {"Fuzz", "fuzz", "Fuzz 1", 0, kFields, 8, kReceive, 2, kSend, 4};

class FuzzEndpoint : public STPSpecClass {
public:
    FuzzEndpoint() { setInterface(kSpec); }
    int32_t defaultLocalId() override { return 1; }
    int32_t defaultRemoteId() override { return 2; }
};

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

STPMessage* received(const uint8_t* data, size_t size, int32_t type, int32_t id) {
    std::vector<uint8_t> packet(STP_HEADER_BYTES + size);
    const uint32_t header[STP_HEADER_WORDS] = {STP_HEADER_BYTES, static_cast<uint32_t>(size), 2, 1, 2, 0,
                                               static_cast<uint32_t>(type), static_cast<uint32_t>(id), 0, 0, 1};
    std::memcpy(packet.data(), header, sizeof header);
    if (size) std::memcpy(packet.data() + STP_HEADER_BYTES, data, size);
    return new STPMessage(packet.data(), STP_HEADER_BYTES, static_cast<int32_t>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    auto* endpoint = new FuzzEndpoint();
    STPMessage* negotiate = received(data, size, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE);
    endpoint->receiveNegotiate(negotiate);
    delete negotiate;
    if (!endpoint->isNegotiated()) __builtin_trap();
    int32_t last = -1;
    for (int32_t i = 0; i < endpoint->fieldCount(); ++i) {
        const int32_t id = endpoint->peerFieldId(i);
        if (id < -1) __builtin_trap();
        if (id >= 0) {
            if (id <= last || static_cast<size_t>(id) > size) __builtin_trap();
            last = id;
        }
    }
    if (endpoint->extraPeerMessages().size() > size) __builtin_trap();
    STPMessage* reply = received(data, size, STP_TYPE_REPLY, -1);
    endpoint->mergeInterface(reply);
    delete reply;
    // A merged signature is a copy out of the text.
    for (int32_t j = 0; j < endpoint->sendableCount(); ++j) {
        const STPSendRecord* r = endpoint->sendRecord(j);
        if (r->signature != r->entry->signature && std::strlen(r->signature) > size) __builtin_trap();
    }
    endpoint->release();
    return 0;
}
