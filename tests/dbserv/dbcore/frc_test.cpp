// The freeze-mode coordinator on three in-memory cores (pids 1 to 3):
// halt-source bookkeeping, the status the front end is told, the end of a
// batch of status changes, push scopes, the foreign-break classification
// and the bounds of its lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/frc.h"
#include "dbserv/dbcore/rc_group.h"
#include "fake_neighbours.h"
#include "shared/gen_memory.h"

namespace {

// Two code addresses inside the fake core's 0x10000 bytes of memory. The batch test plants a
// software breakpoint at the first; no test plants one at the second, so a stop there counts as
// foreign.
constexpr uint64_t kBreak = 0x100;
constexpr uint64_t kElsewhere = 0x200;

// The enable callback given to FRC_Init. It answers twice: the return value lets the mode become
// available, and the out parameter is what the init test finds again in enabled_by_target.
int32_t accept(int32_t* enabled_by_target) {
    *enabled_by_target = 1;
    return 1;
}

// What the coordinator asks of the host link and the group actions.
class Recorder : public FakeNeighbours {
public:
    // Pushes are counted apart from the call journal, so the scope test can tell a single push
    // from a repeated one.
    void flush_entity_changes() override { ++pushes; }
    // Records the request without running anything, so no core changes state through it. The text
    // puts the type before the count: "0/0" is type 0 with no core listed, which stands for all
    // cores.
    int32_t run_temporary_group(const TCS_ID*, uint32_t count, uint32_t type, const rc_group_action*) override {
        groups.push_back(std::to_string(type) + "/" + std::to_string(count));
        return 1;
    }
    int pushes = 0;
    std::vector<std::string> groups;  // "type/count of listed cores"
};

// A server that supports synchronous run control, as the model-daemon
// back end does with switch 67 on.
class SyncServer : public FakeServer {
public:
    // Answers true whatever switch 67 holds, so a test sets the switch only where pushes or status
    // notices depend on it.
    bool sync_run_control_supported() override { return true; }
};

// Three halted cores behind a server, with synchronous mode still off until a test calls
// freeze_on(). The coordinator's state, the server pointer and the neighbours are globals, so the
// constructor sets them up and the destructor must put them back for the next test.
class FrcTest : public ::testing::Test {
protected:
    FrcTest() {
        server.name = "sim";
        server.cpu_names = {"a", "b", "c"};
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and does not
        // compile in a constructor.
        EXPECT_EQ(server.connect_target(), 0);
        g_dbserv = &server;
        // As on the model-daemon target, whose freeze mode comes with the
        // stops of all cores collected at once.
        server.coherent_probe_status = true;
        // From here the coordinator's outgoing calls land in the recorder and no longer in
        // env.fake. The destructor points them back before the recorder is destroyed.
        dbserv_set_neighbours(&recorder);
        // Leaves each core halted with a "pc" register and a breakpoint table, which break_at()
        // and swbp_set() need.
        for (dbcpu* c = server.core_list; c; c = c->next) PrepareBreakpointCore(c);
    }
    ~FrcTest() override {
        // Assigning a fresh state empties the lists and flags together; otherwise one test's halt
        // sources would show up in the next.
        FRC_State() = frc_state{};
        dbserv_set_neighbours(&env.fake);
        // Runs before the members are destroyed, so the global never points at a dead server.
        g_dbserv = nullptr;
    }
    void freeze_on() { FRC_Init(accept, nullptr); }
    // The cast is unchecked and the result is dereferenced, so pass only pids 1 to 3, whose cores
    // this fixture's server made.
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    dbprocess* process(uint32_t pid) { return core(pid).process; }
    void set(uint32_t pid, int32_t status) { SetProcessStatus(process(pid), status); }
    // The core stops at an execution break at the address.
    void break_at(uint32_t pid, uint64_t pc) {
        // The pc must be written before the status, because the break is classified at the moment
        // the status is stored. A failed ASSERT here leaves only this helper, not the calling
        // test.
        ASSERT_EQ(core(pid).register_write_infint("pc", infint(pc)), 0);
        set(pid, StatExecBreak);
    }
    static TCS_ID id(uint32_t pid) { return TCS_ID::fromPid(pid); }
    // Keeps the given order, so comparing a list with ids({2, 1}) also checks the order of
    // insertion.
    static std::vector<TCS_ID> ids(std::initializer_list<uint32_t> pids) {
        std::vector<TCS_ID> out;
        for (uint32_t pid : pids) out.push_back(id(pid));
        return out;
    }

    // Declared first and therefore destroyed last, after the server and the recorder that are used
    // on top of it.
    ScopedNeighbours env;
    Recorder recorder;
    SyncServer server;
};

TEST_F(FrcTest, InitTakesTheEnableCallbacksAnswerAndShutdownClearsTheFlags) {
    // Without an enable callback the mode stays unavailable.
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
    FRC_Shutdown(nullptr, true);
    EXPECT_TRUE(FRC_State().halt_sources.empty());
}

TEST_F(FrcTest, PredicatesOfMissingCoresAndStatuses) {
    // The answers for a null process must not depend on the mode, so they are checked with it off
    // and then on. It stays on for the rest of the test.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        if (on) freeze_on();
        EXPECT_TRUE(FRC_CoreExcluded(nullptr));
        EXPECT_TRUE(FRC_CoreStatusSettled(nullptr, false));
        EXPECT_TRUE(FRC_ProcessGone(nullptr));
    }
    // The status is detached only for these two checks and put back, since the rows below write
    // through it.
    dbprocess_status* kept = process(1)->status;
    process(1)->status = nullptr;
    EXPECT_TRUE(FRC_CoreStatusSettled(process(1), true));
    EXPECT_TRUE(FRC_ProcessGone(process(1)));
    process(1)->status = kept;
    // only_breaks_settled is the answer when the second argument is true. StatHalted shows the
    // difference: settled with false, not settled with true, while both kinds of break are settled
    // either way.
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
    // A reference to the live state, so later checks see each change without fetching it again.
    const frc_state& s = FRC_State();
    // A second halt request, not from the user, changes nothing.
    FRC_NotifyHaltRequest(id(2), "HaltProcess", false, false);
    FRC_NotifyHaltRequest(id(2), "HaltProcess", false, false);
    EXPECT_EQ(s.halt_sources, ids({2}));
    EXPECT_TRUE(s.halt_sources_from_user.empty());
    // A user's request enters both lists, whereas the earlier one for core 2 entered only
    // halt_sources.
    FRC_NotifyHaltRequest(id(1), "HaltProcess", false, true);
    EXPECT_EQ(s.halt_sources, ids({2, 1})) << "insertion order";
    EXPECT_EQ(s.halt_sources_from_user, ids({1}));
    // The caller owns the returned text and must release it with gen_free_hook.
    char* text = FRC_ListText(s.halt_sources);
    EXPECT_STREQ(text, "[2,1]");
    gen_free_hook(text);

    // Ids that name no core never enter a list.
    for (const TCS_ID& none : {id(0), id(9), TCS_ID_INVALID, TCS_ID(2, TCS_ENTITY_TYPE_CPU, 0, false)}) {
        // The last id carries the 2 of a real core but has the CPU entity type, so a matching
        // number alone is not enough.
        FRC_NotifyHaltRequest(none, "x", false, true);
        FRC_NotifyHaltEvent(id(1), 8, false);  // index 8: core 9
    }
    EXPECT_EQ(s.halt_sources, ids({2, 1}));
    EXPECT_TRUE(s.target_halt_cause.empty());

    EXPECT_FALSE(FRC_NotifyRunRequest(id(3))) << "not a halt source";
    EXPECT_TRUE(recorder.calls.empty()) << "and nothing sent";
    // A run request takes the core out of both lists: [2,1] becomes [2], and the user list, which
    // held only 1, becomes empty.
    EXPECT_TRUE(FRC_NotifyRunRequest(id(1)));
    EXPECT_EQ(s.halt_sources, ids({2}));
    EXPECT_TRUE(s.halt_sources_from_user.empty());

    // A halt event names its cause by index.
    FRC_NotifyHaltEvent(id(1), 2, false);
    // The index counts from 0, so 2 gives pid 3. The cause recorded is that core, not core 1 named
    // by the first argument.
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
        // Each list is filled beforehand, so the checks can tell a list that was cleared from one
        // that was left alone.
        s.halt_sources = ids({3});
        s.halt_sources_from_user = ids({3});
        s.cores_to_be_halted_by_user = ids({1});
        s.target_halt_cause = ids({1});
        set(1, StatHalted);
        set(2, StatRunning);
        set(3, StatRunning);
        EXPECT_TRUE(FRC_NotifyResetRequest(id(2), row.type, "DB_HardwareReset"));
        std::vector<TCS_ID> sources = s.halt_sources;
        if (row.type == 0) {
            // Core 3 stays as it was a source; the halted core 1 and the
            // reset core 2 join.
            EXPECT_EQ(sources, (std::vector<TCS_ID>{id(3), id(1), id(2)}));
            // Core 1 joined the sources only because it was already halted, so it is missing here;
            // the reset core 2 counts as halted by the user.
            EXPECT_EQ(s.halt_sources_from_user, ids({3, 2}));
        } else {
            EXPECT_EQ(sources, row.sources);
            EXPECT_EQ(s.halt_sources_from_user, row.from_user);
            EXPECT_EQ(s.cores_to_be_halted_by_user, ids({1})) << "a reset to run keeps the pending halts";
            EXPECT_EQ(s.target_halt_cause, ids({1}));
        }
    }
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
    };
    const Row rows[] = {
        {__LINE__, false, {}, StatHalted, StatExecBreak, StatHalted, 2, StatExecBreak, StatExecBreak, nullptr},
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatHalted, 2, StatExecBreak, StatExecBreak, nullptr},
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatHalted, 1, StatHalted, StatRunning, nullptr},
        // While a core still runs even the source shows running.
        {__LINE__, true, {2}, StatHalted, StatExecBreak, StatRunning, 2, StatExecBreak, StatRunning, nullptr},
        {__LINE__, true, {2}, StatHalted, StatHalted, StatHalted, 1, StatNoProcess, StatNoProcess,
         "Unexpected status StatNoProcess(minor -1) on core 0.\n"},
        {__LINE__, true, {}, StatHalted, StatHalted, StatHalted, 1, StatPowerOff, StatPowerOff, nullptr},
        {__LINE__, true, {1}, StatHalted, StatHalted, StatHalted, 0, StatHalted, StatHalted, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Starts each row with empty lists and the mode off, so the sources of the row before
        // cannot leak in.
        FRC_State() = frc_state{};
        if (row.on) freeze_on();
        for (uint32_t pid : row.sources) FRC_State().halt_sources.push_back(id(pid));
        set(1, row.status1);
        set(2, row.status2);
        set(3, row.status3);
        // Set by hand because these rows plant no breakpoint. Class 1 would mark the break as
        // foreign.
        if (row.status2 == StatExecBreak) process(2)->status->break_class = 2;  // one of the server's
        ::testing::internal::CaptureStdout();
        // With source {2} and all cores stopped, asking for core 1 with StatHalted gives
        // StatRunning, while core 2 keeps StatExecBreak. Pid 0 names no core, so its status comes
        // back unchanged.
        EXPECT_EQ(FRC_AdjustStatus(id(row.pid), row.asked), row.told);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, row.message ? row.message : "");
    }
}

TEST_F(FrcTest, ABatchKeepsOnlyTheCoreThatStoppedAtTheServersBreakpoint) {
    freeze_on();
    // The breakpoint has to exist before break_at() stores the status, or the stop would not be
    // classified as the server's own.
    ASSERT_EQ(core(2).swbp_set(' ', kBreak, nullptr, 0), 0);
    for (uint32_t pid : {1u, 3u}) set(pid, StatHalted);
    break_at(2, kBreak);
    FRC_State().halt_sources = ids({1, 3});  // frozen before, as sources
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_TRUE(FRC_NotifyStatusChange(&core(pid), false));
    // Closes the batch after the three notices. The sources go from {1,3} to {2}: cores 1 and 3
    // are merely halted, and only core 2 has a reason of its own to stop.
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(false));
    EXPECT_EQ(FRC_State().halt_sources, ids({2}));
    EXPECT_TRUE(FRC_State().target_halt_cause.empty());
    EXPECT_EQ(FRC_AdjustStatus(id(2), StatExecBreak), StatExecBreak);
    EXPECT_EQ(FRC_AdjustStatus(id(1), StatHalted), StatRunning);
    EXPECT_TRUE(recorder.groups.empty()) << "the target stays held";
}

TEST_F(FrcTest, AForeignBreakHoldsNothingAndTheTargetResumes) {
    freeze_on();
    for (uint32_t pid : {1u, 3u}) set(pid, StatHalted);
    break_at(2, kElsewhere);
    EXPECT_EQ(process(2)->status->break_class, 1) << "classified when the status was stored";
    // The fake core counts register reads, so an unchanged count proves that the pc was not
    // fetched again.
    int reads = core(2).register_reads;
    EXPECT_TRUE(FRC_ExecBreakIsForeign(id(2)));
    EXPECT_EQ(core(2).register_reads, reads) << "answered from the cached class";
    for (uint32_t pid : {1u, 2u, 3u}) FRC_NotifyStatusChange(&core(pid), false);
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(FRC_AdjustAfterAllCoreStatusChangeNotified(true));
    EXPECT_EQ(recorder.groups, std::vector<std::string>{"0/0"}) << "one resume of all cores";
    EXPECT_TRUE(FRC_IsSyncModeOn());
    // The recorder only noted the resume and touched no core, so these running statuses were
    // stored during the coordinator's own adjustment.
    for (uint32_t pid : {1u, 2u, 3u}) EXPECT_EQ(process(pid)->status->status, StatRunning);
}

TEST_F(FrcTest, StatusChangesWhileASystemCallIsHandledAreIgnored) {
    freeze_on();
    FRC_State().handling_syscall = 1;
    set(2, StatHalted);
    // The notice still answers true; what shows that it was ignored is that both lists stay empty.
    EXPECT_TRUE(FRC_NotifyStatusChange(&core(2), false));
    EXPECT_TRUE(FRC_State().halt_sources.empty());
    EXPECT_TRUE(FRC_State().target_halt_cause.empty());
}

TEST_F(FrcTest, NestedScopesPushOnceAtTheEndOfTheOutermost) {
    freeze_on();
    g_debug_switches[67] = 1;
    {
        FRC_UpdateAsyncStatusHelper outer(true, true, false);
        EXPECT_TRUE(FRC_State().hold_async_status_push);
        {
            FRC_UpdateAsyncStatusHelper inner(true, true, false);
            // The inner scope may not push while the outer one holds the pushes back.
            EXPECT_FALSE(inner.PushNow());
        }
        // Closing the inner scope neither pushes nor releases the hold, which belongs to the
        // outermost scope.
        EXPECT_EQ(recorder.pushes, 0);
        EXPECT_TRUE(FRC_State().hold_async_status_push);
    }
    EXPECT_EQ(recorder.pushes, 1);
    EXPECT_FALSE(FRC_State().hold_async_status_push);
    EXPECT_EQ(FRC_State().push_scope_nesting, 0);
    // The switch is a global that the fixture's destructor does not reset itself, so the test must
    // not leave it on.
    g_debug_switches[67] = 0;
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
    // The notices run from core 3 down to core 1.
    const std::vector<std::string> changed = {"notify_entity_changed_slow 9:3", "notify_entity_changed_slow 9:2",
                                              "notify_entity_changed_slow 9:1"};
    const Row rows[] = {
        {__LINE__, true, {"status_change 2 -1"}, {"status_change 2 -1"}},
        {__LINE__, false, changed, changed},
    };
    freeze_on();
    g_debug_switches[67] = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.sync_cores = row.sync_cores;
        // Both the server's setting and the front end's capability change with the row, and
        // FRC_SyncCoresMode() follows them.
        recorder.front_end_async_status = row.sync_cores;
        EXPECT_EQ(FRC_SyncCoresMode(), row.sync_cores);
        recorder.calls.clear();
        FRC_NotifyHaltRequest(id(2), "HaltProcess", true, true);
        EXPECT_EQ(recorder.calls, row.halt_calls);
        recorder.calls.clear();
        // Answers true because the halt above made core 2 a source. It also removes it again, so
        // the next row starts without sources.
        EXPECT_TRUE(FRC_NotifyRunRequest(id(2)));
        EXPECT_EQ(recorder.calls, row.run_calls);
    }
    g_debug_switches[67] = 0;
}

// Group actions: a halt makes every member a user-halted source, a run
// takes them out; codes 1 to 3 mean every core; a code that names no group
// fails the action; members that name no core are left out.
TEST_F(FrcTest, GroupActionsActOnTheirMembers) {
    freeze_on();
    rc_group_list* groups = rc_group_list_new();
    ASSERT_NE(groups, nullptr);
    // Pids 3 and 1 exist, 7 and -1 do not. The results below therefore list {3,1}, in the order of
    // the group's members.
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
    // The state carries over from row to row, so their order matters: the second row's halt leaves
    // {3,1}, which the resume in the third clears, and the halt of every core in the fourth is
    // cleared by the step in the fifth.
    const Row rows[] = {
        {__LINE__, RC_ACTION_HALT, 9, true, true, {}, {}},  // a halt acts after the request only
        {__LINE__, RC_ACTION_HALT, 9, false, true, ids({3, 1}), {}},
        {__LINE__, RC_ACTION_RESUME, 9, true, true, {}, ids({3, 1})},
        {__LINE__, RC_ACTION_HALT, 2, false, true, ids({3, 2, 1}), {}},
        {__LINE__, RC_ACTION_STEP, 1, true, true, {}, ids({3, 2, 1})},
        {__LINE__, RC_ACTION_HALT, 5, false, false, {}, {}},
        {__LINE__, RC_ACTION_SET_BREAKPOINT, 9, true, false, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        rc_group_action* action =
            rc_group_action_new(row.type, rc_group_codes{1, &row.code, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        // Starts with a core in the list to show that collecting replaces the old content: for a
        // halt action the result is empty, not {2}.
        std::vector<TCS_ID> collected = ids({2});
        FRC_CollectGroupMembers(&collected, groups, action);
        EXPECT_EQ(collected, row.members);
        // before_run tells whether the call comes before or after the request itself. A halt with
        // true answers true but adds no source; the run actions take their members out with true.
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
    // A deadline of 0 gives the answer at once, so the failing case below does not delay the test.
    EXPECT_TRUE(FRC_WaitAllStopped(0)) << "all stopped";
    set(2, StatRunning);
    EXPECT_FALSE(FRC_WaitAllStopped(0)) << "a core that never stops";
    EXPECT_TRUE(FRC_SomeCoreRunning(false));
    EXPECT_TRUE(FRC_FreezeIncomplete()) << "some cores run, others stopped";
    for (uint32_t pid : {1u, 3u}) set(pid, StatRunning);
    EXPECT_FALSE(FRC_FreezeIncomplete()) << "all run and none holds the target";
    FRC_State().halt_sources = ids({2});
    EXPECT_TRUE(FRC_FreezeIncomplete()) << "a halt source that still runs";
}

TEST_F(FrcTest, OneUsableCoreNeverHasAForeignBreak) {
    freeze_on();
    // The same stop at the same kind of address is foreign when three cores are usable. With two
    // disabled, only core 1 is left and the answer turns to false.
    core(2).disabled = true;
    core(3).disabled = true;
    break_at(1, kElsewhere);
    EXPECT_FALSE(FRC_ExecBreakIsForeign(id(1)));
}

}  // namespace
