// Freeze-mode run control on a lock-step target (frc_modeld_fixture.h):
// breakpoint stops and halt sources, resumes of one core or all, group
// halts and resumes, switching freeze mode, pause, and the run-control
// items of the entities.
#include "frc_modeld_fixture.h"

namespace {

using namespace frc_modeld_test;

TEST_F(FreezeModeTest, ConnectionSwitchesFreezeModeOnWithEveryStoppedCoreHeldByTheUser) {
    start(2);
    const frc_state& s = FRC_State();
    EXPECT_TRUE(s.sync_available);
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_TRUE(g_dbserv->coherent_probe_status);
    // Every core is stopped at the start, so each one holds the target as
    // if the user had halted it; nothing tried to run it.
    std::vector<TCS_ID> sources = s.halt_sources;
    std::vector<TCS_ID> from_user = s.halt_sources_from_user;
    std::sort(sources.begin(), sources.end());
    std::sort(from_user.begin(), from_user.end());
    EXPECT_EQ(sources, ids({1, 2}));
    EXPECT_EQ(from_user, ids({1, 2}));
    EXPECT_FALSE(FRC_CanRunPending());
    EXPECT_EQ(env_.group_actions, 0);
}

// The connection's look at every core names each stopped core a halt
// cause; those causes are settled then, so that the front end's first
// resume of every core lets the target run, also when the coordinator
// reports every core's status itself.
TEST_F(FreezeModeTest, AResumeOfEveryCoreRightAfterTheConnectionRunsTheTarget) {
    for (bool sync_cores : {false, true}) {
        SCOPED_TRACE(sync_cores);
        sync_cores_ = sync_cores;
        start(2);
        ASSERT_EQ(FRC_SyncCoresMode(), sync_cores);
        EXPECT_TRUE(FRC_State().target_halt_cause.empty());
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
        }
        for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
        EXPECT_TRUE(FRC_State().halt_sources.empty());
        EXPECT_FALSE(halted(1));
        EXPECT_FALSE(halted(2));
        target_.stop();
    }
}

TEST_F(FreezeModeTest, ABreakpointOnOneCoreMakesItTheHaltSourceAndTheOthersFrozen) {
    struct Row {
        int line;
        int cores;
        uint32_t breaking;
    };
    const Row rows[] = {
        {__LINE__, 2, 2},
        {__LINE__, 4, 2},
        {__LINE__, 4, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        start(row.cores);
        run_to_breakpoint(row.breaking);
        EXPECT_EQ(FRC_State().halt_sources, ids({row.breaking}));
        EXPECT_TRUE(FRC_State().target_halt_cause.empty());
        for (uint32_t pid = 1; pid <= count_; ++pid) EXPECT_TRUE(halted(pid)) << "the target stops all cores";
        EXPECT_EQ(simbridge_test::read_reg(core(row.breaking), "pc"), program().symbol("add_three"));

        // The push of that stop: every core's status once, the frozen
        // ones as running, then one flush.
        EXPECT_EQ(env_.pushes, 1);
        std::vector<std::pair<uint32_t, int32_t>> expected;
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            expected.emplace_back(pid, pid == row.breaking ? StatExecBreak : StatRunning);
        }
        std::vector<std::pair<uint32_t, int32_t>> sent = env_.sent;
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, expected);

        // The reported status says the same.
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            EXPECT_EQ(reported(pid), pid == row.breaking ? StatExecBreak : StatRunning);
        }
        env_.clear();
        g_dbserv->poll();
        EXPECT_TRUE(env_.sent.empty()) << "no new stop, nothing sent";
        target_.stop();
    }
}

// A status query outside a status batch (a halt, a reset, the connection)
// sees a halted core; once the whole target runs again, that look is no
// stop: the core stays running for the front end, and a halt of it halts
// it.
TEST_F(FreezeModeTest, ALookAtAStoppedCoreBeforeTheTargetResumesIsNoLaterStop) {
    start(2);
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
    }
    for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_TRUE(halted(pid));
    for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    ASSERT_FALSE(halted(1));
    ASSERT_FALSE(halted(2));
    for (int i = 0; i < 5; ++i) g_dbserv->poll();
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(core(pid)->process->status->status, StatRunning);
        EXPECT_EQ(reported(pid), StatRunning);
    }
    ASSERT_EQ(HaltProcess(2, 0), dbreq_result::success);
    EXPECT_TRUE(halted(2)) << "the halt was made, not skipped";
    EXPECT_EQ(reported(2), StatHalted);
}

// The server polls from the resume on, also while the daemon is still
// stopping the other cores: whichever poll catches the stop, the front
// end hears the breaking core's breakpoint stop last, and the halted
// hooks fire once for that stop.
int g_breaking_halts = 0;
void count_breaking_halt(int32_t) { ++g_breaking_halts; }

TEST_F(FreezeModeTest, EveryPollThatCatchesTheStopReportsTheBreakpointOnce) {
    start(4);
    const uint32_t breaking = 4;
    ASSERT_EQ(SetBreakpoint(breaking, 0, program().symbol("add_three"), 0, 0, 0, nullptr), dbreq_result::success);
    dbserv_add_hook(static_cast<int32_t>(breaking), DBHOOK_HALTED, count_breaking_halt);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc", program().symbol(pid == breaking ? "_start" : "tight_loop"));
        }
        for (uint32_t pid = 1; pid < count_; ++pid) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
        env_.clear();
        g_breaking_halts = 0;
        ASSERT_EQ(ResumeProcess(count_, 1, 0, 0), dbreq_result::success);
        // As the server's event loop does: poll without waiting.
        for (int i = 0; i < 20000 && core(breaking)->process->status->status != StatExecBreak; ++i) g_dbserv->poll();
        for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_TRUE(target_.wait_halted(core(pid)));
        g_dbserv->poll();
        ASSERT_EQ(core(breaking)->process->status->status, StatExecBreak);
        int32_t last = -1;
        for (const auto& [pid, status] : env_.sent) {
            if (pid == breaking) last = status;
        }
        EXPECT_EQ(last, StatExecBreak);
        EXPECT_EQ(g_breaking_halts, 1);
        EXPECT_EQ(reported(breaking), StatExecBreak);
        if (HasFailure()) break;
    }
    dbserv_remove_hook(static_cast<int32_t>(breaking), DBHOOK_HALTED, count_breaking_halt);
}

TEST_F(FreezeModeTest, AResumeOfTheHaltSourceAloneResumesTheWholeTarget) {
    start(4);
    run_to_breakpoint(2);
    ASSERT_EQ(RemoveBreakpoint(2, 0, program().symbol("add_three"), 0), dbreq_result::success);
    env_.clear();
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    EXPECT_EQ(env_.group_actions, 1) << "one group action for the whole target";
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(halted(pid));
        EXPECT_EQ(reported(pid), StatRunning);
    }
    const frc_state& s = FRC_State();
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_TRUE(s.halt_sources_from_user.empty());
    EXPECT_TRUE(FRC_IsSyncModeOn()) << "back on after the coordinator's own resume";
    // Core 2 went on past the breakpoint to the program's end. The daemon's
    // run only marks the cores running; a halt sent straight after it may
    // stop core 2 before its first instruction, or on its way back from
    // add_three. So halt, look, and let the target go on again until core 2
    // is there (bounded: a core that never runs still fails). The user's
    // halt of core 1 makes core 1 alone the halt source, so its resume
    // lets the target go on again.
    uint64_t pc = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
        pc = simbridge_test::read_reg(core(2), "pc");
        if (pc == program().symbol("tight_loop")) break;
        ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
        ASSERT_FALSE(halted(2)) << "the user's halt source resumed: the target runs again";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pc, program().symbol("tight_loop"));
}

// The user halts one core of the running target: the halt is pending for
// the coordinator until that core reports it, so the core becomes the one
// halt source, the user's; the target stops all its cores together, and
// the others show as running (frozen). The statuses reach the front end in
// one push, and the resume of the halted core alone lets the target run.
TEST_F(FreezeModeTest, AUserHaltOfOneCoreMakesItTheOnlyHaltSource) {
    struct Row {
        int line;
        int cores;
        uint32_t halted_pid;
        bool sync_cores;
    };
    const Row rows[] = {
        {__LINE__, 2, 1, false},
        {__LINE__, 4, 3, false},
        {__LINE__, 2, 1, true},
        {__LINE__, 4, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        sync_cores_ = row.sync_cores;
        start(row.cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
            ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
        }
        ASSERT_FALSE(halted(row.halted_pid));
        env_.clear();
        ASSERT_EQ(HaltProcess(row.halted_pid, 0), dbreq_result::success);
        EXPECT_EQ(env_.pushes, 1) << "the statuses of the halt reach the front end in one push";
        const frc_state& s = FRC_State();
        EXPECT_EQ(s.halt_sources, ids({row.halted_pid}));
        EXPECT_EQ(s.halt_sources_from_user, ids({row.halted_pid}));
        EXPECT_TRUE(s.cores_to_be_halted_by_user.empty()) << "the halt has reported";
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            EXPECT_TRUE(halted(pid)) << "the target stops its cores together";
            if (row.sync_cores) {
                // The coordinator sends the statuses itself: the halted core's
                // once, and nothing that would show a frozen core stopped.
                std::vector<int32_t> statuses;
                for (const auto& [sent_pid, status] : env_.sent) {
                    if (sent_pid == pid) statuses.push_back(status);
                }
                if (pid == row.halted_pid) {
                    EXPECT_EQ(statuses, std::vector<int32_t>{StatHalted});
                } else {
                    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), StatHalted), 0);
                }
            } else {
                EXPECT_NE(std::find(env_.queued.begin(), env_.queued.end(), TCS_ID::fromPid(pid)), env_.queued.end())
                    << "marked changed for that push";
            }
            EXPECT_EQ(reported(pid), pid == row.halted_pid ? StatHalted : StatRunning);
        }
        ASSERT_EQ(ResumeProcess(row.halted_pid, 1, 0, 0), dbreq_result::success);
        EXPECT_TRUE(s.halt_sources.empty());
        for (uint32_t pid = 1; pid <= count_; ++pid) EXPECT_FALSE(halted(pid));
        target_.stop();
    }
}

// A group halt of all cores (any of the three all-cores codes) on the
// running target: every core becomes a halt source of the user's, and the
// coordinator's decision reaches the front end in one push at the end of
// the request: each core marked changed, or, where the coordinator sends
// statuses itself (sync cores), each core's last status StatHalted.
TEST_F(FreezeModeTest, AGroupHaltOfAllCoresPushesEveryCoreHaltedOnce) {
    struct Row {
        int line;
        uint32_t code;
        bool sync_cores;
    };
    const Row rows[] = {
        {__LINE__, 1, false},
        {__LINE__, 2, false},
        {__LINE__, 3, false},
        {__LINE__, 1, true},
        {__LINE__, 2, true},
        {__LINE__, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        sync_cores_ = row.sync_cores;
        start(2);
        EnsureRunControlGroups();  // as the target's description makes them
        ASSERT_EQ(FRC_SyncCoresMode(), row.sync_cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
            ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
        }
        ASSERT_FALSE(halted(1));
        env_.clear();
        uint32_t code = row.code;
        rc_group_action* halt = rc_group_action_new(RC_ACTION_HALT, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
        ASSERT_EQ(ApplyBreakpointTriggerRequest(halt), dbreq_result::success);
        rc_group_action_free(halt);
        EXPECT_EQ(env_.pushes, 1);
        std::vector<TCS_ID> from_user = FRC_State().halt_sources_from_user;
        std::sort(from_user.begin(), from_user.end());
        EXPECT_EQ(from_user, ids({1, 2}));
        EXPECT_TRUE(FRC_State().cores_to_be_halted_by_user.empty());
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            EXPECT_TRUE(halted(pid));
            if (row.sync_cores) {
                int32_t last = -1;
                for (const auto& [sent_pid, status] : env_.sent) {
                    if (sent_pid == pid) last = status;
                }
                EXPECT_EQ(last, StatHalted);
            } else {
                EXPECT_NE(std::find(env_.queued.begin(), env_.queued.end(), TCS_ID::fromPid(pid)), env_.queued.end())
                    << "marked changed for that push";
            }
            EXPECT_EQ(reported(pid), StatHalted);
        }
        target_.stop();
    }
}

// Group resumes and halts of all cores, round after round: each resume
// runs both cores and leaves no halt source, each halt stops both and
// makes both the user's halt sources.
TEST_F(FreezeModeTest, RoundsOfGroupResumeAndHaltKeepTheCoresTogether) {
    sync_cores_ = true;
    start(2);
    EnsureRunControlGroups();  // as the target's description makes them
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
    }
    uint32_t code = 2;
    rc_group_action* resume = rc_group_action_new(RC_ACTION_RESUME, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    rc_group_action* halt = rc_group_action_new(RC_ACTION_HALT, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ApplyBreakpointTriggerRequest(resume), dbreq_result::success);
        EXPECT_TRUE(FRC_State().halt_sources.empty());
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            EXPECT_FALSE(halted(pid));
            EXPECT_EQ(reported(pid), StatRunning);
        }
        ASSERT_EQ(ApplyBreakpointTriggerRequest(halt), dbreq_result::success);
        std::vector<TCS_ID> from_user = FRC_State().halt_sources_from_user;
        std::sort(from_user.begin(), from_user.end());
        EXPECT_EQ(from_user, ids({1, 2}));
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            EXPECT_TRUE(halted(pid));
            EXPECT_EQ(reported(pid), StatHalted);
        }
        if (HasFailure()) break;
    }
    rc_group_action_free(resume);
    rc_group_action_free(halt);
}

TEST_F(FreezeModeTest, DisconnectLeavesTheCoordinatorClean) {
    start(2);
    run_to_breakpoint(2);
    ASSERT_FALSE(FRC_State().halt_sources.empty());
    target_.stop();
    const frc_state& s = FRC_State();
    EXPECT_FALSE(s.sync_available);
    EXPECT_FALSE(s.sync_mode_on);
    EXPECT_EQ(s.enabled_by_target, 0);
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_TRUE(s.halt_sources_from_user.empty());
    EXPECT_TRUE(s.cores_to_be_halted_by_user.empty());
    EXPECT_TRUE(s.target_halt_cause.empty());
    EXPECT_FALSE(s.hold_async_status_push);
    EXPECT_EQ(s.push_scope_nesting, 0);
    EXPECT_EQ(s.handling_syscall, 0);
}

TEST_F(FreezeModeTest, OneCoreNeverSwitchesFreezeModeOn) {
    cadi_test::install_recorder();
    cadi_options = {false, false, CADI_REPLY_PHASE_MS};
    simbridge_settings_reset();
    ports_.install(&env_, &env_);
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    std::string error;
    ASSERT_TRUE(target_.start("ARM_Cortex-R5", {"--lockstep"}, &error)) << error;
    ASSERT_EQ(target_.connect(), dberr_none);
    EXPECT_FALSE(FRC_State().sync_available);
    EXPECT_FALSE(FRC_SyncCoresMode());
    EXPECT_TRUE(FRC_CanRunPending());
    EXPECT_EQ(FRC_AdjustStatus(TCS_ID::fromPid(1), StatExecBreak), StatExecBreak);
}

TEST_F(FreezeModeTest, TheTargetCannotLeaveFreezeModeButATargetWithADisableCallbackCan) {
    start(2);
    run_to_breakpoint(2);
    frc_state& s = FRC_State();
    std::vector<TCS_ID> sources = s.halt_sources;
    EXPECT_FALSE(FRC_ChangeSyncMode(false)) << "this target keeps its cores together";
    EXPECT_TRUE(FRC_IsSyncModeOn());
    EXPECT_EQ(s.halt_sources, sources);

    // The same target as one that can switch its coupling off.
    static int disables;
    disables = 0;
    FRC_Init([](int32_t*) -> int32_t { return 1; }, [](uint64_t) { ++disables; });
    ASSERT_EQ(RemoveBreakpoint(2, 0, program().symbol("add_three"), 0), dbreq_result::success);
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    ASSERT_FALSE(halted(1));
    EXPECT_TRUE(FRC_ChangeSyncMode(false)) << "while the cores run";
    EXPECT_EQ(disables, 1);
    EXPECT_FALSE(FRC_IsSyncModeOn());
    EXPECT_FALSE(halted(1));
    ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
    EXPECT_TRUE(s.halt_sources.empty()) << "no bookkeeping while off";
    EXPECT_EQ(reported(1), StatHalted);
    EXPECT_EQ(reported(2), StatHalted);

    // On again while the cores are stopped: each is held as by the user.
    EXPECT_TRUE(FRC_ChangeSyncMode(true));
    EXPECT_TRUE(FRC_IsSyncModeOn());
    std::vector<TCS_ID> from_user = s.halt_sources_from_user;
    std::sort(from_user.begin(), from_user.end());
    EXPECT_EQ(from_user, ids({1, 2}));
    // And on while they run: nothing holds the target.
    for (uint32_t pid : {1u, 2u}) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    ASSERT_FALSE(halted(1));
    EXPECT_TRUE(FRC_ChangeSyncMode(false));
    EXPECT_TRUE(FRC_ChangeSyncMode(true));
    EXPECT_TRUE(s.halt_sources.empty());
    EXPECT_FALSE(halted(1));
    EXPECT_EQ(reported(1), StatRunning);
}

// Pause through the group whose sync flag is set: a halt of that group
// holds the whole target without a halt source, a resume lets it go on.
TEST_F(FreezeModeTest, PauseAndUnpauseThroughThePauseTriggerGroup) {
    start(2);
    g_dbserv->sync_cores = true;
    env_.async_front_end = true;
    ASSERT_TRUE(FRC_SyncCoresMode());
    EnsureRunControlGroups();
    const int32_t members[] = {1, 2};
    rc_group_request create{"both", 9, RC_GROUP_CREATE, 2, members, 0, nullptr};
    rc_group_request sync{"both", 9, RC_GROUP_SYNC_ON, 0, nullptr, 0, nullptr};
    ASSERT_EQ(ManipulateGroupHook(&create), dbreq_result::success);
    ASSERT_EQ(ManipulateGroupHook(&sync), dbreq_result::success);
    EXPECT_STREQ(FRC_PauseTriggerGroupText(), "0x9");
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
        ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    }
    ASSERT_FALSE(halted(1));

    uint32_t code = 9;
    rc_group_action* halt = rc_group_action_new(RC_ACTION_HALT, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    rc_group_action* resume = rc_group_action_new(RC_ACTION_RESUME, rc_group_codes{1, &code, 0, nullptr}, 0, 0, {});
    ASSERT_EQ(ApplyBreakpointTriggerRequest(halt), dbreq_result::success);
    const frc_state& s = FRC_State();
    EXPECT_TRUE(s.halted_by_pause);
    EXPECT_TRUE(s.halt_sources.empty()) << "no core holds the paused target";
    EXPECT_EQ(s.pause_trigger_core, TCS_ID::fromPid(0));
    for (uint32_t pid = 1; pid <= count_; ++pid) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(halted(pid));
        EXPECT_EQ(reported(pid), StatRunning) << "paused cores show running";
    }
    EXPECT_EQ(FRC_PauseTriggerGroupOf(nullptr), 9u);
    EXPECT_EQ(ApplyBreakpointTriggerRequest(resume), dbreq_result::success);
    EXPECT_FALSE(s.halted_by_pause);
    for (uint32_t pid = 1; pid <= count_; ++pid) EXPECT_FALSE(halted(pid));
    rc_group_action_free(halt);
    rc_group_action_free(resume);
}

// The run-control items of the entities while core 2 holds the target at
// a breakpoint, and while the target is paused.
TEST_F(FreezeModeTest, TheEntitiesSayWhichCoreFrozeTheOthers) {
    start(3);
    g_dbserv->sync_cores = true;
    run_to_breakpoint(2);
    struct Row {
        int line;
        bool paused;
        uint32_t pid;
        const char* frozen_by;  // null: no item
    };
    const Row rows[] = {
        {__LINE__, false, 1, "Core 1"},
        {__LINE__, false, 2, nullptr},
        {__LINE__, false, 3, "Core 1"},
        {__LINE__, true, 1, "debugger"},
        {__LINE__, true, 2, "debugger"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.paused) {
            ASSERT_TRUE(FRC_Pause());
        }
        TCS_ID thread = core(row.pid)->thread_entity_id();
        TCS_ENTITY* entity = BuildThreadEntity(core(row.pid), thread, core(row.pid)->address_space_entity_id());
        ASSERT_NE(entity, nullptr);
        const char* text = nullptr;
        bool found = entity->getStringItem("THR_FrozenCausedBy", &text, nullptr, nullptr);
        EXPECT_EQ(found, row.frozen_by != nullptr);
        if (found && row.frozen_by) {
            EXPECT_STREQ(text, row.frozen_by);
        }
        delete entity;
    }
    EXPECT_TRUE(FRC_State().halted_by_pause);
    EXPECT_FALSE(FRC_SyncCoresMode()) << "the front end takes no asynchronous status";
    TCS_ENTITY server(TCS_ID(1, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
    ASSERT_EQ(g_dbserv->add_run_control_properties(&server), dberr_none);
    bool value = false;
    ASSERT_TRUE(server.getBoolItem("RMT_SupportsSyncDebugHalt", &value, false, false));
    EXPECT_TRUE(value);
    ASSERT_TRUE(server.getBoolItem("RMT_SupportsSyncrcGroupInfo", &value, true, true));
    EXPECT_FALSE(value);
}

}  // namespace
