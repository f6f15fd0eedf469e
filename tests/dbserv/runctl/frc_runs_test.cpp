// Which cores a run of the freeze-mode coordinator moves and when: group
// actions, the wait for every core to stop, ended programs and new ones
// that wait for the user's run, queued steps, and the halts that hold the
// target.
#include "frc_fixture.h"

namespace {

using namespace frc_test;

// Group actions: a halt makes every member a user-halted source, a run
// takes them out; codes 1 to 3 mean every core; a code that names no group
// fails the action; members that name no core are left out.
TEST_F(FrcTest, GroupActionsActOnTheirMembers) {
    freeze_on();
    rc_group_list* groups = rc_group_list_new();
    ASSERT_NE(groups, nullptr);
    const int32_t members[] = {3, 1, 7, -1};
    rc_group_request create{"pair", 9, RC_GROUP_CREATE, 4, members, 0, nullptr};
    ASSERT_EQ(rc_group_apply(groups, &create), 1);
    struct Row {
        int line;
        uint32_t type;
        uint32_t code;
        bool before_run, answer;
        std::vector<TCS_ID> sources, members;
    };
    const Row rows[] = {
        {__LINE__, RC_ACTION_HALT, 9, true, true, {}, {}},  // a halt acts after the request only
        {__LINE__, RC_ACTION_HALT, 9, false, true, ids({3, 1}), {}},
        {__LINE__, RC_ACTION_RESUME, 9, true, true, {}, ids({3, 1})},
        {__LINE__, RC_ACTION_HALT, 2, false, true, ids({3, 2, 1}), {}},
        {__LINE__, RC_ACTION_STEP, 1, true, true, {}, ids({3, 2, 1})},
        {__LINE__, RC_ACTION_HALT, 3, false, true, ids({3, 2, 1}), {}},  // the last all-cores code
        {__LINE__, RC_ACTION_RESUME, 3, true, true, {}, ids({3, 2, 1})},
        {__LINE__, RC_ACTION_HALT, 4, false, false, {}, {}},  // the first group code: no such group
        {__LINE__, RC_ACTION_HALT, 5, false, false, {}, {}},
        {__LINE__, RC_ACTION_SET_BREAKPOINT, 9, true, false, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        rc_group_action* action =
            rc_group_action_new(row.type, rc_group_codes{1, &row.code, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        std::vector<TCS_ID> collected = ids({2});
        FRC_CollectGroupMembers(&collected, groups, action);
        EXPECT_EQ(collected, row.members);
        EXPECT_EQ(FRC_GroupAction(groups, action, row.before_run), row.answer);
        EXPECT_EQ(FRC_State().halt_sources, row.sources);
        EXPECT_EQ(FRC_State().halt_sources_from_user, row.sources);
        rc_group_action_free(action);
    }
    EXPECT_FALSE(FRC_GroupAction(groups, nullptr, true));
    rc_group_list_free(groups);
}

TEST_F(FrcTest, WaitingForAllCoresEndsWhenTheyStopOrAtTheDeadline) {
    freeze_on();
    EXPECT_TRUE(FRC_WaitAllStopped(0)) << "all stopped";
    // A core that never stops, and one without a process (which is no
    // stopped core either): the wait runs into its deadline.
    for (int32_t status : {StatRunning, StatNoProcess}) {
        SCOPED_TRACE(status);
        set(2, status);
        EXPECT_FALSE(FRC_WaitAllStopped(0));
        EXPECT_TRUE(FRC_SomeCoreRunning(false));
    }
    set(2, StatRunning);
    EXPECT_TRUE(FRC_FreezeIncomplete()) << "some cores run, others stopped";
    for (uint32_t pid : {1u, 3u}) set(pid, StatRunning);
    EXPECT_FALSE(FRC_FreezeIncomplete()) << "all run and none holds the target";
    FRC_State().halt_sources = ids({2});
    EXPECT_TRUE(FRC_FreezeIncomplete()) << "a halt source that still runs";
}

// A core whose program has ended stays at its end while the others run:
// no freeze is being completed, and nothing waits for one (the pushes of
// the running cores' statuses would wait for good).
TEST_F(FrcTest, ACoreWhoseProgramEndedLeavesNoFreezeIncomplete) {
    freeze_on();
    const struct {
        int line;
        int32_t ended;
        bool incomplete;
    } rows[] = {
        {__LINE__, StatExited, false},
        {__LINE__, StatTerminated, false},
        {__LINE__, StatHalted, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        set(1, row.ended);
        for (uint32_t pid : {2u, 3u}) set(pid, StatRunning);
        EXPECT_EQ(FRC_FreezeIncomplete(), row.incomplete);
    }
}

// A program loaded and not run since stands at its entry while the others
// run: it is told ready to run (not frozen), and no freeze is being
// completed for it. A core frozen in a stop is told Running meanwhile, and
// so is a loaded core the user has run since: it runs with the target.
TEST_F(FrcTest, AProgramLoadedAndNotRunYetIsToldReadyWhileTheOthersRun) {
    freeze_on();
    const struct {
        int line;
        int32_t status;
        bool waits;  // no run of the user's has taken the program in
        int32_t told;
        bool incomplete;
    } rows[] = {
        {__LINE__, StatExecDone, true, StatExecDone, false},
        {__LINE__, StatExecDone, false, StatRunning, false},
        {__LINE__, StatHalted, false, StatRunning, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.waits) {
            FRC_HoldNewProgram(id(1));
        } else {
            FRC_ForgetNewProgram(id(1));
        }
        set(1, row.status);
        for (uint32_t pid : {2u, 3u}) set(pid, StatRunning);
        EXPECT_EQ(FRC_FreezeIncomplete(), row.incomplete);
        EXPECT_EQ(FRC_AdjustStatus(id(1), row.status), row.told);
    }
}

// A new program waits for the user's run: the server's own resumes (and
// the resumes a run of the whole target passes through) leave it waiting;
// the user's run or step takes every one in; a run, reset or terminate of
// its own core, a failed load or a full shutdown forgets it. Without
// freeze mode nothing waits.
TEST_F(FrcTest, ANewProgramWaitsForTheUsersRunNotTheServersOwn) {
    FRC_HoldNewProgram(id(1));
    EXPECT_FALSE(FRC_NewProgramWaits(id(1))) << "no freeze mode";
    freeze_on();
    frc_state& s = FRC_State();
    FRC_HoldNewProgram(id(1));
    FRC_HoldNewProgram(id(2));
    {
        FRC_OwnResume own;
        FRC_NotifyUserResume();
    }
    s.sync_mode_on = false;  // the coordinator runs the target itself
    FRC_NotifyUserResume();
    s.sync_mode_on = true;
    EXPECT_TRUE(FRC_NewProgramWaits(id(1)));
    EXPECT_TRUE(FRC_NewProgramWaits(id(2)));
    EXPECT_FALSE(FRC_NewProgramWaits(id(3)));
    FRC_NotifyUserResume();
    EXPECT_FALSE(FRC_NewProgramWaits(id(1)));
    EXPECT_FALSE(FRC_NewProgramWaits(id(2)));

    FRC_HoldNewProgram(id(1));
    FRC_HoldNewProgram(id(2));
    FRC_HoldNewProgram(id(3));
    FRC_NotifyRunRequest(id(1));
    FRC_NotifyResetRequest(id(2), 0, "test");
    EXPECT_FALSE(FRC_NewProgramWaits(id(1)));
    EXPECT_FALSE(FRC_NewProgramWaits(id(2)));
    EXPECT_TRUE(FRC_NewProgramWaits(id(3)));
    FRC_ForgetNewProgram(id(3));
    EXPECT_FALSE(FRC_NewProgramWaits(id(3)));

    FRC_HoldNewProgram(id(3));
    FRC_Shutdown(nullptr, true);
    freeze_on();
    EXPECT_FALSE(FRC_NewProgramWaits(id(3))) << "nothing of a former connection waits";
}

// A run of the cores leaves a new program that waits for the user's run
// at its entry; one taken in runs with the others.
TEST_F(FrcTest, ARunLeavesAWaitingNewProgramAtItsEntry) {
    freeze_on();
    const frc_core_list named = ids({1, 2});
    for (const frc_core_list* cores : {&named, static_cast<const frc_core_list*>(nullptr)}) {
        SCOPED_TRACE(cores ? "named" : "all");
        for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatExecDone);
        FRC_HoldNewProgram(id(2));
        EXPECT_EQ(FRC_RunOrHaltCores(cores, true, nullptr), dbreq_result::success);
        EXPECT_EQ(process(1)->status->status, StatRunning);
        EXPECT_EQ(process(2)->status->status, StatExecDone);
        FRC_ForgetNewProgram(id(2));
    }
}

TEST_F(FrcTest, OneUsableCoreNeverHasAForeignBreak) {
    freeze_on();
    core(2).disabled = true;
    core(3).disabled = true;
    break_at(1, kElsewhere);
    EXPECT_FALSE(FRC_ExecBreakIsForeign(id(1)));
}

// Steps that arrive while the target is held wait, one per core (the
// newest), and run each once before the target resumes.
TEST_F(FrcTest, StepsQueuedWhileTheTargetIsHeldRunOnceWhenItResumes) {
    freeze_on();
    frc_state& s = FRC_State();
    s.halt_sources = ids({2});
    EXPECT_TRUE(FRC_QueueSingleStep(id(1), 0x10, 1, 2));
    EXPECT_TRUE(FRC_QueueSingleStep(id(1), 0x20, 3, 4));
    EXPECT_EQ(queued(), std::vector<std::string>{"1@32"}) << "the later step of core 1 only";
    for (const TCS_ID& none : {id(0), id(9), TCS_ID_INVALID}) EXPECT_FALSE(FRC_QueueSingleStep(none, 1, 0, 0));
    rc_group_action* step_all = action(RC_ACTION_STEP, {2});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FRC_QueueGroupStep(groups(), step_all, nullptr));
    EXPECT_EQ(s.pending_steps.size(), 3u) << "never more than one per core";
    EXPECT_EQ(FRC_RunPending(), -1) << "the target is held";
    EXPECT_FALSE(FRC_ResumeTarget(nullptr));

    // The halt source goes: the queued steps take the place of the resume.
    EXPECT_TRUE(FRC_NotifyRunRequest(id(2)));
    EXPECT_TRUE(recorder.steps.empty());
    s.pending_steps.clear();
    ASSERT_TRUE(FRC_QueueSingleStep(id(1), 0x20, 3, 4));
    ASSERT_TRUE(FRC_QueueGroupStep(groups(), action(RC_ACTION_STEP, {9}), nullptr));
    EXPECT_EQ(queued(), (std::vector<std::string>{"3@1", "1@1"})) << "the group's step replaced core 1's";
    ASSERT_TRUE(FRC_QueueSingleStep(id(2), 0x40, 1, 0));
    EXPECT_TRUE(FRC_ResumeTarget(nullptr));
    EXPECT_EQ(recorder.steps, (std::vector<std::string>{"3@1 0 0", "1@1 0 0", "2@64 1 0"}));
    EXPECT_TRUE(recorder.groups.empty()) << "no resume of the whole target";
    EXPECT_TRUE(s.pending_steps.empty());
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_EQ(FRC_RunPending(), 0);

    // A halt of a core drops its queued step; with freeze mode off nothing
    // is queued or run.
    ASSERT_TRUE(FRC_QueueGroupStep(groups(), step_all, nullptr));
    FRC_NotifyHaltRequest(id(3), "HaltProcess", false, true);
    EXPECT_EQ(queued(), (std::vector<std::string>{"2@1", "1@1"}));
    FRC_Shutdown(nullptr, false);
    EXPECT_EQ(FRC_RunPending(), -1);
    EXPECT_TRUE(FRC_QueueSingleStep(id(1), 1, 0, 0));
    EXPECT_FALSE(FRC_QueueGroupStep(groups(), action(RC_ACTION_STEP, {5}), nullptr) && FRC_IsSyncModeOn());
}

// A group step steps the members that can step: a core whose program has
// ended stays at its end (its step would serve its exit call again), also
// when the step is queued behind the system calls with a list to skip.
TEST_F(FrcTest, AGroupStepLeavesACoreWhoseProgramEndedOutOfItsSteps) {
    freeze_on();
    const frc_core_list skip_two = ids({2});
    struct Row {
        int line;
        uint32_t code;  // 2: every core; 9: the group "pair" of cores 3 and 1
        const frc_core_list* skip;
        std::vector<std::string> steps;
    };
    const Row rows[] = {
        {__LINE__, 2, nullptr, {"3@1 0 0", "2@1 0 0"}},
        {__LINE__, 9, nullptr, {"3@1 0 0"}},
        {__LINE__, 2, &skip_two, {"3@1 0 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        recorder.steps.clear();
        for (uint32_t pid : {2u, 3u}) set(pid, StatHalted);
        set(1, StatExited);
        ASSERT_TRUE(FRC_QueueGroupStep(groups(), action(RC_ACTION_STEP, {row.code}), row.skip));
        EXPECT_EQ(FRC_RunPending(), static_cast<int32_t>(row.steps.size()));
        EXPECT_EQ(recorder.steps, row.steps);
    }
}

TEST_F(FrcTest, NoRunWhileEveryCoreIsInaccessible) {
    freeze_on();
    EXPECT_TRUE(FRC_CanRunPending());
    for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatNoAccess);
    EXPECT_FALSE(FRC_CanRunPending());
    set(2, StatHalted);
    EXPECT_TRUE(FRC_CanRunPending());
}

// A halt the user asked for and that has not stopped its core yet keeps
// the target where it is: a resume would run it away from the user.
TEST_F(FrcTest, NoRunWhileAUsersHaltIsPending) {
    freeze_on();
    halt_all();
    FRC_NotifyCoresToBeHaltedByUser(id(2));
    EXPECT_FALSE(FRC_CanRunPending());
    EXPECT_FALSE(FRC_ResumeTarget(nullptr));
    EXPECT_TRUE(recorder.groups.empty()) << "no resume of the target";
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_EQ(process(pid)->status->status, StatHalted);
}

// A user's halt is pending only until its core reports: a core that
// reports it runs, or that it can no longer be reached, holds nothing
// once it has, and the front end's resume runs the target.
TEST_F(FrcTest, AUsersHaltPendsOnlyUntilItsCoreReports) {
    struct Row {
        int line;
        int32_t reported;
    };
    const Row rows[] = {{__LINE__, StatRunning}, {__LINE__, StatNoAccess}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        restart(false);
        recorder.groups.clear();
        halt_all();
        FRC_NotifyCoresToBeHaltedByUser(id(2));
        ASSERT_FALSE(FRC_CanRunPending()) << "the halt is pending";
        set(2, row.reported);
        EXPECT_TRUE(FRC_NotifyStatusChange(&core(2), false));
        EXPECT_TRUE(FRC_ResumeTarget(nullptr));
        EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "the whole target runs";
    }
}

// A core named as the cause of a halt while another core still ran is no
// cause of the next one once the target has resumed: when another core
// later stops at the server's breakpoint, that core alone holds the
// target, and the front end is told that the earlier cause merely froze.
TEST_F(FrcTest, AResumeForgetsTheCausesOfTheHaltBefore) {
    freeze_on();
    for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatRunning);
    set(2, StatHalted);
    FRC_NotifyHaltEvent(id(2), 1, false);  // core 2 named as the cause, core 3 still runs
    ASSERT_EQ(FRC_State().target_halt_cause, ids({2}));
    ASSERT_TRUE(FRC_ResumeTarget(nullptr));
    ASSERT_EQ(recorder.groups, std::vector<std::string>{"0/0"});
    for (uint32_t pid : {1u, 2u, 3u}) ASSERT_EQ(process(pid)->status->status, StatRunning);

    ASSERT_EQ(core(1).swbp_set(' ', kBreak, nullptr, 0), dberr_none);
    break_at(1, kBreak);
    for (uint32_t pid : {2u, 3u}) set(pid, StatHalted);
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_TRUE(FRC_NotifyStatusChange(&core(pid), false));
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(false));
    EXPECT_EQ(FRC_State().halt_sources, ids({1}));
    EXPECT_EQ(FRC_AdjustStatus(id(1), StatExecBreak), StatExecBreak);
    EXPECT_EQ(FRC_AdjustStatus(id(2), StatHalted), StatRunning);
    EXPECT_EQ(FRC_AdjustStatus(id(3), StatHalted), StatRunning);
}

// Without freeze mode a program's end holds nothing: neither this
// target nor, once freeze mode comes on, the next connection's.
TEST_F(FrcTest, AnExitWithoutFreezeModeHoldsNothing) {
    frc_state& s = FRC_State();
    for (uint32_t pid : {2u, 3u}) set(pid, StatHalted);
    set(1, StatExited);
    FRC_ReportGoneCores();
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_TRUE(s.exits_held.empty());
    set(1, StatHalted);
    freeze_on();
    EXPECT_TRUE(FRC_CanRunPending());
    EXPECT_TRUE(FRC_ResumeTarget(nullptr));
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "the whole target runs";
}

// A core whose program has ended keeps its end through a run of the
// cores, whether the run names cores or is one of the whole target.
TEST_F(FrcTest, ARunLeavesAnExitedCoreAtItsEnd) {
    freeze_on();
    const frc_core_list named = ids({1, 2});
    struct Row {
        int line;
        const frc_core_list* cores;
        std::string group;  // the run the request layer is asked for
    };
    const Row rows[] = {
        {__LINE__, &named, "0/2"},
        {__LINE__, nullptr, "0/0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        recorder.groups.clear();
        set(1, StatHalted);
        set(2, StatExited);
        set(3, StatHalted);
        EXPECT_EQ(FRC_RunOrHaltCores(row.cores, true, nullptr), dbreq_result::success);
        EXPECT_EQ(recorder.groups, std::vector<std::string>{row.group});
        EXPECT_EQ(process(1)->status->status, StatRunning);
        EXPECT_EQ(process(2)->status->status, StatExited);
    }
}

}  // namespace
