// Random sessions: the plans drawn from a seed, their text, their replay
// form and their shrinking (the runner and its model are in
// random_session_run.cpp).
#include "random_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "random_session_programs.h"

namespace random_session {

const char* mode_name(Mode mode) {
    switch (mode) {
    case Mode::Plain:
        return "plain";
    case Mode::Freeze:
        return "freeze";
    case Mode::SyncCores:
        return "sync-cores";
    }
    return "?";
}

std::vector<Combination> all_combinations() {
    std::vector<Combination> all;
    for (Mode mode : {Mode::Plain, Mode::Freeze, Mode::SyncCores}) {
        for (int cores : {1, 2, 4}) all.push_back({mode, cores});
    }
    return all;
}

namespace {

// How often each kind of step is drawn, in parts of the whole.
struct Weight {
    StepKind kind;
    int weight;
};
constexpr Weight kWeights[] = {
    {StepKind::Load, 7},
    {StepKind::ReadMemory, 4},
    {StepKind::WriteMemory, 6},
    {StepKind::ReadRegisterByName, 3},
    {StepKind::WriteRegisterByName, 4},
    {StepKind::ReadRegisterByNumber, 3},
    {StepKind::WriteRegisterByNumber, 4},
    {StepKind::SetBreakpoint, 5},
    {StepKind::ClearBreakpoint, 3},
    {StepKind::Resume, 8},
    {StepKind::Halt, 6},
    {StepKind::Step, 6},
    {StepKind::GroupRun, 5},
    {StepKind::GroupHalt, 5},
    {StepKind::GroupStep, 3},
    {StepKind::CheckStatus, 6},
    {StepKind::Wait, 9},
    {StepKind::Terminate, 2},
    {StepKind::Detach, 2},
    {StepKind::Reset, 2},
    {StepKind::Burst, 4},
};
// The requests a burst is made of.
constexpr StepKind kBurstKinds[] = {StepKind::CheckStatus, StepKind::ReadRegisterByNumber, StepKind::ReadMemory,
                                    StepKind::Resume,      StepKind::Halt,                 StepKind::Step,
                                    StepKind::GroupRun,    StepKind::GroupHalt,            StepKind::Reset,
                                    StepKind::Terminate};
// One session in this many ends with a close of the connection.
constexpr int kCloseOneIn = 25;

using Random = std::mt19937_64;

uint64_t below(Random& random, uint64_t n) { return n ? random() % n : 0; }

// A step of the kind on pid (0: a core drawn at random).
Step draw_step(Random& random, const Plan& plan, StepKind kind, uint32_t pid = 0) {
    Step s;
    s.kind = kind;
    s.pid = pid ? pid : static_cast<uint32_t>(1 + below(random, plan.cores.size()));
    switch (kind) {
    case StepKind::Load: {
        const size_t programs = core_programs(plan, s.pid).size();
        s.a = below(random, programs);
        const ProgramKind what = core_programs(plan, s.pid)[s.a].kind;
        // The work loop: endless (0) or a few rounds; console lines: a few.
        s.b = what == ProgramKind::Work ? (below(random, 5) < 2 ? 0 : 1 + below(random, 30))
                                        : what == ProgramKind::Lines ? 1 + below(random, 6) : 0;
        break;
    }
    case StepKind::ReadMemory:
    case StepKind::WriteMemory:
        s.a = below(random, kScratchBytes);
        s.b = 1 + below(random, std::min<uint64_t>(16, kScratchBytes - s.a));
        s.c = random();
        break;
    case StepKind::ReadRegisterByName:
    case StepKind::WriteRegisterByName:
    case StepKind::ReadRegisterByNumber:
    case StepKind::WriteRegisterByNumber:
        s.a = 1 + below(random, kScratchRegisters);
        s.c = random();
        break;
    case StepKind::SetBreakpoint:
    case StepKind::ClearBreakpoint:
        s.a = below(random, kBreakpointSymbols.size());
        break;
    case StepKind::Wait:
        s.a = below(random, 4) == 0 ? 0 : 20 + below(random, 280);
        break;
    case StepKind::Detach:
        s.a = below(random, 2);
        break;
    case StepKind::Reset:
        s.a = below(random, 3);
        break;
    case StepKind::Burst: {
        const uint64_t count = 3 + below(random, 8);
        for (uint64_t i = 0; i < count; ++i) {
            const StepKind part = kBurstKinds[below(random, std::size(kBurstKinds))];
            s.parts.push_back(draw_step(random, plan, part));
        }
        break;
    }
    default:
        break;
    }
    return s;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

Plan draw_plan(const Combination& combination, uint64_t seed) {
    Plan plan;
    plan.combination = combination;
    plan.seed = seed;
    Random random(seed);
    // R5 and A53 mixed: one core of either, a pair in either order, or
    // two pairs in any order.
    std::vector<std::string> names{kR5, kA53, kR5, kA53};
    names.resize(static_cast<size_t>(combination.cores));
    std::shuffle(names.begin(), names.end(), random);
    if (combination.cores == 1) names = {below(random, 2) ? kA53 : kR5};
    plan.cores = names;
    // Every core gets a program first; a step may load another later.
    for (uint32_t pid = 1; pid <= plan.cores.size(); ++pid) {
        plan.steps.push_back(draw_step(random, plan, StepKind::Load, pid));
    }
    int total = 0;
    for (const Weight& w : kWeights) total += w.weight;
    const size_t count = 50 + below(random, 251);
    while (plan.steps.size() < count) {
        int pick = static_cast<int>(below(random, static_cast<uint64_t>(total)));
        size_t k = 0;
        while (pick >= kWeights[k].weight) pick -= kWeights[k++].weight;
        plan.steps.push_back(draw_step(random, plan, kWeights[k].kind));
    }
    if (below(random, kCloseOneIn) == 0) {
        Step close;
        close.kind = StepKind::Close;
        plan.steps.insert(plan.steps.begin() + static_cast<long>(plan.cores.size() + below(random, count - plan.cores.size())),
                          close);
    }
    return plan;
}

std::string describe(const Plan& plan, const Step& s) {
    const std::string pid = "pid " + std::to_string(s.pid) + ": ";
    const std::string reg = (plan.cores[s.pid - 1] == kA53 ? "x" : "r") + std::to_string(s.a);
    switch (s.kind) {
    case StepKind::Load:
        return pid + "load " + core_programs(plan, s.pid)[s.a].file + " (main's argument " + std::to_string(s.b) + ")";
    case StepKind::ReadMemory:
        return pid + "read " + hex(scratch_address(s.pid) + s.a) + " (" + std::to_string(s.b) + " bytes)";
    case StepKind::WriteMemory:
        return pid + "write " + hex(scratch_address(s.pid) + s.a) + " (" + std::to_string(s.b) + " bytes)";
    case StepKind::ReadRegisterByName:
        return pid + "read " + reg + " by name";
    case StepKind::WriteRegisterByName:
        return pid + "write " + reg + "=" + hex(s.c) + " by name, read it back, write it back";
    case StepKind::ReadRegisterByNumber:
        return pid + "read " + reg + " by number";
    case StepKind::WriteRegisterByNumber:
        return pid + "write " + reg + "=" + hex(s.c & 0xffffffffu) + " by number, read it back, write it back";
    case StepKind::SetBreakpoint:
        return pid + "break " + kBreakpointSymbols[s.a];
    case StepKind::ClearBreakpoint:
        return pid + "delete the breakpoint at " + kBreakpointSymbols[s.a];
    case StepKind::Resume:
        return pid + "Resume";
    case StepKind::Halt:
        return pid + "HaltProcess";
    case StepKind::Step:
        return pid + "DoSingleStep";
    case StepKind::GroupRun:
        return "group run";
    case StepKind::GroupHalt:
        return "group halt";
    case StepKind::GroupStep:
        return "group step";
    case StepKind::CheckStatus:
        return pid + "CheckStatus";
    case StepKind::Wait:
        return "wait " + std::to_string(s.a) + " ms, then the checks of a quiet target";
    case StepKind::Terminate:
        return pid + "Process_Terminate";
    case StepKind::Detach:
        return pid + "DetachProcess (fCont " + std::to_string(s.a) + ")";
    case StepKind::Reset:
        return pid + "HardwareReset (action " + std::to_string(s.a) + ")";
    case StepKind::Burst: {
        std::string text = "burst, without waiting:";
        for (const Step& part : s.parts) text += " [" + describe(plan, part) + "]";
        return text;
    }
    case StepKind::Close:
        return "the front end closes the connection";
    }
    return "?";
}

std::string replay_text(const Plan& plan, const std::vector<size_t>& keep) {
    std::string steps;
    for (size_t i = 0; i < keep.size();) {
        size_t j = i;
        while (j + 1 < keep.size() && keep[j + 1] == keep[j] + 1) ++j;
        steps += (steps.empty() ? "" : ",") + std::to_string(keep[i]) + (j > i ? "-" + std::to_string(keep[j]) : "");
        i = j + 1;
    }
    return std::string("mode=") + mode_name(plan.combination.mode) + " cores=" + std::to_string(plan.combination.cores) +
           " seed=" + std::to_string(plan.seed) + " steps=" + (keep.empty() ? "all" : steps);
}

bool parse_replay(const std::string& text, Combination* combination, uint64_t* seed, std::vector<size_t>* keep) {
    std::istringstream in(text);
    std::string word;
    bool haveMode = false, haveCores = false, haveSeed = false;
    keep->clear();
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        try {
            if (key == "mode") {
                for (Mode m : {Mode::Plain, Mode::Freeze, Mode::SyncCores}) {
                    if (value == mode_name(m)) combination->mode = m, haveMode = true;
                }
            } else if (key == "cores") {
                combination->cores = std::stoi(value);
                haveCores = combination->cores == 1 || combination->cores == 2 || combination->cores == 4;
            } else if (key == "seed") {
                *seed = std::stoull(value);
                haveSeed = true;
            } else if (key == "steps") {
                if (value == "all") continue;
                std::istringstream ranges(value);
                std::string range;
                while (std::getline(ranges, range, ',')) {
                    const size_t dash = range.find('-');
                    const size_t from = std::stoul(range.substr(0, dash));
                    const size_t to = dash == std::string::npos ? from : std::stoul(range.substr(dash + 1));
                    for (size_t i = from; i <= to; ++i) keep->push_back(i);
                }
            } else {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    std::sort(keep->begin(), keep->end());
    keep->erase(std::unique(keep->begin(), keep->end()), keep->end());
    return haveMode && haveCores && haveSeed;
}

std::string describe_steps(const Plan& plan, const std::vector<size_t>& keep) {
    std::string text;
    const auto add = [&](size_t i) {
        if (i < plan.steps.size()) text += "  " + std::to_string(i) + ". " + describe(plan, plan.steps[i]) + "\n";
    };
    if (keep.empty()) {
        for (size_t i = 0; i < plan.steps.size(); ++i) add(i);
    } else {
        for (size_t i : keep) add(i);
    }
    return text;
}

Shrunk shrink(const Plan& plan, const Outcome& failure, int budgetSeconds, int tries) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(budgetSeconds);
    Shrunk best;
    // Only the steps up to the failing one matter.
    for (size_t i = 0; i <= failure.step && i < plan.steps.size(); ++i) best.keep.push_back(i);
    best.outcome = failure;
    const auto stillFails = [&](const std::vector<size_t>& keep, Outcome* seen) {
        for (int t = 0; t < tries && Clock::now() < deadline; ++t) {
            ++best.runs;
            Outcome o = run_plan(plan, keep);
            if (o.failed && o.kind == failure.kind) {
                *seen = o;
                return true;
            }
        }
        return false;
    };
    // Chunks of halving size: drop each chunk in turn while it fails.
    size_t chunk = std::max<size_t>(1, best.keep.size() / 2);
    while (Clock::now() < deadline) {
        bool dropped = false;
        for (size_t at = 0; at < best.keep.size() && Clock::now() < deadline;) {
            std::vector<size_t> trial;
            for (size_t i = 0; i < best.keep.size(); ++i) {
                if (i < at || i >= at + chunk) trial.push_back(best.keep[i]);
            }
            Outcome seen;
            if (!trial.empty() && stillFails(trial, &seen)) {
                // Later steps than the one that broke are not needed.
                while (!trial.empty() && trial.back() > seen.step) trial.pop_back();
                best.keep = trial;
                best.outcome = seen;
                dropped = true;
            } else {
                at += chunk;
            }
        }
        if (chunk == 1 && !dropped) break;
        if (!dropped) chunk = std::max<size_t>(1, chunk / 2);
    }
    return best;
}

}  // namespace random_session
