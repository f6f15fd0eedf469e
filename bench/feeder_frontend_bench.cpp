// The front end's ReadRegister while three UL feeder clients, each a
// process of its own, read 16 MiB blocks in a loop, against the same
// requests with no feeder client: a
// dbserv process between fe-sim's session (in this process) and
// modeld-sim. Each iteration runs both forms, the first alternating, so
// that both see the same machine load.
//
// Counters (milliseconds, over all the requests of a form): "alone_p50",
// "alone_p99", "alone_max" and "busy_p50", "busy_p99", "busy_max";
// "busy_blocks", the fewest 16 MiB blocks a feeder client read while the
// requests of one busy form were timed. A busy form is timed only once
// every client has read a first block. The bench fails unless every
// ReadRegister answers result 1, every block comes whole, and each feeder
// client read at least kLeastBlocks blocks while the requests of each busy
// form were timed (so that its reads were in their path). The clients are
// ended before an alone form.
// Goal (of the server): busy_p99 at most 50 ms, busy_max under 500 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "session_fields.h"
#include "support/feeder_clients.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 400;
constexpr uint64_t kBlockBytes = 16 * 1024 * 1024;
constexpr int kLeastBlocks = 2;
constexpr double kGoalP99Ms = 50;
constexpr double kGoalMaxMs = 500;

bool g_failed = false;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "feeder front-end bench: %s\n", why.c_str());
    std::exit(1);
}

struct Setup : InProcessTarget {
    uint16_t ulPort = 0;

    Setup() {
        std::string error;
        if (!startTarget("ARM_Cortex-R5", {}, 20000, &error)) abandon(error);
        if (!run("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; ports", &error)) {
            abandon("the session did not start: " + error);
        }
        ulPort = printedPort("RMT_ULFeederPort");
        if (ulPort == 0) abandon("no UL feeder port");
        fe->readRepliesInline();
    }
    [[noreturn]] void abandon(const std::string& why) {
        stop();
        fail(why);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// kReaders processes that read 16 MiB blocks in a loop until stopped.
class BlockReaders {
public:
    explicit BlockReaders(uint16_t port) {
        for (E2eProcess& p : readers_) {
            if (!p.start(DBS_BENCH_FEEDER_READER, {std::to_string(port)})) fail("cannot start a feeder reader");
        }
    }
    // The whole blocks each reader has read so far (all it printed is
    // read first); -1 for one that broke or ended.
    std::vector<int> counts() {
        std::vector<int> n;
        for (E2eProcess& p : readers_) {
            const bool running = p.wait(0) == -1;
            const std::string out = p.output();
            int blocks = 0;
            for (size_t at = out.find("block "); at != std::string::npos; at = out.find("block ", at + 1)) ++blocks;
            n.push_back(running && out.find("broken") == std::string::npos ? blocks : -1);
        }
        return n;
    }
    // The fewest blocks a reader read since the counts then; -1 when one
    // broke or ended.
    int fewestSince(const std::vector<int>& then) {
        const std::vector<int> now = counts();
        int least = 1 << 30;
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i] < 0 || then[i] < 0) return -1;
            least = std::min(least, now[i] - then[i]);
        }
        return least;
    }

private:
    static constexpr int kReaders = 3;
    E2eProcess readers_[kReaders];
};

// The front end's ReadRegister, kRequests times and then while more is
// wanted (at most 60 s); each time in ms.
bool read_registers(std::vector<double>* times, std::string* why, const std::function<bool()>& more = nullptr) {
    Setup& s = setup();
    const Clock::time_point begun = Clock::now();
    for (int i = 0; i < kRequests || (more && more() && Clock::now() - begun < std::chrono::seconds(60)); ++i) {
        SigValue reply;
        const Clock::time_point start = Clock::now();
        const FeResult r = s.fe->request("ReadRegister", fields({sig_int("pid", 1), no_id(), sig_int("regNum", 15)}),
                                         &reply);
        times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r != FeResult::Ok || reply.numberAt("result") != 1) {
            *why = "a ReadRegister failed";
            return false;
        }
    }
    return true;
}

void BM_FrontEndWithAFeederReader(benchmark::State& state) {
    std::vector<double> alone, busy;
    int leastBlocks = 1 << 30;
    int iteration = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool withReader = (iteration + k) % 2 == 1;
            std::string why;
            if (withReader) {
                BlockReaders readers(setup().ulPort);
                // Timed only once every reader is reading: each has read a
                // whole block (the bound only ends a hang).
                const std::vector<int> none(3, 0);
                const Clock::time_point waited = Clock::now();
                while (readers.fewestSince(none) == 0 && Clock::now() - waited < std::chrono::seconds(60)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                const std::vector<int> before = readers.counts();
                const bool ok = read_registers(&busy, &why, [&] { return readers.fewestSince(before) < kLeastBlocks; });
                const int during = readers.fewestSince(before);
                if (during < 0) why = "a feeder reader broke or ended";
                if (!ok || during < 0) {
                    g_failed = true;
                    state.SkipWithError(why.c_str());
                    return;
                }
                leastBlocks = std::min(leastBlocks, during);
            } else if (!read_registers(&alone, &why)) {
                g_failed = true;
                state.SkipWithError(why.c_str());
                return;
            }
        }
        ++iteration;
    }
    if (leastBlocks < kLeastBlocks) {
        g_failed = true;
        state.SkipWithError(("only " + std::to_string(leastBlocks) + " blocks read in a busy form").c_str());
        return;
    }
    state.counters["alone_p50"] = percentile(alone, 0.5);
    state.counters["alone_p99"] = percentile(alone, 0.99);
    state.counters["alone_max"] = percentile(alone, 1.0);
    state.counters["busy_p50"] = percentile(busy, 0.5);
    state.counters["busy_p99"] = percentile(busy, 0.99);
    state.counters["busy_max"] = percentile(busy, 1.0);
    state.counters["busy_blocks"] = leastBlocks;
    if (percentile(busy, 0.99) > kGoalP99Ms || percentile(busy, 1.0) >= kGoalMaxMs) {
        std::fprintf(stderr, "feeder front-end bench: busy p99 %.1f ms, max %.1f ms: above the goal\n",
                     percentile(busy, 0.99), percentile(busy, 1.0));
        g_failed = true;
    }
}
BENCHMARK(BM_FrontEndWithAFeederReader)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, g_failed); }
