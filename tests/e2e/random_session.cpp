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

// Turns a seed into a plan and a plan into text, and cuts a failing plan down. draw_plan feeds one
// generator through draw_step, so the order and number of draws are part of the replay format: a
// draw added or dropped changes what follows it in the plans of that seed. replay_text therefore
// stores no steps, only the combination, the seed and the kept indices; parse_replay reads them
// back and draw_plan rebuilds the rest. Throughout, an empty list of kept indices means the whole
// plan. shrink calls run_plan on ever smaller lists of indices into the same unchanged plan.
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

// Cores vary fastest: index 0 is plain with 1 core, 3 is freeze with 1 core, 8 is sync-cores with
// 4. The generation is left at the struct's default of 2.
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
// The order of the rows counts as much as the weights, since draw_plan walks them from the top;
// either change gives the old generation 1 replay lines other plans. The weights add up to 97.
// Close is in neither table because draw_plan inserts it on its own.
constexpr Weight kFirstWeights[] = {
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
// The later generation: the same steps, and what front ends do that the
// first never did, each often enough to meet its moments (the weights add
// up to 108: in a plan of 50-300 steps a weight of 2 comes 1-6 times).
constexpr Weight kWeights[] = {
    {StepKind::Load, 6},
    {StepKind::ReadMemory, 3},
    {StepKind::WriteMemory, 5},
    {StepKind::ReadRegisterByName, 2},
    {StepKind::WriteRegisterByName, 3},
    {StepKind::ReadRegisterByNumber, 2},
    {StepKind::WriteRegisterByNumber, 3},
    {StepKind::SetBreakpoint, 5},
    {StepKind::ClearBreakpoint, 3},
    {StepKind::Resume, 9},
    {StepKind::Halt, 6},
    {StepKind::Step, 5},
    {StepKind::GroupRun, 6},
    {StepKind::GroupHalt, 5},
    {StepKind::GroupStep, 3},
    {StepKind::CheckStatus, 5},
    {StepKind::Wait, 9},
    {StepKind::Terminate, 2},
    {StepKind::Detach, 2},
    {StepKind::Reset, 2},
    {StepKind::Burst, 5},
    {StepKind::ReloadAfterCall, 6},
    {StepKind::WritePc, 4},
    {StepKind::ReadAllRegisters, 2},
    {StepKind::ReadCode, 3},
    {StepKind::StopReading, 2},
};
// The requests a burst is made of: the first generation's, and the
// later one's with writes, whose order the read after the burst checks.
constexpr StepKind kFirstBurstKinds[] = {StepKind::CheckStatus, StepKind::ReadRegisterByNumber, StepKind::ReadMemory,
                                         StepKind::Resume,      StepKind::Halt,                 StepKind::Step,
                                         StepKind::GroupRun,    StepKind::GroupHalt,            StepKind::Reset,
                                         StepKind::Terminate};
// Parts are drawn evenly, so listing WriteMemory three times makes it 3 parts in 13. Burst itself
// must stay out of both lists: draw_step calls itself for each part, and without it the nesting
// stops at one level.
constexpr StepKind kBurstKinds[] = {StepKind::CheckStatus, StepKind::ReadRegisterByNumber, StepKind::ReadMemory,
                                    StepKind::Resume,      StepKind::Halt,                 StepKind::Step,
                                    StepKind::GroupRun,    StepKind::GroupHalt,            StepKind::Reset,
                                    StepKind::Terminate,   StepKind::WriteMemory,          StepKind::WriteMemory,
                                    StepKind::WriteMemory};
// One later-generation session in this many in a freeze form has a front
// end without asynchronous status.
constexpr int kSyncFrontEndOneIn = 3;
// One later-generation close in this many leaves answers pending.
constexpr int kPendingCloseOneIn = 2;
// One session in this many ends with a close of the connection (the
// later generation closes more often: half of its closes leave answers
// pending).
constexpr int kCloseOneIn = 25;
constexpr int kLaterCloseOneIn = 8;

using Random = std::mt19937_64;

// Gives 0 to n - 1. For n = 0 it returns 0 without advancing the generator, while n = 1 also gives
// 0 but uses up a draw, so the two are not interchangeable in a plan.
uint64_t below(Random& random, uint64_t n) { return n ? random() % n : 0; }

// A step of the kind on pid (0: a core drawn at random).
Step draw_step(Random& random, const Plan& plan, StepKind kind, uint32_t pid = 0) {
    Step s;
    s.kind = kind;
    s.pid = pid ? pid : static_cast<uint32_t>(1 + below(random, plan.cores.size()));
    switch (kind) {
    case StepKind::Load:
    case StepKind::ReloadAfterCall: {
        const size_t programs = core_programs(plan, s.pid).size();
        s.a = below(random, programs);
        // The kind of program decides how many draws follow: a work loop takes one or two (endless
        // two times in five, else 1 to 30 rounds), a lines program one (1 to 6), and other kinds
        // none.
        const ProgramKind what = core_programs(plan, s.pid)[s.a].kind;
        // The work loop: endless (0) or a few rounds; console lines: a few.
        s.b = what == ProgramKind::Work ? (below(random, 5) < 2 ? 0 : 1 + below(random, 30))
                                        : what == ProgramKind::Lines ? 1 + below(random, 6) : 0;
        // A reload waits up to c ms for a console call to be served.
        if (kind == StepKind::ReloadAfterCall) s.c = 100 + below(random, 900);
        break;
    }
    case StepKind::ReadMemory:
    case StepKind::WriteMemory:
        s.a = below(random, kScratchBytes);
        // Keeps the access inside the scratch block: at offset kScratchBytes - 3 the length is 1
        // to 3, and further from the end it is 1 to 16.
        s.b = 1 + below(random, std::min<uint64_t>(16, kScratchBytes - s.a));
        s.c = random();
        break;
    case StepKind::ReadRegisterByName:
    case StepKind::WriteRegisterByName:
    case StepKind::ReadRegisterByNumber:
    case StepKind::WriteRegisterByNumber:
        // Starts at 1, so register 0 is never picked. The value in c is drawn for reads too,
        // though only writes use it.
        s.a = 1 + below(random, kScratchRegisters);
        s.c = random();
        break;
    case StepKind::SetBreakpoint:
    case StepKind::ClearBreakpoint:
        // The test on the generation below also guards the draw, which keeps the sequence of
        // generation 1 plans as it was.
        s.a = below(random, kBreakpointSymbols.size());
        // Later plans set a breakpoint twice, one time in three.
        if (kind == StepKind::SetBreakpoint && plan.combination.generation > 1) s.b = below(random, 3) == 0;
        break;
    case StepKind::WritePc:
        // All three fields are drawn whichever way a falls; a picks whether b (1 to 6) or c (60 to
        // 119) is used.
        s.a = below(random, 2);
        s.b = 1 + below(random, 6);
        s.c = 60 + below(random, 60);
        break;
    case StepKind::ReadCode:
        s.a = below(random, kBreakpointSymbols.size());
        // Odd sizes, 33 bytes one time in two.
        s.b = below(random, 2) ? 33 : 1 + below(random, 48);
        break;
    case StepKind::StopReading:
        // 500 to 3999 ms, with slow reading instead of none one time in three.
        s.a = 500 + below(random, 3500);
        s.b = below(random, 3) == 0;
        break;
    case StepKind::Wait:
        // One wait in four is 0 ms, which leaves just the quiet checks; the others last 20 to 299
        // ms.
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
        const bool first = plan.combination.generation == 1;
        for (uint64_t i = 0; i < count; ++i) {
            const StepKind part = first ? kFirstBurstKinds[below(random, std::size(kFirstBurstKinds))]
                                        : kBurstKinds[below(random, std::size(kBurstKinds))];
            // Each of the 3 to 10 parts draws its own core, so one burst can mix requests to
            // several cores.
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
    // Shuffling a single name changes nothing, so one more draw picks the type of a lone core.
    if (combination.cores == 1) names = {below(random, 2) ? kA53 : kR5};
    // Must come before the first draw_step, which takes the number of cores and their programs
    // from the plan.
    plan.cores = names;
    // Every core gets a program first; a step may load another later.
    for (uint32_t pid = 1; pid <= plan.cores.size(); ++pid) {
        plan.steps.push_back(draw_step(random, plan, StepKind::Load, pid));
    }
    const bool first = combination.generation == 1;
    const Weight* weights = first ? kFirstWeights : kWeights;
    const size_t kinds = first ? std::size(kFirstWeights) : std::size(kWeights);
    int total = 0;
    for (size_t k = 0; k < kinds; ++k) total += weights[k].weight;
    // 50 to 300 steps, the first loads included; a Close inserted below comes on top of that.
    const size_t count = 50 + below(random, 251);
    while (plan.steps.size() < count) {
        // pick falls in 0 to total - 1, so the walk below stops before the end of the table. With
        // the later weights, a pick of 7 passes Load (6), leaving 1, which is under ReadMemory's 3
        // and chooses it.
        int pick = static_cast<int>(below(random, static_cast<uint64_t>(total)));
        size_t k = 0;
        while (pick >= weights[k].weight) pick -= weights[k++].weight;
        plan.steps.push_back(draw_step(random, plan, weights[k].kind));
    }
    // Plain mode skips the draw, and generation 1 keeps the default of true. The draw comes after
    // the steps, so it cannot shift them, only the close.
    if (!first) plan.asyncFrontEnd = combination.mode == Mode::Plain || below(random, kSyncFrontEndOneIn) != 0;
    // For the later generation this makes one plan in 16 close with answers pending: one in 8,
    // then half of those.
    if (below(random, first ? kCloseOneIn : kLaterCloseOneIn) == 0) {
        Step close;
        close.kind = StepKind::Close;
        if (!first) close.a = below(random, kPendingCloseOneIn) == 0;
        // The close lands after the first loads and before the last drawn step: with 2 cores and
        // 50 steps, at index 2 to 49. The steps behind it move up by one, and replay indices count
        // them in their moved places.
        plan.steps.insert(plan.steps.begin() + static_cast<long>(plan.cores.size() + below(random, count - plan.cores.size())),
                          close);
    }
    return plan;
}

// The register name is built before the switch for whatever kind comes in, so every step needs a
// pid from 1 to the number of cores, group steps included. A Close meets this through the default
// pid of 1.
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
        // Shows only the low 32 bits of c, unlike the write by name: 0x1122334455667788 appears as
        // 0x55667788.
        return pid + "write " + reg + "=" + hex(s.c & 0xffffffffu) + " by number, read it back, write it back";
    case StepKind::SetBreakpoint:
        return pid + "break " + kBreakpointSymbols[s.a] + (s.b ? ", twice" : "");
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
        return std::string("the front end closes the connection") + (s.a ? " with answers pending" : "");
    case StepKind::ReloadAfterCall:
        return pid + "run, wait up to " + std::to_string(s.c) + " ms for a console call served, then load the "
               "program it holds (else " + core_programs(plan, s.pid)[s.a].file + ") at once (main's argument " +
               std::to_string(s.b) + ")";
    case StepKind::WritePc:
        return pid + (s.a == 0 ? "pc to main, r0=" + std::to_string(s.b) : "pc to the exit path, r0=" + std::to_string(s.c));
    case StepKind::ReadAllRegisters:
        return pid + "read every register the list offers";
    case StepKind::ReadCode:
        return pid + "read " + std::to_string(s.b) + " bytes of code at " + kBreakpointSymbols[s.a];
    case StepKind::StopReading:
        return std::string("the front end ") + (s.b ? "reads slowly" : "reads nothing") + " for " +
               std::to_string(s.a) + " ms";
    }
    return "?";
}

// Folds runs of neighbouring indices, so 0, 1, 2, 3, 17, 40 becomes "0-3,17,40". The indices must
// ascend without repeats for the runs to be found.
std::string replay_text(const Plan& plan, const std::vector<size_t>& keep) {
    std::string steps;
    for (size_t i = 0; i < keep.size();) {
        size_t j = i;
        while (j + 1 < keep.size() && keep[j + 1] == keep[j] + 1) ++j;
        steps += (steps.empty() ? "" : ",") + std::to_string(keep[i]) + (j > i ? "-" + std::to_string(keep[j]) : "");
        i = j + 1;
    }
    // gen= is written only above 1, matching parse_replay, which takes a line without it as
    // generation 1.
    return std::string("mode=") + mode_name(plan.combination.mode) + " cores=" + std::to_string(plan.combination.cores) +
           " seed=" + std::to_string(plan.seed) + (plan.combination.generation > 1 ? " gen=" + std::to_string(plan.combination.generation) : "") +
           " steps=" + (keep.empty() ? "all" : steps);
}

// Takes the words in any order; mode, cores and seed are required, while gen and steps may be
// absent. The outputs are filled in as the words are read, so after a false return they may be
// partly changed.
bool parse_replay(const std::string& text, Combination* combination, uint64_t* seed, std::vector<size_t>* keep) {
    std::istringstream in(text);
    std::string word;
    bool haveMode = false, haveCores = false, haveSeed = false;
    keep->clear();
    // A line without gen= was written before there were generations.
    combination->generation = 1;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        try {
            if (key == "mode") {
                for (Mode m : {Mode::Plain, Mode::Freeze, Mode::SyncCores}) {
                    // An unknown mode does not stop the loop: haveMode stays false and the final
                    // check refuses the line. An unsupported number of cores is refused the same
                    // way.
                    if (value == mode_name(m)) combination->mode = m, haveMode = true;
                }
            } else if (key == "cores") {
                combination->cores = std::stoi(value);
                haveCores = combination->cores == 1 || combination->cores == 2 || combination->cores == 4;
            } else if (key == "gen") {
                combination->generation = std::stoi(value);
                if (combination->generation < 1 || combination->generation > 3) return false;
            } else if (key == "seed") {
                *seed = std::stoull(value);
                haveSeed = true;
            } else if (key == "steps") {
                // Leaves keep empty, which stands for the whole plan.
                if (value == "all") continue;
                std::istringstream ranges(value);
                std::string range;
                while (std::getline(ranges, range, ',')) {
                    const size_t dash = range.find('-');
                    // Without a dash, substr takes the whole word and the range is one index. Text
                    // that is no number makes stoul throw, and the catch below turns that into
                    // false.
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
    // Ranges may overlap or come out of order: "3,1-3" ends as 1, 2, 3. run_plan expects ascending
    // indices, and shrink looks them up with a binary search.
    std::sort(keep->begin(), keep->end());
    keep->erase(std::unique(keep->begin(), keep->end()), keep->end());
    return haveMode && haveCores && haveSeed;
}

std::string describe_steps(const Plan& plan, const std::vector<size_t>& keep) {
    std::string text;
    const auto add = [&](size_t i) {
        // A replay line may name steps beyond the end of the plan; they are passed over here.
        if (i < plan.steps.size()) text += "  " + std::to_string(i) + ". " + describe(plan, plan.steps[i]) + "\n";
    };
    if (keep.empty()) {
        for (size_t i = 0; i < plan.steps.size(); ++i) add(i);
    } else {
        for (size_t i : keep) add(i);
    }
    return text;
}

Shrunk shrink(const Plan& plan, const Outcome& failure, int budgetSeconds, int tries, const std::vector<size_t>& from) {
    using Clock = std::chrono::steady_clock;
    // Checked between runs, not during them, so a run already started can carry on past the
    // budget.
    const auto deadline = Clock::now() + std::chrono::seconds(budgetSeconds);
    Shrunk best;
    // Only the steps up to the failing one matter.
    for (size_t i = 0; i <= failure.step && i < plan.steps.size(); ++i) {
        // from must be sorted for this search. Indices it does not hold stay out, so shrinking
        // goes on from an already shortened replay.
        if (from.empty() || std::binary_search(from.begin(), from.end(), i)) best.keep.push_back(i);
    }
    best.outcome = failure;
    // Sets seen only when it returns true. A failure of another kind counts as a pass, or
    // shrinking could drift to a different fault. Out of time also counts as a pass, so the chunk
    // in question is kept.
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
        // at moves on only when a chunk has to stay. After a drop the following steps slide into
        // its place: with steps 0 to 7 and chunks of 4, dropping 0 to 3 leaves 4 to 7, and at = 0
        // now points at step 4.
        for (size_t at = 0; at < best.keep.size() && Clock::now() < deadline;) {
            std::vector<size_t> trial;
            for (size_t i = 0; i < best.keep.size(); ++i) {
                if (i < at || i >= at + chunk) trial.push_back(best.keep[i]);
            }
            Outcome seen;
            // An empty trial must not be run, because run_plan would take it as the whole plan.
            if (!trial.empty() && stillFails(trial, &seen)) {
                // Later steps than the one that broke are not needed.
                while (!trial.empty() && trial.back() > seen.step) trial.pop_back();
                best.keep = trial;
                // Kept together with the steps, so that the outcome returned belongs to a run that
                // really failed, not always to the first failure.
                best.outcome = seen;
                dropped = true;
            } else {
                at += chunk;
            }
        }
        // Single steps are tried again after any pass that dropped one, since its absence may make
        // another step unnecessary. The search ends once a full pass at size 1 drops nothing.
        if (chunk == 1 && !dropped) break;
        if (!dropped) chunk = std::max<size_t>(1, chunk / 2);
    }
    return best;
}

}  // namespace random_session
