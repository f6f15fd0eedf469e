// What the freeze-mode tests on a lock-step target share: modeld-sim
// couples its cores (a run or halt of one runs or halts all, a breakpoint
// on one stops all), and the server, connected with switch 67, switches
// the coordinator on. The front end is stood in for by the ports: what the
// host link would send (one status per core) and push (the entity-change
// flush) is recorded. The coordinator's group resume takes the request
// layer's group-action path, which the back end sends to the first core
// alone for cores that run in step.
#pragma once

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

namespace frc_modeld_test {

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

}  // namespace frc_modeld_test
