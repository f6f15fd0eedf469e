// The model-daemon stand-in over loopback: memory read throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

BENCHMARK_MAIN();
