// Breakpoint requests on in-memory cores: all-cores breakpoints (software
// and hardware), watchpoints, the system-call breakpoint, the lift guard,
// and the front end's breakpoints counted apart from the server's own.
#include "request_fake_fixture.h"

namespace {

using namespace dbreq_fake;

TEST_F(RequestFakeTest, AllCoreBreakpointFailingOnTheThirdCoreLeavesNone) {
    server.async_status = true;
    core(3).memory.resize(0x10);  // the third core cannot plant at kCode
    EXPECT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::failure);
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(planted(pid));
        dbswbp_entry* entry = nullptr;
        ASSERT_EQ(core(pid).swbp_find(' ', kCode, &entry), dberr_none);
        EXPECT_TRUE(entry == nullptr || entry->refcount == 0);
    }
    core(3).memory.resize(0x10000);
    EXPECT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
    EXPECT_TRUE(planted(1) && planted(2) && planted(3));
    EXPECT_EQ(RemoveBreakpoint(1, 0, kCode, 3), dbreq_result::success);
    EXPECT_FALSE(planted(1) || planted(2) || planted(3));
}

// What no core can plant where it was asked for is refused untouched: an
// address wider than a 32-bit core's. The type only tells one core (any
// type but 3) from all cores (3): every other type is planted on the core
// and removed again with the same type. Removing a breakpoint that is not
// there finds nothing left to remove, which counts as done.
TEST_F(RequestFakeTest, BreakpointsNoCoreCanPlantAreRefused) {
    struct Row {
        int line;
        uint64_t address;
        int32_t type;
        dbreq_result want;
        bool reaches_core;  // refused ones never do
    };
    const Row rows[] = {
        {__LINE__, kCode, 0, dbreq_result::success, true},
        {__LINE__, kCode, 3, dbreq_result::success, true},
        {__LINE__, kCode, 1, dbreq_result::success, true},
        {__LINE__, kCode, 2, dbreq_result::success, true},
        {__LINE__, kCode, 4, dbreq_result::success, true},
        {__LINE__, kCode, 128, dbreq_result::success, true},
        {__LINE__, kCode, 255, dbreq_result::success, true},
        {__LINE__, 0x100000000ull + kCode, 1, dbreq_result::failure, false},
        {__LINE__, 0xffffffffull, 0, dbreq_result::failure, true},  // the last address: tried (no memory there)
        {__LINE__, 0x100000000ull + kCode, 0, dbreq_result::failure, false},
        {__LINE__, ~0ull, 0, dbreq_result::failure, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).target_calls.clear();
        EXPECT_EQ(SetBreakpoint(1, 0, row.address, row.type, 0, 0, nullptr), row.want);
        EXPECT_EQ(planted(1), row.want == dbreq_result::success);
        EXPECT_EQ(!core(1).target_calls.empty(), row.reaches_core);
        if (row.want == dbreq_result::success) {
            EXPECT_EQ(RemoveBreakpoint(1, 0, row.address, row.type), dbreq_result::success);
            EXPECT_FALSE(planted(1));
        }
    }
    core(1).target_calls.clear();
    EXPECT_EQ(RemoveBreakpoint(1, 0, kCode + 0x40, 0), dbreq_result::success) << "never set";
    EXPECT_TRUE(core(1).target_calls.empty());
}

// A data watchpoint reaches the core with the access kind asked for and
// its pass count, counted only above 1.
TEST_F(RequestFakeTest, WatchpointsReachTheCoreWithTheirAccessKindAndPassCount) {
    struct Row {
        int line;
        uint32_t type;
        uint32_t count;
        uint8_t kind;  // bit 0 read, bit 1 write
        bool counted;
    };
    const Row rows[] = {
        {__LINE__, DBREQ_HW_READ, 0, 1, false},
        {__LINE__, DBREQ_HW_WRITE, 1, 2, false},
        {__LINE__, DBREQ_HW_READ | DBREQ_HW_WRITE, 3, 3, true},
        {__LINE__, DBREQ_HW_WRITE, 2, 2, true},
    };
    auto& hw = static_cast<HwCpu&>(core(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        hw.requests.clear();
        uint32_t id = 0;
        ASSERT_EQ(SetHardwareBreak(1, row.type, 0, 0x2000, 4, 0, row.count, &id, nullptr, nullptr),
                  dbreq_result::success);
        ASSERT_EQ(hw.requests.size(), 1u);
        const dbhw_bp_request& got = hw.requests[0];
        EXPECT_EQ(got.access_kind, row.kind);
        EXPECT_EQ(got.flags & DBHWBP_DATA_ADDRESS, uint32_t{DBHWBP_DATA_ADDRESS});
        EXPECT_EQ(got.data_address, 0x2000u);
        EXPECT_EQ(got.access_size, 4u);
        EXPECT_EQ((got.flags & DBHWBP_COUNT) != 0, row.counted);
        EXPECT_EQ(got.count, row.counted ? row.count : 0u);
        EXPECT_EQ(got.flags & DBHWBP_EXEC_ADDRESS, 0u);
        EXPECT_EQ(RemoveHardwareBreak(1, id), dbreq_result::success);
    }
}

TEST_F(RequestFakeTest, AllCoresBreakpointWithoutAsynchronousStatusIsTheNamedCoresOnly) {
    EXPECT_EQ(SetBreakpoint(2, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
    EXPECT_TRUE(planted(2));
    EXPECT_FALSE(planted(1) || planted(3));
}

TEST_F(RequestFakeTest, LiftGuardShowsTheProgramToOutermostFrontEndReadsWhileHeld) {
    ASSERT_EQ(SetBreakpoint(1, 0, kCode, 0, 0, 0, nullptr), dbreq_result::success);
    ASSERT_TRUE(planted(1));
    struct Row {
        int line;
        bool held;
        int32_t depth;
        int32_t space;
        bool want_original;
    };
    const Row rows[] = {
        {__LINE__, true, 1, ' ', true},
        {__LINE__, true, 1, 0, true},     // the core's default code space
        {__LINE__, true, 0, ' ', false},  // the server's own read
        {__LINE__, true, 2, ' ', false},  // a read inside another request
        {__LINE__, true, 1, '@', false},
        {__LINE__, false, 1, ' ', false},  // nothing holds the target
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State().sync_available = true;
        FRC_State().halted_by_pause = row.held;
        tcs_memory_request_depth = row.depth;
        std::vector<uint8_t> buffer(4);
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(1), row.space, kCode, 1, 4, buffer.data(), 0), dbreq_result::success);
        tcs_memory_request_depth = 0;
        const uint8_t* want = row.want_original ? kInstruction : kFakeBkpt;
        EXPECT_EQ(std::memcmp(buffer.data(), want, 4), 0);
        EXPECT_TRUE(planted(1));  // planted again after the read
    }
    EXPECT_EQ(server.property_asks, 1);  // asked once
}

TEST_F(RequestFakeTest, AllCoresHardwareBreakpointsTakeGroupIdsAndAreAllOrNothing) {
    auto hw = [this](uint32_t pid) -> HwCpu& { return static_cast<HwCpu&>(core(pid)); };
    auto set_all = [](uint32_t* id) {
        return SetHardwareBreak(1, DBREQ_HW_EXECUTE | DBREQ_HW_ALL_CORES, ' ', kCode, 4, 0, 0, id, nullptr, nullptr);
    };
    uint32_t first = 0, second = 0, third = 0;
    ASSERT_EQ(set_all(&first), dbreq_result::success);
    ASSERT_EQ(set_all(&second), dbreq_result::success);
    EXPECT_EQ(first, 0xFFFF0000u);
    EXPECT_EQ(second, 0xFFFF0001u);
    EXPECT_EQ(hw(3).placed.size(), 2u);
    EXPECT_EQ(RemoveHardwareBreak(0, first), dbreq_result::success);
    ASSERT_EQ(set_all(&third), dbreq_result::success);
    EXPECT_EQ(third, 0xFFFF0000u);

    hw(3).refuse = true;
    uint32_t fourth = 0;
    EXPECT_EQ(set_all(&fourth), dbreq_result::failure);
    for (uint32_t pid : {1u, 2u}) EXPECT_EQ(hw(pid).placed.size(), 2u) << pid;
    EXPECT_EQ(SetHardwareBreak(3, DBREQ_HW_EXECUTE, ' ', kCode, 4, 0, 0, &fourth, nullptr, nullptr),
              dbreq_result::failure);
}

TEST_F(RequestFakeTest, SystemCallBreakpointIsSoftwareUnlessHardwareIsAsked) {
    auto& hw = static_cast<HwCpu&>(core(1));
    core(1).process->syscall_bp_address = kCode;
    ASSERT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_TRUE(planted(1));
    server.hw_syscall_breakpoint = 1;
    ASSERT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_FALSE(planted(1));  // the software one taken out first
    ASSERT_EQ(hw.addresses.size(), 1u);
    EXPECT_EQ(hw.addresses[0], kCode);
}

TEST_F(RequestFakeTest, ProgramWithoutSystemCallBreakpointNeedsNone) {
    core(1).process->syscall_bp_address = DB_NO_SYSCALL_BP;
    core(1).target_calls.clear();
    EXPECT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_TRUE(core(1).target_calls.empty());
}

TEST_F(RequestFakeTest, AllCoresRemovalKeepsGoingAfterAFailingCore) {
    server.async_status = true;
    ASSERT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
    core(2).memory.resize(0x10);  // the second core cannot put the instruction back
    EXPECT_EQ(RemoveBreakpoint(1, 0, kCode, 3), dbreq_result::failure);
    EXPECT_FALSE(planted(1));
    EXPECT_FALSE(planted(3));
}

// The front end's breakpoints and the server's own (the system-call
// breakpoint) at one place are counted apart: neither side's removal takes
// out the other's, and the front end's removal of a breakpoint it never
// set there answers success, as for any breakpoint never set.
TEST_F(RequestFakeTest, TheFrontEndsBreakpointsAndTheServersOwnAreCountedApart) {
    enum Op { FrontEndSet, FrontEndRemove, FrontEndSetAll, FrontEndRemoveAll, ServerSet, ServerRemove };
    struct Step {
        Op op;
        std::vector<bool> planted;  // on pids 1, 2 and 3 afterwards
    };
    const std::vector<bool> one{true, false, false}, none{false, false, false}, all{true, true, true};
    const struct {
        int line;
        std::vector<Step> steps;
    } rows[] = {
        {__LINE__, {{ServerSet, one}, {FrontEndRemove, one}, {FrontEndRemove, one}, {ServerRemove, none}}},
        {__LINE__, {{ServerSet, one}, {FrontEndSet, one}, {FrontEndRemove, one}, {FrontEndRemove, one}, {ServerRemove, none}}},
        {__LINE__, {{FrontEndSet, one}, {ServerSet, one}, {ServerRemove, one}, {ServerRemove, one}, {FrontEndRemove, none}}},
        {__LINE__, {{FrontEndSet, one}, {ServerSet, one}, {ServerSet, one}, {FrontEndRemove, one}, {ServerRemove, none}}},
        {__LINE__, {{FrontEndSet, one}, {FrontEndSet, one}, {FrontEndRemove, one}, {FrontEndRemove, none}}},
        {__LINE__, {{ServerSet, one}, {FrontEndSetAll, all}, {FrontEndRemoveAll, one}, {FrontEndRemoveAll, one},
                    {ServerRemove, none}}},
        {__LINE__, {{FrontEndSetAll, all}, {ServerSet, all}, {ServerRemove, all}, {FrontEndRemoveAll, none}}},
    };
    server.async_status = true;
    core(1).process->syscall_bp_address = kCode;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = row.steps[i];
            switch (step.op) {
            case FrontEndSet:
                EXPECT_EQ(SetBreakpoint(1, 0, kCode, 0, 0, 0, nullptr), dbreq_result::success);
                break;
            case FrontEndRemove:
                EXPECT_EQ(RemoveBreakpoint(1, 0, kCode, 0), dbreq_result::success);
                break;
            case FrontEndSetAll:
                EXPECT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
                break;
            case FrontEndRemoveAll:
                EXPECT_EQ(RemoveBreakpoint(1, 0, kCode, 3), dbreq_result::success);
                break;
            case ServerSet:
                EXPECT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
                break;
            case ServerRemove:
                // Whether there was one to remove is the server's own affair.
                static_cast<void>(RemoveServerBreakpoint(1, 0, kCode, 0));
                break;
            }
            EXPECT_EQ((std::vector<bool>{planted(1), planted(2), planted(3)}), step.planted);
        }
    }
}

}  // namespace
