/*
 * Plays the trace server's end of a TraceServ1 connection on top of StpTestPeer. The protocol
 * tables are parsed once into signatures, which drive the encoding and decoding of messages in
 * both directions. listen makes the peer, accept installs the handlers and starts its reader, and
 * only then can send and awaitReply do their work. The handlers run on the reader thread and
 * append to seen_, which received and count read from the caller's thread, so mutex_ guards it.
 * Shared-memory segments live apart from the connection, until the destructor.
 */
#include "traceserver_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "protocols/TraceServ1_tables.h"
#include "shared/os/os_io.h"
#include "shared/os/os_shm.h"

namespace {

// The one table flag that send passes on; the other bits are masked off.
constexpr uint32_t kCall = 0x1;
constexpr int32_t kPollMs = 10;

// Parsed signatures by message name, split by direction.
struct Tables {
    std::map<std::string, Signature> toServer;    // the messages the simulator sends
    std::map<std::string, uint32_t> toServerFlags;
    std::map<std::string, Signature> fromServer;  // the messages the server sends
};

const Tables& tables() {
    // Initialised once even when two threads arrive together, and constant afterwards, so the
    // caller and the reader thread use it without a lock.
    static const Tables t = [] {
        Tables built;
        // The tables are named from the debug server's side: what it receives is what the
        // simulator sends.
        for (const ProtocolMessageEntry& m : TraceServ1_receive_table) {
            sig_parse(m.signature, &built.toServer[m.name], nullptr);
            built.toServerFlags[m.name] = m.flags;
        }
        for (const ProtocolMessageEntry& m : TraceServ1_send_table) {
            sig_parse(m.signature, &built.fromServer[m.name], nullptr);
        }
        return built;
    }();
    return t;
}

// Goes down through nested members; an unnamed element adds nothing itself, but its members are
// still visited. The set drops duplicates and sorts.
void collect_names(const std::vector<SigElement>& elements, std::set<std::string>* names) {
    for (const SigElement& e : elements) {
        if (!e.name.empty()) names->insert(e.name);
        collect_names(e.members, names);
    }
}

std::string segment_name(uint32_t key) {
    char name[32];
    std::snprintf(name, sizeof name, "/QMK_%u", key);
    return name;
}

}  // namespace

// A field's id is its place among the sorted names, a message's id its row in the send table, from
// 0. Only that table fills messages, because a vocabulary lists what its own side receives.
StpPeerVocabulary TraceServerSim::vocabulary() {
    StpPeerVocabulary v;
    v.role = "traceserver";
    v.versionStamp = "traceserver-sim";
    std::set<std::string> names;
    for (const auto* table : {&tables().toServer, &tables().fromServer}) {
        for (const auto& [name, sig] : *table) {
            collect_names(sig.request, &names);
            collect_names(sig.reply, &names);
        }
    }
    v.fields.assign(names.begin(), names.end());
    int32_t id = 0;
    for (const ProtocolMessageEntry& m : TraceServ1_send_table) v.messages.push_back({m.name, id++, m.flags, m.signature});
    return v;
}

TraceServerSim::TraceServerSim(TraceServerSimOptions options) : options_(options) {}

TraceServerSim::~TraceServerSim() {
    // Comes before the members are destroyed: seen_ and mutex_, which the handlers use, are
    // declared after peer_ and so go before it.
    close();
    for (const Segment& s : segments_) {
        os_shm_unmap(s.view, s.size);
        os_shm_remove(segment_name(s.key).c_str());
    }
}

int32_t TraceServerSim::listen() {
    peer_ = std::make_unique<StpTestPeer>(vocabulary(), 2, 1);
    return peer_->listen();
}

// Fails at once without a prior listen. ms bounds the connection and the negotiation separately,
// so the call can take about twice as long.
bool TraceServerSim::accept(int32_t ms) {
    if (!peer_ || !peer_->accept(ms)) return false;
    for (const ProtocolMessageEntry& m : TraceServ1_send_table) {
        // A copy for the handler to capture, since it outlives this loop.
        const std::string name = m.name;
        peer_->onMessage(name, [this, name](StpPeerFields& request, StpPeerFields* reply) {
            const Signature& sig = tables().fromServer.at(name);
            SigValue in = sig_read(sig.request, request, name);
            // Null for a one-way message, which is then just recorded.
            if (reply) {
                SigValue out = sig_record("", {});
                if (name == "TraceRegisterTraceable") {
                    out.members = {sig_int("result", 1), sig_int("supports_generic_config", options_.supportsGenericConfig)};
                } else if (name == "TraceCreateSynchronizer") {
                    out.members = {sig_int("id", options_.synchronizerId)};
                } else if (name == "TraceSetSynchronizer" || name == "TraceUtdlError") {
                    out.members = {sig_int("result", 1)};
                }
                sig_write(sig.reply, out, *reply);
            }
            // The reply leaves after the callback, so a request is already in seen_ when the
            // server gets its answer.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({name, std::move(in)});
        });
    }
    // Off by default in the peer; it has to be set before the reader starts, as the server's
    // negotiation may already be on its way.
    peer_->setAnswerNegotiate(true);
    peer_->start();
    return peer_->awaitNegotiate(ms);
}

void TraceServerSim::close() {
    if (peer_) peer_->close();
}

bool TraceServerSim::alive() { return peer_ && peer_->alive(); }

int32_t TraceServerSim::send(const std::string& message, const SigValue& fields) {
    auto sig = tables().toServer.find(message);
    if (!peer_ || sig == tables().toServer.end()) return 0;
    const uint32_t flags = tables().toServerFlags.at(message) & kCall;
    return peer_->send(message, flags, [&](StpPeerFields& f) { sig_write(sig->second.request, fields, f); });
}

bool TraceServerSim::awaitReply(const std::string& message, int32_t serial, int32_t ms, SigValue* reply,
                                const std::function<void()>& poll) {
    auto sig = tables().toServer.find(message);
    if (!peer_ || !serial || sig == tables().toServer.end()) return false;
    std::unique_ptr<STPMessage> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Without poll each look waits up to 10 ms, so ms = 25 takes about three looks. With poll the
    // look does not wait, so poll runs again at once. With ms 0 there is no look at all.
    while (!answer && std::chrono::steady_clock::now() < deadline) {
        if (poll) poll();
        answer = peer_->awaitReply(serial, poll ? 0 : kPollMs);
    }
    if (!answer) return false;
    StpPeerFields f(peer_.get(), answer.get());
    *reply = sig_read(sig->second.reply, f, message);
    return true;
}

std::vector<TraceServerSim::Seen> TraceServerSim::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

int32_t TraceServerSim::count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.name == message; }));
}

// The low half of a key is the process id's low 16 bits; the high half is 0x8000 plus the counter.
// Process id 0x1234 and counter 1 give 0x80011234, named "/QMK_2147553844".
bool TraceServerSim::createSegment(uint32_t* key, uint32_t size, uint8_t fill) {
    // Keys from this process's id and a counter, as the trace server makes
    // them; a key in use is skipped.
    static uint32_t counter = 0;
    const uint32_t base = static_cast<uint32_t>(os_getpid()) & 0xffff;
    for (int tries = 0; tries < 0x10000; ++tries) {
        const uint32_t candidate = base | (0x8000u + (++counter & 0x7fff)) << 16;
        const int fd = os_shm_create(segment_name(candidate).c_str(), size);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        void* view = os_shm_map(fd, size, false);
        // The mapping stays valid without the descriptor.
        os_close(fd);
        if (!view) {
            // Not yet in segments_, so the destructor would not remove it.
            os_shm_remove(segment_name(candidate).c_str());
            return false;
        }
        std::memset(view, fill, size);
        segments_.push_back({candidate, view, size});
        *key = candidate;
        return true;
    }
    return false;
}

std::vector<uint8_t> TraceServerSim::segmentBytes(uint32_t key, uint32_t offset, uint32_t count) {
    for (const Segment& s : segments_) {
        // Testing offset first keeps the subtraction from wrapping. With size 0x200000 and offset
        // 0x1ffff8, 8 bytes are left, so a count of 16 gives an empty result.
        if (s.key != key || offset > s.size || count > s.size - offset) continue;
        const auto* bytes = static_cast<const uint8_t*>(s.view) + offset;
        return std::vector<uint8_t>(bytes, bytes + count);
    }
    return {};
}
