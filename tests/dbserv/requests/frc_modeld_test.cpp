// Freeze-mode run control on a lock-step target: modeld-sim couples its
// cores (a run or halt of one runs or halts all, a breakpoint on one stops
// all), and the server, connected with switch 67, switches the coordinator
// on: breakpoint stops, system calls served before the target goes on,
// steps queued while it is held, switching freeze mode, pause, and the
// run-control items of the entities. The front end is stood in for by the ports: what the host link
// would send (one status per core) and push (the entity-change flush) is
// recorded. The coordinator's group resume takes the request layer's
// group-action path, which the back end sends to the first core alone for
// cores that run in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "request_ports.h"
#include "simbridge_test_support.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/tcs_xtra.h"

namespace {

using simbridge_test::Target;


// The host link and the group-action request as the coordinator sees
// them.
class FrontEndPorts : public RefusingHostPort, public dbreq_core_port {
public:
    bool has_status_poller() override { return true; }
    void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override {
        sent.emplace_back(pid, xtra.which);
    }
    void notify_entity_changed_slow(const TCS_ID& id) override { queued.push_back(id); }
    void notify_entity_changed_now(const TCS_ID& id) override { queued.push_back(id); }
    void flush_entity_changes() override { ++pushes; }
    bool front_end_supports_async_status() override { return async_front_end; }
    dbreq_result apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) override {
        ++group_actions;
        return dbreq_core_port::apply_group_action_to_pid(pid, action);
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
    bool async_front_end = false;
};

class FreezeModeTest : public ::testing::Test {
protected:
    void TearDown() override {
        target_.stop();
        InstallRefusingPorts();
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        FRC_State() = frc_state{};
        tcs_push_gate = nullptr;
        rc_group_sync_hook = nullptr;
        ResetSyscallService();
        EXPECT_EQ(cadi_lock_depth(), 0);
    }

    // A lock-step target of `cores` R5 cores, each with the ARM program,
    // connected with freeze mode on and past the front end's setup script.
    void start(int cores) {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
        ports_.install(&env_, &env_);
        env_.install_group_hooks();
        g_debug_switches[SW_ASYNC_STATUS] = 1;
        std::string names = "ARM_Cortex-R5";
        for (int i = 1; i < cores; ++i) names += ",ARM_Cortex-R5";
        std::string error;
        ASSERT_TRUE(target_.start(names, {"--lockstep"}, &error)) << error;
        // As the command line and the front end's capabilities set it up.
        target_.server()->sync_cores = sync_cores_;
        env_.async_front_end = sync_cores_;
        ASSERT_EQ(target_.connect(), dberr_none) << (GetServerMessages() ? GetServerMessages() : "");
        g_dbserv->async_status = true;
        g_dbserv->begin_setup_script(TCS_ID_INVALID);
        g_dbserv->end_setup_script(TCS_ID_INVALID);
        count_ = static_cast<uint32_t>(cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) ASSERT_TRUE(target_.load(core(pid), program()));
    }
    const ElfImage& program() { return *image_; }
    // As start, with the program that stops at its system-call entry on
    // every core and the system-call breakpoint planted.
    void start_syscall(int cores) {
        image_ = &simbridge_test::arm_syscall_program();
        g_debug_switches[SW_ASYNC_SYSCALL_SERVICING] = 1;
        start(cores);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            core(pid)->process->syscall_bp_address = program().symbol("syscall_entry");
            ASSERT_EQ(SetSyscallBreakpoint(core(pid)), dbreq_result::success);
        }
    }
    // Where the system-call program spins for good.
    uint64_t spin() { return program().symbol("call_exit") + 12; }
    uint64_t result(uint32_t n) {
        uint8_t bytes[4] = {};
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', program().symbol("results") + n * 4, 1, 4, bytes, 0),
                  dbreq_result::success);
        return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint64_t{bytes[3]} << 24);
    }
    // The server's poll until the core reports the status (bounded).
    bool poll_until(uint32_t pid, int32_t status) {
        for (int i = 0; i < 200; ++i) {
            g_dbserv->poll();
            if (core(pid)->process->status->status == status) return true;
            target_.wait_halted(core(pid), 10);
        }
        return false;
    }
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
        ASSERT_EQ(SetBreakpoint(breaking, 0, program().symbol("add_three"), 0, 0, 0, nullptr), dbreq_result::success);
        for (uint32_t pid = 1; pid <= count_; ++pid) {
            SCOPED_TRACE(pid);
            ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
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

    RequestPorts ports_;
    FrontEndPorts env_;
    Target target_;
    uint32_t count_ = 0;
    bool sync_cores_ = false;  // the option "synccores" with a front end that takes it
    const ElfImage* image_ = &simbridge_test::arm_program();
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
