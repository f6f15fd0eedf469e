// A DBServ1 target endpoint on a loopback transport whose far end is an
// StpTestPeer speaking as the front end, with every wait bounded, and a
// target whose handlers record the messages they were called for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocols/DBServ1_target_Impl.h"
#include "shared/stp_transport/spec_link_fixture.h"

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
        StpPeerVocabulary v;
        v.role = "host";
        v.versionStamp = "front end";
        for (int i = 0; i < DBServ1_FIELD_COUNT; ++i) {
            if (std::string(DBServ1_fields[i]) != missingField) v.fields.push_back(DBServ1_fields[i]);
        }
        int32_t id = 0;
        for (const ProtocolMessageEntry& e : DBServ1_send_table) {
            if (std::string(e.name) != missingMessage) v.messages.push_back({e.name, id++, e.flags, e.signature});
        }
        return v;
    }

    // Connects a new target (a RecordingTarget unless given) to a peer of
    // the given vocabulary.
    void start(StpPeerVocabulary vocabulary, RecordingTarget* target = nullptr) {
        connect(target ? target : new RecordingTarget(), std::move(vocabulary), 1);
    }
};

// The trace entries that begin with prefix, in order.
inline std::vector<std::string> trace_entries(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : SpecTrace::entries()) {
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}
