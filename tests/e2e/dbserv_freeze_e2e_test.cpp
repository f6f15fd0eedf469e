// Freeze mode through the real dbserv program: a two-core modeld-sim whose
// cores run and stop together, each core with its own program, driven by
// fe-sim as a front end that announces asynchronous status and run-control
// groups. A breakpoint on one core stops both; single steps move the
// stepped core alone, one instruction each; both programs run to their
// exit; group resumes and halts leave nothing running, and the front end
// hears of each without asking. Every wait has a deadline; every process
// is stopped at the end of its test.
#include <iterator>

#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

void two_cores_stop_step_exit_and_halt(const std::vector<std::string>& switches);

TEST(FreezeMode, TwoCoupledCoresStopStepRunToTheirExitAndHaltTogether) {
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        two_cores_stop_step_exit_and_halt(form.switches);
    }
}

void two_cores_stop_step_exit_and_halt(const std::vector<std::string>& switches) {
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    add("connect");
    add("pid 1");
    add("load " + e2e_target_file("demo_r5.elf"));
    add("pid 2");
    // This core's program makes its system calls at once, so that they meet
    // the other core's stops (its breakpoint, its steps, its exit).
    add("load " + e2e_target_file("demo_a53.elf"));
    add("pid 1");
    const size_t setBreak = add("break main");
    add("run all");
    const size_t hit = add("wait 8000");
    add("pid 2");
    const size_t frozenBefore = add("reg pc");
    // A while in which a core that is not held would move: a slow machine
    // only makes the look see less, never fails it.
    add("sleep 300");
    const size_t frozenAfter = add("reg pc");
    add("pid 1");
    const size_t atBreak = add("reg r15");
    size_t steps[3];
    for (size_t& s : steps) s = add("step");
    add("pid 2");
    const size_t frozenAfterSteps = add("reg pc");
    add("pid 1");
    add("delete main");
    // Each exit holds the target until the next resume: whichever core
    // ends first, the next resume lets the other run to its end.
    add("run all");
    const size_t firstExit = add("wait any 8000");
    add("run all");
    const size_t secondExit = add("wait any 8000");
    std::vector<size_t> halts, lists;
    for (int round = 0; round < kGroupRounds; ++round) {
        add("run all");
        halts.push_back(add("halt all"));
        lists.push_back(add("cores"));
    }
    add("quit");
    const std::vector<std::string>& commands = script.commands;

    Session session;
    ASSERT_NO_FATAL_FAILURE(session.run(script.text(), switches));
    const std::string all = session.all();
    const E2eProcess& frontEnd = session.frontEnd;

    const std::vector<std::string> out = per_command(frontEnd.output());
    ASSERT_EQ(out.size(), commands.size()) << all;
    const std::string mainAddress = out[setBreak].substr(out[setBreak].find("breakpoint at ") + 14, 8);
    EXPECT_NE(out[hit].find("stopped: breakpoint at main (" + mainAddress + ")\n"), std::string::npos) << out[hit];

    // The other core stays where the stop found it.
    const uint64_t frozen = register_value(out[frozenBefore]);
    EXPECT_EQ(register_value(out[frozenAfter]), frozen) << out[frozenAfter];

    // Each step moves the stepped core by one instruction, the other not at all.
    uint64_t pc = register_value(out[atBreak]);
    EXPECT_EQ(hex(pc), mainAddress);
    for (size_t s : steps) {
        pc += 4;
        EXPECT_NE(out[s].find("stepped to " + hex(pc) + "\n"), std::string::npos) << out[s];
    }
    EXPECT_EQ(register_value(out[frozenAfterSteps]), frozen) << out[frozenAfterSteps];

    // Each program's exit is reported for its own core.
    const std::string exits = out[firstExit] + out[secondExit];
    EXPECT_NE(exits.find("pid 1: exited with status 3\n"), std::string::npos) << all;
    EXPECT_NE(exits.find("pid 2: exited with status 5\n"), std::string::npos) << all;
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos);
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos);

    // Every group halt ends with both cores stopped.
    for (size_t round = 0; round < halts.size(); ++round) {
        SCOPED_TRACE(round);
        EXPECT_NE(out[halts[round]].find("halt all: result 1\n"), std::string::npos) << out[halts[round]];
        EXPECT_EQ(out[lists[round]].find("running"), std::string::npos) << out[lists[round]];
        // A core whose program has exited keeps telling its exit.
        EXPECT_NE(out[lists[round]].find("pid 1 Cortex-R5 (core 1): exited with status 3\n"), std::string::npos)
            << out[lists[round]];
        EXPECT_NE(out[lists[round]].find("pid 2 Cortex-A53 (core 2): exited with status 5\n"), std::string::npos)
            << out[lists[round]];
    }
}

// A front end that announced asynchronous status does not ask for the
// status: the server pushes each change. A group resume runs both cores
// and a group halt stops both, and each time both cores' new status
// reaches the front end (fe-sim waits for each push, bounded, before the
// next command).
TEST(FreezeMode, EveryGroupResumeAndHaltIsPushedForBothCores) {
    constexpr int kRounds = 5;
    std::string script = "connect; pid 1; load " + e2e_target_file("arm_program.elf") + "; pid 2; load " +
                         e2e_target_file("aarch64_program.elf");
    for (int round = 0; round < kRounds; ++round) {
        script += "; run all; until push 1 Running 8000; until push 2 Running 8000";
        script += "; halt all; until push 1 Halted 8000; until push 2 Halted 8000";
    }
    script += "; quit";
    Session session;
    ASSERT_NO_FATAL_FAILURE(session.run(script));

    // Five commands before the rounds, six in each (the action, a wait for
    // each core's push, the other action, the waits again), then quit.
    const std::vector<std::string> out = per_command(session.frontEnd.output());
    ASSERT_EQ(out.size(), 5u + 6u * kRounds + 1u) << session.all();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t run = 5 + 6 * static_cast<size_t>(round);
        const std::map<uint64_t, std::string> running = pushed_statuses(out[run] + out[run + 1] + out[run + 2]);
        const std::map<uint64_t, std::string> halted = pushed_statuses(out[run + 3] + out[run + 4] + out[run + 5]);
        EXPECT_EQ(running, (std::map<uint64_t, std::string>{{1, "Running"}, {2, "Running"}})) << out[run];
        EXPECT_EQ(halted, (std::map<uint64_t, std::string>{{1, "Halted"}, {2, "Halted"}})) << out[run + 2];
    }
}

// A front end that runs the same loop again and again: a breakpoint on
// work() on every core (two, then four), each group resume stops at one
// core's call (the others frozen, or stopped at their own calls at the
// same time). Every
// breakpoint stop of a core is its next call, never the same one again
// and none skipped; what the server last pushed for each core is what it
// answers when asked; and a step from the breakpoint moves one instruction.
void repeated_group_resumes(size_t count, const std::vector<std::string>& programs, int rounds_wanted,
                            const std::vector<std::string>& switches);

TEST(FreezeMode, RepeatedGroupResumesStopAtEachCallOnceAndPushWhatTheyReport) {
    constexpr int kRounds = 8;
    // Two or four cores, each pair an R5 and an A53, each core with a
    // program of its own.
    const std::vector<std::string> programs(std::begin(kWorkPrograms), std::end(kWorkPrograms));
    for (const size_t count : {size_t{2}, size_t{4}}) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(count);
            repeated_group_resumes(count, programs, kRounds, form.switches);
        }
    }
}

void repeated_group_resumes(size_t count, const std::vector<std::string>& programs, int rounds_wanted,
                            const std::vector<std::string>& switches) {
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    add("connect");
    size_t breakR5 = 0;
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        add("load " + e2e_target_file(programs[pid - 1].c_str()));
        const size_t set = add("break work");
        if (pid == 1) breakR5 = set;
    }
    struct Round {
        size_t cores;
        std::vector<size_t> r0;
    };
    std::vector<Round> rounds;
    // Each round resumes the group and looks once the server has pushed a
    // core's breakpoint stop, which holds the group; the last waits for
    // the first R5's stop.
    const auto round = [&](const char* settle) {
        Round r{};
        add("run all");
        add(settle);
        r.cores = add("cores");
        for (size_t pid = 1; pid <= count; ++pid) {
            add("pid " + std::to_string(pid));
            r.r0.push_back(add("reg r0"));
        }
        rounds.push_back(r);
    };
    for (int i = 0; i < rounds_wanted; ++i) round("until push any ExecBreak 8000");
    // Without the other cores' breakpoints the next stop is the first R5's.
    for (size_t pid = 2; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        add("delete work");
    }
    add("pid 1");
    round("wait 8000");
    add("pid 1");
    const size_t step = add("step");
    add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, count, switches, &out));
    const std::string all = session.all();

    std::vector<uint64_t> last_call(count, 0);
    std::string before;  // the output up to the end of each round
    size_t upto = 0;
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE(r);
        for (; upto <= rounds[r].r0.back(); ++upto) before += out[upto];
        const std::map<uint64_t, std::string> pushed = pushed_statuses(before);
        for (size_t pid = 1; pid <= count; ++pid) {
            SCOPED_TRACE(pid);
            const std::string status = core_line(out[rounds[r].cores], static_cast<int>(pid));
            const uint64_t r0 = register_value(out[rounds[r].r0[pid - 1]]);
            const auto it = pushed.find(pid);
            const std::string last_push = it == pushed.end() ? "" : it->second;
            if (status.rfind("stopped: breakpoint at work", 0) == 0) {
                EXPECT_EQ(r0, last_call[pid - 1] + 1) << out[rounds[r].cores];
                last_call[pid - 1] = r0;
                EXPECT_EQ(last_push, "ExecBreak") << all;
            } else {
                // Held by another core's stop: when the server said so,
                // fe-sim names the core.
                EXPECT_TRUE(status == "running" || status.rfind("running, frozen by pid ", 0) == 0)
                    << out[rounds[r].cores];
                EXPECT_EQ(last_push, "Running") << all;
            }
        }
    }
    EXPECT_EQ(core_line(out[rounds.back().cores], 1).rfind("stopped: breakpoint at work", 0), 0u) << all;
    const std::string work = out[breakR5].substr(out[breakR5].find("breakpoint at ") + 14, 8);
    EXPECT_NE(out[step].find("stepped to " + hex(std::stoull(work, nullptr, 16) + 4) + "\n"), std::string::npos)
        << out[step];
}

}  // namespace
