// The freeze-mode set-up a new user starts from: the model daemon's
// default three cores, a program on pid 1 only, a breakpoint and "run".
// The cores without a program were halted where freeze mode found them and
// hold the target, so the run of pid 1 alone runs nothing: the user is told
// which cores hold it, and why. The core no longer stands "ready to run":
// it was run and waits for them, and the front end is told so (a push, and
// the answer to its status check: running, frozen by one of them); the two
// cores stay halted. "run all" runs the target, which stops at the
// breakpoint; the next run takes the program through its console lines to
// its end.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

TEST(FreezeModeSetUp, ARunThatTheCoresWithoutAProgramHoldSaysSoAndRunAllRunsTheTarget) {
    // Which of the two holders the text names first is the server's choice.
    const std::string frozen = "running, frozen by pid [23] and others \\(run all runs the target\\)";
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            Script script;
            script.add("connect");
            script.load(1, e2e_target_file("lines_r5.elf"), {3, 1});
            script.add("break main");
            const size_t run = script.add("run");
            // The push that tells it, whenever it comes (fe-sim fails the
            // script when none does).
            script.add("until push 1 Running 3000");
            const size_t status = script.add("status");
            const size_t listed = script.add("cores");
            script.add("run all");
            const size_t hit = script.add("wait 3000");
            script.add("run");
            const size_t done = script.add("wait 8000");
            script.add("quit");
            Session session;
            session.cores = "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53";
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(play(session, script, form.switches, &out));
            const std::string all = session.all();
            EXPECT_EQ(said(out[run]),
                      "> run\nserver: pid 1 waits to run: the target is held by pid 2 (halted, no program), "
                      "pid 3 (halted, no program); resume those, or run all, to run it.\nrun: result 1\n")
                << all;
            EXPECT_TRUE(std::regex_match(said(out[status]), std::regex("> status\n" + frozen + "\n"))) << all;
            EXPECT_TRUE(std::regex_match(core_line(out[listed], 1), std::regex(frozen))) << all;
            EXPECT_EQ(core_line(out[listed], 2), "halted at 0x0") << all;
            EXPECT_EQ(core_line(out[listed], 3), "halted at 0x0") << all;
            EXPECT_NE(said(out[hit]).find("stopped: breakpoint at main"), std::string::npos) << all;
            std::string rest;
            for (size_t i = hit + 1; i < out.size(); ++i) rest += out[i];
            EXPECT_EQ(printed_lines(rest, 1), one_to(3)) << all;
            EXPECT_NE(out[done].find("exited with status 41\n"), std::string::npos) << all;
        }
    }
}

}  // namespace
