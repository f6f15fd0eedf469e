// STPTransport: routing of received packets, the process-wide delivery
// contexts and the rule that holds messages back during nested waits,
// the message factories, and the blocking send and wait operations.
#include <algorithm>

#include "shared/genout.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/stp_transport/ResponseListener.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/stp_delivery_state.h"

namespace {

const char kLogChannel[] = "STPTransport";

bool same_key(int32_t s, int32_t d, int32_t t, int32_t sourceId, int32_t destinationId, int32_t type) {
    return s == sourceId && d == destinationId && t == type;
}

}  // namespace

// One state for all transports, built on first use, so it is ready even for a caller that runs
// during static initialization.
STPDeliveryState& stp_delivery() {
    static STPDeliveryState state;
    return state;
}

void stp_delivery_release_contexts() {
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<STPContext>().swap(stp_delivery().stack);
    stp_delivery().outermost.sequence = 0;
}

// ---- Contexts and depths ----

STPContext STPTransport::currentContext() {
    const STPDeliveryState& s = stp_delivery();
    // The innermost context being handled, or the outermost one when the stack is empty.
    return s.stack.empty() ? s.outermost : s.stack.back();
}

STPContext STPTransport::nextContext() {
    STPDeliveryState& s = stp_delivery();
    // While a message is being handled, new messages keep its sequence; outside, each call draws a
    // fresh one. Two messages created while sequence 7 is on top both carry 7, but two created
    // with an empty stack differ.
    if (!s.stack.empty()) return s.stack.back();
    s.outermost.sequence = stp_next_sequence(&s.sequenceCounter);
    return s.outermost;
}

void STPTransport::pushContext(uint32_t contextWord, int32_t depth, uint32_t flags) {
    STPContext c{};
    c.conversation = stp_context_conversation(contextWord);
    c.sequence = stp_context_sequence(contextWord);
    c.depth = static_cast<uint16_t>(depth);
    c.flags = flags;
    stp_delivery().stack.push_back(c);
    // Whatever the delivery rule reads must be followed by this call when it changes; otherwise
    // anyHeldDeliverable goes on answering from its remembered "none".
    stp_delivery_changed();
}

void STPTransport::popContext() {
    STPDeliveryState& s = stp_delivery();
    if (s.stack.empty()) return;
    s.stack.pop_back();
    stp_delivery_changed();
    // Back at the outermost level, currentContext reports sequence 0 until nextContext draws a new
    // one.
    if (s.stack.empty()) s.outermost.sequence = 0;
}

void STPTransport::setContextId(uint16_t id) { stp_delivery().outermost.conversation = id; }

void STPTransport::enterMessageDepth() {
    STPDeliveryState& s = stp_delivery();
    if (s.messageDepth < 0) gen_fatal(1, "negative message depth!\n");
    ++s.messageDepth;
    stp_delivery_changed();
}

void STPTransport::leaveMessageDepth() {
    STPDeliveryState& s = stp_delivery();
    // Calls must pair with enterMessageDepth; an unmatched one ends the program.
    if (--s.messageDepth < 0) gen_fatal(1, "negative message depth!\n");
    stp_delivery_changed();
}

void STPTransport::deliveryConditionsChanged() { stp_delivery_changed(); }

int32_t STPTransport::messageDepth() { return stp_delivery().messageDepth; }
int32_t STPTransport::sendFlushDepth() { return stp_delivery().sendFlushDepth; }
int32_t STPTransport::contextStackSize() { return static_cast<int32_t>(stp_delivery().stack.size()); }

// entered_ records the decision made here, so the destructor undoes exactly what was done even if
// transports were created or destroyed in between.
STPDeliveryGuard::STPDeliveryGuard(bool active) : entered_(active && STPTransport::livingTransportCount() > 0) {
    if (entered_) STPTransport::enterMessageDepth();
}

STPDeliveryGuard::~STPDeliveryGuard() {
    if (entered_) STPTransport::leaveMessageDepth();
}

// ---- Listeners ----

void STPTransport::addListener(int32_t sourceId, int32_t destinationId, ResponseListener* listener, int32_t type) {
    if (!listener) return;
    // Duplicates are kept: registering one listener twice for a key makes the count 2, which sends
    // its packets through the several-listener path of dispatch and delivers each twice.
    listeners_.push_back(ListenerEntry{sourceId, destinationId, type, listener});
    stp_delivery_changed();
}

void STPTransport::removeListener(ResponseListener* listener) {
    // Removes the listener under all its keys, not just one.
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [listener](const ListenerEntry& e) { return e.listener == listener; }),
                     listeners_.end());
    stp_delivery_changed();
}

size_t STPTransport::listenerCount(int32_t sourceId, int32_t destinationId, int32_t type) const {
    return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
        return same_key(e.sourceId, e.destinationId, e.type, sourceId, destinationId, type);
    }));
}

bool STPTransport::isRegistered(const ListenerEntry& entry) const {
    // Compares the pointer without dereferencing it, so it can be asked about a listener that has
    // already been destroyed.
    return std::any_of(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
        return e.listener == entry.listener &&
               same_key(e.sourceId, e.destinationId, e.type, entry.sourceId, entry.destinationId, entry.type);
    });
}

// ---- Dispatch ----

void STPTransport::dropMessage(STPMessage* message, const char* why) {
    // Takes ownership: the message is gone when this returns.
    ut_log_stringf(kLogChannel, "dropped packet type %d id %d serial %d in reply to %d from %d to %d: %s",
                   message->type, message->messageId, message->serial, message->inReplyTo, message->sourceId,
                   message->destinationId, why);
    delete message;
}

bool STPTransport::replyWanted(int32_t serial) const {
    // Wider than the awaited test in dispatch: a serial in requested_ also makes the reply worth
    // keeping, although no wait is blocked on it.
    return std::find(awaited_.begin(), awaited_.end(), serial) != awaited_.end() ||
           std::find(requested_.begin(), requested_.end(), serial) != requested_.end();
}

void STPTransport::keepUnclaimed(STPMessage* message) {
    // Only a control message can be claimed later (by an endpoint that
    // registers after its peer's negotiation arrived); anything else has
    // no endpoint to go to.
    if (message->type != STP_TYPE_CONTROL) {
        dropMessage(message, "no endpoint listens for it");
        return;
    }
    if (unclaimed_.size() >= kMaxUnclaimed) {
        STPMessage* oldest = unclaimed_.front();
        unclaimed_.pop_front();
        dropMessage(oldest, "too many unclaimed control messages");
    }
    unclaimed_.push_back(message);
}

void STPTransport::keepSync(int32_t sourceId, int32_t destinationId) {
    // Only awaitSync takes these; a peer that sends more than anyone waits
    // for must not grow the list without end.
    if (syncs_.size() >= kMaxSyncs) {
        ut_log_stringf(kLogChannel, "dropped sync packet from %d to %d: too many unclaimed sync packets",
                       syncs_.front().first, syncs_.front().second);
        syncs_.pop_front();
    }
    syncs_.emplace_back(sourceId, destinationId);
}

// Takes ownership of the message. Each path ends by deleting it or by storing it in exactly one of
// delayed_, unclaimed_ or replies_, so the caller must not touch it afterwards.
void STPTransport::dispatch(STPMessage* message) {
    switch (message->type) {
    case STP_TYPE_NOOP:
        delete message;
        return;
    case STP_TYPE_SYNC:
        keepSync(message->sourceId, message->destinationId);
        delete message;
        return;
    case STP_TYPE_CHANNEL: {
        // A peer can send these as fast as it likes: warn at a bounded rate.
        static LogSpam channelSpam("STPTransport channel packets", "Stats__STPTransport_channel", 25, 100);
        if (channelSpam.shouldLog()) gen_warning("Channels are not supported.\n");
        delete message;
        return;
    }
    default:
        break;
    }
    // Only replies to awaited_ serials count here. Such a reply still goes on to replies_ after
    // listeners have seen it, which is why exclusive is false for it.
    const bool awaited = message->inReplyTo != 0 &&
                         std::find(awaited_.begin(), awaited_.end(), message->inReplyTo) != awaited_.end();
    const size_t n = listenerCount(message->sourceId, message->destinationId, message->type);
    if (n == 1) {
        auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
            return same_key(e.sourceId, e.destinationId, e.type, message->sourceId, message->destinationId,
                            message->type);
        });
        if (!it->listener->deliver(message, !awaited)) {
            holdMessage(message);
            return;
        }
    } else if (n > 1) {
        // A handler may add or remove listeners: walk a copy, and skip any
        // that has been removed meanwhile.
        std::vector<ListenerEntry> copy;
        for (const ListenerEntry& e : listeners_) {
            if (same_key(e.sourceId, e.destinationId, e.type, message->sourceId, message->destinationId,
                         message->type)) {
                copy.push_back(e);
            }
        }
        for (const ListenerEntry& e : copy) {
            // The result is ignored: with several listeners the message cannot be held for one
            // without being offered again to those that already handled it.
            if (isRegistered(e)) e.listener->deliver(message, false);
        }
    }
    if (n > 0 && !awaited) {
        delete message;
        return;
    }
    // What gets here is a message without a listener or an awaited reply. Whether the reply is
    // wanted is asked anew, because a handler that just ran may have changed the lists.
    if (message->inReplyTo == 0) {
        keepUnclaimed(message);
    } else if (replyWanted(message->inReplyTo)) {
        replies_.push_back(message);
        stp_delivery_changed();
    } else {
        dropMessage(message, "nobody waits for this reply");
    }
}

bool STPTransport::mayDeliverNow(const STPMessage* message) const {
    // The rule and every listener for the key must agree. With no listener for the key all_of is
    // true, so the message goes through and dispatch decides what becomes of it.
    if (!deliveryRuleAllows(message)) return false;
    return std::all_of(listeners_.begin(), listeners_.end(), [message](const ListenerEntry& e) {
        return !same_key(e.sourceId, e.destinationId, e.type, message->sourceId, message->destinationId,
                         message->type) ||
               e.listener->takesNow(message);
    });
}

bool STPTransport::deliveryRuleAllows(const STPMessage* message) const {
    const STPDeliveryState& s = stp_delivery();
    // Stops everything, replies included, while a send is being flushed.
    if (s.sendFlushDepth > 0) return false;
    if (s.messageDepth == 0) return true;
    // Replies pass at any depth; holding one back could leave the nested wait that needs it
    // waiting forever.
    if (message->inReplyTo != 0) return true;
    const uint16_t depth = static_cast<uint16_t>(message->depth);
    for (const STPMessage* r : replies_) {
        // A reply from the same sender at the same depth is still in replies_; the message stays
        // held until takeReply removes that reply.
        if (r->sourceId == message->sourceId && static_cast<uint16_t>(r->depth) == depth) return false;
    }
    if (message->flags & STP_FLAG_DELIVER_IN_NESTED_WAIT) return true;
    // Without an exclusive wait, only messages that ask to stay within their own conversation are
    // restricted further.
    if (!(message->flags & STP_FLAG_OWN_CONVERSATION_ONLY) && s.exclusiveWaits == 0) return true;
    if (s.stack.empty()) return false;
    const STPContext& top = s.stack.back();
    const uint32_t word = static_cast<uint32_t>(message->context);
    // Lets through calls made on behalf of the message being handled. With conversation 3,
    // sequence 8, depth 1 on top, newMessage sends depth 2; a peer handling that at depth 2 calls
    // back with 3/8 and depth 3, which passes. Sequence 9, or depth 1, is held.
    return stp_context_conversation(word) == top.conversation && stp_context_sequence(word) == top.sequence &&
           top.depth < depth;
}

bool STPTransport::hasPendingWork() const {
    if (isDisconnected() || stp_delivery().sendFlushDepth > 0) return false;
    if (readLength_ >= 40 && !needMoreData_ && !readingPaused()) return true;
    // Held messages that may not be delivered yet do not count as work, so a loop driven by this
    // result does not spin on them.
    return anyHeldDeliverable();
}

bool STPTransport::anyHeldDeliverable() const {
    const uint64_t generation = stp_delivery().generation;
    // A scan that found nothing holds good until the generation moves: after one at generation 12,
    // calls return false at once until it is 13. This spares asking every listener about every
    // held message on each poll.
    if (delayed_.empty() || noneHeldDeliverableAt_ == generation) return false;
    if (std::any_of(delayed_.begin(), delayed_.end(), [this](const STPMessage* m) { return mayDeliverNow(m); })) {
        return true;
    }
    noneHeldDeliverableAt_ = generation;
    return false;
}

void STPTransport::holdMessage(STPMessage* message) {
    delayed_.push_back(message);
    // unholdAt subtracts the same length again, so a message's packet length must not change while
    // it is held.
    delayedBytes_ += static_cast<size_t>(message->packetLength());
}

// index must be valid. The caller becomes the owner of the message, and later messages move down
// by one, which keeps arrival order.
STPMessage* STPTransport::unholdAt(size_t index) {
    STPMessage* message = delayed_[index];
    delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(index));
    delayedBytes_ -= static_cast<size_t>(message->packetLength());
    return message;
}

// The bounds hold in every wait, nested or not: a reply a wait expects
// that lies behind the held requests or the unread output is looked for
// among the bytes received behind them (deliverAhead).
bool STPTransport::heldFull() const {
    return !shared_ && (delayed_.size() >= kMaxHeld || delayedBytes_ >= kMaxHeldBytes);
}

bool STPTransport::unsentFull() const { return !shared_ && writeLength_ > kMaxUnsentBytes; }

bool STPTransport::readingPaused() const { return heldFull() || unsentFull(); }

// Pausing the parsing of packets does not by itself stop receiving: when too many messages are
// held, bytes are still taken in until readLength_ reaches its bound.
bool STPTransport::receivingPaused() const {
    if (!readingPaused()) return false;
    // Behind unread output nothing is received, unless a reply is awaited:
    // then the bytes are, up to their bound, so that it can be found.
    if (unsentFull() && awaited_.empty()) return true;
    return readLength_ >= kMaxUnparsedWhileHeld;
}

bool STPTransport::claimUnclaimed(int32_t sourceId, int32_t destinationId, int32_t type) {
    auto it = std::find_if(unclaimed_.begin(), unclaimed_.end(), [&](const STPMessage* m) {
        return same_key(m->sourceId, m->destinationId, m->type, sourceId, destinationId, type);
    });
    if (it == unclaimed_.end()) return false;
    STPMessage* message = *it;
    // Removed before dispatch, because a handler may register endpoints and change unclaimed_,
    // which would invalidate the iterator.
    unclaimed_.erase(it);
    Hold hold(this);
    dispatch(message);
    // True means that a message was found, not that it was handled: a listener may refuse it, and
    // it then sits in delayed_. One call claims only the oldest match.
    return true;
}

void STPTransport::clearResponses() {
    if (replies_.empty() && awaited_.empty()) return;
    for (STPMessage* m : replies_) delete m;
    replies_.clear();
    // requested_ is left alone, so replies to those serials are still kept when they arrive.
    awaited_.clear();
    stp_delivery_changed();
}

STPMessage* STPTransport::takeReply(int32_t serial) {
    auto it = std::find_if(replies_.begin(), replies_.end(),
                           [serial](const STPMessage* m) { return m->inReplyTo == serial; });
    if (it == replies_.end()) return nullptr;
    STPMessage* reply = *it;
    replies_.erase(it);
    // Taking a reply can release a message that deliveryRuleAllows held back because of it, so the
    // remembered scan result must expire. The caller now owns the reply.
    stp_delivery_changed();
    return reply;
}

// ---- Message factories ----

STPMessage* STPTransport::newMessage(int32_t sourceId, int32_t destinationId, int32_t type, int32_t messageId,
                                     uint32_t flags) {
    // Outside any handler this uses up a sequence number for each message created. The depth sent
    // is one more than the current one, which is what the receiver's nested-wait rule compares.
    const STPContext c = nextContext();
    return new STPMessage(sourceId, destinationId, type, messageId, 0, flags,
                          static_cast<int32_t>(stp_context_word(c.conversation, c.sequence)), c.depth + 1);
}

STPMessage* STPTransport::newControlMessage(int32_t sourceId, int32_t destinationId, int32_t type,
                                            int32_t messageId, uint32_t flags) {
    return newMessage(sourceId, destinationId, type, messageId, flags);
}

STPMessage* STPTransport::newReply(int32_t sourceId, int32_t destinationId, int32_t inReplyTo, uint32_t flags) {
    // Uses currentContext, so no new sequence is drawn, and leaves the depth as it is: at depth 2
    // a reply carries 2, where newMessage would send 3.
    const STPContext c = currentContext();
    return new STPMessage(sourceId, destinationId, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, inReplyTo, flags,
                          static_cast<int32_t>(stp_context_word(c.conversation, c.sequence)), c.depth);
}
