// The request layer through the model-daemon back end, against modeld-sim
// running the ARM and AArch64 test programs: a breakpoint at a function
// reached by a resume and seen by the status check, single steps in ARM,
// Thumb and AArch64 code, and the halt of a running program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "request_modeld_fixture.h"

namespace {

// Drives the request functions against an ARM core (pid 1) and an AArch64 core (pid 2), and
// compares the status they report with registers read straight from the core. SetUp loads a
// program into each core and marks its process halted; the tests then resume, step or halt from
// there and ask for the status. The passes of a test share the same two cores and the global
// server, so a breakpoint, a status flag or a checked range is taken back before it can reach the
// next pass or test.
constexpr uint32_t kThumbBit = 0x20;

class RequestModeldTest : public RequestModeldFixture {
protected:
    void SetUp() override {
        RequestModeldFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure is
        // looked for here before target_ is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(target_.load(target_.core(1), simbridge_test::arm_program()));
        ASSERT_TRUE(target_.load(target_.core(2), simbridge_test::aarch64_program()));
        // The programs go in through the target helper and not through LoadUserProgram, so the
        // test itself sets the status that the requests start from.
        for (uint32_t pid : {1u, 2u}) SetProcessStatus(target_.core(pid)->process, StatHalted);
    }
    // Must agree with the programs SetUp loads: pid 1 has the ARM one, and any other pid is taken
    // as AArch64.
    const ElfImage& image(uint32_t pid) {
        return pid == 1 ? simbridge_test::arm_program() : simbridge_test::aarch64_program();
    }
};

TEST_F(RequestModeldTest, BreakpointAtAFunctionIsReportedAtItsPc) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbcpu_simbridge* core = target_.core(pid);
        uint64_t function = image(pid).symbol("add_three");
        ASSERT_EQ(SetBreakpoint(pid, 0, function, 0, 0, 0, nullptr), dbreq_result::success);
        // Starting at _start lets the program itself put the argument in place on its way to the
        // function, so r0 can be checked at the stop.
        ASSERT_EQ(ResumeProcess(pid, image(pid).symbol("_start"), 0, 0), dbreq_result::success);
        EXPECT_EQ(status_after_stop(pid), StatExecBreak);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), function);
        uint32_t r0 = 0;
        ASSERT_EQ(ReadRegister(pid, 0, &r0), dbreq_result::success);
        EXPECT_EQ(r0, 7u);  // the argument, before the addition
        EXPECT_EQ(RemoveBreakpoint(pid, 0, function, 0), dbreq_result::success);
    }
}

// Each row with status reported by the core's own analysis and with
// coherent status, where the back end's status batch takes the step's stop;
// a step from a breakpoint of the server is a step as well.
TEST_F(RequestModeldTest, SingleStepMovesThePcToTheNextInstruction) {
    struct Row {
        int line;
        uint32_t pid;
        const char* label;
        bool thumb;
        // How far one step must move the pc, in bytes: 4 for an ARM or AArch64 instruction, 2 for
        // the Thumb one.
        uint64_t length;
        // The label is reached by running into a breakpoint instead of by writing the pc, so the
        // step starts on an instruction that has a breakpoint on it.
        bool at_breakpoint;
    };
    const Row rows[] = {
        {__LINE__, 1, "loop_done", false, 4, false},
        {__LINE__, 1, "thumb_straight", true, 2, false},
        {__LINE__, 2, "loop_done", false, 4, false},
        {__LINE__, 1, "add_three", false, 4, true},
        {__LINE__, 2, "add_three", false, 4, true},
    };
    for (bool coherent : {false, true}) {
        SCOPED_TRACE(coherent);
        g_dbserv->async_status = coherent;
        g_dbserv->coherent_probe_status = coherent;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            dbcpu_simbridge* core = target_.core(row.pid);
            // The symbol of a Thumb function has bit 0 set to mark its state, while the pc holds
            // the even address; the bit is cleared so that the comparisons below fit.
            uint64_t at = image(row.pid).symbol(row.label) & ~uint64_t{1};
            if (row.pid == 1) {
                uint64_t cpsr = simbridge_test::read_reg(core, "cpsr") & ~uint64_t{kThumbBit};
                // The T bit of the cpsr, not the pc, selects the instruction set. It is cleared
                // first for each ARM-core row, so that the state of the Thumb row does not carry
                // over to the add_three row after it.
                simbridge_test::write_reg(core, "cpsr", row.thumb ? cpsr | kThumbBit : cpsr);
            }
            if (row.at_breakpoint) {
                ASSERT_EQ(SetBreakpoint(row.pid, 0, at, 0, 0, 0, nullptr), dbreq_result::success);
                ASSERT_EQ(ResumeProcess(row.pid, image(row.pid).symbol("_start"), 0, 0), dbreq_result::success);
                ASSERT_EQ(status_after_stop(row.pid), StatExecBreak);
                ASSERT_EQ(simbridge_test::read_reg(core, "pc"), at);
            } else {
                simbridge_test::write_reg(core, "pc", at);
            }
            uint64_t data[4] = {};
            EXPECT_EQ(DoSingleStep(row.pid, 1, data, 0, 0), StatStepped);
            // In the breakpoint rows a pc still equal to at would mean that the step had not got
            // past the breakpoint's own instruction.
            EXPECT_EQ(simbridge_test::read_reg(core, "pc"), at + row.length);
            EXPECT_EQ(CheckStatus(row.pid, data), StatStepped) << "the step stays the status";
            if (row.at_breakpoint) {
                EXPECT_EQ(RemoveBreakpoint(row.pid, 0, at, 0), dbreq_result::success);
            }
        }
    }
    // The loop ends with both flags true, and they belong to the global server, so they are put
    // back by hand.
    g_dbserv->async_status = false;
    g_dbserv->coherent_probe_status = false;
}

TEST_F(RequestModeldTest, HaltStopsARunningProgram) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        uint64_t loop = image(pid).symbol("tight_loop");
        ASSERT_EQ(ResumeProcess(pid, loop, 0, 0), dbreq_result::success);
        uint64_t data[4] = {};
        EXPECT_EQ(CheckStatus(pid, data), StatRunning);
        uint32_t value = 0;
        EXPECT_EQ(ReadRegister(pid, 0, &value), dbreq_result::failure) << "refused while running";
        EXPECT_EQ(HaltProcess(pid, 0), dbreq_result::success);
        EXPECT_EQ(CheckStatus(pid, data), StatHalted);
        // The halt can come at any moment; an exact pc can be expected because the loop keeps the
        // pc at its own address.
        EXPECT_EQ(simbridge_test::read_reg(target_.core(pid), "pc"), loop);
    }
}

TEST_F(RequestModeldTest, BlocksGoToTheTargetUnlessTheyTouchACheckedRange) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        uint64_t data = image(pid).symbol("result") + 16;
        uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(WriteBlock(TCS_ID::fromPid(pid), '@', data, 2, 4, words), dbreq_result::success);
        uint8_t back[8] = {};
        ASSERT_EQ(ReadBlock(TCS_ID::fromPid(pid), '@', data, 2, 4, back, 0), dbreq_result::success);
        EXPECT_EQ(std::memcmp(back, words, sizeof(back)), 0);

        // The range starts at data + 4. The read of 2 x 4 bytes covers data to data + 7 and
        // touches it, so it is refused; the read of 1 x 4 bytes ends at data + 3, just before it,
        // and goes through.
        ASSERT_EQ(AddCheckedRange(data + 4, 1), 1);
        uint8_t refused[8] = {};
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(pid), '@', data, 2, 4, refused, 0), dbreq_result::failure);
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(pid), '@', data, 1, 4, refused, 0), dbreq_result::success);
        EXPECT_EQ(std::memcmp(refused, words, 4), 0);
        // Freed in each pass, so that the range added for pid 1 is gone when pid 2 writes and
        // reads its own block.
        FreeCheckedRangeList();
    }
}

}  // namespace
