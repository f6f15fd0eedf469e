// The freeze-mode coordinator and system calls: a resume while a call
// waits for the front end, the calls a target resume ends, and a call
// served before the resume.
#include "frc_fixture.h"

namespace {

using namespace frc_test;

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

}  // namespace
