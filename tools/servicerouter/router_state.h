// The records behind RouterSim: one per connection (a plug-in, or a plain
// STP peer bridged to a service), brokered connection, registered service,
// waiting command and posted command line. Router thread only, except
// Posted, which the posting thread reads under the router's mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "router_sim.h"

// "0x" and lower-case hexadecimal digits, as the router prints numbers.
inline std::string router_hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

struct RouterSim::Conn : StpPeerNames {
    int32_t id = 0;
    // A plain STP peer that this router connected to a service (as its
    // client, or, with offered, as the provider of a service).
    bool bridge = false;
    bool offered = false;
    int fd = -1;
    bool dead = false;
    // Closed once everything queued for it is written.
    bool closeWhenFlushed = false;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outDone = 0;

    // The plug-in's negotiation: its field ids and its messages' ids and
    // flags by name.
    bool negotiated = false;
    bool sentNegotiate = false;
    std::map<std::string, int32_t> remoteFields;
    std::map<std::string, int32_t> remoteMessageIds;
    std::map<std::string, uint32_t> remoteMessageFlags;
    uint32_t serial = 1;

    bool persistent = false;
    std::string workingDir;

    // A bridge: its routing number, and what its peer sent before the
    // service accepted the connection.
    int32_t bridgeRN = 0;
    std::vector<uint8_t> held;

    std::string label() const { return (offered ? "offer " : bridge ? "bridge " : "plugin ") + std::to_string(id); }
    int32_t ownFieldId(const char* name) const override;
    int32_t remoteFieldId(const char* name) const override;
};

// One brokered service connection: the requester's routing number
// (localRN) and the provider's (serviceRN).
struct RouterSim::Link {
    std::string service;
    int32_t requester = 0;
    int32_t localRN = 0;
    int32_t provider = 0;
    int32_t serviceRN = 0;
    int32_t cookie = 0;
    bool accepted = false;
};

struct RouterSim::Service {
    std::string name;
    int32_t plugin = 0;
    int32_t rn = 0;
};

// A command that waits: done is asked after every loop step until it
// answers 1 (succeeded) or -1 (failed), or the deadline passes.
struct RouterSim::Pending {
    std::function<int(std::string* out)> done;
    int64_t deadline = 0;
    std::string timedOut;
};

struct RouterSim::Posted {
    std::string line;
    bool finished = false;
    bool ok = false;
    std::string out;
};
