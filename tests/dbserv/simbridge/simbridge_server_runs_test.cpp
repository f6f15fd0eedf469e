// Runs, halts, steps and resets of the back end's cores against a real
// modeld-sim: a run to a breakpoint in a real program, steps from and to
// breakpoints, the stop a halt reports, and the cores that an all-core
// group action goes to.
#include "simbridge_server_fixture.h"

namespace {

using namespace simbridge_server_test;

// Breakpoints are planted by the daemon; the stop is classified as an
// execution break and the pc stands on the breakpoint.
TEST_F(SimbridgeServerTest, RunToABreakpointInARealProgram) {
    start();
    struct Case {
        int line;
        uint32_t pid;
        bool is64;
    };
    const Case cases[] = {{__LINE__, 1, false}, {__LINE__, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbcpu_simbridge* core = target_.core(c.pid);
        const ElfImage& image = c.is64 ? simbridge_test::aarch64_program() : simbridge_test::arm_program();
        ASSERT_TRUE(target_.load(core, image));
        simbridge_test::write_reg(core, "pc", image.symbol("_start"));
        uint64_t at = image.symbol("after_call");
        ASSERT_EQ(core->swbp_set(' ', at, nullptr, 0), dberr_none);
        ASSERT_EQ(core->target_run(0), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_NE(core->stop_word, 0u);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), at);
        EXPECT_EQ(simbridge_test::read_reg(core, "r0"), 10u);  // 7 + 3
        ASSERT_EQ(core->fixup_after_stop(StatHalted), dberr_none);
        EXPECT_EQ(core->process->status->status, StatExecBreak);
        ASSERT_EQ(core->swbp_remove(' ', at, 0), dberr_none);
    }
}

TEST_F(SimbridgeServerTest, HaltStepAndReset) {
    start();
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbcpu_simbridge* core = target_.core(pid);
        bool is64 = pid == 2;
        const ElfImage& image = is64 ? simbridge_test::aarch64_program() : simbridge_test::arm_program();
        ASSERT_TRUE(target_.load(core, image));
        uint64_t loop = image.symbol("tight_loop");
        simbridge_test::write_reg(core, "pc", loop);
        ASSERT_EQ(core->target_run(0), dberr_none);
        EXPECT_FALSE(core->is_halted() & 0xff);
        EXPECT_TRUE(core->is_running());
        ASSERT_EQ(core->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), loop);
        // A halt without a breakpoint is reported halted.
        process_batch(target_.server(), false);
        EXPECT_EQ(core->process->status->status, StatHalted);

        uint64_t start = image.symbol("loop_done");
        simbridge_test::write_reg(core, "pc", start);
        ASSERT_EQ(core->target_singlestep(), dberr_none);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), start + 4);

        ASSERT_EQ(core->target_reset(0), dberr_none);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0u) << "the stand-in's reset address";
        EXPECT_TRUE(core->is_halted() & 0xff);
        // Reset and run: running from the reset address afterwards, where
        // a branch to itself waits.
        uint8_t self_branch[4];
        gen_store_le32(self_branch, is64 ? 0x14000000u : 0xeafffffeu);
        ASSERT_EQ(core->target_memory_write(' ', 0, 1, 4, self_branch), dberr_none);
        ASSERT_EQ(core->target_reset(SIMBRIDGE_RESET_AND_RUN), dberr_none);
        EXPECT_TRUE(core->is_running());
        ASSERT_EQ(core->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0u);
    }
    ASSERT_NE(pb_error_last(), nullptr);
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING) << "each reset first stops the probe proxy";
}

// A step from a breakpoint is no second breakpoint hit: whatever looked at
// the core while it stood at the breakpoint, the stop of the step is
// reported without the breakpoint's stop word, as after a run.
TEST_F(SimbridgeServerTest, AStepFromABreakpointLeavesTheBreakpointBehind) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start("ARM_Cortex-R5");
    NotifiedRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    ASSERT_TRUE(target_.load(r5, simbridge_test::arm_program()));
    simbridge_test::write_reg(r5, "pc", simbridge_test::arm_program().symbol("_start"));
    ASSERT_EQ(r5->swbp_set(' ', simbridge_test::arm_program().symbol("after_call"), nullptr, 0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));
    process_batch(target_.server(), true);
    ASSERT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatExecBreak}}));
    r5->is_halted();  // a status query while it stands there
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_singlestep(), dberr_none);
    rc.sent.clear();
    process_batch(target_.server(), true);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}}));
    EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), simbridge_test::arm_program().symbol("after_call") + 4);
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

// A core that was single-stepped and stopped at a breakpoint stays
// StatStepped; without the step the same stop is the breakpoint's.
TEST_F(SimbridgeServerTest, AStepThatStopsAtABreakpointStaysAStep) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    for (int32_t kind : {StatStepped, StatExecBreak}) {
        SCOPED_TRACE(kind);
        SetProcessStatus(r5->process, StatRunning);
        r5->latched_event_word = 1;
        r5->latched_stop_word = 5;
        r5->latched_halted = 1;
        simbridge_pending_statuses pending;
        if (kind == StatStepped) pending[r5->process] = StatStepped;
        process_batch(target_.server(), false, pending);
        EXPECT_EQ(r5->process->status->status, kind);
    }
}

// A core that another core's stop halted where one of its breakpoints
// stands, before it executed it, has reached that breakpoint: the daemon's
// next run would go through it. A halt the server asked for itself stays
// a halt, and so does one where no breakpoint stands, and one of a core
// that has not run since its stop at that breakpoint was taken; a look at
// the core that asks no halt of it changes nothing.
TEST_F(SimbridgeServerTest, ACoreFrozenAtItsBreakpointHasReachedIt) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    ASSERT_TRUE(target_.load(r5, simbridge_test::arm_program()));
    const uint64_t at = simbridge_test::arm_program().symbol("after_call");
    ASSERT_EQ(r5->swbp_set(' ', at, nullptr, 0), dberr_none);
    struct Row {
        int line;
        bool ran;  // the core was run and halted since the row before
        uint64_t pc;
        int32_t asked;  // the halt kind the core is analysed with, StatNil for none
        int32_t want;
    };
    const Row rows[] = {
        {__LINE__, false, at, StatNil, StatExecBreak},
        {__LINE__, false, at, StatNil, StatHalted},  // still the stop taken before
        {__LINE__, true, at, StatNil, StatExecBreak},
        {__LINE__, true, at, StatHalted, StatHalted},
        {__LINE__, true, at + 4, StatNil, StatHalted},
        {__LINE__, true, at, StatNil, StatExecBreak},
        // A look at the core (its status asked) halts nothing: the stop is
        // still the breakpoint's.
        {__LINE__, true, at, StatRunning, StatExecBreak},
        {__LINE__, true, at + 4, StatRunning, StatHalted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.ran) {
            ASSERT_EQ(cadi_run(r5->cadi_core_index), 0u);
            ASSERT_EQ(cadi_halt(r5->cadi_core_index), 0u);
        }
        simbridge_test::write_reg(r5, "pc", row.pc);
        SetProcessStatus(r5->process, StatRunning);
        r5->is_halted();
        r5->latched_event_word = 16;  // halted with another core, no stop word
        r5->latched_stop_word = 0;
        r5->latched_halted = 1;
        simbridge_pending_statuses pending;
        if (row.asked != StatNil) pending[r5->process] = row.asked;
        process_batch(target_.server(), false, pending);
        EXPECT_EQ(r5->process->status->status, row.want);
        EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), row.pc);
    }
    ASSERT_EQ(r5->swbp_remove(' ', at, 0), dberr_none);
}

// A halt the daemon reports without an event is still a stop: the core
// is reported halted, not running for ever; but only while it is halted.
TEST_F(SimbridgeServerTest, AHaltWithoutAnEventIsReportedHalted) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    SetProcessStatus(r5->process, StatRunning);
    // The daemon's event word was read (and so cleared) by an earlier query.
    r5->is_halted();
    r5->latched_event_word = 0;
    r5->latched_halted = 0;
    process_batch(target_.server(), false);
    EXPECT_EQ(r5->process->status->status, StatHalted);

    // A look from before a run the core did not make itself (a daemon that
    // runs its cores together ran it with another) is no stop: the core
    // runs.
    ASSERT_TRUE(r5->is_halted() & 0xff);
    ASSERT_EQ(cadi_run(r5->cadi_core_index), 0u);
    SetProcessStatus(r5->process, StatRunning);
    process_batch(target_.server(), false);
    EXPECT_EQ(r5->process->status->status, StatRunning);
    ASSERT_EQ(r5->target_halt(), dberr_none);
}

TEST_F(SimbridgeServerTest, AllCoreActionsGoToOneCoreOnlyWhenTheCoresRunInStep) {
    const uint32_t all_cores = 2;
    struct Case {
        int line;
        bool independent;  // the daemon runs each core on its own
        bool coherent;
        uint32_t type;
        std::vector<uint32_t> pids;
    };
    const Case cases[] = {
        {__LINE__, true, false, RC_ACTION_RESUME, {1, 2}},
        {__LINE__, false, false, RC_ACTION_RESUME, {1}},
        {__LINE__, false, false, RC_ACTION_HALT, {1, 2}},
        {__LINE__, false, true, RC_ACTION_RESUME, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        target_.stop();
        start(kMixed, c.independent ? std::vector<std::string>{"--independent"} : std::vector<std::string>{});
        rc_group_action* action =
            rc_group_action_new(c.type, rc_group_codes{1, &all_cores, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        GroupRequests env;
        RefusingHostPort host;
        RefusingTracePort trace;
        dbserv_install_ports({&host, &env, &trace});
        target_.server()->coherent_probe_status = c.coherent;
        EXPECT_EQ(target_.server()->apply_trigger_action(nullptr, action), dberr_none);
        EXPECT_EQ(env.pids, c.pids);
        target_.server()->coherent_probe_status = false;
        InstallRefusingPorts();
        rc_group_action_free(action);
    }
}

}  // namespace
