// Freeze mode: a reset of one core, or a detach that lets its program run
// on, while another waits in a console call the front end has been told of
// and has not served yet. The call is not the reset's: the waiting core
// stays in it, and its completion is taken. A reset that runs its core, and
// the detach, wait for the call, as any run does then (the call holds the
// target). When the front end serves the call (and, after
// a reset that leaves its core halted, runs the target), every line of the
// program comes once and in order.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr uint64_t kResetLines = 4;

TEST(FreezeModeCalls, AResetOrDetachOfAnotherCoreLeavesACoreInItsCall) {
    const struct {
        int line;
        int cores;
        uint32_t caller;
        uint32_t other;
        const char* action;  // sent for the other core
        // What the other core is told right after (null: not looked at);
        // "halted" also means the caller goes on only with the next run.
        const char* told;
        bool other_program;  // a work loop runs on the other core
    } rows[] = {
        {__LINE__, 2, 1, 2, "reset 1", "running", false},
        {__LINE__, 2, 2, 1, "reset 1", "running", false},
        {__LINE__, 4, 1, 3, "reset 1", "running", false},
        {__LINE__, 4, 4, 2, "reset 1", "running", false},
        {__LINE__, 2, 1, 2, "reset 0", "halted", false},
        {__LINE__, 4, 3, 1, "reset 2", "halted", false},
        // A detach that lets the other core's program run on is a run of
        // the target: it waits for the call as well.
        {__LINE__, 2, 1, 2, "detach run", nullptr, true},
        {__LINE__, 2, 2, 1, "detach run", nullptr, true},
        {__LINE__, 4, 4, 2, "detach run", nullptr, true},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
            const bool halts = row.told && std::string(row.told) == "halted";
            Script script;
            script.add("connect");
            script.load(row.caller, e2e_target_file(kLinePrograms[row.caller - 1]), {kResetLines, row.caller});
            if (row.other_program) script.load(row.other, e2e_target_file(kWorkPrograms[row.other - 1]), {0});
            script.add("calls hold");
            script.add("run all");
            script.add("until call " + std::to_string(row.caller) + " 8000");
            script.add("pid " + std::to_string(row.other));
            const size_t acted = script.add(row.action);
            const size_t told = script.add("status");
            script.add("pid " + std::to_string(row.caller));
            const size_t served = script.add("calls serve");
            size_t still = 0;
            if (halts) {
                // The completion lets the caller go on, not the reset core.
                script.add("pid " + std::to_string(row.other));
                still = script.add("status");
                script.add("pid " + std::to_string(row.caller));
                script.add("run all");
            }
            script.add("follow 8000");
            const size_t last = script.add("cores");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, row.cores, switches, &out));
            const std::string all = session.all();
            const std::string verb = std::string(row.action).substr(0, std::string(row.action).find(' '));
            EXPECT_NE(out[acted].find(verb + ": result 1"), std::string::npos) << all;
            // The reset core's run is taken (it waits for the call) or, for
            // a reset that halts, it stands halted.
            if (row.told) {
                EXPECT_EQ(said(out[told]).rfind(std::string("> status\n") + row.told, 0), 0u) << all;
            }
            if (still) {
                EXPECT_EQ(said(out[still]).rfind("> status\nhalted", 0), 0u) << all;
            }
            expect_lines_from_served(out, served, row.caller, kResetLines, all);
            EXPECT_EQ(core_line(out[last], static_cast<int>(row.caller)), "exited with status " + std::to_string(40 + row.caller)) << all;
        });
    }
}

}  // namespace
