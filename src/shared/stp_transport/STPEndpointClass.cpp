// STPSpecClass: construction and vocabulary, the transport and its
// listener, names and labels, reference counting and the retry handler.
#include "shared/stp_transport/STPEndpointClass.h"

#include <cstdarg>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/genout.h"
#include "shared/qmklog/qmklog.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

void log_event_flag(uint32_t number, bool flag) { QMKLog_LogEventFlag(number, flag ? 1 : 0); }

}  // namespace

void (*stp_log_event_flag_hook)(uint32_t number, bool flag) = log_event_flag;

namespace {

// The text from gen_vasprintf is copied into the std::string before the buffer goes back through
// gen_free_hook. A null result yields an empty string.
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vasprintf(format, args);
    va_end(args);
    std::string out = text ? text : "";
    gen_free_hook(text);
    return out;
}

// "Name[1,2]::msg_" or "Name[?,?]::send_" with the message name.
std::string label(const char* interfaceName, const char* ids, const char* kind, const char* message) {
    return std::string(interfaceName) + ids + "::" + kind + message;
}

}  // namespace

const ProtocolMessageEntry STPSpecClass::kSynchronizeEntry = {"__synchronize", "", CTL_MID_SYNC, 0x102};

// Both log pointers start at the endpoint's own log. The handler, bound to no transport yet, goes
// in through setDefaultRetryHandler, so retryHandlerSupplied_ stays false and setTransport can
// still replace it.
STPSpecClass::STPSpecClass() {
    logName_ = formatted("Uninitialized STPSpecClass: 0x%I64x",
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    ownLog_ = new STPLog();
    sendLog_ = ownLog_;
    receiveLog_ = ownLog_;
    setDefaultRetryHandler(new STPRetryHandler(nullptr));
}

STPSpecClass::~STPSpecClass() {
    const int32_t refCount = refCount_;
    // release() sets the count to 0 before deleting. Deleting a new endpoint directly would fail
    // this check, since its count is still 1.
    GEN_CHECK(refCount == 0);
    delete retryHandler_;
    retryHandler_ = nullptr;
    if (transport_) {
        // The listener's destructor calls removeListener on the transport, so it must run before
        // the endpoint's transport reference is given back.
        delete listener_;
        listener_ = nullptr;
        transport_->release();
        transport_ = nullptr;
    }
    // Only the endpoint's own log is freed. A log passed to setLog stays with its caller.
    delete ownLog_;
}

void STPSpecClass::setInterface(const STPSpecInterface& spec) {
    interfaceName_ = spec.name;
    role_ = spec.role ? spec.role : "";
    versionStamp_ = spec.versionStamp ? spec.versionStamp : "";
    flags_ = spec.flags;
    fieldCount_ = spec.fields ? spec.fieldCount : 0;
    fields_ = spec.fields;
    // A negative count is clamped first, because the cast to size_t would turn it into an enormous
    // length.
    peerFieldIds_.assign(static_cast<size_t>(fieldCount_ > 0 ? fieldCount_ : 0), -1);
    receivableCount_ = spec.receivable ? spec.receivableCount : 0;
    receivable_ = spec.receivable;
    sendable_.clear();
    const int32_t sendCount = spec.sendable ? spec.sendableCount : 0;
    for (int32_t i = 0; i < sendCount; ++i) {
        const ProtocolMessageEntry& e = spec.sendable[i];
        sendable_.push_back(STPSendRecord{e.name, e.signature, i, e.flags, &e, {}});
    }
    // Labels are built from the tables, so this comes after both are set. The ids stay question
    // marks until setTransport knows them.
    rebuildNames("[?,?]");
}

// Replaces every label, so pointers obtained earlier from receiveLabel or sendLabel are no longer
// valid. With name "DBServ1", ids "[1,2]" and a receivable message "Ping", the label is
// "DBServ1[1,2]::msg_Ping".
void STPSpecClass::rebuildNames(const char* ids) {
    const char* name = interfaceName_ ? interfaceName_ : "";
    receiveLabels_.clear();
    for (int32_t i = 0; i < receivableCount_; ++i) {
        receiveLabels_.push_back(label(name, ids, "msg_", receivable_[i].name));
    }
    sendLabels_.clear();
    for (const STPSendRecord& r : sendable_) sendLabels_.push_back(label(name, ids, "send_", r.name));
}

const char* STPSpecClass::receiveLabel(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < receiveLabels_.size() ? receiveLabels_[static_cast<size_t>(id)].c_str()
                                                                      : "";
}

const char* STPSpecClass::sendLabel(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < sendLabels_.size()
               ? sendLabels_[static_cast<size_t>(index)].c_str()
               : "";
}

void STPSpecClass::setTransport(STPTransport* transport, int32_t localId, int32_t remoteId, uint32_t eventNumber) {
    // Puts off deletion until the method returns. If the delay reference is the only one left, the
    // count goes from 1 to 2 here, back to 1 at the release below, and to 0 when the hold ends.
    Hold hold(this);
    // The new reference is taken before the old one is released, so passing the transport already
    // attached cannot drop its last reference in between.
    if (transport) transport->addRef();
    bool dropDelayReference = false;
    if (transport_) {
        delete listener_;
        listener_ = nullptr;
        transport_->release();
        // Messages put off on the old transport can no longer reach this
        // endpoint: they must not keep it alive.
        dropDelayReference = delayedCount_ > 0;
        delayedCount_ = 0;
    }
    transport_ = transport;
    localId_ = localId != 0 ? localId : defaultLocalId();
    remoteId_ = remoteId != 0 ? remoteId : defaultRemoteId();
    eventNumber_ = eventNumber;
    // The listener's constructor reads the transport and both ids from the endpoint, so all three
    // must be assigned before this line.
    if (transport_) listener_ = new STPSpecClass_HandleMessages(this);
    logName_ = formatted("STP__%s [%d,%d]", interfaceName_ ? interfaceName_ : "UnknownGroupName", localId_,
                         remoteId_);
    rebuildNames(formatted("[%d,%d]", localId_, remoteId_).c_str());
    // If the owner has supplied a handler, this new one is deleted at once and the owner's stays
    // in force.
    setDefaultRetryHandler(new STPRetryHandler(transport_));
    if (dropDelayReference) release();
}

STPLog* STPSpecClass::keptLog(STPLog* log) const {
    return log == ownLog_ && !ut_log_keeps_strings() ? nullptr : log;
}

void STPSpecClass::setLog(STPLog* log) {
    sendLog_ = log ? log : ownLog_;
    receiveLog_ = sendLog_;
}

// Passing the current handler again only marks it as the owner's choice. Deleting it first would
// leave retryHandler_ pointing at freed memory.
void STPSpecClass::setRetryHandler(RetryHandler* rt) {
    GEN_CHECK(rt != NULL);
    if (rt == retryHandler_) {
        retryHandlerSupplied_ = true;
        return;
    }
    delete retryHandler_;
    retryHandler_ = rt;
    retryHandlerSupplied_ = true;
}

RetryHandler* STPSpecClass::getRetryHandler() { return retryHandler_; }

void STPSpecClass::setDefaultRetryHandler(RetryHandler* rt) {
    GEN_CHECK(rt != NULL);
    if (retryHandlerSupplied_) {
        // The offered handler may be the very one in use, which must survive.
        if (rt != retryHandler_) delete rt;
        return;
    }
    if (rt == retryHandler_) return;
    delete retryHandler_;
    retryHandler_ = rt;
}

// Once deletion has begun, addRef and release leave the count alone, so a Hold taken while the
// destructor runs cannot trigger a second delete.
void STPSpecClass::addRef() {
    if (!destroying_) ++refCount_;
}

void STPSpecClass::release() {
    if (destroying_) return;
    if (--refCount_ <= 0) {
        // The destructor checks for a count of exactly 0.
        refCount_ = 0;
        destroying_ = true;
        delete this;
    }
}

// Runs even when just one direction is still up. Both flags are cleared before the virtual call,
// so a connectionDown that comes back here returns at the first test.
void STPSpecClass::markConnectionDown() {
    if (!sendUp_ && !receiveUp_) return;
    sendUp_ = false;
    receiveUp_ = false;
    connectionDown();
}

void STPSpecClass::logActivity(bool send) {
    // The flag is inverted: a send reaches the hook as false, a receive as true.
    if (stp_log_event_flag_hook) stp_log_event_flag_hook(eventNumber_, !send);
}

int32_t STPSpecClass::findReceivable(const char* name, int32_t length) const {
    if (!name || length <= 0) return -1;
    for (int32_t i = 0; i < receivableCount_; ++i) {
        const char* candidate = receivable_[i].name;
        // name need not be terminated at length. The second test rejects longer candidates:
        // looking for "Get" with length 3, "GetRow" passes strncmp but has 'R' at index 3.
        if (std::strncmp(candidate, name, static_cast<size_t>(length)) == 0 && candidate[length] == '\0') {
            return i;
        }
    }
    return -1;
}

const char* STPSpecClass::receivableName(int32_t id) const {
    const ProtocolMessageEntry* e = receivable(id);
    return e ? e->name : "";
}

void STPSpecClass::handleAsciiMessage(STPMessage*, STPMessage*, int32_t) {
    gen_warning("unexpected stp ascii message");
}

void STPSpecClass::handleBinaryMessage(STPMessage*, STPMessage*, int32_t) {
    gen_warning("unexpected stp binary message");
}

// The 0 returned here is what deliver stores as "__ret" when the sender wants a reply.
int32_t STPSpecClass::handleCommandMessage(STPMessage*, STPMessage*, int32_t, int32_t) {
    gen_warning("unexpected stp command message");
    return 0;
}
