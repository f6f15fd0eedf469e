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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    static fuzz_protocol::LocalEndpoint<FuzzTarget> local;
    const uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    const int32_t id = static_cast<int32_t>(data[0] % (DBServ1_RECEIVE_COUNT + 3)) - 1;
    fuzz_protocol::dispatch_body(local.endpoint, id, flags, (data[1] & 2) != 0, data + 2, size - 2);
    return 0;
}
