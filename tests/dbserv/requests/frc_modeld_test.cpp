// Freeze-mode run control on a lock-step target: modeld-sim couples its
// cores (a run or halt of one runs or halts all, a breakpoint on one stops
// all), and the server, connected with switch 67, switches the coordinator
// on. The front end is stood in for by the neighbours: what the host link
// would send (one status per core) and push (the entity-change flush) is
// recorded. The coordinator's group resume takes the request layer's
// group-action path, which the back end sends to the first core alone for
// cores that run in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_neighbours.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/frc.h"
#include "dbserv/dbcore/rc_group.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_neighbours.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "simbridge_test_support.h"
#include "tcserv/tcs_hostlink_hooks.h"
#include "tcserv/tcs_xtra.h"

namespace {

using simbridge_test::Target;

constexpr int kSwitchAsyncStatus = 67;

// The host link and the group-action request as the coordinator sees
// them.
class FrontEndNeighbours : public dbreq_neighbours {
public:
    CSPoller* core_status_poller(TCS_HostLink*) override { return reinterpret_cast<CSPoller*>(&poller_); }
    void send_host_status(TCS_HostLink*, uint32_t pid, const TCS_XTRA& xtra) override {
        sent.emplace_back(pid, xtra.which);
    }
    void notify_entity_changed_slow(const TCS_ID& id) override { queued.push_back(id); }
    void notify_entity_changed_now(const TCS_ID& id) override { queued.push_back(id); }
    void flush_entity_changes() override { ++pushes; }
    int32_t apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) override {
        ++group_actions;
        return dbreq_neighbours::apply_group_action_to_pid(pid, action);
    }
    void clear() {
        sent.clear();
        queued.clear();
        pushes = 0;
        group_actions = 0;
    }

    std::vector<std::pair<uint32_t, int32_t>> sent;
    std::vector<TCS_ID> queued;
    int pushes = 0;
    int group_actions = 0;

private:
    int poller_ = 0;
};

class FreezeModeTest : public ::testing::Test {
protected:
    void TearDown() override {
        target_.stop();
        dbserv_set_neighbours(nullptr);
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        FRC_State() = frc_state{};
        EXPECT_EQ(cadi_lock_depth(), 0);
    }

    // A lock-step target of `cores` R5 cores, each with the ARM program,
    // connected with freeze mode on and past the front end's setup script.
    void start(int cores) {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
        dbserv_set_neighbours(&env_);
        env_.install_group_hooks(nullptr);
        g_debug_switches[kSwitchAsyncStatus] = 1;
        std::string names = "ARM_Cortex-R5";
        for (int i = 1; i < cores; ++i) names += ",ARM_Cortex-R5";
        std::string error;
        ASSERT_TRUE(target_.start(names, {"--lockstep"}, &error)) << error;
        ASSERT_EQ(target_.connect(), 0) << (GetServerMessages() ? GetServerMessages() : "");
        g_dbserv->async_status = true;
        g_dbserv->begin_setup_script(TCS_ID_INVALID);
        g_dbserv->end_setup_script(TCS_ID_INVALID);
        count_ = static_cast<uint32_t>(cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_TRUE(target_.load(core(pid), program()));
    }
    const ElfImage& program() { return simbridge_test::arm_program(); }
    dbcpu_simbridge* core(uint32_t pid) { return target_.core(pid); }
    bool halted(uint32_t pid) { return (core(pid)->is_halted() & 0xff) != 0; }
    int32_t reported(uint32_t pid) {
        uint64_t data[4] = {};
        return CheckStatus(pid, data);
    }
    // Waits until every core has stopped (bounded), then runs the
    // server's poll once, recording only what that poll sends.
    bool poll_after_stop() {
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            if (!target_.wait_halted(core(pid))) return false;
        }
        env_.clear();
        g_dbserv->poll();
        return !FRC_State().halt_sources.empty();
    }
    // Every core at tight_loop except `breaking`, which starts at _start
    // and meets a breakpoint at add_three; then the front end resumes
    // every core, the last resume letting the whole target run.
    void run_to_breakpoint(uint32_t breaking) {
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc",
                                      program().symbol(pid == breaking ? "_start" : "tight_loop"));
        }
        ASSERT_EQ(SetBreakpoint(breaking, 0, program().symbol("add_three"), 0, 0, 0, nullptr), 1);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), 1);
            // The target runs only once nothing holds it (and then soon
            // stops at the breakpoint).
            if (pid < count_) {
                EXPECT_TRUE(halted(1));
            }
        }
        ASSERT_TRUE(poll_after_stop());
    }
    std::vector<TCS_ID> ids(std::initializer_list<uint32_t> pids) {
        std::vector<TCS_ID> out;
        for (uint32_t pid : pids) out.push_back(TCS_ID::fromPid(pid));
        return out;
    }

    FrontEndNeighbours env_;
    Target target_;
    uint32_t count_ = 0;
};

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

TEST_F(FreezeModeTest, AResumeOfTheHaltSourceAloneResumesTheWholeTarget) {
    start(4);
    run_to_breakpoint(2);
    ASSERT_EQ(RemoveBreakpoint(2, 0, program().symbol("add_three"), 0), 1);
    env_.clear();
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), 1);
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
    // Core 2 went on past the breakpoint to the program's end.
    ASSERT_EQ(HaltProcess(1, 0), 1);
    EXPECT_EQ(simbridge_test::read_reg(core(2), "pc"), program().symbol("tight_loop"));
}

TEST_F(FreezeModeTest, AUserHaltOfTheTargetReportsEveryCoreInOnePush) {
    struct Row {
        int line;
        int cores;
        uint32_t halted_pid;
    };
    const Row rows[] = {
        {__LINE__, 2, 1},
        {__LINE__, 4, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        start(row.cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            simbridge_test::write_reg(core(pid), "pc", program().symbol("tight_loop"));
            ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), 1);
        }
        ASSERT_FALSE(halted(row.halted_pid));
        env_.clear();
        ASSERT_EQ(HaltProcess(row.halted_pid, 0), 1);
        EXPECT_EQ(env_.pushes, 1) << "the statuses of the halt reach the front end in one push";
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            EXPECT_TRUE(halted(pid));
            EXPECT_NE(std::find(env_.queued.begin(), env_.queued.end(), TCS_ID::fromPid(pid)), env_.queued.end())
                << "marked changed for that push";
            EXPECT_TRUE(FRC_IsHaltSource(TCS_ID::fromPid(pid), false));
            EXPECT_EQ(reported(pid), StatHalted);
        }
        EXPECT_EQ(FRC_State().halt_sources_from_user, ids({row.halted_pid}));
        target_.stop();
    }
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
    dbserv_set_neighbours(&env_);
    g_debug_switches[kSwitchAsyncStatus] = 1;
    std::string error;
    ASSERT_TRUE(target_.start("ARM_Cortex-R5", {"--lockstep"}, &error)) << error;
    ASSERT_EQ(target_.connect(), 0);
    EXPECT_FALSE(FRC_State().sync_available);
    EXPECT_FALSE(FRC_SyncCoresMode());
    EXPECT_TRUE(FRC_CanRunPending());
    EXPECT_EQ(FRC_AdjustStatus(TCS_ID::fromPid(1), StatExecBreak), StatExecBreak);
}

}  // namespace
