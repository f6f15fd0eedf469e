// A reset-and-run of one core of a target whose cores run together, through
// the real dbserv program, in both freeze forms: the daemon runs every core
// with the reset one, so the server takes it as a run of the whole target.
// The other cores are told Running, and their console calls are served as
// in any run of the target: the console program prints every line and its
// end is told.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// The reset core: pid 2, an A53 whose work loop starts at the daemon's
// reset address, so that it runs its loop again from the start.
constexpr uint32_t kResetPid = 2;
constexpr const char* kResetAddress = "0x220000";
constexpr uint64_t kLines = 4;

struct ResetCase {
    int line;
    size_t cores;
    bool console;  // a console program on pid 1 of two, pid 4 of four
};

void a_reset_and_run_runs_the_target(const ResetCase& c, const std::vector<std::string>& switches) {
    // One console program (whose end holds the target), on an R5 of two
    // cores or an A53 of four; work loops, which never end, on the others.
    const auto console_on = [&](uint32_t pid) { return c.console && pid == (c.cores == 2 ? 1u : 4u); };
    std::vector<Script::Program> programs;
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (console_on(pid)) {
            programs.push_back({kLinePrograms[pid - 1], {kLines, pid}});
        } else {
            programs.push_back({kWorkPrograms[pid - 1], {0}});
        }
    }
    Script script;
    script.open(programs);
    // One step of every core takes the programs from their entries.
    script.add("step all");
    script.add("pid " + std::to_string(kResetPid));
    const size_t reset = script.add("reset 1");
    // The others are told Running (a console program may have moved on
    // already: its push is not waited for).
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (!console_on(pid)) script.add("until push " + std::to_string(pid) + " Running 8000");
    }
    const size_t after = script.add("cores");
    std::vector<std::pair<uint32_t, size_t>> waits;
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (!console_on(pid)) continue;
        script.add("pid " + std::to_string(pid));
        waits.emplace_back(pid, script.add("wait 8000"));
    }
    script.add("halt all");
    // The halt's pushes come before the session ends: an end told again
    // would come with them.
    script.add("until push " + std::to_string(kResetPid) + " Halted 8000");
    script.add("quit");

    Session session;
    session.daemonOptions = {"--reset-address", kResetAddress};
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
    const std::string all = session.all();
    EXPECT_NE(out[reset].find("reset: result 1\n"), std::string::npos) << all;
    // Right after the reset every core runs (a console program may be in
    // a call or have ended already).
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        SCOPED_TRACE(pid);
        const std::string line = core_line(out[after], static_cast<int>(pid));
        const bool runs = line.rfind("running", 0) == 0;
        const bool console_moved = console_on(pid) && (line.find("exited with status") != std::string::npos ||
                                                       line.find("system call") != std::string::npos);
        EXPECT_TRUE(runs || console_moved) << out[after] << all;
    }
    for (const auto& [pid, wait] : waits) {
        SCOPED_TRACE(pid);
        EXPECT_NE(out[wait].find("exited with status " + std::to_string(40 + pid)), std::string::npos) << all;
        std::vector<uint64_t> expected;
        for (uint64_t i = 1; i <= kLines; ++i) expected.push_back(i);
        EXPECT_EQ(printed_lines(session.frontEnd.output(), pid), expected) << all;
        EXPECT_EQ(pushed_exits(session.frontEnd.output(), pid).size(), 1u) << all;
    }
}

TEST(CoupledResets, AResetAndRunOfOneCoreRunsTheWholeTargetAndServesTheOthersCalls) {
    const ResetCase cases[] = {
        {__LINE__, 2, true},
        {__LINE__, 2, false},
        {__LINE__, 4, true},
        {__LINE__, 4, false},
    };
    // Rounds meet the race between the reset's run and the server's look
    // at the other cores (DBS_E2E_CALL_ROUNDS for more).
    for (int round = 0; round < call_rounds(3); ++round) {
        SCOPED_TRACE(round);
        in_each_form(cases, a_reset_and_run_runs_the_target);
    }
}

}  // namespace
