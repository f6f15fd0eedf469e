// A load sent at once after the front end completed a console call, when
// the completion has let the core go on, through the real dbserv and
// modeld-sim: the load either finds the core stopped (in its next call)
// and loads, leaving the new program ready at its entry, or finds it
// running and is refused before it changes anything ("halt it first"),
// leaving the old program to run on to its end with every line. Without
// freeze mode and in both freeze forms. The front end runs in this process
// (fe-sim's session), so that the test can take whichever way the load
// went. Every wait has a deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fe_in_process.h"
#include "freeze_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"

namespace {

using freeze_e2e::call_rounds;
using freeze_e2e::printed_lines;

using freeze_e2e::one_to;

struct Target : InProcessTarget {
    ~Target() {
        std::string why;
        if (fe) static_cast<void>(InProcessFrontEnd::run("quit", &why));
        if (server.running()) static_cast<void>(server.wait(freeze_e2e::kStartMs));
    }
    std::string run(const std::string& commands, bool* failed = nullptr) {
        const size_t before = transcript.text().size();
        std::string why;
        const bool ok = InProcessFrontEnd::run(commands, &why);
        if (failed) *failed = !ok;
        return transcript.text().substr(before);
    }
};

// Without freeze mode and in both freeze forms, on one core. Then both
// freeze forms on two cores whose second program has ended, for a front
// end without asynchronous status: nothing else holds the target, and
// the server learns each stop only when it polls, so that a stop of the
// old program is still to be taken when the load comes.
struct Mode {
    int line;
    std::vector<std::string> switches;
    bool twoCores = false;
    bool asyncStatus = true;
};
const Mode kModes[] = {
    {__LINE__, {}},
    {__LINE__, {"-X67", "-X52"}},
    {__LINE__, {"-X67", "-synccores", "-X52"}},
    {__LINE__, {"-X67", "-X52"}, true, false},
    {__LINE__, {"-X67", "-synccores", "-X52"}, true, false},
};

// Starts the mode's target and connects; on two cores, pid 2's program
// runs to its end first. The front end is left on pid 1.
void start_mode(Target& t, const Mode& mode) {
    t.asyncStatus = mode.asyncStatus;
    std::string why;
    ASSERT_TRUE(t.startTarget(mode.twoCores ? "ARM_Cortex-R5,ARM_Cortex-A53" : "ARM_Cortex-R5", mode.switches, 8000,
                              &why))
        << why << "\n"
        << t.all();
    bool failed = false;
    t.run("connect", &failed);
    ASSERT_FALSE(failed) << t.all();
    if (!mode.twoCores) return;
    const std::string ended = t.run("pid 2; load " + e2e_target_file("lines_a53.elf") +
                                    "; reg x0=0; reg x1=2; run all; wait 8000; pid 1");
    ASSERT_NE(ended.find("exited with status 42"), std::string::npos) << t.all();
}

TEST(LoadOnRunningCore, ALoadRightAfterACompletionLoadsOnAStoppedCoreOrChangesNothing) {
    constexpr uint64_t kOldLines = 40;
    constexpr uint64_t kNewLines = 3;
    const std::string program = e2e_target_file("lines_r5.elf");
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(mode.line);
            Target t;
            ASSERT_NO_FATAL_FAILURE(start_mode(t, mode));
            bool failed = false;
            t.run("pid 1; load " + program + "; reg r0=" + std::to_string(kOldLines) +
                      "; reg r1=1; calls hold; run; until call 1 8000; status",
                  &failed);
            ASSERT_FALSE(failed) << t.all();
            // The held call is completed and the load sent right behind it:
            // the load comes while the core goes on, or has stopped in its
            // next call. Later calls are served as they come.
            const SigValue done = sig_record("", {sig_int("pid", 1), sig_tcs_id("tcs_id", 0, 0, 0), sig_int("ret", 14),
                                                  sig_int("ret64", 14), sig_int("err", 0)});
            ASSERT_TRUE(t.fe->post("HostDidSysCall", done));
            const std::string load = t.run("calls drop; load " + program);
            if (load.find("load: result 1") != std::string::npos) {
                // Loaded on the stopped core: the new program waits at its
                // entry and runs from there to its end.
                EXPECT_NE(t.run("status").find("loaded, ready to run at _start"), std::string::npos) << t.all();
                const std::string ran = t.run("reg r0=" + std::to_string(kNewLines) + "; reg r1=2; run; wait 8000");
                EXPECT_EQ(printed_lines(ran, 2), one_to(kNewLines)) << t.all();
                EXPECT_NE(ran.find("exited with status 42"), std::string::npos) << t.all();
            } else {
                // Refused: the old program runs on untouched, every later
                // line once and in order, to its own end (the first call was
                // completed without its line being read).
                EXPECT_NE(load.find("halt it first"), std::string::npos) << t.all();
                const std::string rest = t.run("wait 15000");
                std::vector<uint64_t> later = one_to(kOldLines);
                later.erase(later.begin());
                EXPECT_EQ(printed_lines(load + rest, 1), later) << t.all();
                EXPECT_NE(rest.find("exited with status 41"), std::string::npos) << t.all();
            }
        }
    }
}

// A load sent at once after a run of a program that ends at once (no
// lines to write): the core has usually stopped at its end before the
// server has looked at it. That end is the old program's: the new program
// is loaded ready at its entry (never said to have exited) and runs to its
// own end. A load that finds the core still running is refused and
// changes nothing. Several tries per session meet the race.
TEST(LoadOnRunningCore, ALoadRightAfterAProgramEndsLoadsItsSuccessorReady) {
    constexpr int kTries = 6;
    constexpr uint64_t kNewLines = 2;
    const std::string program = e2e_target_file("lines_r5.elf");
    for (int round = 0; round < call_rounds(2); ++round) {
        SCOPED_TRACE(round);
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(mode.line);
            Target t;
            ASSERT_NO_FATAL_FAILURE(start_mode(t, mode));
            bool failed = false;
            t.run("pid 1; calls serve", &failed);
            ASSERT_FALSE(failed) << t.all();
            for (int attempt = 0; attempt < kTries; ++attempt) {
                SCOPED_TRACE(attempt);
                t.run("load " + program + "; reg r0=0; reg r1=1", &failed);
                ASSERT_FALSE(failed) << t.all();
                // The run is sent without waiting for its answer, the load
                // right behind it.
                ASSERT_NO_FATAL_FAILURE(posted_requests::post_resume(*t.fe, 1));
                const std::string load = t.run("load " + program);
                if (load.find("load: result 1") == std::string::npos) {
                    // Refused while the old program still ran: it ends.
                    EXPECT_NE(load.find("halt it first"), std::string::npos) << t.all();
                    EXPECT_NE(t.run("wait 8000").find("exited with status 41"), std::string::npos) << t.all();
                    continue;
                }
                EXPECT_NE(t.run("status").find("loaded, ready to run at _start"), std::string::npos) << t.all();
                const std::string ran = t.run("reg r0=" + std::to_string(kNewLines) + "; reg r1=2; run; wait 8000");
                EXPECT_EQ(printed_lines(ran, 2), one_to(kNewLines)) << t.all();
                EXPECT_NE(ran.find("exited with status 42"), std::string::npos) << t.all();
            }
        }
    }
}

// Freeze mode: a load onto a core sent right behind a run of every core,
// while another core's program reaches its first console call at once. The
// call freezes the target, so the load usually finds its core halted by
// that freeze before the server has looked at the cores. The new program
// waits at its entry for the user's run: it is not taken for stopped and
// run by the target's next run (the completion of the other core's calls).
TEST(LoadOnRunningCore, ALoadWhileAnotherCoreStopsLeavesTheNewProgramWaiting) {
    constexpr uint64_t kLines = 3;
    const struct {
        int line;
        std::vector<std::string> switches;
    } modes[] = {
        {__LINE__, {"-X67", "-X52"}},
        {__LINE__, {"-X67", "-synccores", "-X52"}},
    };
    const std::string lines = e2e_target_file("lines_a53.elf");
    const std::string work = e2e_target_file("work_r5.elf");
    for (int round = 0; round < call_rounds(4); ++round) {
        SCOPED_TRACE(round);
        for (const auto& mode : modes) {
            SCOPED_TRACE(mode.line);
            Target t;
            std::string why;
            ASSERT_TRUE(t.startTarget("ARM_Cortex-R5,ARM_Cortex-A53", mode.switches, 8000, &why)) << why << "\n"
                                                                                                  << t.all();
            bool failed = false;
            t.run("connect; pid 2; load " + lines + "; reg x0=" + std::to_string(kLines) + "; reg x1=2; calls serve",
                  &failed);
            ASSERT_FALSE(failed) << t.all();
            ASSERT_NO_FATAL_FAILURE(posted_requests::post_group(*t.fe, 0));
            const std::string load = t.run("pid 1; load " + work);
            if (load.find("load: result 1") == std::string::npos) {
                // Refused while pid 1's core still ran: nothing changed.
                EXPECT_NE(load.find("halt it first"), std::string::npos) << t.all();
                continue;
            }
            const std::string served = t.run("pid 2; wait 8000");
            EXPECT_EQ(printed_lines(served, 2), one_to(kLines)) << t.all();
            EXPECT_NE(served.find("exited with status 42"), std::string::npos) << t.all();
            EXPECT_NE(t.run("pid 1; status").find("loaded, ready to run at _start"), std::string::npos) << t.all();
        }
    }
}

}  // namespace
