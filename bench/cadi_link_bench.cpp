// The server's model-daemon client over loopback against the stand-in:
// the round trip of a small request (where a delayed send would show as
// tens of milliseconds), a 4 KiB memory read, and the cost of the link
// lock on its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "tools/modeld/modeld_client.h"

namespace {

// One stand-in and one link for the whole run; set up on first use.
struct Session {
    modeld_test::StandIn stand_in;
    Session() {
        std::string error;
        cadi_link_init();
        if (!stand_in.start({}, &error) ||
            cadi_connect(("127.0.0.1:" + std::to_string(stand_in.port())).c_str()) != 0) {
            std::fprintf(stderr, "cannot start modeld-sim: %s\n", error.c_str());
            std::exit(1);
        }
    }
    ~Session() { cadi_disconnect(); }
};

Session& session() {
    static Session s;
    return s;
}

void BM_StatusRoundTrip(benchmark::State& state) {
    session();
    uint32_t run_state = 0, stop = 0, event = 0;
    for (auto _ : state) {
        if (cadi_status(0, &run_state, &stop, &event) != 0) {
            state.SkipWithError("status failed");
            break;
        }
    }
}
BENCHMARK(BM_StatusRoundTrip);

void BM_MemoryRead4K(benchmark::State& state) {
    session();
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state) {
        if (cadi_mem_read(0, 1, 0x100000, 1024, 4, buffer.data()) != 0) {
            state.SkipWithError("memory read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_MemoryRead4K);

void BM_LockAndUnlock(benchmark::State& state) {
    session();
    for (auto _ : state) {
        cadi_lock();
        cadi_unlock();
    }
}
BENCHMARK(BM_LockAndUnlock);

}  // namespace

BENCHMARK_MAIN();
