// Random front-end sessions: from a seed, a plan of 50-300 steps that a
// front end takes against the real dbserv between modeld-sim (1, 2 or 4
// cores, R5 and A53 mixed) and a front end in this process (fe-sim's
// session), in plain multi-core mode or one of the two freeze forms. The
// runner keeps its own model of each core (what the front end was told:
// loaded, running, stopped where, ended with which status, terminated)
// and checks after every step what a front end relies on; the first
// broken rule ends the session as its failure. A failing plan is shrunk
// (steps dropped while it still fails the same way) to a short replay:
// the combination, the seed and the steps kept.
//
// Test thread only; every wait has a deadline. The plan depends on the
// seed alone, never on what the server answers, so that a replay of some
// of its steps sends the same requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace random_session {

// Plain: each core runs on its own (the daemon's cores independent, no
// freeze switches). Freeze: -X67 -X52, the stop processing pushes every
// core at once. SyncCores: -X67 -synccores -X52, the coordinator pushes
// each core.
enum class Mode { Plain, Freeze, SyncCores };

struct Combination {
    Mode mode = Mode::Plain;
    int cores = 1;  // 1, 2 or 4
    // How plans are drawn: 1 the first steps and front end (the replays
    // found with them draw the same plans still), 2 with the later kinds of
    // steps and front ends, 3 as 2 with console lines that leave the core
    // running between them, and a reload after a call sent in the same
    // write as the call's completion.
    int generation = 2;
};

const char* mode_name(Mode mode);
// The nine combinations, in a fixed order.
std::vector<Combination> all_combinations();

enum class StepKind {
    Load,        // a = program (index into the core's programs), b = main's first argument
    ReadMemory,  // a = offset in the core's scratch block, b = length
    WriteMemory, // a = offset, b = length, c = the bytes' seed
    ReadRegisterByName,    // a = register index (r1.. / x1..)
    WriteRegisterByName,   // a = register index, c = value
    ReadRegisterByNumber,  // a = register index
    WriteRegisterByNumber, // a = register index, c = value
    SetBreakpoint,         // a = symbol index
    ClearBreakpoint,       // a = symbol index
    Resume,
    Halt,
    Step,
    GroupRun,
    GroupHalt,
    GroupStep,
    CheckStatus,
    Wait,        // a = milliseconds; then the quiet checks
    Terminate,
    Detach,      // a = continue flag
    Reset,       // a = action (0 reset, 1 reset and run, 2 reset and halt)
    Burst,       // parts, sent without waiting for their answers
    Close,       // the front end closes the connection; a = 1: with answers still pending
    // Runs the core when it stands, waits up to c ms for a console call
    // of it to be served, then loads the program it holds again at once
    // (b = main's first argument); from the third generation on, the load
    // goes out in the same write as the call's completion.
    ReloadAfterCall,
    // Where the core stands: a = 0 moves its pc to main with new arguments
    // (b = main's first argument), a = 1 sends it down its exit path with
    // r0 = c (the exit status).
    WritePc,
    ReadAllRegisters,  // every register number the core's list offers
    ReadCode,          // a = symbol index, b = length: code read back as the program has it
    StopReading,       // a = ms the front end reads nothing; b = 1: it reads slowly instead
};

struct Step {
    StepKind kind = StepKind::CheckStatus;
    uint32_t pid = 1;
    uint64_t a = 0, b = 0, c = 0;
    std::vector<Step> parts;  // a burst's requests
};

struct Plan {
    Combination combination;
    uint64_t seed = 0;
    std::vector<std::string> cores;  // the daemon's core names, pid 1 first
    std::vector<Step> steps;
    // The front end announces asynchronous status (the server pushes
    // statuses in its freeze forms); without it, it learns them from
    // answers and status events, as in plain mode.
    bool asyncFrontEnd = true;
};

// The plan of a seed for a combination.
Plan draw_plan(const Combination& combination, uint64_t seed);
// One step as a reader sees it: "pid 2: write 0x3800204 (5 bytes)".
std::string describe(const Plan& plan, const Step& step);

struct Outcome {
    bool failed = false;
    std::string kind;    // the rule broken: "push-vs-status", "end-told-twice", ...
    std::string detail;  // what was seen
    size_t step = 0;     // the index in the plan of the step after which it broke
    uint64_t requests = 0;
    uint64_t lines = 0;  // console lines counted
    uint64_t joinedLoads = 0;  // loads sent with a call's completion (third generation, DBS_RANDOM_LOAD_WITH_COMPLETION)
    uint64_t joinedLoadsRefused = 0;  // of those, the loads answered 0
    std::string log;     // the steps taken and what the server said, for a failure message
};

// Runs the plan's steps whose indices are in keep (all when keep is
// empty); the indices ascend.
Outcome run_plan(const Plan& plan, const std::vector<size_t>& keep = {});

// Drops steps while the plan still fails the same way (the same kind),
// trying each smaller plan up to tries times (races), within budgetSeconds.
struct Shrunk {
    std::vector<size_t> keep;
    Outcome outcome;
    int runs = 0;
};
// From is the replay that failed (empty: the whole plan).
Shrunk shrink(const Plan& plan, const Outcome& failure, int budgetSeconds, int tries = 2,
              const std::vector<size_t>& from = {});

// "mode=sync-cores cores=2 seed=1234 steps=0-3,17,40": what replays a
// (shrunk) plan; steps=all for the whole plan.
std::string replay_text(const Plan& plan, const std::vector<size_t>& keep);
bool parse_replay(const std::string& text, Combination* combination, uint64_t* seed, std::vector<size_t>* keep);
// The kept steps described one per line, with their indices.
std::string describe_steps(const Plan& plan, const std::vector<size_t>& keep);

}  // namespace random_session
