// STPSpecClass: the control messages that exchange the two sides'
// vocabularies (CTL_MID_NEGOTIATE), signatures (CTL_MID_INTERFACE) and the
// synchronisation handshake (CTL_MID_SYNC), all in the ascii encoding.
//
// The peer's lists are outside input: every read stays inside the message
// (the ascii readers bound it), a list whose walk makes no progress ends,
// and names that are out of order simply do not match.
#include <algorithm>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// awaitFlag sets this text for both of its callers, so a synchronize that runs out of time reports
// it as well.
const char kTimedOut[] = "awaitNegotiate: timed out waiting for reply.";

// Byte-wise comparison of a NUL-terminated name with a word of length n,
// as strcmp would compare the word made a string.
int compare_name(const char* name, const char* word, int32_t n) {
    // The length check comes before word[k] is read, because the word has no terminator of its
    // own. Name "ab" against word "abc" (n = 3) meets the name's NUL at k = 2 and gives -1; name
    // "abc" against word "ab" (n = 2) gives 1. A NUL inside the word also ends the loop, as a
    // mismatch, so name is not read past its end.
    for (int32_t k = 0;; ++k) {
        const unsigned char a = static_cast<unsigned char>(name[k]);
        if (k == n) return a ? 1 : 0;
        const unsigned char b = static_cast<unsigned char>(word[k]);
        if (a != b || !a) return a < b ? -1 : 1;
    }
}

const char* group_name(const char* name) { return name ? name : "NULL groupName"; }

// Walks the records of the array under key: calls visit for each one,
// entered, until count records are seen or the cursor stops moving (a
// truncated or malformed array).
template <typename Visit>
void each_record(STPMessage* message, const char* key, Visit visit) {
    int32_t arraySaved = 0;
    const int32_t count = message->asciiEnterArray(key, &arraySaved);
    for (int32_t k = 0; k < count; ++k) {
        const int64_t before = message->bytes.readOffset();
        int32_t recordSaved = 0;
        message->asciiEnterRecord(&recordSaved);
        visit(k);
        message->asciiLeaveRecord(recordSaved);
        // The count comes from the message and may promise more records than the bytes hold. The
        // test follows the visit, so a visitor can be called once for a record that is not there;
        // that is why the visitors return when the name is empty.
        if (message->bytes.readOffset() <= before) break;
    }
    message->asciiLeaveArray(arraySaved);
}

}  // namespace

void STPSpecClass::sendNegotiate(bool wait, RetryHandler* handler, STPStatus* status) {
    (void)handler;  // the send is one bounded write round, or only queued
    Hold hold(this);
    STPStatus local;
    if (!status) status = &local;
    status->clear();
    if (!transport_) {
        status->set(STP_ERR_MISUSE, "[sendNegotiate]: cannot send with NULL transport");
        return;
    }
    if (!sendUp_) {
        status->set(STP_ERR_FAILURE, "[sendNegotiate]: virtual connection is down");
        return;
    }
    STPMessage* m = STPTransport::newControlMessage(localId_, remoteId_, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE,
                                                    STP_FLAG_NO_REPLY_AWAITED);
    m->asciiPutWord("name", role_);
    m->asciiPutString("vstamp", versionStamp_);
    m->asciiPutInt("flags", static_cast<int32_t>(flags_));
    m->asciiBeginArray("tags", fieldCount_);
    // A tag travels without an id: the receiver's mergeTags takes its position in this list as the
    // field id. The list must therefore stay in field id order and also ascend byte-wise, or the
    // peer's single pass misses names.
    for (int32_t i = 0; i < fieldCount_; ++i) m->asciiPutListWord(fields_[i]);
    m->asciiEndArray();
    m->asciiBeginArray("msgs", receivableCount_);
    // Unlike the tags, each message carries its id explicitly. The names must still ascend
    // byte-wise, since mergeMessages on the other side walks both lists once in parallel.
    for (int32_t i = 0; i < receivableCount_; ++i) {
        m->asciiBeginRecord();
        m->asciiPutInt("id", static_cast<int32_t>(receivable_[i].id));
        m->asciiPutWord("name", receivable_[i].name);
        m->asciiPutInt("flags", static_cast<int32_t>(receivable_[i].flags));
        m->asciiEndRecord();
    }
    m->asciiEndArray();
    if (wait) {
        // The pending bracket covers just the flushing send; the queued branch does no waiting
        // here and needs none. In both branches m still belongs to this method, so the one delete
        // below serves both.
        enterPending();
        transport_->sendAndFlush(m, 1, status);
        leavePending();
    } else {
        transport_->enqueueMessage(m);
    }
    delete m;
}

void STPSpecClass::awaitTags(RetryHandler* handler, STPStatus* status) {
    Hold hold(this);
    STPStatus local;
    if (!status) status = &local;
    status->clear();
    if (!transport_) {
        status->set(STP_ERR_MISUSE, "[awaitTags]: cannot receive tags on NULL transport");
        return;
    }
    if (!receiveUp_) {
        status->set(STP_ERR_FAILURE, "[awaitTags]: virtual connection is down");
        return;
    }
    // The peer's negotiation may have come before this endpoint listened;
    // the transport kept it (and what followed it) for us.
    while (!negotiated_ && transport_ && transport_->claimUnclaimed(remoteId_, localId_, STP_TYPE_CONTROL)) {
    }
    // Returns without waiting when the claim loop has already delivered the negotiation, because
    // awaitFlag tests the flag before anything else.
    awaitFlag(&negotiated_, handler, status);
}

void STPSpecClass::negotiate(RetryHandler* handler, STPStatus* status) {
    STPStatus local;
    if (!status) status = &local;
    // Sending comes before waiting, so two sides that both call this do not each sit waiting for
    // the other to speak first. A failed send skips the wait and leaves its error in status.
    sendNegotiate(true, handler, status);
    if (status->ok()) awaitTags(handler, status);
}

void STPSpecClass::awaitFlag(const bool* flag, RetryHandler* handler, STPStatus* status) {
    // The flag is set by receiveNegotiate or receiveSync while messages are serviced, and that
    // same servicing may change transport_. The local pointer with its own reference keeps the
    // transport usable until the final release. Callers must have checked that transport_ is not
    // null.
    STPTransport* transport = transport_;
    transport->addRef();
    enterPending();
    if (handler) handler->start();
    while (!*flag) {
        if (handler) {
            // The flag is tested before the handler is asked, so a message that arrives during the
            // last waitStep still counts as success even if the handler would now give up.
            if (!handler->retryOp()) {
                status->set(STP_ERR_TIMEOUT, kTimedOut);
                break;
            }
            handler->waitStep();
        } else {
            // Without a handler there is no overall time limit: the loop services the transport in
            // slices of kServiceWaitMs until the flag is set or status reports a failure.
            transport->serviceOnce(STPTransport::kServiceWaitMs, status);
            if (!status->ok()) break;
        }
    }
    if (handler) handler->end();
    leavePending();
    transport->release();
}

void STPSpecClass::resetPeerMaps() {
    // A later negotiation describes the peer afresh: nothing of an earlier
    // one may survive into it.
    std::fill(peerFieldIds_.begin(), peerFieldIds_.end(), -1);
    for (STPSendRecord& r : sendable_) {
        r.peerId = -1;
        r.flags = r.entry->flags;
        // mergeInterface leaves signature pointing into peerSignature, so it goes back to the
        // table's text before that string is cleared.
        r.signature = r.entry->signature;
        r.peerSignature.clear();
    }
    extraPeer_.clear();
    interfaceReceived_ = false;
}

void STPSpecClass::beginConnection() {
    sendUp_ = true;
    receiveUp_ = true;
    // Lowered so that awaitTags waits for the new connection's negotiation and does not return on
    // the strength of an earlier one.
    negotiated_ = false;
    syncReceived_ = false;
    resetPeerMaps();
}

void STPSpecClass::mergeTags(STPMessage* message) {
    int32_t saved = 0;
    const int32_t count = message->asciiEnterArray("tags", &saved);
    int32_t i = 0;
    // Both lists ascend, so one pass with two cursors is enough. With fields_ {"count", "error",
    // "value"} and peer tags {"alpha", "count", "value"}, "alpha" matches nothing, "count" stores
    // 1 at index 0, and "value" skips "error" and stores 2 at index 2. peerFieldIds_ ends as {1,
    // -1, 2}, where -1 marks a field the peer does not know.
    for (int32_t j = 0; j < count; ++j) {
        int32_t n = 0;
        const char* word = message->asciiNextWord(&n);
        // Only the array's end gives an empty word.
        if (n <= 0) break;
        while (i < fieldCount_ && compare_name(fields_[i], word, n) < 0) ++i;
        // The cursor moves past a matched field, so a repeated tag is compared with the next field
        // and cannot overwrite the position already stored.
        if (i < fieldCount_ && compare_name(fields_[i], word, n) == 0) peerFieldIds_[static_cast<size_t>(i++)] = j;
    }
    message->asciiLeaveArray(saved);
}

void STPSpecClass::mergeMessages(STPMessage* message) {
    // Cursor into sendable_, kept across the visits. It only moves forward, which makes this the
    // same parallel walk as in mergeTags, except that the peer's id is read from the record and
    // not taken from its position.
    size_t j = 0;
    each_record(message, "msgs", [&](int32_t) {
        const int32_t id = message->asciiGetInt("id");
        int32_t n = 0;
        const char* name = message->asciiGetWord("name", &n);
        const uint32_t flags = static_cast<uint32_t>(message->asciiGetInt("flags"));
        if (n <= 0) return;
        while (j < sendable_.size() && compare_name(sendable_[j].name, name, n) < 0) sendable_[j++].peerId = -1;
        if (j < sendable_.size() && compare_name(sendable_[j].name, name, n) == 0) {
            sendable_[j].peerId = id;
            // From here on the peer's flags stand in for the table's; resetPeerMaps puts the
            // table's back. entry->flags keeps the local value throughout.
            sendable_[j].flags = flags;
            ++j;
            return;
        }
        // A name that matches no sendable message at the cursor is kept with its id and flags, so
        // that mergeInterface can later attach a signature to it. A repeat of a matched name also
        // ends up here, since the cursor has moved on.
        STPExtraPeerMessage extra;
        extra.name.assign(name, static_cast<size_t>(n));
        extra.peerId = id;
        extra.peerFlags = flags;
        extraPeer_.push_back(std::move(extra));
    });
    // Messages that sort after the peer's last name were not reached by the walk, and the peer
    // cannot receive them.
    for (; j < sendable_.size(); ++j) sendable_[j].peerId = -1;
}

void STPSpecClass::receiveNegotiate(STPMessage* message) {
    if (receiveLog_) {
        receiveLog_->logStart(this);
        receiveLog_->printf("RECV: CTL_MID_NEGOTIATE from service %s. localRN: 0x%x, remoteRN: 0x%x: ",
                            group_name(interfaceName_), localId_, remoteId_);
    }
    int32_t n = 0;
    // The fields are read in the order in which sendNegotiate writes them: name, vstamp, flags,
    // tags, msgs.
    const char* name = message->asciiGetWord("name", &n);
    peerName_.assign(name, static_cast<size_t>(n));
    char* vstamp = message->asciiGetString("vstamp");
    peerVersionStamp_ = vstamp ? vstamp : "";
    gen_free_hook(vstamp);
    peerFlags_ = static_cast<uint32_t>(message->asciiGetInt("flags"));
    if (receiveLog_) {
        receiveLog_->printf("name: \"%s\", vstamp: \"%s\", flags: %d\n", peerName_.c_str(),
                            peerVersionStamp_.c_str(), static_cast<int32_t>(peerFlags_));
        receiveLog_->logEnd(this);
    }
    // Must precede both merges: mergeTags writes only the fields that match and relies on the rest
    // being -1, and mergeMessages appends to extraPeer_.
    resetPeerMaps();
    mergeTags(message);
    mergeMessages(message);
    // Set last, because awaitFlag polls it: a waiter that sees it true may use the finished maps.
    negotiated_ = true;
}

void STPSpecClass::negotiateLocal(RetryHandler* handler) {
    (void)handler;  // nothing to wait for
    resetPeerMaps();
    // Identity maps: field i and message j keep their own positions as peer ids. This holds only
    // when the other side numbers its fields and messages by the same positions.
    for (size_t i = 0; i < peerFieldIds_.size(); ++i) peerFieldIds_[i] = static_cast<int32_t>(i);
    for (size_t j = 0; j < sendable_.size(); ++j) sendable_[j].peerId = static_cast<int32_t>(j);
    negotiated_ = true;
}

void STPSpecClass::answerInterface(STPMessage* message, STPMessage* reply) {
    (void)message;
    if (receiveLog_) {
        receiveLog_->logStart(this);
        receiveLog_->printf("RECV: %s: localRN: 0x%x, remoteRN: 0x%x. Got CTL_MID_INTERFACE\n",
                            group_name(interfaceName_), localId_, remoteId_);
        receiveLog_->logEnd(this);
    }
    // Without a reply to fill, the request is only logged.
    if (!reply) return;
    reply->asciiBeginArray("msgs", receivableCount_);
    for (int32_t i = 0; i < receivableCount_; ++i) {
        reply->asciiBeginRecord();
        reply->asciiPutWord("name", receivable_[i].name);
        reply->asciiPutQuoted("fmt", receivable_[i].signature);
        reply->asciiEndRecord();
    }
    reply->asciiEndArray();
    if (sendLog_) {
        sendLog_->logStart(this);
        sendLog_->append("SEND: msgs:");
        sendLog_->printf("(%d)[", receivableCount_);
        for (int32_t i = 0; i < receivableCount_; ++i) {
            sendLog_->printf("{ name:%s fmt:\"%s\"  } ", receivable_[i].name, receivable_[i].signature);
        }
        sendLog_->append(" ] ");
        sendLog_->logEnd(this);
    }
}

void STPSpecClass::requestInterface(RetryHandler* handler, STPStatus* status) {
    Hold hold(this);
    STPStatus local;
    if (!status) status = &local;
    status->clear();
    if (!transport_) {
        status->set(STP_ERR_MISUSE, "Attempted send on NULL transport.");
        return;
    }
    STPMessage* request = STPTransport::newControlMessage(localId_, remoteId_, STP_TYPE_CONTROL, CTL_MID_INTERFACE,
                                                          STP_FLAG_REPLY_WANTED);
    const int32_t serial = transport_->sendMessage(request, handler, status);
    delete request;
    // A serial of 0 means that nothing was sent, so there is no reply to wait for; status is left
    // as sendMessage set it.
    if (serial == 0) return;
    enterPending();
    STPMessage* reply = transport_->awaitResponse(serial, handler, nullptr, status);
    leavePending();
    if (!reply) return;
    mergeInterface(reply);
    delete reply;
}

void STPSpecClass::mergeInterface(STPMessage* reply) {
    size_t j = 0;
    each_record(reply, "msgs", [&](int32_t) {
        int32_t n = 0;
        const char* name = reply->asciiGetWord("name", &n);
        int32_t fmtLength = 0;
        const char* fmt = reply->asciiGetQuoted("fmt", &fmtLength);
        if (n <= 0) return;
        const std::string signature(fmt, static_cast<size_t>(fmtLength));
        while (j < sendable_.size() && compare_name(sendable_[j].name, name, n) < 0) ++j;
        if (j < sendable_.size() && compare_name(sendable_[j].name, name, n) == 0) {
            // The cursor stays on the matched entry, so if the reply repeats a name the later
            // signature wins.
            sendable_[j].peerSignature = signature;
            // Points into the record's own string. It goes stale if peerSignature is modified or
            // the record is moved to another address, so either change has to set it again.
            sendable_[j].signature = sendable_[j].peerSignature.c_str();
            return;
        }
        // Names that are not sendable are looked up among the extras that mergeMessages collected,
        // so a negotiation has to come first. A name found in neither list is dropped.
        for (STPExtraPeerMessage& extra : extraPeer_) {
            if (compare_name(extra.name.c_str(), name, n) == 0) {
                extra.signature = signature;
                extra.hasSignature = true;
                return;
            }
        }
    });
    interfaceReceived_ = true;
}

void STPSpecClass::synchronize(RetryHandler* handler, STPStatus* status) {
    Hold hold(this);
    STPStatus local;
    if (!status) status = &local;
    if (!beginSend(&kSynchronizeEntry, static_cast<int32_t>(kSynchronizeEntry.id), false, nullptr, nullptr,
                   status)) {
        return;
    }
    STPMessage* m = STPTransport::newControlMessage(localId_, remoteId_, STP_TYPE_CONTROL, CTL_MID_SYNC,
                                                    STP_FLAG_NO_REPLY_AWAITED);
    if (sendLog_) {
        sendLog_->logStart(this);
        sendLog_->printf("SEND: %s localRN: 0x%x, remoteRN: 0x%x. Sending CTL_MID_SYNC\n", group_name(interfaceName_),
                         localId_, remoteId_);
        sendLog_->logEnd(this);
    }
    // Goes out during the wait.
    transport_->enqueueMessage(m);
    delete m;
    // The peer's sync may have arrived before this call. receiveSync has then already raised the
    // flag, and the wait ends at once, so it does not matter which side starts.
    awaitFlag(&syncReceived_, handler, status);
    // Uses up the peer's sync, so that the next synchronize waits for a new one.
    if (status->ok()) syncReceived_ = false;
}

void STPSpecClass::receiveSync() {
    static const char kTwice[] = "Received synchronize when we already have a pending unhandled synchronize.\n";
    if (receiveLog_) {
        receiveLog_->logStart(this);
        receiveLog_->printf("RECV: %s: localRN 0x%x, remoteRN: 0x%x. Got CTL_MID_SYNC\n", group_name(interfaceName_),
                            localId_, remoteId_);
        receiveLog_->logEnd(this);
    }
    // The flag does not count: two syncs that arrive before a synchronize uses the first are
    // merged into one, and this warning is the only trace of the second.
    if (syncReceived_) {
        gen_warning("%s", kTwice);
        if (receiveLog_) {
            receiveLog_->logStart(this);
            receiveLog_->printf("WARNING: %s", kTwice);
            receiveLog_->logEnd(this);
        }
    }
    syncReceived_ = true;
}
