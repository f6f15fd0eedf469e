// A minimal service router for the proxy's tests: an StpTestPeer on
// 127.0.0.1 speaking the router's side of ServiceRouter by field name. It
// takes one plug-in, answers its negotiation, sends PluginId when asked
// to, and keeps each message of the plug-in as "Name(fields)" text. Its
// handlers run on the peer's thread; the test reads through the lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/ServiceRouter_tables.h"
#include "shared/gen_memory.h"
#include "shared/stp_transport/STPMessage.h"
#include "support/stp_test_peer.h"

class MiniRouter {
public:
    static constexpr int32_t kWaitMs = 5000;

    MiniRouter() : peer_(vocabulary(), 1, 2) {
        port_ = peer_.listen();
        record("SetWorkingDir", [](StpPeerFields& f) { return f.getString("working_dir"); });
        record("PersistentService", [](StpPeerFields& f) { return std::to_string(f.getInt8("persistent")); });
        record("StartPluginEvent", [](StpPeerFields& f) {
            return std::to_string(f.getInt32("cookie")) + " " + std::to_string(f.getInt8("success")) + " \"" +
                   f.getString("error_message") + "\"";
        });
        record("RegisterServiceList", [](StpPeerFields& f) { return list(f, "name_list"); });
        record("DebugPlugin", [](StpPeerFields& f) {
            return f.getString("plugin_name") + " " + std::to_string(f.getInt8("do_debug")) + " " +
                   f.getString("debugger") + " " + f.getString("debugger_opts") + " " + list(f, "debug_format");
        });
        record("SetEnvironmentVariable",
               [](StpPeerFields& f) { return f.getString("variable") + "=" + f.getString("value"); });
        record("ConnectionAcceptedEvent", [](StpPeerFields& f) {
            return std::to_string(f.getInt32("serviceRN")) + " " + std::to_string(f.getInt32("remoteRN")) + " " +
                   std::to_string(f.getInt8("accept"));
        });
        record("RequestLocation", [](StpPeerFields&) { return std::string(); });
        record("RequestServiceRouterDisconnect", [this](StpPeerFields&) {
            // As the router does: the plug-in leaves, the link closes.
            if (closeOnDisconnect) peer_.shutdownConnection();
            return std::string();
        });
    }
    ~MiniRouter() {
        if (thread_.joinable()) thread_.join();
        // The reader thread records into the members below: it ends first.
        peer_.close();
    }
    MiniRouter(const MiniRouter&) = delete;
    MiniRouter& operator=(const MiniRouter&) = delete;

    int32_t port() const { return port_; }

    // On a thread of its own: takes the plug-in's connection, answers its
    // negotiation and then sends PluginId with pluginId (-1: sends none).
    void serve(int32_t pluginId = 7) {
        thread_ = std::thread([this, pluginId] {
            if (!peer_.accept(kWaitMs)) return;
            peer_.setAnswerNegotiate(true);
            peer_.start();
            if (!peer_.awaitNegotiate(kWaitMs) || pluginId < 0) return;
            peer_.send("PluginId", STP_MSG_ONE_WAY, [pluginId](StpPeerFields& f) { f.putInt32("plugin_id", pluginId); });
        });
    }
    // Takes the connection and closes it at once.
    void refuse() {
        thread_ = std::thread([this] {
            if (peer_.accept(kWaitMs)) peer_.close();
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    StpTestPeer& peer() { return peer_; }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until a message of that name has arrived.
    bool awaitMessage(const std::string& name) {
        for (int i = 0; i < kWaitMs / 10; ++i) {
            for (const std::string& s : seen()) {
                if (s.rfind(name + "(", 0) == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool closeOnDisconnect = true;

private:
    static StpPeerVocabulary vocabulary() {
        StpPeerVocabulary v;
        v.role = "router";
        v.versionStamp = "mini router";
        for (int i = 0; i < ServiceRouter_FIELD_COUNT; ++i) v.fields.push_back(ServiceRouter_fields[i]);
        for (int i = 0; i < ServiceRouter_SEND_COUNT; ++i) {
            const ProtocolMessageEntry& m = ServiceRouter_send_table[i];
            v.messages.push_back({m.name, i, m.flags, m.signature});
        }
        return v;
    }

    static std::string list(StpPeerFields& f, const char* name) {
        const uint64_t saved = f.enter(name);
        f.getInt32("count");
        const int32_t n = f.listCount();
        std::string out = "[";
        for (int32_t i = 0; i < n; ++i) {
            char* s = f.message()->getString(STP_FIELD_ID_LIST_ELEMENT);
            out += std::string(i ? " " : "") + (s ? s : "null");
            gen_free_hook(s);
        }
        f.leave(saved);
        return out + "]";
    }

    void record(const std::string& name, std::function<std::string(StpPeerFields&)> read) {
        peer_.onMessage(name, [this, name, read](StpPeerFields& request, StpPeerFields*) {
            std::string text = name + "(" + read(request) + ")";
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(text);
        });
    }

    StpTestPeer peer_;
    int32_t port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The fields of a ConnectionReplyEvent that a test router sends for a
// RequestServiceConnection.
struct ConnectionReplyFields {
    std::string serviceName;
    int32_t localRN = 0;
    bool wasFound = true;
    bool isSharedObject = false;
    bool wasAccepted = false;
    int32_t serviceRN = 0;
    int32_t pluginId = 0;
    std::string sharedObjectName;
    int32_t cookie = 0;
    std::string error;
};

inline void send_connection_reply(StpTestPeer& peer, const ConnectionReplyFields& r) {
    peer.send("ConnectionReplyEvent", STP_MSG_ONE_WAY, [&](StpPeerFields& f) {
        f.putString("serviceName", r.serviceName.c_str());
        f.putInt32("localRN", r.localRN);
        f.putInt8("wasFound", r.wasFound ? 1 : 0);
        f.putInt8("is_shared_object", r.isSharedObject ? 1 : 0);
        f.putInt8("wasAccepted", r.wasAccepted ? 1 : 0);
        f.putInt32("serviceRN", r.serviceRN);
        f.putInt32("plugin_id", r.pluginId);
        f.putInt32("plugin_pid", 0);
        f.putString("shared_object_name", r.sharedObjectName.c_str());
        f.putInt32("client_cookie", r.cookie);
        f.putString("error_msg", r.error.c_str());
    });
}
