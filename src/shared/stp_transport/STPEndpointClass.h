// STPSpecClass: one endpoint of an STP interface on a transport, the base
// of every generated protocol class.
//
// The endpoint holds its interface's vocabulary (the field dictionary and
// the tables of receivable and sendable messages, set once by the
// generated class through setInterface), what the peer told about its own
// vocabulary in negotiation (the peer field-id map, the peer's ids and
// flags in the sendable records, the peer's messages this side does not
// send), the connection state as the endpoint sees it, its logs and the
// retry handler that bounds its waits.
//
// Ids: a field is written under its own dictionary position (static id)
// and read under the peer's id for the same name (peerFieldIds()); a
// message is sent under the peer's id for it (the sendable record's
// peerId) and received under its position in the receivable table.
//
// Lifetime: reference counted, created with a count of 1 and deleted by
// the release that takes it to 0. Everything that can run the event loop
// (negotiation, synchronisation, sends, deliveries) holds a reference for
// its duration, so an owner may release the endpoint from inside a
// handler. All calls come from the event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/libcxxutil/RetryHandler.h"
#include "shared/stp_transport/ResponseListener.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessageTable.h"
#include "shared/stp_transport/STPPacket.h"
#include "shared/stp_transport/STPStatus.h"

class STPMessage;
class STPReplyBytes;
class STPSpecClass;
class STPTransport;

// Receives one event record per send (flag false) or receive (flag true)
// activity of an endpoint, carrying the endpoint's event number: record
// type 20 for a receive, 21 for a send in the calling thread's log (the
// default); tests replace it to watch the records, null drops them.
extern void (*stp_log_event_flag_hook)(uint32_t number, bool flag);

// One record of an endpoint's sendable table: the generated entry, then
// what the peer said about the message.
struct STPSendRecord {
    const char* name;
    // The generated signature, or the peer's once its interface is merged.
    const char* signature;
    // The peer's message id for this name; -1 when the peer lacks it.
    // Before negotiation the record's own index.
    int32_t peerId;
    // The peer's flags for the message; before negotiation the generated
    // ones (STP_MSG_* bits).
    uint32_t flags;
    // The generated entry, restored by a new negotiation.
    const ProtocolMessageEntry* entry;
    // Storage of a merged peer signature.
    std::string peerSignature;
};

// A message the peer listed that this endpoint does not send.
struct STPExtraPeerMessage {
    std::string name;
    std::string signature;
    bool hasSignature = false;
    int32_t peerId = -1;
    uint32_t peerFlags = 0;
};

// The vocabulary a generated class hands to setInterface. The texts and
// tables are constant data that outlive the endpoint; they are not copied.
struct STPSpecInterface {
    const char* name;          // e.g. "DBServ1"
    const char* role;          // sent as "name" in negotiation
    const char* versionStamp;  // sent as "vstamp"
    uint32_t flags;            // sent as "flags"
    const char* const* fields;  // sorted byte-wise; index = static id
    int32_t fieldCount;
    const ProtocolMessageEntry* receivable;  // sorted; index = message id
    int32_t receivableCount;
    const ProtocolMessageEntry* sendable;  // sorted; copied into the records
    int32_t sendableCount;
};

// Registered on the endpoint's transport for the control, command, ascii
// and binary messages from the peer's id to the endpoint's id; hands them
// to STPSpecClass::deliver. Owned by the endpoint.
class STPSpecClass_HandleMessages : public ResponseListener {
public:
    explicit STPSpecClass_HandleMessages(STPSpecClass* endpoint);
    ~STPSpecClass_HandleMessages() override;
    STPSpecClass_HandleMessages(const STPSpecClass_HandleMessages&) = delete;
    STPSpecClass_HandleMessages& operator=(const STPSpecClass_HandleMessages&) = delete;

    bool deliver(STPMessage* message, bool exclusive) override;
    // The endpoint's own answer (STPSpecClass::takesNow).
    bool takesNow(const STPMessage* message) override;
    // The endpoint's interface name.
    const char* getName() override;
    // For ascii and binary messages the receivable message's name ("" for
    // an id outside the table); null for other types.
    const char* messageName(const STPMessage* message) const;

private:
    STPSpecClass* endpoint_;
    STPTransport* transport_;
};

// Lets a wait of the endpoint go on while its connection is not down;
// holds a reference on the endpoint for its lifetime.
class STP_RetryCondition : public RetryCondition {
public:
    explicit STP_RetryCondition(STPSpecClass* endpoint);
    ~STP_RetryCondition() override;
    STP_RetryCondition(const STP_RetryCondition&) = delete;
    STP_RetryCondition& operator=(const STP_RetryCondition&) = delete;

    bool mayRetry() override;

private:
    STPSpecClass* endpoint_;
};

class STPSpecClass : public STPLogOriginator {
public:
    // The built-in record that synchronize sends under: one-way, no
    // "SEND: " line.
    static const ProtocolMessageEntry kSynchronizeEntry;

    STPSpecClass();
    // Asserts that no reference is left; frees everything the endpoint owns.
    virtual ~STPSpecClass();
    STPSpecClass(const STPSpecClass&) = delete;
    STPSpecClass& operator=(const STPSpecClass&) = delete;

    // ---- Virtual operations, in slot order after the destructor ----
    // Deletes the current handler; the new one (not null) is owned and
    // counts as the owner's choice.
    virtual void setRetryHandler(RetryHandler* handler);
    virtual RetryHandler* getRetryHandler();
    // Called once when the connection goes down.
    virtual void connectionDown() {}
    // The ids setTransport uses when given 0.
    virtual int32_t defaultLocalId() = 0;
    virtual int32_t defaultRemoteId() = 0;
    // Around the hand-over of a command, ascii or binary message.
    virtual void beforeDelivery() {}
    virtual void afterDelivery() {}
    // reply is null unless the sender wants one; the delivery sends it.
    virtual void handleAsciiMessage(STPMessage* message, STPMessage* reply, int32_t id);
    // The generated receive dispatcher.
    virtual void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id);
    // The result goes into the reply as "__ret".
    virtual int32_t handleCommandMessage(STPMessage* message, STPMessage* reply, int32_t id, int32_t action);
    // Whether the endpoint takes a message from the peer now; false keeps
    // it waiting at the transport, in its order, until the endpoint takes
    // it (after STPTransport::deliveryConditionsChanged). The base takes
    // every message.
    virtual bool takesNow(const STPMessage* message) {
        (void)message;
        return true;
    }

    // ---- Set-up by the generated class ----
    // Sets the vocabulary, fills the peer field-id map with -1, copies the
    // sendable table and makes the "[?,?]" labels. Called once, by the
    // generated class's constructor.
    void setInterface(const STPSpecInterface& spec);

    // ---- Transport and logs ----
    // Takes a reference on transport (none for null) and releases the old
    // one; ids of 0 select the defaults; rebuilds the log name and labels,
    // registers the listener and offers a retry handler bound to transport.
    void setTransport(STPTransport* transport, int32_t localId, int32_t remoteId, uint32_t eventNumber);
    STPTransport* getTransport() const { return transport_; }
    // Both logs; null selects the endpoint's own log.
    void setLog(STPLog* log);
    STPLog* getSendLog() const { return sendLog_; }
    STPLog* getReceiveLog() const { return receiveLog_; }
    // The log a new line goes to, or null when the line would reach
    // nobody: the endpoint's own log writes nowhere itself, so its lines
    // are built only while the per-thread log keeps string records.
    STPLog* sendLogIfKept() const { return keptLog(sendLog_); }
    STPLog* receiveLogIfKept() const { return keptLog(receiveLog_); }
    // Replaces the handler unless the owner supplied one, in which case the
    // offered one is deleted. Takes ownership either way.
    void setDefaultRetryHandler(RetryHandler* handler);

    int32_t getLocalId() const { return localId_; }
    int32_t getRemoteId() const { return remoteId_; }
    int32_t getPendingDepth() const { return pendingDepth_; }
    int32_t getRefCount() const { return refCount_; }
    bool isNegotiated() const { return negotiated_; }
    bool isInterfaceReceived() const { return interfaceReceived_; }
    bool isSyncReceived() const { return syncReceived_; }
    const char* getName() const { return interfaceName_ ? interfaceName_ : ""; }
    const char* getLogName() const override { return logName_.c_str(); }
    uint32_t getEventNumber() const { return eventNumber_; }
    int32_t getDelayedCount() const { return delayedCount_; }

    void addRef();
    void release();

    void markConnectionDown();
    // A new connection starts on the attached transport: both directions
    // up again, nothing negotiated or synchronised, nothing kept of an
    // earlier peer. For an owner that serves one connection after another
    // that ended before it was of use.
    void beginConnection();
    bool isConnectionDown() const { return !sendUp_ && !receiveUp_; }
    bool isSendUp() const { return sendUp_; }
    bool isReceiveUp() const { return receiveUp_; }
    void logActivity(bool send);

    // ---- Vocabulary ----
    int32_t fieldCount() const { return fieldCount_; }
    const char* fieldName(int32_t id) const { return id >= 0 && id < fieldCount_ ? fields_[id] : ""; }
    // The peer's id of each field; -1 where the peer lacks the name.
    const int32_t* peerFieldIds() const { return peerFieldIds_.data(); }
    int32_t peerFieldId(int32_t id) const { return id >= 0 && id < fieldCount_ ? peerFieldIds_[id] : -1; }
    int32_t receivableCount() const { return receivableCount_; }
    const ProtocolMessageEntry* receivable(int32_t id) const {
        return id >= 0 && id < receivableCount_ ? &receivable_[id] : nullptr;
    }
    // The id of the receivable message named exactly by the first length
    // characters of name; -1 for none or length <= 0.
    int32_t findReceivable(const char* name, int32_t length) const;
    const char* receivableName(int32_t id) const;
    int32_t sendableCount() const { return static_cast<int32_t>(sendable_.size()); }
    STPSendRecord* sendRecord(int32_t index) {
        return index >= 0 && index < sendableCount() ? &sendable_[static_cast<size_t>(index)] : nullptr;
    }
    const std::vector<STPExtraPeerMessage>& extraPeerMessages() const { return extraPeer_; }
    const char* receiveLabel(int32_t id) const;
    const char* sendLabel(int32_t index) const;
    const char* getPeerName() const { return peerName_.c_str(); }
    const char* getPeerVersionStamp() const { return peerVersionStamp_.c_str(); }
    uint32_t getPeerFlags() const { return peerFlags_; }

    // ---- Negotiation, interface and synchronisation ----
    void sendNegotiate(bool wait, RetryHandler* handler, STPStatus* status);
    void awaitTags(RetryHandler* handler, STPStatus* status);
    // sendNegotiate with wait, then awaitTags. status may be null.
    void negotiate(RetryHandler* handler, STPStatus* status = nullptr);
    // The peer is this process: every id maps to itself.
    void negotiateLocal(RetryHandler* handler);
    // Sends CTL_MID_SYNC and waits for the peer's.
    void synchronize(RetryHandler* handler, STPStatus* status);
    // Asks the peer for its signatures and merges them.
    void requestInterface(RetryHandler* handler, STPStatus* status);
    // Stores the signatures of the peer's interface reply in the sendable
    // records and the extra peer messages of the same names.
    void mergeInterface(STPMessage* reply);
    void receiveNegotiate(STPMessage* message);
    void answerInterface(STPMessage* message, STPMessage* reply);
    void receiveSync();

    // ---- Delivery and the send path ----
    // true: delivered now; false: put off (the transport offers it again).
    bool deliver(STPMessage* message, int32_t type, int32_t id);
    // The checks before a send of record; true when it may go ahead. With
    // wait the pending depth stays raised until endSend.
    bool beginSend(const STPSendRecord* record, bool wait, RetryHandler** handler, RetryCondition* condition,
                   STPStatus* status);
    bool beginSend(const ProtocolMessageEntry* record, int32_t peerId, bool wait, RetryHandler** handler,
                   RetryCondition* condition, STPStatus* status);
    // Answers whether sendResult is non-zero.
    bool endSend(const char* name, uint32_t recordFlags, bool wait, RetryHandler* handler,
                 RetryCondition* condition, int32_t sendResult);
    bool endSend(const STPSendRecord* record, bool wait, RetryHandler* handler, RetryCondition* condition,
                 int32_t sendResult);

    // Raised while a wait or delivery of this endpoint is in progress.
    void enterPending() { ++pendingDepth_; }
    void leavePending() { --pendingDepth_; }

    // Storage for the n bytes of a counted byte array that a handler hands
    // back: inside the reply being built when the dispatcher offers it for
    // that handler (see STPReplyBytes), so that the block is never copied
    // into the reply, else fresh from the allocation hook (null for 0).
    // The handler puts the pointer into its array slot, where its caller
    // releases it as ever; only the first call of a handler is offered
    // the reply.
    uint8_t* reserveReplyBytes(uint64_t n);
    // The offer in force; STPReplyBytes sets and withdraws it.
    STPReplyBytes* replyBytesOffer = nullptr;

private:
    STPLog* keptLog(STPLog* log) const;
    // Holds a reference on the endpoint for a scope.
    class Hold {
    public:
        explicit Hold(STPSpecClass* e) : endpoint(e) { endpoint->addRef(); }
        ~Hold() { endpoint->release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        STPSpecClass* endpoint;
    };

    bool checkSend(const char* name, int32_t peerId, uint32_t flags, bool wait, RetryHandler** handler,
                   RetryCondition* condition, STPStatus* status);
    // Runs the wait of awaitTags and synchronize until *flag is set.
    void awaitFlag(const bool* flag, RetryHandler* handler, STPStatus* status);
    void resetPeerMaps();
    void mergeTags(STPMessage* message);
    void mergeMessages(STPMessage* message);
    void rebuildNames(const char* ids);
    void writeDeliveryNote(const char* format, STPMessage* message);

    std::string logName_;
    bool negotiated_ = false;
    bool interfaceReceived_ = false;
    bool syncReceived_ = false;
    STPTransport* transport_ = nullptr;
    int32_t localId_ = 0;
    int32_t remoteId_ = 0;
    STPLog* sendLog_ = nullptr;
    STPLog* receiveLog_ = nullptr;
    int32_t pendingDepth_ = 0;
    int32_t refCount_ = 1;
    bool destroying_ = false;
    bool retryHandlerSupplied_ = false;
    RetryHandler* retryHandler_ = nullptr;
    STPLog* ownLog_ = nullptr;
    uint32_t eventNumber_ = 0;
    const char* interfaceName_ = nullptr;
    int32_t fieldCount_ = 0;
    const char* const* fields_ = nullptr;
    const char* role_ = "";
    const char* versionStamp_ = "";
    uint32_t flags_ = 0;
    int32_t receivableCount_ = 0;
    const ProtocolMessageEntry* receivable_ = nullptr;
    std::vector<std::string> receiveLabels_;
    std::string peerName_;
    std::string peerVersionStamp_;
    uint32_t peerFlags_ = 0;
    std::vector<int32_t> peerFieldIds_;
    std::vector<STPSendRecord> sendable_;
    std::vector<std::string> sendLabels_;
    std::vector<STPExtraPeerMessage> extraPeer_;
    bool sendUp_ = true;
    bool receiveUp_ = true;
    int32_t delayedCount_ = 0;
    STPSpecClass_HandleMessages* listener_ = nullptr;
};
