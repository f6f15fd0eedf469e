// The freeze-mode coordinator on three in-memory cores (pids 1 to 3):
// halt-source bookkeeping, the status the front end is told, the end of a
// batch of status changes, push scopes, the foreign-break classification
// and the bounds of its lists.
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

namespace {

constexpr uint64_t kBreak = 0x100;
constexpr uint64_t kElsewhere = 0x200;

int32_t accept(int32_t* enabled_by_target) {
    *enabled_by_target = 1;
    return 1;
}

int disables = 0;
void disable(uint64_t zero) {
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
    bool individual = false;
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
// completed for it. A core frozen in a stop is told Running meanwhile.
TEST_F(FrcTest, AProgramLoadedAndNotRunYetIsToldReadyWhileTheOthersRun) {
    freeze_on();
    const struct {
        int line;
        int32_t status;
        int32_t told;
        bool incomplete;
    } rows[] = {
        {__LINE__, StatExecDone, StatExecDone, false},
        {__LINE__, StatHalted, StatRunning, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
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

// Whether the coordinator takes a resume over for the system calls.
TEST_F(FrcTest, AResumeWhileACallWaitsForTheFrontEndIsAbsorbed) {
    struct Row {
        int line;
        bool sync_cores;
        std::vector<std::string> sent;
    };
    const Row rows[] = {
        {__LINE__, false, {}},
        // The resumed core's status goes out, the waiting core's again.
        {__LINE__, true, {"status_change 2 -1", "status_change 1 -1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        restart(row.sync_cores);
        for (uint32_t pid : {2u, 3u}) set(pid, StatHalted);
        in_syscall(1, 3);
        FRC_State().halt_sources = ids({2});
        recorder.calls.clear();
        EXPECT_TRUE(FRC_DoesSysCall(ids({2})));
        EXPECT_TRUE(FRC_State().halt_sources.empty()) << "the resumed core is no source any more";
        EXPECT_TRUE(recorder.groups.empty()) << "the target does not run";
        EXPECT_EQ(recorder.callsStartingWith("status_change"), row.sent);
        EXPECT_EQ(process(1)->syscall_stage, 3u);
    }
}

// A target resume ends every call it found (served, cut short): the next
// resume of the target finds none waiting and runs, in both forms, and the
// core it resumes is not told of a call again.
TEST_F(FrcTest, AfterATargetResumeNoCoreCountsAsInItsCallAnyMore) {
    struct Row {
        int line;
        bool sync_cores;
        uint32_t stage;
    };
    const Row rows[] = {
        {__LINE__, false, 3},
        {__LINE__, true, 3},
        {__LINE__, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        restart(row.sync_cores);
        halt_all();
        calling(1, row.stage);
        FRC_AfterTargetResume();
        halt_all();
        recorder.calls.clear();
        EXPECT_FALSE(FRC_AnyCoreInSysCall());
        EXPECT_FALSE(FRC_DoesSysCall(ids({1}))) << "nothing waits: the resume goes on";
        EXPECT_EQ(process(1)->status->status, StatHalted);
        EXPECT_TRUE(recorder.callsStartingWith("status_change").empty());
    }
}

TEST_F(FrcTest, ACoreAtItsSystemCallBreakpointHasItsCallServicedBeforeTheResume) {
    freeze_on();
    for (uint32_t pid : {1u, 2u, 3u}) process(pid)->syscall_bp_address = 0x300;
    break_at(1, 0x300);
    set(1, StatHalted);
    break_at(2, kElsewhere);
    set(2, StatHalted);
    set(3, StatHalted);
    EXPECT_TRUE(FRC_DoesSysCall(ids({2})));
    EXPECT_EQ(recorder.syscalls, std::vector<std::string>{"1@768"});
    EXPECT_EQ(process(1)->status->status, StatSysCall);
    EXPECT_EQ(process(1)->status->saved_status, StatRunning);
    EXPECT_EQ(process(2)->status->status, StatHalted);
    EXPECT_EQ(FRC_State().handling_syscall, 0);
    EXPECT_FALSE(FRC_State().hold_async_status_push);
    // Looked at once: a second resume services nothing again.
    EXPECT_TRUE(FRC_DoesSysCall(ids({2})));
    EXPECT_EQ(recorder.syscalls.size(), 1u);
}

TEST_F(FrcTest, ACompletedCallOfAUserHaltedCoreRunsNothingUnlessTheFrontEndResumes) {
    struct Row {
        int line;
        bool front_end;
        bool handled;
        bool sync_cores;
        int pushes;  // of the core's status, when the coordinator reports it
    };
    const Row rows[] = {
        {__LINE__, false, true, false, 0},
        {__LINE__, true, false, false, 0},
        {__LINE__, false, true, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.pushes = 0;
        restart(row.sync_cores);
        halt_all();
        calling(1, 1);
        FRC_State().halt_sources = ids({1});
        FRC_State().halt_sources_from_user = ids({1});
        tcs_resume_in_progress = row.front_end;
        EXPECT_EQ(FRC_DoesSysCall(ids({1})), row.handled);
        EXPECT_EQ(FRC_State().halt_sources_from_user.empty(), row.front_end);
        EXPECT_EQ(FRC_State().halt_sources.empty(), row.front_end);
        EXPECT_EQ(server.pushes, row.pushes);
    }
}

TEST_F(FrcTest, TheSystemCallHandlingStaysOutOfTheWay) {
    freeze_on();
    in_syscall(1, 3);
    // Group form outside a front-end run request, pause, freeze mode off.
    EXPECT_FALSE(FRC_DoesSysCall(ids({1}), groups(), action(RC_ACTION_RESUME, {2})));
    FRC_State().halted_by_pause = true;
    EXPECT_FALSE(FRC_DoesSysCall(ids({2})));
    FRC_State().halted_by_pause = false;
    // A nested call only takes the cores out of the halt sources.
    FRC_State().handling_syscall = 1;
    calling(2, 1);
    FRC_State().halt_sources = ids({2});
    EXPECT_TRUE(FRC_DoesSysCall(ids({2})));
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(recorder.syscalls.empty());
    FRC_State().handling_syscall = 0;
    FRC_Shutdown(nullptr, false);
    EXPECT_FALSE(FRC_DoesSysCall(ids({2})));
}

// A target without a disable callback cannot leave freeze mode: the
// switch answers false and nothing changes, not even a call's stage.
TEST_F(FrcTest, SwitchingOffATargetThatCannotLeaveFreezeModeChangesNothing) {
    freeze_on();
    frc_state& s = FRC_State();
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
    FRC_Init(accept, disable);
    frc_state& s = FRC_State();
    ASSERT_TRUE(FRC_IsSyncModeOn());
    s.halt_sources = ids({2});
    s.target_halt_cause = ids({3});
    s.cores_to_be_halted_by_user = ids({1});
    break_at(2, kBreak);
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
    rc_group_request on{"pair", 9, RC_GROUP_SYNC_ON, 0, nullptr, 0, nullptr};
    rc_group_request off{"pair", 9, RC_GROUP_SYNC_OFF, 0, nullptr, 0, nullptr};
    rc_group_request unknown{"none", 5, RC_GROUP_SYNC_ON, 0, nullptr, 0, nullptr};
    EXPECT_EQ(rc_group_apply(list, &unknown), 0);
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
    rc_group_find(list, 9)->sync = 1;
    struct Row {
        int line;
        uint32_t type;
        std::vector<uint32_t> codes;
        dberr answer;
        bool paused;
    };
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
    EXPECT_STREQ(FRC_PauseTriggerGroupText(), "0x9");
    EXPECT_EQ(FRC_PauseRequest(nullptr, action(RC_ACTION_HALT, {9})), dberr_unimplemented);
}

// The items that tell the front end which core froze a thread.
TEST_F(FrcTest, ThreadEntitiesNameWhatFrozeThem) {
    struct Row {
        int line;
        std::vector<uint32_t> sources;
        bool paused;
        const char* frozen1;  // thread of core 1; null: no item
        const char* frozen2;
        const char* frozen3;
    };
    const Row rows[] = {
        {__LINE__, {}, false, nullptr, nullptr, nullptr},
        {__LINE__, {3}, false, "Core 2", "Core 2", nullptr},
        {__LINE__, {3, 1}, false, nullptr, "Core 2...", nullptr},
        {__LINE__, {}, true, "debugger", "debugger", "debugger"},
        {__LINE__, {2}, true, "debugger", "debugger", "debugger"},
    };
    freeze_on();
    halt_all();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State().halt_sources = ids({});
        for (uint32_t pid : row.sources) FRC_State().halt_sources.push_back(id(pid));
        FRC_State().halted_by_pause = row.paused;
        const char* want[] = {row.frozen1, row.frozen2, row.frozen3};
        for (uint32_t pid : {1u, 2u, 3u}) {
            SCOPED_TRACE(pid);
            TCS_ENTITY entity(id(pid), TCS_ID_INVALID, false, false);
            EXPECT_EQ(core(pid).frc_thread_entity_init(&entity), dberr_none);
            const char* text = nullptr;
            bool found = entity.getStringItem("THR_FrozenCausedBy", &text, nullptr, nullptr);
            if (!want[pid - 1]) {
                EXPECT_FALSE(found) << (text ? text : "");
            } else {
                ASSERT_TRUE(found);
                EXPECT_STREQ(text, want[pid - 1]);
            }
        }
    }
}

TEST_F(FrcTest, SyncCoresModeNamesTheCoresAndThePauseTrigger) {
    sync_cores_on();
    rc_group_list* list = groups();
    rc_group_find(list, 9)->sync = 1;
    halt_all();
    // Core 2, halted by the user, holds the paused target.
    FRC_State().halt_sources = ids({2});
    FRC_State().halt_sources_from_user = ids({2});
    FRC_State().halted_by_pause = true;
    struct Row {
        int line;
        uint32_t pid;
        const char* name;
        uint64_t trigger;
    };
    const Row rows[] = {
        {__LINE__, 1, "Core 0", 0},
        {__LINE__, 2, "Core 1", 9},
        {__LINE__, 3, "Core 2", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TCS_ENTITY entity(id(row.pid), TCS_ID_INVALID, false, false);
        EXPECT_EQ(core(row.pid).frc_thread_entity_init(&entity), dberr_none);
        const char* text = nullptr;
        ASSERT_TRUE(entity.getStringItem("THR_VisibleName", &text, nullptr, nullptr));
        EXPECT_STREQ(text, row.name);
        ASSERT_TRUE(entity.getStringItem("THR_SyncRCGroupsInclude", &text, nullptr, nullptr));
        EXPECT_STREQ(text, "0x9");
        uint64_t trigger = 1;
        ASSERT_TRUE(entity.getUint64Item("THR_PauseTriggerForGroup", &trigger, 1, 1));
        EXPECT_EQ(trigger, row.trigger);
        EXPECT_FALSE(entity.getStringItem("THR_FrozenCausedBy", &text, nullptr, nullptr));
    }
    // A core whose exit holds the target is its pause trigger too.
    FRC_State().halted_by_pause = false;
    FRC_State().halt_sources = ids({3});
    FRC_State().halt_sources_from_user.clear();
    set(3, StatExited);
    TCS_ENTITY exited(id(3), TCS_ID_INVALID, false, false);
    EXPECT_EQ(core(3).frc_thread_entity_init(&exited), dberr_none);
    uint64_t trigger = 0;
    ASSERT_TRUE(exited.getUint64Item("THR_PauseTriggerForGroup", &trigger, 0, 0));
    EXPECT_EQ(trigger, 9u);
    TCS_ENTITY cpu(TCS_ID(2, TCS_ENTITY_TYPE_CPU, 0, false), TCS_ID_INVALID, false, false);
    EXPECT_EQ(server.add_cpu_run_control_properties(&core(2), &cpu), dberr_none);
    const char* text = nullptr;
    ASSERT_TRUE(cpu.getStringItem("CPU_SyncRCGroupsInclude", &text, nullptr, nullptr));
    EXPECT_STREQ(text, "0x9");
}

// The server entity's run-control items by configuration.
TEST_F(FrcTest, TheServerEntitySaysWhatTheRunControlCanDo) {
    struct Row {
        int line;
        bool sync_cores_option;
        bool one_core;
        bool freeze;
        bool sync_cores_mode;
        std::vector<std::pair<const char*, bool>> bools;  // absent: not listed
        bool pause_item;
    };
    const std::vector<std::pair<const char*, bool>> only_supervisor = {{"RMT_HWBPIsForSupervisor", false}};
    const Row rows[] = {
        {__LINE__, true, true, true, false, only_supervisor, false},
        {__LINE__, false, false, true, false, only_supervisor, false},
        {__LINE__, true, false, false, false,
         {{"RMT_HWBPIsForSupervisor", false},
          {"RMT_SupportsSyncDebugHalt", false},
          {"RMT_SupportsPhysicalAddressForSWBP", false},
          {"RMT_NoGroupBpSupport", true},
          {"RMT_SupportsSyncrcGroupInfo", false}},
         false},
        {__LINE__, true, false, true, true,
         {{"RMT_SupportsSyncDebugHalt", true},
          {"RMT_DefaultEnablesSyncDebugHalt", true},
          {"RMT_SupportsSyncDebugHaltToggle", true},
          {"RMT_SupportsAnyTaskSWBP", true},
          {"RMT_SupportsAnyTaskHWBP", true},
          {"RMT_SupportsPhysicalAddressForSWBP", true},
          {"RMT_SupportsSyncrcGroupInfo", true}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State() = frc_state{};
        tcs_push_gate = nullptr;
        if (row.sync_cores_mode) {
            sync_cores_on();
        } else if (row.freeze) {
            freeze_on();
        }
        server.sync_cores = row.sync_cores_option;
        core(2).disabled = row.one_core;
        core(3).disabled = row.one_core;
        TCS_ENTITY entity(TCS_ID(1, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
        EXPECT_EQ(server.add_run_control_properties(&entity), dberr_none);
        if (row.bools.size() == 1) {
            EXPECT_EQ(entity.getItemCount(), 1u);
        }
        for (const auto& [name, value] : row.bools) {
            SCOPED_TRACE(name);
            bool got = !value;
            ASSERT_TRUE(entity.getBoolItem(name, &got, !value, !value));
            EXPECT_EQ(got, value);
        }
        uint64_t trigger = 0;
        EXPECT_EQ(entity.getUint64Item("RMT_PauseTriggerForGroup", &trigger, 0, 0), row.pause_item);
        EXPECT_EQ(tcs_push_gate != nullptr, row.sync_cores_mode) << "the push-now test comes with sync-cores mode";
        core(2).disabled = false;
        core(3).disabled = false;
    }
}

// The coordinator's log: a core list's text names the ids in their order
// ("[" ... "]", comma-separated), however long the list; a line of any
// length is logged whole on the "FRC" channel.
TEST(FrcLog, ListTextsAndLinesOfAnyLengthAreLoggedWhole) {
    ORVEL_SetLogSize(1 << 20);
    ORVEL_Log log = ORVEL_GetThreadLog();
    ASSERT_NE(log, nullptr);
    auto newest_frc_text = [&] {
        const RNEImage image = read_image(snapshot(log));
        for (const RNERecord& r : image.records) {
            if (r.name == "FRC") return r.text;
        }
        return std::string("(none)");
    };
    std::vector<uint64_t> many;
    for (uint64_t i = 0; i < 40; ++i) many.push_back(1000000000000000ull + i);
    for (const std::vector<uint64_t>& numbers :
         {std::vector<uint64_t>{}, std::vector<uint64_t>{1}, std::vector<uint64_t>{2, 1}, many}) {
        frc_core_list list;
        std::string expected = "[";
        for (uint64_t n : numbers) {
            list.push_back(TCS_ID(n, TCS_ENTITY_TYPE_THREAD, 0, false));
            expected += (expected.size() > 1 ? "," : "") + std::to_string(n);
        }
        expected += "]";
        SCOPED_TRACE(expected);
        char* text = FRC_ListText(list);
        EXPECT_STREQ(text, expected.c_str());
        gen_free_hook(text);
        FRC_Log("list %s", FRC_LIST(list));
        EXPECT_EQ(newest_frc_text(), "list " + expected);
    }
    const std::string wide(3000, 'x');
    FRC_Log("%s-%d", wide.c_str(), 7);
    EXPECT_EQ(newest_frc_text(), wide + "-7");
    FRC_Log("short %d", 5);
    EXPECT_EQ(newest_frc_text(), "short 5");
}

}  // namespace
