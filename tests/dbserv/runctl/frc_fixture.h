// What the tests of the freeze-mode coordinator share: three in-memory
// cores (pids 1 to 3) on a server that supports synchronous run control,
// a recorder of what the coordinator asks of the host link, the group
// actions and the request layer, and helpers that set the cores' statuses.
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/irc.h"
#include "fake_ports.h"
#include "orvel_test_util.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace frc_test {

inline constexpr uint64_t kBreak = 0x100;
inline constexpr uint64_t kElsewhere = 0x200;

inline int32_t accept(int32_t* enabled_by_target) {
    *enabled_by_target = 1;
    return 1;
}

inline int disables = 0;
inline void disable(uint64_t zero) {
    EXPECT_EQ(zero, 0u);
    ++disables;
}

// What the coordinator asks of the host link, the group actions and the
// request layer.
class Recorder : public FakePorts {
public:
    void flush_entity_changes() override { ++pushes; }
    dbreq_result run_temporary_group(const TCS_ID*, uint32_t count, uint32_t type, const rc_group_action*) override {
        groups.push_back(std::to_string(type) + "/" + std::to_string(count));
        return dbreq_result::success;
    }
    // "pid@address type flags"; the step passes straight through the
    // coordinator, and a step it asks for meanwhile is not queued.
    int32_t request_single_step(uint32_t pid, uint64_t address, uint64_t*, int32_t type, uint32_t flags) override {
        EXPECT_FALSE(FRC_IsSyncModeOn());
        steps.push_back(std::to_string(pid) + "@" + std::to_string(address) + " " + std::to_string(type) + " " +
                        std::to_string(flags));
        EXPECT_TRUE(FRC_QueueSingleStep(TCS_ID::fromPid(pid), address, type, flags));
        return StatStepped;
    }
    // Halts every core, as a lock-step target does.
    dbreq_result request_halt(uint32_t pid) override {
        halts.push_back(pid);
        for (dbprocess* p = GetProcessList(); p; p = p->next) SetProcessStatus(p, StatHalted);
        return dbreq_result::success;
    }
    // The call waits for the front end.
    void handle_target_syscall(dbprocess* process, uint64_t pc) override {
        syscalls.push_back(std::to_string(process->pid) + "@" + std::to_string(pc));
        process->in_syscall = 1;
        process->syscall_stage = 3;
    }
    dbreq_result copy_syscall_breakpoint(dbcpu* core) override {
        copies.push_back(core->process->pid);
        return dbreq_result::success;
    }
    int pushes = 0;
    std::vector<std::string> groups;  // "type/count of listed cores"
    std::vector<std::string> steps;
    std::vector<uint32_t> halts;
    std::vector<std::string> syscalls;
    std::vector<uint32_t> copies;
};

// A server that supports synchronous run control, as the model-daemon
// back end does with switch 67 on.
class SyncServer : public FakeServer {
public:
    bool sync_run_control_supported() override { return true; }
    bool supports_individual_run_control() override { return individual; }
    bool set_individual_run_control(bool) override { return individual; }
    // A batch that sends is a push of what the cores' stops changed.
    dbreq_result process_status_changes(bool send, bool, const dbserv_pending_statuses&) override {
        if (send) ++pushes;
        return dbreq_result::success;
    }
    // A daemon that runs every core it does not hold with a run of one.
    bool runs_cores_together() override { return together; }
    bool individual = false;
    bool together = false;
    int pushes = 0;
};

class FrcTest : public ::testing::Test {
protected:
    FrcTest() {
        server.name = "sim";
        server.cpu_names = {"a", "b", "c"};
        EXPECT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        // As on the model-daemon target, whose freeze mode comes with the
        // stops of all cores collected at once.
        server.coherent_probe_status = true;
        recorder.install();
        for (dbcpu* c = server.core_list; c; c = c->next) PrepareBreakpointCore(c);
    }
    ~FrcTest() override {
        IRC_Reset();
        FRC_State() = frc_state{};
        tcs_resume_in_progress = false;
        tcs_push_gate = nullptr;
        rc_group_sync_hook = nullptr;
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        rc_group_list_free(server.rc_groups);
        server.rc_groups = nullptr;
        env.fake.install();
        g_dbserv = nullptr;
    }
    void freeze_on() { FRC_Init(accept, nullptr); }
    // Freeze mode with everything that sync-cores mode needs.
    void sync_cores_on() {
        freeze_on();
        g_debug_switches[SW_ASYNC_STATUS] = 1;
        server.sync_cores = true;
        recorder.front_end_async_status = true;
        ASSERT_TRUE(FRC_SyncCoresMode());
    }
    // A registry with the group "pair" (code 9) of cores 3 and 1.
    rc_group_list* groups() {
        if (!server.rc_groups) {
            server.rc_groups = rc_group_list_new();
            const int32_t members[] = {3, 1};
            rc_group_request create{"pair", 9, RC_GROUP_CREATE, 2, members, 0, nullptr};
            EXPECT_EQ(rc_group_apply(server.rc_groups, &create), 1);
        }
        return server.rc_groups;
    }
    // An action of the type on the codes; freed by the fixture.
    rc_group_action* action(uint32_t type, std::vector<uint32_t> codes) {
        rc_group_action* made =
            rc_group_action_new(type, rc_group_codes{static_cast<uint32_t>(codes.size()), codes.data(), 0, nullptr},
                                0, 0, rc_group_codes{});
        actions_.emplace_back(made, rc_group_action_free);
        return made;
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const frc_step_request& r : FRC_State().pending_steps) {
            out.push_back(std::to_string(r.core.getNumber()) + "@" + std::to_string(r.address));
        }
        return out;
    }
    // The coordinator afresh, in sync-cores mode or in freeze mode alone.
    void restart(bool sync_cores) {
        FRC_State() = frc_state{};
        if (sync_cores) {
            sync_cores_on();
        } else {
            freeze_on();
        }
    }
    // The pid's program is in a call at the stage; its status stays.
    void calling(uint32_t pid, uint32_t stage) {
        process(pid)->in_syscall = 1;
        process(pid)->syscall_stage = stage;
    }
    void in_syscall(uint32_t pid, uint32_t stage) {
        calling(pid, stage);
        set(pid, StatSysCall);
    }
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    dbprocess* process(uint32_t pid) { return core(pid).process; }
    void set(uint32_t pid, int32_t status) { SetProcessStatus(process(pid), status); }
    void halt_all() {
        for (uint32_t pid : {1u, 2u, 3u}) set(pid, StatHalted);
    }
    // The core stops at an execution break at the address.
    void break_at(uint32_t pid, uint64_t pc) {
        ASSERT_EQ(core(pid).register_write_infint("pc", infint(pc)), dberr_none);
        set(pid, StatExecBreak);
    }
    static TCS_ID id(uint32_t pid) { return TCS_ID::fromPid(pid); }
    // The host-link calls that mark the cores' entities changed.
    static std::vector<std::string> entity_changes(std::initializer_list<uint32_t> pids) {
        std::vector<std::string> out;
        for (uint32_t pid : pids) {
            out.push_back("notify_entity_changed_slow " + std::to_string(id(pid).getType()) + ":" +
                          std::to_string(pid));
        }
        return out;
    }
    static std::vector<TCS_ID> ids(std::initializer_list<uint32_t> pids) {
        std::vector<TCS_ID> out;
        for (uint32_t pid : pids) out.push_back(id(pid));
        return out;
    }

    ScopedPorts env;
    Recorder recorder;
    SyncServer server;
    std::vector<std::unique_ptr<rc_group_action, void (*)(rc_group_action*)>> actions_;
};

}  // namespace frc_test
