// A probe endpoint on a loopback transport whose far end is an
// StpTestPeer, with every wait of the endpoint bounded, and a trace that
// records in one sequence the endpoint's activity events, its event-log
// scopes and the lines of its message log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "support/loopback.h"
#include "support/stp_test_peer.h"

// One sequence of what an endpoint did, as "event send", "event receive",
// "enter <label>", "leave", "log <line>" and "note <text>" entries.
struct SpecTrace {
    static std::vector<std::string>& entries() {
        static std::vector<std::string> e;
        return e;
    }
};

// Records the log lines (without their newline) into the trace.
class TraceLog : public STPLog {
public:
    void write(const char* line) override {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        SpecTrace::entries().push_back("log " + s);
    }
};

// Installs the trace's hooks for its lifetime.
class TraceHooks {
public:
    TraceHooks() : savedSink_(ut_log_sink), savedEvent_(stp_log_event_flag_hook) {
        SpecTrace::entries().clear();
        stp_log_event_flag_hook = [](uint32_t, bool receive) {
            SpecTrace::entries().push_back(receive ? "event receive" : "event send");
        };
        ut_log_sink.enterScope = [](const char*, const char* label) {
            SpecTrace::entries().push_back(std::string("enter ") + label);
        };
        ut_log_sink.leaveScope = [](const char*) { SpecTrace::entries().push_back("leave"); };
        ut_log_sink.logString = [](const char*, const char* text) {
            if (std::string(text).rfind("Note: ", 0) == 0) SpecTrace::entries().push_back(std::string("note ") + text);
        };
    }
    ~TraceHooks() {
        ut_log_sink = savedSink_;
        stp_log_event_flag_hook = savedEvent_;
    }
    TraceHooks(const TraceHooks&) = delete;
    TraceHooks& operator=(const TraceHooks&) = delete;

private:
    UTLogSink savedSink_;
    void (*savedEvent_)(uint32_t, bool);
};

// An endpoint of type Endpoint on a loopback transport whose far end is
// an StpTestPeer, every wait of the endpoint bounded, its message log into
// the trace.
template <class Endpoint>
class EndpointLink : public ::testing::Test {
public:
    static constexpr int32_t kWaitMs = 5000;

    // Attaches endpoint (owned by the fixture from here) and a peer of the
    // given vocabulary; nothing is negotiated yet.
    void connect(Endpoint* e, StpPeerVocabulary vocabulary, uint32_t eventNumber) {
        pair = std::make_unique<LoopbackPair>();
        ASSERT_TRUE(pair->ok());
        os_set_nonblocking(pair->client, true);
        transport = new STPTransport();
        transport->bindFD(pair->client, nullptr);
        pair->client = -1;  // the transport closes it
        endpoint = e;
        endpoint->setTransport(transport, 0, 0, eventNumber);
        endpoint->setRetryHandler(new TimeoutSTPRetryHandler(transport, kWaitMs));
        endpoint->setLog(&log);
        peer = std::make_unique<StpTestPeer>(std::move(vocabulary), endpoint->getRemoteId(), endpoint->getLocalId());
        peer->adopt(pair->server);
        pair->server = -1;  // the peer closes it
    }

    void TearDown() override {
        peer.reset();
        if (endpoint) {
            endpoint->setTransport(nullptr, 0, 0, 0);
            endpoint->release();
            endpoint = nullptr;
        }
        if (transport) transport->release();
        transport = nullptr;
    }

    // Both sides negotiate: the peer answers the endpoint's negotiation.
    void negotiateBoth() {
        peer->setAnswerNegotiate(true);
        peer->start();
        STPStatus status;
        endpoint->negotiate(endpoint->getRetryHandler(), &status);
        ASSERT_TRUE(status.ok()) << status.message;
        ASSERT_TRUE(peer->awaitNegotiate(kWaitMs));
    }

    // Services the endpoint's transport until done() holds (at most ~5 s).
    template <typename Done>
    bool serviceUntil(Done done) {
        for (int i = 0; i < 500 && !done(); ++i) transport->serviceOnce(10, nullptr);
        return done();
    }

    // The reply to serial, servicing the endpoint meanwhile.
    std::unique_ptr<STPMessage> serviceForReply(int32_t serial) {
        std::unique_ptr<STPMessage> reply;
        for (int i = 0; i < 500 && !reply; ++i) {
            transport->serviceOnce(10, nullptr);
            reply = peer->awaitReply(serial, 0);
        }
        return reply;
    }

    std::unique_ptr<LoopbackPair> pair;
    STPTransport* transport = nullptr;
    Endpoint* endpoint = nullptr;
    TraceLog log;
    std::unique_ptr<StpTestPeer> peer;
};

class SpecLink : public EndpointLink<ProbeEndpoint> {
public:
    void SetUp() override {
        deletions = 0;
        connect(new ProbeEndpoint(&deletions), peerVocabulary(), 7);
    }

    virtual StpPeerVocabulary peerVocabulary() { return probe::peer_vocabulary(); }

    int deletions = 0;
};
