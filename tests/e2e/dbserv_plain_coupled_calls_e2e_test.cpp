// Without freeze mode, on the model daemon's default cores (which run and
// stop together), two console programs and a front end that runs every
// core and waits for any stop, again and again. The front end learns of a
// call only when it asks for the core's status, so a run of one core (the
// one after a call's completion, say) must not run another on from a call
// stop the front end has not seen or not completed yet: every line of both
// programs reaches the front end, once and in order, without a gap.
// And a run of one core leaves the others where they stand.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

TEST(ConsoleCalls, TwoProgramsOnCoresThatRunTogetherLoseNoLineWithoutFreezeMode) {
    constexpr uint64_t kLines = 8;
    for (int round = 0; round < 2 * call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("lines_r5.elf"), {kLines, 1});
        script.load(2, e2e_target_file("lines_a53.elf"), {kLines, 2}, "x");
        const size_t first = script.commands.size();
        for (int cycle = 0; cycle < 12; ++cycle) {
            script.add("run all");
            script.add("wait any 2000");
        }
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        session.cores = "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53";
        // Once both programs have ended, a wait sees no stop and fails.
        session.frontEndMayFail = true;
        ASSERT_NO_FATAL_FAILURE(session.run(script.text(), {}));
        const std::vector<std::string> out = per_command(session.frontEnd.output());
        const std::string all = session.all();
        std::string from_run;
        for (size_t i = first; i < out.size(); ++i) from_run += out[i];
        for (uint32_t tag = 1; tag <= 2; ++tag) {
            SCOPED_TRACE(tag);
            const std::vector<uint64_t> printed = printed_lines(from_run, tag);
            EXPECT_EQ(printed, one_to(printed.size())) << all;
            EXPECT_GE(printed.size(), kLines / 2) << all;
        }
    }
}

// On the same cores, a run of one core leaves every other core where it
// stands, as a run of a core of its own would; a run of every core moves
// them all. Here the second core holds a program loaded and not run yet:
// `run` of the first core, which stops at a breakpoint, leaves it ready
// at its entry; `run all` then starts it while the first core goes on to
// its breakpoint again. With `again`, the next `run all` takes the first
// core on to its third call of work too.
void run_one_then_all(bool again) {
    constexpr uint64_t kWorkCalls = 3;
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("work_r5.elf"), {kWorkCalls});
        script.add("break work");
        // The second program never ends: its end would stop the first
        // core wherever it stood, before its next breakpoint.
        script.load(2, e2e_target_file("work_a53.elf"), {0}, "x");
        script.add("pid 1");
        script.add("run");
        const size_t first_stop = script.add("wait 5000");
        const size_t alone = script.add("cores");
        script.add("run all");
        const size_t second_stop = script.add("wait 5000");
        const size_t together = script.add("cores");
        size_t third_stop = 0;
        size_t third_n = 0;
        if (again) {
            // The first core, told of its stop, moves with the next run of
            // every core too (r0 holds n).
            script.add("pid 1");
            script.add("run all");
            third_stop = script.add("wait 5000");
            third_n = script.add("reg r0");
        }
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, {}, &out));
        const std::string all = session.all();
        EXPECT_NE(out[first_stop].find("work"), std::string::npos) << all;
        EXPECT_EQ(core_line(out[alone], 2).rfind("loaded, ready to run at _start (", 0), 0u) << all;
        EXPECT_NE(out[second_stop].find("work"), std::string::npos) << all;
        EXPECT_EQ(core_line(out[together], 2).find("loaded, ready to run"), std::string::npos) << all;
        if (again) {
            EXPECT_NE(out[third_stop].find("work"), std::string::npos) << all;
            EXPECT_EQ(register_value(out[third_n]), kWorkCalls) << all;
        }
    }
}

TEST(CoupledCoresWithoutFreezeMode, ARunOfOneCoreLeavesTheOthersWhereTheyStandAndRunAllMovesThemAll) {
    run_one_then_all(false);
}

TEST(CoupledCoresWithoutFreezeMode, TheNextRunOfEveryCoreMovesACoreToldOfItsBreakpointStop) {
    run_one_then_all(true);
}

// A run of every core sent while one core has stopped at a breakpoint
// that nobody has looked at yet: the run's own look finds that stop, and
// the core stays there (told by the next status check) while the run
// starts the other core. The front end never misses the breakpoint's
// first hit (n = 1 in r0). Whether the stop came before the run or after
// it, the first stop told is that one.
TEST(CoupledCoresWithoutFreezeMode, ARunOfEveryCoreKeepsACoreAtAStopNobodyHasSeenYet) {
    constexpr uint64_t kWorkCalls = 3;
    for (int round = 0; round < call_rounds(3); ++round) {
        SCOPED_TRACE(round);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("work_r5.elf"), {kWorkCalls});
        script.add("break work");
        script.load(2, e2e_target_file("work_a53.elf"), {0}, "x");
        script.add("pid 1");
        script.add("run");
        // Time for the core to reach its breakpoint unseen; the test holds
        // whether it has or not by then.
        script.add("sleep 100");
        script.add("run all");
        const size_t stop = script.add("wait 5000");
        const size_t first_n = script.add("reg r0");
        script.add("halt all");
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, {}, &out));
        const std::string all = session.all();
        EXPECT_NE(out[stop].find("work"), std::string::npos) << all;
        EXPECT_EQ(register_value(out[first_n]), 1u) << all;
    }
}

// A run of one core while another runs, on cores that run together: the
// running core can reach its next console call before the run is taken
// (a program that works a while between its lines). Two daemons meet it:
// one slow to take the runs of the second core, by when the first stands
// in its next call; and one slow to take a halt of the first core, which
// the server sends to stop the cores that run before it lets any go: the
// halt then meets a core that has stopped at its call on its own. The run
// must not start that core again from the call's entry, past the call:
// each line comes once and in order, and the program ends as it should.
// With the first line served, the second core is run; every later line is
// served with the two cores running together. A slow daemon on a busy
// machine takes seconds a line: the waits are bounded only to end a hang.
TEST(CoupledCoresWithoutFreezeMode, ARunOfOneCoreNeverTakesARunningCorePastTheCallItReachesMeanwhile) {
    constexpr uint64_t kLines = 4;
    const struct {
        int line;
        std::vector<std::string> daemon;
        const char* run;
    } rows[] = {
        {__LINE__, {"--slow-run", "1:1000"}, "run"},
        {__LINE__, {"--slow-run", "1:1000"}, "run all"},
        {__LINE__, {"--slow-halt", "0:1500"}, "run"},
        {__LINE__, {"--slow-halt", "0:1500"}, "run all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("slowlines_r5.elf"), {kLines, 1});
        // The second program never ends: it runs on once it is run.
        script.load(2, e2e_target_file("work_a53.elf"), {0}, "x");
        script.add("calls hold");
        script.add("pid 1");
        script.add("run");
        for (uint64_t call = 1; call <= kLines; ++call) {
            script.add("until call 1 30000");
            script.add("calls serve");
            if (call == 1) {
                script.add("pid 2");
                script.add(row.run);
                script.add("pid 1");
            }
            if (call < kLines) script.add("calls hold");
        }
        script.add("until status 1 Exited 30000");
        const size_t last = script.add("cores");
        script.add("halt all");
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        session.daemonOptions = row.daemon;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, {}, &out));
        const std::string all = session.all();
        EXPECT_EQ(printed_lines(session.frontEnd.output(), 1), one_to(kLines)) << all;
        EXPECT_EQ(core_line(out[last], 1), "exited with status 41") << all;
    }
}

// Without freeze mode, a detach that lets a running program go on (fast
// detach: the core is not halted first) must not run the core again: it
// may have reached its next call meanwhile, unseen, and a run from there
// passes the call by, its line lost. A slow run of the daemon makes that
// moment certain: the detach's run reaches the core only after it stopped
// at its first call. Every line still comes, once and in order, and the
// program ends. With the fast detach switched off (-Z109) the detach
// halts the core first and then lets it go on: the same holds.
TEST(PlainDetach, ADetachThatLetsARunningProgramGoOnPassesNoCall) {
    constexpr uint64_t kLines = 3;
    const struct {
        int line;
        const char* core;
        const char* program;
        std::vector<std::string> daemon;
        std::vector<std::string> switches;
    } rows[] = {
        {__LINE__, "ARM_Cortex-A53", "lines_a53.elf", {"--independent", "--slow-run", "0:1000"}, {}},
        {__LINE__, "ARM_Cortex-R5", "lines_r5.elf", {"--independent", "--slow-run", "0:1000"}, {}},
        {__LINE__, "ARM_Cortex-A53", "lines_a53.elf", {"--independent"}, {}},
        {__LINE__, "ARM_Cortex-R5", "lines_r5.elf", {"--independent", "--slow-run", "0:1000"}, {"-Z109"}},
        {__LINE__, "ARM_Cortex-A53", "lines_a53.elf", {"--independent"}, {"-Z109"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file(row.program), {kLines, 1}, std::string(row.core) == "ARM_Cortex-A53" ? "x" : "r");
        script.add("pid 1");
        script.add("run");
        script.add("detach run");
        script.add("until status 1 Exited 8000");
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        session.cores = row.core;
        session.daemonOptions = row.daemon;
        ASSERT_NO_FATAL_FAILURE(session.run(script.text(), row.switches));
        const std::string all = session.all();
        EXPECT_EQ(printed_lines(session.frontEnd.output(), 1), one_to(kLines)) << all;
    }
}

}  // namespace
