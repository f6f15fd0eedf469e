// Helpers shared by the loopback tests of the generated protocol classes:
// the far end's vocabulary built from a protocol's tables, and the entries
// of the endpoint trace that begin with a prefix.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/protocol_tables.h"
#include "shared/stp_transport/spec_link_fixture.h"

// A peer that knows every dictionary name but missingField and receives
// every message of the endpoint's sent table but missingMessage.
inline StpPeerVocabulary protocol_peer_vocabulary(const char* role, const char* const* fields, int fieldCount,
                                                  const ProtocolMessageEntry* sent, int sentCount,
                                                  const char* missingField, const char* missingMessage) {
    StpPeerVocabulary v;
    v.role = role;
    v.versionStamp = std::string(role) + " test peer";
    for (int i = 0; i < fieldCount; ++i) {
        if (std::string(fields[i]) != missingField) v.fields.push_back(fields[i]);
    }
    int32_t id = 0;
    for (int i = 0; i < sentCount; ++i) {
        if (std::string(sent[i].name) != missingMessage) {
            v.messages.push_back({sent[i].name, id++, sent[i].flags, sent[i].signature});
        }
    }
    return v;
}

// The trace entries that begin with prefix, in order.
inline std::vector<std::string> trace_entries(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : SpecTrace::entries()) {
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

// Releases an endpoint at the end of a scope.
struct Released {
    explicit Released(STPSpecClass* e) : endpoint(e) {}
    ~Released() { endpoint->release(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    STPSpecClass* endpoint;
};

// What the peer's handler for one message read, and its answer. The
// handler runs on the peer's thread; the test reads through the lock.
class PeerAnswers {
public:
    void answerOn(StpTestPeer* peer, const std::string& message, std::function<std::string(StpPeerFields&)> read,
                  std::function<void(StpPeerFields*)> answer = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.clear();
            done_ = false;
        }
        peer->onMessage(message, [this, read, answer](StpPeerFields& request, StpPeerFields* reply) {
            std::string text = read(request);
            if (answer && reply) answer(reply);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_ = text;
            done_ = true;
        });
    }
    bool answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::string seen_;
    bool done_ = false;
};

// One one-way send: the call, what the peer reads of the message, the
// text that must come of it, the header flags and the SEND line.
template <class Endpoint>
struct OneWaySendCase {
    int line;
    const char* message;
    std::function<void(Endpoint*, STPStatus*)> send;
    std::function<std::string(StpPeerFields&)> read;
    std::string seen;
    uint32_t flags;
    std::string logged;
};

// Runs each case on a fresh link: restart(message, read) connects and
// negotiates a new endpoint whose peer reads that message with read. The
// send must succeed, log its SEND line alone inside the scope scopePrefix +
// message, reach the peer with its header flags and leave nothing pending.
template <class Link, class Endpoint>
void expect_one_way_sends(
    Link& link, const std::vector<OneWaySendCase<Endpoint>>& cases, const std::string& scopePrefix,
    const std::function<void(const std::string&, const std::function<std::string(StpPeerFields&)>&)>& restart) {
    for (const OneWaySendCase<Endpoint>& c : cases) {
        SCOPED_TRACE(c.line);
        restart(c.message, c.read);
        TraceHooks hooks;
        STPStatus status;
        c.send(link.endpoint, &status);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(SpecTrace::entries(), (std::vector<std::string>{"event send", "enter " + scopePrefix + c.message,
                                                                  "log " + c.logged, "leave"}));
        ASSERT_TRUE(link.serviceUntil([&] { return link.answered(); }));
        EXPECT_EQ(link.seen(), c.seen);
        EXPECT_EQ(link.peer->received().back().flags, c.flags);
        EXPECT_EQ(link.endpoint->getPendingDepth(), 0);
    }
}
