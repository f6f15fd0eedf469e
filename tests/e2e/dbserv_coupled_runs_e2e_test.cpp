// Runs of a coupled target that the daemon gets as more than one run,
// through the real dbserv program in both freeze forms: two cores whose
// programs were terminated are held out of the others' runs; a program
// loaded on each, with a breakpoint at its main, is taken in by one group
// run, which the server sends as a run addressed to each held core. The
// first new program reaches its breakpoint at once, while the second run
// is on its way, and the second soon after: the cores' stops cross the
// runs. Every request is answered within fe-sim's bound, round after
// round, and a group halt leaves every core halted.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr int kRounds = 25;

struct Case {
    int line;
    size_t cores;
    std::vector<uint32_t> taken;  // the pids whose programs one run takes in
};

void one_run_takes_in_two_programs(const Case& c, const std::vector<std::string>& switches) {
    Script script;
    script.add("connect");
    // Work loops that never end (main's argument 0).
    for (uint32_t pid = 1; pid <= c.cores; ++pid) script.load(pid, e2e_target_file(kWorkPrograms[pid - 1]), {0});
    script.add("run all");
    std::vector<size_t> halts, listings;
    for (int round = 0; round < kRounds; ++round) {
        script.add("halt all");
        for (uint32_t pid : c.taken) {
            script.add("pid " + std::to_string(pid));
            script.add("kill");
        }
        // The others run on; the ended cores are held out.
        if (c.taken.size() < c.cores) script.add("run all");
        for (uint32_t pid : c.taken) {
            script.load(pid, e2e_target_file(kWorkPrograms[pid - 1]), {0});
            script.add("break main");
        }
        script.add("run all");
        script.add("wait any 8000");
        halts.push_back(script.add("halt all"));
        listings.push_back(script.add("cores"));
        for (uint32_t pid : c.taken) {
            script.add("pid " + std::to_string(pid));
            script.add("delete main");
        }
    }
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
    const std::string all = session.all();
    EXPECT_EQ(all.find("no reply"), std::string::npos) << all;
    for (size_t i = 0; i < halts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(said(out[halts[i]]).find(": result 1\n"), std::string::npos) << all;
        // Nothing runs after the group halt.
        EXPECT_EQ(out[listings[i]].find("running"), std::string::npos) << out[listings[i]];
    }
}

TEST(CoupledRuns, TwoProgramsTakenInByOneRunWhileTheirStopsCrossItAreAnsweredEveryTime) {
    const Case cases[] = {
        {__LINE__, 4, {3, 4}},
        {__LINE__, 4, {1, 3}},
        {__LINE__, 4, {2, 4}},
        {__LINE__, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(c.line);
            one_run_takes_in_two_programs(c, form.switches);
        }
    }
}

}  // namespace
