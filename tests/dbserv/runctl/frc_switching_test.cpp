// Switching freeze mode off and on (directly or by a group's sync flag),
// and the pause that holds the target without a halt source.
#include "frc_fixture.h"

namespace {

using namespace frc_test;

// A target without a disable callback cannot leave freeze mode: the
// switch answers false and nothing changes, not even a call's stage.
TEST_F(FrcTest, SwitchingOffATargetThatCannotLeaveFreezeModeChangesNothing) {
    freeze_on();
    frc_state& s = FRC_State();
    // The set-up covers what a successful switch-off would alter: in the next test it empties the
    // halt sources and turns StatExecBreak into StatHalted. Finding the same values afterwards
    // shows that the refusal comes before any of that clearing, and the empty group list shows
    // that no run or halt was asked for either.
    in_syscall(1, 3);
    s.halt_sources = ids({2});
    s.halt_sources_from_user = ids({2});
    s.halted_by_pause = true;
    break_at(2, kBreak);
    EXPECT_FALSE(FRC_ChangeSyncMode(false));
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_TRUE(s.halted_by_pause);
    EXPECT_EQ(s.halt_sources, ids({2}));
    EXPECT_EQ(process(1)->syscall_stage, 3u);
    EXPECT_EQ(process(2)->status->status, StatExecBreak);
    EXPECT_TRUE(recorder.groups.empty());
}

TEST_F(FrcTest, SwitchingOffAndOnAgain) {
    disables = 0;
    // The set-up passes a disable callback itself, because without one the switch-off below would
    // answer false.
    FRC_Init(accept, disable);
    frc_state& s = FRC_State();
    ASSERT_TRUE(FRC_IsSyncModeOn());
    // Each list gets a different core, so the checks after the switch can tell them apart: the
    // sources (2) and the cause (3) go, the pending halt of core 1 stays.
    s.halt_sources = ids({2});
    s.target_halt_cause = ids({3});
    s.cores_to_be_halted_by_user = ids({1});
    break_at(2, kBreak);
    // Core 2 is the one core given a program name here, and the copies expected below name core 2
    // alone.
    process(2)->program_name = gen_strdup("prog");
    EXPECT_TRUE(FRC_ChangeSyncMode(false));
    EXPECT_EQ(disables, 1);
    EXPECT_FALSE(FRC_IsSyncModeOn());
    EXPECT_FALSE(s.sync_available);
    EXPECT_EQ(s.enabled_by_target, 1) << "put back after the switch";
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_TRUE(s.target_halt_cause.empty());
    EXPECT_EQ(s.cores_to_be_halted_by_user, ids({1})) << "pending halts stay";
    EXPECT_EQ(process(2)->status->status, StatHalted) << "a break shows as plainly halted";
    EXPECT_EQ(recorder.copies, (std::vector<uint32_t>{2})) << "the loaded program's breakpoint is copied";
    EXPECT_TRUE(FRC_ChangeSyncMode(false)) << "already off";

    // On again while core 1 runs and the others are stopped: the target is
    // halted first, then every stopped core is held as by the user.
    recorder.copies.clear();
    set(1, StatRunning);
    set(3, StatHalted);
    EXPECT_TRUE(FRC_ChangeSyncMode(true));
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"1/0"}) << "one halt of all cores";
    // A sorted copy is compared because the order of the sources is not part of the rule. Core 1
    // must be missing: it was still running when the switch was asked for, so only 2 and 3 count
    // as halted by the user.
    std::vector<TCS_ID> from_user = s.halt_sources_from_user;
    std::sort(from_user.begin(), from_user.end());
    EXPECT_EQ(from_user, ids({2, 3}));
    EXPECT_FALSE(s.init_cores);
    EXPECT_EQ(recorder.copies, (std::vector<uint32_t>{2}));
}

TEST_F(FrcTest, AGroupsSyncFlagSwitchesFreezeMode) {
    disables = 0;
    FRC_Init(accept, disable);
    ASSERT_EQ(rc_group_sync_hook != nullptr, true) << "installed by the set-up";
    rc_group_list* list = groups();
    // Code 9 is the group that groups() supplies, while code 5 names none, so that request answers
    // 0 and touches nothing.
    rc_group_request on{"pair", 9, RC_GROUP_SYNC_ON, 0, nullptr, 0, nullptr};
    rc_group_request off{"pair", 9, RC_GROUP_SYNC_OFF, 0, nullptr, 0, nullptr};
    rc_group_request unknown{"none", 5, RC_GROUP_SYNC_ON, 0, nullptr, 0, nullptr};
    EXPECT_EQ(rc_group_apply(list, &unknown), 0);
    // The request succeeds, yet freeze mode stays on: clearing a flag that was not set is no
    // switch, so the disable count remains 0. Only the later change from 1 to 0 calls the
    // callback.
    EXPECT_EQ(rc_group_apply(list, &off), 1) << "a group without the flag";
    EXPECT_EQ(disables, 0);
    EXPECT_EQ(rc_group_apply(list, &on), 1);
    EXPECT_EQ(rc_group_find(list, 9)->sync, 1);
    EXPECT_EQ(rc_group_apply(list, &off), 1);
    EXPECT_EQ(rc_group_find(list, 9)->sync, 0);
    EXPECT_FALSE(FRC_IsSyncModeOn());
    EXPECT_EQ(disables, 1);
    EXPECT_EQ(rc_group_apply(list, &on), 1);
    EXPECT_TRUE(FRC_IsSyncModeOn()) << "the stored callbacks switch it on again";
}

TEST_F(FrcTest, PauseHoldsTheTargetWithoutAHaltSource) {
    freeze_on();
    frc_state& s = FRC_State();
    for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatRunning);
    EXPECT_TRUE(FRC_Pause());
    EXPECT_EQ(recorder.halts, std::vector<uint32_t>{3}) << "the first process of the table";
    EXPECT_TRUE(s.halted_by_pause);
    EXPECT_EQ(s.pause_trigger_core, id(0));
    EXPECT_FALSE(FRC_CanRunPending());
    // While paused, a stopped core is reported as running because no halt source accounts for its
    // stop.
    EXPECT_EQ(FRC_AdjustStatus(id(1), StatHalted), StatRunning);
    frc_core_list active;
    FRC_GetActiveHaltSources(&active, true, false);
    EXPECT_EQ(active, (frc_core_list{TCS_ID(0, TCS_ENTITY_TYPE_DEBUGGER, 0, false)}));
    EXPECT_TRUE(FRC_Pause()) << "already paused";
    EXPECT_EQ(recorder.halts.size(), 1u);
    EXPECT_TRUE(FRC_Unpause());
    EXPECT_FALSE(s.halted_by_pause);
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "the target runs on";

    // Pausing a target that a halt source holds halts nothing.
    halt_all();
    // Here core 2 holds the target by itself, so ending the pause must not run it: the group list
    // keeps the single "0/0" from the first half.
    s.halt_sources = ids({2});
    recorder.halts.clear();
    EXPECT_TRUE(FRC_Pause());
    EXPECT_TRUE(recorder.halts.empty());
    EXPECT_TRUE(FRC_Unpause());
    EXPECT_EQ(recorder.groups.size(), 1u) << "still held by core 2";
    FRC_Shutdown(nullptr, false);
    EXPECT_FALSE(FRC_Pause());
    EXPECT_FALSE(FRC_Unpause());
}

TEST_F(FrcTest, OnlyAnActionOnExactlyThePauseTriggerGroupPauses) {
    sync_cores_on();
    rc_group_list* list = groups();
    const int32_t members[] = {2};
    rc_group_request single{"single", 7, RC_GROUP_CREATE, 1, members, 0, nullptr};
    ASSERT_EQ(rc_group_apply(list, &single), 1);
    EXPECT_EQ(FRC_PauseRequest(list, action(RC_ACTION_HALT, {9})), dberr_unimplemented) << "no flagged group";
    // The flag is written straight into the group, so no sync request is applied. It alone makes
    // group 9 the pause trigger; the same halt was refused just before.
    rc_group_find(list, 9)->sync = 1;
    struct Row {
        int line;
        uint32_t type;
        std::vector<uint32_t> codes;
        dberr answer;
        bool paused;
    };
    // The order matters, since the pause state carries over from row to row: the refused rows come
    // first and must leave the target unpaused, then the halt of group 9 pauses it and the resume
    // releases it. Codes 9 and 7 together are refused although the trigger group is among them.
    const Row rows[] = {
        {__LINE__, RC_ACTION_HALT, {9, 7}, dberr_unimplemented, false},
        {__LINE__, RC_ACTION_HALT, {7}, dberr_unimplemented, false},
        {__LINE__, RC_ACTION_STEP, {9}, dberr_unimplemented, false},
        {__LINE__, RC_ACTION_HALT, {9}, dberr_none, true},
        {__LINE__, RC_ACTION_RESUME, {9}, dberr_none, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(FRC_PauseRequest(list, action(row.type, row.codes)), row.answer);
        EXPECT_EQ(FRC_State().halted_by_pause, row.paused);
    }
    // The text is the trigger group's code in hexadecimal, and it is still available after the
    // pause has ended.
    EXPECT_STREQ(FRC_PauseTriggerGroupText(), "0x9");
    EXPECT_EQ(FRC_PauseRequest(nullptr, action(RC_ACTION_HALT, {9})), dberr_unimplemented);
}

}  // namespace
