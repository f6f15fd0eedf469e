// The least a process between a front end and the model daemon must do
// for a group halt, the floor of the freeze-session benchmark: it connects
// to the front end at 127.0.0.1:FE_PORT as a debug server does (the same
// protocol, negotiated the same way) and to a model daemon at
// 127.0.0.1:DAEMON_PORT whose cores keep together, loads each ELF given
// onto its core (core 0 first) and sets each core at the program's
// "tight_loop". Then it answers the front end's group actions on the group
// "All" and nothing else:
// - a halt makes the daemon exchanges that the server makes for it (a look
//   at the first core, the halt, a look at every core to take its stop),
//   then sends the push that the server sends (each core's thread status
//   "Halted(serial=N)") and the reply (result 1);
// - a resume runs the cores (one run, which the daemon applies to all)
//   and pushes "Running" the same way;
// - a status check answers the status pushed last, without the daemon.
// It ends when the front end closes the connection, or when it cannot
// connect within 10 s.
//
// Usage: bench-freeze-floor FE_PORT DAEMON_PORT ELF...
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "elfimage/elf_image.h"
#include "fe_session.h"
#include "protocols/DBServ1_tables.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket.h"
#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"
#include "tcserv/tcs_entity.h"
#include "tools/modeld/modeld_client.h"

namespace {

constexpr int32_t kConnectMs = 10000;
constexpr uint32_t kHalted = 2;

int fail(const std::string& why) {
    std::fprintf(stderr, "bench-freeze-floor: %s\n", why.c_str());
    return 1;
}

const Signature& signature(const ProtocolMessageEntry* table, size_t count, const std::string& name) {
    static std::map<std::string, Signature> parsed;
    auto it = parsed.find(name);
    if (it != parsed.end()) return it->second;
    Signature& sig = parsed[name];
    for (size_t i = 0; i < count; ++i) {
        if (name == table[i].name) sig_parse(table[i].signature, &sig, nullptr);
    }
    return sig;
}

const Signature& to_server(const std::string& name) {
    return signature(DBServ1_receive_table, std::size(DBServ1_receive_table), name);
}

uint32_t push_flags() {
    for (const ProtocolMessageEntry& m : DBServ1_send_table) {
        if (std::string(m.name) == "Push") return m.flags;
    }
    return 0;
}

class Floor {
public:
    Floor(uint32_t cores, modeld_test::Client& daemon) : cores_(cores), daemon_(daemon), peer_(vocabulary(), 1, 2) {}

    bool connect(int32_t port) {
        if (!peer_.connect("127.0.0.1", port)) return false;
        // The push and the reply go out at once, one after the other, as
        // the server sends them.
        os_tcp_set_nodelay(peer_.socket());
        peer_.onMessage("ActOnGroup", [this](StpPeerFields& request, StpPeerFields* reply) { act(request, reply); });
        peer_.onMessage("CheckStatus", [this](StpPeerFields& request, StpPeerFields* reply) { check(request, reply); });
        peer_.start();
        return peer_.sendNegotiate() && peer_.awaitNegotiate(kConnectMs);
    }
    bool alive() { return peer_.alive(); }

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
        const SigValue in = sig_read(to_server("ActOnGroup").request, request);
        bool ok = false;
        std::string status;
        if (in.numberAt("type") == 1) {
            uint32_t state = 0, stop = 0, events = 0;
            ok = daemon_.status(0, &state, &stop, &events) == 0 && daemon_.halt(0) == 0;
            for (uint32_t core = 0; ok && core < cores_; ++core) {
                ok = daemon_.status(core, &state, &stop, &events) == 0 && state == kHalted;
            }
            status = "Halted";
            code_ = StatHalted;
        } else if (in.numberAt("type") == 0) {
            ok = daemon_.run(0) == 0;
            status = "Running";
            code_ = StatRunning;
        }
        if (ok) push(status);
        if (reply) sig_write(to_server("ActOnGroup").reply, sig_record("", {sig_int("result", ok ? 1 : 0)}), *reply);
    }

    void check(StpPeerFields&, StpPeerFields* reply) {
        if (!reply) return;
        const SigValue out = sig_record("", {sig_int("result", code_), sig_record("xtra", {sig_int("which", code_)})});
        sig_write(to_server("CheckStatus").reply, out, *reply);
    }

    // One entity per core's thread, with its status text, as the server
    // pushes a group's change.
    void push(const std::string& status) {
        static const Signature sig = [] {
            Signature s;
            for (const ProtocolMessageEntry& m : DBServ1_send_table) {
                if (std::string(m.name) == "Push") sig_parse(m.signature, &s, nullptr);
            }
            return s;
        }();
        std::vector<SigValue> entities;
        for (uint32_t pid = 1; pid <= cores_; ++pid) {
            const std::string text = status + "(serial=" + std::to_string(++serial_) + ")";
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
        peer_.send("Push", push_flags(), [&](StpPeerFields& f) { sig_write(sig.request, array, f); });
    }

    const uint32_t cores_;
    modeld_test::Client& daemon_;
    StpTestPeer peer_;
    uint64_t serial_ = 0;
    int32_t code_ = StatHalted;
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
        const uint64_t loop = image.symbol("tight_loop") & ~uint64_t{1};
        if (!daemon.write_named(core, core == 0 ? "R15" : "PC", loop)) return fail("cannot place the core");
    }
    Floor floor(cores, daemon);
    if (!floor.connect(std::atoi(argv[1]))) return fail("the front end did not negotiate");
    while (floor.alive()) os_sleep_ms(100);
    return 0;
}
