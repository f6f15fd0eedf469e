// The least a process between a front end and the model daemon must do
// for a group halt, the floor of the freeze-session benchmark: it connects
// to the front end at 127.0.0.1:FE_PORT as a debug server does (the same
// protocol, negotiated the same way) and to a model daemon at
// 127.0.0.1:DAEMON_PORT whose cores keep together, loads each ELF given
// onto its core (core 0 first) and sets each core at the program's
// "idle_loop", where it waits for an interrupt. Then it answers the front
// end's group actions on the group "All" and nothing else:
// - a halt makes the daemon exchanges that the server makes for it (a look
//   at the first core, the halt, a look at every core to take its stop),
//   then sends the push that the server sends (each core's thread status
//   "Halted(serial=N)") and the reply (result 1);
// - a resume runs the cores (one run, which the daemon applies to all)
//   and pushes "Running" the same way; once the reply is out, it looks at
//   every core as often as the server does at the cores it has resumed
//   before their halt (five times each);
// - a status check answers the status pushed last, without the daemon.
// Each part is done in its leanest form, so that the floor is one: the
// daemon exchanges are one send and one blocking receive of the reply's
// known size each, and each action's push is encoded ahead, while the
// front end reads the previous reply (only its send is on the timed path).
// Like the server, it is one thread that waits on the front end's socket
// and answers on that same thread: a reader thread handing requests to
// another would pay a wake-up more than the server does, which under load
// can cost more than the server's own work, and the floor would be none.
// It ends when the front end closes the connection, or when it cannot
// connect within 10 s.
//
// Usage: bench-freeze-floor FE_PORT DAEMON_PORT ELF...
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "elfimage/elf_image.h"
#include "fe_session.h"
#include "protocols/DBServ1_tables.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"
#include "tcserv/tcs_entity.h"
#include "tools/modeld/modeld_client.h"

namespace {

constexpr int32_t kConnectMs = 10000;
constexpr uint32_t kHalted = 2;
// The server's looks at both resumed cores between the resume and the
// group halt's own look: five of each core in the iterations logged.
constexpr int kLooksAfterResume = 5;

int fail(const std::string& why) {
    std::fprintf(stderr, "bench-freeze-floor: %s\n", why.c_str());
    return 1;
}

uint32_t push_flags() {
    for (const ProtocolMessageEntry& m : DBServ1_send_table) {
        if (std::string(m.name) == "Push") return m.flags;
    }
    return 0;
}

// The daemon exchanges of a group halt and resume, made as lean as they
// can be: each request one send, its reply read whole by one blocking
// receive of its known size.
class DaemonLink {
public:
    bool connect(uint16_t port) {
        fd_ = os_tcp_connect("127.0.0.1", port);
        if (fd_ < 0) return false;
        os_tcp_set_nodelay(fd_);
        return os_set_receive_timeout(fd_, kConnectMs) == 0;
    }
    ~DaemonLink() {
        if (fd_ >= 0) os_close(fd_);
    }
    // Run state of the core (1 running, 2 halted), or 0 when the look failed.
    uint32_t state(uint32_t core) {
        uint8_t reply[23];
        if (!exchange(64, core, true, reply, sizeof reply)) return 0;
        return word(reply + 11);
    }
    bool halt(uint32_t core) {
        uint8_t reply[11];
        return exchange(36, core, false, reply, sizeof reply);
    }
    bool run(uint32_t core) {
        uint8_t reply[11];
        return exchange(34, core, false, reply, sizeof reply);
    }

private:
    static uint32_t word(const uint8_t* at) {
        return at[0] | (at[1] << 8) | (at[2] << 16) | (uint32_t{at[3]} << 24);
    }
    static void put(uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // A frame of the command and the core (and a zero word for a status
    // look); the reply must be of the size given, with status 0.
    bool exchange(uint32_t command, uint32_t core, bool extra, uint8_t* reply, size_t size) {
        uint8_t frame[17] = {1};
        const uint32_t length = extra ? 12 : 8;
        put(frame + 1, length);
        put(frame + 5, command);
        put(frame + 9, core);
        if (os_tcp_send_all(fd_, frame, 5 + length) != static_cast<int64_t>(5 + length)) return false;
        if (os_tcp_recv_all(fd_, reply, size) != static_cast<int64_t>(size)) return false;
        return reply[0] == 1 && word(reply + 1) == size - 5 && reply[5] == 0;
    }

    int fd_ = -1;
};

class Floor {
public:
    Floor(uint32_t cores, DaemonLink& daemon) : cores_(cores), daemon_(daemon), peer_(vocabulary(), 1, 2) {}

    bool connect(int32_t port) {
        if (!peer_.connect("127.0.0.1", port)) return false;
        // The push and the reply go out at once, one after the other, as
        // the server sends them.
        os_tcp_set_nodelay(peer_.socket());
        peer_.onMessage("ActOnGroup", [this](StpPeerFields& request, StpPeerFields* reply) { act(request, reply); });
        peer_.onMessage("CheckStatus", [this](StpPeerFields& request, StpPeerFields* reply) { check(request, reply); });
        // The negotiation alone goes through the peer's reader thread;
        // once it is done, this thread reads and answers everything.
        peer_.start();
        if (!peer_.sendNegotiate() || !peer_.awaitNegotiate(kConnectMs)) return false;
        peer_.readOnCallerThread();
        return true;
    }
    // Answers the front end on this thread until it closes the connection.
    // After a resume's reply it looks at the cores as the server does at
    // the cores it has resumed, so that its daemon has served the same
    // exchanges as the server's when the halt comes.
    void serve() {
        while (peer_.alive()) {
            peer_.awaitHandled([this] { return resumed_; }, kConnectMs);
            if (!resumed_) continue;
            resumed_ = false;
            for (int look = 0; look < kLooksAfterResume; ++look) {
                for (uint32_t core = 0; core < cores_; ++core) daemon_.state(core);
            }
        }
    }

private:
    static StpPeerVocabulary vocabulary() {
        StpPeerVocabulary v = FeSession::vocabulary();  // the same field names
        v.role = "target";
        v.versionStamp = "freeze floor";
        v.messages.clear();
        int32_t id = 0;
        for (const ProtocolMessageEntry& m : DBServ1_receive_table) v.messages.push_back({m.name, id++, m.flags, m.signature});
        return v;
    }

    void act(StpPeerFields& request, StpPeerFields* reply) {
        const int32_t type = request.getInt32("type");
        if (!next_[0]) prepare();
        bool ok = false;
        if (type == 1) {
            ok = daemon_.state(0) != 0 && daemon_.halt(0);
            for (uint32_t core = 0; ok && core < cores_; ++core) ok = daemon_.state(core) == kHalted;
            code_ = StatHalted;
        } else if (type == 0) {
            ok = daemon_.run(0);
            resumed_ = ok;
            code_ = StatRunning;
        }
        if (ok && (type == 0 || type == 1)) {
            peer_.sendMessage(next_[type].get());
            serial_ += cores_;
        }
        if (reply) reply->putInt32("result", ok ? 1 : 0);
        // The next pushes are made ready now, while the front end reads
        // these: a lean server has its push's form at hand.
        prepare();
    }

    void check(StpPeerFields&, StpPeerFields* reply) {
        if (!reply) return;
        reply->putInt32("result", code_);
        const int32_t mark = reply->beginRecord("xtra");
        reply->putInt32("which", code_);
        reply->end(mark);
    }

    // The next push of each action (0 resume, 1 halt): one entity per
    // core's thread, with its status text, as the server pushes a group's
    // change.
    void prepare() {
        next_[0] = compose("Running");
        next_[1] = compose("Halted");
    }
    std::unique_ptr<STPMessage> compose(const std::string& status) {
        static const Signature sig = [] {
            Signature s;
            for (const ProtocolMessageEntry& m : DBServ1_send_table) {
                if (std::string(m.name) == "Push") sig_parse(m.signature, &s, nullptr);
            }
            return s;
        }();
        std::vector<SigValue> entities;
        uint64_t serial = serial_;
        for (uint32_t pid = 1; pid <= cores_; ++pid) {
            const std::string text = status + "(serial=" + std::to_string(++serial) + ")";
            entities.push_back(sig_record(
                "", {sig_tcs_id("tcs_id", pid, TCS_ENTITY_TYPE_THREAD, 0),
                     sig_tcs_id("parent_tcs_id", pid, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0), sig_int("update", 1),
                     sig_int("death", 0), sig_int("num_bool_items", 0), sig_list("bool_items", {}),
                     sig_int("num_uint32_items", 0), sig_list("uint32_items", {}), sig_int("num_string_items", 1),
                     sig_list("string_items",
                              {sig_record("", {sig_text("name", "THR_StatusStr"), sig_text("value", text)})}),
                     sig_int("num_tcs_id_items", 0), sig_list("tcs_id_items", {}), sig_int("num_uint64_items", 0),
                     sig_list("uint64_items", {})}));
        }
        const SigValue array = sig_record(
            "", {sig_record("entity_array", {sig_int("count", cores_), sig_list("entities", std::move(entities))})});
        return peer_.compose("Push", push_flags(), [&](StpPeerFields& f) { sig_write(sig.request, array, f); });
    }

    const uint32_t cores_;
    DaemonLink& daemon_;
    StpTestPeer peer_;
    uint64_t serial_ = 0;
    bool resumed_ = false;  // a resume answered, its looks not yet made
    int32_t code_ = StatHalted;
    std::unique_ptr<STPMessage> next_[2];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: bench-freeze-floor FE_PORT DAEMON_PORT ELF...");
    modeld_test::Client daemon;
    if (!daemon.connect(static_cast<uint16_t>(std::atoi(argv[2])))) return fail("cannot reach the daemon");
    const uint32_t cores = static_cast<uint32_t>(argc - 3);
    for (uint32_t core = 0; core < cores; ++core) {
        ElfImage image;
        std::string error;
        if (!elf_load_file(argv[3 + core], &image, &error) || !daemon.load_elf(0, image)) return fail(error);
        // Each core in its program's loop, as the server's cores are.
        const uint64_t loop = image.symbol("idle_loop") & ~uint64_t{1};
        if (!daemon.write_named(core, core == 0 ? "R15" : "PC", loop)) return fail("cannot place the core");
    }
    daemon.close();
    DaemonLink link;
    if (!link.connect(static_cast<uint16_t>(std::atoi(argv[2])))) return fail("cannot reach the daemon");
    Floor floor(cores, link);
    if (!floor.connect(std::atoi(argv[1]))) return fail("the front end did not negotiate");
    floor.serve();
    return 0;
}
