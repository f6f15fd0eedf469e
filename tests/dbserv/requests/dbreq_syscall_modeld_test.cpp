// The target system-call service through the model-daemon back end,
// against modeld-sim running programs that stop at their system-call
// entry: a call the server serves (time), a call handed to the front end
// and completed (console write), exit with a status, and a malformed call.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "request_modeld_fixture.h"
#include "tcserv/tcs_xtra.h"

namespace {

class SyscallModeldTest : public RequestModeldFixture {
protected:
    void SetUp() override {
        RequestModeldFixture::SetUp();
        if (HasFatalFailure()) return;
        for (uint32_t pid : {1u, 2u}) {
            dbcpu_simbridge* core = target_.core(pid);
            ASSERT_TRUE(target_.load(core, image(pid)));
            SetProcessStatus(core->process, StatHalted);
            core->process->syscall_bp_address = image(pid).symbol("syscall_entry");
            ASSERT_EQ(SetSyscallBreakpoint(core), dbreq_result::success);
        }
    }
    void TearDown() override {
        ResetSyscallService();
        RequestModeldFixture::TearDown();
    }
    static const ElfImage& image(uint32_t pid) {
        return pid == 1 ? simbridge_test::arm_syscall_program() : simbridge_test::aarch64_syscall_program();
    }
    static uint32_t word_size(uint32_t pid) { return pid == 1 ? 4 : 8; }
    // Resumes at the label and checks the status until the core has
    // stopped (bounded).
    int32_t run_from(uint32_t pid, const char* label, uint64_t data[4]) {
        EXPECT_EQ(ResumeProcess(pid, image(pid).symbol(label), 0, 0), dbreq_result::success);
        return status_after_stop(pid, data);
    }
    // The program's results word n.
    uint64_t result(uint32_t pid, uint32_t n) {
        uint8_t bytes[8] = {};
        uint32_t size = word_size(pid);
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(pid), '@', image(pid).symbol("results") + n * size, 1, size, bytes, 0),
                  dbreq_result::success);
        uint64_t value = 0;
        std::memcpy(&value, bytes, size);
        return value;
    }
};

TEST_F(SyscallModeldTest, ServedCallsRunOnHandedCallsWaitForTheFrontEndAndExitEndsTheProcess) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbprocess* process = target_.core(pid)->process;
        uint64_t data[4] = {};
        int64_t before = std::time(nullptr);
        // The time call is served on the way: the first stop that stays is
        // the console write, which waits for the front end.
        ASSERT_EQ(run_from(pid, "_start", data), StatSysCall);
        int64_t after = std::time(nullptr);
        // A 32-bit program keeps the low 32 bits of the seconds.
        uint64_t mask = pid == 1 ? 0xffffffffu : ~uint64_t{0};
        uint64_t seconds = result(pid, 0);
        EXPECT_GE(seconds, static_cast<uint64_t>(before) & mask);
        EXPECT_LE(seconds, static_cast<uint64_t>(after) & mask);
        EXPECT_EQ(process->syscall_stage, 3u);
        SYSCALL_ARGS call{};
        std::memcpy(&call, data, sizeof(call));
        ASSERT_EQ(call.count, 4u);
        ASSERT_NE(call.args, nullptr);
        const std::vector<uint64_t> want = {0x40001, 1, image(pid).symbol("console_text"), 6};
        EXPECT_EQ(std::vector<uint64_t>(call.args, call.args + call.count), want);

        // The front end wrote 6 bytes: the program stores the result and
        // goes on to exit with status 3.
        CompleteHostSyscall(TCS_ID::fromPid(pid), 6, false);
        EXPECT_EQ(process->syscall_stage, 1u);
        EXPECT_EQ(status_after_stop(pid, data), StatExited);
        EXPECT_EQ(data[0], 3u);
        EXPECT_EQ(result(pid, 1), 6u);
        EXPECT_EQ(simbridge_test::read_reg(target_.core(pid), "pc"), image(pid).symbol("syscall_entry"));
    }
}

TEST_F(SyscallModeldTest, ACallWithTooManyWordsIsABreakpointStopOrIsCutUnderTheEntityProtocol) {
    struct Row {
        int line;
        bool entity_protocol;
        int32_t status;
        const char* printed;
    };
    const Row rows[] = {
        {__LINE__, false, StatExecBreak, "ERROR: Syscall 50001 has 5 arguments (max=4)."},
        {__LINE__, true, StatSysCall, "malformed syscall"},
    };
    for (const Row& row : rows) {
        for (uint32_t pid : {1u, 2u}) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(pid);
            target_.server()->entity_protocol = row.entity_protocol;
            SetProcessStatus(target_.core(pid)->process, StatHalted);
            uint64_t data[4] = {};
            // Standard output is the recorder's already.
            ::testing::internal::CaptureStderr();
            int32_t status = run_from(pid, "call_malformed", data);
            std::string out = ::testing::internal::GetCapturedStderr();
            for (const std::string& line : cadi_test::messages()) out += line + "\n";
            EXPECT_EQ(status, row.status);
            EXPECT_NE(out.find(row.printed), std::string::npos) << out;
            EXPECT_EQ(simbridge_test::read_reg(target_.core(pid), "pc"), image(pid).symbol("syscall_entry"));
            if (status == StatSysCall) {
                SYSCALL_ARGS call{};
                std::memcpy(&call, data, sizeof(call));
                EXPECT_EQ(call.count, DBREQ_SYSCALL_MAX_WORDS);
                EXPECT_EQ(call.args[0], 0x50001u);
            }
        }
    }
    target_.server()->entity_protocol = false;
}

}  // namespace
