// STPSpecClass: the listener that brings the peer's messages to the
// endpoint, their delivery to the virtual handlers with the reply a
// handler fills, the checks and bookkeeping around every send, and the
// retry condition that ends the endpoint's waits once its connection is
// down.
#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

constexpr int32_t kListenedTypes[] = {STP_TYPE_CONTROL, STP_TYPE_COMMAND, STP_TYPE_ASCII, STP_TYPE_BINARY};

// Control messages below this id are the handshake and may be delivered
// inside any nested wait; the others only inside their own conversation.
constexpr int32_t kFirstOwnConversationControlId = 9;

// Only these two bits of a table entry's flags are carried over to a message; deliver masks out
// the rest.
constexpr uint32_t kDeliveryClasses = STP_FLAG_OWN_CONVERSATION_ONLY | STP_FLAG_DELIVER_IN_NESTED_WAIT;

// At most two write rounds for a reply: the rest goes out with the next
// service of the transport.
constexpr int32_t kReplyWriteRounds = 2;

// A null text means that the send may go ahead; checkSend tests the text, not the code.
struct Refusal {
    int32_t code;
    const char* text;
};

}  // namespace

// ---- Listener ----

STPSpecClass_HandleMessages::STPSpecClass_HandleMessages(STPSpecClass* endpoint)
    : endpoint_(endpoint), transport_(endpoint->getTransport()) {
    // The peer's id comes first because these are messages travelling from the peer to this
    // endpoint. There is one registration per listened type.
    for (int32_t type : kListenedTypes) {
        transport_->addListener(endpoint_->getRemoteId(), endpoint_->getLocalId(), this, type);
    }
}

// transport_ is a plain pointer without a reference of its own, so the endpoint deletes its
// listener while it still holds the transport.
STPSpecClass_HandleMessages::~STPSpecClass_HandleMessages() { transport_->removeListener(this); }

bool STPSpecClass_HandleMessages::deliver(STPMessage* message, bool exclusive) {
    (void)exclusive;
    return endpoint_->deliver(message, message->type, message->messageId);
}

bool STPSpecClass_HandleMessages::takesNow(const STPMessage* message) { return endpoint_->takesNow(message); }

const char* STPSpecClass_HandleMessages::getName() { return endpoint_->getName(); }

const char* STPSpecClass_HandleMessages::messageName(const STPMessage* message) const {
    if (message->type != STP_TYPE_ASCII && message->type != STP_TYPE_BINARY) return nullptr;
    return endpoint_->receivableName(message->messageId);
}

// ---- Retry condition ----

STP_RetryCondition::STP_RetryCondition(STPSpecClass* endpoint) : endpoint_(endpoint) { endpoint_->addRef(); }

STP_RetryCondition::~STP_RetryCondition() { endpoint_->release(); }

// The connection counts as down only when both directions are, so a wait may continue while one of
// them is still up.
bool STP_RetryCondition::mayRetry() { return !endpoint_->isConnectionDown(); }

// ---- Delivery ----

void STPSpecClass::writeDeliveryNote(const char* format, STPMessage* message) {
    // Control ids do not index the receivable table. Looking one up could print the name of an
    // unrelated message, so control messages appear as "N/A".
    const ProtocolMessageEntry* e = message->type == STP_TYPE_CONTROL ? nullptr : receivable(message->messageId);
    ut_log_stringf(getLogName(), format, e ? e->name : "N/A", message->serial, message->context);
}

// Works in stages: settle the id, mark the message with its delivery class, ask the transport
// whether it may be delivered now, then run the handler and send its reply. A message may pass
// through here several times before it is accepted. The hold keeps the endpoint valid to the end
// even if a handler releases the owner's reference.
bool STPSpecClass::deliver(STPMessage* message, int32_t type, int32_t id) {
    Hold call(this);
    // Command and ascii messages may arrive without an id, naming their message in the first word.
    // An unknown name gives -1, and the message still goes to its handler with that id. The result
    // is stored in the message, so later code sees the same id.
    if (id == STP_MESSAGE_ID_NONE && (type == STP_TYPE_COMMAND || type == STP_TYPE_ASCII)) {
        int32_t n = 0;
        const char* word = message->asciiFirstWord(&n);
        id = findReceivable(word, n);
        message->messageId = id;
    }
    if (type == STP_TYPE_CONTROL) {
        // Control id 8 may thus be delivered inside any nested wait, while id 9 is kept to its own
        // conversation.
        message->flags |= id < kFirstOwnConversationControlId ? STP_FLAG_DELIVER_IN_NESTED_WAIT
                                                              : STP_FLAG_OWN_CONVERSATION_ONLY;
    } else if (const ProtocolMessageEntry* e = receivable(id)) {
        message->flags |= e->flags & kDeliveryClasses;
    }
    // The class flags are already on the message when the transport is asked. An endpoint detached
    // from its transport puts everything off.
    if (!transport_ || !transport_->mayDeliverNow(message)) {
        writeDeliveryNote("Note: Delaying delivery of %s (%d,%d)", message);
        // A message put off again is counted once. The first put-off
        // message keeps the endpoint alive until the last one has been
        // delivered.
        if (!message->delayed) {
            message->delayed = true;
            // With two messages put off, the count goes 1, 2 and only the first step adds a
            // reference. As they are delivered it goes 1, 0 and only the last step releases it.
            if (++delayedCount_ == 1) addRef();
        }
        return false;
    }
    if (!receiveUp_) writeDeliveryNote("Note: Delivering when receiving is down: %s (%d,%d)", message);
    // A handler may call setTransport and replace transport_. The local pointer and its reference
    // make sure that the reply and the final release use the transport that delivered the message.
    STPTransport* transport = transport_;
    transport->addRef();
    // Message depth and context are undone in reverse order near the end. Nothing between may
    // return early, or the two would stay out of balance.
    STPTransport::enterMessageDepth();
    STPTransport::pushContext(static_cast<uint32_t>(message->context), message->depth, message->flags);
    STPMessage* reply = nullptr;
    // The reply carries the request's serial and goes from the local id to the remote one. It is
    // created here, filled by the handler and deleted below.
    if (message->flags & STP_FLAG_REPLY_WANTED) reply = STPTransport::newReply(localId_, remoteId_, message->serial, 0);
    enterPending();
    switch (type) {
    case STP_TYPE_CONTROL:
        logActivity(false);
        // Any other control id gets no action beyond the activity record, though a wanted reply is
        // still sent.
        if (id == CTL_MID_NEGOTIATE) {
            receiveNegotiate(message);
        } else if (id == CTL_MID_INTERFACE) {
            answerInterface(message, reply);
        } else if (id == CTL_MID_SYNC) {
            receiveSync();
        }
        break;
    case STP_TYPE_COMMAND: {
        const int32_t action = message->asciiGetInt("__action");
        beforeDelivery();
        const int32_t result = handleCommandMessage(message, reply, id, action);
        afterDelivery();
        if (reply) reply->asciiPutInt("__ret", result);
        break;
    }
    case STP_TYPE_ASCII:
        beforeDelivery();
        logActivity(false);
        handleAsciiMessage(message, reply, id);
        afterDelivery();
        break;
    case STP_TYPE_BINARY:
        beforeDelivery();
        logActivity(false);
        handleBinaryMessage(message, reply, id);
        afterDelivery();
        break;
    default:
        gen_warning("Unknown STP message type received");
        break;
    }
    leavePending();
    if (reply) {
        // Tested only after the handler has run, since the handler may have taken the connection
        // down. In that case the reply is dropped unsent but still deleted.
        if (sendUp_) {
            logActivity(true);
            transport->sendAndFlush(reply, kReplyWriteRounds, nullptr);
        }
        delete reply;
    }
    STPTransport::popContext();
    STPTransport::leaveMessageDepth();
    transport->release();
    // setTransport zeroes the count and gives up the delay reference itself. Testing the count
    // keeps a handler that switched transports from causing a second release here.
    if (delayedCount_ > 0 && message->delayed) {
        writeDeliveryNote("Note: Delivered delayed message %s (%d,%d)", message);
        if (--delayedCount_ == 0) {
            // This call's reference and the delay reference: nothing else
            // keeps the endpoint.
            ut_log_string(getLogName(),
                          refCount_ <= 2 ? "Note: Destroying STPSpecClass after delivering last delayed message on "
                                           "connection"
                                         : "Note: Finished delivering all delayed messages on connection");
            // The endpoint is not deleted at this point even if nothing else holds it, because the
            // hold at the top still counts. Deletion happens when that hold ends on return.
            release();
        }
    }
    return true;
}

// ---- Send path ----

bool STPSpecClass::checkSend(const char* name, int32_t peerId, uint32_t flags, bool wait, RetryHandler** pRt,
                             RetryCondition* condition, STPStatus* status) {
    // Stands in when the caller passes no status, so the code below can write to it
    // unconditionally.
    STPStatus local;
    if (!status) status = &local;
    status->clear();
    Refusal refusal{STP_OK, nullptr};
    // The first matching test decides the error. The null test has to come before the one that
    // calls through transport_.
    if (!transport_) {
        refusal = {STP_ERR_MISUSE, "Attempted send on NULL transport."};
    } else if (!negotiated_) {
        refusal = {STP_ERR_MISUSE, "Attempted send before negotiation is complete."};
    } else if (!sendUp_ || ((flags & STP_MSG_REPLY) && !receiveUp_)) {
        // A one-way message needs only the sending direction. One flagged STP_MSG_REPLY needs the
        // receiving direction too, as its answer could not arrive otherwise.
        refusal = {STP_ERR_FAILURE, "[send]: virtual connection is down"};
    } else if (transport_->isDisconnected()) {
        refusal = {STP_ERR_CLOSED, "[send]: physical connection is down"};
    } else if (peerId == -1 && !(peerFlags_ & 0x1)) {
        // An id of -1 is refused only when bit 0x1 of the peer's flags is clear; with the bit set,
        // the send goes ahead.
        refusal = {STP_ERR_UNSUPPORTED, "[send]: sending a message the other side does not support"};
    }
    const bool logged = sendLog_ && !(flags & STP_MSG_QUIET);
    if (refusal.text) {
        status->set(refusal.code, refusal.text);
        if (logged) {
            sendLog_->logStart(this);
            sendLog_->printf("SEND FAILED: %s (%s)\n", name, refusal.text);
            sendLog_->logEnd(this);
        }
        return false;
    }
    if (logged) {
        // Unlike the failure entry above, this one is left open on return, so whatever the caller
        // appends continues the same line.
        sendLog_->logStart(this);
        sendLog_->append("SEND: ");
        sendLog_->append(name);
        sendLog_->append(": ");
    }
    logActivity(true);
    // The handler parameter works both ways: a caller's null is replaced by the endpoint's
    // handler. The caller must hand that same handler to endSend so that the condition is removed
    // from it.
    if (pRt && !*pRt) {
        *pRt = getRetryHandler();
        GEN_CHECK(*pRt != NULL);
    }
    // Without wait, neither the condition is installed nor the depth raised, so endSend must be
    // given the same wait value.
    if (!wait) return true;
    if (condition) {
        GEN_CHECK((pRt != NULL) && (*pRt != NULL));
        (*pRt)->installCondition(condition);
    }
    enterPending();
    return true;
}

bool STPSpecClass::beginSend(const STPSendRecord* record, bool wait, RetryHandler** handler,
                             RetryCondition* condition, STPStatus* status) {
    return checkSend(record->name, record->peerId, record->flags, wait, handler, condition, status);
}

// Takes the peer's id from the caller, for entries that have no record in the sendable table.
bool STPSpecClass::beginSend(const ProtocolMessageEntry* record, int32_t peerId, bool wait, RetryHandler** handler,
                             RetryCondition* condition, STPStatus* status) {
    return checkSend(record->name, peerId, record->flags, wait, handler, condition, status);
}

// Call this only after beginSend returned true. A refused send never raised the pending depth, so
// ending it with wait would lower the depth once too often. A sendResult of 0 means failure, but
// the depth and condition are undone either way.
bool STPSpecClass::endSend(const char* name, uint32_t recordFlags, bool wait, RetryHandler* handler,
                           RetryCondition* condition, int32_t sendResult) {
    if (sendResult == 0 && sendLog_ && !(recordFlags & STP_MSG_QUIET)) {
        sendLog_->logStart(this);
        sendLog_->printf("\tFAILED TO SEND: %s, transport indicates error", name);
        sendLog_->append("\n");
        sendLog_->logEnd(this);
    }
    if (wait) {
        leavePending();
        if (handler && condition) handler->removeCondition(condition);
    }
    return sendResult != 0;
}

bool STPSpecClass::endSend(const STPSendRecord* record, bool wait, RetryHandler* handler, RetryCondition* condition,
                           int32_t sendResult) {
    return endSend(record->name, record->flags, wait, handler, condition, sendResult);
}
