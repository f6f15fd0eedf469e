// Hands arbitrary message bodies to the DBServ1 receive dispatcher as a
// front end's requests would arrive: the first byte picks the message id
// (also ids outside the table), the second the word order and whether a
// reply is wanted. Every request field kind is decoded, logged, handed to a
// handler that leaves the reply as prepared, written into the reply and
// released; LeakSanitizer reports anything left behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/DBServ1_target_Impl.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"
#include "fuzz_protocol_util.h"

namespace {

class FuzzTarget : public DBServ1_target_Impl {
public:
#define DBS_FUZZ_HANDLER(name, pure, types, named) \
    void msg_##name types override {}
    DBServ1_HANDLERS(DBS_FUZZ_HANDLER)
#undef DBS_FUZZ_HANDLER
};

struct Endpoint {
    Endpoint() {
        target = new FuzzTarget();
        // The front end uses the target's own field ids.
        target->negotiateLocal(nullptr);
        target->setLog(&log);
    }
    ~Endpoint() { target->release(); }
    fuzz_protocol::QuietLog log;
    FuzzTarget* target;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    static Endpoint endpoint;
    const int32_t id = static_cast<int32_t>(data[0] % (DBServ1_RECEIVE_COUNT + 3)) - 1;
    const uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    std::vector<uint8_t> packet = fuzz_protocol::packet_of(data + 2, size - 2, id, flags);
    STPMessage request(packet.data(), 44, static_cast<int32_t>(size - 2));
    STPMessage reply(1, 2, 15, id, 1, flags, 0, 0);
    endpoint.target->handleBinaryMessage(&request, (data[1] & 2) ? &reply : nullptr, id);
    return 0;
}
