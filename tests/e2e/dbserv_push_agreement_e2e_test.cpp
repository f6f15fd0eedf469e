// What the server pushes agrees with what it answers: once the target is
// quiet, the last status pushed for each core is the status CheckStatus
// answers for it. Through the real dbserv between modeld-sim and a front
// end in this process (fe-sim's session), which can send a burst of
// requests without waiting for their answers, as a front end that
// pipelines does. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"
#include "tcserv/tcs_entity.h"

namespace {

using namespace posted_requests;
using Clock = std::chrono::steady_clock;

constexpr int32_t kStartMs = 10000;
// The pushes have settled when none came for this long.
constexpr int32_t kQuietMs = 400;
constexpr int32_t kSettleMs = 10000;

// Rounds of a row that meets a race; DBS_E2E_PUSH_ROUNDS asks for more.
int rounds(int least) {
    const char* text = std::getenv("DBS_E2E_PUSH_ROUNDS");
    const int asked = text ? std::atoi(text) : 0;
    return asked > least ? asked : least;
}


// A model daemon with the cores given, dbserv with the switches given,
// and the front end in this process.
struct Target : InProcessTarget {
    void start(const std::string& cores, const std::vector<std::string>& switches) {
        std::vector<std::string> args{"-X67"};
        args.insert(args.end(), switches.begin(), switches.end());
        std::string why;
        ASSERT_TRUE(startTarget(cores, args, 8000, &why)) << why << "\n" << all();
    }
    // fe-sim commands, each to its answer.
    void run(const std::string& commands) {
        std::string why;
        ASSERT_TRUE(InProcessFrontEnd::run(commands, &why)) << why << "\n" << all();
    }
    void quit() {
        run("quit");
        EXPECT_EQ(server.wait(kStartMs), 0) << all();
    }
};

// Requests sent without waiting for their answers.
using Burst = std::function<void(FeSession&)>;

// The status CheckStatus answers for the pid: "StatHalted"; empty when
// the request failed.
std::string check_status(FeSession& fe, uint32_t pid) {
    SigValue reply;
    if (fe.request("CheckStatus", fields({sig_int("pid", pid), no_id()}), &reply) != FeResult::Ok) return "";
    const SigValue* xtra = reply.find("xtra");
    return tcs_status_name(static_cast<TCS_STATUS_CODE>(xtra ? xtra->numberAt("which") : reply.numberAt("result")));
}

// The last push of the pid as CheckStatus names the status: "StatHalted";
// "nothing" when none came.
std::string last_push(FeSession& fe, uint32_t pid) {
    const FeSession::PushedStatus pushed = fe.pushedStatus(pid);
    return pushed.name.empty() ? "nothing" : "Stat" + pushed.name;
}

// Waits until no push came for kQuietMs (at most kSettleMs): the answers
// to a burst are all in once the answer to a request sent after it is.
void settle(FeSession& fe, uint32_t cores) {
    ASSERT_NE(check_status(fe, 1), "") << "the server did not answer after the burst";
    auto serials = [&] {
        std::vector<uint64_t> all;
        for (uint32_t pid = 1; pid <= cores; ++pid) all.push_back(fe.pushedStatus(pid).serial);
        return all;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
    std::vector<uint64_t> seen = serials();
    auto quietSince = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<uint64_t> now = serials();
        if (now != seen) {
            seen = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= std::chrono::milliseconds(kQuietMs)) {
            return;
        }
    }
    FAIL() << "the pushes did not settle within " << kSettleMs << " ms";
}

// Each core's last push against what CheckStatus answers, once quiet.
void expect_pushes_agree(Target& target, uint32_t cores) {
    ASSERT_NO_FATAL_FAILURE(settle(*target.fe, cores));
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        const std::string asked = check_status(*target.fe, pid);
        EXPECT_EQ(last_push(*target.fe, pid), asked) << target.all();
    }
}

std::string program(const char* name) { return e2e_target_file(name); }

// Loads work programs on the first `cores` pids: each loops for good but
// the one on pid `ending`, which ends at once (none for 0).
std::string work_programs(uint32_t cores, uint32_t ending = 0) {
    const char* const programs[] = {"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};
    std::string script = "connect";
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        script += "; pid " + std::to_string(pid) + "; load " + program(programs[pid - 1]) +
                  (pid == ending ? "; reg r0=1" : "; reg r0=0");
    }
    return script + "; pid 1";
}
std::string endless_programs(uint32_t cores) { return work_programs(cores); }

// Runs the target until the program on pid `ending` has ended, and the
// push of its end is in.
std::string run_until_ended(uint32_t cores, uint32_t ending) {
    return work_programs(cores, ending) + "; pid " + std::to_string(ending) + "; run all; wait 8000; pid 1";
}

std::string core_list(uint32_t cores) {
    const char* const names[] = {"ARM_Cortex-R5", "ARM_Cortex-A53", "ARM_Cortex-R5", "ARM_Cortex-A53"};
    std::string list;
    for (uint32_t i = 0; i < cores; ++i) list += (i ? "," : "") + std::string(names[i]);
    return list;
}

const std::vector<std::string> kFreezeAtOnce{"-X52"};
const std::vector<std::string> kSyncCores{"-synccores", "-X52"};

struct FreezeForm {
    int line;
    std::vector<std::string> switches;
};
const FreezeForm kForms[] = {
    {__LINE__, kFreezeAtOnce},
    {__LINE__, kSyncCores},
};

// A target of one core under either freeze form's switches: the core is
// run, asked for its status (the answer is Running), then halted or ended.
// The front end is told the new status, and later asks agree with it: the
// halt's Halted for good (the core stays where it was halted), the end's
// Terminated.
TEST(PushesAgree, OneCoreHaltedOrEndedAfterItsStatusWasAskedIsToldSo) {
    struct Case {
        int line;
        const char* what;
        std::string then;    // fe-sim commands once the core runs
        const char* status;  // what the front end is told and answered
    };
    const Case cases[] = {
        {__LINE__, "asked, halted", "status; halt", "StatHalted"},
        {__LINE__, "asked, halted, asked", "status; halt; status", "StatHalted"},
        {__LINE__, "asked, halted, run, asked, halted", "status; halt; status; run; status; halt", "StatHalted"},
        {__LINE__, "terminated", "kill", "StatTerminated"},
        {__LINE__, "asked, terminated", "status; kill", "StatTerminated"},
        {__LINE__, "halted, terminated", "halt; kill", "StatTerminated"},
        {__LINE__, "asked, halted, asked, terminated", "status; halt; status; kill", "StatTerminated"},
    };
    for (const FreezeForm& form : kForms) {
        for (const Case& c : cases) {
            for (int round = 0; round < rounds(2); ++round) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(c.line);
                SCOPED_TRACE(c.what);
                Target target;
                ASSERT_NO_FATAL_FAILURE(target.start(core_list(1), form.switches));
                ASSERT_NO_FATAL_FAILURE(
                    target.run(endless_programs(1) + "; run; until push 1 Running 8000; " + c.then));
                ASSERT_NO_FATAL_FAILURE(settle(*target.fe, 1));
                EXPECT_EQ(last_push(*target.fe, 1), c.status) << target.all();
                EXPECT_EQ(check_status(*target.fe, 1), c.status) << target.all();
                if (std::string(c.status) == "StatHalted") {
                    // Halted for good: the core has not moved on.
                    SigValue first, second;
                    const SigValue pc = fields({sig_int("pid", 1), no_id(), sig_int("regNum", 15)});
                    ASSERT_EQ(target.fe->request("ReadRegister", pc, &first), FeResult::Ok) << target.all();
                    // A while in which a core that ran would move: a slow
                    // machine only makes the look see less, never fails it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    ASSERT_EQ(target.fe->request("ReadRegister", pc, &second), FeResult::Ok) << target.all();
                    EXPECT_EQ(first.numberAt("value"), second.numberAt("value")) << target.all();
                    EXPECT_EQ(check_status(*target.fe, 1), c.status) << target.all();
                }
                target.quit();
            }
        }
    }
}

// Bursts of requests, sent without waiting for the answers, on two and
// four cores under both freeze forms: once the target is quiet, every
// core's last push is what CheckStatus answers. The bursts meet races
// between the requests and the server's poll: rounds per row.
TEST(PushesAgree, AfterABurstOfRequestsEachCoresLastPushIsItsStatus) {
    struct Case {
        int line;
        const char* what;
        uint32_t cores;
        std::string setup;  // fe-sim commands, each to its answer
        Burst burst;        // then sent without waiting
        int rounds;
        uint32_t terminated = 0;  // a pid whose program the front end ended: it stays ended
    };
    const Case cases[] = {
        {__LINE__, "a terminate, then reads, a group run, steps, a halt and a resume", 2,
         endless_programs(2) + "; run all; pid 2; kill; pid 1",
         [](FeSession& fe) {
             post_check(fe, 1);
             post_read_pc(fe, 1);
             post_read_pc(fe, 2);
             post_group(fe, 0);
             post_step(fe, 1);
             post_check(fe, 2);
             post_step(fe, 1);
             post_halt(fe, 1);
             post_resume(fe, 1);
             post_read_pc(fe, 1);
         },
         5, 2},
        {__LINE__, "a terminate in the burst", 2, endless_programs(2) + "; run all",
         [](FeSession& fe) {
             post_check(fe, 1);
             post_terminate(fe, 2);
             post_group(fe, 0);
             post_check(fe, 2);
             post_halt(fe, 1);
             post_resume(fe, 1);
         },
         5, 2},
        {__LINE__, "resets and halts, then a group resume (four cores)", 4, endless_programs(4) + "; run all",
         [](FeSession& fe) {
             post_reset(fe, 2, 0);
             post_halt(fe, 1);
             post_reset(fe, 3, 2);
             post_halt(fe, 4);
             post_check(fe, 3);
             post_reset(fe, 4, 0);
             post_group(fe, 1);
             post_group(fe, 0);
         },
         3},
        // The target runs on after one program's end: every other core is
        // told it runs, each time it is run again.
        {__LINE__, "one program ended, a group halt and a group run", 2, run_until_ended(2, 2),
         [](FeSession& fe) {
             post_group(fe, 1);
             post_group(fe, 0);
         },
         2},
        {__LINE__, "one program ended, halts, a resume and a group run", 2, run_until_ended(2, 1),
         [](FeSession& fe) {
             post_halt(fe, 2);
             post_check(fe, 1);
             post_resume(fe, 2);
             post_group(fe, 1);
             post_read_pc(fe, 2);
             post_group(fe, 0);
         },
         2},
        {__LINE__, "one program ended, resets and halts, then a group run (four cores)", 4, run_until_ended(4, 3),
         [](FeSession& fe) {
             post_reset(fe, 2, 0);
             post_halt(fe, 1);
             post_halt(fe, 4);
             post_group(fe, 1);
             post_reset(fe, 4, 2);
             post_group(fe, 0);
         },
         2},
        {__LINE__, "a terminate, a group halt and a group run", 2, endless_programs(2) + "; run all; halt all",
         [](FeSession& fe) {
             post_terminate(fe, 2);
             post_group(fe, 0);
             post_check(fe, 2);
             post_group(fe, 1);
             post_group(fe, 0);
         },
         3, 2},
        {__LINE__, "resets and halts, then a group resume (two cores)", 2, endless_programs(2) + "; run all",
         [](FeSession& fe) {
             post_reset(fe, 2, 0);
             post_halt(fe, 1);
             post_reset(fe, 1, 2);
             post_check(fe, 2);
             post_group(fe, 0);
         },
         3},
    };
    for (const FreezeForm& form : kForms) {
        for (const Case& c : cases) {
            for (int round = 0; round < rounds(c.rounds); ++round) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(c.line);
                SCOPED_TRACE(c.what);
                SCOPED_TRACE(round);
                Target target;
                ASSERT_NO_FATAL_FAILURE(target.start(core_list(c.cores), form.switches));
                ASSERT_NO_FATAL_FAILURE(target.run(c.setup));
                ASSERT_NO_FATAL_FAILURE(c.burst(*target.fe));
                expect_pushes_agree(target, c.cores);
                if (c.terminated) {
                    // Its end is final: the group runs and halts that
                    // follow leave it where it was ended.
                    EXPECT_EQ(check_status(*target.fe, c.terminated), "StatTerminated") << target.all();
                }
                target.quit();
            }
        }
    }
}

// A core reset to a halt (actions 0 and 2) while the other core of the
// coupled target runs: the front end is told the reset core's new status,
// whatever it was told of that core before (its program terminated or
// ended, or halted by the user), and every later push still comes.
TEST(PushesAgree, ACoreResetToAHaltWhileAnotherRunsIsToldItsNewStatus) {
    struct Case {
        int line;
        const char* what;
        std::string before;  // fe-sim commands: pid 2 runs, pid 1 stands
    };
    const Case cases[] = {
        {__LINE__, "pid 1 terminated", endless_programs(2) + "; run all; pid 1; kill; pid 2; run; pid 1"},
        {__LINE__, "pid 1 ended", run_until_ended(2, 1) + "; pid 2; run; pid 1"},
        {__LINE__, "pid 1 halted", endless_programs(2) + "; run all; pid 1; halt; pid 2; run; pid 1"},
    };
    for (const FreezeForm& form : kForms) {
        for (const Case& c : cases) {
            for (const char* action : {"0", "2"}) {
                for (int round = 0; round < rounds(2); ++round) {
                    SCOPED_TRACE(form.line);
                    SCOPED_TRACE(c.line);
                    SCOPED_TRACE(c.what);
                    SCOPED_TRACE(std::string("reset ") + action);
                    Target target;
                    ASSERT_NO_FATAL_FAILURE(target.start(core_list(2), form.switches));
                    ASSERT_NO_FATAL_FAILURE(target.run(c.before));
                    ASSERT_NO_FATAL_FAILURE(settle(*target.fe, 2));
                    ASSERT_EQ(check_status(*target.fe, 2), "StatRunning") << target.all();
                    ASSERT_NO_FATAL_FAILURE(target.run(std::string("reset ") + action));
                    expect_pushes_agree(target, 2);
                    // The pushes still come: a group halt and a group run
                    // are told.
                    ASSERT_NO_FATAL_FAILURE(target.run("halt all"));
                    expect_pushes_agree(target, 2);
                    ASSERT_NO_FATAL_FAILURE(target.run("run all"));
                    expect_pushes_agree(target, 2);
                    target.quit();
                }
            }
        }
    }
}

// In sync-cores mode a request that takes a core out of the cores that
// hold the target tells the front end the core's new status itself: the
// push comes before the request's answer, not with the server's next
// poll. Two cores, both halted by the user: one of them is let go while
// the other still holds the target, so it shows running (frozen).
TEST(PushesAgree, ARunRequestsNewStatusIsPushedBeforeItsAnswer) {
    struct Case {
        int line;
        const char* what;
        const char* message;
        SigValue request;
    };
    const Case cases[] = {
        {__LINE__, "detach, the core goes on", "DetachProcess",
         fields({sig_int("pid", 1), no_id(), sig_int("fCont", 1)})},
        {__LINE__, "resume", "Resume",
         fields({sig_int("pid", 1), sig_int("space", 0), sig_words64("addr", kHereAddress), sig_int("fInStep", 0),
                 sig_int("type", 0)})},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < rounds(2); ++round) {
            SCOPED_TRACE(c.line);
            SCOPED_TRACE(c.what);
            Target target;
            ASSERT_NO_FATAL_FAILURE(target.start(core_list(2), kSyncCores));
            ASSERT_NO_FATAL_FAILURE(target.run(endless_programs(2) + "; run all; halt; pid 2; halt; pid 1"));
            ASSERT_NO_FATAL_FAILURE(settle(*target.fe, 2));
            ASSERT_EQ(last_push(*target.fe, 1), "StatHalted") << target.all();
            const uint64_t before = target.fe->pushedStatus(1).serial;
            SigValue reply;
            ASSERT_EQ(target.fe->request(c.message, c.request, &reply), FeResult::Ok) << target.all();
            EXPECT_EQ(reply.numberAt("result"), 1u) << target.all();
            // The answer is handled after every message that came before it.
            const FeSession::PushedStatus pushed = target.fe->pushedStatus(1);
            EXPECT_GT(pushed.serial, before) << target.all();
            EXPECT_EQ(pushed.name, "Running") << target.all();
            expect_pushes_agree(target, 2);
            target.quit();
        }
    }
}

}  // namespace
