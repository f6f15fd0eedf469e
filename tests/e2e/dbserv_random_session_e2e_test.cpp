// Random front-end sessions against the real dbserv (random_session.h):
// fixed seeds for every combination of mode and cores, the shrunk
// replays of the faults the sessions found, and a long run of random
// seeds on demand (DBS_RANDOM_SESSIONS=N; dbserv-random-sessions does
// the same with more choice).
//
// A row whose waitsFor names a fault not mended yet is skipped and says
// so; DBS_RANDOM_SESSIONS_ALL=1 runs it anyway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "random_session.h"

namespace {

using random_session::Combination;
using random_session::Mode;
using random_session::Outcome;
using random_session::Plan;

// How long a failure of CI may take to shrink.
const int kShrinkSeconds = [] {
    // Read once, while the program's static objects are set up, so a change of the environment
    // after that has no effect.
    const char* s = std::getenv("DBS_RANDOM_SHRINK_SECONDS");
    // Unset gives 45 seconds. Text that does not start with a number reads as 0 through atoi, and
    // 0 or a negative number turns shrinking off in expect_clean: "10" allows ten seconds, "0" and
    // "off" none. The time is for one failing run of a plan, not for a whole test, so a test with
    // several failures may spend it several times over.
    return s ? std::atoi(s) : 45;
}();

// Both table tests ask this, and only for a row that has a waitsFor, because the row's pointer is
// tested first. The environment is read at each call.
bool run_waiting_rows() {
    const char* all = std::getenv("DBS_RANDOM_SESSIONS_ALL");
    // The null test comes first because a std::string must not be built from a null pointer. The
    // text has to be exactly "1": "yes", "01" or an empty value leaves the waiting rows skipped.
    return all && std::string(all) == "1";
}

// Runs a plan; on a failure, shrinks it and says how to replay it.
void expect_clean(const Plan& plan, const std::vector<size_t>& keep = {}) {
    // The seeds and the long run pass no list of steps; the replays of found faults pass the
    // numbers parsed from their steps= part. The same list goes to the run, to the shrinking and
    // to the printed replay, so that all three speak of the same session.
    const Outcome o = random_session::run_plan(plan, keep);
    // Nothing is printed for a run without a failure; the plan's replay line is then seen only if
    // something else fails under the caller's trace.
    if (!o.failed) return;
    std::string shrunk;
    // With shrinking off the failure is still reported below, with its full replay line; just the
    // shrunk part of the message stays empty.
    if (kShrinkSeconds > 0) {
        // Shrinking starts from the outcome just seen and from the steps that were kept in that
        // run, and is given the time limit in seconds. Its result carries its own list of steps
        // and its own outcome, which need not have the same detail as the first one.
        const random_session::Shrunk s = random_session::shrink(plan, o, kShrinkSeconds, 2, keep);
        // The steps and the replay line are both made from the shrunk list, so the numbers in one
        // match the other. They are still numbers in the whole plan drawn from the seed: the plan
        // itself is passed along unchanged, and the list says what to take from it.
        shrunk = "shrunk: " + random_session::replay_text(plan, s.keep) + "\n" +
                 random_session::describe_steps(plan, s.keep) + "  " + s.outcome.detail + "\n";
    }
    // ADD_FAILURE records the failure without leaving the test, so the caller's loop goes on to
    // its next seed, row or round. The replay line here is made from the caller's list, not the
    // shrunk one: a race that the shorter session no longer shows can still be tried with all the
    // steps that met it. The log printed last is also that of the first run.
    ADD_FAILURE() << o.kind << ": " << o.detail << "\nreplay: dbserv-random-sessions --replay \""
                  << random_session::replay_text(plan, keep) << "\"\n"
                  << shrunk << "--- the session\n"
                  << o.log;
}

// What a row waits for: a fault left to a later mend (none waits today;
// the constant stays for the next one).
[[maybe_unused]] const char* const kWaitsForLater = "a server fault not mended yet";

// An aggregate filled by position from the table. A row of three values takes generation 1 from
// the default at the end: {__LINE__, 5027, nullptr} is seed 5027 of the first generation,
// {__LINE__, 209, nullptr, 2} seed 209 of the second. A new member put before the last one would
// shift the values of the rows that name a generation.
struct FixedSeed {
    // Filled with __LINE__ in the table, so a trace leads to the row itself. The place that gtest
    // reports by itself is the ADD_FAILURE in expect_clean, which is the same for each row.
    int line;
    // The seed names a plan only together with the mode, the number of cores and the generation;
    // moved to another combination or generation it stands for another session.
    uint64_t seed;
    // The fault this seed meets until it is mended; null when none.
    const char* waitsFor;
    // The plans' generation: 1 the first steps and front end, 2 with the
    // later ones (reloads after a call, pcs moved, every register read,
    // code read, writes in bursts, breakpoints set twice, closes with
    // answers pending, a front end that stops reading, a front end
    // without asynchronous status), 3 with console lines that leave the
    // core running between them and the reload sent with a call's
    // completion.
    int generation = 1;
};

// One parameter of the parameterized test: a combination with the seeds that are run for it one
// after another, in the order of the table.
struct CombinationSeeds {
    // The table gives only the mode and the number of cores. The generation belongs to the seed,
    // and fixed_plan writes it over whatever this holds, so setting it here would have no effect.
    Combination combination;
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as gtest demands of parameter names. Filters that pick out
    // one combination depend on it.
    const char* name;
    // Rows of different generations may stand side by side, since each brings its own.
    std::vector<FixedSeed> seeds;
};

// Rows without waitsFor run clean on today's server three runs in three;
// the others met the fault named. Four cores in a freeze form with console
// programs lose or double a line now and then until issue 87's mends land:
// the seeds there wait for them (705 doubled a line in one run of three,
// 5042 in one of three once the lines were counted), but for 703, which ran
// clean in seven runs of seven and keeps the combination covered. The
// third generation's seeds on two cores (821, 922) each load a program
// right behind a console call's completion and check that it waits at its
// entry; an earlier server failed both.
const CombinationSeeds kFixedSeeds[] = {
    {{Mode::Plain, 1}, "plain_1", {{__LINE__, 5027, nullptr}, {__LINE__, 5018, nullptr}, {__LINE__, 5000, nullptr},
                                  {__LINE__, 209, nullptr, 2}, {__LINE__, 227, nullptr, 2}, {__LINE__, 60000, nullptr, 3}}},
    {{Mode::Plain, 2}, "plain_2", {{__LINE__, 5001, nullptr}, {__LINE__, 5010, nullptr}, {__LINE__, 201, nullptr, 2},
                                  {__LINE__, 210, nullptr, 2}}},
    {{Mode::Plain, 4}, "plain_4", {{__LINE__, 5002, nullptr}, {__LINE__, 5029, nullptr}, {__LINE__, 5014, nullptr},
                                  {__LINE__, 202, nullptr, 2}, {__LINE__, 211, nullptr, 2}}},
    {{Mode::Freeze, 1}, "freeze_1", {{__LINE__, 3021, nullptr}, {__LINE__, 1003, nullptr}, {__LINE__, 203, nullptr, 2},
                                    {__LINE__, 212, nullptr, 2}, {__LINE__, 60010, nullptr, 3}}},
    {{Mode::Freeze, 2}, "freeze_2", {{__LINE__, 5013, nullptr}, {__LINE__, 3040, nullptr}, {__LINE__, 204, nullptr, 2},
                                    {__LINE__, 222, nullptr, 2}, {__LINE__, 922, nullptr, 3}}},
    {{Mode::Freeze, 4}, "freeze_4", {{__LINE__, 5042, nullptr}, {__LINE__, 5023, nullptr}, {__LINE__, 232, nullptr, 2},
                                    {__LINE__, 703, nullptr, 2}, {__LINE__, 705, nullptr, 2}}},
    {{Mode::SyncCores, 1}, "sync_cores_1", {{__LINE__, 6015, nullptr}, {__LINE__, 3006, nullptr},
                                           {__LINE__, 224, nullptr, 2}, {__LINE__, 206, nullptr, 2},
                                           {__LINE__, 60008, nullptr, 3}}},
    {{Mode::SyncCores, 2}, "sync_cores_2", {{__LINE__, 5036, nullptr}, {__LINE__, 5052, nullptr}, {__LINE__, 4043, nullptr},
                                           {__LINE__, 225, nullptr, 2}, {__LINE__, 216, nullptr, 2},
                                           {__LINE__, 821, nullptr, 3}}},
    {{Mode::SyncCores, 4}, "sync_cores_4", {{__LINE__, 5008, nullptr}, {__LINE__, 6026, nullptr},
                                           {__LINE__, 208, nullptr, 2}, {__LINE__, 217, nullptr, 2}}},
};

// Both the test that runs the seeds and the one that checks which steps they take draw their plans
// here. So the check looks at the very sessions that are run, and a change in how a row becomes a
// plan reaches both at once.
Plan fixed_plan(const CombinationSeeds& row, const FixedSeed& seed) {
    // A copy, because the table is const and shared by all its users; the generation of one seed
    // must not carry over to the next.
    Combination combination = row.combination;
    // Has to come before the draw, which takes the generation from the combination. For freeze_2,
    // seed 3040 is drawn with generation 1, seed 204 with 2 and seed 922 with 3, all from the same
    // row of the table.
    combination.generation = seed.generation;
    // Drawing a plan runs no session; that is left to expect_clean, which lets the check of step
    // kinds use the same plans without a server.
    return random_session::draw_plan(combination, seed.seed);
}

// Needs no set-up of its own and exists to carry the parameter. Each plan is handed to
// expect_clean whole, so the seeds share nothing through the fixture.
class RandomSessionSeeds : public testing::TestWithParam<CombinationSeeds> {};

// Runs once for each row of kFixedSeeds, as a test of its own, so the combinations can be
// filtered, and fail or be skipped, one by one. The seeds within a combination share one result.
TEST_P(RandomSessionSeeds, FixedSeeds) {
    std::string waiting;
    // A failing seed does not stop the loop, since expect_clean records failures that are not
    // fatal: one run of the test shows all the seeds of the combination that fail.
    for (const FixedSeed& row : GetParam().seeds) {
        // The trace lasts until the end of this turn of the loop and is added to failures recorded
        // meanwhile, also those from functions called here.
        SCOPED_TRACE(row.line);
        const Plan plan = fixed_plan(GetParam(), row);
        // Gives the replay line to failures that are recorded below without one of their own, not
        // just to those that expect_clean words itself.
        SCOPED_TRACE(random_session::replay_text(plan, {}));
        // Leaves out this row alone; the other seeds of the combination still run. The order of
        // the test matters little for the result, but it keeps the environment from being read for
        // rows that wait for nothing.
        if (row.waitsFor && !run_waiting_rows()) {
            // The text does double duty: it is the message, and its being non-empty is how the end
            // of the test knows that something was left out.
            waiting += std::string(" seed ") + std::to_string(row.seed) + " (" + row.waitsFor + ")";
            continue;
        }
        expect_clean(plan);
    }
    // Comes after the loop because GTEST_SKIP returns from the test: inside the loop it would drop
    // the seeds that follow the first waiting one. A failure recorded before it still counts,
    // since gtest takes a test as skipped only when nothing in it failed. A combination with one
    // waiting seed is thus shown as skipped although its other seeds ran clean.
    if (!waiting.empty()) GTEST_SKIP() << "waiting for mends:" << waiting;
}

// The last argument names the tests from the table, as in
// Combinations/RandomSessionSeeds.FixedSeeds/freeze_2. Without it gtest would number them, and a
// row put in the middle would rename all those after it.
INSTANTIATE_TEST_SUITE_P(Combinations, RandomSessionSeeds, testing::ValuesIn(kFixedSeeds),
                         [](const testing::TestParamInfo<CombinationSeeds>& info) { return std::string(info.param.name); });

// The faults the sessions found, each as its shrunk replay.
struct FoundFault {
    // As in FixedSeed, leads from a failure to the row, which helps in a table where several rows
    // share a seed.
    int line;
    // Words for people: it is printed in the trace and in the list of skipped rows, and nothing
    // reads its meaning. Two rows may tell the same fault and differ in their replay.
    const char* fault;
    // Holds what parse_replay reads: the mode, the cores, the seed, gen= for a later generation,
    // and the steps kept. The steps are numbers in the plan drawn from the seed, with both ends of
    // a range included: "steps=19-20" keeps steps 19 and 20, and "steps=0,5,7-8" keeps four, 0, 5,
    // 7 and 8.
    const char* replay;
    // Null runs the row. Other text makes it a skipped one and is here just a mark: unlike the
    // seeds' list, the message of skipped replays prints the fault, not this text.
    const char* waitsFor;
};

// Each replay leans on what its seed draws. A change to the drawing that alters the plan of an old
// seed leaves these lines readable but makes their step numbers mean other steps, so the row would
// pass without trying its fault. That is what the generations are for: new kinds of steps go into
// a later one, and rows without gen= keep the first. A row tells what was once wrong, with the
// server, the front end or the session's own model, and is expected to run clean.
const FoundFault kFoundFaults[] = {
    {__LINE__, "one core: after a group run the program exits; a Resume tells its end again",
     "mode=freeze cores=1 seed=3021 steps=0,5,7-8", nullptr},
    {__LINE__, "one core: programs loaded, run, halted and stepped; a group run tells an end again",
     "mode=sync-cores cores=1 seed=6015 steps=54-58,64-68,79-88", nullptr},
    {__LINE__, "one core: a Resume runs the program to its end; a HaltProcess tells its end again",
     "mode=freeze cores=1 seed=3021 steps=0,8-9,17", nullptr},
    {__LINE__, "one core: a DetachProcess lets the program run to its end; a HaltProcess tells its end again",
     "mode=freeze cores=1 seed=1003 steps=169-172,179", nullptr},
    {__LINE__, "two cores: pid 2's program ends; a reset of pid 1 turns its end into Halted",
     "mode=freeze cores=2 seed=3040 steps=1-2,5,43", nullptr},
    {__LINE__, "two cores: pid 1's program ends; a reset and run of pid 2 turns its end into Running",
     "mode=freeze cores=2 seed=3013 steps=177,185,190,200", nullptr},
    {__LINE__, "four independent cores: pid 1's program ends; a reset and run of pid 2 turns its end into Halted",
     "mode=plain cores=4 seed=5014 steps=0,6,8,10", nullptr},
    {__LINE__, "four independent cores: pid 3 terminated; resets and terminates of others turn it into Halted",
     "mode=plain cores=4 seed=5020 steps=160,183,203", nullptr},
    {__LINE__, "one core: a group halt after a status check that said Running; Halted pushed, CheckStatus says Running",
     "mode=freeze cores=1 seed=1003 steps=3,16-17,21", nullptr},
    {__LINE__, "one core: Process_Terminate after a load; CheckStatus says Terminated, nothing pushed",
     "mode=freeze cores=1 seed=2030 steps=66,73", nullptr},
    {__LINE__, "one core: Process_Terminate after a group halt of a running program; CheckStatus says Running",
     "mode=sync-cores cores=1 seed=3006 steps=9,13-14,31,33", nullptr},
    {__LINE__, "two cores: group runs, a step, a group halt and a terminate in a burst; pushes disagree with CheckStatus",
     "mode=sync-cores cores=2 seed=4043 steps=77", nullptr},
    {__LINE__, "two cores: a group run and halt, then a Resume of pid 2; it runs and no push says so",
     "mode=sync-cores cores=2 seed=4061 steps=76,80-83", nullptr},
    {__LINE__, "two cores: pid 2 terminated, a group run, a load on pid 2; its program runs and no push says so",
     "mode=sync-cores cores=2 seed=4043 steps=152,156,158", nullptr},
    {__LINE__, "two cores: pid 2 terminated, a group run, a load on pid 2, a group step; the step's stop is told as "
     "Running while pid 1 runs",
     "mode=sync-cores cores=2 seed=4043 steps=152,156,158,160", nullptr},
    {__LINE__, "two cores: a load on pid 1 while pid 2 runs, a halt and a reset and run of pid 2, then a step of "
     "pid 1; the step's stop is told to nobody (told ExecDone, CheckStatus says Running)",
     "mode=sync-cores cores=2 seed=5210268176076708149 steps=49-51,58-60", nullptr},
    {__LINE__, "two cores: resets, a terminate and a resume of pid 2, a group run, a load on pid 2, a group step "
     "and a step of pid 2; the step's stop is told to nobody",
     "mode=sync-cores cores=2 seed=14092563152220473484 steps=37-43,51-57", nullptr},
    {__LINE__, "two cores: a long session; a load on pid 2 while pid 1 runs, then a step and a group step of it",
     "mode=sync-cores cores=2 seed=11891014324902173510 steps=0-105", nullptr},
    {__LINE__, "two cores: loads while the other core runs, group steps and a step of a program not run yet",
     "mode=sync-cores cores=2 seed=5250052626217595563 steps=117-155", nullptr},
    {__LINE__, "four cores: loads on pids 1-3 while the others run, then a group step",
     "mode=sync-cores cores=4 seed=10607348870898301101 steps=0-48", nullptr},
    {__LINE__, "four cores: a console line lost after a group step (sync-cores)",
     "mode=sync-cores cores=4 seed=10607348870898301101 steps=3,19", nullptr},
    {__LINE__, "four cores (seen under the sanitizer): loads while the others run, group steps and steps",
     "mode=sync-cores cores=4 seed=15817864658413453154 steps=118-235", nullptr},
    {__LINE__, "two cores: a group run, then a load on pid 1, which had no program; the new program runs and "
     "ends before anything ran it",
     "mode=freeze cores=2 seed=2609131149942758242 steps=87,97-98", nullptr},
    {__LINE__, "two cores: both programs end, a group run, then a load on pid 2; the new program runs at once and "
     "its end is taken for the old program's told again",
     "mode=freeze cores=2 seed=4147730483656169764 steps=26,29,31-33,35,43,45-46,49", nullptr},
    {__LINE__, "two cores without programs: pid 1 terminated, pid 2 runs from its reset; a reset and halt of pid 1 "
     "is never pushed (told Terminated, CheckStatus says Running)",
     "mode=sync-cores cores=2 seed=2167032899833494440 steps=31-36,43-48", nullptr},
    {__LINE__, "one core: a console program runs after a Resume; a status check finds its next call before the "
     "server's poll does (the push follows the answer): the model looks again, it is no lasting difference",
     "mode=sync-cores cores=1 seed=14015693235818492127 steps=0-4", nullptr},
    {__LINE__, "four cores: a reset and a terminate of pid 1 in a burst, later a load on pid 1; the new program "
     "is said to have exited before it ran",
     "mode=freeze cores=4 seed=5005 steps=20-24,70-79", nullptr},
    // The model took an answer as newer than a status event that came
    // after it: the CheckStatus after a burst answers Running from the
    // status poller's cache, and the poller's next pass tells the stop.
    {__LINE__, "one independent core: a burst of resumes, steps and resets; CheckStatus answers Running, then a "
     "status event tells the stop",
     "mode=plain cores=1 seed=5000 steps=39", nullptr},
    {__LINE__, "four cores: pid 4's program terminated; a group run runs it on to its end",
     "mode=freeze cores=4 seed=5041 steps=3,8,25", nullptr},
    {__LINE__, "two independent cores: a console program runs; the front end deletes a breakpoint at the "
     "system-call entry that it never set; the core stops there at a breakpoint nobody set",
     "mode=plain cores=2 seed=7119745821582711219 steps=1,6,8", nullptr},
    {__LINE__, "two independent cores: the demo program runs; the front end deletes a breakpoint at the "
     "system-call entry that it never set; the core stops there at a breakpoint nobody set",
     "mode=plain cores=2 seed=599573514307877191 steps=110,112-113", nullptr},
    {__LINE__, "four cores: a reset and run of pid 2 runs every core; pid 4's console call is found but never "
     "told or served",
     "mode=sync-cores cores=4 seed=10943934095064103044 steps=42-45,54-61,70-73", nullptr},
    {__LINE__, "four cores: a Resume that reaches the daemon as two runs (a new program held out until then); a "
     "core stops at once and is started again by the second run, and a CheckStatus got no answer: the daemon's "
     "stop waited for that core, whose own stop waited for the same lock",
     "mode=sync-cores cores=4 seed=13415802239867671872 steps=0-75", nullptr},
    // Without freeze mode the server's poll answers CheckStatus for a core
    // it watches from the running status it read last: a halt or a
    // terminate answered 1 left that status standing until the next poll.
    {__LINE__, "one independent core: a terminated program detached to run on, a group halt and run, a status "
     "check (Running); a HaltProcess answered 1, then CheckStatus says Running",
     "mode=plain cores=1 seed=9791708895482892250 steps=77-123", nullptr},
    {__LINE__, "two independent cores: a group run, then a HaltProcess of a core asked for before; CheckStatus "
     "says Running",
     "mode=plain cores=2 seed=912680153173439927 steps=117-234", nullptr},
    {__LINE__, "four independent cores: a group run, a status check of pid 4 (Running), a HaltProcess of pid 4; "
     "CheckStatus says Running",
     "mode=plain cores=4 seed=5658444714555201483 steps=67-89", nullptr},
    {__LINE__, "two independent cores: after a reset, bursts and a Resume, a Process_Terminate answered 1; "
     "CheckStatus says Running",
     "mode=plain cores=2 seed=17390395992248632215 steps=134-145,154-157", nullptr},
    {__LINE__, "one independent core: loads, resets, runs and halts; a stop answered 1, then CheckStatus says "
     "Running",
     "mode=plain cores=1 seed=3335457099011278177 steps=25-33,51-57,66-67,120-139", nullptr},
    // Found by the second generation (console lines counted, the later
    // steps and front ends). Those that issue 87's mends or a later issue
    // are to mend wait for them.
    {__LINE__, "four cores: console programs on three, reloads after console calls, a terminate, group runs; a "
     "console line of pid 2 never reaches the front end (sync-cores)",
     "mode=sync-cores cores=4 seed=117 gen=2 steps=0-2,12-14,18-26", nullptr},
    {__LINE__, "four cores: console programs on three, a group run, a step and a Resume of pid 3; a console line is "
     "printed twice",
     "mode=freeze cores=4 seed=105 gen=2 steps=0-2,5-6,9,15", nullptr},
    {__LINE__, "four cores: a halt and a terminate of pid 4 in a burst, then a step of it while the target is "
     "held; the step was queued and answered Running, and never ran (it fails at once now)",
     "mode=sync-cores cores=4 seed=108 gen=2 steps=11,23", nullptr},
    {__LINE__, "four independent cores: a console program, a group run, a step and a group halt in a burst, then a "
     "detach that lets it go on: its first line was skipped (now the program makes the call it stood at)",
     "mode=plain cores=4 seed=102 gen=2 steps=164,170,175", nullptr},
    {__LINE__, "one independent core: a console program terminated in a burst, then a detach that lets it go on: "
     "the terminated program ran again, past its first line (now it stays at its end)",
     "mode=plain cores=1 seed=306 gen=2 steps=188-189,196", nullptr},
    {__LINE__, "one independent core: a console program, a group run, then a detach that lets it go on: its first "
     "line was skipped (now the program makes the call it stood at). Failed again under load (1 replay in 12): "
     "the detach does not halt a core it lets go on, and ran it again; a core that had reached its call "
     "meanwhile, unseen, passed it by (now a running core is not run again)",
     "mode=plain cores=1 seed=403 gen=2 steps=7,12,14", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a console program loaded on pid 2, a group "
     "run, then a reset that runs pid 1: pid 2, at its first call that nobody has looked at yet, was run on past it "
     "by the reset's run (sync-cores; three runs in three); now the call holds the target and the reset core's run "
     "waits for it",
     "mode=sync-cores cores=2 seed=40025 gen=2 steps=167,173,175", nullptr},
    {__LINE__, "four cores: a reset that runs pid 1 in a burst passed pid 3's first call by (freeze): pid 3 reached "
     "its call while pid 1 was being reset; now the reset core is reset halted and run as any run, after the cores "
     "are looked at",
     "mode=freeze cores=4 seed=41086 gen=2 steps=60-64", nullptr},
    {__LINE__, "four cores, a front end without asynchronous status: a console program on pid 2, pid 4 "
     "terminated, a group run, then a step of pid 4: the step ran the other cores before it failed, and pid 2 "
     "passed its first call by (sync-cores; six runs in six)",
     "mode=sync-cores cores=4 seed=61017 gen=2 steps=17,24,34,37", nullptr},
    {__LINE__, "four cores, a first generation's seed: a console line lost (freeze)",
     "mode=freeze cores=4 seed=5023 steps=1,9,14", nullptr},
    {__LINE__, "four cores: a console line printed twice (freeze)",
     "mode=freeze cores=4 seed=232 gen=2 steps=30,34,36-37", nullptr},
    {__LINE__, "four cores: loads, a step, a burst of steps, halts and terminates, breakpoints, a group run; pid "
     "3's first console line printed twice (freeze; three runs in four of the kept steps)",
     "mode=freeze cores=4 seed=5042 steps=45-47,51-59", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a reset that runs pid 2 in a burst, then a load "
     "of pid 1 answered 1, while CheckStatus says pid 1 runs (freeze): not a fault, the freeze coordinator shows "
     "every core running while one runs",
     "mode=freeze cores=2 seed=204 gen=2 steps=0-5", nullptr},
    {__LINE__, "two cores, the first generation's seed: a lost console line (sync-cores)",
     "mode=sync-cores cores=2 seed=5036 steps=all", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a step of pid 2 queued (answered Running), a "
     "Resume of pid 1; a status event tells pid 2 runs, its stop (Stepped) is told only as a change of its entity, "
     "and the front end asks (sync-cores)",
     "mode=sync-cores cores=2 seed=125 gen=2 steps=19-20", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a step of pid 1, a reset and halt of pid 2; a "
     "status event tells pid 1 runs, its stop (Halted) is told only as a change of its entity (freeze)",
     "mode=freeze cores=2 seed=122 gen=2 steps=108-109", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a step of pid 2 queued (answered Running), a "
     "Resume of pid 1; pid 2 is told it runs, its stop (Halted) is told only as a change of its entity (freeze)",
     "mode=freeze cores=2 seed=30004 gen=2 steps=81-82", nullptr},
    {__LINE__, "four cores, a front end without asynchronous status: a group step and a group halt, a Resume of "
     "pid 2; pid 1 and 3 are told they run, their stops are told only as changes of their entities (sync-cores): "
     "not a fault",
     "mode=sync-cores cores=4 seed=52008 gen=2 steps=11-12,17", nullptr},
    {__LINE__, "four cores, a front end without asynchronous status: pid 4 told it runs by a status event, then "
     "loaded again (answered 1), then another core run; CheckStatus says pid 4 waits at its entry (freeze): not a "
     "fault, the load's answer is newer than the event",
     "mode=freeze cores=4 seed=52077 gen=2 steps=0-6,14-29", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status: a console program on pid 2, then a burst of "
     "status checks, a Resume, a terminate and a reset of pid 1, group runs and a halt of pid 2; its first line "
     "never reaches the front end, though its call was completed (freeze)",
     "mode=freeze cores=2 seed=30040 gen=2 steps=6,11", nullptr},
    {__LINE__, "one core, a front end without asynchronous status that reads slowly: console lines with work between "
     "them; a status answered Running before the event of the second call reached the front end's code only after "
     "it: the front end's fault, which took the older answer as news, forgot the call and served it twice when "
     "the event's report list told it again (the server rightly ignored the second completion) (freeze)",
     "mode=freeze cores=1 seed=60025 gen=3 steps=155,157-159", nullptr},
    {__LINE__, "four cores: a group run while pid 1's work program heads for its end, then pid 1 loaded with a "
     "console program (answered 1, main's arguments written) and nothing run since: \"core 5 line 1\" comes, the "
     "tag the old program's x1 held, so the new program ran from its entry before the arguments were written "
     "(sync-cores; seen once in the whole seed, not again in replays); a load never runs the new program",
     "mode=sync-cores cores=4 seed=42071 gen=2 steps=0-8", nullptr},
    {__LINE__, "two cores, this round's long run: a console program loaded again and run, its first call told and "
     "waiting, then a step of pid 1: the step's queue run forgot every core's call, so the target's run after the "
     "step ran pid 2 past its waiting call (sync-cores; four runs in four); now a call that waits for the front end "
     "is kept",
     "mode=sync-cores cores=2 seed=66007 gen=2 steps=1,5,23-24", nullptr},
    {__LINE__, "two cores: a breakpoint at work, a reset that runs pid 2, pid 1's pc moved to its exit path while "
     "it stands at the breakpoint, then a step of pid 2: pid 1's breakpoint stop was checked at the written pc. "
     "Nothing ran pid 1 (the step is queued while its breakpoint holds the target): a model rule, now that a pc "
     "written stands until the core itself is run (sync-cores)",
     "mode=sync-cores cores=2 seed=64043 gen=2 steps=27-28,31,35,37,39", nullptr},
    {__LINE__, "four cores, the long run after the reset and step mends: a console program loaded on pid 2 while "
     "the others run, a Resume of pid 4 that lets it go, then a reset that runs pid 3: pid 2 reached its first call "
     "during the reset, and the reset's run passed it by (sync-cores; two runs in four)",
     "mode=sync-cores cores=4 seed=63017 gen=2 steps=112,121-122,125", nullptr},
    {__LINE__, "two cores, the same long run: a console program on pid 2 waits in its first call, told; a detach of "
     "pid 1 that lets it go on ran the target at once, and pid 2 passed its call by (freeze)",
     "mode=freeze cores=2 seed=63022 gen=2 steps=43,162,167", nullptr},
    {__LINE__, "four cores, a front end without asynchronous status: pid 3 stopped at a breakpoint at main, the "
     "breakpoint removed, then a Resume of pid 4, which the server says waits for pid 3; pid 3 still shows its stop "
     "at main. Nothing ran pid 3 (its stop holds the target): a model rule, now that only a run of the core itself "
     "(or of every core) must move it past a breakpoint removed (sync-cores)",
     "mode=sync-cores cores=4 seed=80044 gen=2 steps=8,19,45,52,65-66", nullptr},
    {__LINE__, "four cores, plain mode, this stop's pinned long run: a console program on pid 3 (an R5), pid 4 (an "
     "R5 with no program, pc 0) run, then pid 3 run: lines 2 and 3 of pid 3 never come, and the front end reads "
     "\"core 0 line 10\" from pid 3's buffer. The target, not the server: pid 4 ran through the zeros below pid "
     "3's program into its code and data, which every core shares, and wrote over its lines (seen by hand: pid 4's "
     "pc in pid 3's program, its buffer holding line 10 of tag 0). A model rule: the session parks every 32-bit "
     "core in a loop of its own at its start, and stops checking lines once one runs from its reset address",
     "mode=plain cores=4 seed=85020 gen=2 steps=8,19,21,34-35,37-39", nullptr},
    {__LINE__, "four independent cores, a burst: a group run, a Resume and a halt of pid 1, its status checked: the "
     "group run's status event (pid 1 runs) came before the halt's answer and the status check's (halted), but "
     "the session took the answers as given when the burst was sent, and the event as newer. A model rule: after "
     "a burst each core it concerns is asked again (plain)",
     "mode=plain cores=4 seed=94047 gen=2 steps=134", nullptr},
    {__LINE__, "two cores, this stop's long run: pid 1 terminated, pid 2 run, pid 1 loaded (its wait at the entry "
     "pushed), a step of pid 2 (refused: it runs), a group halt, pid 1 loaded again: the server published pid 1 "
     "running 300 ms after its first load, though nothing ran its core, and its second load's wait at the entry "
     "was published but never pushed; the front end is left with pid 1 running (sync-cores; 8 replays in 8). The "
     "refused step had counted as the user's run before it was refused and let pid 1's new program go with the "
     "target; the group halt then went to pid 1, which stood, and halted nothing, so pid 2 ran on as a halt source "
     "and every push waited for it",
     "mode=sync-cores cores=2 seed=94250 gen=2 steps=79,81,83,88,92,102", nullptr},
    {__LINE__, "two cores, a load sent in the same write as the completion of a console call: pid 1 run, pid 2 "
     "run and reloaded at its first call, then run and reloaded again at once behind the completion: the load "
     "answered 1, and the status said Running, not the new program at its entry (sync-cores; found by itself "
     "against an earlier server, 4 replays in 4 there)",
     "mode=sync-cores cores=2 seed=821 gen=3 steps=99,101-102", nullptr},
    {__LINE__, "four independent cores: pid 4 stands at its breakpoint at work, its pc written to the exit path, "
     "then a group step refused: pid 4 still showed its breakpoint stop at the written pc. Nothing ran pid 4 (the "
     "step was refused): a model rule, the refused group request no longer counts as a run of each core (plain)",
     "mode=plain cores=4 seed=702 gen=3 steps=132-144,184-212", nullptr},
    {__LINE__, "four independent cores, the pinned long run: a group run, a detach of pid 2 that leaves it "
     "standing, then requests of other cores: pid 2 said Running. It had reached a console call just before the "
     "detach's halt; the server found the call afterwards and told it, and the front end's completion let the "
     "core go on. A model rule: a call told after the detach lets the core run (plain; 2 replays in 6 on two "
     "busy cores)",
     "mode=plain cores=4 seed=100218 gen=2 steps=57-60,62,93,95,98-101", nullptr},
    {__LINE__, "one core, the sanitizer build's long run: a breakpoint at main, a group run, the pc written to "
     "the exit path at the breakpoint, then a burst with a halt: the core still showed its breakpoint stop at the "
     "written pc. A halt runs nothing: a model rule, a halt in a burst leaves a written pc standing (plain)",
     "mode=plain cores=1 seed=103135 gen=2 steps=123-124,126,128,130", nullptr},
    {__LINE__, "two cores, a pinned long run: a breakpoint at main, a group run, the breakpoint removed, then a "
     "Resume of the core refused (its stop not taken in yet): the next status check told the breakpoint stop. The "
     "group run met it while it was set; a refused Resume runs nothing: a model rule, as for a refused group "
     "request (plain)",
     "mode=plain cores=2 seed=112244 gen=2 steps=90,95-98", nullptr},
    {__LINE__, "one core, an unpinned long run: a breakpoint at work, a group run, the breakpoint removed at once, "
     "another group run (answered 1): the core stood at work, its stop not yet told, and the next status told it "
     "there. The stop came before the removal, and a run sent before that stop was told leaves the core at it, to "
     "be told first: a model rule, only a run from a stop the front end knew of must move the core (freeze)",
     "mode=freeze cores=1 seed=114435 gen=2 steps=0,5,14-15,17", nullptr},
    {__LINE__, "two independent cores, a pinned long run: pid 1 runs, breakpoints set at work, then a group step: "
     "the status event of pid 1's stop at work came after the step went out and before its answer, and CheckStatus "
     "then said Halted, the step's stop. The server told the stop it found before it took the step: a model rule, "
     "an event that comes before the answer to an accepted run is older than the run (plain; once in 20 replays "
     "on two busy cores)",
     "mode=plain cores=2 seed=121091 gen=2 steps=0-61", nullptr},
    {__LINE__, "two cores, a front end without asynchronous status, a pinned long run: pid 1's program loaded "
     "again right after a console call served, a group run, its next call served, then the checks at once: pid 1 "
     "exited, and its entity's change came only with the server's slow notice, a second later, after the checks "
     "had looked twice. A model rule: a difference lasts only when nothing was told of the core for the slow "
     "notice's time after the look that found it (freeze; twice in 40 replays on two busy cores)",
     "mode=freeze cores=2 seed=120112 gen=2 steps=0-37,57-151", nullptr},
    {__LINE__, "four cores, a pinned long run: a console program loaded on pid 1, a burst with a group run and a "
     "group halt that halted pid 1 in its first call, then its pc moved to the exit path with r0=82 (answered 1) "
     "and a group run: the program exited with 0. The call was told after the run and served, and its completion "
     "wrote the call's result over r0 and moved the pc on from the written one (freeze; 3 replays in 3)",
     "mode=freeze cores=4 seed=130086 gen=2 steps=72-74,77", nullptr},
};

// Parses each row, draws the whole plan again from its seed and runs just the kept steps, three
// times over. A row passes when all three rounds are clean; each failing round is reported, and
// shrunk, by itself.
TEST(RandomSessions, FoundFaultsReplayClean) {
    std::string waiting;
    for (const FoundFault& row : kFoundFaults) {
        // Two traces for each row, the place and then the words, so that a failure in any round
        // tells which old fault has come back without a look into the table.
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.fault);
        // Made anew for each row, so that nothing parsed from the row before, its generation or
        // its steps, can be left standing.
        Combination combination;
        uint64_t seed = 0;
        std::vector<size_t> keep;
        // Fatal on purpose of its kind: without a combination, seed and steps there is nothing to
        // run. A row that does not parse therefore ends the test, and the rows after it are not
        // run. It stands before the check for waiting rows, so a waiting row must hold a readable
        // line too.
        ASSERT_TRUE(random_session::parse_replay(row.replay, &combination, &seed, &keep)) << row.replay;
        if (row.waitsFor && !run_waiting_rows()) {
            // Names the fault rather than the seed, since several rows can have the same seed:
            // 4043 and 5000-odd seeds alone would not tell which kept steps were left out.
            waiting += std::string(" [") + row.fault + "]";
            continue;
        }
        // A race may need a few tries to show.
        for (int round = 0; round < 3; ++round) expect_clean(random_session::draw_plan(combination, seed), keep);
    }
    // Reached only when no row failed to parse. As with the seeds, the rows that do not wait have
    // had their three rounds by now, and their failures outweigh the skip.
    if (!waiting.empty()) GTEST_SKIP() << "waiting for mends:" << waiting;
}

// DBS_RANDOM_SESSIONS=N: N sessions on random seeds over the nine
// combinations, each failure with its replay line.
TEST(RandomSessions, LongRunOnDemand) {
    // The variable does two jobs: being set at all turns the test on, and its number says how many
    // sessions to run.
    const char* count = std::getenv("DBS_RANDOM_SESSIONS");
    // Skipped, not passed, when unset, so that a report does not show a long run that did not take
    // place. Set to 0, or to text without a leading number, the test runs no session and passes.
    if (!count) GTEST_SKIP() << "DBS_RANDOM_SESSIONS=N runs N random sessions";
    // Gives other seeds at each run of the test, so a failure can be met again only through the
    // replay line that is printed with it, not by running the test once more.
    std::random_device device;
    const std::vector<Combination> all = random_session::all_combinations();
    // The sessions run one after another in this process, and a failing one may add its shrinking
    // time: ten failures at the default of 45 seconds can add seven and a half minutes.
    for (int i = 0; i < std::atoi(count); ++i) {
        // Two draws of 32 bits make one seed of 64. The first is widened before the shift, because
        // shifting a 32-bit value by 32 is undefined; the shift binds tighter than the "or". Draws
        // of 1 and 2 in the upper and lower half give 0x100000002, which is 4294967298.
        const uint64_t seed = uint64_t{device()} << 32 | device();
        // Takes the combinations in turn instead of drawing them, so that even a short run spreads
        // evenly. With nine of them, sessions 0 to 8 take each once and session 9 starts again
        // with the first; N=20 gives the first two three sessions and the others two.
        const Plan plan = random_session::draw_plan(all[static_cast<size_t>(i) % all.size()], seed);
        // Set before the run, so that the random seed is in the output of a failure from anywhere
        // below.
        SCOPED_TRACE(random_session::replay_text(plan, {}));
        // A failure does not end the loop; the sessions left of the N still run.
        expect_clean(plan);
    }
}

// CI's fixed seeds of the later generations take every kind of step and
// meet both kinds of front end in a freeze form, close with answers
// pending and reload with a call's completion, in every build that runs
// them.
TEST(RandomSessions, FixedSeedsTakeEveryKindOfStep) {
    // Draws the plans and looks at them without running a session, so it is quick and needs no
    // server. It guards the choice of seeds: when the drawing or the table changes and a kind of
    // step drops out, this fails, although the sessions themselves would all still pass.
    std::set<random_session::StepKind> kinds;
    // Each flag starts false and is only ever joined with "or", so one matching step in one plan
    // is enough and later plans cannot take it back.
    bool syncFrontEnd = false, pendingClose = false, twice = false, odd = false, slow = false, deaf = false;
    bool burstWrite = false, joinedReload = false;
    for (const CombinationSeeds& row : kFixedSeeds) {
        for (const FixedSeed& seed : row.seeds) {
            // Rows of the first generation are left out because the steps looked for came with the
            // later ones. Waiting rows are left out because they are not run by default: giving a
            // row a waitsFor can therefore make this test fail, when that seed was the only one
            // with some kind of step.
            if (seed.generation < 2 || seed.waitsFor) continue;
            const Plan plan = fixed_plan(row, seed);
            // A property of the whole plan, not of a step, so it is taken once for each seed.
            syncFrontEnd = syncFrontEnd || !plan.asyncFrontEnd;
            for (const random_session::Step& s : plan.steps) {
                // Only the plan's own steps count here. The parts inside a burst are not added, so
                // a kind that turns up just within bursts is still reported as missing.
                kinds.insert(s.kind);
                using K = random_session::StepKind;
                // The kind is tested along with the value in each of these lines, since the same
                // field is read differently for different kinds: as yes or no for a breakpoint, as
                // a number for a read of code.
                pendingClose = pendingClose || (s.kind == K::Close && s.a);
                twice = twice || (s.kind == K::SetBreakpoint && s.b);
                // Only the exact value 33 counts; reads of code of other lengths leave the flag as
                // it was.
                odd = odd || (s.kind == K::ReadCode && s.b == 33);
                // This line and the next divide the steps of this kind between them: each such
                // step sets one of the two flags and not the other. Both can become true only if
                // the seeds hold at least two of these steps, one of each form.
                slow = slow || (s.kind == K::StopReading && s.b);
                deaf = deaf || (s.kind == K::StopReading && !s.b);
                // The generation is part of the test because the second generation has reloads
                // after a call too, but sends them apart from the completion. Only the rows of
                // generation 3 can set this, such as 821 and 922.
                joinedReload = joinedReload || (seed.generation >= 3 && s.kind == K::ReloadAfterCall);
                // Goes into the parts of a burst, one level deep. A write that is a step of its
                // own does not count here; it is seen through the set of kinds.
                for (const random_session::Step& part : s.parts) burstWrite = burstWrite || part.kind == K::WriteMemory;
            }
        }
    }
    // Walks the values of the enumeration from 0 to StopReading, both included, and so relies on
    // there being no gaps between them. A kind whose value lies above StopReading is not asked for
    // until this bound is moved.
    for (int k = 0; k <= static_cast<int>(random_session::StepKind::StopReading); ++k) {
        // Not fatal, so one run lists all the kinds that are missing. The message gives the number
        // of the kind, which is its value in StepKind.
        EXPECT_TRUE(kinds.count(static_cast<random_session::StepKind>(k))) << "no step of kind " << k;
    }
    // From here on, the forms that the set of kinds cannot tell apart: a kind may be present while
    // the variant that matters is not. When one of these fails, the table needs a seed whose plan
    // holds that form.
    EXPECT_TRUE(syncFrontEnd) << "no front end without asynchronous status";
    EXPECT_TRUE(pendingClose) << "no close with answers pending";
    EXPECT_TRUE(twice) << "no breakpoint set twice";
    EXPECT_TRUE(odd) << "no 33-byte read of code";
    // One message for two forms; either one missing fails it.
    EXPECT_TRUE(slow && deaf) << "no front end that reads slowly or stops reading";
    EXPECT_TRUE(burstWrite) << "no write in a burst";
    // Hangs on the few seeds of generation 3 alone, so taking rows of that generation out of the
    // table is the likeliest way to lose it.
    EXPECT_TRUE(joinedReload) << "no reload sent with a call's completion";
}

// The plans depend on the seed alone, and a replay line reads back as it
// was written, in every generation.
TEST(RandomSessions, PlansAndReplaysAreRepeatable) {
    // Holds each combination once for each generation, so nine combinations make 27 entries.
    std::vector<Combination> all;
    for (int generation : {1, 2, 3}) {
        // Taken by value, because the generation is changed before the entry is stored.
        for (Combination c : random_session::all_combinations()) {
            c.generation = generation;
            all.push_back(c);
        }
    }
    for (const Combination& c : all) {
        SCOPED_TRACE(c.generation);
        // Two separate draws from the same input. Anything the drawing took from elsewhere, such
        // as the clock or a state left by the first draw, could make the second differ, and then a
        // printed seed would no longer bring a failure back.
        const Plan a = random_session::draw_plan(c, 77), b = random_session::draw_plan(c, 77);
        // Fatal, as is the next: once two draws differ, what follows would say little about the
        // replay line.
        ASSERT_EQ(a.cores, b.cores);
        // Compares the steps as text, so a mismatch shows both plans in readable form. The
        // comparison sees as much of a step as describe_steps writes.
        ASSERT_EQ(random_session::describe_steps(a, {}), random_session::describe_steps(b, {}));
        // Both bounds are included. The lower one also covers the list used below, whose highest
        // step is 10, so the replay line names steps that the plan has.
        EXPECT_GE(a.steps.size(), 50u);
        EXPECT_LE(a.steps.size(), 302u);
        EXPECT_EQ(a.cores.size(), static_cast<size_t>(c.cores));
        // Mixes the shapes a list can have: a run of three, a single step and a run of two, which
        // the table's notation would write as 0-2,7,9-10. A mistake at either end of a range, or
        // in a step that stands alone, changes the list that comes back.
        const std::vector<size_t> keep{0, 1, 2, 7, 9, 10};
        Combination back;
        uint64_t seed = 0;
        std::vector<size_t> kept;
        // Fatal, since the comparisons below read what the parsing has filled in.
        ASSERT_TRUE(random_session::parse_replay(random_session::replay_text(a, keep), &back, &seed, &kept));
        // Together with the mode, the cores and the seed this settles which plan is drawn. A
        // generation lost on the way would still give a valid session, but another one, and the
        // kept numbers would point at the wrong steps.
        EXPECT_EQ(back.generation, c.generation);
        EXPECT_EQ(back.mode, c.mode);
        EXPECT_EQ(back.cores, c.cores);
        // Starts from 0 above, so a parse that reported success without setting the seed would be
        // caught here.
        EXPECT_EQ(seed, 77u);
        // Compares the order as well as the numbers: the steps have to come back ascending, as
        // they were given.
        EXPECT_EQ(kept, keep);
    }
}

}  // namespace
