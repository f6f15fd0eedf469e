// Decodes arbitrary bytes as the trace server's TraceServ1 messages would
// arrive. A first byte below 128 picks a message id (also ids outside the
// table) and hands the rest, as the message body, to the receive
// dispatcher of an endpoint whose handlers leave the reply as prepared
// (second byte, bit 1: a reply is wanted); from 128 on it picks a record
// type, read from the body, logged, written and read back until it settles.
// The second byte's bit 0 picks the word order. LeakSanitizer reports
// anything the dispatcher or a record left behind.
#include <cstdint>
#include <vector>

#include "fuzz_protocol_util.h"
#include "protocols/TraceServ1_dbserver_Impl.h"
#include "protocols/TraceServ1_records.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

class FuzzEndpoint : public TraceServ1_dbserver_Impl {
public:
#define DBS_FUZZ_HANDLER(name, pure, types, named) \
    void msg_##name types override {}
    TraceServ1_HANDLERS(DBS_FUZZ_HANDLER)
#undef DBS_FUZZ_HANDLER
};

const fuzz_protocol::Ops kOps[] = {TraceServ1_RECORD_TYPES(DBS_FUZZ_OPS)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    if (data[0] >= 128) {
        const size_t which = (data[0] - 128u) % (sizeof kOps / sizeof kOps[0]);
        return fuzz_protocol::record_round_trip(kOps[which], flags, data + 2, size - 2, true);
    }
    static fuzz_protocol::LocalEndpoint<FuzzEndpoint> local;
    const int32_t id = static_cast<int32_t>(data[0] % (TraceServ1_RECEIVE_COUNT + 3)) - 1;
    fuzz_protocol::dispatch_body(local.endpoint, id, flags, (data[1] & 2) != 0, data + 2, size - 2);
    return 0;
}
