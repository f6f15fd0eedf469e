// A front end that leaves a program with "detach run" lets it go on: the
// program makes every console call it comes to, the one it stood at among
// them, so no line is lost; and a program that has ended stays at its end.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

constexpr uint64_t kDetachedLines = 3;

void load_console_program(Script& script, uint32_t pid) {
    script.add("pid " + std::to_string(pid));
    script.add("load " + e2e_target_file("lines_r5.elf"));
    script.add("reg r0=" + std::to_string(kDetachedLines));
    script.add("reg r1=" + std::to_string(pid));
}

const struct {
    int line;
    const char* name;
    std::vector<std::string> daemonOptions;
} kDetachDaemons[] = {
    {__LINE__, "cores of their own", {"--independent"}},
    {__LINE__, "cores that run together", {}},
};

// Without freeze mode the front end learns of a call when it asks. The
// program is left while it stands at its first call: one the front end was
// told of and holds unserved, or one it has not asked about yet (the
// program may or may not have reached it by the detach; the test holds
// either way). Every line comes once and in order, and the program ends.
TEST(DetachRun, TheProgramMakesTheCallItStoodAtAndLosesNoLine) {
    const struct {
        int line;
        bool told;  // the front end was told of the call and holds it
    } calls[] = {
        {__LINE__, true},
        {__LINE__, false},
    };
    for (int round = 0; round < call_rounds(2); ++round) {
        for (const auto& daemon : kDetachDaemons) {
            for (const auto& call : calls) {
                SCOPED_TRACE(testing::Message() << "round " << round << ", " << daemon.name << ", line " << call.line);
                Script script;
                script.add("connect");
                load_console_program(script, 1);
                if (call.told) script.add("calls hold");
                script.add("run");
                if (call.told) {
                    script.add("until call 1 8000");
                } else {
                    // Time for the program to reach its call unseen.
                    script.add("sleep 200");
                }
                const size_t detach = script.add("detach run");
                // Calls held so far are forgotten; the call made anew is served.
                if (call.told) script.add("calls drop");
                const size_t end = script.add("wait 8000");
                script.add("quit");
                Session session;
                session.asyncStatus = false;
                session.daemonOptions = daemon.daemonOptions;
                std::vector<std::string> out;
                ASSERT_NO_FATAL_FAILURE(play(session, script, {}, &out));
                const std::string all = session.all();
                EXPECT_NE(out[detach].find("detach: result 1"), std::string::npos) << all;
                std::string from_detach;
                for (size_t i = detach; i < out.size(); ++i) from_detach += out[i];
                EXPECT_EQ(printed_lines(from_detach, 1), one_to(kDetachedLines)) << all;
                EXPECT_NE(out[end].find("exited with status 41"), std::string::npos) << all;
            }
        }
    }
}

// A program left at a breakpoint runs on: the front end is answered that
// it runs, and it does (its work counter moves).
TEST(DetachRun, AProgramLeftAtABreakpointRunsOn) {
    for (const auto& daemon : kDetachDaemons) {
        SCOPED_TRACE(daemon.name);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("work_r5.elf"), {0});
        script.add("break work");
        script.add("run");
        const size_t stop = script.add("wait 8000");
        script.add("delete work");
        const size_t detach = script.add("detach run");
        const size_t after = script.add("status");
        const size_t moves = script.add("until changes work_done 4 8000");
        script.add("halt");
        script.add("quit");
        Session session;
        session.asyncStatus = false;
        session.daemonOptions = daemon.daemonOptions;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, {}, &out));
        const std::string all = session.all();
        ASSERT_NE(out[stop].find("breakpoint at work"), std::string::npos) << all;
        EXPECT_NE(out[detach].find("detach: result 1"), std::string::npos) << all;
        EXPECT_EQ(said(out[after]), "> status\nrunning\n") << all;
        EXPECT_NE(out[moves].find("until: work_done changed"), std::string::npos) << all;
    }
}

// A program ended by "kill" and then left with "detach run" is not run
// again, in any mode: it stays terminated and prints nothing more.
TEST(DetachRun, AnEndedProgramStaysAtItsEnd) {
    for (const auto& daemon : kDetachDaemons) {
        for (const RunMode& mode : kRunModes) {
            // Freeze mode asks for a daemon whose cores run together.
            if (mode.freeze && !daemon.daemonOptions.empty()) continue;
            SCOPED_TRACE(testing::Message() << daemon.name << ", line " << mode.line);
            Script script;
            script.add("connect");
            load_console_program(script, 1);
            script.add("calls hold");
            script.add(mode.freeze ? "run all" : "run");
            script.add("until call 1 8000");
            script.add("kill");
            const size_t detach = script.add("detach run");
            // fe-sim prints the held call's line as it serves it; the
            // server ignores that completion.
            script.add("calls serve");
            // A while in which a program run again would call the host:
            // nothing is to happen, so there is no event to wait for.
            const size_t quiet = script.add("sleep 300");
            const size_t after = script.add("status");
            script.add("quit");
            Session session;
            session.asyncStatus = mode.freeze;
            session.daemonOptions = daemon.daemonOptions;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(play(session, script, mode.switches, &out));
            const std::string all = session.all();
            EXPECT_NE(out[detach].find("detach: result 1"), std::string::npos) << all;
            std::string from_quiet;
            for (size_t i = quiet; i < out.size(); ++i) from_quiet += out[i];
            EXPECT_TRUE(printed_lines(from_quiet, 1).empty()) << all;
            EXPECT_EQ(said(out[after]), "> status\nterminated\n") << all;
        }
    }
}

}  // namespace
