// The system-call service and the group actions on in-memory cores: the
// calls the server serves and those it hands to the front end, failed
// register reads, completions (interrupted, failing, waiting stop, queued
// under coherent status), the run-mode label, breakpoint triggers, group
// actions on one core and temporary groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "fake_request_cores.h"
#include "request_ports.h"
#include "syscall_arch.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"
#include "tcserv/tcs_xtra.h"

namespace {

// The cores' pcs stand at kEntry when a test begins, and kBreak is far enough away that planting a
// breakpoint there leaves the entry's own bytes alone.
constexpr uint64_t kEntry = 0x300;
constexpr uint64_t kBreak = 0x100;
// These bytes are copied to kBreak in each core, so that a breakpoint taken out again shows as
// memory that no longer equals kFakeBkpt.
const uint8_t kInstruction[] = {0x01, 0x00, 0xa0, 0xe1};

using Returns = std::vector<std::pair<uint64_t, bool>>;

// A front end that takes run-mode information.
class RunModeHost : public RefusingHostPort {
public:
    // Off by default, so a label request in the general call table is refused; the label test
    // turns it on row by row.
    bool rmp_info = false;
    bool front_end_supports_rmp_info() override { return rmp_info; }
    // The statuses sent to the front end, by pid.
    std::vector<std::pair<uint32_t, int32_t>> sent;
    // Keeps the pid and the status code of each send in order, and drops the status data, so tests
    // can compare the sequence or just the last entry.
    void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override {
        sent.emplace_back(pid, xtra.which);
    }
};

// A core with a group action to apply after its system call.
class PostActionCpu : public FakeCpu {
public:
    // Owned by the core until it is taken; an action that nobody took is freed by the destructor.
    rc_group_action* post = nullptr;
    ~PostActionCpu() override { rc_group_action_free(post); }
    bool has_post_syscall_action() override { return post != nullptr; }
    // Hands the action over and forgets it, so ownership passes to the caller and the destructor
    // cannot free it a second time. A second request gets null, and has_post_syscall_action()
    // turns false.
    rc_group_action* post_syscall_action() override {
        rc_group_action* action = post;
        post = nullptr;
        return action;
    }
};
// Makes the cores PostActionCpu objects, which the cast in the post-action test relies on.
class PostActionServer : public FakeServer {
public:
    dbcpu* create_cpu(const char*) override { return new PostActionCpu; }
};

// What the ActOnGroup hook was given, with the members of its first group
// as the registry held them during the call.
struct SeenAction {
    uint32_t type;
    std::vector<uint32_t> codes;
    std::vector<std::string> names;
    // A copy of the members, because a temporary group is already out of the registry when the
    // test looks at the record.
    std::vector<int32_t> members;
};
// The hook is handed nothing but the action, so its record has to live outside the fixture. Tests
// clear it before each row, and the fixture clears it at the end.
std::vector<SeenAction> g_seen;
dbreq_result record_act_on_group(const rc_group_action* action) {
    SeenAction seen{action->type, {}, {}, {}};
    for (uint32_t i = 0; i < action->group_count; ++i) {
        seen.codes.push_back(action->group_codes[i]);
        // The name array, or a single name in it, may be null; both are recorded as an empty
        // string. The prepared action for code 12 has no names and so shows up as {""}.
        seen.names.push_back(action->group_names && action->group_names[i] ? action->group_names[i] : "");
    }
    if (!seen.codes.empty()) {
        // Looks up the first code alone. A code with no group in the registry, such as 3 in the
        // temporary-group test, leaves the members empty instead of failing.
        if (const rc_group* group = rc_group_find(g_dbserv->rc_groups, seen.codes[0])) {
            seen.members.assign(group->members, group->members + group->member_count);
        }
    }
    g_seen.push_back(seen);
    return dbreq_result::success;
}

// Three halted cores, pids 1 to 3, each with a pc register, the ARM
// breakpoint pattern, a system-call entry at kEntry where its pc stands,
// and a table-driven architecture. The group registry exists.
class SyscallFakeTest : public ::testing::Test {
protected:
    // The cores must exist before the loop can equip them. Each gets its own SyscallArch, since
    // the arguments and the recorded completions are kept per core, and each starts halted with
    // its pc on the entry.
    SyscallFakeTest() {
        make_request_cores(server);
        server.rc_groups = rc_group_list_new();
        requests.install(&host);
        for (dbcpu* c = server.core_list; c; c = c->next) {
            c->architecture = new SyscallArch(c);
            c->process->syscall_bp_address = kEntry;
            static_cast<FakeCpu*>(c)->set_reg("pc", kEntry);
            std::memcpy(static_cast<FakeCpu*>(c)->memory.data() + kBreak, kInstruction, 4);
            SetProcessStatus(c->process, StatHalted);
        }
    }
    // Queued calls, triggers, hooks, the debug switch and g_seen outlive the fixture, so they are
    // reset here or they would leak into the next test. This runs before the members are
    // destroyed, so g_dbserv is cleared while the server still exists, and the registry pointer is
    // nulled once its list is freed.
    ~SyscallFakeTest() override {
        ResetSyscallService();
        ClearBreakpointTriggers();
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        g_seen.clear();
        g_debug_switches[SW_RUNMODE_SYSCALL] = 0;
        rc_group_list_free(server.rc_groups);
        server.rc_groups = nullptr;
        env.fake.install();
        g_dbserv = nullptr;
    }
    // There is no null check, so the pid must be one of 1 to 3.
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    // Valid as long as the core still has the architecture the constructor gave it; a test that
    // replaces it must not use this.
    SyscallArch& arch(uint32_t pid) { return *static_cast<SyscallArch*>(core(pid).architecture); }
    dbprocess& process(uint32_t pid) { return *core(pid).process; }
    // The core stops at its entry with the call's registers.
    dbreq_result call(uint32_t pid, std::vector<uint64_t> registers) {
        // Overwrites just as many arguments as are given. The rest keep their values from the
        // previous call on that core, so a row must list each register its result depends on.
        std::copy(registers.begin(), registers.end(), arch(pid).args);
        SetProcessStatus(&process(pid), StatSysCall);
        // The saved status decides what a completion leads to: StatRunning lets the core run on,
        // while a stop stored here is reported instead. Tests that need a waiting stop overwrite
        // it after this call.
        process(pid).status->saved_status = StatRunning;
        return HandleTargetSyscall(&process(pid), kEntry);
    }
    // Meaningful once a call has been handed over, when status_data holds a SYSCALL_ARGS. After an
    // exit the same bytes hold the exit value, so callers look at the stage or the status first.
    std::vector<uint64_t> front_end_words(uint32_t pid) {
        SYSCALL_ARGS words{};
        std::memcpy(&words, process(pid).status->status_data, sizeof(words));
        return std::vector<uint64_t>(words.args, words.args + words.count);
    }
    bool planted(uint32_t pid) { return std::memcmp(core(pid).memory.data() + kBreak, kFakeBkpt, 4) == 0; }
    // The members are taken by value so that the request can point at them while it is applied. A
    // failed assertion here leaves this helper but not the calling test, which would go on without
    // the group.
    void add_group(uint32_t code, std::vector<int32_t> members) {
        rc_group_request request{"g", code, RC_GROUP_CREATE, static_cast<int32_t>(members.size()), members.data(),
                                 0, nullptr};
        ASSERT_EQ(rc_group_apply(server.rc_groups, &request), 1);
    }

    // Members are destroyed in reverse order, so the server goes first, while the host and the
    // installed ports still exist.
    ScopedPorts env;
    RequestPorts requests;
    RunModeHost host;
    PostActionServer server;
};

TEST_F(SyscallFakeTest, CallsAreServedHereOrHandedToTheFrontEnd) {
    struct Row {
        int line;
        std::vector<uint64_t> registers;
        Returns returns;  // completions written into the target
        int32_t status;   // afterwards
        uint32_t stage;
        std::vector<uint64_t> words;  // for the front end
    };
    // The upper 16 bits of a call number count the words handed over, the number itself included:
    // 0x3000E gives three words, 0x3000E, 7 and 8, and the 9 is left out. With no count, as in 40,
    // the number goes alone. The exit call gets no completion, because the program does not go on.
    // Refused labels reach the target as 22 with the error flag set.
    const Row rows[] = {
        {__LINE__, {15, 0}, {{0, false}}, StatRunning, 1, {}},
        {__LINE__, {16, 0}, {{1, false}}, StatRunning, 1, {}},
        {__LINE__, {20, 0}, {{0, false}}, StatRunning, 1, {}},
        {__LINE__, {30, 0}, {{0, true}}, StatRunning, 1, {}},  // no host clock
        {__LINE__, {99, 0}, {{0, true}}, StatRunning, 1, {}},  // no core serves it
        {__LINE__, {17, 0, 500}, {{0, true}}, StatRunning, 1, {}},  // no profile: rate kept
        {__LINE__, {2, 0x103}, {}, StatExited, 1, {}},
        {__LINE__, {0x3000E, 7, 8, 9}, {}, StatSysCall, 3, {0x3000E, 7, 8}},
        {__LINE__, {40, 5}, {}, StatSysCall, 3, {40}},
        {__LINE__, {0x40020, 0, 0x200, 4}, {{22, true}}, StatRunning, 1, {}},  // label refused
        {__LINE__, {0x40016, 1, 2, 3}, {{22, true}}, StatRunning, 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // A completed row leaves the pc at 0x304, so it is put back to 0x300; otherwise the check
        // for a resume after the call would hold without any movement.
        core(1).set_reg("pc", kEntry);
        arch(1).returns.clear();
        EXPECT_EQ(call(1, row.registers), dbreq_result::success);
        EXPECT_EQ(arch(1).returns, row.returns);
        EXPECT_EQ(process(1).status->status, row.status);
        // Stage 3 means the front end has the call and owes a completion; stage 1 means nothing is
        // owed. in_syscall is 1 in both cases, so it cannot tell a finished call from an open one.
        EXPECT_EQ(process(1).syscall_stage, row.stage);
        EXPECT_EQ(process(1).in_syscall, 1);
        if (row.stage == 3) {
            EXPECT_EQ(front_end_words(1), row.words);
        }
        if (row.status == StatExited) {
            EXPECT_EQ(process(1).status->status_data[0], 0x103u);
        }
        if (row.status == StatRunning) {
            EXPECT_EQ(core(1).reg("pc"), kEntry + 4) << "resumed after the call";
        }
    }
    // The row {17, 0, 500} fails for want of a profile, yet its rate is remembered in the process,
    // and the later rows leave it untouched.
    EXPECT_EQ(process(1).profile_rate, 500u);
}

// A call whose registers cannot be read, or whose word count is too high, must not be answered
// with a made-up result. The core stops at an execution break and nothing is written into the
// target.
TEST_F(SyscallFakeTest, UnreadableOrMalformedCallsStopAsBreakpoints) {
    struct Row {
        int line;
        std::vector<uint64_t> registers;
        uint32_t readable;
        bool entity_protocol;
        dbreq_result answer;
        int32_t status;
        const char* printed;
    };
    // Call 14 needs more than its number, so one readable register is still too few; 0x3000E needs
    // three words and fails with two. 0x50001 asks for five words where four is the limit. Under
    // the entity protocol a count of 0xFFFF is not refused but cut down to
    // DBREQ_SYSCALL_MAX_WORDS.
    const Row rows[] = {
        {__LINE__, {14}, 0, false, dbreq_result::failure, StatExecBreak, ""},
        {__LINE__, {14}, 1, false, dbreq_result::failure, StatExecBreak, ""},
        {__LINE__, {0x3000E, 1, 2}, 2, false, dbreq_result::failure, StatExecBreak, ""},
        {__LINE__,
         {0x50001, 1, 2, 3, 4},
         8,
         false,
         dbreq_result::failure,
         StatExecBreak,
         "ERROR: Syscall 50001 has 5 arguments (max=4)."},
        {__LINE__, {0xFFFF0001, 1, 2, 3}, 8, true, dbreq_result::success, StatSysCall, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        arch(1).readable = row.readable;
        server.entity_protocol = row.entity_protocol;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(call(1, row.registers), row.answer);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(process(1).status->status, row.status);
        // An empty string is found in any output, so rows with "" make no demand on what is
        // printed.
        EXPECT_NE(out.find(row.printed), std::string::npos) << out;
        EXPECT_TRUE(arch(1).returns.empty());
        if (row.status == StatSysCall) {
            EXPECT_EQ(front_end_words(1).size(), DBREQ_SYSCALL_MAX_WORDS);
        }
    }
}

TEST_F(SyscallFakeTest, CompletionsGoOnOrReportTheStopThatWaited) {
    struct Row {
        int line;
        int32_t status_before;  // set after the call was handed over
        int32_t saved;
        dberr return_answer;
        int32_t status_after;
        bool written;
        const char* printed;
    };
    // In the first three rows the result is written and the saved status then decides: run on,
    // report the step, or stay halted with a message. In the fourth the core has left StatSysCall,
    // so the result is dropped. In the fifth the write itself fails, and the core stops at an
    // execution break instead of running with a wrong result.
    const Row rows[] = {
        {__LINE__, StatSysCall, StatRunning, dberr_none, StatRunning, true, ""},
        {__LINE__, StatSysCall, StatStepped, dberr_none, StatStepped, true, ""},
        {__LINE__, StatSysCall, StatHalted, dberr_none, StatHalted, true, "HostDidSyscall while waiting on resume"},
        {__LINE__, StatHalted, StatRunning, dberr_none, StatHalted, false,
         "(ignored completion of an interrupted system call)"},
        {__LINE__, StatSysCall, StatRunning, dberr_failure, StatExecBreak, false,
         "sim: error completing system call! (code 0x00000001)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).set_reg("pc", kEntry);
        // Cleared because the check below wants exactly one "run 0" in this row; a run left from
        // an earlier row would upset the count.
        core(1).target_calls.clear();
        arch(1).returns.clear();
        arch(1).return_answer = row.return_answer;
        ASSERT_EQ(call(1, {0x20001}), dbreq_result::success);
        ASSERT_EQ(process(1).syscall_stage, 3u);
        // Set after the handover to play what may happen while the front end works on the call,
        // such as a halt.
        SetProcessStatus(&process(1), row.status_before);
        process(1).status->saved_status = row.saved;
        ::testing::internal::CaptureStdout();
        CompleteHostSyscall(TCS_ID::fromPid(1), 42, false);
        std::string out = ::testing::internal::GetCapturedStdout();
        // The stage drops to 1 in each row, also when the completion is ignored or fails, so the
        // core does not go on waiting for the front end.
        EXPECT_EQ(process(1).syscall_stage, 1u);
        EXPECT_EQ(process(1).status->status, row.status_after);
        const Returns written = row.written ? Returns{{42, false}} : Returns{};
        EXPECT_EQ(arch(1).returns, written);
        EXPECT_NE(out.find(row.printed), std::string::npos) << out;
        bool ran = std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0") == 1;
        EXPECT_EQ(ran, row.status_after == StatRunning);
    }
    ::testing::internal::CaptureStdout();
    // Neither id leads to a core: pid 9 does not exist, and the other is a thread. Two newlines in
    // the output show that each one is reported.
    CompleteHostSyscall(TCS_ID::fromPid(9), 1, false);
    CompleteHostSyscall(TCS_ID(5, TCS_ENTITY_TYPE_THREAD, 3, false), 1, false);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("(error getting core information in system call)"), std::string::npos) << out;
}

// The front end halts a core in a call it has not yet been told of and
// moves its pc away: the call is left, so nothing takes it up again and no
// completion writes its result over the front end's registers or moves
// the pc on from where the front end put it. A write that leaves the pc
// where it was keeps the call.
TEST_F(SyscallFakeTest, APcMovedWhileHaltedInACallLeavesTheCall) {
    struct Row {
        int line;
        uint64_t pc;
        bool left;
    };
    const Row rows[] = {
        {__LINE__, 0x200, true},
        {__LINE__, kEntry, false},
    };
    // The second row writes the pc with the value it already has, which shows that it is the
    // changed value, not the write, that ends a call.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Through the server, so that what it keeps of the pc agrees.
        ASSERT_EQ(WriteRegister(1, 15, static_cast<uint32_t>(kEntry)), dbreq_result::success);
        ASSERT_EQ(call(1, {0x20001}), dbreq_result::success);
        ASSERT_EQ(process(1).syscall_stage, 3u);
        // The halt comes without a completion, so the call is still open at stage 3 when the pc is
        // written.
        SetProcessStatus(&process(1), StatHalted);
        ASSERT_EQ(WriteRegister(1, 15, static_cast<uint32_t>(row.pc)), dbreq_result::success);
        EXPECT_EQ(core(1).reg("pc"), row.pc);
        // Moving from 0x300 to 0x200 clears both in_syscall and the stage, so a late completion
        // finds no call. Writing 0x300 over 0x300 keeps stage 3.
        EXPECT_EQ(process(1).in_syscall != 0, !row.left);
        EXPECT_EQ(process(1).syscall_stage, row.left ? 0u : 3u);
        // A row may end with its call still open, so both the service's state and the process's
        // call information are cleared before the next one.
        ResetSyscallService();
        ClearSysCallInfo(&process(1));
    }
}

TEST_F(SyscallFakeTest, CoherentStatusQueuesCompletionsUntilTheyAreFlushed) {
    server.coherent_probe_status = true;
    // With nothing queued a flush answers 0, which a caller can tell from a flush that did some
    // work.
    EXPECT_EQ(FlushPendingSyscalls(), 0);
    ASSERT_EQ(call(1, {16, 0}), dbreq_result::success);
    ASSERT_EQ(call(2, {15, 0}), dbreq_result::success);
    // Until the flush the target sees nothing: no result is written and the core stays in
    // StatSysCall, although the server has already served the call.
    EXPECT_TRUE(arch(1).returns.empty());
    EXPECT_EQ(process(1).status->status, StatSysCall);
    // The answer is 1 for two completions here and for three further down, so it is not a count.
    EXPECT_EQ(FlushPendingSyscalls(), 1);
    EXPECT_EQ(arch(1).returns, (Returns{{1, false}}));
    EXPECT_EQ(arch(2).returns, (Returns{{0, false}}));
    EXPECT_EQ(process(1).status->status, StatRunning);
    EXPECT_EQ(process(2).status->status, StatRunning);
    EXPECT_EQ(FlushPendingSyscalls(), 0);

    // A result that cannot be written stops the core at an execution
    // break; a waiting stop is reported; the other core runs on.
    core(1).set_reg("pc", kEntry);
    // The first flush moved cores 1 and 2 past the call to 0x304; they are set back so that the
    // new calls start at the entry again.
    core(2).set_reg("pc", kEntry);
    core(3).set_reg("pc", kEntry);
    ASSERT_EQ(call(1, {16, 0}), dbreq_result::success);
    ASSERT_EQ(call(2, {16, 0}), dbreq_result::success);
    ASSERT_EQ(call(3, {16, 0}), dbreq_result::success);
    // Changed after the calls are queued, so the failure comes up in the flush and not while the
    // call is served.
    arch(1).return_answer = dberr_failure;
    // The flush goes by the saved status as it stands at that moment, not as it was when the
    // completion was queued.
    process(2).status->saved_status = StatStepped;
    core(1).target_calls.clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FlushPendingSyscalls(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error completing system call!"), std::string::npos) << out;
    EXPECT_EQ(process(1).status->status, StatExecBreak);
    // A core whose result could not be written must not be resumed, as its program would go on
    // with a stale return value.
    EXPECT_EQ(std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0"), 0);
    EXPECT_EQ(process(2).status->status, StatStepped);
    EXPECT_EQ(process(3).status->status, StatRunning);
    server.coherent_probe_status = false;
}

// A run or step that starts at the system-call entry serves the call
// first; under coherent status the completion is queued, and the request
// itself completes it, so that the core does not sit in StatSysCall until
// something else flushes. A step from there reports the step, also in
// freeze mode, where the status check would show the core, no halt
// source, as running.
TEST_F(SyscallFakeTest, ARunOrStepFromTheSystemCallEntryCompletesTheCallItServes) {
    enum How { kRun, kStepRequest, kStepInFreezeMode };
    struct Row {
        int line;
        How how;
        int32_t status;  // afterwards, and the last one sent
    };
    // All three ways must complete the call exactly once and leave the pc at 0x304; they differ in
    // the status that is reported.
    const Row rows[] = {
        {__LINE__, kRun, StatRunning},
        {__LINE__, kStepRequest, StatStepped},
        {__LINE__, kStepInFreezeMode, StatStepped},
    };
    server.coherent_probe_status = true;
    // With asynchronous status the server sends statuses by itself, which is what fills host.sent
    // for the check of the last one.
    server.async_status = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Through the core, whose register cache the previous row filled.
        ASSERT_EQ(core(1).register_write_infint("pc", infint(kEntry)), dberr_none);
        arch(1).args[0] = 16;  // served here: completes with 1
        arch(1).returns.clear();
        SetProcessStatus(&process(1), StatHalted);
        // A completed call leaves in_syscall at 1, so without this reset the later rows would
        // start out as if their call had been taken up before.
        process(1).in_syscall = 0;  // no call taken up yet
        process(1).syscall_stage = 0;
        host.sent.clear();
        core(1).target_calls.clear();
        uint64_t data[4] = {};
        switch (row.how) {
        case kRun:
            // Address 1 keeps the pc where it is, on the entry, and that is what makes the run
            // meet the system call.
            EXPECT_EQ(StartRunning(1, 1, 0, 0), dbreq_result::success);
            break;
        case kStepRequest:
            EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatStepped);
            break;
        case kStepInFreezeMode:
            // The callback answers 1 and reports 1 through its argument, which turns synchronous
            // mode on. This state lasts beyond the row, so the row must stay last or the ones
            // after it would run in freeze mode too.
            FRC_Init([](int32_t* by_target) -> int32_t {
                *by_target = 1;
                return 1;
            }, nullptr);
            ASSERT_TRUE(FRC_IsSyncModeOn());
            // The step is asked for as a run whose expected stop is StatStepped, so it does not
            // pass through DoSingleStep.
            EXPECT_EQ(StartRunning(1, 1, StatStepped, 0), dbreq_result::success);
            break;
        }
        EXPECT_EQ(arch(1).returns, (Returns{{1, false}}));
        EXPECT_EQ(process(1).status->status, row.status);
        EXPECT_EQ(core(1).reg("pc"), kEntry + 4);
        ASSERT_FALSE(host.sent.empty());
        // Compares the last status sent and nothing before it. A trailing StatRunning after a step
        // would leave the front end waiting for a core that has stopped.
        EXPECT_EQ(host.sent.back(), std::make_pair(1u, row.status));
        // A completion left behind would be written at some later flush, over registers that no
        // longer belong to the call.
        EXPECT_EQ(FlushPendingSyscalls(), 0) << "nothing left queued";
    }
    // The freeze-mode state and the group hook are global and are not reset by the fixture, so
    // they are put back here for the tests that follow.
    FRC_State() = frc_state{};
    rc_group_sync_hook = nullptr;
    server.coherent_probe_status = false;
    server.async_status = false;
}

// A call serviced twice before the flush (the stop analysis and the
// coordinator may both take it up) is completed once: the queue holds one
// completion per core.
TEST_F(SyscallFakeTest, ACallServicedTwiceBeforeTheFlushIsCompletedOnce) {
    server.coherent_probe_status = true;
    ASSERT_EQ(call(1, {16, 0}), dbreq_result::success);
    // Call 15 would complete with 0 and call 16 with 1, so the single {1, false} below shows that
    // the queue kept the first entry and dropped the second.
    ASSERT_EQ(call(1, {15, 0}), dbreq_result::success);
    ASSERT_EQ(call(2, {15, 0}), dbreq_result::success);
    EXPECT_EQ(FlushPendingSyscalls(), 1);
    EXPECT_EQ(arch(1).returns, (Returns{{1, false}})) << "the first completion only";
    EXPECT_EQ(arch(2).returns, (Returns{{0, false}}));
    EXPECT_EQ(FlushPendingSyscalls(), 0);
    server.coherent_probe_status = false;
}

// Samples lie in target memory in the core's own byte order, 4 or 8 bytes
// each by the profile's address width; each comes out as the pc it is.
TEST_F(SyscallFakeTest, ProfileSamplesAreReadInBoundedBlocksFromConsecutiveAddresses) {
    // At 8 bytes each the samples take 20000 bytes from 0x1000 on, ending before 0x5E20. The
    // core's memory must reach that far, and the area stays clear of kBreak and kEntry.
    constexpr uint32_t kSamples = 2500;
    constexpr uint64_t kAt = 0x1000;
    struct Row {
        int line;
        int32_t byte_order;  // the core's, and so its process's
        uint32_t width;      // bytes per sample
        uint64_t first_pc;
    };
    // The 8-byte rows start above 32 bits, so a pc cut to its lower half would fall outside the
    // range and be noticed.
    const Row rows[] = {
        {__LINE__, DB_LITTLE_ENDIAN, 4, 0x8000},
        {__LINE__, DB_BIG_ENDIAN, 4, 0x8000},
        {__LINE__, DB_LITTLE_ENDIAN, 8, 0x100008000ull},
        {__LINE__, DB_BIG_ENDIAN, 8, 0x100008000ull},
    };
    // A reference to the process's own pointer, so each new profile is at once the one the system
    // call finds.
    DBP_Profile*& profile = process(1).profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        for (uint32_t i = 0; i < kSamples; ++i) {
            const uint64_t sample = row.first_pc + i;
            for (uint32_t b = 0; b < row.width; ++b) {
                // For the 4-byte sample 0x8001, big-endian shifts of 24, 16, 8 and 0 store 00 00
                // 80 01, and little-endian shifts of 0, 8, 16 and 24 store 01 80 00 00.
                const uint32_t shift = row.byte_order == DB_BIG_ENDIAN ? 8 * (row.width - 1 - b) : 8 * b;
                core(1).memory[kAt + row.width * i + b] = static_cast<uint8_t>(sample >> shift);
            }
        }
        // The core and its process each hold a byte order; both are set so that they agree
        // whichever one the reader uses.
        core(1).byte_order = row.byte_order;
        process(1).byte_order = static_cast<uint8_t>(row.byte_order);
        // One byte per bucket over the samples' pcs: a block read from the
        // wrong place, or a sample in the wrong byte order, shows as a
        // count other than 1.
        profile = DBP_NewProfile(1, profile, "prog.elf", 1, 1);
        if (row.width == 8) {
            DBP_AddRange64(1, profile, row.first_pc, kSamples);
        } else {
            DBP_AddRange(1, profile, static_cast<uint32_t>(row.first_pc), kSamples);
        }
        arch(1).returns.clear();
        // With address 0 the call sets the rate to its third word and is answered with the chunk
        // size. With an address, as below, the third word is a number of samples.
        EXPECT_EQ(call(1, {17, 0, 300}), dbreq_result::success);
        EXPECT_EQ(DBP_GetSampleRate(profile), 300u);
        EXPECT_EQ(arch(1).returns, (Returns{{DBREQ_PROFILE_CHUNK, false}}));
        arch(1).returns.clear();
        core(1).set_reg("pc", kEntry);
        EXPECT_EQ(call(1, {17, kAt, kSamples}), dbreq_result::success);
        EXPECT_EQ(arch(1).returns, (Returns{{kSamples, false}}));
        EXPECT_EQ(DBP_InRangeTotal(profile), kSamples);
        // A sample in the wrong byte order, 0x01800000 in place of 0x8001, would be counted here.
        EXPECT_EQ(DBP_OutOfRangeTotal(profile), 0u);
        const uint32_t* counts = DBP_RangeCounts(profile, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(counts, nullptr);
        // The total alone would also fit one block read twice and another skipped; requiring a
        // count of 1 in each of the 2500 buckets rules that out.
        EXPECT_EQ(std::count(counts, counts + kSamples, 1u), kSamples);
    }
    core(1).byte_order = server.host_byte_order;
    // The result is stored through the reference, so the process does not keep a pointer to the
    // freed profile.
    profile = DBP_FreeProfile(1, profile);
}

TEST_F(SyscallFakeTest, APostSyscallActionStepsTheOtherCoresOrGoesToTheGroupHook) {
    dbhook_ActOnGroup = record_act_on_group;
    add_group(6, {1, 2});
    // Code 3 stands for the whole target and needs no group in the registry, while 6 is the group
    // just added and 8 names nothing.
    const uint32_t all[] = {3};
    const uint32_t six[] = {6};
    const uint32_t missing[] = {8};
    struct Row {
        int line;
        uint32_t type;
        uint32_t code_count;
        const uint32_t* codes;
        int32_t status;  // of core 1 afterwards
        std::vector<uint32_t> hook_codes;
        std::vector<int32_t> members;
        const char* printed;
    };
    // Core 1 made the call and reports its own step, so a step hands the hook a temporary group of
    // the others: {1, 2, 3} becomes {2, 3}, and group 6 with {1, 2} becomes {2}. If no group can
    // be found, core 1 still reports the step. A resume goes to the hook unchanged with code 6,
    // and core 1 stays in StatSysCall because the recording hook resumes nothing. A halt is turned
    // away with a message.
    const Row rows[] = {
        {__LINE__, RC_ACTION_STEP, 1, all, StatStepped, {31}, {2, 3}, ""},
        {__LINE__, RC_ACTION_STEP, 1, six, StatStepped, {31}, {2}, ""},
        {__LINE__, RC_ACTION_STEP, 1, missing, StatStepped, {}, {}, "(unexpected null group while handling syscall)"},
        {__LINE__, RC_ACTION_STEP, 0, nullptr, StatStepped, {}, {}, "(unexpected null group while handling syscall)"},
        {__LINE__, RC_ACTION_RESUME, 1, six, StatSysCall, {6}, {1, 2}, ""},
        {__LINE__, RC_ACTION_HALT, 1, six, StatSysCall, {}, {}, "(unexpected group action while handling syscall)"},
    };
    auto& post_core = static_cast<PostActionCpu&>(core(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_seen.clear();
        core(1).set_reg("pc", kEntry);
        ASSERT_EQ(call(1, {0x10001}), dbreq_result::success);
        // Set once the call is with the front end; from here the core owns the action until the
        // completion takes it.
        post_core.post = rc_group_action_new(row.type, rc_group_codes{row.code_count, row.codes, 0, nullptr}, 0, 0,
                                             rc_group_codes{});
        ::testing::internal::CaptureStdout();
        CompleteHostSyscall(TCS_ID::fromPid(1), 0, false);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(post_core.post, nullptr) << "taken";
        EXPECT_EQ(process(1).status->status, row.status);
        EXPECT_NE(out.find(row.printed), std::string::npos) << out;
        // A row without codes expects that the hook is not called at all.
        if (row.hook_codes.empty()) {
            EXPECT_TRUE(g_seen.empty());
        } else {
            ASSERT_EQ(g_seen.size(), 1u);
            EXPECT_EQ(g_seen[0].codes, row.hook_codes);
            EXPECT_EQ(g_seen[0].members, row.members);
        }
    }
}

TEST_F(SyscallFakeTest, TheRunModeLabelIsReadFromTheTargetWithinItsBound) {
    const char text[] = "task one";
    std::memcpy(core(1).memory.data() + 0x400, text, sizeof(text));
    struct Row {
        int line;
        bool switch_on, rmp;
        std::vector<uint64_t> registers;
        int32_t answer;
        const char* label;
    };
    // The length leaves out the terminator, so 8 gives "task one" and 4 gives "task". A length of
    // 257 is refused; so is the largest 64-bit value, to which adding one for a terminator would
    // give 0. The last three rows each change one condition of the first: the second word, the
    // debug switch, and the front end's support.
    const Row rows[] = {
        {__LINE__, true, true, {0x40020, 0, 0x400, 8}, 0, "task one"},
        {__LINE__, true, true, {0x40020, 0, 0x400, 4}, 0, "task"},
        {__LINE__, true, true, {0x40020, 0, 0x400, 257}, -22, nullptr},
        {__LINE__, true, true, {0x40020, 0, 0x400, ~uint64_t{0}}, -22, nullptr},
        {__LINE__, true, true, {0x40020, 1, 0x400, 8}, -22, nullptr},
        {__LINE__, false, true, {0x40020, 0, 0x400, 8}, -22, nullptr},
        {__LINE__, true, false, {0x40020, 0, 0x400, 8}, -22, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Without this a refused row would still show the label of the row before it. Two null
        // pointers compare equal in EXPECT_STREQ, which is how refused rows pass.
        core(1).set_label(nullptr);
        g_debug_switches[SW_RUNMODE_SYSCALL] = row.switch_on ? 1 : 0;
        host.rmp_info = row.rmp;
        std::copy(row.registers.begin(), row.registers.end(), arch(1).args);
        // The reader answers with a negative error number, -22; the call table shows the same
        // refusal reaching the target as 22 with the error flag.
        EXPECT_EQ(ReadRunModeLabel(&core(1), &process(1)), row.answer);
        EXPECT_STREQ(core(1).label(), row.label);
    }
}

TEST_F(SyscallFakeTest, GroupBreakpointsCarryTriggersThatFireForMembers) {
    dbhook_ActOnGroup = ApplyBreakpointTriggerRequest;
    add_group(5, {1, 2});
    add_group(6, {3});
    const uint32_t groups[] = {5};
    // Group 6 holds core 3 and group 7 does not exist yet, so the first firing gets halfway
    // through this list.
    const uint32_t triggers[] = {6, 7};
    rc_group_codes on{1, groups, 0, nullptr};
    rc_group_codes then{2, triggers, 0, nullptr};
    rc_group_action* set = rc_group_action_new(RC_ACTION_SET_BREAKPOINT, on, kBreak, RC_ACTION_RESUME, then);
    ASSERT_EQ(ApplyBreakpointTriggerRequest(set), dbreq_result::success);
    EXPECT_TRUE(planted(1));
    EXPECT_TRUE(planted(2));
    EXPECT_FALSE(planted(3));
    EXPECT_EQ(BreakpointTriggerCount(), 1u);

    // A core outside the breakpoint's groups fires nothing; a member
    // resumes the trigger's groups, and stops at the first code that names
    // no group.
    EXPECT_EQ(FireBreakpointTrigger(3, kBreak), dbreq_result::failure);
    // The core is a member here but the address is 4 bytes off, so both the core and the address
    // have to match.
    EXPECT_EQ(FireBreakpointTrigger(1, kBreak + 4), dbreq_result::failure);
    EXPECT_EQ(core(3).process->status->status, StatHalted);
    // A failure does not mean that nothing happened: group 6 comes first and core 3 is already
    // running when code 7 is not found.
    EXPECT_EQ(FireBreakpointTrigger(1, kBreak), dbreq_result::failure) << "group 7 does not exist";
    EXPECT_EQ(core(3).process->status->status, StatRunning);
    // A group without members is enough, since the code has to name a group but the group need not
    // hold a core.
    add_group(7, {});
    // Halted again, so that the second firing has something to show on core 3.
    SetProcessStatus(core(3).process, StatHalted);
    EXPECT_EQ(FireBreakpointTrigger(2, kBreak), dbreq_result::success);
    EXPECT_EQ(core(3).process->status->status, StatRunning);

    // The trigger action is 0 here but was RC_ACTION_RESUME when the trigger was set; the removal
    // still finds it, so that value plays no part in the match.
    rc_group_action* remove = rc_group_action_new(RC_ACTION_REMOVE_BREAKPOINT, on, kBreak, 0, then);
    ASSERT_EQ(ApplyBreakpointTriggerRequest(remove), dbreq_result::success);
    EXPECT_FALSE(planted(1));
    EXPECT_EQ(BreakpointTriggerCount(), 0u);
    // The trigger is gone by now, so removing it again has nothing to match and fails.
    EXPECT_EQ(RemoveBreakpointTrigger(remove), dbreq_result::failure);
    rc_group_action_free(set);
    rc_group_action_free(remove);

    // A trigger without groups holds no core; an action without groups
    // acts on none.
    rc_group_action* empty = rc_group_action_new(RC_ACTION_SET_BREAKPOINT, rc_group_codes{}, kBreak, 0, then);
    // Setting it succeeds and keeps a trigger, but no core gets a breakpoint.
    ASSERT_EQ(ApplyBreakpointTriggerRequest(empty), dbreq_result::success);
    EXPECT_FALSE(planted(1));
    EXPECT_EQ(FireBreakpointTrigger(1, kBreak), dbreq_result::failure);
    EXPECT_EQ(RemoveBreakpointTrigger(empty), dbreq_result::success);
    rc_group_action_free(empty);
}

TEST_F(SyscallFakeTest, AnInvalidTriggerGroupIsReported) {
    const uint32_t groups[] = {9};
    const uint32_t triggers[] = {3};
    rc_group_action* action = rc_group_action_new(RC_ACTION_SET_BREAKPOINT, rc_group_codes{1, groups, 0, nullptr},
                                                  kBreak, RC_ACTION_HALT, rc_group_codes{1, triggers, 0, nullptr});
    // Code 9 names no group, yet the trigger is accepted; the bad code comes to light when it
    // fires.
    ASSERT_EQ(AddBreakpointTrigger(action), dbreq_result::success);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FireBreakpointTrigger(1, kBreak), dbreq_result::failure);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid group code in breakpoint trigger."), std::string::npos) << out;
    rc_group_action_free(action);
}

TEST_F(SyscallFakeTest, OneActionOnOneCore) {
    struct Row {
        int line;
        uint32_t type;
        int32_t status_before;
        int32_t answer;
        int32_t status_after;
        bool planted;
    };
    // Breakpoints carry over between rows: the removal needs the one planted in the row before it,
    // so the order matters. Resuming a core that already runs answers 1 without running it again,
    // and the unknown type 9 answers 0 and changes nothing.
    const Row rows[] = {
        {__LINE__, RC_ACTION_RESUME, StatRunning, 1, StatRunning, false},
        {__LINE__, RC_ACTION_RESUME, StatHalted, 1, StatRunning, false},
        {__LINE__, RC_ACTION_SET_BREAKPOINT, StatHalted, 1, StatHalted, true},
        {__LINE__, RC_ACTION_REMOVE_BREAKPOINT, StatHalted, 1, StatHalted, false},
        {__LINE__, 9, StatHalted, 0, StatHalted, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Address 0x108 lies on neither the breakpoint nor the system-call entry, so the resume is
        // a plain run.
        core(1).set_reg("pc", kBreak + 8);
        core(1).target_calls.clear();
        SetProcessStatus(&process(1), row.status_before);
        // The action names no groups because the core is chosen by the pid in the call below.
        rc_group_action* action = rc_group_action_new(row.type, rc_group_codes{}, kBreak, 0, rc_group_codes{});
        EXPECT_EQ(dbreq_wire(requests.requests.apply_group_action_to_pid(1, action)), row.answer);
        rc_group_action_free(action);
        EXPECT_EQ(process(1).status->status, row.status_after);
        EXPECT_EQ(planted(1), row.planted);
        bool ran = std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0") == 1;
        EXPECT_EQ(ran, row.status_before != StatRunning && row.status_after == StatRunning);
    }
}

TEST_F(SyscallFakeTest, TemporaryGroupsActOnPartsOfTheTarget) {
    std::vector<TCS_ID> all = {TCS_ID::fromPid(1), TCS_ID::fromPid(2), TCS_ID::fromPid(3)};
    std::vector<TCS_ID> some = {TCS_ID::fromPid(1), TCS_ID::fromPid(3)};
    std::vector<TCS_ID> none;
    ::testing::internal::CaptureStdout();
    // No ActOnGroup hook is set at this point, and without one a temporary group has nobody to act
    // on it.
    EXPECT_EQ(RunTemporaryGroup(&some, RC_ACTION_HALT, nullptr), dbreq_result::failure);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Group support is required for the run-control mode."), std::string::npos) << out;

    dbhook_ActOnGroup = record_act_on_group;
    const uint32_t prepared_codes[] = {12};
    rc_group_action* prepared =
        rc_group_action_new(RC_ACTION_RESUME, rc_group_codes{1, prepared_codes, 0, nullptr}, 0, 0, rc_group_codes{});
    struct Row {
        int line;
        const std::vector<TCS_ID>* list;
        const rc_group_action* prepared;
        dbreq_result answer;
        uint32_t type;  // that the hook sees
        std::vector<uint32_t> codes;
        std::vector<std::string> names;
        std::vector<int32_t> members;
    };
    // No list, or a list of all three cores, becomes code 3 and needs no temporary group. An empty
    // list succeeds without calling the hook. Cores 1 and 3 get a temporary group under the
    // highest free code, 31, and the action is a step as asked, although the prepared one is a
    // resume.
    const Row rows[] = {
        {__LINE__, nullptr, nullptr, dbreq_result::success, RC_ACTION_STEP, {3}, {"All"}, {}},
        {__LINE__, &all, nullptr, dbreq_result::success, RC_ACTION_STEP, {3}, {"All"}, {}},
        {__LINE__, nullptr, prepared, dbreq_result::success, RC_ACTION_RESUME, {12}, {""}, {}},
        {__LINE__, &none, nullptr, dbreq_result::success, 0, {}, {}, {}},
        // The prepared action is for the whole target only.
        {__LINE__, &some, prepared, dbreq_result::success, RC_ACTION_STEP, {31}, {DBREQ_TEMP_GROUP_NAME}, {1, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_seen.clear();
        EXPECT_EQ(RunTemporaryGroup(row.list, RC_ACTION_STEP, row.prepared), row.answer);
        if (row.codes.empty()) {
            EXPECT_TRUE(g_seen.empty());
            continue;
        }
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].codes, row.codes);
        EXPECT_EQ(g_seen[0].names, row.names);
        EXPECT_EQ(g_seen[0].members, row.members);
        EXPECT_EQ(g_seen[0].type, row.type);
        // The group lives just for the hook call. Were it left behind, its code would stay taken
        // and later requests would run out of codes.
        EXPECT_EQ(rc_group_find(server.rc_groups, 31), nullptr) << "the temporary group is gone";
    }
    rc_group_action_free(prepared);

    // With codes 31 down to 5 taken the temporary group gets 4; with 4
    // taken too there is none.
    for (uint32_t code = 5; code <= DBREQ_TEMP_GROUP_HIGHEST; ++code) add_group(code, {2});
    // The rows above filled the record, and the next check expects exactly one entry.
    g_seen.clear();
    EXPECT_EQ(RunTemporaryGroup(&some, RC_ACTION_HALT, nullptr), dbreq_result::success);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].codes, std::vector<uint32_t>{4});
    // Code 4 is the last one tried; the search does not go on to 3, which means the whole target.
    add_group(4, {2});
    g_seen.clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunTemporaryGroup(&some, RC_ACTION_HALT, nullptr), dbreq_result::failure);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot find a code for temporary group."), std::string::npos) << out;
    // The request fails before the hook is called, so no core is acted on under a wrong group.
    EXPECT_TRUE(g_seen.empty());
}

}  // namespace
