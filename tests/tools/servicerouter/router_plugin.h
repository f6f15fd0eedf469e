// A minimal ServiceRouter plug-in for the tests of router-sim, written
// from the wire: an STP test peer with a plug-in's vocabulary (its field
// names in an order of its own, so that the router must translate ids),
// which records every router message it receives, decoded by field name,
// and sends the plug-in's messages field by field. Waits are bounded.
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

struct PluginEvent {
    std::string name;
    SigValue fields;
};

class RouterPlugin {
public:
    RouterPlugin();
    ~RouterPlugin();

    // Connects to the router on 127.0.0.1 and starts reading.
    bool connect(int32_t port);
    // Connects, negotiates and waits for PluginId; the plug-in id or -1.
    int32_t join(int32_t port, int32_t ms);
    // Sends a plug-in message by name, its fields written by fill (null:
    // none). The serial, or 0.
    int32_t send(const std::string& name, const std::function<void(StpPeerFields&)>& fill, uint32_t flags = 0x2);
    // RegisterServiceList with these names.
    int32_t registerServices(const std::vector<std::string>& names);
    // The next event of that name not taken yet, waiting up to ms; false on
    // time-out.
    bool waitFor(const std::string& name, int32_t ms, SigValue* fields = nullptr);
    // Packets not addressed to the router link (relayed ones), as seen.
    struct Packet {
        int32_t source;
        int32_t destination;
        int32_t type;
        int32_t messageId;
        std::string text;
    };
    bool waitForPacket(int32_t ms, Packet* out);
    std::vector<StpPeerSeen> received() { return peer->received(); }

    std::unique_ptr<StpTestPeer> peer;
    int32_t pluginId = -1;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PluginEvent> events_;
    std::vector<Packet> packets_;
};

// The vocabulary the test plug-in announces.
StpPeerVocabulary plugin_vocabulary();
