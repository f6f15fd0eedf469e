// RouterSim: the messages between the router and its plug-ins (the
// negotiation and the ServiceRouter messages) and the brokering of service
// connections.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "router_protocol.h"
#include "router_sim.h"
#include "router_state.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"

namespace {

// The first is tested on what plug-ins send, to decide whether an answer goes back. The second
// marks the messages the router starts itself, for which it keeps no record of a pending reply.
constexpr uint32_t kReplyWanted = STP_FLAG_REPLY_WANTED;
constexpr uint32_t kOneWay = STP_FLAG_NO_REPLY_AWAITED;
// A ReserveRNBlock asks for at most this many numbers at once.
constexpr uint32_t kMostReserved = 1024;
// Received messages kept for wait-message.
constexpr size_t kMostHeard = 100000;
// The plug-in id that names no plug-in.
constexpr uint32_t kNoPlugin = 0xFFFFFFFFu;


// Narrowing through uint32_t keeps the 32 bits as they are, so a field holding 0xFFFFFFFF reads as
// -1. Code that writes such numbers back casts them to uint32_t again.
int32_t i32(const SigValue& v, const char* path) { return static_cast<int32_t>(static_cast<uint32_t>(v.numberAt(path))); }

bool flag(const SigValue& v, const char* path) { return v.numberAt(path) != 0; }

// A text field, and whether it was there (a null string reads as absent).
std::string text(const SigValue& v, const char* name, bool* present = nullptr) {
    const SigValue* t = v.find(name);
    if (present) *present = t && !t->null;
    return t && !t->null ? t->text : "";
}

// A null string differs from an empty one: text() reports the first as absent and the second as
// present.
SigValue null_text(const std::string& name) {
    SigValue v = sig_text(name, "");
    v.null = true;
    return v;
}

SigValue maybe_text(const std::string& name, const std::string& value, bool present) {
    return present ? sig_text(name, value) : null_text(name);
}

// Builds the shape that list_strings reads: a record with one list named "data". The elements
// carry no names.
SigValue string_list(const std::string& name, const std::vector<std::string>& items) {
    std::vector<SigValue> elements;
    for (const std::string& s : items) elements.push_back(sig_text("", s));
    return sig_record(name, {sig_list("data", std::move(elements))});
}

// The strings of a list field ({count data:[...]}), null ones included as
// empty.
std::vector<std::string> list_strings(const SigValue& v, const char* name) {
    std::vector<std::string> out;
    const SigValue* record = v.find(name);
    // A missing field, or a record without "data", ends as an empty vector, so callers need no
    // test of their own.
    const SigValue* data = record ? record->find("data") : nullptr;
    if (data) {
        for (const SigValue& e : data->members) out.push_back(e.null ? "" : e.text);
    }
    return out;
}

// The text of an ascii body, up to its first NUL.
std::string body_text(const STPMessage& m) {
    const char* begin = reinterpret_cast<const char*>(m.packetData()) + m.headerLength;
    // strnlen stops at bodyLength, so a body without a closing NUL is not read past its end.
    return std::string(begin, strnlen(begin, static_cast<size_t>(m.bodyLength)));
}

}  // namespace

// ---- Sending ----

void RouterSim::sendRaw(Conn* c, STPMessage* m) {
    // Serials count separately for each connection. When the counter wraps round to 0 the second
    // step moves it on to 1, so no message goes out with serial 0.
    if (++c->serial == 0) ++c->serial;
    // The serial is passed in here, so the message has to be finished before its bytes are queued.
    m->finishForSending(static_cast<int32_t>(c->serial));
    queueBytes(c, m->packetData(), static_cast<size_t>(m->packetLength()));
}

// Queues the router's own vocabulary. The sentNegotiate mark stops controlMessage from sending it
// a second time when the plug-in's negotiation arrives.
void RouterSim::sendNegotiate(Conn* c) {
    STPMessage m(kRouterLinkId, kPluginLinkId, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, kOneWay, 0, 1);
    m.bytes.putText(stp_peer_negotiate_text(router_vocabulary()).c_str());
    c->sentNegotiate = true;
    sendRaw(c, &m);
}

// Sends a named message using the id that this plug-in gave the name in its negotiation, not a
// number of the router's. It returns false, with nothing queued, for a name the router does not
// send, a dead connection, one that has not negotiated, or a plug-in that did not list the name.
// True means queued, not received; requestConnection relies on false to undo a link.
bool RouterSim::sendEvent(Conn* c, const std::string& name, const SigValue& fields) {
    const RouterMessage* message = router_protocol().sentByName(name);
    if (!message || c->dead) return false;
    auto id = c->remoteMessageIds.find(name);
    if (!c->negotiated || id == c->remoteMessageIds.end()) {
        say(c->label() + (c->negotiated ? " does not take " : " has not negotiated; not sent: ") + name);
        return false;
    }
    // The flags the plug-in announced say how its transport delivers the
    // message (in nested waits or not); none of them wants a reply.
    const uint32_t flags = (c->remoteMessageFlags[name] & ~kReplyWanted) | kOneWay;
    STPMessage m(kRouterLinkId, kPluginLinkId, STP_TYPE_BINARY, id->second, 0, flags, 0, 1);
    StpPeerFields f(c, &m);
    sig_write(message->parsed.request, fields, f);
    say(c->label() + ": -> " + name + (fields.members.empty() ? "" : " " + sig_format_members(fields)));
    sendRaw(c, &m);
    return true;
}

// ---- Receiving ----

void RouterSim::routerPacket(Conn* c, const uint8_t* packet, int32_t headerLength, int32_t bodyLength) {
    STPMessage m(packet, headerLength, bodyLength);
    // Only control and binary messages are acted on. A reply matches nothing, since the messages
    // started by the router are sent one-way, so it is reported and left.
    switch (m.type) {
    case STP_TYPE_CONTROL: controlMessage(c, &m); return;
    case STP_TYPE_BINARY: binaryMessage(c, &m); return;
    case STP_TYPE_REPLY: say(c->label() + ": a reply to serial " + std::to_string(m.inReplyTo) + " that nobody asked for; ignored"); return;
    default:
        say(c->label() + ": message of type " + std::to_string(m.type) + " (id " + std::to_string(m.messageId) +
            ") to the router; ignored");
    }
}

// Handles the messages that work without a negotiated vocabulary: the negotiation itself, the
// request for the router's interface and the sync. Other ids are reported and change nothing.
void RouterSim::controlMessage(Conn* c, STPMessage* m) {
    if (m->messageId == CTL_MID_NEGOTIATE) {
        StpPeerVocabulary peer;
        if (!stp_peer_parse_negotiate(body_text(*m), &peer)) {
            dropConn(c, "sent a negotiation that cannot be read");
            return;
        }
        // A plug-in may negotiate again. The tables are emptied first so that a name missing from
        // the new list does not keep its old number.
        c->remoteFields.clear();
        c->remoteMessageIds.clear();
        c->remoteMessageFlags.clear();
        // A field's number is its place in the plug-in's list: for the list a, b, c the field b
        // gets 1. Messages differ in that they bring their own ids.
        for (size_t i = 0; i < peer.fields.size(); ++i) c->remoteFields.emplace(peer.fields[i], static_cast<int32_t>(i));
        for (const StpPeerMessage& pm : peer.messages) {
            c->remoteMessageIds[pm.name] = pm.id;
            c->remoteMessageFlags[pm.name] = pm.flags;
        }
        // Read before negotiated is set, so that a repeated negotiation does not announce the
        // plug-in id again. The flag itself has to be true before the PluginId event below,
        // because sendEvent refuses a connection that has not negotiated.
        const bool first = !c->negotiated;
        c->negotiated = true;
        say(c->label() + " negotiated: role \"" + peer.role + "\" version \"" + peer.versionStamp + "\", " +
            std::to_string(peer.messages.size()) + " messages, " + std::to_string(peer.fields.size()) + " fields");
        // The router's negotiation is queued ahead of PluginId, so the plug-in gets the vocabulary
        // before the first message that uses it.
        if (!c->sentNegotiate) sendNegotiate(c);
        if (first) sendEvent(c, "PluginId", sig_record("", {sig_int("plugin_id", static_cast<uint32_t>(c->id))}));
        return;
    }
    if (m->messageId == CTL_MID_INTERFACE) {
        if (!(m->flags & kReplyWanted)) return;
        // The request's serial goes back as the one replied to, along with its context and depth,
        // so the plug-in can match the answer to its waiting call.
        STPMessage reply(kRouterLinkId, kPluginLinkId, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, m->serial, 0, m->context,
                         m->depth);
        const std::vector<RouterMessage>& received = router_protocol().received;
        // The text starts with the count in hexadecimal. The entries follow the order of the
        // received table, which matters because binaryMessage uses a message's id as an index into
        // that same table.
        std::string t = "msgs:(" + router_hex(received.size()) + " )[ ";
        for (const RouterMessage& rm : received) t += "{ name:" + rm.name + " fmt:\"" + rm.signature + "\"  } ";
        reply.bytes.putText((t + " ] ").c_str());
        sendRaw(c, &reply);
        return;
    }
    // A sync is answered with a sync of the router's own, sent one-way, and not with a reply to
    // the serial.
    if (m->messageId == CTL_MID_SYNC) {
        STPMessage sync(kRouterLinkId, kPluginLinkId, STP_TYPE_CONTROL, CTL_MID_SYNC, 0, kOneWay, 0, 1);
        sendRaw(c, &sync);
        return;
    }
    say(c->label() + ": control message " + std::to_string(m->messageId) + "; ignored");
}

// Carries one request through: look up its id, read the fields, print and record it, let
// handleRequest act, then answer if the plug-in wants a reply. Events sent by handleRequest are
// queued before that reply, so the plug-in receives them first.
void RouterSim::binaryMessage(Conn* c, STPMessage* m) {
    const std::vector<RouterMessage>& received = router_protocol().received;
    // Ids are places in the received table: with 5 entries, 0 to 4 are known and 5 or -1 is
    // reported and ignored.
    if (m->messageId < 0 || static_cast<size_t>(m->messageId) >= received.size()) {
        say(c->label() + ": unknown message id " + std::to_string(m->messageId) + "; ignored");
        return;
    }
    const RouterMessage& message = received[static_cast<size_t>(m->messageId)];
    // A message that comes too early is reported by name, but its fields are not read and it does
    // not enter heard_.
    if (!c->negotiated) {
        say(c->label() + ": " + message.name + " before negotiation; ignored");
        return;
    }
    StpPeerFields f(c, m);
    const SigValue in = sig_read(message.parsed.request, f);
    say(c->label() + ": <- " + message.name + (in.members.empty() ? "" : " " + sig_format_members(in)));
    // At 100000 entries the oldest 50000 go at once. Dropping a single entry each time would shift
    // the rest for every new message once the limit is reached.
    if (heard_.size() >= kMostHeard) heard_.erase(heard_.begin(), heard_.begin() + kMostHeard / 2);
    // Recorded before the request is handled, so that messages for which handleRequest has no
    // branch can still be waited for.
    heard_.push_back({c->id, message.name, false});
    SigValue reply = sig_record("", {});
    handleRequest(c, message.name, in, &reply);
    // handleRequest can end this connection, for instance on a request to disconnect, so dead is
    // tested again before anything more is queued.
    if (!(m->flags & kReplyWanted) || c->dead) return;
    STPMessage answer(kRouterLinkId, kPluginLinkId, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, m->serial, 0, m->context,
                      m->depth);
    StpPeerFields out(c, &answer);
    sig_write(message.parsed.reply, reply, out);
    say(c->label() + ": -> reply " + message.name + (reply.members.empty() ? "" : " " + sig_format_members(reply)));
    sendRaw(c, &answer);
}

// Picks the action by message name. Queries about plug-ins and the environment fill *reply; the
// requests that look up, reserve or connect something are answered by a separate event instead,
// leaving *reply empty. A cookie in the request is copied to the event so that the plug-in can
// tell which request it belongs to.
void RouterSim::handleRequest(Conn* c, const std::string& name, const SigValue& in, SigValue* reply) {
    if (name == "ConnectionAcceptedEvent") {
        accepted(c, in);
    } else if (name == "DropServiceConnection") {
        dropLink(c, i32(in, "localRN"), i32(in, "serviceRN"));
    } else if (name == "GetConnectedPluginInfo") {
        std::vector<SigValue> infos;
        for (auto& [id, p] : conns_) {
            // Bridges and dead connections are left out here and in NumPersistentServices, so the
            // two agree on which plug-ins count. The caller is not filtered out.
            if (p->bridge || p->dead) continue;
            infos.push_back(sig_record("", {sig_int("_persistent", p->persistent), null_text("_exec"), sig_int("_pid", 0),
                                            sig_int("_pluginID", static_cast<uint32_t>(id)),
                                            sig_int("_onSameHostAsCaller", 1)}));
        }
        reply->members.push_back(sig_record("plugin_info", {sig_list("data", std::move(infos))}));
    } else if (name == "GetEnvironmentVariable") {
        const std::string variable = text(in, "variable");
        // A value set by SetEnvironmentVariable hides the one in the router's own environment,
        // even when it is empty. A variable found in neither place gives a null value.
        auto it = environment_.find(variable);
        const char* value = it != environment_.end() ? it->second.c_str() : std::getenv(variable.c_str());
        reply->members.push_back(value ? sig_text("value", value) : null_text("value"));
    } else if (name == "NumPersistentServices") {
        uint32_t persistent = 0, total = 0;
        for (auto& [id, p] : conns_) {
            if (p->bridge || p->dead) continue;
            ++total;
            persistent += p->persistent ? 1 : 0;
        }
        reply->members = {sig_int("num_persistent", persistent), sig_int("num_total", total)};
    } else if (name == "PersistentService") {
        c->persistent = flag(in, "persistent");
    } else if (name == "RegisterServiceList" || name == "ReserveRNBlock") {
        std::vector<uint64_t> rns;
        if (name == "ReserveRNBlock") {
            // The cap bounds the loop whatever count the plug-in sends: 5000 yields 1024 numbers,
            // and 0 yields none.
            const uint32_t count = std::min(static_cast<uint32_t>(in.numberAt("count")), kMostReserved);
            for (uint32_t i = 0; i < count; ++i) rns.push_back(static_cast<uint32_t>(newRN(c)));
        } else {
            for (const std::string& service : list_strings(in, "name_list")) {
                // Null names arrive here as empty and are skipped with the empty ones. The numbers
                // follow the order of the names left: "a", "", "b" gives two numbers, the first
                // for "a" and the second for "b".
                if (service.empty()) continue;
                const int32_t rn = newRN(c);
                services_.push_back({service, c->id, rn});
                rns.push_back(static_cast<uint32_t>(rn));
                say("service \"" + service + "\" at " + c->label() + ", routing number " + router_hex(static_cast<uint32_t>(rn)));
            }
        }
        // Both requests end in the same event. When no number was handed out nothing is sent.
        if (!rns.empty()) sendEvent(c, "RNBlockReservedEvent", sig_record("", {sig_record("rn_list", {sig_ints("data", rns, 4)})}));
    } else if (name == "ReleaseRN") {
        // A plug-in can release only a number it owns; any other is ignored without a message.
        // Entries in services_ and links_ stay as they are.
        auto it = rnOwner_.find(i32(in, "rn"));
        if (it != rnOwner_.end() && it->second == c->id) rnOwner_.erase(it);
    } else if (name == "RequestLocation") {
        sendEvent(c, "LocationEvent", sig_record("", {sig_text("hostname", "127.0.0.1"), sig_int("port", static_cast<uint32_t>(port_))}));
    } else if (name == "RequestPluginConnect" || name == "RequestPluginLaunch") {
        // Neither request can succeed here, so the event comes at once with kNoPlugin as the id
        // and the reason in errors.
        const std::string why = name == "RequestPluginConnect" ? "router-sim connects to no plug-in"
                                                                : "router-sim launches no plug-in";
        sendEvent(c, "PluginConnectedEvent",
                  sig_record("", {sig_int("cookie", in.numberAt("cookie")), sig_int("pluginID", kNoPlugin), sig_text("errors", why)}));
    } else if (name == "RequestPluginIdForService") {
        const std::string service = text(in, "serviceName");
        const Service* s = findService(service, -1);
        sendEvent(c, "PluginIdForServiceReplyEvent",
                  sig_record("", {sig_int("cookie", in.numberAt("cookie")), sig_text("service_name", service),
                                  sig_int("plugin_id", s ? static_cast<uint32_t>(s->plugin) : kNoPlugin),
                                  sig_int("found", s ? 1 : 0)}));
    } else if (name == "RequestServiceConnection") {
        requestConnection(c, in);
    } else if (name == "RequestServiceRouterDisconnect") {
        // Output already queued should still go out, so the connection is only marked while bytes
        // remain. When outDone has reached the size of the queue there is nothing to wait for and
        // it is dropped now.
        c->closeWhenFlushed = true;
        if (c->out.size() == c->outDone) dropConn(c, "asked to be disconnected");
    } else if (name == "RequestValueOfNameOnPlugin") {
        // The router keeps no record of the question. The asking plug-in's id travels in the
        // forwarded message and comes back in ValueOfNameOnPluginResponseEvent, whose branch uses
        // it to find where the value goes.
        Conn* target = connById(i32(in, "plugin_id"));
        const std::string asked = text(in, "name");
        if (target && !target->dead && !target->bridge) {
            sendEvent(target, "ForwardedRequestValueOfNameOnPlugin",
                      sig_record("", {sig_int("requesting_plugin_id", static_cast<uint32_t>(c->id)),
                                      sig_int("my_plugin_id", static_cast<uint32_t>(target->id)), sig_text("name", asked)}));
        } else {
            // With no live plug-in to ask, the requester gets a null value straight away instead
            // of waiting for an answer that cannot come.
            sendEvent(c, "ValueOfNameOnPluginEvent",
                      sig_record("", {sig_int("plugin_id", in.numberAt("plugin_id")), sig_text("name", asked), null_text("value")}));
        }
    } else if (name == "SetEnvironmentVariable") {
        environment_[text(in, "variable")] = text(in, "value");
    } else if (name == "SetWorkingDir") {
        c->workingDir = text(in, "working_dir");
    } else if (name == "ValueOfNameOnPluginResponseEvent") {
        Conn* requester = connById(i32(in, "requesting_plugin_id"));
        // present keeps a null value null on its way to the requester; the text alone would turn
        // it into an empty string.
        bool present = false;
        const std::string value = text(in, "value", &present);
        if (requester && !requester->dead && !requester->bridge) {
            sendEvent(requester, "ValueOfNameOnPluginEvent",
                      sig_record("", {sig_int("plugin_id", in.numberAt("plugin_id")), sig_text("name", text(in, "name")),
                                      maybe_text("value", value, present)}));
        }
    }
    // The rest (DebugPlugin, DumpPluginLog, LogMessageEvent, ShutdownNow,
    // StartPluginEvent) are only recorded.
}

// ---- Routing numbers and services ----

int32_t RouterSim::newRN(Conn* owner) {
    // One counter serves services, reserved blocks and the requesters' ends of links, so these
    // numbers do not collide with each other. Erasing a number from rnOwner_ does not bring it
    // back into use.
    const int32_t rn = nextRN_++;
    rnOwner_[rn] = owner->id;
    return rn;
}

// Returns the earliest registered match whose plug-in is still connected, so a later plug-in with
// the same service name is used only when the earlier one is gone. A pluginId of 0 or less means
// any plug-in; a positive one limits the search to that plug-in.
RouterSim::Service* RouterSim::findService(const std::string& name, int32_t pluginId) {
    for (Service& s : services_) {
        if (s.name != name) continue;
        if (pluginId > 0 && s.plugin != pluginId) continue;
        Conn* p = connById(s.plugin);
        if (p && !p->dead) return &s;
    }
    return nullptr;
}

// ---- Brokering ----

void RouterSim::replyRefused(Conn* requester, const std::string& service, int32_t localRN, int32_t cookie, bool found,
                             const std::string& why) {
    // A bridge is not sent a ConnectionReplyEvent; losing its connection is how it learns of the
    // refusal. For callers this means the requester may be dead on return.
    if (requester->bridge) {
        dropConn(requester, why);
        return;
    }
    sendEvent(requester, "ConnectionReplyEvent",
              sig_record("", {sig_text("serviceName", service), sig_int("localRN", static_cast<uint32_t>(localRN)),
                              sig_int("wasFound", found ? 1 : 0), sig_int("is_shared_object", 0), sig_int("wasAccepted", 0),
                              sig_int("serviceRN", 0), sig_int("plugin_id", kNoPlugin), sig_int("plugin_pid", 0),
                              null_text("shared_object_name"), sig_int("client_cookie", static_cast<uint32_t>(cookie)),
                              sig_text("error_msg", why)}));
}

// Finds a provider, records a link that is not yet accepted, and asks the provider. The answer
// comes later as ConnectionAcceptedEvent and is matched to the link by accepted(). Only a provider
// with offered set is settled at once. Each refusal after the link is made must take back both the
// link and its routing number.
void RouterSim::requestConnection(Conn* c, const SigValue& in) {
    const std::string service = text(in, "serviceName");
    const int32_t cookie = i32(in, "client_cookie");
    const Service* s = findService(service, i32(in, "providingPluginID"));
    if (!s) {
        // The local number is 0 because none has been taken yet; found is false only in this
        // refusal.
        replyRefused(c, service, 0, cookie, false, "no plug-in offers the service \"" + service + "\"");
        return;
    }
    Link link;
    link.service = service;
    link.requester = c->id;
    link.localRN = newRN(c);
    link.provider = s->plugin;
    link.serviceRN = s->rn;
    link.cookie = cookie;
    links_.push_back(link);
    if (c->bridge) c->bridgeRN = link.localRN;
    Conn* provider = connById(link.provider);
    if (provider && provider->offered) {
        // A plain peer serves one client at a time and is always willing.
        const bool busy = std::count_if(links_.begin(), links_.end(),
                                        [&](const Link& l) { return l.provider == provider->id; }) > 1;
        // The count includes the link just added: 1 means this client is alone, 2 means another
        // one holds the service.
        if (busy) {
            // Nothing has been added since the push above, so the last link is still this one.
            links_.pop_back();
            rnOwner_.erase(link.localRN);
            replyRefused(c, service, link.localRN, cookie, true, "the service has a client already");
            return;
        }
        links_.back().accepted = true;
        replyAccepted(c, links_.back());
        return;
    }
    // The pairs are passed on unchanged. The provider gets an empty list when the request had
    // none, so the field is there in either case.
    const SigValue* pairs = in.find("name_value_pairs");
    const SigValue request = sig_record(
        "", {sig_int("requesting_plugin_id", static_cast<uint32_t>(c->id)), sig_int("requesting_plugin_pid", 0),
             sig_int("serviceRN", static_cast<uint32_t>(link.serviceRN)), sig_int("remoteRN", static_cast<uint32_t>(link.localRN)),
             pairs ? *pairs : string_list("name_value_pairs", {}), sig_int("direct_connect", in.numberAt("direct_connect")),
             sig_int("direct_connect_port", in.numberAt("direct_connect_port")), sig_text("direct_connect_addr", "127.0.0.1")});
    // findService returned only a service with a live plug-in, so the lookup finds a connection.
    // The send can still fail if that plug-in has not negotiated or does not take this message.
    // Otherwise the link stays, unaccepted, until the provider answers or one end goes.
    if (!sendEvent(connById(link.provider), "ConnectionRequestedEvent", request)) {
        links_.pop_back();
        rnOwner_.erase(link.localRN);
        replyRefused(c, service, link.localRN, cookie, true, "the providing plug-in cannot be asked");
    }
}

// Handles the provider's answer, yes or no, to a ConnectionRequestedEvent. On yes the link is
// marked and the requester is told; on no the link and the requester's number are removed first.
void RouterSim::accepted(Conn* c, const SigValue& in) {
    const int32_t serviceRN = i32(in, "serviceRN");
    const int32_t remoteRN = i32(in, "remoteRN");
    const bool accept = flag(in, "accept");
    // Both numbers must match, the link must belong to this provider and it must still be open. A
    // second answer for the same connection therefore finds nothing and cannot change an accepted
    // link.
    auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) {
        return l.provider == c->id && l.serviceRN == serviceRN && l.localRN == remoteRN && !l.accepted;
    });
    if (it == links_.end()) {
        say(c->label() + ": no connection request " + router_hex(static_cast<uint32_t>(remoteRN)) + " -> " +
            router_hex(static_cast<uint32_t>(serviceRN)) + " waits for an answer");
        // The plug-in keeps a connection that has no other end: end it.
        if (accept) {
            sendEvent(c, "ConnectionDroppedEvent",
                      sig_record("", {sig_int("serviceRN", static_cast<uint32_t>(serviceRN)),
                                      sig_int("remoteRN", static_cast<uint32_t>(remoteRN))}));
        }
        return;
    }
    Conn* requester = connById(it->requester);
    if (!accept) {
        // Copied because erasing ends the life of *it, while the refusal below still needs the
        // service name, number and cookie.
        const Link link = *it;
        links_.erase(it);
        rnOwner_.erase(link.localRN);
        if (requester && !requester->dead) {
            replyRefused(requester, link.service, link.localRN, link.cookie, true, "the service refused the connection");
        }
        return;
    }
    it->accepted = true;
    if (!requester || requester->dead) return;
    if (requester->bridge) {
        say(requester->label() + " connected to service \"" + it->service + "\"");
        // What the bridge received before the service accepted was kept in held. It now goes to
        // the provider's queue, and the swap leaves held empty so the bytes are not sent twice.
        std::vector<uint8_t> held;
        held.swap(requester->held);
        if (!held.empty()) queueBytes(c, held.data(), held.size());
        return;
    }
    replyAccepted(requester, *it);
}

void RouterSim::replyAccepted(Conn* requester, const Link& link) {
    sendEvent(requester, "ConnectionReplyEvent",
              sig_record("", {sig_text("serviceName", link.service), sig_int("localRN", static_cast<uint32_t>(link.localRN)),
                              sig_int("wasFound", 1), sig_int("is_shared_object", 0), sig_int("wasAccepted", 1),
                              sig_int("serviceRN", static_cast<uint32_t>(link.serviceRN)),
                              sig_int("plugin_id", static_cast<uint32_t>(link.provider)), sig_int("plugin_pid", 0),
                              null_text("shared_object_name"), sig_int("client_cookie", static_cast<uint32_t>(link.cookie)),
                              null_text("error_msg")}));
}

// The numbers are given as the caller sees them, its own end first. For a link with localRN 7 and
// serviceRN 3 the requester sends 7, 3 and the provider sends 3, 7; the two tests accept either
// view.
void RouterSim::dropLink(Conn* c, int32_t localRN, int32_t remoteRN) {
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        const bool asRequester = it->requester == c->id && it->localRN == localRN && it->serviceRN == remoteRN;
        const bool asProvider = it->provider == c->id && it->serviceRN == localRN && it->localRN == remoteRN;
        if (!asRequester && !asProvider) continue;
        // The link is copied and taken out before the other end is told, since that can drop a
        // whole connection and should not meet this link again. The iterator is dead after the
        // erase, so the loop must return.
        const Link link = *it;
        links_.erase(it);
        connectionDropped(link, asRequester);
        return;
    }
    say(c->label() + ": no connection " + router_hex(static_cast<uint32_t>(localRN)) + " -> " +
        router_hex(static_cast<uint32_t>(remoteRN)) + " to drop");
}

// Tells the end that is left, after the caller has taken the link out of links_. requesterWent
// says which end caused it. Only the requester's number is freed: the service keeps its own and
// can take further clients.
void RouterSim::connectionDropped(const Link& link, bool requesterWent) {
    rnOwner_.erase(link.localRN);
    Conn* other = connById(requesterWent ? link.provider : link.requester);
    if (!other || other->dead) return;
    // A provider with offered set has one client at a time and is sent no event; the end of its
    // connection stands for the end of the link.
    if (requesterWent && other->offered) {
        dropConn(other, "its client dropped the service connection");
        return;
    }
    // This is sent whether or not the provider had accepted, so it also cancels a request that is
    // still waiting. If the provider accepts afterwards, accepted() finds no link and sends the
    // same event again.
    if (requesterWent) {
        sendEvent(other, "ConnectionDroppedEvent",
                  sig_record("", {sig_int("serviceRN", static_cast<uint32_t>(link.serviceRN)),
                                  sig_int("remoteRN", static_cast<uint32_t>(link.localRN))}));
        return;
    }
    // The requester is still waiting for its first answer, so it gets a refusal with wasFound set
    // to 1 and not a notice about a connection it never had.
    if (!link.accepted) {
        replyRefused(other, link.service, link.localRN, link.cookie, true, "the providing plug-in went away");
    } else if (other->bridge) {
        dropConn(other, "the service connection was dropped");
    } else {
        // The field serviceRN holds the receiver's own end, whichever side that is. For localRN 7
        // and serviceRN 3 the requester gets serviceRN 7 and remoteRN 3, the reverse of what a
        // provider is sent above.
        sendEvent(other, "ConnectionDroppedEvent",
                  sig_record("", {sig_int("serviceRN", static_cast<uint32_t>(link.localRN)),
                                  sig_int("remoteRN", static_cast<uint32_t>(link.serviceRN))}));
    }
}
