// Helpers shared by the loopback tests of the generated protocol classes:
// the far end's vocabulary built from a protocol's tables, and the entries
// of the endpoint trace that begin with a prefix.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocols/protocol_tables.h"
#include "shared/stp_transport/endpoint_link_fixture.h"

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

// What a link fixture needs to speak as a protocol's far end: its role and
// version stamp (null: the role and " test peer"), the dictionary, and the
// table of messages the endpoint under test sends.
struct ProtocolPeer {
    const char* role;
    const char* versionStamp;
    const char* const* fields;
    int fieldCount;
    const ProtocolMessageEntry* sent;
    int sentCount;
};

// A generated protocol endpoint (Recording, usually a handler class of
// DBS_RECORDING_ENDPOINT) on a loopback transport whose far end is an
// StpTestPeer speaking as kPeer, with every wait bounded.
template <class Recording, const ProtocolPeer& kPeer>
class ProtocolLink : public EndpointLink<Recording> {
public:
    // The far end's vocabulary: the whole dictionary except missingField,
    // every message the endpoint sends except missingMessage.
    static StpPeerVocabulary peerVocabulary(const char* missingField = "", const char* missingMessage = "") {
        StpPeerVocabulary v = protocol_peer_vocabulary(kPeer.role, kPeer.fields, kPeer.fieldCount, kPeer.sent,
                                                       kPeer.sentCount, missingField, missingMessage);
        if (kPeer.versionStamp) v.versionStamp = kPeer.versionStamp;
        return v;
    }

    // Connects a new endpoint (a Recording unless given) to a peer of the
    // given vocabulary.
    void start(StpPeerVocabulary vocabulary, Recording* endpoint = nullptr) {
        this->connect(endpoint ? endpoint : new Recording(), std::move(vocabulary), 1);
    }
};

// Declares Class, a handler class of the protocol class Impl whose
// HANDLERS list it overrides: every handler records its message's name
// and otherwise leaves the reply as prepared; tests override the handlers
// whose values they check.
#define DBS_RECORD_CALL(name, pure, types, named) \
    void msg_##name types override { calls.push_back(#name); }
#define DBS_RECORDING_ENDPOINT(Class, Impl, HANDLERS) \
    class Class : public Impl {                       \
    public:                                           \
        HANDLERS(DBS_RECORD_CALL)                     \
        std::vector<std::string> calls;               \
    };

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

// What the endpoint told in its negotiation, as the peer parsed it.
template <class Link>
StpPeerVocabulary negotiation_told(Link& link) {
    link.peer->start();
    STPStatus status;
    link.endpoint->sendNegotiate(true, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(link.peer->awaitNegotiate(Link::kWaitMs));
    StpPeerVocabulary told;
    EXPECT_TRUE(stp_peer_parse_negotiate(link.peer->remoteNegotiateBody(), &told));
    return told;
}

// A send refused before negotiation and one of a message the peer lacks:
// restart(missingMessage) connects a new endpoint to a peer lacking that
// message; send(status) makes the call and answers whether its outputs
// are at their start values. Nothing may reach the peer, and the send log
// holds the failure line alone.
template <class Link>
void expect_refused_sends(Link& link, const std::string& message,
                          const std::function<void(const char* missingMessage)>& restart,
                          const std::function<bool(STPStatus*)>& send) {
    const struct {
        int line;
        bool negotiate;
        int32_t code;
        const char* text;
    } cases[] = {
        {__LINE__, false, STP_ERR_MISUSE, "Attempted send before negotiation is complete."},
        {__LINE__, true, STP_ERR_UNSUPPORTED, "[send]: sending a message the other side does not support"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        restart(c.negotiate ? message.c_str() : "");
        if (c.negotiate) {
            link.negotiateBoth();
        } else {
            link.peer->start();
        }
        const size_t before = link.peer->received().size();
        TraceHooks hooks;
        STPStatus status;
        EXPECT_TRUE(send(&status));
        EXPECT_EQ(status.code, c.code);
        EXPECT_STREQ(status.message, c.text);
        EXPECT_EQ(SpecTrace::entries(), std::vector<std::string>{"log SEND FAILED: " + message + " (" + c.text + ")"});
        for (int i = 0; i < 5; ++i) link.transport->serviceOnce(10, nullptr);
        EXPECT_EQ(link.peer->received().size(), before);
        EXPECT_EQ(link.endpoint->getPendingDepth(), 0);
    }
}

// One received message: what the peer sends, the handler's view ("" for a
// handler that only records its name), the RECV line and the REPLY line
// (null when none is logged).
struct DispatchCase {
    int line;
    const char* missingField;  // a name the peer does not know
    const char* message;
    uint32_t flags;
    std::function<void(StpPeerFields&)> fill;
    const char* seen;
    const char* received;
    const char* replied;
};

// Runs each case on a fresh link (fixture.begin(missingField)), exchanging
// the message (fixture.exchange) and checking the handler's view
// (fixture.probe->seen, or the recorded call) and the scope and lines the
// message left: its scope, the RECV line, the REPLY line, leaving.
template <class Fixture>
void expect_dispatched(Fixture& fixture, const std::vector<DispatchCase>& cases, const std::string& scopePrefix) {
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.line);
        fixture.TearDown();
        fixture.begin(c.missingField);
        TraceHooks hooks;
        std::unique_ptr<STPMessage> reply = fixture.exchange(c.message, c.flags, c.fill);
        if (c.flags & STP_FLAG_REPLY_WANTED) {
            ASSERT_NE(reply, nullptr);
        }
        EXPECT_EQ(fixture.probe->seen, c.seen);
        if (!*c.seen) {
            EXPECT_EQ(fixture.endpoint->calls, std::vector<std::string>{c.message});
        }
        std::vector<std::string> want = {"enter " + scopePrefix + c.message, std::string("log ") + c.received};
        if (c.replied) want.push_back(std::string("log ") + c.replied);
        want.push_back("leave");
        std::vector<std::string> have = trace_entries("enter ");
        for (const std::string& e : trace_entries("log ")) have.push_back(e);
        for (const std::string& e : trace_entries("leave")) have.push_back(e);
        EXPECT_EQ(have, want);
    }
}

// A Link (an EndpointLink with start(vocabulary, endpoint) and a static
// peerVocabulary(missingField)) whose endpoint is a Probe: a handler class
// that describes what its handlers were given in `seen`.
template <class Link, class Probe>
class ProbeDispatch : public Link {
public:
    void begin(const char* missingField = "") {
        probe = new Probe();
        this->start(Link::peerVocabulary(missingField), probe);
        this->negotiateBoth();
    }

    // Sends one message as the peer and services the endpoint until it was
    // handled (and the reply came, when one was asked for).
    std::unique_ptr<STPMessage> exchange(const char* name, uint32_t flags,
                                         const std::function<void(StpPeerFields&)>& fill) {
        probe->seen.clear();
        const int32_t serial = this->peer->send(name, flags, fill);
        EXPECT_NE(serial, 0);
        if (flags & STP_FLAG_REPLY_WANTED) return this->serviceForReply(serial);
        this->serviceUntil([&] { return !trace_entries("leave").empty(); });
        return nullptr;
    }

    Probe* probe = nullptr;
};
