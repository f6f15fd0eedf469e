// The event loop's cost per step. Goals: a step with one active socket
// grows with the active work, and with the number of idle sockets only
// by what the kernel's poll and one question per listener cost; a timer
// step with thousands of queued timers costs a logarithm of the queue per
// fired timer and nothing per idle one. BM_RetryStepOverPoll gives the
// loop's own cost of one wait step as a blocking wait runs it, over the
// bare poll of the same descriptors.
//
// BM_IdleServerWaits runs the server (a dbserv process with the front end
// in this process and modeld-sim behind it) idle, with its core stopped
// (0) or running a branch to itself (1), and counts the server's waits in
// two windows. The front end's last request restarts the status poller's
// ramp: for its first 3 s the poll interval grows from 10 ms to 300 ms.
// "ramp_waits_per_s" and "ramp_zero_waits_per_s" count the ramp, the
// first kRampMs after that request; "waits_per_s" and "zero_waits_per_s"
// count the steady state, the kIdleSeconds that follow, with those of a
// zero timeout, which an idle server makes only when something is due.
// The bench fails when the steady state has more than
// kMostZeroWaitsPerSecond of those a second, when its first half waits
// clearly more often than its second (the ramp was not over: the window
// does not measure the steady state), or when it counted no waits at all
// (the counter was not in the server).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"

#ifdef DBS_IDLE_SERVER
#include "e2e_process.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "tools/modeld/modeld_client.h"
#endif

namespace {

// Two connected loopback sockets.
struct Pair {
    int client = -1;
    int server = -1;
    Pair() {
        int l = os_tcp_listen("127.0.0.1", 0, 1);
        client = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(os_socket_port(l)));
        server = os_tcp_accept(l);
        os_close(l);
    }
    ~Pair() {
        os_close(client);
        os_close(server);
    }
};

// Reads what arrives; with consume false it only counts, so its socket
// stays readable and every step polls, finds it ready and dispatches it.
class ReadListener : public SocketListener {
public:
    explicit ReadListener(int fd, bool consume = true) : fd_(fd), consume_(consume) {}
    bool hasSocket() override { return true; }
    ut_socket_t getSocket() override { return fd_; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    void handleRead() override {
        ++reads;
        if (!consume_) return;
        char buf[64];
        bytes += os_recv(fd_, buf, sizeof buf);
    }
    void handleWrite() override {}
    void doPendingWork() override {}
    void handleClosed() override {}
    int64_t bytes = 0;
    int64_t reads = 0;

private:
    int fd_;
    bool consume_;
};

// One dispatching step in which one socket of range(0) + 1 has data.
void BM_SocketStepOneActive(benchmark::State& state) {
    const int idle = static_cast<int>(state.range(0));
    IdleNotifier loop;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<ReadListener>> listeners;
    for (int i = 0; i <= idle; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        listeners.push_back(std::make_unique<ReadListener>(pairs.back()->server));
        loop.addSocketListener(listeners.back().get());
    }
    Pair& active = *pairs.back();
    ReadListener& reader = *listeners.back();
    for (auto _ : state) {
        os_send(active.client, "x", 1);
        const int64_t before = reader.bytes;
        while (reader.bytes == before) loop.notifySocketActivity(1000, true, false);
    }
    for (auto& l : listeners) loop.removeSocketListener(l.get());
    state.counters["idle_sockets"] = idle;
}
BENCHMARK(BM_SocketStepOneActive)->Arg(10)->Arg(100)->Arg(1000);

int64_t g_tickReads = 0;
int64_t g_wallReads = 0;

class CountingTimer : public TimerListener {
public:
    void handleTimeElapsed(int) override { ++fired; }
    int64_t fired = 0;
};

// One step of a blocking wait (idlers, nested timers, a dispatching socket
// wait, then the retry check) on a loop like a connection's: two socket
// listeners, one of them readable, and a 1000 ms statistics-like timer.
// The same run times a bare poll over the same two descriptors; loop_ns
// is the difference, the loop's own cost per step.
void BM_RetryStepOverPoll(benchmark::State& state) {
    Pair busy;
    Pair quiet;
    os_send(busy.client, "x", 1);
    IdleNotifier loop;
    ReadListener reader(busy.server, false);
    ReadListener other(quiet.server, false);
    loop.addSocketListener(&other);
    loop.addSocketListener(&reader);
    CountingTimer stats;
    loop.addTimer(&stats, 1000);
    IdleNotifierRetryHandler handler(1000000 + 10000, 1000, &loop);
    handler.start();
    using Clock = std::chrono::steady_clock;
    Clock::duration stepTime{};
    Clock::duration pollTime{};
    os_pollfd fds[2] = {{quiet.server, OS_POLL_IN, 0}, {busy.server, OS_POLL_IN, 0}};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const int64_t before = reader.reads;
        handler.waitStep();
        const bool go = handler.retryOp();
        const Clock::time_point t1 = Clock::now();
        if (reader.reads != before + 1 || other.reads != 0 || !go) {
            state.SkipWithError("a step did not dispatch the readable socket alone");
            break;
        }
        if (os_poll(fds, 2, 1000) != 1 || fds[1].revents == 0) {
            state.SkipWithError("the bare poll did not see the readable socket");
            break;
        }
        const Clock::time_point t2 = Clock::now();
        stepTime += t1 - t0;
        pollTime += t2 - t1;
    }
    // Where much of the loop's own time goes: the clock readings of one
    // step (the poll's own reading for its time limit not counted), taken
    // apart from the timed steps.
    g_tickReads = g_wallReads = 0;
    const ut_tick_fn savedTick = ut_tick_hook;
    const ut_time_us_fn savedWall = ut_time_us_hook;
    ut_tick_hook = [] { return ++g_tickReads, ut_default_tick(); };
    ut_time_us_hook = [] { return ++g_wallReads, ut_default_time_us(); };
    constexpr int kCounted = 1000;
    for (int i = 0; i < kCounted; ++i) {
        handler.waitStep();
        benchmark::DoNotOptimize(handler.retryOp());
    }
    ut_tick_hook = savedTick;
    ut_time_us_hook = savedWall;
    state.counters["tick_reads"] = static_cast<double>(g_tickReads) / kCounted;
    state.counters["wall_reads"] = static_cast<double>(g_wallReads) / kCounted;
    loop.removeSocketListener(&reader);
    loop.removeSocketListener(&other);
    loop.removeTimer(&stats);
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["step_ns"] = std::chrono::duration<double, std::nano>(stepTime).count() / n;
        state.counters["poll_ns"] = std::chrono::duration<double, std::nano>(pollTime).count() / n;
        state.counters["loop_ns"] = std::chrono::duration<double, std::nano>(stepTime - pollTime).count() / n;
    }
}
BENCHMARK(BM_RetryStepOverPoll)->UseRealTime();

uint32_t g_tick = 0;
uint32_t manual_tick() { return g_tick; }

// range(0) timers, all due at every step: the cost per fired timer.
void BM_TimersAllDue(benchmark::State& state) {
    const ut_tick_fn saved = ut_tick_hook;
    ut_tick_hook = manual_tick;
    const int n = static_cast<int>(state.range(0));
    std::vector<CountingTimer> timers(n);
    IdleNotifier loop;
    for (auto& t : timers) loop.addTimer(&t, 1);
    for (auto _ : state) {
        ++g_tick;
        loop.notifyTimers(false);
    }
    state.SetItemsProcessed(state.iterations() * n);
    for (auto& t : timers) loop.removeTimer(&t);
    ut_tick_hook = saved;
}
BENCHMARK(BM_TimersAllDue)->Arg(100)->Arg(10000);

// range(0) timers queued, one of them due at every step: an idle queue
// must cost nothing per queued timer.
void BM_TimersOneDue(benchmark::State& state) {
    const ut_tick_fn saved = ut_tick_hook;
    ut_tick_hook = manual_tick;
    const int n = static_cast<int>(state.range(0));
    std::vector<CountingTimer> timers(n);
    IdleNotifier loop;
    for (int i = 0; i < n - 1; ++i) loop.addTimer(&timers[i], 1000000 + i);
    loop.addTimer(&timers[n - 1], 1);
    for (auto _ : state) {
        ++g_tick;
        benchmark::DoNotOptimize(loop.msUntilNextTimer(true));
        loop.notifyTimers(false);
    }
    for (auto& t : timers) loop.removeTimer(&t);
    ut_tick_hook = saved;
}
BENCHMARK(BM_TimersOneDue)->Arg(100)->Arg(10000);

// Adding and removing one timer with range(0) timers queued.
void BM_TimerAddRemove(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<CountingTimer> timers(n);
    IdleNotifier loop;
    for (int i = 0; i < n; ++i) loop.addTimer(&timers[i], 1000 + i);
    CountingTimer extra;
    for (auto _ : state) {
        loop.addTimer(&extra, 1500);
        loop.removeTimer(&extra);
    }
    for (auto& t : timers) loop.removeTimer(&t);
}
BENCHMARK(BM_TimerAddRemove)->Arg(100)->Arg(10000);

// Set by a benchmark that could not measure what it claims or missed its
// goal; the program then exits non-zero.
bool g_failed = false;

#ifdef DBS_IDLE_SERVER

constexpr double kMostZeroWaitsPerSecond = 3;
constexpr int kIdleSeconds = 4;
// The poller's ramp (3000 ms) and one longest interval after it.
constexpr std::chrono::milliseconds kRampMs{3300};

// The server's poll counts: all its waits and those with a zero timeout,
// as the preloaded counter keeps them in its file.
struct PollCounts {
    uint64_t all = 0;
    uint64_t zero = 0;
};

PollCounts read_counts(const std::string& path) {
    PollCounts c;
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&c.all), sizeof c.all);
    in.read(reinterpret_cast<char*>(&c.zero), sizeof c.zero);
    return c;
}

// A server with the front end connected and the demo program loaded and
// stopped at main, its waits counted.
struct IdleServer {
    modeld_test::StandIn daemon;
    std::unique_ptr<FeSession> fe;
    E2eProcess server;
    std::string counts;
    std::string error;
    std::string said;  // the front end's account of the session

    bool start() {
        if (!daemon.start({"--cores", "ARM_Cortex-R5"}, &error)) return false;
        counts = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_idle_polls." +
                 std::to_string(os_getpid());
        std::ofstream(counts, std::ios::binary).write(std::string(16, '\0').data(), 16);
        FeOptions options;
        options.timeoutMs = 10000;
        options.acceptMs = 10000;
        fe = std::make_unique<FeSession>(options, [this](const std::string& text) { said += text; });
        const int32_t port = fe->listen();
        if (port <= 0) return fail("fe-sim cannot listen");
        // Only the server carries the counter.
        setenv("LD_PRELOAD", DBS_POLL_COUNT_PRELOAD, 1);
        setenv("DBS_POLL_COUNTS", counts.c_str(), 1);
        const bool started = server.start(
            e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(daemon.port())});
        unsetenv("LD_PRELOAD");
        unsetenv("DBS_POLL_COUNTS");
        if (!started) return fail("cannot start dbserv");
        if (!fe->accept()) return fail("dbserv did not connect:\n" + server.output());
        return session("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; break main; run; wait 5000");
    }

    bool session(const std::string& text) {
        std::vector<FeCommand> commands;
        if (!fe_parse_commands(text, &commands, &error)) return false;
        said.clear();
        if (fe->runAll(commands) != 0) return fail("the session failed: " + text + "\n" + said);
        return true;
    }

    // The core runs a branch to itself, written at 0x10e000 (below the demo
    // program's system-call entry and above its code).
    bool runLoop() {
        if (!session("write 0x10e000 feffffea")) return false;
        SigValue reply;
        const SigValue pc = sig_record("", {sig_int("pid", 1), sig_tcs_id("tcs_id", 0, 0, 0), sig_int("regNum", 15),
                                           sig_int("val", 0x10e000)});
        if (fe->request("WriteRegister", pc, &reply) != FeResult::Ok || reply.numberAt("result") != 1) {
            return fail("cannot put the pc on the loop");
        }
        return session("run; sleep 500; status");
    }

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    ~IdleServer() {
        if (fe && server.running()) session("quit");
        if (server.wait(5000) == -1) server.kill();
        if (!counts.empty()) std::remove(counts.c_str());
    }
};

// Waits of the server a second over the time from `from` (the counts
// then) to now, and the counts now.
struct Rates {
    double all = 0;
    double zero = 0;
};

Rates rates_since(const std::string& counts, const PollCounts& before, std::chrono::steady_clock::time_point from,
                  PollCounts* now) {
    *now = read_counts(counts);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    return {static_cast<double>(now->all - before.all) / seconds, static_cast<double>(now->zero - before.zero) / seconds};
}

void BM_IdleServerWaits(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const bool running = state.range(0) != 0;
    IdleServer s;
    if (!s.start()) {
        g_failed = true;
        state.SkipWithError(s.error.c_str());
        return;
    }
    // A branch to itself at main, which the core runs until the end.
    if (running && !s.runLoop()) {
        g_failed = true;
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        // The ramp: from the front end's last request on.
        PollCounts counted = read_counts(s.counts);
        Clock::time_point from = Clock::now();
        std::this_thread::sleep_for(kRampMs);
        PollCounts now;
        const Rates ramp = rates_since(s.counts, counted, from, &now);
        // The steady state, in two halves.
        counted = now;
        from = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSeconds * 500));
        const Rates first = rates_since(s.counts, counted, from, &now);
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSeconds * 500));
        const Rates steady = rates_since(s.counts, counted, from, &now);
        const double second = 2 * steady.all - first.all;
        state.counters["ramp_waits_per_s"] = ramp.all;
        state.counters["ramp_zero_waits_per_s"] = ramp.zero;
        state.counters["waits_per_s"] = steady.all;
        state.counters["zero_waits_per_s"] = steady.zero;
        if (now.all == 0) {
            g_failed = true;
            state.SkipWithError("no wait of the server was counted");
        } else if (first.all > 1.5 * second + 2) {
            g_failed = true;
            const std::string why = "the steady state's first half waits " + std::to_string(first.all) +
                                    " times a second, its second half " + std::to_string(second) +
                                    ": the poller was still ramping";
            state.SkipWithError(why.c_str());
        } else if (steady.zero > kMostZeroWaitsPerSecond) {
            g_failed = true;
            const std::string why = "the idle server waits with a zero timeout " + std::to_string(steady.zero) +
                                    " times a second, more than a few";
            state.SkipWithError(why.c_str());
        }
    }
}
BENCHMARK(BM_IdleServerWaits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

#endif

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, g_failed); }
