// The whole server in the path: requests from a front end (fe-sim's
// session, in this process) through a dbserv process to modeld-sim,
// against the same requests sent straight to a second modeld-sim by the
// wire client, in one run. Counters: "through_us" and "straight_us" per
// request and their "ratio" (goals: at most 1.6 for a register read and a
// 4-byte block read; for 64 KiB blocks "straight_per_through", the
// throughput ratio, at least 0.8). The floor of one process in between is
// measured alongside: the same wire client's requests through a bare byte
// relay (a child process that polls and forwards, parsing nothing) to a
// third modeld-sim, "relay_us", with "relay_ratio" (relay over straight,
// like "ratio") and "straight_per_relay". A single step's round trip
// through the server is measured on its own, and the CPU time a
// connected, idle server takes over 10 s ("idle_cpu_percent" of one core,
// goal under 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "e2e_process.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "shared/gen_memory.h"
#include "stppeer/stp_peer_signature.h"
#include "tools/modeld/modeld_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPid = 1;
constexpr uint64_t kBlockAddress = 0x110000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "through-server bench: %s\n", why.c_str());
    std::exit(1);
}

SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }
SigValue no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }

// A daemon and a server with the front end connected, the demo program
// loaded on the R5 and stopped at main; a second daemon for the straight
// requests, held by this process's wire client; a third behind the relay,
// on a second connection of the wire client.
struct Setup {
    modeld_test::StandIn behind;
    modeld_test::StandIn straight;
    modeld_test::StandIn relayed;
    std::unique_ptr<FeSession> fe;
    E2eProcess server;
    E2eProcess relay;
    // The wire client's connection to the relay while it is not in use.
    int relayLink = -1;

    Setup() {
        std::string error;
        for (modeld_test::StandIn* daemon : {&behind, &straight, &relayed}) {
            if (!daemon->start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"}, &error)) abandon(error);
        }
        if (!relay.start(DBS_BENCH_RELAY, {std::to_string(relayed.port())})) abandon("cannot start the relay");
        const int32_t relayPort = relay.listeningPort(10000);
        if (relayPort <= 0) abandon("the relay did not listen:\n" + relay.output());
        FeOptions options;
        options.timeoutMs = 10000;
        options.acceptMs = 10000;
        fe = std::make_unique<FeSession>(options, [](const std::string&) {});
        const int32_t port = fe->listen();
        if (port <= 0) abandon("fe-sim cannot listen");
        if (!server.start(e2e_program("src/app/dbserv"),
                          {"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(behind.port())})) {
            abandon("cannot start dbserv");
        }
        if (!fe->accept()) abandon("dbserv did not connect:\n" + server.output());
        std::vector<FeCommand> commands;
        if (!fe_parse_commands("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; break main; run; wait 5000",
                               &commands, &error)) {
            abandon(error);
        }
        if (fe->runAll(commands) != 0) abandon("the session did not reach main");
        // Like the wire client, the front end now waits for its replies on
        // the requesting thread.
        fe->readRepliesInline();
        cadi_link_init();
        // The client's one connection is cadi_socket: the relay's is
        // opened first and kept aside, to be swapped in for its requests.
        cadi_options.reply_phase_ms = 10000;
        if (cadi_connect(("127.0.0.1:" + std::to_string(relayPort)).c_str()) != 0) {
            abandon("no wire client to the relay");
        }
        relayLink = cadi_socket;
        cadi_socket = -1;
        if (cadi_connect(("127.0.0.1:" + std::to_string(straight.port())).c_str()) != 0) abandon("no wire client");
    }
    ~Setup() {
        cadi_disconnect();
        cadi_socket = relayLink;
        cadi_disconnect();
        // The relay ends when its client has gone.
        relay.wait(5000);
        std::vector<FeCommand> commands;
        std::string error;
        if (fe_parse_commands("quit", &commands, &error)) fe->runAll(commands);
        server.wait(5000);
    }

    // A failure on the way up: every process started so far is ended
    // before the bench exits (the half-made object is never destroyed).
    [[noreturn]] void abandon(const std::string& why) {
        relay.kill();
        server.kill();
        for (modeld_test::StandIn* daemon : {&behind, &straight, &relayed}) daemon->stop();
        fail(why);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// A wire client request on the connection to the relay.
template <class Request>
bool via_relay(Request request) {
    Setup& s = setup();
    std::swap(cadi_socket, s.relayLink);
    const bool ok = request();
    std::swap(cadi_socket, s.relayLink);
    return ok;
}

bool through(const char* message, const SigValue& request) {
    SigValue reply;
    return setup().fe->request(message, request, &reply) == FeResult::Ok && reply.numberAt("result") == 1;
}

// The three forms alternately, so that all see the same machine load; the
// relayed form is the straight request on the relay's connection.
template <class Through, class Straight>
void compare(benchmark::State& state, Through via_server, Straight direct) {
    Clock::duration t_through{}, t_straight{}, t_relay{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        if (!via_server()) {
            state.SkipWithError("request through the server failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        if (!direct()) {
            state.SkipWithError("straight request failed");
            return;
        }
        const Clock::time_point t2 = Clock::now();
        if (!via_relay(direct)) {
            state.SkipWithError("request through the relay failed");
            return;
        }
        t_through += t1 - t0;
        t_straight += t2 - t1;
        t_relay += Clock::now() - t2;
    }
    const double a = std::chrono::duration<double, std::micro>(t_through).count();
    const double b = std::chrono::duration<double, std::micro>(t_straight).count();
    const double c = std::chrono::duration<double, std::micro>(t_relay).count();
    const double n = static_cast<double>(state.iterations());
    state.counters["through_us"] = a / n;
    state.counters["straight_us"] = b / n;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    state.counters["straight_per_through"] = a > 0 ? b / a : 0;
    state.counters["relay_us"] = c / n;
    state.counters["relay_ratio"] = b > 0 ? c / b : 0;
    state.counters["straight_per_relay"] = c > 0 ? b / c : 0;
}

void BM_ReadRegister(benchmark::State& state) {
    setup();
    const SigValue request = fields({sig_int("pid", kPid), no_id(), sig_int("regNum", 15)});
    compare(
        state, [&] { return through("ReadRegister", request); },
        [] {
            uint64_t value = 0;
            uint32_t count = 1;
            return cadi_reg_read(0, 0, 15, &count, &value) == 0;
        });
}
BENCHMARK(BM_ReadRegister);

void read_block(benchmark::State& state, uint32_t bytes) {
    setup();
    std::vector<uint8_t> buffer(bytes);
    const SigValue request = fields({sig_int("pid", kPid), no_id(), sig_int("space", 0),
                                     sig_words64("start", kBlockAddress), sig_int("count", bytes), sig_int("size", 1)});
    // Both clients read the block into the caller's buffer.
    const auto via_server = [&] {
        uint32_t result = 0;
        int32_t count = -1;
        const FeResult r = setup().fe->request("ReadBlock", request, [&](StpPeerFields& f) {
            result = static_cast<uint32_t>(f.getInt32("result"));
            const uint64_t saved = f.enter("data");
            count = f.getInt32("count");
            f.message()->getArray(f.remoteId("data"), buffer.data(), static_cast<int32_t>(bytes), 1);
            f.leave(saved);
        });
        return r == FeResult::Ok && result == 1 && count == static_cast<int32_t>(bytes);
    };
    compare(state, via_server, [&] { return cadi_mem_read(0, 1, kBlockAddress, bytes, 1, buffer.data()) == 0; });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bytes);
}

void BM_ReadBlock4(benchmark::State& state) { read_block(state, 4); }
BENCHMARK(BM_ReadBlock4);

void BM_ReadBlock64K(benchmark::State& state) { read_block(state, 64 * 1024); }
BENCHMARK(BM_ReadBlock64K);

void BM_SingleStep(benchmark::State& state) {
    setup();
    const SigValue request = fields({sig_int("pid", kPid), sig_int("space", 0), sig_words64("addr", 1),
                                     sig_int("type", 0), sig_int("flags", 0)});
    for (auto _ : state) {
        SigValue reply;
        if (setup().fe->request("DoSingleStep", request, &reply) != FeResult::Ok) {
            state.SkipWithError("step failed");
            return;
        }
    }
}
BENCHMARK(BM_SingleStep)->Iterations(200);

// User plus system time of the process in clock ticks, from the kernel's
// account of it.
double cpu_ticks(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return utime + stime;
}

void BM_IdleServerCpu(benchmark::State& state) {
    Setup& s = setup();
    const int32_t pid = s.server.pid();
    for (auto _ : state) {
        const double before = cpu_ticks(pid);
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double ticks = cpu_ticks(pid) - before;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // The kernel counts 100 ticks a second on Linux.
        state.counters["idle_cpu_percent"] = before < 0 ? -1 : 100.0 * (ticks / 100.0) / seconds;
    }
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
