// Requests held behind a program load: a 32 MiB load through a dbserv
// process ("alone"), and the same load with 10,000 ReadRegister sent right
// behind it ("held"), which the server keeps until the load has answered
// and then answers in their order. Every iteration runs both forms, the
// first form alternating, so that both see the same machine load.
//
// The front end is fe-sim's session in this process, for the connection;
// then a lean client on its socket sends the load and the requests (from a
// thread of their own, so that a server that stops reading cannot stall
// the reading of the answers) and reads every packet itself.
//
// Counters (milliseconds, medians over the iterations): "alone_ms" and
// "held_ms", from the load's sending to its answer; "ratio", the median of
// the per-iteration ratios held_ms / alone_ms; "all_answered_ms", from the
// load's sending to the last held request's answer; "sent_while_loading",
// the fewest held requests wholly sent before the load answered;
// "server_cpu_alone_ms", "server_cpu_held_ms" and "cpu_ratio", the same
// for the CPU time of the dbserv process (all threads), which a busy
// machine disturbs less than the elapsed time.
// The bench fails unless every load answers result 1, no held request is
// answered before its load, every held request is answered with result 1
// in the order sent, and at least kLeastSentWhileLoading of them were sent
// before the load answered (more than the server keeps at once, so that
// its stop of reading is in the path).
// Goal: ratio at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "e2e_process.h"
#include "fe_in_process.h"
#include "raw_packets.h"
#include "fe_session.h"
#include "session_fields.h"
#include "shared/gen_number.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeld = 10000;
constexpr int kLeastSentWhileLoading = 5000;
constexpr double kGoal = 1.5;
constexpr uint64_t kNoAddress = ~0ull;

bool g_failed = false;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "held-requests bench: %s\n", why.c_str());
    std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A daemon and a server with the front end connected and the session's
// pid 1; the lean client's requests made once.
struct Setup : InProcessTarget {
    std::vector<uint8_t> load;
    std::vector<uint8_t> readRegister;
    int fd = -1;

    Setup() {
        std::string error;
        if (!startTarget("ARM_Cortex-R5,ARM_Cortex-A53", {}, 20000, &error)) abandon(error);
        if (!run("connect; pid 1", &error)) abandon("the session did not connect: " + error);
        fe->readRepliesInline();
        fd = fe->socket();
        os_set_receive_timeout(fd, 30000);
        load = request("LoadUserProgram",
                       fields({sig_text("filename", e2e_target_file("demo_large_r5.elf")), sig_text("args", ""),
                               sig_words64("stack_ptr", kNoAddress), sig_int("pid", 1), no_id(),
                               sig_words64("textbase", 0), sig_words64("database", 0), sig_int("flags", 0)}));
        readRegister = request("ReadRegister", fields({sig_int("pid", 1), no_id(), sig_int("regNum", 15)}));
    }

    std::vector<uint8_t> request(const std::string& message, const SigValue& f) {
        std::vector<uint8_t> bytes = packet(message, f, 0);
        if (bytes.empty()) abandon("the server does not take " + message);
        return bytes;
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

using Packet = RawPacket;

struct Round {
    double loadMs = 0;
    // The server's CPU time to the load's answer.
    double serverCpuMs = 0;
    double allMs = 0;
    int sentWhileLoading = 0;
};

// Sends the load and held requests behind it, and reads every answer:
// false with why when the server did not do what the bench claims.
bool one_round(int held, Round* out, std::string* why) {
    Setup& s = setup();
    static int32_t serial = 1 << 24;
    const int32_t loadSerial = ++serial;
    const int32_t firstHeld = serial + 1;
    serial += held;
    std::atomic<int> sent{0};
    std::atomic<bool> sendFailed{false};
    const int64_t cpu0 = os_process_cpu_ns(s.server.pid());
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
        std::vector<uint8_t> load = s.load;
        gen_store_le32(load.data() + 4 * STP_WORD_SERIAL, static_cast<uint32_t>(loadSerial));
        if (os_tcp_send_all(s.fd, load.data(), load.size()) != static_cast<int64_t>(load.size())) {
            sendFailed = true;
            return;
        }
        // In batches, as a front end that pipelines writes them.
        constexpr int kBatch = 64;
        std::vector<uint8_t> batch;
        for (int i = 0; i < held;) {
            batch.clear();
            const int n = std::min(kBatch, held - i);
            for (int k = 0; k < n; ++k) {
                const size_t at = batch.size();
                batch.insert(batch.end(), s.readRegister.begin(), s.readRegister.end());
                gen_store_le32(batch.data() + at + 4 * STP_WORD_SERIAL, static_cast<uint32_t>(firstHeld + i + k));
            }
            if (os_tcp_send_all(s.fd, batch.data(), batch.size()) != static_cast<int64_t>(batch.size())) {
                sendFailed = true;
                return;
            }
            i += n;
            sent = i;
        }
    });
    int32_t expected = loadSerial;
    bool ok = true;
    Packet p;
    while (ok && expected < firstHeld + held) {
        if (!raw_receive_packet(s.fd, &p)) {
            *why = "the server's answers stopped coming";
            ok = false;
            break;
        }
        if (p.type != STP_TYPE_REPLY) {
            if (p.flags & STP_FLAG_REPLY_WANTED) {
                *why =
                    "the server asked the front end something the bench does not "
                    "answer";
                ok = false;
            }
            continue;
        }
        if (p.inReplyTo != expected) {
            *why = "answer to " + std::to_string(p.inReplyTo) + " where " + std::to_string(expected) +
                   " was due (the load is " + std::to_string(loadSerial) + ")";
            ok = false;
            break;
        }
        if (raw_result(p, s.resultTag()) != 1) {
            *why = expected == loadSerial ? "the load failed" : "a held ReadRegister failed";
            ok = false;
            break;
        }
        if (expected == loadSerial) {
            out->loadMs = ms_between(start, Clock::now());
            out->serverCpuMs = static_cast<double>(os_process_cpu_ns(s.server.pid()) - cpu0) / 1e6;
            out->sentWhileLoading = sent;
        }
        ++expected;
    }
    out->allMs = ms_between(start, Clock::now());
    sender.join();
    if (sendFailed) {
        *why = "a request could not be sent";
        ok = false;
    }
    return ok;
}

void BM_LoadWithRequestsHeld(benchmark::State& state) {
    std::vector<double> alone, held, ratios, all, cpuAlone, cpuHeld, cpuRatios;
    int leastSent = kHeld;
    int iteration = 0;
    for (auto _ : state) {
        Round r[2];
        std::string why;
        // The first form alternates.
        for (int k = 0; k < 2; ++k) {
            const int form = (iteration + k) % 2;
            if (!one_round(form == 0 ? 0 : kHeld, &r[form], &why)) {
                g_failed = true;
                state.SkipWithError(why.c_str());
                return;
            }
        }
        ++iteration;
        alone.push_back(r[0].loadMs);
        held.push_back(r[1].loadMs);
        ratios.push_back(r[1].loadMs / std::max(r[0].loadMs, 0.001));
        all.push_back(r[1].allMs);
        cpuAlone.push_back(r[0].serverCpuMs);
        cpuHeld.push_back(r[1].serverCpuMs);
        cpuRatios.push_back(r[1].serverCpuMs / std::max(r[0].serverCpuMs, 0.001));
        leastSent = std::min(leastSent, r[1].sentWhileLoading);
    }
    if (leastSent < kLeastSentWhileLoading) {
        g_failed = true;
        state.SkipWithError(("only " + std::to_string(leastSent) + " requests were sent while the load ran").c_str());
        return;
    }
    state.counters["alone_ms"] = median(alone);
    state.counters["held_ms"] = median(held);
    state.counters["ratio"] = median(ratios);
    state.counters["all_answered_ms"] = median(all);
    state.counters["sent_while_loading"] = leastSent;
    state.counters["server_cpu_alone_ms"] = median(cpuAlone);
    state.counters["server_cpu_held_ms"] = median(cpuHeld);
    state.counters["cpu_ratio"] = median(cpuRatios);
    if (median(ratios) > kGoal) {
        std::fprintf(stderr, "held-requests bench: ratio %.2f above the goal of %.1f\n", median(ratios), kGoal);
        g_failed = true;
    }
}
BENCHMARK(BM_LoadWithRequestsHeld)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, g_failed); }
