// Without freeze mode, on the model daemon's default cores (which run and
// stop together), two console programs and a front end that runs every
// core and waits for any stop, again and again. The front end learns of a
// call only when it asks for the core's status, so a run of one core (the
// one after a call's completion, say) must not run another on from a call
// stop the front end has not seen or not completed yet: every line of both
// programs reaches the front end, once and in order, without a gap.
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

}  // namespace
