// Console calls through the real dbserv program, where they do not end the
// usual way: in freeze mode the program is terminated or left while its
// call waits for the front end, or the front end's completion comes only
// after that; without freeze mode the cores of a daemon that runs them
// together are run as a group; the front end sets and deletes breakpoints
// where the program enters its calls, or completes a call twice. The next program on the core starts clean,
// no completion serves a call the front end was not told of, and no
// console line is lost.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// Loads the console program on pid 1 (count lines, tag 1) and the endless
// work loop on pid 2.
void load_pair(Script& script, uint64_t count) {
    script.open({{"lines_r5.elf", {count, 1}}, {"work_a53.elf", {0}}});
    script.add("pid 1");
}

// The program on pid 1 is terminated or left (detach, the core stays) while
// it waits in its first console call, which the front end has been told of
// and not served. The front end forgets the call, or serves it only now:
// that late completion finds no call and is ignored, with a message, and
// runs nothing. A new program loaded on the core is ready at its entry
// (ExecDone, answered and pushed), and the next group resume runs it from
// there through every one of its calls to its end, which is pushed.
void a_call_cut_short(const std::string& end, bool late, const std::vector<std::string>& switches) {
    constexpr uint64_t kLines = 3;
    Script script;
    load_pair(script, 5);
    script.add("calls hold");
    script.add("run all");
    script.add("until call 1 8000");
    const size_t waiting = script.add("cores");
    const size_t ended = script.add(end);
    const size_t answered = script.add(late ? "calls serve" : "calls drop");
    // A while in which a completion that wrongly ran the core would show
    // it running: nothing is to happen, so there is no event to wait for,
    // and a slow machine only makes the look see less.
    script.add("sleep 200");
    const size_t after = script.add("cores");
    const size_t loaded = script.add("load " + e2e_target_file("lines_r5.elf"));
    // Bounded by the session's time limit.
    script.add("until push 1 ExecDone");
    script.add("reg r0=" + std::to_string(kLines));
    script.add("reg r1=1");
    const size_t ready = script.add("status");
    const size_t run = script.add("run all");
    // The program's calls are served while fe-sim waits (it learns of
    // them by asking), so its end comes after the wait began.
    const size_t done = script.add("wait 8000");
    script.add("until push 1 Exited 8000");
    const size_t last = script.add("cores");
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
    const std::string all = session.all();
    ASSERT_NE(core_line(out[waiting], 1).find("in a system call: write "), std::string::npos) << all;
    EXPECT_EQ(said(out[ended]), "> " + end + "\n" + end + ": result 1\n") << all;
    const std::string ignored = "server: (ignored completion of an interrupted system call)\n";
    EXPECT_EQ(out[answered].find(ignored) != std::string::npos, late) << all;
    const std::string left = core_line(out[after], 1);
    EXPECT_EQ(left.find("system call"), std::string::npos) << all;
    EXPECT_EQ(left.find("running"), std::string::npos) << all;
    EXPECT_NE(out[loaded].find("load: result 1"), std::string::npos) << all;
    EXPECT_EQ(said(out[ready]).rfind("> status\nloaded, ready to run at _start (", 0), 0u) << all;
    std::string before_run;
    for (size_t i = 0; i < run; ++i) before_run += out[i];
    EXPECT_EQ(pushed_statuses(before_run)[1], "ExecDone") << all;
    std::string from_run;
    for (size_t i = run; i < out.size(); ++i) from_run += out[i];
    EXPECT_EQ(printed_lines(from_run, 1), one_to(kLines)) << all;
    EXPECT_NE(out[done].find("exited with status 41\n"), std::string::npos) << all;
    EXPECT_EQ(core_line(out[last], 1), "exited with status 41") << out[last];
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[1], "Exited") << all;
}

TEST(FreezeModeCalls, AProgramEndedOrLeftInItsCallLeavesTheNextProgramToStartClean) {
    const struct {
        int line;
        const char* end;
        bool late;  // the front end completes the call after the end
    } ends[] = {
        {__LINE__, "kill", false},
        {__LINE__, "detach", false},
        {__LINE__, "kill", true},
        {__LINE__, "detach", true},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(ends, [](const auto& e, const std::vector<std::string>& switches) {
            a_call_cut_short(e.end, e.late, switches);
        });
    }
}

// A run of every core sent right after the front end completed a console
// call, as a front end that serves calls and runs on does: the program
// reaches its next call at once, usually before the server has looked at
// its stop. That run must not move it past the call, whose line would be
// lost: it stops there (the call holds the target), is told of, and every
// line comes once and in order. Each line is a chance for the race.
TEST(FreezeModeCalls, ARunRightAfterACompletionStopsAtTheNextCall) {
    constexpr uint64_t kLines = 8;
    const struct {
        int line;
        int cores;
        uint32_t caller;
    } rows[] = {
        {__LINE__, 2, 1},
        {__LINE__, 2, 2},
        {__LINE__, 4, 4},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
            const std::string caller = std::to_string(row.caller);
            Script script;
            script.add("connect");
            script.load(row.caller, e2e_target_file(kLinePrograms[row.caller - 1]), {kLines, row.caller});
            script.add("calls hold");
            script.add("run all");
            for (uint64_t call = 1; call <= kLines; ++call) {
                script.add("until call " + caller + " 8000");
                script.add("calls serve");
                if (call == kLines) break;
                script.add("calls hold");
                script.add("run all");
            }
            // The last completion lets the program go on to its end (the
            // server serves the exit call itself).
            script.add("wait 8000");
            const size_t last = script.add("cores");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, row.cores, switches, &out));
            const std::string all = session.all();
            EXPECT_EQ(printed_lines(session.frontEnd.output(), row.caller), one_to(kLines)) << all;
            EXPECT_EQ(core_line(out[last], static_cast<int>(row.caller)),
                      "exited with status " + std::to_string(40 + row.caller))
                << all;
        });
    }
}

// A single step onto a console call's entry (from the branch that makes
// the call) stops there, told as a step: the call is made only when the
// core goes on from there, and every line then comes once and in order.
TEST(FreezeModeCalls, AStepOntoACallsEntryStopsThereAndTheCallWaitsForTheRun) {
    const struct {
        int line;
        uint32_t caller;
    } rows[] = {
        {__LINE__, 1},
        {__LINE__, 2},
    };
    in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
        constexpr uint64_t kLines = 3;
        const char* program = kLinePrograms[row.caller - 1];
        // The program's branch into its console call.
        uint64_t branch = 0, entry = 0;
        for (const auto& [address, instruction] : program_listing(program)) {
            if (instruction.operands.find("<__dosyscall>") == std::string::npos) continue;
            if (!branch || address > branch) {
                branch = address;
                entry = std::stoull(instruction.operands.substr(0, instruction.operands.find(' ')), nullptr, 16);
            }
        }
        ASSERT_NE(branch, 0u) << program;
        const std::string caller = std::to_string(row.caller);
        char at[32];
        snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(branch));
        char to[32];
        snprintf(to, sizeof to, "0x%llx", static_cast<unsigned long long>(entry));
        Script script;
        script.add("connect");
        script.load(row.caller, e2e_target_file(program), {kLines, row.caller});
        script.add(std::string("break ") + at);
        script.add("calls hold");
        script.add("run all");
        const size_t stopped = script.add("wait 8000");
        const size_t stepped = script.add("step");
        const size_t told = script.add("status");
        script.add(std::string("delete ") + at);
        const size_t served = script.add("calls serve");
        script.add("run all");
        const size_t done = script.add("wait 8000");
        script.add("quit");
        Session session;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
        const std::string all = session.all();
        EXPECT_NE(out[stopped].find(std::string("stopped: breakpoint at ") + at), std::string::npos) << all;
        EXPECT_NE(out[stepped].find(std::string("stepped to ") + to), std::string::npos) << all;
        EXPECT_EQ(said(out[told]), std::string("> status\nstepped to ") + to + "\n") << all;
        expect_lines_from_served(out, served, row.caller, kLines, all);
        EXPECT_NE(out[done].find("exited with status " + std::to_string(40 + row.caller)), std::string::npos) << all;
    });
}

// A run and a step of another core while a console program waits in a
// call the front end was told of and holds: the call holds the target, so
// neither moves anything past it. When the front end serves the call, the
// program goes on from it, and every line comes once and in order. The
// other core has no program, or one of its own. In the last row the
// program is loaded again right after the user's run of it, and the run
// of the other core starts the target: the program reaches its first
// call, and the step comes while that call waits.
TEST(FreezeModeCalls, ARunAndAStepOfAnotherCoreLeaveACoreInItsToldCall) {
    const struct {
        int line;
        bool other_program;
        bool reload;
    } rows[] = {
        {__LINE__, false, false},
        {__LINE__, true, false},
        {__LINE__, false, true},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
            constexpr uint64_t kLines = 3;
            Script script;
            script.add("connect");
            // A program that never ends: an end would hold the target too.
            if (row.other_program) script.load(1, e2e_target_file("work_r5.elf"), {0});
            script.load(2, e2e_target_file(row.reload ? "lines_r5.elf" : kLinePrograms[1]), {kLines, 2},
                        row.reload ? "r" : "x");
            script.add("calls hold");
            if (row.reload) {
                // The user's run of the program, held while pid 1 stands,
                // and a load of it again at once.
                script.add("run");
                script.load(2, e2e_target_file("lines_r5.elf"), {kLines, 2}, "r");
                script.add("pid 1");
                script.add("run");
            } else {
                script.add("run all");
                script.add("until call 2 8000");
                script.add("pid 1");
                script.add("run");
            }
            script.add("step");
            script.add("sleep 100");
            const size_t waiting = script.add("cores");
            const size_t served = script.add("calls serve");
            for (uint64_t call = 2; call <= kLines; ++call) {
                script.add("calls hold");
                script.add("run all");
                script.add("until call 2 8000");
                script.add("calls serve");
            }
            // The last completion lets the program go on to its end.
            script.add("run all");
            script.add("until status 2 Exited 8000");
            const size_t last = script.add("cores");
            script.add("halt all");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            // The reload's row: an A53 core without a program beside the
            // program's R5.
            session.cores = row.reload ? "ARM_Cortex-A53,ARM_Cortex-R5" : core_pairs(2);
            // A core without a program cannot be stepped: the step fails.
            session.frontEndMayFail = !row.other_program;
            ASSERT_NO_FATAL_FAILURE(play(session, script, switches, &out));
            const std::string all = session.all();
            EXPECT_NE(core_line(out[waiting], 2).find("in a system call"), std::string::npos) << all;
            expect_lines_from_served(out, served, 2, kLines, all);
            EXPECT_EQ(core_line(out[last], 2), "exited with status 42") << all;
        });
    }
}

// Without freeze mode, on the model daemon's default cores (which run and
// stop together), a console program on pid 1 and "run all": the group's
// run runs the target once, and every console line of the program reaches
// the front end, in order, before its end. A second run of another core
// would run pid 1 on from a call nobody had looked at yet.
TEST(ConsoleCalls, RunAllWithoutFreezeModeOnCoresThatRunTogetherLosesNoLine) {
    constexpr uint64_t kLines = 10;
    for (int round = 0; round < 2 * call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        Script script;
        script.open({{"lines_r5.elf", {kLines, 1}}});
        const size_t run = script.add("run all");
        const size_t done = script.add("wait 8000");
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        session.cores = "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53";
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, {}, &out));
        const std::string all = session.all();
        EXPECT_EQ(said(out[run]), "> run all\nrun all: result 1\n") << all;
        EXPECT_EQ(printed_lines(out[run] + out[done], 1), one_to(kLines)) << all;
        EXPECT_NE(out[done].find("exited with status 41\n"), std::string::npos) << all;
    }
}

// The console program alone on a core of either kind, as pid 1 (tag 1,
// so it ends with status 41).
struct ConsoleCore {
    int line;
    const char* core;
    const char* program;
    const char* reg;
};
const ConsoleCore kConsoleCores[] = {
    {__LINE__, "ARM_Cortex-R5", "lines_r5.elf", "r"},
    {__LINE__, "ARM_Cortex-A53", "lines_a53.elf", "x"},
};

// A session of the console program on one core: the script's commands
// before the run (the program already loaded, its line count set), then a
// run and a wait. Every line reaches the front end, once and in order, and
// the program's end is told; each command's output goes to *out.
void every_line_served(const ConsoleCore& core, uint64_t lines, const std::vector<std::string>& before, bool freeze,
                       const std::vector<std::string>& switches, std::vector<std::string>* out) {
    Script script;
    script.add("connect");
    script.load(1, e2e_target_file(core.program), {lines, 1}, core.reg);
    for (const std::string& c : before) script.add(c);
    const size_t run = script.add("run");
    const size_t done = script.add("wait 8000");
    script.add("quit");
    Session session;
    session.asyncStatus = freeze;
    session.cores = core.core;
    ASSERT_NO_FATAL_FAILURE(play(session, script, switches, out));
    const std::string all = session.all();
    EXPECT_EQ(printed_lines((*out)[run] + (*out)[done], 1), one_to(lines)) << all;
    EXPECT_NE((*out)[done].find("exited with status 41\n"), std::string::npos) << all;
}

// The server's own breakpoint at the program's call entry and the front
// end's breakpoints there are counted apart. The front end's delete of a
// breakpoint there that it never set answers as for any breakpoint never
// set (done), as does the delete of one it set, once or again; whichever
// it did, the server's breakpoint stays and every console call of the
// program is served to its end: without freeze mode and in both forms, on
// either kind of core.
TEST(ConsoleCalls, TheFrontEndsBreakpointsAtTheCallEntryLeaveTheServersOwn) {
    const struct {
        int line;
        std::vector<std::string> commands;
    } uses[] = {
        {__LINE__, {"delete __dosyscall"}},
        {__LINE__, {"delete __dosyscall", "delete __dosyscall"}},
        {__LINE__, {"break __dosyscall", "delete __dosyscall"}},
        {__LINE__, {"break __dosyscall", "delete __dosyscall", "delete __dosyscall"}},
    };
    for (const ConsoleCore& core : kConsoleCores) {
        SCOPED_TRACE(core.line);
        for (const RunMode& mode : kRunModes) {
            SCOPED_TRACE(mode.line);
            for (const auto& use : uses) {
                SCOPED_TRACE(use.line);
                std::vector<std::string> out;
                ASSERT_NO_FATAL_FAILURE(every_line_served(core, 4, use.commands, mode.freeze, mode.switches, &out));
                // The deletes follow the five commands that load the program.
                for (size_t i = 0; i < use.commands.size(); ++i) {
                    if (use.commands[i].rfind("delete", 0) != 0) continue;
                    EXPECT_NE(out[5 + i].find("deleted the breakpoint at 0x"), std::string::npos) << out[5 + i];
                }
            }
        }
    }
}

// Without freeze mode the front end learns of a console call when it asks
// for the core's status. A front end that sends each completion a second
// time: in the same write, or after the first was answered, when the
// program may already wait in
// its next call that the front end has not been told of: 50 ms later
// alone, or 150 ms later in one write with a memory read, whose answer
// goes out before the second completion is taken and tells of no call.
// That second completion serves no call unseen, so every line reaches the
// front end, once and in order, and the program ends. (With freeze mode
// the next call is pushed at once; a completion that comes after the push
// cannot be told from the front end's answer to it.)
TEST(ConsoleCalls, ACompletionSentAgainServesNoCallTheFrontEndWasNotToldOf) {
    const struct {
        int line;
        const char* calls;
    } faults[] = {
        {__LINE__, "calls twice"},
        {__LINE__, "calls again"},
        {__LINE__, "calls late"},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        for (const ConsoleCore& core : kConsoleCores) {
            SCOPED_TRACE(core.line);
            for (const auto& fault : faults) {
                SCOPED_TRACE(fault.line);
                std::vector<std::string> out;
                ASSERT_NO_FATAL_FAILURE(every_line_served(core, 10, {fault.calls}, false, {}, &out));
                // A completion that comes after its call was completed is
                // answered as such: nothing interrupted that call.
                std::string all;
                for (const std::string& block : out) all += block;
                EXPECT_EQ(all.find("interrupted"), std::string::npos) << all;
            }
        }
    }
}

}  // namespace
