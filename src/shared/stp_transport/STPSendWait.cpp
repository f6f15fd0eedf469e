// STPTransport: sending with a flush, waiting for replies and for the
// peer's sync packet. These run the transport re-entrantly, so each holds
// a reference for its duration.
#include <algorithm>

#include "shared/libcxxutil/RetryHandler.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_delivery_state.h"

namespace {

void erase_one(std::vector<int32_t>& serials, int32_t serial) {
    auto it = std::find(serials.begin(), serials.end(), serial);
    if (it != serials.end()) serials.erase(it);
}

}  // namespace

void STPTransport::flushQueued(RetryHandler* handler) {
    if (!wantsWrite()) return;
    if (handler) handler->start();
    do {
        waitStep(handler);
    } while (status_.ok() && wantsWrite() && (!handler || handler->retryOp()));
    if (handler) handler->end();
    if (wantsWrite() && status_.ok()) {
        status_.set(STP_ERR_TIMEOUT, "[sendMessage]: reached timeout while waiting to send message");
    }
}

int32_t STPTransport::sendMessage(STPMessage* message, RetryHandler* handler, STPStatus* status) {
    Hold hold(this);
    // A failure left over from an earlier operation must not fail this
    // send; a lost connection does, and nothing is queued for it.
    beginOperation();
    const int32_t serial = status_.ok() ? enqueueMessage(message, true) : 0;
    if (serial == 0) {
        finish(status);
        return 0;
    }
    const bool oneWay = (message->flags & STP_FLAG_NO_REPLY_AWAITED) != 0;
    // A reply can arrive while the request is still being flushed.
    if (!oneWay) requested_.push_back(serial);
    enterMessageDepth();
    pushContext(static_cast<uint32_t>(message->context), message->depth, message->flags);
    int32_t result = serial;
    if (shared_ && notify_) {
        notify_(notifyArgument_);
    } else {
        STPDeliveryState& state = stp_delivery();
        ++state.sendFlushDepth;
        stp_delivery_changed();
        handleWrite(&status_);
        // A one-way message waits for no peer: what the socket does not
        // take now stays queued, in order, and leaves with the next
        // writable event, so that a peer that stops reading never stops
        // this process. A request waits for its bytes: its reply cannot
        // come before they left.
        if (status_.ok() && !oneWay) flushQueued(handler);
        if (!status_.ok()) result = 0;
        --state.sendFlushDepth;
        stp_delivery_changed();
    }
    if (result == 0 || oneWay) {
        if (!oneWay) erase_one(requested_, serial);
        leaveMessageDepth();
        popContext();
    }
    finish(status);
    return result;
}

int32_t STPTransport::sendAndFlush(STPMessage* message, int32_t writeAttempts, STPStatus* status) {
    Hold hold(this);
    beginOperation();
    const int32_t serial = status_.ok() ? enqueueMessage(message, writeAttempts > 0) : 0;
    if (serial != 0) {
        if (shared_ && notify_) {
            notify_(notifyArgument_);
        } else {
            STPDeliveryState& state = stp_delivery();
            ++state.sendFlushDepth;
            stp_delivery_changed();
            for (int32_t i = 0; i < writeAttempts; ++i) {
                handleWrite(&status_);
                if (!status_.ok() || writeLength_ == 0) break;
            }
            --state.sendFlushDepth;
            stp_delivery_changed();
        }
    }
    finish(status);
    return serial;
}

STPMessage* STPTransport::awaitResponse(int32_t serial, RetryHandler* handler, RetryCondition* condition,
                                        STPStatus* status) {
    Hold hold(this);
    beginOperation();
    STPMessage* reply = takeReply(serial);
    if (!reply) {
        STPDeliveryState& state = stp_delivery();
        const bool exclusive = (currentContext().flags & STP_FLAG_EXCLUSIVE_WAIT) != 0;
        if (exclusive) {
            ++state.exclusiveWaits;
            stp_delivery_changed();
        }
        awaited_.push_back(serial);
        if (handler && condition) handler->installCondition(condition);
        if (handler) handler->start();
        do {
            waitStep(handler);
            if (status_.ok()) reply = takeReply(serial);
        } while (status_.ok() && !reply && !isDisconnected() && (!handler || handler->retryOp()));
        if (handler) handler->end();
        erase_one(awaited_, serial);
        if (handler && condition) handler->removeCondition(condition);
        if (exclusive) {
            --state.exclusiveWaits;
            stp_delivery_changed();
        }
    }
    // From here on a reply to this serial has nobody to take it.
    erase_one(requested_, serial);
    if (!reply && status_.ok()) {
        if (isDisconnected()) {
            status_.set(STP_ERR_CLOSED, "[awaitResponse]: connection closed while waiting to receive response");
        } else {
            status_.set(STP_ERR_TIMEOUT, "[awaitResponse]: reached timeout while waiting to receive response");
        }
    }
    leaveMessageDepth();
    popContext();
    finish(status);
    return reply;
}

void STPTransport::awaitSync(int32_t sourceId, int32_t destinationId, RetryHandler* handler, STPStatus* status) {
    Hold hold(this);
    beginOperation();
    STPMessage* sync = newControlMessage(sourceId, destinationId, STP_TYPE_SYNC, 0, 0);
    enqueueMessage(sync);
    delete sync;
    if (handler) handler->start();
    bool seen = false;
    while (status_.ok()) {
        // The peer's sync names its endpoint as source and ours as destination.
        for (auto it = syncs_.begin(); !seen && it != syncs_.end(); ++it) {
            if (it->first == destinationId && it->second == sourceId) {
                syncs_.erase(it);
                seen = true;
                break;
            }
        }
        if (writeLength_ == 0 && seen) break;
        if (handler) {
            if (!handler->retryOp()) {
                status_.set(STP_ERR_TIMEOUT, "[awaitSync]: reached timeout while waiting to receive sync packet");
                break;
            }
            handler->waitStep();
        } else {
            serviceOnce(kServiceWaitMs, &status_);
        }
    }
    if (handler) handler->end();
    finish(status);
}
