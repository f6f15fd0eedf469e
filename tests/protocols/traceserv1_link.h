// A TraceServ1 dbserver endpoint on a loopback transport whose far end is
// an StpTestPeer speaking as the trace server, with every wait bounded, and
// an endpoint whose handlers record the messages they were called for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocols/TraceServ1_dbserver_Impl.h"
#include "protocols/protocol_link.h"

// Every handler records its message's name and otherwise leaves the reply
// as prepared; tests override the handlers whose values they check.
class RecordingTraceEndpoint : public TraceServ1_dbserver_Impl {
public:
#define DBS_TEST_RECORD(name, pure, types, named) \
    void msg_##name types override { calls.push_back(#name); }
    TraceServ1_HANDLERS(DBS_TEST_RECORD)
#undef DBS_TEST_RECORD

        std::vector<std::string> calls;
};

class TraceServ1Link : public EndpointLink<RecordingTraceEndpoint> {
public:
    // The trace server's vocabulary: the whole dictionary except
    // missingField, every message this side sends except missingMessage.
    static StpPeerVocabulary peerVocabulary(const char* missingField = "", const char* missingMessage = "") {
        return protocol_peer_vocabulary("traceserver", TraceServ1_fields, TraceServ1_FIELD_COUNT, TraceServ1_send_table,
                                        TraceServ1_SEND_COUNT, missingField, missingMessage);
    }

    static StpPeerVocabulary traceServer(const char* missingField = "", const char* missingMessage = "") {
        return peerVocabulary(missingField, missingMessage);
    }

    // Connects a new endpoint (a RecordingTraceEndpoint unless given) to a
    // peer of the given vocabulary.
    void start(StpPeerVocabulary vocabulary, RecordingTraceEndpoint* e = nullptr) {
        connect(e ? e : new RecordingTraceEndpoint(), std::move(vocabulary), 1);
    }
};
