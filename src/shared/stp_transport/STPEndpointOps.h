// The fixed order of calls of a generated send operation and of one case
// of a generated receive dispatcher, as two small frame objects, so that
// each generated operation only reads and writes its own fields.
//
// A send operation (index = the message's position in the sendable table):
//
//     STPSpecSendOp op(this, kSendIndex, wait, handler, status);
//     if (!op.begin()) return false;            // refused; status says why
//     if (STPLog* log = op.argumentLog()) log->printf("value:%u", value);
//     STPMessage* m = op.message();             // ends the SEND line
//     m->putInt32(kFieldValue, value);          // static field ids
//     if (!op.send()) return false;
//     STPMessage* reply = op.awaitReply();      // only with a reply
//     if (!reply) return false;
//     *result = reply->getInt32(op.peerField(kFieldResult));
//     if (STPLog* log = op.resultLog()) log->printf("result:%u", *result);
//     return true;                              // the frame ends lines and the scope
//
// A dispatcher case (from handleBinaryMessage):
//
//     STPSpecReceiveOp op(this, "Probe_Impl", message, reply, id);
//     if (!op.known()) return;                  // logged as an unknown id
//     uint32_t value = message->getInt32(op.peerField(kFieldValue));
//     if (STPLog* log = op.enter()) log->printf("value:%u", value);
//     op.endRequestLog();                       // before the handler may send
//     uint32_t result = 0;
//     msg_Echo(value, &result);
//     if (reply) reply->putInt32(kFieldResult, result);
//     if (STPLog* log = op.replyLog()) log->printf("result:%u", result);
//
// Both hold a reference on the endpoint for their lifetime and must live
// on the stack of the event-loop thread.
#pragma once

#include <cstdint>

#include "shared/stp_transport/STPEndpointClass.h"

// Header flags of a sent binary message from its generated table flags:
// the reply and one-way bits as they are, 0x4 moved to 0x8 and 0x10 to 0x20.
uint32_t stp_spec_header_flags(uint32_t tableFlags);

class STPSpecSendOp {
public:
    // wait is forced on for a message that has a reply. status may be null.
    STPSpecSendOp(STPSpecClass* endpoint, int32_t index, bool wait, RetryHandler* handler, STPStatus* status);
    ~STPSpecSendOp();
    STPSpecSendOp(const STPSpecSendOp&) = delete;
    STPSpecSendOp& operator=(const STPSpecSendOp&) = delete;

    // The send checks; on success enters the send label's scope and opens
    // the "SEND: name: " line.
    bool begin();
    // The send log while the SEND line is open, else null. Arguments go in
    // as "name:value" separated by ", ".
    STPLog* argumentLog() const { return sendLineOpen_ ? endpoint_->getSendLog() : nullptr; }
    // Ends the SEND line and creates the binary message under the peer's
    // message id; owned by the frame.
    STPMessage* message();
    // Sends (with wait) or queues the message; false on failure.
    bool send();
    // Waits for the reply; null when none came (status says why). On a
    // reply opens the "RECV: name: " line on the receive log.
    STPMessage* awaitReply();
    STPLog* resultLog() const { return receiveLineOpen_ ? endpoint_->getReceiveLog() : nullptr; }
    // The id to read a reply field under.
    int32_t peerField(int32_t staticId) const { return endpoint_->peerFieldId(staticId); }
    STPStatus* status() { return status_; }

private:
    void leaveScope();

    STPSpecClass* endpoint_;
    STPSendRecord* record_;
    int32_t index_;
    bool oneWay_;
    bool wait_;
    RetryHandler* handler_;
    STPStatus local_;
    STPStatus* status_;
    STP_RetryCondition condition_;
    STPTransport* transport_ = nullptr;
    bool begun_ = false;
    bool scoped_ = false;
    bool sendLineOpen_ = false;
    bool receiveLineOpen_ = false;
    STPMessage* message_ = nullptr;
    STPMessage* reply_ = nullptr;
    int32_t serial_ = 0;
    bool sent_ = false;
};

class STPSpecReceiveOp {
public:
    // className names the dispatcher in the line logged for an unknown id.
    STPSpecReceiveOp(STPSpecClass* endpoint, const char* className, STPMessage* message, STPMessage* reply,
                     int32_t id);
    ~STPSpecReceiveOp();
    STPSpecReceiveOp(const STPSpecReceiveOp&) = delete;
    STPSpecReceiveOp& operator=(const STPSpecReceiveOp&) = delete;

    // The id names a receivable message.
    bool known() const { return known_; }
    int32_t peerField(int32_t staticId) const { return endpoint_->peerFieldId(staticId); }
    // Enters the receive label's scope and opens "RECV: name: " on the
    // receive log, answered (null without a log).
    STPLog* enter();
    // Ends the RECV line, so that the handler may log its own sends.
    void endRequestLog() { endLine(); }
    // Ends the RECV line; with a reply opens "REPLY: name: " on the send
    // log, answered (null without a reply or log).
    STPLog* replyLog();

private:
    void endLine();

    STPSpecClass* endpoint_;
    STPMessage* reply_;
    int32_t id_;
    bool known_;
    bool scoped_ = false;
    STPLog* openLine_ = nullptr;
};

// A dispatcher case whose reply carries a counted byte array offers the
// reply's buffer to its handler for the array's elements, so that a large
// block is written straight into the reply:
//
//     STPReplyBytes place(this, reply, kBefore);
//     msg_Read(&result, &error, &data);        // data.data from reserveReplyBytes
//     if (error) place.detach(&data.data);     // the fields ahead take more room
//     reply->putInt32(kFieldResult, result);   // the fields ahead...
//     reply->putString(kFieldError, error);
//     place.put(kFieldData, &data.data, data.count);
//     ...log data...
//     place.release(&data.data);
//     gen_free_hook(data.data);
//
// kBefore is the size of the reply's fields ahead of the array field when
// the texts among them are null. Lives on the dispatcher's stack; a
// nested dispatch offers its own reply and gives the outer offer back.
class STPReplyBytes {
public:
    // No offer without a reply.
    STPReplyBytes(STPSpecClass* endpoint, STPMessage* reply, int32_t before);
    ~STPReplyBytes();
    STPReplyBytes(const STPReplyBytes&) = delete;
    STPReplyBytes& operator=(const STPReplyBytes&) = delete;

    // Room for n bytes in the reply, or null (none offered, or too large).
    uint8_t* reserve(uint64_t n);
    // Before anything is written into the reply: a block in the reply
    // becomes a copy of its own (from the allocation hook) in *data.
    void detach(uint8_t** data);
    // Writes the counted array field of count elements: in place when
    // *data is the reserved room, else as putBytes does, and then *data
    // points at the elements in the reply (for the log).
    void put(int32_t id, uint8_t** data, uint32_t count);
    // *data is forgotten when it is in the reply, so that the caller's
    // release frees only a block of its own.
    void release(uint8_t** data);

private:
    STPSpecClass* endpoint_;
    STPMessage* reply_;
    STPReplyBytes* outer_;
    int32_t before_;
    uint8_t* room_ = nullptr;
    int32_t at_ = 0;
    uint32_t reserved_ = 0;
    bool placed_ = false;
};
