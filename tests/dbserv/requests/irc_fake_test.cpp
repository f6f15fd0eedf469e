// Individual run control on three in-memory cores of a back end that
// supports it (pids 1 to 3): cores run and stop one by one, operations
// halt and resume exactly the cores they must, explicit halts, nesting,
// group actions; and the run-control script commands with their output
// and failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_control_commands.h"
#include "dbserv/script/script_glue.h"
#include "fake_request_cores.h"
#include "request_ports.h"
#include "support/capture_stderr.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

namespace {

// The fixture zeroes the four bytes at this address on each core, and the tests plant their
// software breakpoint here. A stop with the pc at this value therefore counts as the server's own.
constexpr uint64_t kBreak = 0x100;
constexpr uint64_t kSyscallEntry = 0x200;
// All bits set is what syscall_bp_address holds on a core without a system-call breakpoint. The
// copy and removal tests compare against it.
constexpr uint64_t kNoSyscallBp = ~0ull;

// A core that runs until it is halted; a step ends at once.
class RunningCpu : public FakeCpu {
public:
    // The base class answers first and halted changes only on success, so a core that refuses to
    // run still counts as stopped.
    dberr target_run(int32_t flag) override {
        dberr answer = FakeCpu::target_run(flag);
        if (answer == dberr_none) halted = 0;
        return answer;
    }
    // A test makes a core ignore halts by setting halt_answer to a failure. The base class then
    // returns that answer and halted stays as it was, so the core goes on running.
    dberr target_halt() override {
        dberr answer = FakeCpu::target_halt();
        if (answer == dberr_none) halted = 1;
        return answer;
    }
};

// A back end with individual run control and cross triggers; it records
// what it is told.
class IrcServer : public FakeServer {
public:
    // The fixture's core() casts to RunningCpu without a check, which holds because this server
    // creates no other kind of core.
    dbcpu* create_cpu(const char*) override { return new RunningCpu; }
    bool supports_individual_run_control() override { return supported; }
    // The call is recorded before the answer is given, so a refused switch leaves an entry in told
    // as well. Tests that compare the whole list clear it first or count such entries in.
    bool set_individual_run_control(bool on) override {
        told.push_back(on ? "irc on" : "irc off");
        return accept_switch;
    }
    bool add_to_trigger_group(const std::vector<TCS_ID>& cores) override {
        told.push_back("group" + text(cores));
        return accept_group;
    }
    bool set_trigger_source(const std::vector<TCS_ID>& cores) override {
        told.push_back("sources" + text(cores));
        return accept_sources;
    }
    void clear_trigger_groups() override { told.push_back("clear triggers"); }

    // Each number gets a leading space, so cores 1 and 2 give " 1 2" and the record reads "group 1
    // 2". An empty list gives an empty text and leaves the bare word "group" or "sources".
    static std::string text(const std::vector<TCS_ID>& cores) {
        std::string out;
        for (const TCS_ID& id : cores) out += " " + std::to_string(id.getNumber());
        return out;
    }

    // These four switches are the answers of the overrides above. A test flips one to make that
    // single step fail while the rest of the back end still agrees.
    bool supported = true;
    bool accept_switch = true;
    bool accept_group = true;
    bool accept_sources = true;
    // Calls in the order they arrived, which lets a test check sequence as well as content.
    std::vector<std::string> told;
};

// A script line, the code it answers and the command output it makes.
struct CommandRow {
    // Filled with __LINE__, so that a failure inside the shared loop can be traced to its row.
    int line;
    const char* text;
    int32_t code;
    const char* output;
};

// Fixture with three stopped cores and individual run control off. Run-control state, group hooks
// and script commands are global, so the constructor installs them and the destructor has to undo
// them for the next test.
class IrcTest : public ::testing::Test {
protected:
    IrcTest() {
        ResetScriptGlue();
        make_request_cores(server);
        requests.install();
        EnsureRunControlGroups();  // installs the group-action hooks
        register_run_control_commands();
        for (uint32_t pid = 1; pid <= 3; ++pid) std::memset(core(pid).memory.data() + kBreak, 0, 4);
    }
    // The body runs before the members are destroyed, so the global hooks and the server pointer
    // are cleared while server still exists. State added to a test that is global and not listed
    // here must be reset by that test itself.
    ~IrcTest() override {
        IRC_Reset();
        ClearHardwareBreakGroups();
        FRC_State() = frc_state{};
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        ResetScriptGlue();
        env.fake.install();
        g_dbserv = nullptr;
    }

    // The result of the lookup is dereferenced unchecked, so pid must be 1, 2 or 3.
    RunningCpu& core(uint32_t pid) { return *static_cast<RunningCpu*>(FindCoreByPid(pid)); }
    bool running(uint32_t pid) { return core(pid).halted == 0; }
    // Goes through CheckStatus, so it yields the status as a front end would see it, which can
    // differ from whether the core is really halted. Use running() for the latter.
    int32_t status(uint32_t pid) {
        uint64_t data[4] = {};
        return CheckStatus(pid, data);
    }
    // Counts the starts logged since the last forget_calls(). Unlike running(), this also reveals
    // a core that was started and stopped again in between.
    int runs(uint32_t pid) {
        const auto& calls = core(pid).target_calls;
        return static_cast<int>(std::count(calls.begin(), calls.end(), "run 0"));
    }
    // Clears the call log and the halt counter together, so that later counts cover just the
    // operation under test and not the resumes that prepared it.
    void forget_calls() {
        for (uint32_t pid = 1; pid <= 3; ++pid) {
            core(pid).target_calls.clear();
            core(pid).halt_calls = 0;
        }
    }
    // A fatal assertion in a helper leaves the helper alone. The failure is recorded, but the
    // calling test continues.
    void irc_on() { ASSERT_TRUE(IRC_SetMode(true)); }
    // The core stops on its own at the software breakpoint at kBreak.
    void stop_at_break(uint32_t pid) {
        // Sets the register, the flag and the status directly instead of calling target_halt(), so
        // a stop made this way does not show up in halt_calls.
        core(pid).set_reg("pc", kBreak);
        core(pid).halted = 1;
        SetProcessStatus(core(pid).process, StatExecBreak);
    }
    // The script line's code and the command output it made.
    std::string run(const std::string& line, int32_t* code) {
        // The capture must exist before the line is executed and be read before it goes out of
        // scope.
        CaptureStderr capture;
        *code = ExecuteScriptLine(line.c_str(), nullptr);
        return capture.text();
    }
    // Runs the lines in order.
    template <size_t N>
    void run_rows(const CommandRow (&rows)[N]) {
        for (const CommandRow& row : rows) {
            SCOPED_TRACE(row.line);
            // Starts at -1 so that a code left unwritten does not pass for an answer of the
            // command.
            int32_t code = -1;
            EXPECT_EQ(run(row.text, &code), row.output) << row.text;
            EXPECT_EQ(code, row.code) << row.text;
        }
    }
    void make_group(uint32_t code, std::vector<int32_t> pids) {
        // The request points into pids, which is a by-value parameter and so stays alive until the
        // call has returned.
        rc_group_request create{"g", code, RC_GROUP_CREATE, static_cast<int32_t>(pids.size()), pids.data(), 0,
                                nullptr};
        ASSERT_EQ(rc_group_apply(server.rc_groups, &create), 1);
    }
    dbreq_result resume_groups(std::vector<uint32_t> codes) {
        // The group list points into codes, a by-value parameter that outlives the action built
        // from it. The answer is taken before the action is freed.
        rc_group_codes groups{static_cast<uint32_t>(codes.size()), codes.data(), 0, nullptr};
        rc_group_action* action = rc_group_action_new(RC_ACTION_RESUME, groups, 0, 0, rc_group_codes{});
        const dbreq_result answer = ApplyBreakpointTriggerRequest(action);
        rc_group_action_free(action);
        return answer;
    }

    ScopedPorts env;
    RequestPorts requests;
    IrcServer server;
};

TEST_F(IrcTest, OneCoreRunsWhileTheOthersStayStoppedThenItIsHalted) {
    irc_on();
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_FALSE(running(3));
    // Neither count can be negative, so a sum of 0 means that neither core was started, not even
    // briefly.
    EXPECT_EQ(runs(2) + runs(3), 0);
    EXPECT_EQ(status(1), StatRunning);
    EXPECT_EQ(status(2), StatHalted);
    EXPECT_EQ(status(3), StatHalted);

    ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
    EXPECT_FALSE(running(1));
    for (uint32_t pid = 1; pid <= 3; ++pid) EXPECT_EQ(status(pid), StatHalted) << pid;
    EXPECT_FALSE(IRC_OperationActive());
}

TEST_F(IrcTest, AStepHaltsTheRunningCoresAndResumesExactlyThem) {
    irc_on();
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    // Cores 1 and 2 have each logged one run by now. Without clearing, the counts below would be 2
    // and could not show that the step itself caused exactly one halt and one resume.
    forget_calls();
    uint64_t data[4] = {};
    EXPECT_EQ(DoSingleStep(3, 1, data, 0, 0), StatStepped);
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(core(pid).halt_calls, 1) << "halted for the step";
        EXPECT_EQ(runs(pid), 1) << "and resumed after it";
        EXPECT_TRUE(running(pid));
    }
    // The full log of the stepping core: it holds no run, so core 3 was stepped in place and not
    // let go together with the others.
    EXPECT_EQ(core(3).target_calls, std::vector<std::string>({"read pc", "step", "read pc"}));
    EXPECT_EQ(status(3), StatStepped);
}

TEST_F(IrcTest, ACoreStoppedAtABreakpointStaysStoppedThroughAnotherCoresResume) {
    // Placed before the cores run, so that the later stop of core 2 at kBreak is a stop at a known
    // breakpoint.
    ASSERT_EQ(SetBreakpoint(2, 0, kBreak, 0, 0, 0, nullptr), dbreq_result::success);
    irc_on();
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    ASSERT_EQ(ResumeProcess(3, 1, 0, 0), dbreq_result::success);
    stop_at_break(2);
    forget_calls();
    // Three cases meet in this one request: core 1 is stopped and gets released, core 2 is stopped
    // by itself and must be kept, and core 3 is running, so it is halted for the operation and
    // resumed at its end.
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(2)) << "its own stop is kept";
    EXPECT_EQ(runs(2), 0);
    EXPECT_TRUE(running(3)) << "halted by the operation and resumed";
    EXPECT_EQ(core(3).halt_calls, 1);
    EXPECT_EQ(status(2), StatExecBreak);
    // A resume at address 1 never writes the pc.
    for (uint32_t pid = 1; pid <= 3; ++pid) {
        const auto& calls = core(pid).target_calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "write pc"), 0) << pid;
    }
    // Another address is written before the core runs; the user's halt
    // ended with its request, so the resume runs the core again.
    ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
    EXPECT_FALSE(running(1));
    ASSERT_EQ(ResumeProcess(1, 0x400, 0, 0), dbreq_result::success);
    EXPECT_EQ(core(1).reg("pc"), 0x400u);
    EXPECT_TRUE(running(1));
    EXPECT_EQ(status(1), StatRunning);
    EXPECT_FALSE(running(2)) << "its own stop is still kept";
}

TEST_F(IrcTest, WithOneUsableCoreTheRequestsTakeThePlainPath) {
    irc_on();
    // The cores are disabled after the mode was switched on, so the mode itself remains set while
    // just one core is left to control.
    core(2).disabled = true;
    core(3).disabled = true;
    // With true the answer also depends on how many cores are usable, while false asks for the
    // mode alone. That is why the two differ here.
    EXPECT_FALSE(IRC_IsOn(true));
    EXPECT_TRUE(IRC_IsOn(false));
    // With a single usable core the constructor opens no operation, so the resume below is not
    // held back by it.
    IrcOperation inert("test", false, false);
    EXPECT_FALSE(IRC_OperationActive());
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    EXPECT_EQ(core(2).halt_calls + core(3).halt_calls, 0);
    // The individual entry points refuse to act in this state instead of falling back, so callers
    // have to ask IRC_IsOn(true) first and take the plain path otherwise.
    EXPECT_EQ(IRC_SingleStep(TCS_ID::fromPid(1), 1, nullptr, 0, 0), StatFailure);
    EXPECT_EQ(IRC_Resume(TCS_ID::fromPid(1), 1), dbreq_result::failure);
}

TEST_F(IrcTest, ANestedOperationWarnsAndNeitherHaltsNorResumes) {
    irc_on();
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    forget_calls();
    testing::internal::CaptureStdout();
    {
        IrcOperation outer("outer", false, false);
        // A result of 1 marks the operation that did the halting, and 0 marks a nested one that
        // leaves the cores alone.
        EXPECT_EQ(outer.result(), 1);
        EXPECT_EQ(core(1).halt_calls, 1);
        EXPECT_TRUE(IRC_HidesStatus(TCS_ID::fromPid(1), true)) << "halted by the operation: shown running";
        EXPECT_FALSE(IRC_HidesStatus(TCS_ID::fromPid(2), true)) << "stopped before: kept";
        // Core 1 is physically stopped at this point, yet reported as running, because its halt
        // belongs to the operation and not to the user.
        EXPECT_EQ(status(1), StatRunning);
        IrcOperation inner("inner", false, false);
        EXPECT_EQ(inner.result(), 0);
        // Ending the nested operation succeeds without starting anything. Core 1 must stay held
        // until the outer one ends, which the two counts below confirm.
        EXPECT_TRUE(inner.End());
        EXPECT_EQ(core(1).halt_calls, 1);
        EXPECT_EQ(runs(1), 0);
    }
    // Read after the block has closed, so the comparison also covers anything printed while both
    // operations were destroyed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "IRC operation is unexpectedly nested (existing depth 1).\n");
    EXPECT_EQ(runs(1), 1) << "the outer operation resumes it";
    EXPECT_FALSE(IRC_OperationActive());
}

TEST_F(IrcTest, AFailedHaltIsReportedAndTheStepFails) {
    irc_on();
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    // Set after the resume, so that core 1 is really running when the step of core 2 tries to halt
    // it.
    core(1).halt_answer = dberr_failure;
    CaptureStderr capture;
    EXPECT_EQ(DoSingleStep(2, 1, nullptr, 0, 0), StatFailure);
    EXPECT_NE(capture.text().find("IRC_SingleStep: Failed to halt all cores.\n"), std::string::npos);
    // An empty log shows that the step was given up before core 2 was touched, without even a read
    // of its pc.
    EXPECT_EQ(core(2).target_calls.size(), 0u) << "not stepped";
}

TEST_F(IrcTest, GroupResumesReleaseTheirMembersOrEveryCore) {
    ASSERT_EQ(SetBreakpoint(2, 0, kBreak, 0, 0, 0, nullptr), dbreq_result::success);
    // Group code 5 holds core 1 alone. Code 2 used further down needs no creation, and code 9 is
    // deliberately left undefined.
    make_group(5, {1});
    irc_on();
    // Group 5 runs core 1 only.
    EXPECT_EQ(resume_groups({5}), dbreq_result::success);
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_FALSE(running(3));
    // A code that names no group answers 0; what the operation halted
    // runs again.
    forget_calls();
    EXPECT_EQ(resume_groups({9}), dbreq_result::failure);
    // The unknown code is noticed after the halt, so failure does not mean that nothing happened:
    // core 1 was stopped once, and the end of the operation has to start it again.
    EXPECT_EQ(core(1).halt_calls, 1);
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(3));
    // Code 2 is every core, also one that stopped at its breakpoint.
    stop_at_break(2);
    EXPECT_EQ(resume_groups({2}), dbreq_result::success);
    for (uint32_t pid = 1; pid <= 3; ++pid) EXPECT_TRUE(running(pid)) << pid;
}

TEST_F(IrcTest, ACompletedSystemCallInsideAnOperationRunsAtItsEnd) {
    irc_on();
    {
        IrcOperation operation("test", false, false);
        // What the request layer does when a served system call lets the
        // core go on while the cores are held.
        EXPECT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
        EXPECT_FALSE(running(2));
        // The resume answers success but is deferred: the core stays held and this flag remembers
        // the wish. The end of the operation runs the core and clears the flag, while core 1,
        // which nobody asked to resume, stays stopped.
        EXPECT_TRUE(core(2).irc_resume_wanted);
    }
    EXPECT_TRUE(running(2));
    EXPECT_FALSE(running(1));
    EXPECT_FALSE(core(2).irc_resume_wanted);
}

TEST_F(IrcTest, AnExplicitHaltKeepsTheCoreStoppedThroughOperations) {
    irc_on();
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    int32_t scope = -1;
    // Writes 0 into scope when the halt is the user's own and 1 when it is made inside an
    // operation. The same value has to be handed to IRC_ExplicitHaltEnd.
    IRC_ExplicitHaltBegin(&scope, TCS_ID::fromPid(1), false);
    EXPECT_EQ(scope, 0);
    {
        IrcOperation operation("test", false, false);
        EXPECT_TRUE(operation.Keeps(TCS_ID::fromPid(1)));
        EXPECT_TRUE(operation.Keeps(TCS_ID::fromPid(3)));
        EXPECT_FALSE(operation.Keeps(TCS_ID::fromPid(2))) << "running: halted by the operation";
        operation.Release(TCS_ID::fromPid(1));
        // Core 3 was merely stopped beforehand, so releasing it lifts the keep and it runs when
        // the operation ends. The same call for core 1 changes nothing because of the user's halt.
        operation.Release(TCS_ID::fromPid(3));
        EXPECT_TRUE(operation.Keeps(TCS_ID::fromPid(1))) << "the user's halt stays kept";
        EXPECT_FALSE(operation.Keeps(TCS_ID::fromPid(3)));
    }
    // The halt ends after the operation has closed. Core 1 was therefore still protected when
    // cores 2 and 3 were started.
    IRC_ExplicitHaltEnd(scope);
    EXPECT_FALSE(running(1));
    EXPECT_TRUE(running(2));
    EXPECT_TRUE(running(3));
    // Inside an operation a halt is not the user's.
    IrcOperation operation("test", false, false);
    IRC_ExplicitHaltBegin(&scope, TCS_ID::fromPid(1), false);
    EXPECT_EQ(scope, 1);
    IRC_ExplicitHaltEnd(scope);
}

TEST_F(IrcTest, AForeignStopAfterATriggerSourceStoppedHoldsTheTriggerGroup) {
    ASSERT_EQ(SetBreakpoint(1, 0, kBreak, 0, 0, 0, nullptr), dbreq_result::success);
    irc_on();
    int32_t code = -1;
    // The command takes core ids counted from 0, while the test uses pids counted from 1. The
    // group is therefore pids 2 and 3, and the source is pid 1.
    run("trigger_group 1 2 -source 0", &code);
    ASSERT_EQ(code, DBS_OK);
    for (uint32_t pid = 1; pid <= 3; ++pid) ASSERT_EQ(ResumeProcess(pid, 1, 0, 0), dbreq_result::success);
    EXPECT_TRUE(core(1).irc_trigger_watch) << "a running source is watched";

    // A stop at the server's own breakpoint is no cross trigger.
    stop_at_break(1);
    forget_calls();
    // The pc equals the address set with SetBreakpoint, so the stop is explained and the rest of
    // the group keeps running.
    EXPECT_TRUE(IRC_NotifyStatusChange(&core(1)));
    EXPECT_EQ(core(2).halt_calls + core(3).halt_calls, 0);

    // Core 2 is stopped by the trigger (a break that is none of ours).
    core(2).set_reg("pc", 0x300);
    core(2).halted = 1;
    SetProcessStatus(core(2).process, StatExecBreak);
    EXPECT_TRUE(IRC_NotifyStatusChange(&core(2)));
    EXPECT_FALSE(core(1).irc_trigger_watch);
    // Read from the process record directly. The break status set above has been rewritten to a
    // plain halt, since the core did not hit a breakpoint of its own.
    EXPECT_EQ(core(2).process->status->status, StatHalted);
    EXPECT_FALSE(running(3)) << "a member of the trigger group stays stopped";
    EXPECT_EQ(core(3).halt_calls, 1);
    EXPECT_FALSE(running(1));
}

TEST_F(IrcTest, SwitchingIsRefusedWithoutSupportAndClearsTheTriggersWhenOff) {
    server.supported = false;
    CaptureStderr refused;
    // Support is asked for before anything else, so this attempt and the next fail with different
    // messages. Neither leaves the mode on.
    EXPECT_FALSE(IRC_SetMode(true));
    EXPECT_EQ(refused.text(), "Individual run control is not supported by the debug server.\n");
    server.supported = true;
    server.accept_switch = false;
    CaptureStderr failed;
    EXPECT_FALSE(IRC_SetMode(true));
    EXPECT_EQ(failed.text(), "Failed to enable individual-run-control.\n");
    EXPECT_FALSE(IRC_IsOn());
    server.accept_switch = true;
    // Freeze mode without a way to switch it off keeps it out.
    FRC_Init([](int32_t* by_target) {
        *by_target = 1;
        return 1;
    }, nullptr);
    CaptureStderr frozen;
    EXPECT_FALSE(IRC_SetMode(true));
    EXPECT_EQ(frozen.text(), "Failed to disable freeze-run-control.\n");
    // Drops the callbacks again. Otherwise the mode could not be switched on for the second half
    // of the test.
    FRC_State() = frc_state{};
    irc_on();
    int32_t code = -1;
    run("trigger_group 0 1 -source 2", &code);
    ASSERT_EQ(code, DBS_OK);
    // The earlier attempts and the trigger command have left entries, and the comparison below is
    // about switching off alone.
    server.told.clear();
    EXPECT_TRUE(IRC_SetMode(false));
    // Both trigger lists are emptied, hence the bare words, while individual run control is still
    // on. The mode is switched off last.
    EXPECT_EQ(server.told, std::vector<std::string>({"group", "sources", "irc off"}));
    EXPECT_TRUE(IRC_TriggerGroup().empty());
    EXPECT_TRUE(IRC_TriggerSources().empty());
    EXPECT_TRUE(IRC_SetMode(false)) << "already off";
}

TEST_F(IrcTest, AHardwareResetClearsTheTriggerGroups) {
    irc_on();
    int32_t code = -1;
    run("trigger_group all -source 0", &code);
    ASSERT_EQ(code, DBS_OK);
    server.told.clear();
    ASSERT_EQ(DB_HardwareReset(1, 0), dbreq_result::success);
    // A reset clears the back end with one dedicated call, not by sending empty lists as switching
    // off does.
    EXPECT_EQ(server.told, std::vector<std::string>({"clear triggers"}));
    EXPECT_TRUE(IRC_TriggerGroup().empty());
}

TEST_F(IrcTest, CommandOutputsAndFailures) {
    // Lines run in order on the three cores.
    const CommandRow rows[] = {
        {__LINE__, "individual_run_control", DBS_OK, "individual-run-control is: off\n"},
        {__LINE__, "trigger_group 0", DBS_ERR_GENERAL,
         "Cross trigger groups not supported without Individual Run Control.\n"
         "Error: General Error\n"},
        {__LINE__, "individual_run_control ON", DBS_OK, ""},
        {__LINE__, "individual_run_control", DBS_OK, "individual-run-control is: on\n"},
        {__LINE__, "individual_run_control maybe", DBS_ERR_PARSE,
         "individual_run_control: unknown state 'maybe',\nknown states are 'on' or 'off'.\n"
         "Error: Parse error\n"},
        {__LINE__, "trigger_group", DBS_OK, "Current trigger group:\n"},
        {__LINE__, "trigger_group 0 1 -source 2", DBS_OK, ""},
        {__LINE__, "trigger_group", DBS_OK, "Current trigger group: 0 1\n"},
        {__LINE__, "trigger_group 0 -source", DBS_ERR_PARSE, "Missing core ID after -source.\nError: Parse error\n"},
        {__LINE__, "trigger_group 7", DBS_ERR_BAD_PARAMETER, "Core ID 7 does not exist.\nError: Bad parameter\n"},
        {__LINE__, "trigger_group -1", DBS_ERR_BAD_PARAMETER, "Core ID -1 does not exist.\nError: Bad parameter\n"},
        {__LINE__, "trigger_group all extra", DBS_ERR_PARSE, "Invalid core ID extra.\nError: Parse error\n"},
        {__LINE__, "trigger_group none -SOURCE all", DBS_OK, ""},
        {__LINE__, "trigger_group", DBS_OK, "Current trigger group:\n"},
        {__LINE__, "syncrc", DBS_OK, "Freeze-mode run-control is not supported.\n"},
        {__LINE__, "syncrc on", DBS_OK, "Freeze-mode run-control is not supported.\n"},
        {__LINE__, "sync_run_control_supported", DBS_OK, "0\n"},
        {__LINE__, "sync_run_control_supported now", DBS_OK, "Usage: sync_run_control_supported\n"},
        {__LINE__, "mc_copy_syscall_bp", DBS_ERR_BAD_PARAMETER,
         "mc_copy_syscall_bp <from_core> [<to_cores>]\nError: Bad parameter\n"},
        {__LINE__, "mc_copy_syscall_bp one", DBS_ERR_PARSE,
         "mc_copy_syscall_bp <from_core> [<to_cores>]\nError: Parse error\n"},
        {__LINE__, "mc_copy_syscall_bp 9", DBS_ERR_BAD_PARAMETER,
         "The source core ID 9 does not exist.\nError: Bad parameter\n"},
        {__LINE__, "mc_copy_syscall_bp 1 x", DBS_ERR_PARSE, "Invalid core ID x.\nError: Parse error\n"},
        {__LINE__, "mc_copy_syscall_bp 1 2 8", DBS_ERR_BAD_PARAMETER, "Core ID 8 does not exist.\nError: Bad parameter\n"},
        // Without a system-call breakpoint there is nothing to copy.
        {__LINE__, "mc_copy_syscall_bp 1", DBS_OK, ""},
        {__LINE__, "individual_run_control off", DBS_OK, ""},
        {__LINE__, "individual_run_control", DBS_OK, "individual-run-control is: off\n"},
    };
    run_rows(rows);
    // Switching off clears the trigger sources first.
    EXPECT_EQ(server.told, std::vector<std::string>({"irc on", "group 1 2", "sources 3", "group", "sources 1 2 3",
                                                     "group", "sources", "irc off"}));
}

TEST_F(IrcTest, SyncrcAndSynchronousRunControlWithFreezeModeSupport) {
    // With this flag the back end supports freeze mode, so syncrc reports a state instead of the
    // "not supported" line that the plain server gets.
    server.sync_cores = true;
    const CommandRow rows[] = {
        {__LINE__, "syncrc", DBS_OK, "Freeze-mode run-control is: off\n"},
        {__LINE__, "syncrc off", DBS_OK, ""},
        // No enable callback accepts freeze mode here.
        {__LINE__, "syncrc on", DBS_ERR_GENERAL, "Failed to enable freeze-mode run-control.\nError: General Error\n"},
        {__LINE__, "syncrc sometimes", DBS_ERR_PARSE,
         "syncrc: unknown state 'sometimes',\nknown states are 'on' or 'off'.\nError: Parse error\n"},
    };
    run_rows(rows);
    dbs_value result{};
    CaptureStderr capture;
    // With a result slot, the query also returns the state as an integer besides printing it. The
    // kind is checked before the value is read, and the value is freed by the caller.
    EXPECT_EQ(ExecuteScriptLine("syncrc", &result), DBS_OK);
    capture.text();
    ASSERT_EQ(result.kind, DBS_KIND_INT);
    EXPECT_EQ(dbs_value_int(&result), 0) << "freeze mode is off";
    dbs_value_free(&result);
}

// In freeze mode the user's halt of a core, or of a group, is pending
// until the cores report it; a halt that fails (a core ignores it) is
// pending no more, or nothing could ever run the target again.
TEST_F(IrcTest, AFailedUserHaltIsNotLeftPendingInFreezeMode) {
    struct Row {
        int line;
        uint32_t group_code;  // 0: a halt of core 1 alone
    };
    const Row rows[] = {
        {__LINE__, 0},
        {__LINE__, 9},
        {__LINE__, 2},
    };
    // The three rows cover a single core, a created group (9, cores 1 and 3) and the built-in code
    // 2 for all cores. Core 1, the one that ignores the halt, belongs to each of them.
    make_group(9, {1, 3});
    FRC_Init([](int32_t* by_target) -> int32_t {
        *by_target = 1;
        return 1;
    }, nullptr);
    ASSERT_TRUE(FRC_IsSyncModeOn());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The previous row ended with a successful halt that made core 1 a halt source. Each row
        // must start without sources and with all cores running, or it would pass on leftovers.
        FRC_State().halt_sources.clear();
        FRC_State().halt_sources_from_user.clear();
        for (uint32_t pid = 1; pid <= 3; ++pid) {
            core(pid).halt_answer = dberr_none;
            core(pid).halted = 0;
            SetProcessStatus(core(pid).process, StatRunning);
        }
        core(1).halt_answer = dberr_failure;  // ignores the halt
        ::testing::internal::CaptureStdout();
        if (row.group_code == 0) {
            EXPECT_EQ(HaltProcess(1, 0), dbreq_result::failure);
        } else {
            uint32_t code = row.group_code;
            rc_group_action* halt =
                rc_group_action_new(RC_ACTION_HALT, rc_group_codes{1, &code, 0, nullptr}, 0, 0, rc_group_codes{});
            EXPECT_EQ(ApplyBreakpointTriggerRequest(halt), dbreq_result::failure);
            rc_group_action_free(halt);
        }
        std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("Process won't halt"), std::string::npos) << said;
        // The point of the test: the failed halt has been withdrawn from the pending set, although
        // core 1 never reported a stop.
        EXPECT_TRUE(FRC_State().cores_to_be_halted_by_user.empty());
        // Once the core obeys again, the same request must go through and be recorded as a halt
        // source, which shows that the failure left nothing behind that blocks it.
        core(1).halt_answer = dberr_none;
        EXPECT_EQ(HaltProcess(1, 0), dbreq_result::success);
        EXPECT_TRUE(FRC_IsHaltSource(TCS_ID::fromPid(1), false));
    }
    // The fixture's destructor does not reset this hook, so it is cleared here before the next
    // test.
    rc_group_sync_hook = nullptr;
}

TEST_F(IrcTest, CopySyscallBpGivesStoppedCoresTheBreakpointAndSkipsRunningOnes) {
    // The address is entered in the process record first, and SetSyscallBreakpoint then plants the
    // pattern there.
    core(1).process->syscall_bp_address = kSyscallEntry;
    ASSERT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    ASSERT_EQ(ResumeProcess(3, 1, 0, 0), dbreq_result::success);
    int32_t code = -1;
    // This command takes ids counted from 1, unlike trigger_group. Given no targets it copies to
    // the other cores: core 2 is stopped and gets the breakpoint, core 3 is running and is left
    // out.
    EXPECT_EQ(run("mc_copy_syscall_bp 1", &code), "") << "a running core is skipped without a message";
    EXPECT_EQ(code, DBS_OK);
    EXPECT_EQ(core(2).process->syscall_bp_address, kSyscallEntry);
    EXPECT_EQ(std::memcmp(core(2).memory.data() + kSyscallEntry, kFakeBkpt, 4), 0) << "planted on core 2";
    EXPECT_EQ(core(3).process->syscall_bp_address, kNoSyscallBp);

    // Under individual run control the operation holds the running core
    // for the copy and lets it go on.
    irc_on();
    EXPECT_EQ(run("mc_copy_syscall_bp 1 3", &code), "");
    EXPECT_EQ(code, DBS_OK);
    EXPECT_EQ(core(3).process->syscall_bp_address, kSyscallEntry);
    // The counter was not cleared in this test, so a total of 1 also proves that the first copy
    // did not halt core 3.
    EXPECT_EQ(core(3).halt_calls, 1);
    EXPECT_TRUE(running(3));

    // A target that cannot take the breakpoint is named; the copy fails.
    core(2).memory.resize(kSyscallEntry);
    core(2).process->syscall_bp_address = kNoSyscallBp;
    // The message counts cores from 0 although the argument counts from 1: target 2 is reported as
    // core 1.
    EXPECT_EQ(run("mc_copy_syscall_bp 1 2", &code), "Failed to copy syscall BP to core 1.\nError: General Error\n");
    EXPECT_EQ(code, DBS_ERR_GENERAL);
}

TEST_F(IrcTest, RemoveAllSyscallBpsHaltsARunningCoreForTheRemovalOnly) {
    for (uint32_t pid = 1; pid <= 2; ++pid) {
        core(pid).process->syscall_bp_address = kSyscallEntry;
        ASSERT_EQ(SetSyscallBreakpoint(&core(pid)), dbreq_result::success);
    }
    ASSERT_EQ(ResumeProcess(2, 1, 0, 0), dbreq_result::success);
    // Individual run control is off in this test, so the single halt and restart checked below
    // come from the removal itself and not from an operation.
    forget_calls();
    RemoveAllSyscallBps();
    // Core 3 never had a breakpoint and must come through the removal unchanged.
    for (uint32_t pid = 1; pid <= 3; ++pid) EXPECT_EQ(core(pid).process->syscall_bp_address, kNoSyscallBp) << pid;
    EXPECT_EQ(core(2).halt_calls, 1);
    EXPECT_TRUE(running(2)) << "runs again after the removal";
    EXPECT_EQ(core(1).halt_calls, 0);
    for (uint32_t pid = 1; pid <= 2; ++pid)
        EXPECT_NE(std::memcmp(core(pid).memory.data() + kSyscallEntry, kFakeBkpt, 4), 0) << pid;
}

}  // namespace
