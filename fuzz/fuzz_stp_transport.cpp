// Feeds a byte stream to a transport in pieces, as a peer's writes arrive,
// through a shared-buffer link (no sockets): framing, padding, invalid
// packets, growth of the read buffer past its 32 KiB start, and the
// routing of every packet type to listeners, replies, syncs, the
// unclaimed list and the held-back list.
//
// The first byte chooses the piece size (small pieces below 128, pieces of
// whole KiB above), the second the set-up: bit 0 sends a request (serial
// 2) first and reads the first part of the stream while waiting for its
// reply, bit 1 makes that an exclusive wait, and the bits above give the
// listener a number of deliveries it refuses (odd serials), which the
// transport must hold back and offer again. Whatever the peer sends, the
// transport must neither crash nor keep more than a bounded amount of it.
// Inputs well above 32 KiB need -max_len (fuzz_stp_transport.options).
#include <cstdint>
#include <cstring>

#include "shared/libcxxutil/RetryHandler.h"
#include "shared/stp_transport/ResponseListener.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

class Accepting : public ResponseListener {
public:
    bool deliver(STPMessage* message, bool) override {
        if (refusals > 0 && (message->serial & 1)) {
            --refusals;
            return false;
        }
        // Touch the whole packet: it must be all there.
        uint32_t sum = 0;
        for (int32_t i = 0; i < message->packetLength(); ++i) sum += message->packetData()[i];
        checksum += sum;
        return true;
    }
    uint32_t checksum = 0;
    int32_t refusals = 0;
};

// The peer's side of the link: each step hands the transport the next
// piece of the input as the peer's write buffer.
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t piece;
    size_t at = 0;
    int32_t offset = 0;
    int32_t length = 0;
    int32_t capacity = 0;
    uint8_t* storage = nullptr;

    bool more() const { return at < size; }
    void step(STPTransport* t) {
        storage = const_cast<uint8_t*>(data) + at;
        offset = 0;
        length = static_cast<int32_t>(size - at < piece ? size - at : piece);
        at += static_cast<size_t>(length);
        t->handleRead(nullptr);
        if (length != 0) __builtin_trap();
    }
};

// A waiter whose every wait step is the next piece of the stream; it gives
// up after half of the input, so the rest arrives with nobody waiting.
class FeedingHandler : public RetryHandler {
public:
    FeedingHandler(Feed* feed, STPTransport* t, size_t stopAt) : feed_(feed), transport_(t), stopAt_(stopAt) {}
    bool retryOp() override { return feed_->more() && feed_->at < stopAt_ && transport_->isConnected(); }
    void waitStep() override {
        if (feed_->more()) feed_->step(transport_);
    }

private:
    Feed* feed_;
    STPTransport* transport_;
    size_t stopAt_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const size_t piece = data[0] < 128 ? 1 + data[0] % 97 : static_cast<size_t>(data[0] - 127) * 1024;
    const uint8_t setup = data[1];
    data += 2;
    size -= 2;
    STPTransport* t = new STPTransport();
    t->setMaxBodyLength(1 << 18);
    Feed feed{data, size, piece};
    feed.capacity = static_cast<int32_t>(size);
    STPTransport::attachSharedBuffers(t, &feed.offset, &feed.length, &feed.capacity, &feed.storage, nullptr, 0);
    Accepting listener;
    listener.refusals = setup >> 2;
    for (int32_t type : {12, 13, 14, 15}) t->addListener(0, 0, &listener, type);
    if (setup & 1) {
        const uint32_t flags = STP_FLAG_REPLY_WANTED | ((setup & 2) ? STP_FLAG_EXCLUSIVE_WAIT : 0);
        STPMessage* request = STPTransport::newMessage(0, 0, STP_TYPE_BINARY, 1, flags);
        const int32_t serial = t->sendMessage(request, nullptr, nullptr);
        delete request;
        if (serial != 0) {
            FeedingHandler waiter(&feed, t, size / 2);
            delete t->awaitResponse(serial, &waiter, nullptr, nullptr);
        }
    }
    while (feed.more() && t->isConnected()) feed.step(t);
    if (t->unclaimedCount() > static_cast<int32_t>(STPTransport::kMaxUnclaimed)) __builtin_trap();
    if (t->syncCount() > static_cast<int32_t>(STPTransport::kMaxSyncs)) __builtin_trap();
    // With nobody waiting any more, what was held back goes out but for
    // what the listener still refuses.
    for (int i = 0; i < 4 && t->hasPendingWork(); ++i) t->parsePackets(nullptr);
    if (t->isConnected() && t->delayedCount() > (setup >> 2)) __builtin_trap();
    if (STPTransport::messageDepth() != 0 || STPTransport::contextStackSize() != 0) __builtin_trap();
    t->release();
    return 0;
}
