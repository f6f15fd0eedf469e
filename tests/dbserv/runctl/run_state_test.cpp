// Each core's run state as every request and the back end ask it: whether
// a program has ended, whether a new program waits at its entry, and
// which other cores a core's run concerns.
#include "dbserv/runctl/run_state.h"

#include "frc_fixture.h"

namespace frc_test {
namespace {

std::vector<uint32_t> pids(const std::vector<dbcpu*>& cores) {
    std::vector<uint32_t> out;
    for (const dbcpu* core : cores) out.push_back(core->process->pid);
    return out;
}

// A program has ended once it exited or was terminated, and only then; no
// process, or one with no status yet, has no program that ended.
TEST_F(FrcTest, OnlyAnExitedOrTerminatedProgramHasEnded) {
    const struct {
        int line;
        int32_t status;
        bool ended;
    } rows[] = {
        {__LINE__, StatExited, true},   {__LINE__, StatTerminated, true}, {__LINE__, StatHalted, false},
        {__LINE__, StatRunning, false}, {__LINE__, StatExecDone, false},  {__LINE__, StatSysCall, false},
        {__LINE__, StatNoProcess, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        set(1, row.status);
        EXPECT_EQ(ProgramEnded(process(1)), row.ended);
        // A core without a program is gone too, as is an ended one.
        EXPECT_EQ(FRC_ProcessGone(process(1)), row.ended || row.status == StatNoProcess);
    }
    EXPECT_FALSE(ProgramEnded(nullptr));
    dbprocess_status* status = process(1)->status;
    process(1)->status = nullptr;
    EXPECT_FALSE(ProgramEnded(process(1)));
    process(1)->status = status;
}

// A load never runs a program by itself: it waits at its entry for the
// user's first run. Without freeze mode its own run takes it from there
// (its status is no longer that of a load); in freeze mode the user's run
// of the target does, even while another core holds the target and it
// still stands at its entry. A reset of another core leaves a program
// that stands at its entry, and an ended one, where it stands.
TEST_F(FrcTest, ANewProgramWaitsAtItsEntryUntilTheUsersFirstRun) {
    enum class then { nothing, user_runs, own_run_asked };
    const struct {
        int line;
        bool freeze;
        int32_t status;
        bool held;  // the load put it among the programs held at their entry
        then next;
        bool waits;
        bool apart_from_reset;
    } rows[] = {
        {__LINE__, false, StatExecDone, false, then::nothing, true, true},
        {__LINE__, false, StatRunning, false, then::nothing, false, false},
        {__LINE__, false, StatHalted, false, then::nothing, false, false},
        {__LINE__, false, StatExited, false, then::nothing, false, true},
        {__LINE__, true, StatExecDone, true, then::nothing, true, true},
        {__LINE__, true, StatExecDone, true, then::user_runs, false, true},
        {__LINE__, true, StatExecDone, true, then::own_run_asked, false, true},
        {__LINE__, true, StatExecDone, false, then::nothing, false, true},
        {__LINE__, true, StatRunning, true, then::nothing, false, false},
        {__LINE__, true, StatTerminated, true, then::nothing, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State() = frc_state{};
        if (row.freeze) freeze_on();
        set(1, row.status);
        if (row.held) FRC_HoldNewProgram(id(1));
        if (row.next == then::user_runs) FRC_NotifyUserResume();
        if (row.next == then::own_run_asked) FRC_NotifyRunRequest(id(1));
        EXPECT_EQ(NewProgramWaits(process(1)), row.waits);
        EXPECT_EQ(LoadedAndNotRunSince(process(1)), row.status == StatExecDone);
        EXPECT_EQ(StandsApartFromReset(process(1)), row.apart_from_reset);
        // The status told of it: ready to run while it waits; once the
        // user has run it, it runs with the frozen target.
        if (row.freeze && row.status == StatExecDone) {
            EXPECT_EQ(FRC_AdjustStatus(id(1), StatExecDone), row.waits ? StatExecDone : StatRunning);
        }
    }
    EXPECT_FALSE(NewProgramWaits(nullptr));
}

// A call the front end was told of and has not completed stays that call
// through a reset of another core; a call completed, one the server still
// serves itself, or a stop that only stands at a call is the reset's.
TEST_F(FrcTest, ACallTheFrontEndWaitsOnStandsApartFromAResetOfAnotherCore) {
    const struct {
        int line;
        int32_t status;
        int in_syscall;
        int stage;
        bool waits;
    } rows[] = {
        {__LINE__, StatSysCall, 1, 3, true},
        {__LINE__, StatSysCall, 1, 2, false},
        {__LINE__, StatSysCall, 1, 1, false},
        {__LINE__, StatSysCall, 0, 0, false},
        {__LINE__, StatHalted, 1, 3, false},
        {__LINE__, StatRunning, 1, 3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State() = frc_state{};
        freeze_on();
        set(1, row.status);
        process(1)->in_syscall = row.in_syscall;
        process(1)->syscall_stage = row.stage;
        EXPECT_EQ(WaitsInToldCall(process(1)), row.waits);
        EXPECT_EQ(StandsApartFromReset(process(1)), row.waits);
    }
    EXPECT_FALSE(WaitsInToldCall(nullptr));
}

// The back end and the request layer decide which cores stand only on a
// target that runs its cores together and has no freeze mode over them.
TEST_F(FrcTest, CoresRunTogetherWithoutFreezeOnlyOnACoupledTargetOutsideFreezeMode) {
    const struct {
        int line;
        bool together;
        bool freeze;
        bool answer;
    } rows[] = {
        {__LINE__, true, false, true},
        {__LINE__, true, true, false},
        {__LINE__, false, false, false},
        {__LINE__, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State() = frc_state{};
        server.together = row.together;
        if (row.freeze) freeze_on();
        EXPECT_EQ(CoresRunWithoutFreeze(), row.answer);
    }
    g_dbserv = nullptr;
    EXPECT_FALSE(CoresRunWithoutFreeze());
    g_dbserv = &server;
}

// A run or stop of one core concerns every other core of the target that
// takes part in run control, in the server's order; not a disabled core,
// nor one without a process record.
TEST_F(FrcTest, TheCoupledCoresOfACoreAreTheOthersThatTakePart) {
    EXPECT_EQ(pids(CoupledCores(&core(2))), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(pids(CoupledCores(nullptr)), (std::vector<uint32_t>{1, 2, 3}));
    core(3).disabled = true;
    EXPECT_EQ(pids(CoupledCores(&core(1))), (std::vector<uint32_t>{2}));
    freeze_on();
    EXPECT_EQ(pids(CoupledCores(&core(1))), (std::vector<uint32_t>{2})) << "in freeze mode too";
    core(3).disabled = false;
    dbprocess_status* status = process(2)->status;
    process(2)->status = nullptr;
    EXPECT_EQ(pids(CoupledCores(&core(1))), (std::vector<uint32_t>{3}));
    process(2)->status = status;
}

}  // namespace
}  // namespace frc_test
