// The model-daemon stand-in over loopback: memory read throughput, the
// speed of a running core, and the round trip of a step and a status query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tools/modeld/modeld_client.h"

namespace {

using modeld_test::Client;
using modeld_test::StandIn;

// One stand-in for the whole run; started on first use.
struct Session {
    StandIn stand_in;
    Client client;
    Session() {
        std::string error;
        if (!stand_in.start({}, &error) || !client.connect(stand_in.port())) {
            std::fprintf(stderr, "cannot start modeld-sim: %s\n", error.c_str());
            std::exit(1);
        }
    }
};

Session& session() {
    static Session s;
    return s;
}

void BM_MemoryRead(benchmark::State& state) {
    Client& c = session().client;
    const auto bytes = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (c.mem_read(0, 1, 0x100000, bytes / 4, 4, &out) != 0 || out.size() != bytes) {
            state.SkipWithError("memory read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_MemoryRead)->Arg(4096)->Arg(65536);

std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out;
    for (uint32_t w : list) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

// An AArch64 loop of four instructions that counts its rounds in x0:
// add x0, x0, #1 ; add x1, x1, #1 ; add x2, x2, #1 ; b loop
constexpr uint64_t kLoop = 0x200000;

void place_loop(Client& c, uint32_t core) {
    c.mem_write(core, 1, kLoop, 4, words({0x91000400, 0x91000421, 0x91000442, 0x17fffffd}));
    c.write_named(core, "PC", kLoop);
}

void BM_RunningCoreSpeed(benchmark::State& state) {
    Client& c = session().client;
    place_loop(c, 1);
    double instructions = 0;
    for (auto _ : state) {
        c.write_named(1, "X0", 0);
        c.run(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.halt(1);
        uint64_t rounds = 0;
        c.read_named(1, "X0", &rounds);
        instructions += 4.0 * static_cast<double>(rounds);
    }
    state.counters["instructions_per_second"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunningCoreSpeed)->UseRealTime()->Iterations(10);

void BM_StepAndStatus(benchmark::State& state) {
    Client& c = session().client;
    place_loop(c, 2);
    uint32_t run_state = 0, stop = 0, event = 0;
    for (auto _ : state) {
        if (c.step(2) != 0 || c.status(2, &run_state, &stop, &event) != 0) {
            state.SkipWithError("step failed");
            break;
        }
    }
}
BENCHMARK(BM_StepAndStatus)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
