// Console lines through the real dbserv program in freeze mode, where the
// programs are loaded again and again: R5 cores stopping at a breakpoint in
// a work loop beside A53 cores writing numbered console lines, a front end
// that knows only what the server pushes (fe-sim's follow), in both freeze
// forms, on two and four cores. Every line of every program reaches the
// front end, once and in order, the first load's and each reload's.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr uint64_t kLines = 3;
constexpr uint64_t kWorkCalls = 2;

// Loads every core: a work loop on each R5 (pid 1, 3), console lines on
// each A53 (pid 2, 4, tagged with the pid).
void load_all(Script& script, size_t cores) {
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        if (pid % 2 == 1) {
            script.load(pid, e2e_target_file(kWorkPrograms[pid - 1]), {kWorkCalls});
        } else {
            script.load(pid, e2e_target_file(kLinePrograms[pid - 1]), {kLines, pid}, "x");
        }
    }
}

// Sessions per row, more with DBS_E2E_CALL_ROUNDS.
void reloads(size_t cores, int cycles, const std::vector<std::string>& switches) {
    Script script;
    script.add("connect");
    std::vector<size_t> follows;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        load_all(script, cores);
        for (uint32_t pid = 1; pid <= cores; pid += 2) {
            script.add("pid " + std::to_string(pid));
            script.add("break work");
        }
        follows.push_back(script.add("follow 20000"));
    }
    script.add("quit");
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, cores, switches, &out));
    const std::string all = session.all();
    size_t from = 0;
    for (size_t cycle = 0; cycle < follows.size(); ++cycle) {
        SCOPED_TRACE(cycle);
        std::string stretch;
        for (size_t i = from; i <= follows[cycle]; ++i) stretch += out[i];
        from = follows[cycle] + 1;
        EXPECT_NE(out[follows[cycle]].find("follow: every program ended"), std::string::npos) << all;
        // Every group run of the cycle was taken.
        EXPECT_EQ(out[follows[cycle]].find("run all: result 0"), std::string::npos) << all;
        for (uint32_t pid = 2; pid <= cores; pid += 2) {
            SCOPED_TRACE(pid);
            EXPECT_EQ(printed_lines(stretch, pid), one_to(kLines)) << all;
        }
    }
}

// A table over both freeze forms, two and four cores, a first load alone
// and five reloads after it.
TEST(FreezeModeReloads, EveryConsoleLineOfEveryLoadReachesAFrontEndThatFollowsThePushes) {
    const struct {
        int line;
        size_t cores;
        int cycles;
    } rows[] = {
        {__LINE__, 2, 1},
        {__LINE__, 4, 1},
        {__LINE__, 2, 6},
        {__LINE__, 4, 6},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
            reloads(row.cores, row.cycles, switches);
        });
    }
}

// A group run of a new program waiting at its entry beside a core that
// stops at a breakpoint: once the run is sent, the front end is never told
// again of the load (ExecDone) of a core that runs; taken for a stop, it
// would make a front end that follows the pushes run the target again,
// from a console call it had not served yet. Every line reaches it.
TEST(FreezeModeReloads, ARunNeverPushesTheLoadOfACoreThatRuns) {
    constexpr uint64_t kFive = 5;
    for (int round = 0; round < call_rounds(3); ++round) {
        SCOPED_TRACE(round);
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            Script script;
            script.add("connect");
            script.load(1, e2e_target_file("work_r5.elf"), {kWorkCalls});
            script.add("break work");
            script.load(2, e2e_target_file("lines_a53.elf"), {kFive, 2}, "x");
            const size_t run = script.add("follow 20000");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, form.switches, &out));
            const std::string all = session.all();
            std::string from_run;
            for (size_t i = run; i < out.size(); ++i) from_run += out[i];
            auto pushed = pushed_status_texts(from_run);
            for (const std::string& told : pushed[2]) {
                EXPECT_NE(told.rfind("ExecDone(", 0), 0u) << all;
            }
            EXPECT_EQ(printed_lines(from_run, 2), one_to(kFive)) << all;
        }
    }
}

}  // namespace
