// The back end's cost on top of the daemon round trip: a register read and
// a 4 KiB block read through a core of the server, against the same
// request sent straight to modeld-sim by the wire client, in one run. The
// "ratio" counter is back-end time over direct time (goal: at most 1.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "shared/gen_string.h"
#include "tools/modeld/modeld_client.h"

namespace {

constexpr uint32_t kBlockAddress = 0x100000;

// One stand-in and one server with one 32-bit core for the whole run.
struct Session {
    modeld_test::StandIn stand_in;
    dbserv_simbridge* server = nullptr;
    dbcpu_simbridge* core = nullptr;
    Session() {
        std::string error;
        if (!stand_in.start({"--cores", "ARM_Cortex-R5"}, &error)) fail(error.c_str());
        server = static_cast<dbserv_simbridge*>(create_simbridge_server());
        g_dbserv = server;
        if (server->declare_options(0, nullptr, nullptr) != dberr_none) fail("cannot declare the options");
        server->connection_string = gen_strdup(("127.0.0.1:" + std::to_string(stand_in.port())).c_str());
        if (server->connect_target() != dberr_none || server->init_cores() != dberr_none) {
            fail("cannot connect the server");
        }
        core = dynamic_cast<dbcpu_simbridge*>(server->core_list);
        if (!core) fail("no core");
    }
    ~Session() {
        static_cast<void>(server->disconnect());  // the session ends either way
        delete server;
        g_dbserv = nullptr;
    }
    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "simbridge bench: %s\n", why);
        std::exit(1);
    }
};

Session& session() {
    static Session s;
    return s;
}

using Clock = std::chrono::steady_clock;

// Runs both forms alternately, so that both see the same machine load,
// and reports their times and the ratio.
template <class Backend, class Direct>
void compare(benchmark::State& state, Backend backend, Direct direct) {
    Clock::duration through = {}, straight = {};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        if (!backend()) {
            state.SkipWithError("back-end request failed");
            return;
        }
        Clock::time_point t1 = Clock::now();
        if (!direct()) {
            state.SkipWithError("direct request failed");
            return;
        }
        Clock::time_point t2 = Clock::now();
        through += t1 - t0;
        straight += t2 - t1;
    }
    double b = std::chrono::duration<double, std::micro>(through).count();
    double d = std::chrono::duration<double, std::micro>(straight).count();
    double n = static_cast<double>(state.iterations());
    state.counters["backend_us"] = b / n;
    state.counters["direct_us"] = d / n;
    state.counters["ratio"] = d > 0 ? b / d : 0;
}

void BM_RegisterRead(benchmark::State& state) {
    Session& s = session();
    auto* pc = static_cast<dbreg_simbridge*>(s.core->find_register("pc"));
    if (!pc) {
        state.SkipWithError("no pc register");
        return;
    }
    compare(
        state,
        [&] {
            infint value;
            return s.core->register_read_infint("pc", &value) == dberr_none;
        },
        [&] {
            uint64_t value = 0;
            uint32_t count = 1;
            return cadi_reg_read(0, pc->group, pc->index, &count, &value) == 0;
        });
}
BENCHMARK(BM_RegisterRead);

void BM_BlockRead4K(benchmark::State& state) {
    Session& s = session();
    std::vector<uint8_t> buffer(4096);
    compare(
        state, [&] { return s.core->memory_read(' ', kBlockAddress, 1024, 4, buffer.data()) == dberr_none; },
        [&] { return cadi_mem_read(0, 1, kBlockAddress, 1024, 4, buffer.data()) == 0; });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 4096);
}
BENCHMARK(BM_BlockRead4K);

}  // namespace

BENCHMARK_MAIN();
