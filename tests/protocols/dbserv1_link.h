// A DBServ1 target endpoint on a loopback transport whose far end is an
// StpTestPeer speaking as the front end, with every wait bounded, and a
// target whose handlers record the messages they were called for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocols/DBServ1_target_Impl.h"
#include "protocols/protocol_link.h"

// Every handler records its message's name and otherwise leaves the reply
// as prepared; tests override the handlers whose values they check.
class RecordingTarget : public DBServ1_target_Impl {
public:
#define DBS_TEST_RECORD(name, pure, types, named) \
    void msg_##name types override { calls.push_back(#name); }
    DBServ1_HANDLERS(DBS_TEST_RECORD)
#undef DBS_TEST_RECORD

    std::vector<std::string> calls;
};

class DBServ1Link : public EndpointLink<RecordingTarget> {
public:
    // The front end's vocabulary: the whole dictionary except missingField,
    // every message the target sends except missingMessage.
    static StpPeerVocabulary frontEnd(const char* missingField = "", const char* missingMessage = "") {
        StpPeerVocabulary v = protocol_peer_vocabulary("host", DBServ1_fields, DBServ1_FIELD_COUNT, DBServ1_send_table,
                                                       DBServ1_SEND_COUNT, missingField, missingMessage);
        v.versionStamp = "front end";
        return v;
    }

    static StpPeerVocabulary peerVocabulary(const char* missingField = "", const char* missingMessage = "") {
        return frontEnd(missingField, missingMessage);
    }

    // Connects a new target (a RecordingTarget unless given) to a peer of
    // the given vocabulary.
    void start(StpPeerVocabulary vocabulary, RecordingTarget* target = nullptr) {
        connect(target ? target : new RecordingTarget(), std::move(vocabulary), 1);
    }
};
