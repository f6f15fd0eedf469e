// A program's end is final, through the real dbserv program: a resume of a
// core whose program has ended runs nothing of it; in freeze mode the core
// stays at its end while the others run on (registers written to it
// stay); a reset of another core leaves the end as it was; and a program
// loaded again after its end runs to an end of its own, told as the first
// one was. Both freeze forms, two and four cores; direct mode where it
// applies.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// The programs whose end is looked at: the work loop, whose start-up
// spins after the exit call, and the same loop with an end that makes
// the exit call over and over (as newlib's _exit does). Main's first
// argument is the number of work() calls before the end; 0 never ends.
struct EndingProgram {
    int line;
    // NAME_r5.elf and NAME_a53.elf: for pids 1 and 2, and for 3 and 4 (the
    // second pair, apart from the first in memory).
    const char* firstPair;
    const char* secondPair;
    int r5Status, a53Status;
};
const EndingProgram kWorkLoop{__LINE__, "work", "work2", 3, 5};
const EndingProgram kExitLoop{__LINE__, "exitloop", "exitloop", 4, 6};
const EndingProgram kEndingPrograms[] = {kWorkLoop, kExitLoop};

// pid 1 and 3 are Cortex-R5 cores, 2 and 4 Cortex-A53 ones (core_pairs).
bool is_r5(uint32_t pid) { return pid % 2 == 1; }

// The program's file for the pid.
std::string ending_file(const EndingProgram& program, uint32_t pid) {
    const std::string name = pid <= 2 ? program.firstPair : program.secondPair;
    return name + (is_r5(pid) ? "_r5.elf" : "_a53.elf");
}

std::string ended(const EndingProgram& program, uint32_t pid) {
    return "exited with status " + std::to_string(is_r5(pid) ? program.r5Status : program.a53Status);
}

// Runs the target until the ending program on pid `ending` has ended
// (work loops on the other cores); the index of the wait that saw it.
size_t run_until_it_ends(Script& script, size_t cores, uint32_t ending, const EndingProgram& program) {
    return run_until_program_ends(script, cores, ending, ending_file(program, ending));
}

// Where the ending program stands at its end: its exit call's entry.
uint64_t exit_entry(const std::vector<std::string>& out, size_t block) { return register_value(out[block]); }

// A resume of a core whose program has ended (its exit call served) runs
// nothing of it: the resume is refused with the reason, the pc stays at
// the exit call, the core's status stays its end, and the end is not told
// again. A group resume leaves the core at its end. One core: in direct
// mode, and with asynchronous status in both freeze forms (which a single
// core leaves without freeze mode).
void a_resume_of_an_ended_program(const std::string& core, const std::vector<std::string>& switches, bool async,
                                  const EndingProgram& program);

TEST(EndedPrograms, AResumeOfACoreWhoseProgramEndedIsRefusedAndRunsNothing) {
    struct Mode {
        int line;
        bool async;
        std::vector<std::string> switches;
    };
    const Mode modes[] = {
        {__LINE__, false, {}},
        {__LINE__, true, {"-X52"}},
        {__LINE__, true, {"-synccores", "-X52"}},
    };
    for (const Mode& mode : modes) {
        for (const char* core : {"ARM_Cortex-R5", "ARM_Cortex-A53"}) {
            for (const EndingProgram& program : kEndingPrograms) {
                SCOPED_TRACE(program.line);
                SCOPED_TRACE(core);
                SCOPED_TRACE(mode.line);
                a_resume_of_an_ended_program(core, mode.switches, mode.async, program);
            }
        }
    }
}

void a_resume_of_an_ended_program(const std::string& core, const std::vector<std::string>& switches, bool async,
                                  const EndingProgram& program) {
    // The one core is pid 1; its program is the first pair's member for
    // its kind of core (the R5's is pid 1's, the A53's pid 2's).
    const uint32_t pid = core == "ARM_Cortex-R5" ? 1 : 2;
    Script script;
    script.open({{ending_file(program, pid), {1}}});
    script.add("run");
    const size_t hit = script.add("wait 8000");
    // With asynchronous status the push of the end, which may follow the
    // answer that told it; without, a while in which a push, which must
    // not come, would come.
    script.add(async ? "until push 1 Exited 8000" : "sleep 150");
    const size_t entry = script.add("reg pc");
    std::vector<size_t> runs, statuses, pcs;
    // The sleeps: a while in which a program that ran on would show it.
    // What is checked after them is that nothing changed, so a slow
    // machine can only make them see less, never fail a sound server.
    for (int i = 0; i < 3; ++i) {
        runs.push_back(script.add("run"));
        script.add("sleep 100");
        statuses.push_back(script.add("status"));
        pcs.push_back(script.add("reg pc"));
    }
    const size_t group = script.add("run all");
    script.add("sleep 150");
    const size_t after = script.add("cores");
    const size_t pcAfter = script.add("reg pc");
    script.add("quit");

    Session session;
    session.cores = core;
    session.asyncStatus = async;
    session.frontEndExit = 1;  // the refused runs
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(play(session, script, switches, &out));
    const std::string all = session.all();
    const std::string end = ended(program, pid);
    ASSERT_NE(out[hit].find(end), std::string::npos) << all;
    const uint64_t pc = exit_entry(out, entry);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(out[runs[i]].find("server: Cannot run pid 1: its program has ended; load a program to run it "
                                    "again.\n"),
                  std::string::npos)
            << all;
        EXPECT_NE(out[runs[i]].find("run: result 0\n"), std::string::npos) << all;
        EXPECT_EQ(said(out[statuses[i]]), "> status\n" + end + "\n") << all;
        EXPECT_EQ(register_value(out[pcs[i]]), pc) << out[pcs[i]];
    }
    EXPECT_NE(out[group].find("run all: result 1\n"), std::string::npos) << all;
    EXPECT_EQ(core_line(out[after], 1), end) << out[after];
    EXPECT_EQ(register_value(out[pcAfter]), pc) << out[pcAfter];
    // With asynchronous status the end is pushed, once; without, nothing is.
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), 1).size(), async ? 1u : 0u) << all;
}

// Without freeze mode, on a daemon whose cores run each on its own, a run
// of one core runs that core only, also once another core's program has
// ended and been loaded again: the ended core is held by nothing.
TEST(EndedPrograms, WithoutFreezeModeARunAfterAnotherCoresEndRunsTheCoreAsked) {
    Script script;
    script.open({{"work_r5.elf", {1}}, {"work_a53.elf", {0}}});
    script.add("pid 1");
    script.add("run");
    const size_t hit = script.add("wait 8000");
    script.add("pid 2");
    script.add("run");
    script.add("sleep 100");
    script.add("halt");
    script.load(1, e2e_target_file("work_r5.elf"), {0});
    script.add("pid 2");
    script.add("run");
    const WorkLook work = look_at_work(script);
    script.add("halt");
    const size_t cores = script.add("cores");
    script.add("quit");

    Session session;
    session.asyncStatus = false;
    session.daemonOptions = {"--independent"};
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, 2, {}, hit, ended(kWorkLoop, 1), &out));
    const std::string all = session.all();
    ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
    // The program loaded again was not run: it stands at its entry.
    EXPECT_EQ(core_line(out[cores], 1).rfind("loaded, ready to run at _start (", 0), 0u) << out[cores];
}

// In freeze mode the cores run as one target; a core whose program has
// ended stays at its end while the others run on: its pc stays at the
// exit call (it neither runs past it nor enters it again), what is
// written to its registers stays (also while the others run), and its
// end is told once. The others run meanwhile: their work goes on.
void an_ended_core_stays_while_the_others_run(size_t cores, uint32_t ending, const EndingProgram& program,
                                              const std::vector<std::string>& switches);

TEST(EndedPrograms, InFreezeModeAnEndedCoreStaysAtItsEndWhileTheOthersRunOn) {
    struct Case {
        int line;
        size_t cores;
        uint32_t ending;
    };
    const Case cases[] = {
        {__LINE__, 2, 1},
        {__LINE__, 2, 2},
        {__LINE__, 4, 1},
        {__LINE__, 4, 4},
    };
    for (const EndingProgram& program : kEndingPrograms) {
        SCOPED_TRACE(program.line);
        in_each_form(cases, [&](const Case& c, const std::vector<std::string>& switches) {
            an_ended_core_stays_while_the_others_run(c.cores, c.ending, program, switches);
        });
    }
}

void an_ended_core_stays_while_the_others_run(size_t cores, uint32_t ending, const EndingProgram& program,
                                              const std::vector<std::string>& switches) {
    Script script;
    const size_t hit = run_until_it_ends(script, cores, ending, program);
    const std::string pid = "pid " + std::to_string(ending);
    const std::string other = "pid " + std::to_string(ending == 1 ? 2 : 1);
    const size_t entry = script.add("reg pc");
    script.add("reg r1=0x8");
    script.add("run all");
    // No push tells that the others run again (they are told Running
    // through the hold): their work growing does.
    script.add(other);
    const WorkLook work = look_at_work(script);
    script.add(pid);
    const size_t pcRunning = script.add("reg pc");
    const size_t r1Running = script.add("reg r1");
    script.add("reg r1=0x9");
    // A while for the running others to overwrite it, which they must not:
    // a slow machine only makes the look see less.
    script.add("sleep 100");
    const size_t r9Running = script.add("reg r1");
    const size_t running = script.add("cores");
    script.add("halt all");
    const size_t pcHalted = script.add("reg pc");
    const size_t r9Halted = script.add("reg r1");
    const size_t halted = script.add("cores");
    script.add("quit");

    const std::string end = ended(program, ending);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, cores, switches, hit, end, &out));
    const std::string all = session.all();
    const uint64_t pc = exit_entry(out, entry);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];

    ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
    EXPECT_EQ(register_value(out[pcRunning]), pc) << all;
    EXPECT_EQ(register_value(out[r1Running]), 0x8u) << all;
    EXPECT_EQ(register_value(out[r9Running]), 0x9u) << all;
    EXPECT_EQ(core_line(out[running], static_cast<int>(ending)), end) << out[running];
    EXPECT_EQ(register_value(out[pcHalted]), pc) << all;
    EXPECT_EQ(register_value(out[r9Halted]), 0x9u) << all;
    EXPECT_EQ(core_line(out[halted], static_cast<int>(ending)), end) << out[halted];
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), ending).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[ending], "Exited") << all;
}

// In freeze mode the cores run as one target: a run asked of a core whose
// program has ended runs the others (their work grows) and is answered 1,
// while the ended core stays at its end, told once. Refused, the user could
// not run the target from the core the end left selected.
void a_run_of_an_ended_core_runs_the_others(size_t cores, uint32_t ending, const std::vector<std::string>& switches);

TEST(EndedPrograms, InFreezeModeARunOfAnEndedCoreRunsTheOthers) {
    struct Case {
        int line;
        size_t cores;
        uint32_t ending;
    };
    const Case cases[] = {
        {__LINE__, 2, 1},
        {__LINE__, 4, 4},
    };
    in_each_form(cases, [&](const Case& c, const std::vector<std::string>& switches) {
        a_run_of_an_ended_core_runs_the_others(c.cores, c.ending, switches);
    });
}

void a_run_of_an_ended_core_runs_the_others(size_t cores, uint32_t ending, const std::vector<std::string>& switches) {
    const EndingProgram& program = kWorkLoop;
    Script script;
    const size_t hit = run_until_it_ends(script, cores, ending, program);
    const std::string pid = "pid " + std::to_string(ending);
    const std::string other = "pid " + std::to_string(ending == 1 ? 2 : 1);
    const size_t entry = script.add("reg pc");
    const size_t run = script.add("run");
    script.add(other);
    const WorkLook work = look_at_work(script);
    script.add("halt all");
    script.add(pid);
    const size_t pcHalted = script.add("reg pc");
    const size_t halted = script.add("cores");
    script.add("quit");

    const std::string end = ended(program, ending);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, cores, switches, hit, end, &out));
    const std::string all = session.all();
    const uint64_t pc = exit_entry(out, entry);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
    EXPECT_NE(out[run].find("run: result 1\n"), std::string::npos) << all;
    ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
    EXPECT_EQ(register_value(out[pcHalted]), pc) << all;
    EXPECT_EQ(core_line(out[halted], static_cast<int>(ending)), end) << out[halted];
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), ending).size(), 1u) << all;
}

// A hardware reset of one core leaves another core's end as it was, for
// each reset action (0 and 2 leave the reset core halted, 1 runs it): the
// ended core's status and last push stay its end, a group run afterwards
// does not serve its exit call again (no second end told, the pc stays at
// the exit call), and its end was told once.
void a_reset_leaves_another_end(size_t cores, int action, const std::vector<std::string>& switches);

TEST(EndedPrograms, InFreezeModeAResetOfOneCoreLeavesAnotherCoresEnd) {
    struct Case {
        int line;
        size_t cores;
        int action;
    };
    const Case cases[] = {
        {__LINE__, 2, 0}, {__LINE__, 2, 1}, {__LINE__, 2, 2},
        {__LINE__, 4, 0}, {__LINE__, 4, 1}, {__LINE__, 4, 2},
    };
    in_each_form(cases, [](const Case& c, const std::vector<std::string>& switches) {
        a_reset_leaves_another_end(c.cores, c.action, switches);
    });
}

void a_reset_leaves_another_end(size_t cores, int action, const std::vector<std::string>& switches) {
    Script script;
    const size_t hit = run_until_it_ends(script, cores, 1, kWorkLoop);
    const size_t entry = script.add("reg pc");
    script.add("halt all");
    script.add("pid 2");
    const size_t reset = script.add("reset " + std::to_string(action));
    // The sleeps: a while for a push that must not come (pid 1 told
    // anything but its end) or for a run that must not serve the exit
    // call again; a slow machine only makes them see less.
    script.add("sleep 150");
    const size_t afterReset = script.add("cores");
    script.add("run all");
    script.add("sleep 200");
    script.add("halt all");
    script.add("sleep 150");
    const size_t afterRun = script.add("cores");
    script.add("pid 1");
    const size_t pcAfter = script.add("reg pc");
    script.add("quit");

    const std::string end = ended(kWorkLoop, 1);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, cores, switches, hit, end, &out));
    const std::string all = session.all();
    EXPECT_NE(out[reset].find("reset: result 1\n"), std::string::npos) << all;
    EXPECT_EQ(core_line(out[afterReset], 1), end) << out[afterReset];
    std::string upto;
    for (size_t i = 0; i <= afterReset; ++i) upto += out[i];
    EXPECT_EQ(pushed_statuses(upto)[1], "Exited") << all;
    EXPECT_EQ(core_line(out[afterRun], 1), end) << out[afterRun];
    EXPECT_EQ(register_value(out[pcAfter]), exit_entry(out, entry)) << all;
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), 1).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[1], "Exited") << all;
}

// A program loaded again after its end, in freeze mode, runs to an end of
// its own, told as the first one was: served as an end (the core stops at
// the exit call and stays there while the others run), agreeing with
// CheckStatus, pushed once. A user's halt of the core answers what it
// does: the program can be loaded again while the others run, and that
// one ends too.
void a_program_loaded_again_ends_again(size_t cores, uint32_t ending, const std::vector<std::string>& switches);

TEST(EndedPrograms, InFreezeModeAProgramLoadedAgainAfterItsEndRunsToAnEndOfItsOwn) {
    const struct {
        int line;
        size_t cores;
        uint32_t ending;
    } cases[] = {
        {__LINE__, 2, 1},
        {__LINE__, 2, 2},
        {__LINE__, 4, 3},
    };
    in_each_form(cases, [](const auto& c, const std::vector<std::string>& switches) {
        a_program_loaded_again_ends_again(c.cores, c.ending, switches);
    });
}

void a_program_loaded_again_ends_again(size_t cores, uint32_t ending, const std::vector<std::string>& switches) {
    Script script;
    const size_t first = run_until_it_ends(script, cores, ending, kWorkLoop);
    const std::string load = "load " + e2e_target_file(ending_file(kWorkLoop, ending).c_str());
    std::vector<size_t> loads, ends, stands, held, pcs;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // The others run (they run already: no push to wait for); the
            // ended core is halted by itself.
            script.add("run all");
            held.push_back(script.add("halt"));
        }
        loads.push_back(script.add(load));
        script.add("reg r0=1");
        script.add("run all");
        ends.push_back(script.add("wait 8000"));
        script.add("until push " + std::to_string(ending) + " Exited 8000");
        pcs.push_back(script.add("reg pc"));
        // The others run on; the core stays at its end (a while in which
        // it would move if it ran: a slow machine only makes it see less).
        script.add("run all");
        script.add("sleep 200");
        stands.push_back(script.add("reg pc"));
        script.add("cores");
    }
    script.add("halt all");
    const size_t last = script.add("cores");
    script.add("quit");

    const std::string end = ended(kWorkLoop, ending);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, cores, switches, first, end, &out));
    const std::string all = session.all();
    for (size_t round = 0; round < loads.size(); ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            EXPECT_NE(out[held[0]].find("halt: result 1\n"), std::string::npos) << all;
        }
        EXPECT_NE(out[loads[round]].find("load: result 1"), std::string::npos) << all;
        EXPECT_NE(out[ends[round]].find(end), std::string::npos) << all;
        const uint64_t pc = register_value(out[pcs[round]]);
        ASSERT_NE(pc, ~uint64_t{0}) << out[pcs[round]];
        EXPECT_EQ(register_value(out[stands[round]]), pc) << all;
        EXPECT_EQ(core_line(out[stands[round] + 1], static_cast<int>(ending)), end) << out[stands[round] + 1];
    }
    EXPECT_EQ(core_line(out[last], static_cast<int>(ending)), end) << out[last];
    // Three programs, three ends, each told once.
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), ending).size(), 3u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[ending], "Exited") << all;
}

}  // namespace
