// Feeds a byte stream to a transport in pieces, as a peer's writes arrive,
// through a shared-buffer link (no sockets): framing, padding, invalid
// packets, and the routing of every packet type to listeners, replies,
// syncs and the unclaimed list. The first byte of the input chooses the
// piece size. Whatever the peer sends, the transport must neither crash
// nor keep more than a bounded amount of it.
#include <cstdint>
#include <cstring>

#include "shared/stp_transport/ResponseListener.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

class Accepting : public ResponseListener {
public:
    bool deliver(STPMessage* message, bool) override {
        // Touch the whole packet: it must be all there.
        uint32_t sum = 0;
        for (int32_t i = 0; i < message->packetLength(); ++i) sum += message->packetData()[i];
        checksum += sum;
        return true;
    }
    uint32_t checksum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const size_t piece = 1 + data[0] % 97;
    ++data;
    --size;
    STPTransport* t = new STPTransport();
    t->setMaxBodyLength(1 << 16);
    int32_t offset = 0;
    int32_t length = 0;
    int32_t capacity = static_cast<int32_t>(size);
    uint8_t* storage = const_cast<uint8_t*>(data);
    STPTransport::attachSharedBuffers(t, &offset, &length, &capacity, &storage, nullptr, 0);
    Accepting listener;
    for (int32_t type : {12, 13, 14, 15}) t->addListener(0, 0, &listener, type);
    for (size_t at = 0; at < size && t->isConnected(); at += piece) {
        // The peer's "write buffer" is the next piece of the input.
        storage = const_cast<uint8_t*>(data) + at;
        offset = 0;
        length = static_cast<int32_t>(size - at < piece ? size - at : piece);
        t->handleRead(nullptr);
        if (length != 0) __builtin_trap();
    }
    if (t->unclaimedCount() > static_cast<int32_t>(STPTransport::kMaxUnclaimed)) __builtin_trap();
    t->release();
    return 0;
}
