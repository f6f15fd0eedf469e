// Freeze mode: a reset that runs one core while another waits in a console
// call the front end has been told of and has not served yet. The reset's
// run must not take the waiting core on past its call: when the front end
// serves it, every line of the program comes once and in order.
//
// Open: the reset's run is the daemon's, which runs every core it does not
// hold; the waiting core is run on from its call's entry and passes the
// call by (line 1 is lost), or, held there, is told Running and its call
// told again, so that the front end's completion is ignored. Skipped
// unless DBS_E2E_OPEN_FAULTS is set.
#include <cstdlib>

#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr uint64_t kResetLines = 4;

TEST(FreezeModeCalls, AResetThatRunsAnotherCoreLeavesACoreInItsCall) {
    if (!std::getenv("DBS_E2E_OPEN_FAULTS")) {
        GTEST_SKIP() << "open fault: a reset that runs another core passes a waiting call by (DBS_E2E_OPEN_FAULTS=1 "
                        "runs it)";
    }
    const struct {
        int line;
    } rows[] = {{__LINE__}};
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        in_each_form(rows, [](const auto&, const std::vector<std::string>& switches) {
            Script script;
            script.add("connect");
            script.load(1, e2e_target_file("lines_r5.elf"), {kResetLines, 1});
            script.add("calls hold");
            script.add("run all");
            script.add("until call 1 8000");
            script.add("pid 2");
            script.add("reset 1");
            script.add("pid 1");
            const size_t served = script.add("calls serve");
            script.add("follow 8000");
            const size_t last = script.add("cores");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
            const std::string all = session.all();
            std::string from_served;
            for (size_t i = served; i < out.size(); ++i) from_served += out[i];
            EXPECT_EQ(printed_lines(from_served, 1), one_to(kResetLines)) << all;
            EXPECT_EQ(core_line(out[last], 1), "exited with status 41") << all;
        });
    }
}

}  // namespace
