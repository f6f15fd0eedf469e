// Decodes arbitrary bytes as the service router's ServiceRouter messages
// would arrive. A first byte below 128 picks a message id (also ids outside
// the table) and hands the rest, as the message body, to the receive
// dispatcher of a plugin whose handlers do nothing; from 128 on it picks a
// record type, read from the body, logged, written and read back (both reads
// must log alike). The second byte's bit 0 picks the word order.
// LeakSanitizer reports anything the dispatcher or a record left behind.
#include <cstdint>
#include <vector>

#include "fuzz_protocol_util.h"
#include "protocols/ServiceRouter_plugin_Impl.h"
#include "protocols/ServiceRouter_records.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

class FuzzPlugin : public ServiceRouter_plugin_Impl {
public:
#define DBS_FUZZ_HANDLER(name, pure, types, named) \
    void msg_##name types override {}
    ServiceRouter_HANDLERS(DBS_FUZZ_HANDLER)
#undef DBS_FUZZ_HANDLER
};

const fuzz_protocol::Ops kOps[] = {ServiceRouter_RECORD_TYPES(DBS_FUZZ_OPS)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    if (data[0] >= 128) {
        const size_t which = (data[0] - 128u) % (sizeof kOps / sizeof kOps[0]);
        return fuzz_protocol::record_round_trip(kOps[which], flags, data + 2, size - 2);
    }
    static fuzz_protocol::LocalEndpoint<FuzzPlugin> local;
    const int32_t id = static_cast<int32_t>(data[0] % (ServiceRouter_RECEIVE_COUNT + 3)) - 1;
    fuzz_protocol::dispatch_body(local.endpoint, id, flags, false, data + 2, size - 2);
    return 0;
}
