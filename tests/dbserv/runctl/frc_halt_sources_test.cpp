// The freeze-mode coordinator's halt sources: their bookkeeping, the
// status the front end is told, the end of a batch of status changes, push
// scopes and the foreign-break classification.
#include "frc_fixture.h"

namespace {

using namespace frc_test;

TEST_F(FrcTest, InitTakesTheEnableCallbacksAnswerAndShutdownClearsTheFlags) {
    FRC_Init(nullptr, nullptr);
    EXPECT_FALSE(FRC_State().sync_available);
    freeze_on();
    EXPECT_TRUE(FRC_State().sync_available);
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_EQ(FRC_State().enabled_by_target, 1);
    FRC_NotifyHaltRequest(id(2), "x", false, false);
    FRC_Shutdown(nullptr, false);
    EXPECT_FALSE(FRC_State().sync_available);
    EXPECT_FALSE(FRC_IsSyncModeOn());
    EXPECT_EQ(FRC_State().halt_sources, ids({2})) << "only a full shutdown empties the lists";
    FRC_State().pending_steps.push_back({id(1), 1, 0, 0});
    FRC_Shutdown(nullptr, true);
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(FRC_State().pending_steps.empty()) << "and the queue";

    // The full shutdown ends the connection: nothing of it may hold the
    // target of the next one, a user's halt not yet reported least of all.
    freeze_on();
    frc_state& s = FRC_State();
    for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatRunning);
    FRC_NotifyHaltRequest(id(2), "HaltProcess", false, true);
    FRC_NotifyCoresToBeHaltedByUser(id(3));
    FRC_NotifyHaltEvent(id(2), 0, false);
    ASSERT_TRUE(FRC_Pause());
    s.pause_trigger_core = id(1);
    s.pause_trigger_code = 7;
    std::strcpy(s.pause_trigger_text, "trigger");
    s.pending_steps.push_back({id(1), 1, 0, 0});
    set(1, StatExited);
    FRC_ReportGoneCores();
    ASSERT_EQ(s.exits_held, ids({1}));
    ASSERT_EQ(s.halt_sources_from_user, ids({2}));
    ASSERT_EQ(s.cores_to_be_halted_by_user, ids({3}));
    ASSERT_FALSE(s.target_halt_cause.empty());
    ASSERT_TRUE(s.halted_by_pause);
    // An exit whose program was loaded again: still the next resume's to
    // release, of this connection only.
    set(3, StatExited);
    FRC_ReportGoneCores();
    set(3, StatExecDone);
    FRC_ForgetEnd(id(3));
    ASSERT_EQ(s.exits_replaced, ids({3}));
    FRC_Shutdown(nullptr, true);
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_TRUE(s.halt_sources_from_user.empty());
    EXPECT_TRUE(s.cores_to_be_halted_by_user.empty());
    EXPECT_TRUE(s.target_halt_cause.empty());
    EXPECT_TRUE(s.exits_held.empty()) << "an exit of this connection holds nothing of the next";
    EXPECT_TRUE(s.exits_replaced.empty());
    EXPECT_TRUE(s.pending_steps.empty());
    EXPECT_FALSE(s.halted_by_pause);
    EXPECT_EQ(s.pause_trigger_core, id(0));
    EXPECT_EQ(s.pause_trigger_code, 0u);
    EXPECT_STREQ(s.pause_trigger_text, "");
    // Nor does individual run control outlive the connection.
    server.individual = true;
    ASSERT_TRUE(IRC_SetMode(true));
    FRC_Shutdown(nullptr, true);
    EXPECT_FALSE(IRC_IsOn());
    freeze_on();
    EXPECT_TRUE(FRC_CanRunPending()) << "the next connection's target may run";
}

TEST_F(FrcTest, PredicatesOfMissingCoresAndStatuses) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        if (on) freeze_on();
        EXPECT_TRUE(FRC_CoreExcluded(nullptr));
        EXPECT_TRUE(FRC_CoreStatusSettled(nullptr, false));
        EXPECT_TRUE(FRC_ProcessGone(nullptr));
    }
    dbprocess_status* kept = process(1)->status;
    process(1)->status = nullptr;
    EXPECT_TRUE(FRC_CoreStatusSettled(process(1), true));
    EXPECT_TRUE(FRC_ProcessGone(process(1)));
    process(1)->status = kept;
    struct Row {
        int line;
        int32_t status;
        bool settled, only_breaks_settled, gone;
    };
    const Row rows[] = {
        {__LINE__, StatRunning, false, false, false},  {__LINE__, StatStepping, false, false, false},
        {__LINE__, StatExecBreak, true, true, false},  {__LINE__, StatHardBreak, true, true, false},
        {__LINE__, StatHalted, true, false, false},    {__LINE__, StatExited, true, false, true},
        {__LINE__, StatNoProcess, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        set(1, row.status);
        EXPECT_EQ(FRC_CoreStatusSettled(process(1), false), row.settled);
        EXPECT_EQ(FRC_CoreStatusSettled(process(1), true), row.only_breaks_settled);
        EXPECT_EQ(FRC_ProcessGone(process(1)), row.gone);
    }
}

TEST_F(FrcTest, HaltSourceBookkeeping) {
    freeze_on();
    const frc_state& s = FRC_State();
    // A second halt request, not from the user, changes nothing.
    FRC_NotifyHaltRequest(id(2), "HaltProcess", false, false);
    FRC_NotifyHaltRequest(id(2), "HaltProcess", false, false);
    EXPECT_EQ(s.halt_sources, ids({2}));
    EXPECT_TRUE(s.halt_sources_from_user.empty());
    FRC_NotifyHaltRequest(id(1), "HaltProcess", false, true);
    EXPECT_EQ(s.halt_sources, ids({2, 1})) << "insertion order";
    EXPECT_EQ(s.halt_sources_from_user, ids({1}));
    char* text = FRC_ListText(s.halt_sources);
    EXPECT_STREQ(text, "[2,1]");
    gen_free_hook(text);

    // Ids that name no core never enter a list.
    for (const TCS_ID& none : {id(0), id(9), TCS_ID_INVALID, TCS_ID(2, TCS_ENTITY_TYPE_CPU, 0, false)}) {
        FRC_NotifyHaltRequest(none, "x", false, true);
        FRC_NotifyHaltEvent(id(1), 8, false);  // index 8: core 9
    }
    EXPECT_EQ(s.halt_sources, ids({2, 1}));
    EXPECT_TRUE(s.target_halt_cause.empty());

    EXPECT_FALSE(FRC_NotifyRunRequest(id(3))) << "not a halt source";
    EXPECT_TRUE(recorder.calls.empty()) << "and nothing sent";
    EXPECT_TRUE(FRC_NotifyRunRequest(id(1)));
    EXPECT_EQ(s.halt_sources, ids({2}));
    EXPECT_TRUE(s.halt_sources_from_user.empty());

    // A halt event names its cause by index.
    FRC_NotifyHaltEvent(id(1), 2, false);
    EXPECT_EQ(s.target_halt_cause, ids({3}));
}

TEST_F(FrcTest, ResetsHaltTheCoreOrClearTheSources) {
    freeze_on();
    frc_state& s = FRC_State();
    struct Row {
        int line;
        int32_t type;
        std::vector<TCS_ID> sources, from_user;
    };
    const Row rows[] = {
        {__LINE__, 1, {}, {}},
        {__LINE__, 0, ids({1, 3, 2}), ids({2})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        s.halt_sources = ids({3});
        s.halt_sources_from_user = ids({3});
        s.cores_to_be_halted_by_user = ids({1});
        s.target_halt_cause = ids({1});
        set(1, StatHalted);
        set(2, StatRunning);
        set(3, StatRunning);
        recorder.calls.clear();
        EXPECT_TRUE(FRC_NotifyResetRequest(id(2), row.type, "DB_HardwareReset"));
        // Every core's entity is read again: what froze it has changed.
        std::vector<std::string> changed = recorder.callsStartingWith("notify_entity_changed_slow");
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(changed, entity_changes({1, 2, 3}));
        std::vector<TCS_ID> sources = s.halt_sources;
        if (row.type == 0) {
            // Core 3 stays as it was a source; the halted core 1 and the
            // reset core 2 join.
            EXPECT_EQ(sources, (std::vector<TCS_ID>{id(3), id(1), id(2)}));
            EXPECT_EQ(s.halt_sources_from_user, ids({3, 2}));
        } else {
            EXPECT_EQ(sources, row.sources);
            EXPECT_EQ(s.halt_sources_from_user, row.from_user);
            EXPECT_EQ(s.cores_to_be_halted_by_user, ids({1})) << "a reset to run keeps the pending halts";
            EXPECT_EQ(s.target_halt_cause, ids({1}));
        }
    }
    // A core that takes no part in freeze mode holds nothing by its reset.
    core(3).disabled = true;
    s.halt_sources.clear();
    s.halt_sources_from_user.clear();
    EXPECT_TRUE(FRC_NotifyResetRequest(id(3), 0, "DB_HardwareReset"));
    EXPECT_TRUE(s.halt_sources.empty());
    core(3).disabled = false;
}

TEST_F(FrcTest, TheReportedStatusShowsOnlyHaltSourcesStopped) {
    struct Row {
        int line;
        bool on;
        std::vector<uint32_t> sources;
        int32_t status1, status2, status3;
        uint32_t pid;
        int32_t asked, told;
        const char* message;  // null: none
        bool foreign;         // core 2's execution break is none of the server's
    };
    const Row rows[] = {
        {__LINE__, false, {}, StatHalted, StatExecBreak, StatHalted, 2, StatExecBreak, StatExecBreak, nullptr, false},
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatHalted, 2, StatExecBreak, StatExecBreak, nullptr, false},
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatHalted, 1, StatHalted, StatRunning, nullptr, false},
        // A break the server did not set shows as a plain halt.
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatHalted, 2, StatExecBreak, StatHalted, nullptr, true},
        // While a core still runs even the source shows running.
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatRunning, 2, StatExecBreak, StatRunning, nullptr, false},
        {__LINE__, true, {2}, StatHalted, StatHalted, StatHalted, 1, StatNoProcess, StatNoProcess,
         "Unexpected status StatNoProcess(minor -1) on core 0.\n", false},
        {__LINE__, true, {}, StatHalted, StatHalted, StatHalted, 1, StatPowerOff, StatPowerOff, nullptr, false},
        {__LINE__, true, {1}, StatHalted, StatHalted, StatHalted, 0, StatHalted, StatHalted, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State() = frc_state{};
        if (row.on) freeze_on();
        for (uint32_t pid : row.sources) FRC_State().halt_sources.push_back(id(pid));
        set(1, row.status1);
        set(2, row.status2);
        set(3, row.status3);
        if (row.status2 == StatExecBreak) process(2)->status->break_class = row.foreign ? 1 : 2;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(FRC_AdjustStatus(id(row.pid), row.asked), row.told);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, row.message ? row.message : "");
    }
}

TEST_F(FrcTest, ABatchKeepsOnlyTheCoreThatStoppedAtTheServersBreakpoint) {
    freeze_on();
    ASSERT_EQ(core(2).swbp_set(' ', kBreak, nullptr, 0), dberr_none);
    for (uint32_t pid : {1u, 3u}) set(pid, StatHalted);
    break_at(2, kBreak);
    FRC_State().halt_sources = ids({1, 3});  // frozen before, as sources
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_TRUE(FRC_NotifyStatusChange(&core(pid), false));
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(false));
    EXPECT_EQ(FRC_State().halt_sources, ids({2}));
    EXPECT_TRUE(FRC_State().target_halt_cause.empty());
    EXPECT_EQ(FRC_AdjustStatus(id(2), StatExecBreak), StatExecBreak);
    EXPECT_EQ(FRC_AdjustStatus(id(1), StatHalted), StatRunning);
    EXPECT_TRUE(recorder.groups.empty()) << "the target stays held";
}

// A core named as the cause of the target's halt that runs again before
// every core has stopped is no cause any more: when the rest stop plainly
// later, nothing holds the target and it runs on.
TEST_F(FrcTest, ACauseThatRunsAgainHoldsNothing) {
    freeze_on();
    for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatRunning);
    set(2, StatHalted);
    FRC_NotifyHaltEvent(id(2), 1, false);  // core 2 named as the cause
    ASSERT_EQ(FRC_State().target_halt_cause, ids({2}));
    set(2, StatRunning);
    FRC_NotifyStatusChange(&core(2), false);
    EXPECT_TRUE(FRC_State().target_halt_cause.empty());
    halt_all();
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(true));
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "the target runs on";
}

// A target whose cores report their stops one by one (no coherent status)
// settles at each halt event: a target that nothing holds runs on, one
// whose halt a core caused stays with that core as its source.
TEST_F(FrcTest, WithoutCoherentStatusEachHaltEventSettlesTheTarget) {
    struct Row {
        int line;
        int32_t cause;  // core index, -1: none given
        std::vector<TCS_ID> sources;
        std::vector<std::string> groups;
    };
    const Row rows[] = {
        {__LINE__, -1, {}, {"0/0"}},
        {__LINE__, 1, ids({2}), {}},
    };
    server.coherent_probe_status = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        restart(false);
        recorder.groups.clear();
        halt_all();
        EXPECT_TRUE(FRC_NotifyHaltEvent(id(2), row.cause, false));
        EXPECT_EQ(FRC_State().halt_sources, row.sources);
        EXPECT_EQ(recorder.groups, row.groups);
    }
}

// On a target whose cores report their stops one by one, the halt that a
// core caused is told for every core once the target has stopped: each
// core's entity is marked changed and its status is sent to the front end.
TEST_F(FrcTest, WithoutCoherentStatusAHaltCauseIsToldForEveryCore) {
    server.coherent_probe_status = false;
    freeze_on();
    halt_all();
    recorder.calls.clear();
    EXPECT_TRUE(FRC_NotifyHaltEvent(id(2), 1, false));
    EXPECT_EQ(FRC_State().halt_sources, ids({2}));
    // In any order: each core once.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(recorder.callsStartingWith("notify_entity_changed_slow")), entity_changes({1, 2, 3}));
    EXPECT_EQ(sorted(recorder.callsStartingWith("status_change")),
              (std::vector<std::string>{"status_change 1 -1", "status_change 2 -1", "status_change 3 -1"}));
}

// After the user's halt the cores waiting in a call for the front end are
// told halted once more (their last status said they were in a call); the
// others were told already and are not told twice.
TEST_F(FrcTest, AUserHaltRetellsOnlyTheCoresThatWaitInACall) {
    sync_cores_on();
    for (uint32_t pid : {2u, 3u}) set(pid, StatHalted);
    in_syscall(1, 3);
    calling(2, 1);  // looked at, its call served
    FRC_State().halt_sources_from_user = ids({1, 2, 3});
    recorder.calls.clear();
    FRC_ReportSysCallCoresHalted();
    EXPECT_EQ(recorder.callsStartingWith("status_change"),
              std::vector<std::string>{"status_change 1 " + std::to_string(StatHalted)});
}

TEST_F(FrcTest, AForeignBreakHoldsNothingAndTheTargetResumes) {
    freeze_on();
    for (uint32_t pid : {1u, 3u}) set(pid, StatHalted);
    break_at(2, kElsewhere);
    EXPECT_EQ(process(2)->status->break_class, 1) << "classified when the status was stored";
    int reads = core(2).register_reads;
    EXPECT_TRUE(FRC_ExecBreakIsForeign(id(2)));
    EXPECT_EQ(core(2).register_reads, reads) << "answered from the cached class";
    for (uint32_t pid : {1u, 2u, 3u}) FRC_NotifyStatusChange(&core(pid), false);
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(true));
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "one resume of all cores";
    EXPECT_TRUE(FRC_IsSyncModeOn());
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_EQ(process(pid)->status->status, StatRunning);
}

TEST_F(FrcTest, StatusChangesWhileASystemCallIsHandledAreIgnored) {
    freeze_on();
    FRC_State().handling_syscall = 1;
    set(2, StatHalted);
    EXPECT_TRUE(FRC_NotifyStatusChange(&core(2), false));
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(FRC_State().target_halt_cause.empty());
}

TEST_F(FrcTest, NestedScopesPushOnceAtTheEndOfTheOutermost) {
    freeze_on();
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    {
        FRC_UpdateAsyncStatusHelper outer(true, true, false);
        EXPECT_TRUE(FRC_State().hold_async_status_push);
        {
            FRC_UpdateAsyncStatusHelper inner(true, true, false);
            EXPECT_FALSE(inner.PushNow());
        }
        EXPECT_EQ(recorder.pushes, 0);
        EXPECT_TRUE(FRC_State().hold_async_status_push);
    }
    EXPECT_EQ(recorder.pushes, 1);
    EXPECT_FALSE(FRC_State().hold_async_status_push);
    EXPECT_EQ(FRC_State().push_scope_nesting, 0);
    g_debug_switches[SW_ASYNC_STATUS] = 0;
    {
        FRC_UpdateAsyncStatusHelper scope(true, true, false);
    }
    EXPECT_EQ(recorder.pushes, 1) << "no push without switch 67";
}

// In sync-cores mode the coordinator sends a core's status itself when it
// becomes or stops being a halt source; otherwise it marks every core
// changed for the next push.
TEST_F(FrcTest, SyncCoresModeSendsTheStatusOfTheCoreItself) {
    struct Row {
        int line;
        bool sync_cores;
        std::vector<std::string> halt_calls, run_calls;
    };
    const std::vector<std::string> changed = {"notify_entity_changed_slow 9:3", "notify_entity_changed_slow 9:2",
                                              "notify_entity_changed_slow 9:1"};
    const Row rows[] = {
        {__LINE__, true, {"status_change 2 -1"}, {"status_change 2 -1"}},
        {__LINE__, false, changed, changed},
    };
    freeze_on();
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.sync_cores = row.sync_cores;
        recorder.front_end_async_status = row.sync_cores;
        EXPECT_EQ(FRC_SyncCoresMode(), row.sync_cores);
        recorder.calls.clear();
        FRC_NotifyHaltRequest(id(2), "HaltProcess", true, true);
        EXPECT_EQ(recorder.calls, row.halt_calls);
        recorder.calls.clear();
        EXPECT_TRUE(FRC_NotifyRunRequest(id(2)));
        EXPECT_EQ(recorder.calls, row.run_calls);
    }
    g_debug_switches[SW_ASYNC_STATUS] = 0;
}

}  // namespace
