// TraceServerSim: the trace server of traceserver-sim and the tests. It
// listens on 127.0.0.1, takes the debug server's TraceServ1 connection,
// negotiates a vocabulary of its own (the field names of the protocol's
// messages, sorted) and speaks through the signature-driven codec of the
// STP peer, never through the server's generated records.
//
// It answers the server's requests (TraceRegisterTraceable,
// TraceCreateSynchronizer, TraceSetSynchronizer, TraceUtdlError) and
// records every message the server sends; it drives the server's 21
// messages by field name, and creates the 2 MiB shared-memory segments
// that TraceDataRequest names, reading back what the server copied there.
//
// The peer's reader thread answers and records; every other call comes
// from one caller thread. Waits are bounded by the caller's time limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"

struct TraceServerSimOptions {
    uint32_t synchronizerId = 1;          // TraceCreateSynchronizer's answer
    bool supportsGenericConfig = false;   // TraceRegisterTraceable's answer
};

class TraceServerSim {
public:
    explicit TraceServerSim(TraceServerSimOptions options = {});
    ~TraceServerSim();  // closes the connection and removes its segments
    TraceServerSim(const TraceServerSim&) = delete;
    TraceServerSim& operator=(const TraceServerSim&) = delete;

    // Listens on 127.0.0.1 with a free port; the port, or -1.
    int32_t listen();
    // Takes the server's connection and negotiates; false on time-out.
    bool accept(int32_t ms);
    void close();
    bool alive();

    // Sends one of the 21 messages by its field names (absent fields travel
    // as 0, null or empty). The serial, or 0 when it could not be sent.
    int32_t send(const std::string& message, const SigValue& fields);
    // The reply to a request sent by send, read by the message's reply
    // signature; false when none came within ms. poll runs between
    // looks (the debug server's loop, when it shares the caller's thread).
    bool awaitReply(const std::string& message, int32_t serial, int32_t ms, SigValue* reply,
                    const std::function<void()>& poll = nullptr);

    struct Seen {
        std::string name;
        SigValue fields;
    };
    // Every message the server sent, in order.
    std::vector<Seen> received();
    // The number of messages of that name received so far.
    int32_t count(const std::string& message);

    // A new segment of 2 MiB (or size bytes), filled with fill; its key, or
    // false. The segments go with the simulator.
    bool createSegment(uint32_t* key, uint32_t size = 0x200000, uint8_t fill = 0);
    // Bytes of a segment made here; empty when the key is unknown or the
    // range lies outside it.
    std::vector<uint8_t> segmentBytes(uint32_t key, uint32_t offset, uint32_t count);

    // The vocabulary the simulator negotiates (for tests).
    static StpPeerVocabulary vocabulary();

private:
    struct Segment {
        uint32_t key;
        void* view;
        uint32_t size;
    };

    TraceServerSimOptions options_;
    std::unique_ptr<StpTestPeer> peer_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<Segment> segments_;
};
