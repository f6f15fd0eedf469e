// Run-control requests on in-memory cores, seen from the front end's
// side: which status changes and pushes a hardware reset and an attach
// send, a core found running although it was reported stopped, the exit
// found while a status is asked, and the stop at a hardware system-call
// breakpoint that gives way to a software one.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "fake_request_cores.h"
#include "request_ports.h"

namespace {

constexpr uint64_t kSyscallEntry = 0x100;

// A core that halts when told, whose stop the back end classifies as
// stop_status (when set), and that places hardware breakpoints.
class StopCpu : public FakeCpu {
public:
    int32_t stop_status = -1;
    uint64_t stop_data = 0;  // the stop's first status word, with stop_status
    std::set<uint32_t> hw_breakpoints;
    uint32_t next_hw_id = 7;
    // How many more looks at the core find it running; it stops right
    // after the last of them.
    int32_t running_looks = 0;
    bool halt_source = false;

    int32_t is_halted() override {
        if (running_looks > 0) {
            --running_looks;
            if (running_looks == 0) halted = 1;
            return 0;
        }
        return FakeCpu::is_halted();
    }
    bool is_halt_source() override { return halt_source; }

    dberr target_halt() override {
        const dberr answer = FakeCpu::target_halt();
        if (answer == dberr_none) halted = 1;
        return answer;
    }
    dberr target_reset(int32_t mode) override {
        const dberr answer = FakeCpu::target_reset(mode);
        if (answer == dberr_none) halted = mode == 1 ? 0 : 1;  // 1: reset and run
        return answer;
    }
    dberr fixup_after_stop(int32_t) override {
        if (stop_status >= 0) {
            SetProcessStatus(process, stop_status);
            process->status->status_data[0] = stop_data;
        }
        return dberr_none;
    }
    dberr hw_breakpoint_set(uint32_t* id, const dbhw_bp_request&) override {
        *id = next_hw_id++;
        hw_breakpoints.insert(*id);
        return dberr_none;
    }
    dberr hw_breakpoint_remove(uint32_t id) override { return hw_breakpoints.erase(id) ? dberr_none : dberr_failure; }
};

class StopServer : public FakeServer {
public:
    dbcpu* create_cpu(const char*) override { return new StopCpu; }
};

// What reaches the front end: status changes and pushes, in order, each
// push with the target calls core 1 had seen by then.
class RecordingHost : public RefusingHostPort {
public:
    std::vector<std::string> sent;
    // Called from inside each status change's send, before it has gone.
    std::function<void(uint32_t pid, int32_t status)> while_sending;
    void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override {
        if (while_sending) while_sending(pid, xtra.which);
        sent.push_back("status " + std::to_string(pid) + " " + std::to_string(xtra.which));
    }
    void flush_entity_changes() override {
        std::string calls;
        if (dbcpu* core = FindCoreByPid(1)) {
            for (const std::string& call : static_cast<FakeCpu*>(core)->target_calls) calls += " " + call;
        }
        sent.push_back("push" + calls);
    }
    // The cores whose running status the poller was told is stale.
    std::vector<uint32_t> forgotten;
    void forget_kept_core_status(uint32_t pid) override { forgotten.push_back(pid); }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& s : sent) n += s.rfind(prefix, 0) == 0;
        return n;
    }
};

class RunFakeTest : public ::testing::Test {
protected:
    RunFakeTest() {
        make_request_cores(server);
        requests.install(&host);
        server.async_status = true;
        g_debug_switches[SW_ASYNC_STATUS] = 1;
    }
    ~RunFakeTest() override {
        g_debug_switches[SW_ASYNC_STATUS] = 0;
        g_debug_switches[SW_1792A] = 0;
        ClearHardwareBreakGroups();
        FRC_State() = frc_state{};
        env.fake.install();
        g_dbserv = nullptr;
    }
    StopCpu& core(uint32_t pid) { return *static_cast<StopCpu*>(FindCoreByPid(pid)); }
    int32_t status(uint32_t pid) { return core(pid).process->status->status; }

    ScopedPorts env;
    RequestPorts requests;
    RecordingHost host;
    StopServer server;
};

// The status poller answers a watched core's status checks from the
// running status it read last: every stop the server makes or finds
// itself tells it that status is stale, and only such a stop does.
TEST_F(RunFakeTest, AStopTheServerMakesOrFindsLeavesNoRunningStatusKeptForTheCore) {
    struct Row {
        int line;
        const char* what;
        std::function<void()> request;
        int32_t after;
        bool forgotten;
    };
    dbreq_status_data data{};
    const Row rows[] = {
        {__LINE__, "halt", [] { EXPECT_EQ(HaltProcess(1, 0), dbreq_result::success); }, StatHalted, true},
        {__LINE__, "a stop found by a status check",
         [&] {
             core(1).halted = 1;
             core(1).stop_status = StatExecBreak;
             EXPECT_EQ(CheckStatus(1, data), StatExecBreak);
         },
         StatExecBreak, true},
        {__LINE__, "terminate", [] { EXPECT_EQ(TerminateProcess(1), dbreq_result::success); }, StatTerminated, true},
        {__LINE__, "reset", [] { EXPECT_EQ(DB_HardwareReset(1, 0), dbreq_result::success); }, StatHalted, true},
        {__LINE__, "reset and halt", [] { EXPECT_EQ(DB_HardwareReset(1, 2), dbreq_result::success); }, StatHalted,
         true},
        {__LINE__, "reset and run", [] { EXPECT_EQ(DB_HardwareReset(1, 1), dbreq_result::success); }, StatRunning,
         false},
        {__LINE__, "a status check of a core that runs on", [&] { EXPECT_EQ(CheckStatus(1, data), StatRunning); },
         StatRunning, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.what);
        SetProcessStatus(core(1).process, StatRunning);
        core(1).halted = 0;
        core(1).stop_status = -1;
        host.forgotten.clear();
        row.request();
        EXPECT_EQ(status(1), row.after);
        EXPECT_EQ(host.forgotten, row.forgotten ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
}

// One push, after the reset: the front end sees the status the reset left.
TEST_F(RunFakeTest, AHardwareResetPushesOnceAfterTheReset) {
    struct Row {
        int line;
        int32_t action;
        dbreq_result answer;
        int32_t status;  // the core's afterwards
        const char* push;
    };
    const Row rows[] = {
        {__LINE__, 0, dbreq_result::success, StatHalted, "push reset 0"},
        {__LINE__, 1, dbreq_result::success, StatRunning, "push reset 1"},
        {__LINE__, 2, dbreq_result::success, StatHalted, "push reset 0"},
        {__LINE__, 3, dbreq_result::failure, StatExecDone, "push"},  // nothing but the label
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SetProcessStatus(core(1).process, StatExecDone);
        core(1).target_calls.clear();
        host.sent.clear();
        EXPECT_EQ(DB_HardwareReset(1, row.action), row.answer);
        EXPECT_EQ(status(1), row.status);
        std::vector<std::string> pushes;
        for (const std::string& sent : host.sent) {
            if (sent.rfind("push", 0) == 0) pushes.push_back(sent);
        }
        EXPECT_EQ(pushes, (std::vector<std::string>{row.push}));
    }
}

// A reset of one core leaves the end of another core's program: its status
// stays its end (its halted core is no news of it) and is not sent again,
// while a core that merely stopped takes what the reset's look finds.
TEST_F(RunFakeTest, AResetOfOneCoreLeavesAnotherCoresEnd) {
    struct Row {
        int line;
        int32_t before;  // core 2's
        int32_t after;
    };
    const Row rows[] = {
        {__LINE__, StatExited, StatExited},
        {__LINE__, StatTerminated, StatTerminated},
        {__LINE__, StatExecDone, StatExecDone},
        {__LINE__, StatExecBreak, StatHalted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SetProcessStatus(core(1).process, StatExecDone);
        SetProcessStatus(core(2).process, row.before);
        core(2).halted = 1;
        host.sent.clear();
        EXPECT_EQ(DB_HardwareReset(1, 0), dbreq_result::success);
        EXPECT_EQ(status(1), StatHalted);
        EXPECT_EQ(status(2), row.after);
        EXPECT_EQ(host.count("status 2 "), row.before == row.after ? 0u : 1u);
    }
}

// An attach halts the core when asked; outside freeze mode it always
// reports the core's status and pushes, in freeze mode only when the
// status changed.
TEST_F(RunFakeTest, AttachReportsTheStatusUnlessFreezeModeSawNoChange) {
    struct Row {
        int line;
        int32_t halt;
        bool freeze;
        int32_t before;
        bool running;  // the core runs at the attach
        int32_t after;
        bool reported;  // a status change for the core and a push
    };
    const Row rows[] = {
        {__LINE__, 0, false, StatHalted, false, StatHalted, true},
        {__LINE__, 0, false, StatRunning, true, StatRunning, true},
        {__LINE__, 1, false, StatRunning, true, StatHalted, true},
        {__LINE__, 0, true, StatHalted, false, StatHalted, false},
        {__LINE__, 1, true, StatRunning, true, StatHalted, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State().sync_mode_on = row.freeze;
        SetProcessStatus(core(1).process, row.before);
        core(1).halted = row.running ? 0 : 1;
        core(1).halt_calls = 0;
        host.sent.clear();
        EXPECT_EQ(AttachProcess(1, row.halt), dbreq_result::success);
        EXPECT_EQ(status(1), row.after);
        EXPECT_EQ(core(1).halt_calls, row.halt && row.running ? 1 : 0);
        const std::string change = "status 1 " + std::to_string(row.after);
        EXPECT_EQ(host.count(change) > 0, row.reported);
        EXPECT_EQ(host.count("push") > 0, row.reported);
        EXPECT_EQ(host.count("status 1 " + std::to_string(row.before)) > 0 && row.before != row.after,
                  false)
            << "no report of the status before the attach";
    }
}

// A core reported stopped that runs after all is halted, and its stop is
// analysed as a fresh one: here the breakpoint it stopped at.
TEST_F(RunFakeTest, ACoreFoundRunningIsHaltedAndItsStopAnalysed) {
    SetProcessStatus(core(1).process, StatHalted);
    core(1).halted = 0;
    core(1).stop_status = StatExecBreak;
    dbreq_status_data data{};
    EXPECT_EQ(CheckStatus(1, data), StatExecBreak);
    EXPECT_EQ(core(1).halt_calls, 1);
}

// In freeze mode, while one core runs and another is stopped, a look at
// the running core's status looks at every core again; when that finds
// the core's program ended, the front end hears the exit with its own
// status word, never what the core's last system call left there.
TEST_F(RunFakeTest, AnExitFoundWhileTheStatusIsAskedIsToldWithItsExitStatus) {
    FRC_State().sync_available = true;
    FRC_State().sync_mode_on = true;
    for (uint32_t pid : {1u, 2u, 3u}) {
        core(pid).halt_source = true;
        SetProcessStatus(core(pid).process, StatHalted);
    }
    StopCpu& c = core(1);
    SetProcessStatus(c.process, StatRunning);
    c.process->status->status_data[0] = 0x5251d0f0;  // left by the front end's last call
    c.halted = 0;
    c.running_looks = 1;  // stops right after the first look
    c.stop_status = StatExited;
    c.stop_data = 3;
    dbreq_status_data data{};
    EXPECT_EQ(CheckStatus(1, data), StatExited);
    EXPECT_EQ(data[0], 3u) << "the exit status";
}

// A step of a core whose program has ended leaves the core alone: the
// answer is the end with its exit status, nothing is pushed and the core
// is not touched (its exit call is not served again), alone or in freeze
// mode. The older protocol refuses the step, as it refuses any run of an
// ended program.
TEST_F(RunFakeTest, AStepOfACoreWhoseProgramEndedAnswersItsEnd) {
    struct Row {
        int line;
        bool entity_protocol;
        bool freeze;
        int32_t answer;
    };
    const Row rows[] = {
        {__LINE__, true, false, StatExited},
        {__LINE__, true, true, StatExited},
        {__LINE__, false, false, StatFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.entity_protocol = row.entity_protocol;
        FRC_State().sync_available = row.freeze;
        FRC_State().sync_mode_on = row.freeze;
        for (uint32_t pid : {1u, 2u, 3u}) {
            core(pid).halt_source = row.freeze;
            SetProcessStatus(core(pid).process, pid == 1 ? StatExited : StatHalted);
        }
        StopCpu& c = core(1);
        c.set_reg("pc", kSyscallEntry);
        c.process->syscall_bp_address = kSyscallEntry;
        c.process->status->status_data[0] = 3;
        c.target_calls.clear();
        host.sent.clear();
        dbreq_status_data data{};
        EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), row.answer);
        if (row.answer == StatExited) {
            EXPECT_EQ(data[0], 3u) << "the exit status";
            EXPECT_TRUE(host.sent.empty()) << host.sent.front();
        }
        EXPECT_EQ(status(1), StatExited);
        EXPECT_EQ(c.reg("pc"), kSyscallEntry);
        EXPECT_TRUE(c.target_calls.empty()) << c.target_calls.front();
    }
}

// A stop at the hardware system-call breakpoint (-hwbpsc) serves the call;
// with switch 1792A on, the hardware breakpoint gives way to a software
// one at the same address.
TEST_F(RunFakeTest, AStopAtTheHardwareSystemCallBreakpoint) {
    struct Row {
        int line;
        bool replace;
        bool hardware_after;
        bool software_after;
    };
    const Row rows[] = {
        {__LINE__, false, true, false},
        {__LINE__, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_debug_switches[SW_1792A] = row.replace ? 1 : 0;
        server.hw_syscall_breakpoint = 1;
        StopCpu& c = core(1);
        c.process->syscall_bp_address = kSyscallEntry;
        ASSERT_EQ(SetSyscallBreakpoint(&c), dbreq_result::success);
        ASSERT_EQ(c.hw_breakpoints.size(), 1u);
        EXPECT_EQ(c.hw_syscall_breakpoint, *c.hw_breakpoints.begin());

        SetProcessStatus(c.process, StatRunning);
        c.halted = 1;
        c.stop_status = StatHardBreak;
        c.set_reg("pc", kSyscallEntry);
        dbreq_status_data data{};
        CheckStatus(1, data);
        EXPECT_EQ(c.hw_breakpoints.empty(), !row.hardware_after);
        dbswbp_entry* entry = nullptr;
        const bool software = c.swbp_find(c.default_code_space(), kSyscallEntry, &entry) == dberr_none && entry &&
                              entry->refcount > 0;
        EXPECT_EQ(software, row.software_after);
        EXPECT_EQ(server.hw_syscall_breakpoint, 1u) << "the setting is back";

        // Clean slate for the next row.
        if (software) static_cast<void>(RemoveBreakpoint(1, 0, kSyscallEntry, 0));
        c.hw_breakpoints.clear();
        SetProcessStatus(c.process, StatHalted);
    }
}

// A status change asked for while another is being sent (what sending it
// looks at may report another core) goes out after it, never dropped:
// a front end that follows the pushes would otherwise wait for ever. One
// asked for twice while it waits goes out once; different ones all go.
TEST_F(RunFakeTest, AStatusChangeAskedForDuringAnotherIsSentAfterIt) {
    const auto plain = [](uint32_t pid, int32_t status) { SendStatusChange(pid, status); };
    const auto with_xtra = [](uint32_t pid, int32_t status) {
        TCS_XTRA xtra{};
        tcs_xtra_init(&xtra);
        xtra.which = static_cast<TCS_STATUS_CODE>(status);
        SendAStatusChangeWithXtra(pid, &xtra);
    };
    using Send = std::function<void(uint32_t, int32_t)>;
    struct Row {
        int line;
        Send outer;
        int32_t status;  // core 1's
        Send inner;
        std::vector<int32_t> asked;  // by the send of core 1, for core 2
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {__LINE__, plain, StatHalted, plain, {StatHalted}, {"status 1 4", "status 2 4", "status 3 4"}},
        {__LINE__, plain, StatHalted, with_xtra, {StatExecBreak}, {"status 1 4", "status 2 1", "status 3 1"}},
        {__LINE__, with_xtra, StatExecBreak, plain, {StatHalted}, {"status 1 1", "status 2 4", "status 3 4"}},
        {__LINE__, with_xtra, StatExecBreak, with_xtra, {StatExecBreak}, {"status 1 1", "status 2 1", "status 3 1"}},
        {__LINE__, plain, StatHalted, plain, {StatHalted, StatHalted}, {"status 1 4", "status 2 4", "status 3 4"}},
        {__LINE__, plain, StatHalted, with_xtra, {StatHalted, StatExecBreak},
         {"status 1 4", "status 2 4", "status 2 1", "status 3 4"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        host.sent.clear();
        // Sending core 1 asks for core 2 (as the row says), and sending
        // core 2 for core 3 (once, with the status of core 2's first).
        host.while_sending = [&row](uint32_t pid, int32_t) {
            if (pid == 1) {
                for (int32_t status : row.asked) row.inner(2, status);
            } else if (pid == 2) {
                row.inner(3, row.asked.front());
                row.inner(3, row.asked.front());
            }
        };
        row.outer(1, row.status);
        host.while_sending = nullptr;
        std::vector<std::string> changes;
        for (const std::string& sent : host.sent) {
            if (sent.rfind("status", 0) == 0) changes.push_back(sent);
        }
        EXPECT_EQ(changes, row.want);
    }
}

}  // namespace
