// A run asked of a core whose program has ended, in freeze mode, through
// the real dbserv program: the cores run as one target, so the run is
// taken while any other core has a program to run; the ended core stays
// at its end.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// pid 1's work loop ends, the others' loop for good. The front end's run
// of pid 1 (its current core) answers success, and the others work again
// while pid 1 stays at its exit call and is told of no second end; a halt
// of all finds it there.
TEST(EndedCoreRun, ARunOfAnEndedCoreRunsTheOthersAndLeavesItAtItsEnd) {
    const struct {
        int line;
        size_t cores;
    } rows[] = {{__LINE__, 2}, {__LINE__, 4}};
    in_each_form(rows, [](const auto& row, const std::vector<std::string>& switches) {
        Script script;
        const size_t hit = run_until_program_ends(script, row.cores, 1, kWorkPrograms[0]);
        script.add("pid 1");
        const size_t entry = script.add("reg pc");
        const size_t run = script.add("run");
        script.add("pid 2");
        const WorkLook work = look_at_work(script);
        script.add("halt all");
        script.add("pid 1");
        const size_t pcHalted = script.add("reg pc");
        const size_t cores = script.add("cores");
        script.add("quit");

        Session session;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, row.cores, switches, hit, ended_text(1), &out));
        const std::string all = session.all();
        const uint64_t pc = register_value(out[entry]);
        ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
        EXPECT_NE(out[run].find("run: result 1\n"), std::string::npos) << all;
        ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
        EXPECT_EQ(register_value(out[pcHalted]), pc) << all;
        EXPECT_EQ(core_line(out[cores], 1), ended_text(1)) << out[cores];
        EXPECT_EQ(pushed_exits(session.frontEnd.output(), 1).size(), 1u) << all;
    });
}

}  // namespace
