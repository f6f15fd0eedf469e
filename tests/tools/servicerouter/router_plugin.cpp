/*
 * Plays a plug-in's side of the STP conversation so that a test can drive a router and look at
 * what comes back. One message table supplies the vocabulary announced to the peer, the signatures
 * for decoding and the list of handlers. Peer callbacks append to two queues under mutex_ and
 * signal changed_; the wait methods block on that signal and remove what they return. A session
 * starts with connect, then negotiation, then the PluginId message, which join performs in that
 * order.
 */
#include "router_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"

namespace {

// The messages a plug-in takes from the router, with the signatures the
// test decodes them by (empty: only the name is recorded).
struct Row {
    const char* name;
    const char* signature;
};

// A row here is enough to have a message announced, decoded and queued, because the vocabulary and
// the constructor both loop over this table.
const Row kPluginReceives[] = {
    {"ConnectionDroppedEvent", "serviceRN:%u4% remoteRN:%u4% "},
    {"ConnectionReplyEvent",
     "serviceName:%str% localRN:%u4% wasFound:%u1% is_shared_object:%u1% wasAccepted:%u1% serviceRN:%u4% "
     "plugin_id:%u4% plugin_pid:%u4% shared_object_name:%fn% client_cookie:%u4% error_msg:%str% "},
    {"ConnectionRequestedEvent",
     "requesting_plugin_id:%u4% requesting_plugin_pid:%u4% serviceRN:%u4% remoteRN:%u4% "
     "name_value_pairs:{count:%u4% data:*(count)[%str%] } direct_connect:%u1% direct_connect_port:%u4% "
     "direct_connect_addr:%str% "},
    {"ForwardedRequestValueOfNameOnPlugin", "requesting_plugin_id:%u4% my_plugin_id:%u4% name:%str% "},
    {"LocationEvent", "hostname:%str% port:%u4% "},
    {"PluginConnectedEvent", "cookie:%u4% pluginID:%u4% errors:%str% "},
    {"PluginId", "plugin_id:%u4% "},
    {"PluginIdForServiceReplyEvent", "cookie:%u4% service_name:%str% plugin_id:%u4% found:%u1% "},
    {"RNBlockReservedEvent", "rn_list:{count:%u4% data:%dar%(count, %u4%) } "},
    {"RequestLogDump", "reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% "},
    {"ShutdownNowEvent", "shutdown_message:%str% "},
    {"StartLogging", "log_full_message:%u1% "},
    {"StartPlugin",
     "args:{count:%u4% data:*(count)[%str%] } cookie:%u4% working_dir:%fn% envs:{count:%u4% data:*(count)[%str%] } "},
    {"ValueOfNameOnPluginEvent", "plugin_id:%u4% name:%str% value:%str% "},
};

// Names of the fields the plug-in writes beyond those it reads.
const char* const kWrittenFields[] = {"accept",      "client_cookie", "count",        "direct_connect",
                                      "direct_connect_port", "localRN", "name_list", "persistent",
                                      "providingPluginID", "serviceName", "value", "variable", "working_dir",
                                      "name_value_pairs", "data", "local_only", "no_reuse", "client_start"};

// Flattens nested records by recursion: name_value_pairs contributes its own name as well as count
// and data. The set absorbs names that several messages share.
void collect(const std::vector<SigElement>& elements, std::set<std::string>* names) {
    for (const SigElement& e : elements) {
        if (!e.name.empty()) names->insert(e.name);
        collect(e.members, names);
    }
}

// Parses the whole table on the first call and keeps it. The map is never changed afterwards, so
// returned pointers stay valid. Names outside the table give nullptr; callers here pass only table
// names and so dereference directly.
const Signature* signature_of(const std::string& name) {
    static const std::map<std::string, Signature> parsed = [] {
        std::map<std::string, Signature> m;
        for (const Row& r : kPluginReceives) sig_parse(r.signature, &m[r.name], nullptr);
        return m;
    }();
    auto it = parsed.find(name);
    return it == parsed.end() ? nullptr : &it->second;
}

}  // namespace

StpPeerVocabulary plugin_vocabulary() {
    StpPeerVocabulary v;
    v.role = "plugin";
    v.versionStamp = "1";
    std::set<std::string> names(std::begin(kWrittenFields), std::end(kWrittenFields));
    for (const Row& r : kPluginReceives) collect(signature_of(r.name)->request, &names);
    // Descending order: no field has the id the router gives it.
    v.fields.assign(names.rbegin(), names.rend());
    // Ids follow row order, so ConnectionDroppedEvent gets 0 and ConnectionReplyEvent 1; moving a
    // row renumbers the messages.
    int32_t id = 0;
    for (const Row& r : kPluginReceives) v.messages.push_back({r.name, id++, 0x12, r.signature});
    return v;
}

// Handlers are installed before any connection exists, so early messages are not missed.
RouterPlugin::RouterPlugin() : peer(std::make_unique<StpTestPeer>(plugin_vocabulary(), 2, 1)) {
    for (const Row& r : kPluginReceives) {
        const std::string name = r.name;
        peer->onMessage(name, [this, name](StpPeerFields& in, StpPeerFields*) {
            // Decoding happens before the lock is taken, so a waiting test is held up only for the
            // append.
            SigValue fields = sig_read(signature_of(name)->request, in);
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({name, std::move(fields)});
            changed_.notify_all();
        });
    }
    peer->onPacket([this](const STPMessage& m) {
        // Traffic from 1 to 2, the pair given to the peer above, is not recorded; a packet from 3
        // to 2 would be.
        if (m.destinationId == 2 && m.sourceId == 1) return;
        const char* body = reinterpret_cast<const char*>(m.packetData()) + m.headerLength;
        // The text ends at the first zero byte or at bodyLength, whichever comes first, so an
        // unterminated body is not overrun.
        Packet p{m.sourceId, m.destinationId, m.type, m.messageId,
                 std::string(body, strnlen(body, static_cast<size_t>(m.bodyLength)))};
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(std::move(p));
        changed_.notify_all();
    });
}

// The callbacks capture this, so the peer is closed while the queues and mutex still exist.
RouterPlugin::~RouterPlugin() { peer->close(); }

bool RouterPlugin::connect(int32_t port) {
    if (!peer->connect("127.0.0.1", port)) return false;
    peer->start();
    return true;
}

// Returns -1 at the first step that fails, leaving pluginId unchanged. The limit applies to each
// wait separately: with ms at 500, the two waits can take about 1000 together.
int32_t RouterPlugin::join(int32_t port, int32_t ms) {
    if (!connect(port) || !peer->sendNegotiate() || !peer->awaitNegotiate(ms)) return -1;
    SigValue id;
    if (!waitFor("PluginId", ms, &id)) return -1;
    pluginId = static_cast<int32_t>(id.numberAt("plugin_id"));
    return pluginId;
}

int32_t RouterPlugin::send(const std::string& name, const std::function<void(StpPeerFields&)>& fill, uint32_t flags) {
    return peer->send(name, flags, [&](StpPeerFields& f) {
        if (fill) fill(f);
    });
}

// The count is written ahead of the elements, inside the record that mark closes. An empty list
// sends a count of 0.
int32_t RouterPlugin::registerServices(const std::vector<std::string>& names) {
    return send("RegisterServiceList", [&](StpPeerFields& f) {
        const int32_t mark = f.beginRecord("name_list");
        f.putListCount("count", static_cast<int32_t>(names.size()));
        for (const std::string& n : names) f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, n.c_str());
        f.end(mark);
    });
}

// Takes the oldest event of that name, even one that arrived before the call, and leaves others
// queued: from A, B, A, waiting for B leaves A, A. A null fields discards the content.
bool RouterPlugin::waitFor(const std::string& name, int32_t ms, SigValue* fields) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto match = [&] { return std::find_if(events_.begin(), events_.end(), [&](const PluginEvent& e) { return e.name == name; }); };
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return match() != events_.end(); })) return false;
    // The lock has been held since the predicate succeeded, so this second search must find the
    // event.
    auto it = match();
    if (fields) *fields = it->fields;
    events_.erase(it);
    return true;
}

// Hands out packets in arrival order; on timeout, out is left untouched.
bool RouterPlugin::waitForPacket(int32_t ms, Packet* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !packets_.empty(); })) return false;
    *out = packets_.front();
    packets_.erase(packets_.begin());
    return true;
}
