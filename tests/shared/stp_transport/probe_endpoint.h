// A small hand-written interface in the form the protocol generator gives
// its classes: constant tables, one send operation per sendable message
// and a receive dispatcher, all in the fixed order of calls. The endpoint
// ("probe") receives Echo and Notice and sends Ask and Tell.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPEndpointOps.h"
#include "support/stp_test_peer.h"

namespace probe {

// The Field values index this table, and peer_vocabulary() repeats the same names in the same
// order. A new name has to go into all three, and into the count 4 that kInterface gives by hand.
inline const char* const kFields[] = {"count", "name", "result", "value"};
enum Field : int32_t { kCount = 0, kName = 1, kResult = 2, kValue = 3 };

// An entry's position is its message id: handleBinaryMessage handles Echo as case 0 and Notice as
// case 1, so reordering the rows means renumbering the cases.
inline const ProtocolMessageEntry kReceive[] = {
    {"Echo", "value:%u4% | result:%u4% ", 0, 0x1},
    {"Notice", "name:%str% ", 1, 0x2},
};
inline const ProtocolMessageEntry kSend[] = {
    {"Ask", "value:%u4% | result:%u4% ", 0, 0x1},
    {"Tell", "name:%str% count:%u4% ", 1, 0x12},
};
// Positions in kSend, which the send operations hand to STPSpecSendOp to choose their message.
enum SendIndex : int32_t { kAsk = 0, kTell = 1 };

inline const STPSpecInterface kInterface = {
    "Probe", "probe", "Probe: test interface", 0, kFields, 4, kReceive, 2, kSend, 2,
};

// The vocabulary of the far end: it receives what the probe sends.
inline StpPeerVocabulary peer_vocabulary() {
    StpPeerVocabulary v;
    v.role = "prober";
    v.versionStamp = "Prober \"far end\"";
    v.fields = {"count", "name", "result", "value"};
    // These rows repeat the ids, masks and signatures of kSend, so a change to a sendable message
    // has to be made in both places.
    v.messages = {{"Ask", 0, 0x1, "value:%u4% | result:%u4% "}, {"Tell", 1, 0x12, "name:%str% count:%u4% "}};
    return v;
}

}  // namespace probe

// An endpoint of any vocabulary with the default ids 1 and 2, counting its
// deletions.
class TestSpecEndpoint : public STPSpecClass {
public:
    // The counter is held by pointer and written in the destructor, so it must outlive the
    // endpoint. With null nothing is counted.
    explicit TestSpecEndpoint(const STPSpecInterface& spec, int* deletions = nullptr) : deletions_(deletions) {
        setInterface(spec);
    }
    ~TestSpecEndpoint() override {
        if (deletions_) ++*deletions_;
    }
    int32_t defaultLocalId() override { return 1; }
    int32_t defaultRemoteId() override { return 2; }
    void connectionDown() override { ++downCalls; }

    int downCalls = 0;

private:
    int* deletions_;
};

class ProbeEndpoint : public TestSpecEndpoint {
public:
    explicit ProbeEndpoint(int* deletions = nullptr) : TestSpecEndpoint(probe::kInterface, deletions) {}

    // Stops at the first step that fails, and *result is written only once a reply has come, so a
    // caller may read it only after true. The outgoing field goes by the probe's own index, while
    // the reply's field is looked up through op.peerField.
    bool send_Ask(uint32_t value, uint32_t* result, RetryHandler* handler, STPStatus* status) {
        STPSpecSendOp op(this, probe::kAsk, true, handler, status);
        if (!op.begin()) return false;
        if (STPLog* log = op.argumentLog()) log->printf("value:%u", value);
        op.message()->putInt32(probe::kValue, static_cast<int32_t>(value));
        if (!op.send()) return false;
        STPMessage* reply = op.awaitReply();
        if (!reply) return false;
        *result = static_cast<uint32_t>(reply->getInt32(op.peerField(probe::kResult)));
        if (STPLog* log = op.resultLog()) log->printf("result:%u", *result);
        return true;
    }

    bool send_Tell(const char* name, uint32_t count, bool wait, RetryHandler* handler, STPStatus* status) {
        STPSpecSendOp op(this, probe::kTell, wait, handler, status);
        if (!op.begin()) return false;
        // Only the log line replaces a null name; putString below gets the pointer as it came.
        if (STPLog* log = op.argumentLog()) log->printf("name:%s, count:%u", name ? name : "(null)", count);
        STPMessage* m = op.message();
        m->putString(probe::kName, name);
        m->putInt32(probe::kCount, static_cast<int32_t>(count));
        return op.send();
    }

    // Each case keeps one order: read the arguments, log them, end the request log, run the msg_
    // handler, then fill and log the reply. An id the operation does not know returns before any
    // field is read.
    void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override {
        STPSpecReceiveOp op(this, "Probe_Impl", message, reply, id);
        if (!op.known()) return;
        switch (id) {
        case 0: {
            const uint32_t value = static_cast<uint32_t>(message->getInt32(op.peerField(probe::kValue)));
            if (STPLog* log = op.enter()) log->printf("value:%u", value);
            op.endRequestLog();
            uint32_t result = 0;
            msg_Echo(value, &result);
            // Without a reply message the handler has still run and its result is still logged; it
            // is just not sent.
            if (reply) reply->putInt32(probe::kResult, static_cast<int32_t>(result));
            if (STPLog* log = op.replyLog()) log->printf("result:%u", result);
            break;
        }
        case 1: {
            char* name = message->getString(op.peerField(probe::kName));
            if (STPLog* log = op.enter()) log->printf("name:%s", name ? name : "(null)");
            op.endRequestLog();
            msg_Notice(name);
            op.replyLog();
            // The string is released here, after the handler, so msg_Notice must copy what it
            // wants to keep, as notices does by storing a std::string.
            gen_free_hook(name);
            break;
        }
        default:
            break;
        }
    }

    int32_t handleCommandMessage(STPMessage* message, STPMessage* reply, int32_t id, int32_t action) override {
        (void)message;
        (void)reply;
        // Records the call and answers whatever the test has put in commandResult, 0 by default.
        commands.emplace_back(id, action);
        return commandResult;
    }
    void handleAsciiMessage(STPMessage* message, STPMessage* reply, int32_t id) override {
        (void)message;
        (void)reply;
        asciiIds.push_back(id);
    }

    // Answers a value the caller can tell from its own: 41 gives 42, and 0xffffffff wraps to 0.
    virtual void msg_Echo(uint32_t value, uint32_t* result) { *result = value + 1; }
    virtual void msg_Notice(const char* name) {
        notices.push_back(name ? name : "(null)");
        // Runs after the push, so the callback already finds the new notice at the back of the
        // list.
        if (onNotice) onNotice();
    }

    std::vector<std::string> notices;
    std::function<void()> onNotice;
    std::vector<std::pair<int32_t, int32_t>> commands;  // id and action
    int32_t commandResult = 0;
    std::vector<int32_t> asciiIds;
};
