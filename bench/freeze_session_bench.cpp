// A two-core freeze-mode session through the server against the model
// daemon's own run control, in one run. modeld-sim keeps its two cores
// (an R5 and an A53) together. Through the server (a dbserv process in
// freeze mode, the front end in this process announcing asynchronous
// status, so that it is told of each status change without asking): a
// group halt, from the ActOnGroup request until the server has pushed
// both cores' status halted (then confirmed by both cores' CheckStatus,
// untimed), and a group resume to the R5's breakpoint, from the ActOnGroup
// request until the server has pushed the R5's StatExecBreak (confirmed by
// its CheckStatus, untimed). Straight to a second daemon with the same
// programs: its halt of both cores (the halt command, then both cores'
// status halted) and its run to the breakpoint (the run command, then the
// status until the breakpoint's stop). Counters: the median "through_us"
// and "straight_us" per request and their "ratio" (goal for the group
// halt: at most 2), and the ratio of the means, "mean_ratio"; for the
// group halt also "act_us", the median of the ActOnGroup request alone
// (the rest is the wait for the pushes). Every reply is checked to say
// what is measured: a wrong status ends the benchmark with an error.
//
// The resume runs each core round a tight loop. The group halt halts
// cores that wait for an interrupt in their program's idle loop (checked
// after the halts: each core's pc in that loop): the daemon's halt of an
// executing core waits until that core's thread next has a processor,
// which on a loaded machine is a draw of milliseconds that neither the
// server nor the floor below has any say in, and that hides their
// difference. A waiting core's thread sleeps, and the halt wakes it.
//
// Each form halts cores that have run for the same time, while the other
// daemons' cores stand still. The group halt also measures its floor in
// the same iterations: "required_us" is the daemon exchanges that the
// server must make for it, sent straight to the second daemon (a look at
// the first core, which is answered at once when it is halted already,
// the halt, then a look at every core to take its stop), and "floor_us"
// adds the front end's round trip to the server for the ActOnGroup
// request (timed as a status check right after another, which the server
// answers without the daemon). "floor_ratio" is floor_us over
// straight_us: what the ratio would be if the server's own work took no
// time at all; "own_us" is the median of that work, the group halt's time
// less its floor, per iteration. The halt's round trip to the server
// starts on a server that has idled (and ends on an idle front end),
// which back-to-back checks do not: "cold_floor_us" takes that round trip
// as one status check after both sides have idled for the same time as
// before the halt, and "cold_floor_ratio" is it over straight_us.
//
// The floor of the group halt as a front end sees it: a minimal process
// in between (bench-freeze-floor), one thread as the server is, that
// makes the same daemon exchanges and sends the same push and reply, with
// a daemon of its own, timed by the same front-end code from the same
// cold start. Each iteration makes one pair: a group halt through the
// server and one through the floor process, in turns going first, so that
// both meet the same load. "floor_process_us" is the floor's median,
// "through_per_floor" the median over the pairs of the server's time over
// the floor's (goal: at most 1.5), "floor_faster_pairs" the share of pairs
// in which the floor took less time; "server_cpu_us" and "floor_cpu_us"
// are the processor time each process used per group halt (medians).
// "floor_is_floor" is 0, with a line on standard error, when the floor
// process took longer than the server in most pairs (through_per_floor
// under 1): the ratio then measures the floor process, not the server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "elfimage/elf_image.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "session_fields.h"
#include "shared/os/os_proc.h"
#include "stppeer/stp_peer_signature.h"
#include "tcserv/tcs_entity.h"
#include "tools/modeld/modeld_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kReplyMs = 10000;
constexpr uint32_t kRunState = 1, kHaltedState = 2;
// How long the cores run before each halt: a halt just after a resume
// meets cores that have hardly started, which the daemon stops at once.
constexpr std::chrono::milliseconds kRunBeforeHalt{1};
constexpr int kMostLooks = 100000;  // status looks before a stop counts as missing

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "freeze-session bench: %s\n", why.c_str());
    std::exit(1);
}

// The group "All" (code 3) and an action on it: 0 run, 1 halt.
SigValue group_action(uint32_t type) {
    return fields({sig_record("groupNames", {sig_list("data", {sig_text("", "All")})}),
                   sig_record("groupCodes", {sig_ints("data", {3}, 4)}), sig_int("type", type),
                   sig_record("triggerNames", {}), sig_record("triggerCodes", {}), sig_int("triggerType", 0),
                   sig_words64("addr", 0)});
}

const ElfImage& image(const char* name) {
    static ElfImage images[2];
    ElfImage& e = images[name[0] == 'a' && name[1] == 'a'];
    if (e.symbols.empty()) {
        std::string error;
        if (!elf_load_file(e2e_target_file(name), &e, &error)) fail(error);
    }
    return e;
}

uint64_t symbol(const char* program, const char* name) { return image(program).symbol(name) & ~uint64_t{1}; }

struct Setup {
    modeld_test::StandIn behind;    // the server's daemon
    modeld_test::StandIn straight;  // driven by this process
    modeld_test::StandIn floorDaemon;  // the floor process's
    modeld_test::Client client;
    std::unique_ptr<FeSession> fe, floorFe;  // the same front end for both
    E2eProcess server, floor;
    uint32_t straightBreakpoint = 0;
    std::string said;  // what the server's front end printed

    Setup() {
        std::string error;
        for (modeld_test::StandIn* daemon : {&behind, &straight, &floorDaemon}) {
            if (!daemon->start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"}, &error)) abandon(error);
        }
        FeOptions options;
        options.timeoutMs = kReplyMs;
        options.acceptMs = kReplyMs;
        options.echoMessages = false;  // nobody reads the text
        fe = std::make_unique<FeSession>(options, [this](const std::string& text) { said += text; });
        floorFe = std::make_unique<FeSession>(options, [](const std::string&) {});
        const int32_t port = fe->listen(), floorPort = floorFe->listen();
        if (port <= 0 || floorPort <= 0) abandon("fe-sim cannot listen");
        if (!server.start(e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(port), "-X67",
                                                          "127.0.0.1:" + std::to_string(behind.port())})) {
            abandon("cannot start dbserv");
        }
        if (!fe->accept()) abandon("dbserv did not connect:\n" + server.output());
        if (!floor.start(DBS_BENCH_FREEZE_FLOOR,
                         {std::to_string(floorPort), std::to_string(floorDaemon.port()),
                          e2e_target_file("arm_program.elf"), e2e_target_file("aarch64_program.elf")}) ||
            !floorFe->accept()) {
            abandon("the floor process did not connect:\n" + floor.output());
        }
        floorFe->readRepliesInline();
        std::vector<FeCommand> commands;
        if (!fe_parse_commands("connect; pid 1; load " + e2e_target_file("arm_program.elf") + "; pid 2; load " +
                                   e2e_target_file("aarch64_program.elf") + "; halt all",
                               &commands, &error) ||
            fe->runAll(commands) != 0) {
            abandon("the session did not start: " + error);
        }
        fe->readRepliesInline();

        // The same programs on the second daemon.
        if (!client.connect(straight.port()) || !client.load_elf(0, image("arm_program.elf")) ||
            !client.load_elf(0, image("aarch64_program.elf"))) {
            abandon("cannot prepare the second daemon");
        }
    }
    ~Setup() {
        client.close();
        std::vector<FeCommand> commands;
        std::string error;
        if (fe_parse_commands("quit", &commands, &error)) fe->runAll(commands);
        server.wait(5000);
        floorFe.reset();  // the floor process ends with its connection
        floor.wait(5000);
    }

    [[noreturn]] void abandon(const std::string& why) {
        server.kill();
        floor.kill();
        behind.stop();
        straight.stop();
        floorDaemon.stop();
        fail(why);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Sets each core of the server's daemon and of the second daemon at the
// label of its program (both halted); false when a write was refused.
bool place_cores(const char* label) {
    Setup& s = setup();
    char text[160];
    std::snprintf(text, sizeof text, "pid 1; reg pc=0x%llx; pid 2; reg pc=0x%llx",
                  static_cast<unsigned long long>(symbol("arm_program.elf", label)),
                  static_cast<unsigned long long>(symbol("aarch64_program.elf", label)));
    std::vector<FeCommand> commands;
    std::string error;
    return fe_parse_commands(text, &commands, &error) && s.fe->runAll(commands) == 0 &&
           s.client.write_named(0, "R15", symbol("arm_program.elf", label)) &&
           s.client.write_named(1, "PC", symbol("aarch64_program.elf", label));
}

// Whether each core of the server's daemon and of the second daemon
// stands in the program's idle loop (its wait and the branch back).
bool cores_in_idle_loop() {
    Setup& s = setup();
    const char* programs[2] = {"arm_program.elf", "aarch64_program.elf"};
    for (uint32_t core = 0; core < 2; ++core) {
        const uint64_t loop = symbol(programs[core], "idle_loop");
        uint64_t pc = 0;
        if (!s.client.read_named(core, core == 0 ? "R15" : "PC", &pc) || pc < loop || pc >= loop + 8) return false;
        std::vector<FeCommand> commands;
        std::string error;
        s.said.clear();
        if (!fe_parse_commands("pid " + std::to_string(core + 1) + "; reg pc", &commands, &error) ||
            s.fe->runAll(commands) != 0) {
            return false;
        }
        const size_t at = s.said.rfind("= ");
        pc = at == std::string::npos ? 0 : std::strtoull(s.said.c_str() + at + 2, nullptr, 16);
        if (pc < loop || pc >= loop + 8) return false;
    }
    return true;
}

// The front end's requests are made once, and their replies read as a
// front end's own decoder reads them: only the fields that the bench
// looks at, straight from the message.
bool act(FeSession& fe, uint32_t type) {
    static const SigValue requests[2] = {group_action(0), group_action(1)};
    int32_t result = 0;
    return fe.request("ActOnGroup", requests[type & 1], [&](StpPeerFields& f) { result = f.getInt32("result"); }) ==
               FeResult::Ok &&
           result == 1;
}
bool act(uint32_t type) { return act(*setup().fe, type); }

int32_t status_of(FeSession& fe, uint32_t pid) {
    static std::map<uint32_t, SigValue> requests;
    auto request = requests.find(pid);
    if (request == requests.end()) {
        request = requests.emplace(pid, fields({sig_int("pid", pid), sig_tcs_id("tcs_id", 0, 0, 0)})).first;
    }
    int32_t status = -1;
    const FeResult r = fe.request("CheckStatus", request->second, [&](StpPeerFields& f) {
        status = f.getInt32("result");
        if (!f.has("xtra")) return;
        const uint64_t saved = f.enter("xtra");
        status = f.getInt32("which");
        f.leave(saved);
    });
    return r == FeResult::Ok ? status : -1;
}
int32_t status_of(uint32_t pid) { return status_of(*setup().fe, pid); }

int64_t g_looks = 0;         // status requests made, for the "looks" counter
std::vector<double> g_act;  // the server's ActOnGroup alone, per group halt (us)

// Looks at the pid's status until it is one of the stopped ones; the last
// status seen.

int32_t stopped_status(uint32_t pid) {
    int32_t status = StatRunning;
    for (int i = 0; i < kMostLooks && (status == StatRunning || status == StatStepping); ++i) {
        status = status_of(pid);
        ++g_looks;
    }
    return status;
}

uint32_t straight_state(uint32_t core, uint32_t* stop = nullptr) {
    uint32_t state = 0, stopWord = 0, events = 0;
    if (setup().client.status(core, &state, &stopWord, &events) != 0) return 0;
    if (stop) *stop = stopWord;
    return state;
}

// Per-iteration times of both forms. The medians stand for the typical
// request on a machine that other work shares; the means come alongside.
struct Times {
    std::vector<double> through, straight;
    void add(Clock::duration a, Clock::duration b) {
        through.push_back(std::chrono::duration<double, std::micro>(a).count());
        straight.push_back(std::chrono::duration<double, std::micro>(b).count());
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

void report(benchmark::State& state, const Times& t) {
    const double a = median(t.through), b = median(t.straight);
    state.counters["through_us"] = a;
    state.counters["straight_us"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    if (!g_act.empty()) {
        std::vector<double> v = g_act;
        std::sort(v.begin(), v.end());
        state.counters["act_us"] = v[v.size() / 2];
        g_act.clear();
    }
    // Only the forms that wait for a stop by looking have looks to count.
    if (g_looks > 0) state.counters["looks"] = static_cast<double>(g_looks) / static_cast<double>(state.iterations());
    g_looks = 0;
    const double ma = mean(t.through), mb = mean(t.straight);
    state.counters["mean_ratio"] = mb > 0 ? ma / mb : 0;
}

// The second daemon's cores set running and seen running together, then
// left to run for the time the server's ran (untimed).
bool run_straight(Setup& s) {
    if (s.client.run(0) != 0 || straight_state(0) != kRunState || straight_state(1) != kRunState) return false;
    std::this_thread::sleep_for(kRunBeforeHalt);
    return true;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One group halt of a process in between (the server or the floor
// process), timed by the front end from the ActOnGroup request until both
// cores' pushed status says halted. Its cores are resumed first, untimed,
// the front end told so and the cores seen running, then left to run: the
// halt starts on a process that has settled after the resume, not behind
// that work. The processor time the process used for the halt is kept in
// *cpuUs. An error text, or nullptr.
const char* timed_group_halt(FeSession& fe, const E2eProcess& process, double* us, double* cpuUs) {
    const std::vector<uint32_t> both{1, 2};
    if (!act(fe, 0) || !fe.awaitPushedStatus(both, "Running", kReplyMs)) return "a group resume was not pushed for both cores";
    if (status_of(fe, 1) != StatRunning || status_of(fe, 2) != StatRunning) return "the cores do not run together";
    std::this_thread::sleep_for(kRunBeforeHalt);
    const uint64_t before = std::min(fe.pushedStatus(1).serial, fe.pushedStatus(2).serial);
    const int64_t cpu0 = os_process_cpu_ns(process.pid());
    const Clock::time_point t0 = Clock::now();
    if (!act(fe, 1)) return "a group halt was refused";
    const Clock::time_point tAct = Clock::now();
    if (!fe.awaitPushedStatus(both, "Halted", kReplyMs, before)) return "a group halt was not pushed for both cores";
    const Clock::time_point t1 = Clock::now();
    *cpuUs = static_cast<double>(os_process_cpu_ns(process.pid()) - cpu0) / 1000.0;
    *us = micros(t1 - t0);
    if (&fe == setup().fe.get()) g_act.push_back(micros(tAct - t0));
    return nullptr;
}

void BM_GroupHalt(benchmark::State& state) {
    Setup& s = setup();
    Times times;
    std::vector<double> required, floor, own, coldFloor;
    std::vector<double> floorProcess, perFloor, serverCpu, floorCpu;
    int64_t floorFaster = 0;
    if (!place_cores("idle_loop")) return state.SkipWithError("cannot place the cores at their idle loop");
    int64_t iteration = 0;
    for (auto _ : state) {
        // The server and the floor process take turns at going first, so
        // that neither always meets the machine as the other left it.
        double serverUs = 0, floorUs = 0, serverCpuUs = 0, floorCpuUs = 0;
        const bool serverFirst = iteration++ % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool server = (turn == 0) == serverFirst;
            const char* error = server ? timed_group_halt(*s.fe, s.server, &serverUs, &serverCpuUs)
                                       : timed_group_halt(*s.floorFe, s.floor, &floorUs, &floorCpuUs);
            if (error) return state.SkipWithError((std::string(server ? "server: " : "floor process: ") + error).c_str());
            // What the pushes said, asked for (untimed): each a front-end
            // round trip answered without the daemon.
            FeSession& fe = server ? *s.fe : *s.floorFe;
            if (status_of(fe, 1) != StatHalted || status_of(fe, 2) != StatHalted) {
                return state.SkipWithError(server ? "the server's group halt did not report StatHalted for both cores"
                                                  : "the floor process's halt is no halt");
            }
        }
        serverCpu.push_back(serverCpuUs);
        floorCpu.push_back(floorCpuUs);
        floorProcess.push_back(floorUs);
        perFloor.push_back(serverUs / floorUs);
        floorFaster += floorUs < serverUs ? 1 : 0;

        // One status check's round trip to the server, back to back, then
        // after both sides have idled as long as before the halt: the halt's
        // own round trip starts on an idle server and ends on an idle front
        // end, and wakes cost more than back-to-back checks do.
        const Clock::time_point tWarm = Clock::now();
        if (status_of(1) != StatHalted) return state.SkipWithError("the halted R5 no longer reports StatHalted");
        const double warmRoundTrip = micros(Clock::now() - tWarm);
        std::this_thread::sleep_for(kRunBeforeHalt);
        const Clock::time_point tIdle = Clock::now();
        if (status_of(1) != StatHalted) return state.SkipWithError("the halted R5 no longer reports StatHalted");
        const double coldRoundTrip = micros(Clock::now() - tIdle);

        // The daemon's own halt of both cores.
        if (!run_straight(s)) return state.SkipWithError("the second daemon's cores do not run together");
        const Clock::time_point t2 = Clock::now();
        if (s.client.halt(0) != 0) return state.SkipWithError("daemon halt failed");
        const bool bothHalted = straight_state(0) == kHaltedState && straight_state(1) == kHaltedState;
        const Clock::time_point t3 = Clock::now();
        if (!bothHalted) return state.SkipWithError("the daemon's halt left a core running");
        times.through.push_back(serverUs);
        times.straight.push_back(micros(t3 - t2));

        // The exchanges the server must make, straight.
        if (!run_straight(s)) return state.SkipWithError("the second daemon's cores do not run together");
        const Clock::time_point t4 = Clock::now();
        const bool wasRunning = straight_state(0) == kRunState;
        const bool halted = s.client.halt(0) == 0;
        const bool bothTaken = straight_state(0) == kHaltedState && straight_state(1) == kHaltedState;
        const Clock::time_point t5 = Clock::now();
        if (!wasRunning || !halted || !bothTaken) return state.SkipWithError("the required exchanges failed");
        required.push_back(micros(t5 - t4));
        // One front-end round trip (the ActOnGroup request), costing what
        // one status check of a halted core cost in this iteration.
        floor.push_back(micros(t5 - t4) + warmRoundTrip);
        own.push_back(serverUs - floor.back());
        coldFloor.push_back(micros(t5 - t4) + coldRoundTrip);
    }
    if (!cores_in_idle_loop()) return state.SkipWithError("the halts did not find the cores in their idle loop");
    report(state, times);
    const double floorUs = median(floor), straightUs = median(times.straight);
    state.counters["required_us"] = median(required);
    state.counters["floor_us"] = floorUs;
    state.counters["floor_ratio"] = straightUs > 0 ? floorUs / straightUs : 0;
    state.counters["own_us"] = median(own);
    const double coldFloorUs = median(coldFloor);
    state.counters["cold_floor_us"] = coldFloorUs;
    state.counters["cold_floor_ratio"] = straightUs > 0 ? coldFloorUs / straightUs : 0;
    state.counters["floor_process_us"] = median(floorProcess);
    state.counters["through_per_floor"] = median(perFloor);
    state.counters["floor_faster_pairs"] = static_cast<double>(floorFaster) / static_cast<double>(perFloor.size());
    // A floor that takes longer than the server is no floor: the ratio
    // then says nothing of the server's own cost. Judged pair by pair, so
    // that a burst of load on one side's turns does not decide it.
    const bool isFloor = median(perFloor) >= 1;
    state.counters["floor_is_floor"] = isFloor ? 1 : 0;
    if (!isFloor) {
        std::fprintf(stderr,
                     "bench_freeze_session: the floor process was slower than the server in most pairs "
                     "(medians: floor %.0f us, server %.0f us): through_per_floor does not measure the server's "
                     "own cost\n",
                     median(floorProcess), median(times.through));
    }
    state.counters["server_cpu_us"] = median(serverCpu);
    state.counters["floor_cpu_us"] = median(floorCpu);
}
BENCHMARK(BM_GroupHalt)->Iterations(300);

void BM_ResumeToBreakpoint(benchmark::State& state) {
    Setup& s = setup();
    if (!place_cores("tight_loop")) return state.SkipWithError("cannot place the cores at their tight loop");
    // The R5's breakpoint on its loop: each resume goes once round it.
    SigValue reply;
    if (s.fe->request("SetBreakpoint",
                      fields({sig_int("pid", 1), sig_tcs_id("tcs_id", 0, 0, 0), sig_int("space", 0),
                              sig_words64("addr", symbol("arm_program.elf", "tight_loop")), sig_int("type", 0),
                              sig_int("action", 0), sig_int("count", 0)}),
                      &reply) != FeResult::Ok ||
        reply.numberAt("result") != 1) {
        return state.SkipWithError("breakpoint refused");
    }
    if (s.straightBreakpoint == 0 &&
        s.client.bp_set(0, 1, symbol("arm_program.elf", "tight_loop"), &s.straightBreakpoint) != 0) {
        return state.SkipWithError("daemon breakpoint refused");
    }
    Times times;
    for (auto _ : state) {
        const uint64_t before = s.fe->pushedStatus(1).serial;
        const Clock::time_point t0 = Clock::now();
        if (!act(0)) return state.SkipWithError("group resume refused");
        if (!s.fe->awaitPushedStatus({1}, "ExecBreak", kReplyMs, before)) {
            return state.SkipWithError("no breakpoint stop was pushed for the R5");
        }
        const Clock::time_point t1 = Clock::now();
        const int32_t hit = stopped_status(1);  // what the push said, asked for (untimed)
        if (hit != StatExecBreak) {
            return state.SkipWithError(("the resume ended in status " + std::to_string(hit) + ", not StatExecBreak").c_str());
        }
        if (s.client.run(0) != 0) return state.SkipWithError("daemon run failed");
        uint32_t stop = 0;
        uint32_t runState = kRunState;
        for (int i = 0; i < kMostLooks && runState != kHaltedState; ++i) runState = straight_state(0, &stop);
        const Clock::time_point t2 = Clock::now();
        if (runState != kHaltedState || stop != s.straightBreakpoint) {
            return state.SkipWithError("the daemon's run did not stop at its breakpoint");
        }
        times.add(t1 - t0, t2 - t1);
        // The daemon's other core was stopped with it.
        if (straight_state(1) != kHaltedState) return state.SkipWithError("a breakpoint stop left a core running");
    }
    report(state, times);
}
BENCHMARK(BM_ResumeToBreakpoint)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
