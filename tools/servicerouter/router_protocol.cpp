/*
 * Turns two tables of message signatures into the router's vocabulary: the messages it receives,
 * the messages it sends and one dictionary of their field names. The tables are parsed once, on
 * the first call of router_protocol(), and stay constant from then on. Order gives the ids their
 * meaning: a received message's id and a field's id are positions in sorted lists, so a new row or
 * field name can shift the ids after it. router_vocabulary() announces only the received messages,
 * but the fields of both tables.
 */
#include "router_protocol.h"

#include <algorithm>
#include <set>

namespace {

struct Row {
    const char* name;
    // The bits combine: 0x12 is a one-way message that may also come inside a nested wait, 0x11 a
    // request with reply that may do so.
    uint32_t flags;
    // Fields before a '|' belong to the request, those after it to the reply;
    // NumPersistentServices starts with the bar because its request has no fields.
    const char* signature;
};

// One-way 0x2; request with reply 0x1; 0x10: the plug-in may be asked to
// deliver it inside a nested wait.
const Row kReceived[] = {
    {"ConnectionAcceptedEvent", 0x2, "serviceRN:%u4% remoteRN:%u4% accept:%u1% "},
    {"DebugPlugin", 0x2,
     "plugin_name:%str% do_debug:%u1% debugger:%str% debugger_opts:%str% debug_format:{count:%u4% "
     "data:*(count)[%str%] } "},
    {"DropServiceConnection", 0x2, "localRN:%u4% serviceRN:%u4% "},
    {"DumpPluginLog", 0x12,
     "plugin_id:%u4% reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% "},
    {"GetConnectedPluginInfo", 0x1,
     "| plugin_info:{count:%u4% data:*(count)[{_persistent:%u1% _exec:%str% _pid:%u4% _pluginID:%u4% "
     "_onSameHostAsCaller:%u1% }] } "},
    {"GetEnvironmentVariable", 0x11, "variable:%str% | value:%str% "},
    {"LogMessageEvent", 0x2, "message:%str% "},
    {"NumPersistentServices", 0x1, "| num_persistent:%u4% num_total:%u4% "},
    {"PersistentService", 0x2, "persistent:%u1% "},
    {"RegisterServiceList", 0x2, "name_list:{count:%u4% data:*(count)[%str%] } "},
    {"ReleaseRN", 0x2, "rn:%u4% "},
    {"RequestLocation", 0x2, ""},
    {"RequestPluginConnect", 0x2, "host:%str% port:%u4% cookie:%u4% "},
    {"RequestPluginIdForService", 0x2,
     "cookie:%u4% serviceName:%str% working_dir:%fn% startup_if_not_running:%u1% "},
    {"RequestPluginLaunch", 0x2, "argv:{count:%u4% data:*(count)[%str%] } cookie:%u4% client_start:%u1% working_dir:%fn% "},
    {"RequestServiceConnection", 0x2,
     "serviceName:%str% providingPluginID:%u4% name_value_pairs:{count:%u4% data:*(count)[%str%] } "
     "working_dir:%fn% local_only:%u1% client_cookie:%u4% no_reuse:%u1% client_start:%u1% direct_connect:%u1% "
     "direct_connect_port:%u4% "},
    {"RequestServiceRouterDisconnect", 0x2, ""},
    {"RequestValueOfNameOnPlugin", 0x2, "plugin_id:%u4% name:%str% "},
    {"ReserveRNBlock", 0x2, "count:%u4% "},
    {"SetEnvironmentVariable", 0x2, "variable:%str% value:%str% "},
    {"SetWorkingDir", 0x2, "working_dir:%fn% "},
    {"ShutdownNow", 0x2, "shutdown_message:%str% "},
    {"StartPluginEvent", 0x2, "cookie:%u4% success:%u1% error_message:%str% "},
    {"ValueOfNameOnPluginResponseEvent", 0x2, "requesting_plugin_id:%u4% plugin_id:%u4% name:%str% value:%str% "},
};

// Every row here is one-way, so none has a reply part. These flags are not announced, since
// router_vocabulary() lists received messages only.
const Row kSent[] = {
    {"ConnectionDroppedEvent", 0x12, "serviceRN:%u4% remoteRN:%u4% "},
    {"ConnectionReplyEvent", 0x12,
     "serviceName:%str% localRN:%u4% wasFound:%u1% is_shared_object:%u1% wasAccepted:%u1% serviceRN:%u4% "
     "plugin_id:%u4% plugin_pid:%u4% shared_object_name:%fn% client_cookie:%u4% error_msg:%str% "},
    {"ConnectionRequestedEvent", 0x12,
     "requesting_plugin_id:%u4% requesting_plugin_pid:%u4% serviceRN:%u4% remoteRN:%u4% "
     "name_value_pairs:{count:%u4% data:*(count)[%str%] } direct_connect:%u1% direct_connect_port:%u4% "
     "direct_connect_addr:%str% "},
    {"ForwardedRequestValueOfNameOnPlugin", 0x12, "requesting_plugin_id:%u4% my_plugin_id:%u4% name:%str% "},
    {"LocationEvent", 0x12, "hostname:%str% port:%u4% "},
    {"PluginConnectedEvent", 0x12, "cookie:%u4% pluginID:%u4% errors:%str% "},
    {"PluginId", 0x12, "plugin_id:%u4% "},
    {"PluginIdForServiceReplyEvent", 0x12, "cookie:%u4% service_name:%str% plugin_id:%u4% found:%u1% "},
    {"RNBlockReservedEvent", 0x12, "rn_list:{count:%u4% data:%dar%(count, %u4%) } "},
    {"RequestLogDump", 0x12,
     "reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% "},
    {"ShutdownNowEvent", 0x12, "shutdown_message:%str% "},
    {"StartLogging", 0x12, "log_full_message:%u1% "},
    {"StartPlugin", 0x12,
     "args:{count:%u4% data:*(count)[%str%] } cookie:%u4% working_dir:%fn% envs:{count:%u4% data:*(count)[%str%] } "},
    {"ValueOfNameOnPluginEvent", 0x12, "plugin_id:%u4% name:%str% value:%str% "},
};

// Descends into nested groups, because a name at any depth needs its own dictionary entry:
// name_list:{count data} gives name_list, count and data. An element without a name adds nothing
// itself, but its members are still visited.
void collect_names(const std::vector<SigElement>& elements, std::set<std::string>* names) {
    for (const SigElement& e : elements) {
        if (!e.name.empty()) names->insert(e.name);
        collect_names(e.members, names);
    }
}

// Adds to names without clearing it, so that one set can gather the fields of both tables.
std::vector<RouterMessage> build(const Row* rows, size_t count, std::set<std::string>* names) {
    std::vector<RouterMessage> out;
    for (size_t i = 0; i < count; ++i) {
        RouterMessage m{rows[i].name, rows[i].flags, rows[i].signature, {}};
        sig_parse(m.signature, &m.parsed, nullptr);
        collect_names(m.parsed.request, names);
        collect_names(m.parsed.reply, names);
        out.push_back(std::move(m));
    }
    // Names are unique within a table, so the result does not depend on the order of the rows.
    std::sort(out.begin(), out.end(), [](const RouterMessage& a, const RouterMessage& b) { return a.name < b.name; });
    return out;
}

// The pointer leads into the list itself; for the lists of router_protocol() it holds until the
// program ends. Null when no message has that name.
const RouterMessage* by_name(const std::vector<RouterMessage>& list, const std::string& name) {
    for (const RouterMessage& m : list) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace

const RouterMessage* RouterProtocol::receivedByName(const std::string& name) const { return by_name(received, name); }
const RouterMessage* RouterProtocol::sentByName(const std::string& name) const { return by_name(sent, name); }

const RouterProtocol& router_protocol() {
    // A local static is initialised once even if several threads make the first call together; the
    // others wait until it is complete.
    static const RouterProtocol protocol = [] {
        RouterProtocol p;
        std::set<std::string> names;
        p.received = build(kReceived, std::size(kReceived), &names);
        p.sent = build(kSent, std::size(kSent), &names);
        // The set has merged names used in both tables, such as plugin_id, and iterates in byte
        // order, which the binary search in Conn::ownFieldId depends on.
        p.fields.assign(names.begin(), names.end());
        return p;
    }();
    return protocol;
}

StpPeerVocabulary router_vocabulary() {
    const RouterProtocol& p = router_protocol();
    StpPeerVocabulary v;
    v.role = "router";
    v.versionStamp = "1";
    v.fields = p.fields;
    int32_t id = 0;
    // Counting along the sorted list makes ConnectionAcceptedEvent 0, DebugPlugin 1 and
    // DropServiceConnection 2.
    for (const RouterMessage& m : p.received) v.messages.push_back({m.name, id++, m.flags, m.signature});
    return v;
}
