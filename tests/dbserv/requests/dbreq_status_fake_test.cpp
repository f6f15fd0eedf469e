// Status checks, halts, runs and steps on in-memory cores: the stop a
// check reports, a core found running free, the statuses a halt sends,
// runs refused or done by the process status, and a step by a temporary
// breakpoint.
#include "request_fake_fixture.h"

namespace {

using namespace dbreq_fake;

TEST_F(RequestFakeTest, StatusCheckReportsTheStopAndHaltStopsARunningCore) {
    core(1).set_reg("pc", kCode);
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    EXPECT_EQ(core(1).target_calls.back(), "run 0");
    core(1).halted = 0;
    uint64_t data[4] = {};
    EXPECT_EQ(CheckStatus(1, data), StatRunning);
    // A core that ignores the halt stays running.
    EXPECT_EQ(HaltProcess(1, 0), dbreq_result::failure);
    EXPECT_EQ(core(1).halt_calls, 1);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    core(1).halted = 1;
    EXPECT_EQ(HaltProcess(1, 0), dbreq_result::success);
    EXPECT_EQ(core(1).process->status->status, StatHalted);
    EXPECT_EQ(CheckStatus(1, data), StatHalted);
    EXPECT_EQ(CheckStatus(0, data), StatNoProcess);
    EXPECT_EQ(CheckStatus(9, data), StatFailure);
}

// A core found running while its status says it stopped is halted and
// reported ("running free") until the front end takes asynchronous status;
// from then on a status check leaves it alone.
TEST_F(RequestFakeTest, TheRunningFreeCheckEndsWhenStatusBecomesAsynchronous) {
    struct Row {
        int line;
        bool async_front_end;
        int halts;
    };
    const Row rows[] = {
        {__LINE__, false, 1},
        {__LINE__, true, 0},
    };
    // A front end that takes asynchronous status, as the connection's
    // target-information request learns it.
    class AsyncHost : public RefusingHostPort {
    public:
        bool async = false;
        bool front_end_supports_async_status() override { return async; }
    } host;
    requests.install(&host);
    server.sync_supported = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        host.async = row.async_front_end;
        TCS_ENTITY_ARRAY front_end;
        TCS_ID_ARRAY requested;
        TCS_ENTITY_ARRAY out;
        ASSERT_EQ(BuildTargetEntities(front_end, requested, out), dberr_none);
        ASSERT_EQ(server.async_status, row.async_front_end);
        core(1).halted = 0;
        core(1).halt_calls = 0;
        SetProcessStatus(core(1).process, StatHalted);
        uint64_t data[4] = {};
        ::testing::internal::CaptureStdout();
        CheckStatus(1, data);
        std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(core(1).halt_calls, row.halts);
        EXPECT_EQ(said.find("is running free") != std::string::npos, row.halts != 0) << said;
    }
    g_running_free_check = true;
    server.async_status = false;
    requests.install();
}

// One halt of a running core gives the front end one status, StatHalted,
// when status is asynchronous, and none when the front end asks for it.
TEST_F(RequestFakeTest, OneHaltSendsOneStatus) {
    class SentHost : public RefusingHostPort {
    public:
        std::vector<std::pair<uint32_t, int32_t>> sent;
        void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override {
            sent.emplace_back(pid, xtra.which);
        }
    } host;
    requests.install(&host);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        server.async_status = async;
        host.sent.clear();
        SetProcessStatus(core(1).process, StatRunning);
        core(1).halted = 1;  // stops at the halt
        ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
        std::vector<std::pair<uint32_t, int32_t>> expected;
        if (async) expected.emplace_back(1, StatHalted);
        EXPECT_EQ(host.sent, expected);
    }
    server.async_status = false;
    requests.install();
}

TEST_F(RequestFakeTest, RunRequestsRefuseOrRunByTheProcessStatus) {
    core(1).set_reg("pc", kCode);
    struct Row {
        int line;
        int32_t status;
        bool entity_protocol;
        uint64_t address;
        dbreq_result answer;
        uint64_t pc_after;
    };
    const Row rows[] = {
        {__LINE__, StatExited, false, 1, dbreq_result::failure, kCode},
        // An ended program stays at its end, also under the entity protocol.
        {__LINE__, StatExited, true, 1, dbreq_result::failure, kCode},
        {__LINE__, StatTerminated, true, 1, dbreq_result::failure, kCode},
        {__LINE__, StatHalted, false, 0x200, dbreq_result::success, 0x200},
        {__LINE__, StatHalted, false, 1, dbreq_result::success, 0x200},  // address 1 leaves the pc
        {__LINE__, StatRunning, true, 0x300, dbreq_result::failure, 0x200},
        {__LINE__, StatFailure, true, 0x300, dbreq_result::failure, 0x200},
        {__LINE__, StatNoProcess, true, 0x300, dbreq_result::failure, 0x200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SetProcessStatus(core(1).process, row.status);
        server.entity_protocol = row.entity_protocol;
        core(1).target_calls.clear();
        EXPECT_EQ(StartRunning(1, row.address, 0, 0), row.answer);
        EXPECT_EQ(core(1).reg("pc"), row.pc_after);
        bool pc_written = std::find(core(1).target_calls.begin(), core(1).target_calls.end(), "write pc") !=
                          core(1).target_calls.end();
        EXPECT_EQ(pc_written, row.answer == dbreq_result::success && row.address != 1);
    }
    EXPECT_EQ(DB_HardwareReset(1, 3), dbreq_result::failure);
}

TEST_F(RequestFakeTest, ResumeAtTheSystemCallEntryServesTheCallInsteadOfRunning) {
    auto* arch = new SyscallArch(&core(1));
    core(1).architecture = arch;
    arch->args[0] = 16;  // served here: completes with 1
    core(1).process->syscall_bp_address = 0x300;
    core(1).set_reg("pc", kCode);
    core(1).target_calls.clear();
    EXPECT_EQ(ResumeProcess(1, 0x300, 0, 0), dbreq_result::success);
    EXPECT_EQ(arch->returns, (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
    // The completed call resumes the core after the call, where it runs.
    EXPECT_EQ(core(1).reg("pc"), 0x304u);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    EXPECT_EQ(std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0"), 1);
}

// Predicts the instruction after pc as pc + 4.
class NextArch : public dbarch {
public:
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
    dberr next_pc(uint64_t pc, uint64_t* out) override {
        *out = pc + 4;
        return dberr_none;
    }
};

TEST_F(RequestFakeTest, StepByTemporaryBreakpointTakesItOutAtTheStop) {
    core(1).architecture = new NextArch;
    core(1).bpstep = 1;
    core(1).set_reg("pc", kCode - 4);
    ::testing::internal::CaptureStdout();
    uint64_t data[4] = {};
    // The fake core does not move: the stop is away from the breakpoint.
    EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatStepped);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sim: Interrupted during single-step at fc."), std::string::npos) << out;
    EXPECT_FALSE(core(1).bpstep_breakpoint_set);
    EXPECT_FALSE(planted(1));
}

}  // namespace
