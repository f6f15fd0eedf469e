// STPTransport: the write path, the read path with packet framing, and
// the one-step service routine of blocking waits.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_time.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_delivery_state.h"
#include "shared/stp_transport/stp_storage.h"

namespace {

// Why a send or receive failed, by errno: the texts a status carries.
#define STP_SOCKET_REASONS(X)                         \
    X(EINTR, "Call cancelled")                        \
    X(EACCES, "Cannot broadcast")                     \
    X(EFAULT, "Page fault")                           \
    X(EINVAL, "Socket is not bound")                  \
    X(EINPROGRESS, "Call in progress")                \
    X(EBADF, "Not a valid socket")                    \
    X(ENOTSOCK, "Not a valid socket")                 \
    X(EMSGSIZE, "Too big for message-type socket")    \
    X(EOPNOTSUPP, "Operation not supported")          \
    X(ENETDOWN, "Network subsystem has failed")       \
    X(ENETRESET, "Keep-alive failed")                 \
    X(ECONNABORTED, "Virtual circuit terminated")     \
    X(ECONNRESET, "Virtual circuit reset")            \
    X(ENOBUFS, "No buffer space is available")        \
    X(ENOTCONN, "Not connected")                      \
    X(ESHUTDOWN, "The socket has been shut down")     \
    X(ETIMEDOUT, "Low-level timeout failure")         \
    X(EHOSTUNREACH, "Host unreachable")

struct SocketReason {
    int err;
    const char* onWrite;
    const char* onRead;
};

#define STP_REASON_ROW(e, text) {e, "[handleWrite]: " text, "[handleRead] read failed, closing connection, caused by: " text},
const SocketReason kReasons[] = {STP_SOCKET_REASONS(STP_REASON_ROW)};
#undef STP_REASON_ROW

const SocketReason* find_reason(int err) {
    for (const SocketReason& r : kReasons) {
        if (r.err == err) return &r;
    }
    return nullptr;
}

const char* write_failure_text(int err) {
    const SocketReason* r = find_reason(err);
    return r ? r->onWrite : "[handleWrite]: write failed";
}

const char* read_failure_text(int err) {
    const SocketReason* r = find_reason(err);
    return r ? r->onRead : "[handleRead] read failed, closing connection, caused by: Unknown error type";
}

int32_t round_up4(int32_t n) { return (n + 3) & ~3; }

// Read storage of any size a drained buffer keeps can be kept for reuse.
static_assert(kStpKeptMaxBytes == STPTransport::kShrinkBytes);

// Read and write storage is never zero-filled: only bytes received or
// queued are ever read from it.
uint8_t* alloc_storage(int64_t size) { return static_cast<uint8_t*>(gen_malloc_hook(1, static_cast<uint64_t>(size))); }

}  // namespace

// ---- Write path ----

int32_t STPTransport::enqueueMessage(STPMessage* message, bool sendingNow) {
    if (!message || message->type == STP_TYPE_INVALID) {
        status_.set(STP_ERR_MISUSE, "[enqueueMessage]: invalid message header");
        return 0;
    }
    const int32_t serial = static_cast<int32_t>(stp_next_serial(&serialCounter_));
    message->finishForSending(serial);
    const int32_t size = message->packetLength();
    const int32_t padded = round_up4(size);
    // A large packet with nothing queued before it goes out straight from
    // the message, as the eager send below would send it, and so does any
    // packet that the caller sends at once; only what the socket does not
    // take is copied into the queue.
    int32_t sentDirect = 0;
    if (writeLength_ == 0 && !shared_ && connected_ && (padded > kEagerWriteBytes || sendingNow)) {
        const int64_t sent = os_send(socket_, message->packetData(), static_cast<size_t>(std::min(size, kMaxSendBytes)));
        if (sent > 0) {
            sentDirect = static_cast<int32_t>(sent);
            status_.clear();
        } else if (!(sent < 0 && os_errno_would_block())) {
            sendFailed(sent, sent == 0 ? 0 : errno);
            finish(&status_);
            return serial;
        }
    }
    const int32_t queued = padded - sentDirect;
    if (queued == 0) return serial;
    // The storage grows and shrinks as if the whole packet were queued.
    if (static_cast<int64_t>(writeOffset_) + writeLength_ + padded > writeCapacity_) {
        if (static_cast<int64_t>(writeLength_) + padded <= writeCapacity_) {
            std::memmove(writeStorage_, writeStorage_ + writeOffset_, static_cast<size_t>(writeLength_));
        } else {
            const int64_t grown = static_cast<int64_t>(writeLength_) + std::max(writeLength_, padded);
            uint8_t* storage = alloc_storage(grown);
            std::memcpy(storage, writeStorage_ + writeOffset_, static_cast<size_t>(writeLength_));
            gen_free_hook(writeStorage_);
            writeStorage_ = storage;
            writeCapacity_ = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
        }
        writeOffset_ = 0;
    }
    uint8_t* at = writeStorage_ + writeOffset_ + writeLength_;
    const int32_t copied = std::max(size - sentDirect, 0);
    std::memcpy(at, message->packetData() + sentDirect, static_cast<size_t>(copied));
    std::memset(at + copied, 0, static_cast<size_t>(queued - copied));
    writeLength_ += queued;
    if (sentDirect == 0 && wantsWrite() && writeLength_ > kEagerWriteBytes) handleWrite(&status_);
    return serial;
}

void STPTransport::handleWrite(STPStatus* status) {
    if (!connected_ || shared_ || writeLength_ <= 0) {
        finish(status);
        return;
    }
    const int32_t chunk = std::min(writeLength_, kMaxSendBytes);
    const int64_t sent = os_send(socket_, writeStorage_ + writeOffset_, static_cast<size_t>(chunk));
    if (sent > 0) {
        if (sent >= writeLength_) {
            writeOffset_ = writeLength_ = 0;
            if (writeCapacity_ > kShrinkBytes) {
                gen_free_hook(writeStorage_);
                writeStorage_ = alloc_storage(kShrinkBytes);
                writeCapacity_ = kShrinkBytes;
            }
        } else {
            writeOffset_ += static_cast<int32_t>(sent);
            writeLength_ -= static_cast<int32_t>(sent);
        }
        status_.clear();
    } else if (sent < 0 && os_errno_would_block()) {
        // Stays queued for the next writable event; the status is kept.
    } else {
        sendFailed(sent, sent == 0 ? 0 : errno);
    }
    finish(status);
}

bool STPTransport::drainOutput(int32_t ms) {
    Hold hold(this);
    const int64_t until = os_monotonic_ms() + std::max(ms, 0);
    while (wantsWrite()) {
        const int64_t left = until - os_monotonic_ms();
        if (left < 0) break;
        os_pollfd p{socket_, OS_POLL_OUT, 0};
        const int ready = os_poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // A send that fails loses the connection and ends the wait.
        handleWrite(nullptr);
    }
    const bool allSent = connected_ && !wantsWrite();
    if (allSent && !shared_) awaitPeerTookAll(until);
    return allSent;
}

void STPTransport::awaitPeerTookAll(int64_t until) {
    // The peer reads the end of the stream behind the last byte. A close
    // with bytes of the peer's unread (an answer to a message of ours, sent
    // late) would reset the connection, and a reset throws away whatever
    // the peer has not yet taken: what it sends is read and dropped until
    // it has acknowledged every byte or has closed.
    if (os_shutdown_send(socket_) != 0) return;
    uint8_t scrap[4096];
    for (;;) {
        int64_t n = os_recv(socket_, scrap, sizeof scrap);
        if (n > 0) continue;
        if (n == 0 || !os_errno_would_block()) return;
        if (os_socket_unacknowledged(socket_) <= 0) return;
        const int64_t left = until - os_monotonic_ms();
        if (left < 0) return;
        // The peer's acknowledgement wakes nothing here: look again soon.
        os_pollfd p{socket_, OS_POLL_IN, 0};
        static_cast<void>(os_poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 10))));
    }
}

void STPTransport::sendFailed(int64_t sent, int err) {
    // A send to a peer that has gone answers EPIPE here: the peer closed.
    if (sent == 0 || err == EPIPE) {
        loseConnection(STP_ERR_CLOSED, "[handleWrite]: peer has closed connection");
    } else {
        // A reset is the peer's close too: it closed with our data unread.
        loseConnection(err == ECONNRESET ? STP_ERR_CLOSED : STP_ERR_FAILURE, write_failure_text(err));
    }
}

// ---- Read path ----

void STPTransport::regrowReadBuffer(int64_t newSize) {
    // A negative length means padding still due: it stays due at the start.
    const int32_t keep = std::max(readLength_, 0);
    const int32_t due = readLength_ < 0 ? -readLength_ : 0;
    newSize = std::max<int64_t>(newSize, static_cast<int64_t>(keep) + due + 2048);
    newSize = std::min<int64_t>(newSize, INT32_MAX);
    uint8_t* storage = alloc_storage(newSize);
    std::memcpy(storage + due, readStorage_ + readOffset_, static_cast<size_t>(keep));
    gen_free_hook(readStorage_);
    readStorage_ = storage;
    readCapacity_ = static_cast<int32_t>(newSize);
    readOffset_ = due;
}

void STPTransport::pullSharedBytes() {
    if (!peerWriteLength_ || *peerWriteLength_ <= 0 || !peerWriteStorage_ || !*peerWriteStorage_) return;
    const int32_t n = *peerWriteLength_;
    if (static_cast<int64_t>(readOffset_) + readLength_ + n > readCapacity_) {
        regrowReadBuffer(2 * static_cast<int64_t>(std::max(readLength_, 0)) + n + readInitialSize_);
    }
    std::memcpy(readStorage_ + readOffset_ + readLength_, *peerWriteStorage_ + *peerWriteOffset_,
                static_cast<size_t>(n));
    readLength_ += n;
    *peerWriteLength_ = 0;
    *peerWriteOffset_ = 0;
    needMoreData_ = false;
}

void STPTransport::handleRead(STPStatus* status) {
    Hold hold(this);
    beginOperation();
    readSome(false);
    finish(status);
}

void STPTransport::readSome(bool evenIfPaused) {
    if (listening_) {
        acceptPending_ = true;
        return;
    }
    if (!connected_) return;
    // While nothing more is taken from the peer its close still is: what
    // it sent before closing is bounded by the kernel's buffers.
    if (receivingPaused() && !evenIfPaused) {
        if (!peerHungUp()) {
            parsePackets(&status_);
            return;
        }
        evenIfPaused = true;
    }
    if (static_cast<int64_t>(readOffset_) + readLength_ + 1024 >= readCapacity_) {
        regrowReadBuffer(2 * static_cast<int64_t>(std::max(readLength_, 0)) + readInitialSize_);
    }
    if (shared_) {
        pullSharedBytes();
        parsePackets(&status_);
    } else {
        // Behind a paused parse no more than the bound is received.
        int64_t most = readCapacity_ - (readOffset_ + readLength_);
        if (!evenIfPaused && readingPaused()) most = std::min<int64_t>(most, kMaxUnparsedWhileHeld - readLength_);
        receiveIntoBuffer(&status_, most);
    }
}

void STPTransport::receiveIntoBuffer(STPStatus* status, int64_t most) {
    const int32_t end = readOffset_ + readLength_;
    const int64_t n = os_recv(socket_, readStorage_ + end, static_cast<size_t>(std::max<int64_t>(most, 1)));
    if (n > 0) {
        needMoreData_ = false;
        readLength_ += static_cast<int32_t>(n);
        parsePackets(status);
    } else if (n < 0 && os_errno_would_block()) {
        parsePackets(status);
    } else if (n == 0) {
        loseConnection(STP_ERR_CLOSED, "[handleRead]: peer has closed connection");
        finish(status);
    } else {
        // A peer that closed with our data unread resets the connection:
        // it closed all the same.
        const int err = errno;
        loseConnection(err == ECONNRESET ? STP_ERR_CLOSED : STP_ERR_FAILURE, read_failure_text(err));
        finish(status);
    }
}

void STPTransport::parsePackets(STPStatus* status) {
    Hold hold(this);
    // Held-back packets first, oldest first; each dispatch may change any
    // list, so the walk restarts from the head. The budget keeps a listener
    // that refuses again and again from spinning here. Unless the delivery
    // conditions changed, none is looked at.
    size_t budget = anyHeldDeliverable() ? delayed_.size() : 0;
    for (size_t i = 0; budget > 0 && i < delayed_.size();) {
        if (!mayDeliverNow(delayed_[i])) {
            ++i;
            continue;
        }
        STPMessage* message = unholdAt(i);
        --budget;
        dispatch(message);
        i = 0;
    }
    while (connected_ && readLength_ > 0 && !needMoreData_ && !readingPaused()) {
        const uint8_t* at = readStorage_ + readOffset_;
        STPPacketFrame frame{};
        const STPFrameResult r = stp_check_frame(at, readLength_, &frame);
        if (r == STP_FRAME_INCOMPLETE) {
            needMoreData_ = true;
            break;
        }
        if (r == STP_FRAME_INVALID || frame.bodyLength > maxBodyLength_) {
            dropInvalid(frame, status);
            return;
        }
        if (frame.packetLength > readLength_) {
            needMoreData_ = true;
            break;
        }
        STPMessage* message = takePacket(frame);
        dispatch(message);
    }
    if (connected_ && readingPaused()) {
        deliverAhead(status);
        if (!connected_) return;
    }
    if (readLength_ == 0) {
        readOffset_ = 0;
        if (readCapacity_ > kShrinkBytes) {
            gen_free_hook(readStorage_);
            readStorage_ = alloc_storage(kShrinkBytes);
            readCapacity_ = kShrinkBytes;
        }
        needMoreData_ = false;
    }
    finish(status);
}

void STPTransport::dropInvalid(const STPPacketFrame& frame, STPStatus* status) {
    ut_log_stringf("STPTransport", "dropping connection: packet with header length %d, body length %d",
                   frame.headerLength, frame.bodyLength);
    loseConnection(STP_ERR_FAILURE, "[handleRead]: remote host sent invalid packet");
    finish(status);
}

void STPTransport::deliverAhead(STPStatus* status) {
    // Nothing is delivered while a send is flushed: a look now would pass
    // over what may go a moment later.
    if (stp_delivery().sendFlushDepth > 0) return;
    while (connected_ && readingPaused()) {
        // Held messages keep their place: once the oldest may go, nothing
        // from behind passes it (the end of a load frees both at once), and
        // the held ones are looked at again before anything else.
        if (!delayed_.empty() && mayDeliverNow(delayed_.front())) {
            noneHeldDeliverableAt_ = ~uint64_t{0};
            return;
        }
        STPMessage* message = takeAhead(status);
        if (!message) return;
        dispatch(message);
    }
}

STPMessage* STPTransport::takeAhead(STPStatus* status) {
    // Behind unread output only a reply is taken: it adds none.
    const bool repliesOnly = unsentFull();
    int32_t at = ahead_.resume(readStorage_ + readOffset_, readLength_, stp_delivery().generation, repliesOnly);
    for (;;) {
        uint8_t* packet = readStorage_ + readOffset_ + at;
        const int32_t left = readLength_ - at;
        STPPacketFrame frame{};
        const STPFrameResult r = left > 0 ? stp_check_frame(packet, left, &frame) : STP_FRAME_INCOMPLETE;
        if (r == STP_FRAME_INVALID || (r != STP_FRAME_INCOMPLETE && frame.bodyLength > maxBodyLength_)) {
            dropInvalid(frame, status);
            return nullptr;
        }
        if (r == STP_FRAME_INCOMPLETE || frame.paddedLength > left) return nullptr;
        // The header alone tells whether it may be taken now.
        const STPMessage probe(packet, frame.headerLength, 0);
        if (mayDeliverNow(&probe) && (!repliesOnly || probe.inReplyTo != 0)) {
            auto* message = new STPMessage(packet, frame.headerLength, frame.bodyLength);
            std::memmove(packet, packet + frame.paddedLength, static_cast<size_t>(left - frame.paddedLength));
            readLength_ -= frame.paddedLength;
            return message;
        }
        at += frame.paddedLength;
        ahead_.passed(at);
    }
}

bool STPTransport::peerHungUp() const {
    if (shared_ || socket_ < 0) return false;
    os_pollfd p{socket_, OS_POLL_RDHUP, 0};
    return os_poll(&p, 1, 0) > 0 && (p.revents & (OS_POLL_RDHUP | OS_POLL_HUP | OS_POLL_ERR | OS_POLL_NVAL)) != 0;
}

STPMessage* STPTransport::takePacket(const STPPacketFrame& frame) {
    ahead_.forget();
    const uint8_t* at = readStorage_ + readOffset_;
    STPMessage* message = nullptr;
    // A large packet at the start of the read storage becomes the
    // message's own: the storage goes with it and an unfilled one of the
    // same size takes its place, so the packet is never copied. What
    // follows the packet moves over (usually nothing).
    const int32_t after = readLength_ - frame.paddedLength;
    if (readOffset_ == 0 && frame.packetLength >= kAdoptPacketBytes && after < frame.packetLength) {
        // Room for the next packet like this one (no more than a drained
        // buffer keeps), and for what followed this one.
        int64_t size = std::max<int64_t>(
            {readInitialSize_, std::min<int64_t>(frame.packetLength + 4096, kShrinkBytes), after + 4096});
        // Storage a large message of this thread has let go of, else new.
        uint8_t* storage = size >= kStpKeptMinBytes ? stp_storage_take(size, &size) : nullptr;
        if (!storage) storage = alloc_storage(size);
        size = std::min<int64_t>(size, INT32_MAX);
        if (after > 0) std::memcpy(storage, readStorage_ + frame.paddedLength, static_cast<size_t>(after));
        message = new STPMessage(readStorage_, frame.headerLength, frame.bodyLength, ByteBuffer::Adopt{},
                                 readCapacity_);
        readStorage_ = storage;
        readCapacity_ = static_cast<int32_t>(size);
        // A negative length is padding still due, which the next receive
        // puts in front of the read offset.
        readOffset_ = after < 0 ? -after : 0;
        readLength_ = after;
        return message;
    }
    message = new STPMessage(at, frame.headerLength, frame.bodyLength);
    // Advanced before the dispatch: a nested wait inside it goes on with
    // the next packet.
    readOffset_ += frame.paddedLength;
    readLength_ -= frame.paddedLength;
    return message;
}

void STPTransport::serviceOnce(int32_t ms, STPStatus* status) {
    Hold hold(this);
    beginOperation();
    if (shared_) {
        handleRead(&status_);
        finish(status);
        return;
    }
    int32_t wait = ms;
    if (hasPendingWork()) {
        parsePackets(&status_);
        wait = 0;
    }
    const stp_socket_t fd = getSocket();
    if (fd < 0) {
        if (status_.ok()) {
            disconnect(nullptr);
            status_.set(STP_ERR_FAILURE, "[serviceOnce]: not bound and not listening.");
        }
        finish(status);
        return;
    }
    const bool paused = receivingPaused();
    os_pollfd p{fd, static_cast<int16_t>(paused ? OS_POLL_RDHUP : OS_POLL_IN), 0};
    if (connected_ && writeLength_ > 0) p.events |= OS_POLL_OUT;
    const int ready = os_poll(&p, 1, wait);
    if (ready < 0) {
        if (errno != EINTR) loseConnection(STP_ERR_FAILURE, "[serviceOnce]: select error, closing connection");
    } else if (ready > 0) {
        if (p.revents & OS_POLL_OUT) handleWrite(&status_);
        const int16_t gone = OS_POLL_ERR | OS_POLL_HUP | OS_POLL_NVAL | OS_POLL_RDHUP;
        const int16_t readable = OS_POLL_IN | gone;
        // While the receiving is paused, a socket that failed or whose
        // peer closed is still read, so that the loss is seen.
        if ((p.revents & readable) && status_.ok()) readSome(paused && (p.revents & gone));
    }
    finish(status);
}

void STPTransport::waitStep(RetryHandler* handler) {
    if (handler) {
        handler->waitStep();
    } else {
        serviceOnce(kServiceWaitMs, &status_);
    }
}
