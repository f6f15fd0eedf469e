// fe-sim's own serving of console calls against the real dbserv and
// modeld-sim, in both freeze forms: "follow" follows the cores that hold a
// program and ends when their programs have ended, also on a daemon with a
// core that holds none; a call held unserved is queued once however often
// the front end is told of it (each "cores" tells every core's call
// again), so "calls serve" prints each line once.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr const char* kThreeCores = "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53";

// Connects and loads the console program on pids 1 (R5) and 2 (A53) with
// their line counts, tags 1 and 2.
void open_two_programs(Script& script, uint64_t lines) {
    script.add("connect");
    script.load(1, e2e_target_file("lines_r5.elf"), {lines, 1}, "r");
    script.load(2, e2e_target_file("lines_a53.elf"), {lines, 2}, "x");
}

using freeze_e2e::one_to;

TEST(FeSimCalls, FollowEndsWhenEveryProgramHasEndedBesideACoreWithoutOne) {
    constexpr uint64_t kLines = 3;
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        Script script;
        open_two_programs(script, kLines);
        const size_t follow = script.add("follow 20000");
        script.add("quit");
        Session session;
        session.cores = kThreeCores;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, form.switches, &out));
        const std::string all = session.all();
        EXPECT_NE(out[follow].find("follow: every program ended after"), std::string::npos) << all;
        EXPECT_EQ(printed_lines(out[follow], 1), one_to(kLines)) << all;
        EXPECT_EQ(printed_lines(out[follow], 2), one_to(kLines)) << all;
    }
}

TEST(FeSimCalls, AHeldCallToldAgainAndAgainIsServedOnce) {
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        Script script;
        open_two_programs(script, 5);
        script.add("calls hold");
        script.add("run all");
        // A core has come to its first call (held: not served yet).
        script.add("until push any SysCall 8000");
        for (int i = 0; i < 5; ++i) script.add("cores");
        const size_t serve = script.add("calls serve");
        script.add("quit");
        Session session;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, form.switches, &out));
        const std::string all = session.all();
        // Whichever cores had come to their first call (freeze mode may
        // hold one back while the other waits), each line shows once.
        const std::vector<uint64_t> once{1};
        const std::vector<uint64_t> first = printed_lines(out[serve], 1), second = printed_lines(out[serve], 2);
        EXPECT_TRUE(first.empty() || first == once) << all;
        EXPECT_TRUE(second.empty() || second == once) << all;
        EXPECT_FALSE(first.empty() && second.empty()) << all;
    }
}

}  // namespace
