// A step asked of a core whose program was terminated, in freeze mode,
// while the front end holds the target halted, through the real dbserv
// program: there is nothing to step, so the step fails at once, as it
// does when nothing holds the target. Nothing is kept for later: the
// core is never said to run, and the next run of the target runs the
// other cores as any run does.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

TEST(TerminatedCoreStep, AStepOfATerminatedProgramWhileTheTargetIsHeldFailsAndLeavesTheNextRunAlone) {
    const struct {
        int line;
        size_t cores;
        uint32_t terminated;
        uint32_t other;  // a core beside it, whose work counter is watched
    } rows[] = {{__LINE__, 2, 2, 1}, {__LINE__, 2, 1, 2}, {__LINE__, 4, 3, 1}, {__LINE__, 4, 1, 3}};
    in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
        Script script;
        std::vector<Script::Program> programs;
        for (uint32_t pid = 1; pid <= row.cores; ++pid) programs.push_back({kWorkPrograms[pid - 1], {0}});
        script.open(programs);
        const std::string pid = std::to_string(row.terminated);
        script.add("pid " + pid);
        script.add("run all");
        script.add("until push " + pid + " Running 8000");
        script.add("halt all");
        const size_t kill = script.add("kill");
        script.add("until push " + pid + " Terminated 8000");
        const size_t step = script.add("step");
        const size_t after = script.add("status");
        script.add("pid " + std::to_string(row.other));
        script.add("run all");
        const WorkLook work = look_at_work(script);
        script.add("halt all");
        script.add("pid " + pid);
        const size_t last = script.add("status");
        script.add("quit");

        Session session;
        session.frontEndExit = 1;  // the step
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, row.cores, switches, &out));
        const std::string all = session.all();
        ASSERT_NE(out[kill].find("kill: result 1\n"), std::string::npos) << all;
        EXPECT_EQ(said(out[step]), "> step\nstatus unknown: the server could not tell it\n") << all;
        EXPECT_EQ(said(out[after]), "> status\nterminated\n") << all;
        ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
        EXPECT_EQ(said(out[last]), "> status\nterminated\n") << all;
        std::string fromStep;
        for (size_t i = step; i < out.size(); ++i) fromStep += out[i];
        const auto pushed = pushed_status_texts(fromStep);
        const auto it = pushed.find(row.terminated);
        for (const std::string& told : it == pushed.end() ? std::vector<std::string>{} : it->second) {
            EXPECT_EQ(told.rfind("Running", 0), std::string::npos) << "pushed after the step: " << told << "\n" << all;
        }
    });
}

}  // namespace
