// The run-control script commands through the model-daemon back end,
// against modeld-sim with two R5 cores that share their memory: the back
// end refuses individual run control, and the system-call breakpoint of the
// program loaded on core 1 is copied to core 2, which had none, so that
// core 2 runs the same program and stops at its system calls.
#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/run_control_commands.h"
#include "dbserv/script/script_glue.h"
#include "request_modeld_fixture.h"
#include "support/capture_stderr.h"

namespace {

class RunControlCommandsModeldTest : public RequestModeldFixture {
protected:
    std::string cores() const override { return "ARM_Cortex-R5,ARM_Cortex-R5"; }
    void SetUp() override {
        ResetScriptGlue();
        RequestModeldFixture::SetUp();
        if (HasFatalFailure()) return;
        register_run_control_commands();
        dbcpu_simbridge* first = target_.core(1);
        ASSERT_TRUE(target_.load(first, program()));
        first->process->syscall_bp_address = program().symbol("syscall_entry");
        ASSERT_EQ(SetSyscallBreakpoint(first), dbreq_result::success);
        for (uint32_t pid : {1u, 2u}) SetProcessStatus(target_.core(pid)->process, StatHalted);
    }
    void TearDown() override {
        ResetSyscallService();
        IRC_Reset();
        ResetScriptGlue();
        RequestModeldFixture::TearDown();
    }
    static const ElfImage& program() { return simbridge_test::arm_syscall_program(); }
    // The line's script code and its command output.
    std::string run(const char* line, int32_t* code) {
        CaptureStderr capture;
        *code = ExecuteScriptLine(line, nullptr);
        return capture.text();
    }
};

TEST_F(RunControlCommandsModeldTest, IndividualRunControlIsNotSupported) {
    int32_t code = -1;
    EXPECT_EQ(run("individual_run_control on", &code),
              "Individual run control is not supported by the debug server.\nError: General Error\n");
    EXPECT_EQ(code, DBS_ERR_GENERAL);
    EXPECT_EQ(run("individual_run_control", &code), "individual-run-control is: off\n");
    EXPECT_FALSE(IRC_IsOn());
}

TEST_F(RunControlCommandsModeldTest, TheSyscallBreakpointIsCopiedToACoreWithoutAProgram) {
    dbprocess* second = target_.core(2)->process;
    ASSERT_EQ(second->syscall_bp_address, DB_NO_SYSCALL_BP);
    int32_t code = -1;
    EXPECT_EQ(run("mc_copy_syscall_bp 1", &code), "");
    ASSERT_EQ(code, DBS_OK);
    EXPECT_EQ(second->syscall_bp_address, program().symbol("syscall_entry"));

    // Core 2 runs the program core 1 loaded: the time call is served on
    // the way, and the console write waits for the front end.
    ASSERT_EQ(ResumeProcess(2, program().symbol("_start"), 0, 0), dbreq_result::success);
    uint64_t data[4] = {};
    EXPECT_EQ(status_after_stop(2, data), StatSysCall);
    EXPECT_EQ(second->syscall_stage, 3u);
    EXPECT_EQ(simbridge_test::read_reg(target_.core(2), "pc"), program().symbol("syscall_entry"));
    EXPECT_EQ(target_.core(1)->process->status->status, StatHalted) << "core 1 stays where it was";
}

}  // namespace
