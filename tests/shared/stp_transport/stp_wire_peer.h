// The far end of a transport under test: a plain socket that writes raw
// packet bytes and reads back the packets the transport sent, with
// bounded waits. Also a stand-in endpoint that handles delivered messages
// the way a protocol endpoint does (delivery rule, context, reply).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/ResponseListener.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_test_util.h"
#include "support/loopback.h"

// Header fields of a raw packet; unset ones are 0.
struct RawHeader {
    int32_t source = 0;
    int32_t destination = 0;
    int32_t serial = 0;
    int32_t inReplyTo = 0;
    int32_t type = STP_TYPE_BINARY;
    int32_t messageId = 0;
    uint32_t flags = 0;
    uint32_t context = 0;
    int32_t depth = 0;
};

// A packet with a 44-byte header and the body as given (no padding added).
inline Bytes raw_packet(const RawHeader& h, const Bytes& body = words({0})) {
    Bytes out = words({44, static_cast<uint32_t>(body.size()), static_cast<uint32_t>(h.source),
                       static_cast<uint32_t>(h.destination), static_cast<uint32_t>(h.serial),
                       static_cast<uint32_t>(h.inReplyTo), static_cast<uint32_t>(h.type),
                       static_cast<uint32_t>(h.messageId), h.flags, h.context, static_cast<uint32_t>(h.depth)});
    return concat(out, body);
}

inline uint32_t word_at(const Bytes& b, size_t offset) {
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

class WirePeer {
public:
    // Makes fd non-blocking; every wait below is bounded.
    explicit WirePeer(int fd) : fd_(fd) { os_set_nonblocking(fd, true); }

    // Writes every byte (bounded by a 5 s wait for room).
    bool send(const Bytes& bytes) { return send_all_bounded(fd_, bytes.data(), bytes.size()); }

    // Reads until one whole packet is buffered or ms pass; answers the
    // packet's bytes (header, body and padding), or empty on time-out.
    Bytes nextPacket(int32_t ms = 5000) {
        for (;;) {
            if (buffer_.size() >= 8) {
                size_t total = (word_at(buffer_, 0) + word_at(buffer_, 4) + 3) & ~size_t{3};
                if (buffer_.size() >= total) {
                    Bytes packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
                    return packet;
                }
            }
            if (!readSome(ms)) return {};
        }
    }

    // Reads whatever arrives within ms; false when nothing came.
    bool readSome(int32_t ms) {
        os_pollfd p{fd_, OS_POLL_IN, 0};
        if (os_poll(&p, 1, ms) <= 0) return false;
        uint8_t chunk[65536];
        int64_t n = os_recv(fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    // Drains up to limit bytes that are ready now; answers the count.
    size_t drain(size_t limit) {
        size_t total = 0;
        uint8_t chunk[65536];
        while (total < limit) {
            int64_t n = os_recv(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        return total;
    }

    int fd() const { return fd_; }

private:
    int fd_;
    Bytes buffer_;
};

// What a stand-in endpoint saw of one delivered message.
struct Seen {
    int32_t serial;
    int32_t type;
    uint32_t context;
    int32_t depth;
    int32_t messageDepth;  // the process-wide depth while it was handled
};

// Handles what it is given as a protocol endpoint does: asks the delivery
// rule, pushes the message's context while the handler runs, and answers
// messages that want a reply.
class TestEndpoint : public ResponseListener {
public:
    TestEndpoint(STPTransport* transport, int32_t localId, int32_t remoteId)
        : transport_(transport), localId_(localId), remoteId_(remoteId) {}

    bool deliver(STPMessage* message, bool exclusive) override {
        (void)exclusive;
        if (!transport_->mayDeliverNow(message)) {
            ++refused;
            return false;
        }
        STPTransport::enterMessageDepth();
        STPTransport::pushContext(static_cast<uint32_t>(message->context), message->depth, message->flags);
        STPMessage* reply = nullptr;
        if (message->flags & STP_FLAG_REPLY_WANTED) {
            reply = STPTransport::newReply(localId_, remoteId_, message->serial, 0);
        }
        seen.push_back(Seen{message->serial, message->type, static_cast<uint32_t>(message->context),
                            message->depth, STPTransport::messageDepth()});
        if (handler) handler(message);
        if (reply) {
            transport_->sendAndFlush(reply, 2, nullptr);
            delete reply;
        }
        STPTransport::popContext();
        STPTransport::leaveMessageDepth();
        return true;
    }

    bool takesNow(const STPMessage* message) override { return !takes || takes(message); }

    std::vector<Seen> seen;
    int32_t refused = 0;
    std::function<void(STPMessage*)> handler;
    // Which messages the endpoint takes now (all without it).
    std::function<bool(const STPMessage*)> takes;

private:
    STPTransport* transport_;
    int32_t localId_;
    int32_t remoteId_;
};
