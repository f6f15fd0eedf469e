// The frames of a generated send operation and dispatcher case.
#include "shared/stp_transport/STPEndpointOps.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// The event-log scope every protocol class enters around one message.
const char kScope[] = "Stack";

void enter_scope(const char* label) {
    // Either hook of the sink may be unset. The callers keep a scoped_ flag so that each enter is
    // matched by one leave.
    if (ut_log_sink.enterScope) ut_log_sink.enterScope(kScope, label);
}

void leave_scope() {
    if (ut_log_sink.leaveScope) ut_log_sink.leaveScope(kScope);
}

// Starts "PREFIX: name: " on log (when there is one); answers log.
STPLog* open_line(STPLog* log, const STPSpecClass* endpoint, const char* prefix, const char* name) {
    if (log) {
        log->logStart(endpoint);
        log->append(prefix);
        log->append(name);
        log->append(": ");
    }
    return log;
}

void end_line(STPLog* log, const STPSpecClass* endpoint) {
    // Needs a log that is not null; callers get here only through a flag or pointer that records
    // an open line.
    log->append("\n");
    log->logEnd(endpoint);
}

}  // namespace

uint32_t stp_spec_header_flags(uint32_t tableFlags) {
    // Each masked bit is shifted on its own before the parts are joined, so table flags 0x14
    // become 0x8 | 0x20 = 0x28.
    return (tableFlags & (STP_MSG_REPLY | STP_MSG_ONE_WAY)) |
           (tableFlags & STP_MSG_OWN_CONVERSATION) << 1 | (tableFlags & STP_MSG_DELIVER_IN_NESTED_WAIT) << 1;
}

// ---- Send operation ----

STPSpecSendOp::STPSpecSendOp(STPSpecClass* endpoint, int32_t index, bool wait, RetryHandler* handler,
                             STPStatus* status)
    : endpoint_(endpoint),
      record_(endpoint->sendRecord(index)),
      index_(index),
      oneWay_(!record_ || !(record_->entry->flags & STP_MSG_REPLY)),
      wait_(wait || !oneWay_),
      handler_(handler),
      status_(status ? status : &local_),
      condition_(endpoint) {
    endpoint_->addRef();
}

STPSpecSendOp::~STPSpecSendOp() {
    // begun_ is true only between a successful begin and send, so a refused begin has nothing to
    // undo here.
    if (begun_) {
        // Begun and never sent: undo what beginSend set up for the wait.
        if (wait_) {
            endpoint_->leavePending();
            if (handler_) handler_->removeCondition(&condition_);
        }
    }
    if (sendLineOpen_) end_line(endpoint_->getSendLog(), endpoint_);
    if (receiveLineOpen_) end_line(endpoint_->getReceiveLog(), endpoint_);
    delete message_;
    delete reply_;
    leaveScope();
    if (transport_) transport_->release();
    // Comes last, since the steps above still use the endpoint and its logs.
    endpoint_->release();
}

void STPSpecSendOp::leaveScope() {
    // Makes a second call harmless: send leaves the scope early for a one-way message, and the
    // destructor calls this again.
    if (!scoped_) return;
    scoped_ = false;
    leave_scope();
}

bool STPSpecSendOp::begin() {
    if (!record_) {
        status_->set(STP_ERR_MISUSE, "Attempted send of a message outside the interface.");
        return false;
    }
    // handler_ is passed by address, so whatever beginSend leaves there is what send, awaitReply
    // and the destructor use.
    if (!endpoint_->beginSend(record_, wait_, &handler_, &condition_, status_)) return false;
    begun_ = true;
    transport_ = endpoint_->getTransport();
    // The frame's own reference keeps send and awaitReply on this same transport even if the
    // endpoint's changes meanwhile.
    transport_->addRef();
    scoped_ = true;
    enter_scope(endpoint_->sendLabel(index_));
    // Tests record_->flags, which a negotiation replaces with the peer's, so the peer's table can
    // silence this line. The header flags in message come from the local entry.
    sendLineOpen_ = endpoint_->sendLogIfKept() && !(record_->flags & STP_MSG_QUIET);
    return true;
}

STPMessage* STPSpecSendOp::message() {
    if (sendLineOpen_) {
        end_line(endpoint_->getSendLog(), endpoint_);
        sendLineOpen_ = false;
    }
    if (!message_) {
        message_ = STPTransport::newMessage(endpoint_->getLocalId(), endpoint_->getRemoteId(), STP_TYPE_BINARY,
                                            record_->peerId, stp_spec_header_flags(record_->entry->flags));
    }
    return message_;
}

bool STPSpecSendOp::send() {
    if (!begun_) return false;
    // Creates the message if the caller wrote no fields, and closes the SEND line in any case.
    message();
    serial_ = wait_ ? transport_->sendMessage(message_, handler_, status_) : transport_->enqueueMessage(message_);
    delete message_;
    message_ = nullptr;
    if (oneWay_) leaveScope();
    // Runs even when the serial is 0, because what beginSend set up must be ended either way.
    // Clearing begun_ afterwards keeps the destructor from ending it a second time.
    const bool ended = endpoint_->endSend(record_, wait_, handler_, &condition_, oneWay_ ? -1 : serial_);
    // A one-way send that the transport refused is a failure too, though
    // it logs no failure line.
    sent_ = ended && serial_ != 0;
    begun_ = false;
    return sent_;
}

STPMessage* STPSpecSendOp::awaitReply() {
    if (!sent_ || oneWay_) return nullptr;
    // A second call returns null and does not wait again for a serial already consumed.
    sent_ = false;
    endpoint_->enterPending();
    reply_ = transport_->awaitResponse(serial_, handler_, &condition_, status_);
    endpoint_->leavePending();
    if (!reply_) return nullptr;
    endpoint_->logActivity(false);
    receiveLineOpen_ = open_line(endpoint_->receiveLogIfKept(), endpoint_, "RECV: ", record_->name) != nullptr;
    return reply_;
}

// ---- Dispatcher case ----

STPSpecReceiveOp::STPSpecReceiveOp(STPSpecClass* endpoint, const char* className, STPMessage* message,
                                   STPMessage* reply, int32_t id)
    : endpoint_(endpoint), reply_(reply), id_(id), known_(endpoint->receivable(id) != nullptr) {
    (void)message;
    // Held until the destructor's last line, so the endpoint outlives a handler that drops other
    // references to it.
    endpoint_->addRef();
    if (!known_) {
        if (STPLog* log = endpoint_->receiveLogIfKept()) {
            log->logStart(endpoint_);
            log->printf("%s: received unknown message id %d\n", className, id);
            log->logEnd(endpoint_);
        }
    }
}

STPSpecReceiveOp::~STPSpecReceiveOp() {
    endLine();
    if (scoped_) leave_scope();
    endpoint_->release();
}

void STPSpecReceiveOp::endLine() {
    // The RECV and REPLY lines share openLine_, so at most one is open, and closing twice does
    // nothing.
    if (!openLine_) return;
    end_line(openLine_, endpoint_);
    openLine_ = nullptr;
}

STPLog* STPSpecReceiveOp::enter() {
    if (!known_ || scoped_) return nullptr;
    scoped_ = true;
    enter_scope(endpoint_->receiveLabel(id_));
    openLine_ = open_line(endpoint_->receiveLogIfKept(), endpoint_, "RECV: ", endpoint_->receivableName(id_));
    return openLine_;
}

STPLog* STPSpecReceiveOp::replyLog() {
    // Closes the request line even when no reply line follows.
    endLine();
    if (!reply_ || !known_) return nullptr;
    openLine_ = open_line(endpoint_->sendLogIfKept(), endpoint_, "REPLY: ", endpoint_->receivableName(id_));
    return openLine_;
}

// ---- A reply's byte array written in place ----

uint8_t* STPSpecClass::reserveReplyBytes(uint64_t n) {
    if (STPReplyBytes* offer = replyBytesOffer) {
        // Withdrawn before use, so one offer serves one array; a further request in the same case
        // gets a heap block.
        replyBytesOffer = nullptr;
        if (uint8_t* room = offer->reserve(n)) return room;
    }
    return n ? static_cast<uint8_t*>(gen_malloc_hook(n, 1)) : nullptr;
}

STPReplyBytes::STPReplyBytes(STPSpecClass* endpoint, STPMessage* reply, int32_t before)
    : endpoint_(endpoint), reply_(reply), outer_(endpoint->replyBytesOffer), before_(before) {
    // Without a reply the offer becomes null, which keeps a nested handler from writing into the
    // outer dispatch's reply.
    endpoint_->replyBytesOffer = reply_ ? this : nullptr;
}

STPReplyBytes::~STPReplyBytes() { endpoint_->replyBytesOffer = outer_; }

uint8_t* STPReplyBytes::reserve(uint64_t n) {
    if (!reply_ || room_ || n == 0 || n > UINT32_MAX) return nullptr;
    room_ = reply_->reserveBytes(before_, static_cast<uint32_t>(n), &at_);
    if (room_) reserved_ = static_cast<uint32_t>(n);
    return room_;
}

void STPReplyBytes::detach(uint8_t** data) {
    if (!room_ || placed_) return;
    if (*data == room_) {
        // Copied before the reserved bytes are dropped, as the elements exist only there.
        auto* own = static_cast<uint8_t*>(gen_malloc_hook(reserved_, 1));
        std::memcpy(own, room_, reserved_);
        *data = own;
    }
    reply_->dropReservedBytes(at_, reserved_);
    // With room_ null, put takes the putBytes path and release leaves the copy for the caller to
    // free.
    room_ = nullptr;
}

void STPReplyBytes::put(int32_t id, uint8_t** data, uint32_t count) {
    if (room_ && *data == room_) {
        // count may be below the room: after reserve(4096) and 1000 elements used, both numbers
        // are passed.
        reply_->putReservedBytes(id, at_, count, reserved_);
        placed_ = true;
        return;
    }
    // Handed back some other block: the room is zero again before the
    // field goes where it was.
    detach(data);
    reply_->putBytes(id, *data, *data ? static_cast<int32_t>(count) : 0, 1);
}

void STPReplyBytes::release(uint8_t** data) {
    // The pointer lies inside the reply's buffer and must not reach gen_free_hook.
    if (placed_ && *data == room_) *data = nullptr;
}
