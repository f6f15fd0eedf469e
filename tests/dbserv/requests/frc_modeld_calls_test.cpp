// Freeze-mode run control on a lock-step target (frc_modeld_fixture.h):
// system calls served before the target goes on, exits that hold the
// target, and steps queued while it is held.
#include "frc_modeld_fixture.h"

namespace {

using namespace frc_modeld_test;

// A front end that only asks the status (no poll between) still has the
// calls served: a core found at its system-call breakpoint by a look that
// asks no halt is in its call, not running.
TEST_F(FreezeModeTest, ACallFoundByAStatusCheckIsServed) {
    start_syscall(2);
    simbridge_test::write_reg(core(1), "pc", program().symbol("_start"));
    simbridge_test::write_reg(core(2), "pc", spin());
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    int32_t status = StatRunning;
    for (int i = 0; i < 200 && status == StatRunning; ++i) {
        target_.wait_halted(core(1), 10);
        status = reported(1);
    }
    EXPECT_EQ(status, StatSysCall);
    EXPECT_EQ(core(1)->process->syscall_stage, 3u) << "the time call served, the console write waits";
    EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), program().symbol("syscall_entry"));
    CompleteHostSyscall(TCS_ID::fromPid(1), 6, false);
    status = StatRunning;
    for (int i = 0; i < 200 && status != StatExited; ++i) {
        target_.wait_halted(core(1), 10);
        status = reported(1);
    }
    EXPECT_EQ(status, StatExited);
    EXPECT_EQ(result(1), 6u);
}

// Core 1 calls the server (time) while core 2 spins: the target stops with
// the call, the call is served, and both cores go on until core 1's
// console write waits for the front end; its completion lets both run on.
TEST_F(FreezeModeTest, ASystemCallOnOneCoreIsServedAndBothCoresGoOn) {
    start_syscall(2);
    simbridge_test::write_reg(core(1), "pc", program().symbol("_start"));
    simbridge_test::write_reg(core(2), "pc", spin());
    int64_t before = std::time(nullptr);
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    env_.clear();
    ASSERT_TRUE(poll_until(1, StatSysCall));
    int64_t after = std::time(nullptr);
    EXPECT_GE(result(0), static_cast<uint64_t>(before) & 0xffffffffu) << "the time call was served";
    EXPECT_LE(result(0), static_cast<uint64_t>(after) & 0xffffffffu);
    dbprocess* first = core(1)->process;
    EXPECT_EQ(first->syscall_stage, 3u) << "the console write waits for the front end";
    EXPECT_EQ(env_.group_actions, 1) << "the whole target went on after the time call";
    EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), program().symbol("syscall_entry"));
    EXPECT_EQ(simbridge_test::read_reg(core(2), "pc"), spin());
    EXPECT_EQ(reported(2), StatRunning) << "core 2 is frozen, not stopped";

    // A resume of core 2 meanwhile is absorbed: the call comes first.
    env_.clear();
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    EXPECT_EQ(env_.group_actions, 0);
    EXPECT_TRUE(halted(1));
    EXPECT_TRUE(halted(2));

    CompleteHostSyscall(TCS_ID::fromPid(1), 6, false);
    EXPECT_EQ(env_.group_actions, 1) << "both cores go on together";
    ASSERT_TRUE(poll_until(1, StatExited));
    EXPECT_EQ(result(1), 6u);
    EXPECT_EQ(first->status->status_data[0], 3u) << "exit status";
    EXPECT_EQ(simbridge_test::read_reg(core(2), "pc"), spin());
    EXPECT_EQ(FRC_State().handling_syscall, 0);
    EXPECT_FALSE(FRC_State().hold_async_status_push);
}

// Core 2 goes to its exit while core 1 calls the server (time) and waits
// in its console write. Whichever stops first, each exit reaches the front
// end; an exit holds the target once, like any stop: core 1, not yet at
// its end, stays halted until the front end resumes it, and then runs to
// its end with nothing holding it.
TEST_F(FreezeModeTest, AnExitBesideAnotherCoresSystemCallsIsReportedAndHoldsTheTargetOnce) {
    start_syscall(2);
    simbridge_test::write_reg(core(1), "pc", program().symbol("_start"));
    simbridge_test::write_reg(core(2), "pc", program().symbol("call_exit"));
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    bool write_served = false, exit_seen = false, resumed = false;
    const TCS_ID second = TCS_ID::fromPid(2);
    const auto exited = [this](uint32_t pid) { return core(pid)->process->status->status == StatExited; };
    for (int i = 0; i < 400 && !(exited(1) && exited(2)); ++i) {
        g_dbserv->poll();
        const dbprocess* first = core(1)->process;
        const bool in_write = first->status->status == StatSysCall && first->syscall_stage == 3;
        if (!exit_seen && exited(2)) {
            SCOPED_TRACE(i);
            exit_seen = true;
            // Held by the exit (and by core 1's call, when it stopped
            // there): both cores stopped, the exit reported.
            const std::vector<TCS_ID>& sources = FRC_State().halt_sources;
            EXPECT_NE(std::find(sources.begin(), sources.end(), second), sources.end());
            EXPECT_TRUE(halted(1));
            EXPECT_EQ(reported(2), StatExited);
        }
        if (in_write) {
            ASSERT_FALSE(write_served);
            CompleteHostSyscall(TCS_ID::fromPid(1), 6, false);
            write_served = true;
        } else if (exit_seen && !resumed && !exited(1) && halted(1)) {
            // Held until the front end resumes it.
            ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
            resumed = true;
        }
        target_.wait_halted(core(1), 10);
    }
    EXPECT_TRUE(write_served);
    EXPECT_TRUE(exit_seen);
    EXPECT_EQ(result(1), 6u);
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(reported(pid), StatExited);
        EXPECT_EQ(core(pid)->process->status->status_data[0], 3u) << "exit status";
        const std::pair<uint32_t, int32_t> exit_sent{pid, StatExited};
        EXPECT_NE(std::find(env_.sent.begin(), env_.sent.end(), exit_sent), env_.sent.end()) << "the exit was pushed";
    }
    if (resumed) {
        const std::vector<TCS_ID>& sources = FRC_State().halt_sources;
        EXPECT_EQ(std::find(sources.begin(), sources.end(), second), sources.end()) << "core 2's exit held it once";
    }
}

// An exit holds the target until the user's next step (or resume) of any
// core: the other core, halted where the exit found it, then steps at
// once instead of waiting, and the exited core holds nothing any more.
TEST_F(FreezeModeTest, AnExitHoldsTheTargetUntilTheUsersNextStep) {
    start_syscall(2);
    simbridge_test::write_reg(core(1), "pc", spin());
    simbridge_test::write_reg(core(2), "pc", program().symbol("call_exit"));
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    ASSERT_TRUE(poll_until(2, StatExited));
    EXPECT_EQ(FRC_State().halt_sources, ids({2}));
    EXPECT_TRUE(halted(1));
    // The halt that the exit made may come to the server a poll later
    // than the exit; a front end steps the core once it is told so.
    ASSERT_TRUE(poll_until(1, StatHalted));
    // Off the spinning branch, so that a step shows.
    const uint64_t pc = program().symbol("_start");
    simbridge_test::write_reg(core(1), "pc", pc);
    uint64_t data[4] = {};
    EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatStepped);
    EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), pc + 4);
    const std::vector<TCS_ID>& sources = FRC_State().halt_sources;
    EXPECT_EQ(std::find(sources.begin(), sources.end(), TCS_ID::fromPid(2)), sources.end());
}

// A core whose program has exited tells its exit whatever the group does
// with the target afterwards; the other core runs and halts with the group.
TEST_F(FreezeModeTest, AnExitedCoreKeepsItsExitAcrossGroupResumesAndHalts) {
    sync_cores_ = true;
    start_syscall(2);
    EnsureRunControlGroups();  // as the target's description makes them
    simbridge_test::write_reg(core(1), "pc", spin());
    simbridge_test::write_reg(core(2), "pc", program().symbol("call_exit"));
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    ASSERT_TRUE(poll_until(2, StatExited));
    uint32_t code = 2;
    rc_group_action* resume = rc_group_action_new(RC_ACTION_RESUME, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    rc_group_action* halt = rc_group_action_new(RC_ACTION_HALT, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ApplyBreakpointTriggerRequest(halt), dbreq_result::success);
        EXPECT_TRUE(halted(1));
        EXPECT_EQ(reported(1), StatHalted);
        EXPECT_EQ(reported(2), StatExited);
        env_.clear();
        ASSERT_EQ(ApplyBreakpointTriggerRequest(resume), dbreq_result::success);
        g_dbserv->poll();
        EXPECT_FALSE(halted(1));
        EXPECT_EQ(reported(1), StatRunning);
        EXPECT_EQ(reported(2), StatExited);
        for (const auto& [pid, status] : env_.sent) {
            if (pid == 2) {
                EXPECT_EQ(status, StatExited) << "pushed for the exited core";
            }
        }
        if (HasFailure()) break;
    }
    rc_group_action_free(resume);
    rc_group_action_free(halt);
}

// A step of core 1 while core 2 holds the target at a breakpoint waits;
// the resume of core 2 runs it instead of resuming the target.
TEST_F(FreezeModeTest, AStepWhileTheTargetIsHeldRunsOnTheNextResume) {
    start(2);
    run_to_breakpoint(2);
    ASSERT_EQ(FRC_State().halt_sources, ids({2}));
    // Off the spinning branch, so that a step shows.
    const uint64_t pc = program().symbol("_start");
    simbridge_test::write_reg(core(1), "pc", pc);
    uint64_t data[4] = {};
    EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatRunning);
    EXPECT_EQ(FRC_State().pending_steps.size(), 1u);
    EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), pc) << "not stepped yet";
    EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatRunning);
    EXPECT_EQ(FRC_State().pending_steps.size(), 1u) << "one step per core";

    env_.clear();
    ASSERT_EQ(RemoveBreakpoint(2, 0, program().symbol("add_three"), 0), dbreq_result::success);
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    EXPECT_TRUE(FRC_State().pending_steps.empty());
    EXPECT_EQ(env_.group_actions, 0) << "the step took the place of the resume";
    EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), pc + 4) << "stepped once";
    EXPECT_TRUE(halted(2));
    EXPECT_TRUE(FRC_IsSyncModeOn());
}

// Single steps of the core that stopped at a breakpoint, with and without
// the coordinator reporting every core's status itself (sync cores): each
// step answers StatStepped, moves one instruction, and leaves the frozen
// core where it was; the last status the front end got is the step's.
TEST_F(FreezeModeTest, EachStepFromABreakpointIsReportedAsAStep) {
    struct Row {
        int line;
        bool sync_cores;
    };
    const Row rows[] = {
        {__LINE__, false},
        {__LINE__, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        sync_cores_ = row.sync_cores;
        start(2);
        ASSERT_EQ(FRC_SyncCoresMode(), row.sync_cores);
        run_to_breakpoint(2);
        const uint64_t frozen_pc = simbridge_test::read_reg(core(1), "pc");
        const uint64_t after[] = {program().symbol("add_three") + 4, program().symbol("after_call"),
                                  program().symbol("after_call") + 4};
        for (uint64_t pc : after) {
            SCOPED_TRACE(pc);
            env_.clear();
            uint64_t data[4] = {};
            EXPECT_EQ(DoSingleStep(2, 1, data, 0, 0), StatStepped);
            EXPECT_EQ(simbridge_test::read_reg(core(2), "pc"), pc);
            EXPECT_EQ(simbridge_test::read_reg(core(1), "pc"), frozen_pc);
            EXPECT_EQ(reported(2), StatStepped);
            if (row.sync_cores) {
                int32_t last = -1;
                for (const auto& [pid, status] : env_.sent) {
                    if (pid == 2) last = status;
                }
                EXPECT_EQ(last, StatStepped);
            }
        }
        target_.stop();
    }
}

}  // namespace
