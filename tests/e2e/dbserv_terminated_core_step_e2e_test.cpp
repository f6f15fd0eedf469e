// A step asked of a core whose program was terminated, in freeze mode,
// while the front end holds the target halted, through the real dbserv
// program: there is nothing to step, so the step fails at once, as it
// does when nothing holds the target. Nothing is kept for later: the
// core is never said to run, and the next run of the target runs the
// other cores as any run does.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// Runs a script whose step of the terminated core fails (fe-sim then ends
// with 1); false, with the failure said, when the session did not run or
// the kill was not taken.
bool run_with_failed_step(const Script& script, size_t cores, const std::vector<std::string>& switches,
                          size_t kill, std::vector<std::string>* out, std::string* all) {
    Session session;
    session.frontEndExit = 1;  // the step
    bool ran = false;
    [&] {
        ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, cores, switches, out));
        ran = true;
    }();
    *all = session.all();
    if (!ran) return false;
    if (out->size() <= kill || (*out)[kill].find("kill: result 1\n") == std::string::npos) {
        ADD_FAILURE() << "the kill was not taken\n" << *all;
        return false;
    }
    return true;
}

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

        std::vector<std::string> out;
        std::string all;
        if (!run_with_failed_step(script, row.cores, switches, kill, &out, &all)) return;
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

// The same step while nothing holds the target and another core waits in
// a console call the front end has not served yet: the step fails and
// moves nothing, so the waiting core stays in its call, and once served
// its program prints every line once and in order.
constexpr uint64_t kStepCallLines = 4;

TEST(TerminatedCoreStep, AStepOfATerminatedCoreLeavesAnotherCoreInItsCall) {
    const struct {
        int line;
        size_t cores;
        uint32_t terminated;
        uint32_t caller;
    } rows[] = {{__LINE__, 2, 2, 1}, {__LINE__, 4, 4, 2}, {__LINE__, 4, 1, 3}};
    in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
        Script script;
        script.add("connect");
        script.load(row.caller, e2e_target_file(kLinePrograms[row.caller - 1]), {kStepCallLines, row.caller});
        const std::string pid = std::to_string(row.terminated);
        script.add("pid " + pid);
        const size_t kill = script.add("kill");
        script.add("calls hold");
        script.add("run all");
        script.add("until call " + std::to_string(row.caller) + " 8000");
        script.add("pid " + pid);
        const size_t step = script.add("step");
        script.add("pid " + std::to_string(row.caller));
        const size_t served = script.add("calls serve");
        // The completion lets the caller go on (nothing holds the target);
        // each wait asks, and serves the call it finds, until the end.
        for (uint64_t i = 0; i < kStepCallLines; ++i) script.add("wait 8000");
        const size_t last = script.add("cores");
        script.add("quit");

        std::vector<std::string> out;
        std::string all;
        if (!run_with_failed_step(script, row.cores, switches, kill, &out, &all)) return;
        EXPECT_EQ(said(out[step]), "> step\nstatus unknown: the server could not tell it\n") << all;
        expect_lines_from_served(out, served, row.caller, kStepCallLines, all);
        EXPECT_EQ(core_line(out[last], static_cast<int>(row.caller)),
                  "exited with status " + std::to_string(40 + row.caller))
            << all;
    });
}

}  // namespace
