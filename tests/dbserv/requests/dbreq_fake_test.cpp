// The request layer on in-memory cores: byte order of block reads,
// checked address ranges, register requests on a running core and their
// strict errors, all-cores breakpoints, the lift guard, status checks and
// halts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_lift_guard.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/script/checked_range.h"
#include "fake_request_cores.h"
#include "request_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/temp_dir.h"
#include "syscall_arch.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"

namespace {

// The place where the breakpoint tests plant. It lies in the first 0x104 bytes of a core's memory,
// so shrinking that memory to 0x10 is enough to make planting fail there.
constexpr uint64_t kCode = 0x100;
// What each core holds at kCode before a test starts. It has to differ from kFakeBkpt, or a read
// could not tell the program from a planted breakpoint.
const uint8_t kInstruction[] = {0x01, 0x00, 0xa0, 0xe1};

// A fake core with hardware breakpoints: ids from 1, in a set; refuses
// new ones when refuse is set.
class HwCpu : public FakeCpu {
public:
    // The ids currently held. Setting inserts and removing erases, so its size shows what is left
    // on the core after a rollback.
    std::set<uint32_t> placed;
    // The execution address of each accepted request, in order. Removal does not shorten it,
    // unlike placed.
    std::vector<uint64_t> addresses;
    std::vector<dbhw_bp_request> requests;  // as the core received them
    // Counts up and is not wound back on removal, so a core does not give out an id twice.
    uint32_t next_id = 1;
    bool refuse = false;
    dberr hw_breakpoint_set(uint32_t* id, const dbhw_bp_request& request) override {
        // Refuses before anything is stored, so the id, the set and both lists stay as they were.
        if (refuse) return dberr_failure;
        *id = next_id++;
        placed.insert(*id);
        addresses.push_back(request.exec_address);
        requests.push_back(request);
        return dberr_none;
    }
    // The number of erased elements decides the answer: an id that is unknown or already removed
    // gives 0 and so a failure.
    dberr hw_breakpoint_remove(uint32_t id) override { return placed.erase(id) ? dberr_none : dberr_failure; }
};

// Cores with hardware breakpoints. Answers that every task may hold
// software breakpoints, so that the lift guard has something to lift.
class LiftServer : public FakeServer {
public:
    // Makes the cores of this server HwCpu objects. The tests rely on it when they static_cast a
    // core to HwCpu, which has no check at run time.
    dbcpu* create_cpu(const char*) override { return new HwCpu; }
    bool sync_supported = false;
    bool sync_run_control_supported() override { return sync_supported; }
    // Counts how often the properties were requested, so that a test can show the answer is kept
    // after the first time.
    int32_t property_asks = 0;
    dberr add_server_properties(TCS_ENTITY* entity) override {
        ++property_asks;
        // Without this property set to true there would be no permission for software breakpoints
        // in any task, and the lift guard test could not see the program's own bytes.
        entity->setBoolItem("RMT_SupportsAnyTaskSWBP", true);
        return dberr_none;
    }
};

// Three cores, pids 1 to 3, whose memory requests go through the request
// layer, each with the ARM breakpoint pattern and a pc register.
class RequestFakeTest : public ::testing::Test {
protected:
    RequestFakeTest() {
        // The cores have to exist before the loop below walks the server's list. The loop halts
        // each one, since register requests are refused on a running core, and puts the known
        // instruction at kCode.
        make_request_cores(server);
        requests.install();
        for (dbcpu* c = server.core_list; c; c = c->next) {
            SetProcessStatus(c->process, StatHalted);
            std::memcpy(static_cast<FakeCpu*>(c)->memory.data() + kCode, kInstruction, 4);
        }
    }
    // Clears state kept outside the fixture: the checked ranges, the hardware breakpoint groups,
    // the lift guard and the run control state. Left in place, a range or group from one test
    // would change the answers of the next.
    ~RequestFakeTest() override {
        FreeCheckedRangeList();
        ClearHardwareBreakGroups();
        SwbpLiftReset();
        FRC_State() = frc_state{};
        // A test that gives the server run-control groups has the group
        // hooks installed; the next test starts without them.
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        env.fake.install();
        // The server is a member and is destroyed right after this body, so the global must not go
        // on pointing at it.
        g_dbserv = nullptr;
    }
    // Dereferences the result of the lookup without a check, so it may be used for pids 1 to 3
    // only. Tests of an unknown pid call the request directly.
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    // Looks at the core's memory itself rather than at any bookkeeping. The memory must reach past
    // kCode, so a core that a test has shrunk to 0x10 bytes must not be passed here.
    bool planted(uint32_t pid) { return std::memcmp(core(pid).memory.data() + kCode, kFakeBkpt, 4) == 0; }

    // Members are built in this order and destroyed in reverse, so the ports are there before the
    // server and outlast it.
    ScopedPorts env;
    RequestPorts requests;
    LiftServer server;
};

// The expected bytes follow from the element size. For a core of the other order each 4-byte
// element is turned round by itself, and the two elements keep their places, so the second row
// half is 8 7 6 5 and not 4 3 2 1.
TEST_F(RequestFakeTest, BlockReadsSwapElementsOnlyAcrossByteOrders) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(core(1).memory.data() + 0x200, bytes, sizeof(bytes));
    struct Row {
        int line;
        int32_t core_order;
        uint32_t count, size;
        std::vector<uint8_t> want;
    };
    // Chosen against the host at run time, so no row depends on the machine that runs the test.
    const int32_t other = server.host_byte_order == DB_LITTLE_ENDIAN ? DB_BIG_ENDIAN : DB_LITTLE_ENDIAN;
    const Row rows[] = {
        {__LINE__, other, 2, 4, {4, 3, 2, 1, 8, 7, 6, 5}},
        {__LINE__, other, 4, 2, {2, 1, 4, 3, 6, 5, 8, 7}},
        {__LINE__, server.host_byte_order, 2, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        // A byte order never determined counts as big-endian.
        {__LINE__, DB_BYTE_ORDER_UNKNOWN, 2, 4,
         server.host_byte_order == DB_BIG_ENDIAN ? std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}
                                                 : std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Changed between reads on one and the same core, so the request has to look at the order
        // anew each time.
        core(1).byte_order = row.core_order;
        std::vector<uint8_t> buffer(8);
        ASSERT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', 0x200, row.count, row.size, buffer.data(), 0),
                  dbreq_result::success);
        EXPECT_EQ(buffer, row.want);
    }
    // A write leaves the caller's buffer in the core's byte order.
    core(1).byte_order = other;
    // Checks both ends of the swap: 1 2 3 4 arrives in the core as 4 3 2 1, and the caller's own
    // buffer is left that way too.
    MVALUE value{};
    value.size = 4;
    std::memcpy(value.bytes, bytes, 4);
    ASSERT_EQ(WriteMemory(1, '@', 0x300, &value), dbreq_result::success);
    EXPECT_EQ(value.bytes[0], 4);
    EXPECT_EQ(core(1).memory[0x300], 4);
}

// Covers the edges of the range 0x1000 to 0x100f from both sides. Four elements of 4 bytes at
// 0x0ff0 end at 0x0fff and pass, a fifth reaches 0x1003 and is refused, and a read starting at
// 0x1010 passes again.
TEST_F(RequestFakeTest, CheckedRangesAndWrapsAreRefusedWithoutTargetTraffic) {
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    struct Row {
        int line;
        uint64_t address;
        uint32_t count, size;
        dbreq_result want;
    };
    // The wrapping row asks for 32 bytes from 16 below the top of the address space. A plain sum
    // would give 0x10, which lies below the range, so the wrap has to be caught on its own.
    const Row rows[] = {
        {__LINE__, 0x0ff0, 4, 4, dbreq_result::success},                 // last byte 0xfff: clear
        {__LINE__, 0x0ff0, 5, 4, dbreq_result::failure},                 // reaches 0x1003
        {__LINE__, 0x100f, 1, 1, dbreq_result::failure},                 // last byte of the range
        {__LINE__, 0x1010, 16, 0, dbreq_result::success},                // size 0 counts bytes: after it
        {__LINE__, 0x0ff1, 16, 0, dbreq_result::failure},                // size 0: 16 bytes reach 0x1000
        {__LINE__, 0xfffffffffffffff0ull, 8, 4, dbreq_result::failure},  // wraps past the end
        {__LINE__, 0x1000, 0, 4, dbreq_result::success},                 // nothing to read: a no-op
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).target_calls.clear();
        // Sixty-four bytes are more than the largest request here, the 32 bytes of the wrapping
        // row, so even a request wrongly carried out would stay inside the buffer.
        std::vector<uint8_t> buffer(64);
        const dbreq_result want = row.want;
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', row.address, row.count, row.size, buffer.data(), 0), want);
        // An empty read is a success without traffic, which is why the count takes part in the
        // condition beside the answer.
        bool expect_traffic = want == dbreq_result::success && row.count != 0;
        EXPECT_EQ(!core(1).target_calls.empty(), expect_traffic);
    }
    MVALUE value{};
    value.size = 4;
    core(1).target_calls.clear();
    EXPECT_EQ(WriteMemory(1, '@', 0x1008, &value), dbreq_result::failure);
    // Here the span at 0x0ffc covers 8 bytes up to 0x1003. The copy is refused as a whole, and no
    // part of it shows up among the target calls.
    EXPECT_EQ(RemoteCopyBlock(1, '@', 0x2000, '@', 0x0ffc, 8, 1), dbreq_result::failure);
    EXPECT_TRUE(core(1).target_calls.empty());
}

// A single value is 1 to 16 bytes, and is refused when any of its bytes
// lies in a checked range, not only its first: the refused ones never
// reach the core.
TEST_F(RequestFakeTest, SingleValuesBySizeAndByTheirLastByte) {
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    using Request = dbreq_result (*)(uint32_t, int32_t, uint64_t, MVALUE*);
    // Pairs each function with its name, which goes into the trace so that a failing row tells the
    // direction as well as the line.
    const struct {
        const char* name;
        Request request;
    } requests[] = {
        {"ReadMemory", ReadMemory},
        {"WriteMemory", WriteMemory},
    };
    struct Row {
        int line;
        uint64_t address;
        uint32_t size;
        dbreq_result want;
    };
    // The rows at 0x2000 vary the size alone, 16 being the largest accepted. The others vary the
    // distance to the range: 4 bytes at 0x0ffe end at 0x1001, and 8 bytes at 0x1010 begin just
    // behind it.
    const Row rows[] = {
        {__LINE__, 0x2000, 1, dbreq_result::success},
        {__LINE__, 0x2000, 16, dbreq_result::success},
        {__LINE__, 0x2000, 17, dbreq_result::failure},
        {__LINE__, 0x0ffc, 4, dbreq_result::success},  // last byte 0xfff: clear
        {__LINE__, 0x0ffe, 4, dbreq_result::failure},  // reaches 0x1001
        {__LINE__, 0x0ff8, 16, dbreq_result::failure},
        {__LINE__, 0x1010, 8, dbreq_result::success},  // just after the range
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.name);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            core(1).target_calls.clear();
            // Built anew for each row, because the requests can change the bytes of the value they
            // are given.
            MVALUE value{};
            value.size = row.size;
            EXPECT_EQ(request.request(1, '@', row.address, &value), row.want);
            EXPECT_EQ(!core(1).target_calls.empty(), row.want == dbreq_result::success);
        }
    }
    // The forms with an error text say why a size is refused.
    MVALUE value{};
    value.size = 17;
    char* error = nullptr;
    EXPECT_EQ(ReadMemoryErrHook(1, '@', 0x2000, &value, &error, 0), dbreq_result::failure);
    // Has to hold before the text is used, since the next line builds a std::string from it.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("17-byte"), std::string::npos) << error;
    gen_free_hook(error);
    // The freed pointer is cleared, so the null check after the successful write says something
    // about that write.
    error = nullptr;
    value.size = 16;
    EXPECT_EQ(WriteMemoryErrHook(1, '@', 0x2000, value, &error), dbreq_result::success);
    EXPECT_EQ(error, nullptr);
}

TEST_F(RequestFakeTest, RegisterRequestsOnARunningCoreFailWithTheirLogLine) {
    TempDir dir;
    ASSERT_EQ(DbLogOpen(&server, dir.at("db.log").c_str()), dberr_none);
    core(2).set_reg("pc", 0x1234);
    SetProcessStatus(core(2).process, StatRunning);
    uint32_t value = 7;
    // Zeroed right before the refused requests, so that a count above 0 can come from them alone.
    core(2).register_reads = 0;
    EXPECT_EQ(ReadRegister(2, 15, &value), dbreq_result::failure);
    EXPECT_EQ(WriteRegister(2, 15, 5), dbreq_result::failure);
    EXPECT_EQ(core(2).register_reads, 0);
    // The file is read back after the close, when buffered lines have been written out.
    DbLogClose(&server);
    std::string log = TempDir::read(dir.at("db.log"));
    EXPECT_NE(log.find("ReadRegister(): KORVA exit FAILURE, target is running."), std::string::npos) << log;
    EXPECT_NE(log.find("WriteRegister(): KORVA exit FAILURE, target is running."), std::string::npos) << log;

    // The refusal depends on the recorded status, so setting it to halted is enough for the read
    // to succeed and to return the 0x1234 stored earlier.
    SetProcessStatus(core(2).process, StatHalted);
    EXPECT_EQ(ReadRegister(2, 15, &value), dbreq_result::success);
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(RequestFakeTest, FailedRegisterAccessNeverAnswersSuccessWhenStrict) {
    // Makes the core fail on this register while its status stays halted, so the request gets past
    // the status check and the strictness setting decides the answer.
    core(1).failing_registers.insert("pc");
    struct Row {
        int line;
        bool strict, chosen;
        dbreq_result read_answer;
    };
    const Row rows[] = {
        {__LINE__, false, false, dbreq_result::failure},  // strict unless chosen otherwise
        {__LINE__, true, true, dbreq_result::failure},
        {__LINE__, false, true, dbreq_result::success},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.strict_register_errors = row.strict;
        server.strict_register_errors_given = row.chosen;
        // A value other than 0, so that the check below shows the failed read has stored a 0. A
        // caller in the lenient case gets success together with that 0.
        uint32_t value = 9;
        EXPECT_EQ(ReadRegister(1, 15, &value), row.read_answer);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(WriteRegister(1, 15, 3), dbreq_result::failure);  // a failed write is always a failure
    }
}

TEST_F(RequestFakeTest, AllCoreBreakpointFailingOnTheThirdCoreLeavesNone) {
    // With asynchronous status on, type 3 means the breakpoint goes to each core. Without it the
    // request would stop at the core named, and core 3 would not be asked.
    server.async_status = true;
    core(3).memory.resize(0x10);  // the third core cannot plant at kCode
    EXPECT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::failure);
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(planted(pid));
        // A breakpoint that was rolled back may leave an entry behind, as long as its reference
        // count is 0. A higher count would make a later removal leave the pattern in memory.
        dbswbp_entry* entry = nullptr;
        ASSERT_EQ(core(pid).swbp_find(' ', kCode, &entry), dberr_none);
        EXPECT_TRUE(entry == nullptr || entry->refcount == 0);
    }
    // Growing the memory again fills it with zeros, so core 3 no longer holds kInstruction at
    // kCode. That does no harm here, since planted() compares with the breakpoint pattern only.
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
    // Two limits are at work. An address above 32 bits is refused before the core is asked, while
    // 0xffffffff still fits, is tried on the core and fails there for lack of memory.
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
        // Also guards against cutting the address down to 32 bits: 0x100000000 plus kCode would
        // then become kCode, and the pattern would show up there.
        EXPECT_EQ(planted(1), row.want == dbreq_result::success);
        EXPECT_EQ(!core(1).target_calls.empty(), row.reaches_core);
        if (row.want == dbreq_result::success) {
            // Removes with the type used for setting, so that each row starts from an unplanted
            // core.
            EXPECT_EQ(RemoveBreakpoint(1, 0, row.address, row.type), dbreq_result::success);
            EXPECT_FALSE(planted(1));
        }
    }
    core(1).target_calls.clear();
    // Looks at 0x140, where no row has planted. The success comes from finding nothing to do, as
    // the empty call list confirms.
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
    // The kind is built from the request type, read giving 1, write 2 and both together 3. The
    // counts 0 and 1 mean the same, stop at the first hit, so they go out without the count flag.
    const Row rows[] = {
        {__LINE__, DBREQ_HW_READ, 0, 1, false},
        {__LINE__, DBREQ_HW_WRITE, 1, 2, false},
        {__LINE__, DBREQ_HW_READ | DBREQ_HW_WRITE, 3, 3, true},
        {__LINE__, DBREQ_HW_WRITE, 2, 2, true},
    };
    auto& hw = static_cast<HwCpu&>(core(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Emptied for each row, so that the single entry expected afterwards is the request of
        // this row.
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
        // When the pass count is not used the field must be 0 as well: a count of 1 arrives as 0,
        // and a count of 3 arrives as 3.
        EXPECT_EQ(got.count, row.counted ? row.count : 0u);
        // A data watchpoint carries a data address and no execution address. With both flags set
        // the core would be asked for a stop on execution too.
        EXPECT_EQ(got.flags & DBHWBP_EXEC_ADDRESS, 0u);
        EXPECT_EQ(RemoveHardwareBreak(1, id), dbreq_result::success);
    }
}

// The setting async_status keeps its default here. Type 3 then falls back to one core, the one
// named in the request, which is 2 so that a fallback to the first core would show.
TEST_F(RequestFakeTest, AllCoresBreakpointWithoutAsynchronousStatusIsTheNamedCoresOnly) {
    EXPECT_EQ(SetBreakpoint(2, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
    EXPECT_TRUE(planted(2));
    EXPECT_FALSE(planted(1) || planted(3));
}

// The guard puts the program's own bytes back for the length of a read and then plants again. It
// does so when the target is held, the read is the outermost front end request at depth 1, and the
// space is a code space.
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
        // The run control state is set directly for each row, so a row does not depend on what the
        // one before it left.
        FRC_State().sync_available = true;
        FRC_State().halted_by_pause = row.held;
        tcs_memory_request_depth = row.depth;
        std::vector<uint8_t> buffer(4);
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(1), row.space, kCode, 1, 4, buffer.data(), 0), dbreq_result::success);
        // Back to 0 at once, because the depth is a global and later requests would otherwise be
        // taken for front end reads.
        tcs_memory_request_depth = 0;
        // A lifted read must show kInstruction, any other the planted pattern. The buffer is
        // compared with exactly one of the two, so a mix of both fails.
        const uint8_t* want = row.want_original ? kInstruction : kFakeBkpt;
        EXPECT_EQ(std::memcmp(buffer.data(), want, 4), 0);
        EXPECT_TRUE(planted(1));  // planted again after the read
    }
    // Six reads have gone through by now, and the permission was asked for one time, so the answer
    // is kept between reads.
    EXPECT_EQ(server.property_asks, 1);  // asked once
}

TEST_F(RequestFakeTest, StatusCheckReportsTheStopAndHaltStopsARunningCore) {
    core(1).set_reg("pc", kCode);
    // The address 1 means to go on from the present pc, so the core starts at kCode without a
    // write to the register.
    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    EXPECT_EQ(core(1).target_calls.back(), "run 0");
    // Tells the fake core to report itself as still running. The status check then answers
    // StatRunning and leaves the recorded status as it is.
    core(1).halted = 0;
    uint64_t data[4] = {};
    EXPECT_EQ(CheckStatus(1, data), StatRunning);
    // A core that ignores the halt stays running.
    EXPECT_EQ(HaltProcess(1, 0), dbreq_result::failure);
    // The halt did go out to the core. The failure comes from the core not stopping, and the
    // recorded status must then stay at running rather than claim a stop.
    EXPECT_EQ(core(1).halt_calls, 1);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    // From here the core reports a stop, so the same request succeeds and the recorded status
    // follows it.
    core(1).halted = 1;
    EXPECT_EQ(HaltProcess(1, 0), dbreq_result::success);
    EXPECT_EQ(core(1).process->status->status, StatHalted);
    EXPECT_EQ(CheckStatus(1, data), StatHalted);
    // Two kinds of missing core are told apart: pid 0 gives StatNoProcess, while pid 9, which has
    // no core, gives StatFailure.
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
    // The row without asynchronous status comes first, since the switch to it ends the check and
    // could affect rows that follow.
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
    // The host is a local object, so the ports have to be installed again without it before the
    // test returns.
    requests.install(&host);
    server.sync_supported = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        host.async = row.async_front_end;
        TCS_ENTITY_ARRAY front_end;
        TCS_ID_ARRAY requested;
        TCS_ENTITY_ARRAY out;
        // The server asks the host for its ability while building the entities, and async_status
        // follows the answer. That is why the call is repeated for each row.
        ASSERT_EQ(BuildTargetEntities(front_end, requested, out), dberr_none);
        ASSERT_EQ(server.async_status, row.async_front_end);
        // Creates the contradiction under test: the core reports running while the status recorded
        // two lines further down says halted.
        core(1).halted = 0;
        core(1).halt_calls = 0;
        SetProcessStatus(core(1).process, StatHalted);
        uint64_t data[4] = {};
        ::testing::internal::CaptureStdout();
        CheckStatus(1, data);
        std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(core(1).halt_calls, row.halts);
        // The message and the halt belong together. One without the other would either stop a core
        // silently or announce a stop that did not happen.
        EXPECT_EQ(said.find("is running free") != std::string::npos, row.halts != 0) << said;
    }
    // The check is controlled by a global, so it is switched on again for the tests that follow,
    // and the ports let go of the local host.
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
        // Records the pid and the status of each message instead of sending it, so that a second
        // message for one halt would show as an extra entry.
        void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override {
            sent.emplace_back(pid, xtra.which);
        }
    } host;
    requests.install(&host);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        server.async_status = async;
        host.sent.clear();
        // Set to running for each pass, because the first pass leaves the process halted and the
        // second needs a running core to halt.
        SetProcessStatus(core(1).process, StatRunning);
        core(1).halted = 1;  // stops at the halt
        ASSERT_EQ(HaltProcess(1, 0), dbreq_result::success);
        // Stays empty for a front end that asks for the status itself. Otherwise it holds the
        // single pair of pid 1 and StatHalted, and comparing whole lists rules out repeats.
        std::vector<std::pair<uint32_t, int32_t>> expected;
        if (async) expected.emplace_back(1, StatHalted);
        EXPECT_EQ(host.sent, expected);
    }
    server.async_status = false;
    // Installs the ports without the local host, which is about to go out of scope.
    requests.install();
}

TEST_F(RequestFakeTest, AllCoresHardwareBreakpointsTakeGroupIdsAndAreAllOrNothing) {
    auto hw = [this](uint32_t pid) -> HwCpu& { return static_cast<HwCpu&>(core(pid)); };
    // Names pid 1, but the all-cores flag makes the request go to each core. The id handed back
    // stands for the whole group, not for one core's breakpoint.
    auto set_all = [](uint32_t* id) {
        return SetHardwareBreak(1, DBREQ_HW_EXECUTE | DBREQ_HW_ALL_CORES, ' ', kCode, 4, 0, 0, id, nullptr, nullptr);
    };
    uint32_t first = 0, second = 0, third = 0;
    ASSERT_EQ(set_all(&first), dbreq_result::success);
    ASSERT_EQ(set_all(&second), dbreq_result::success);
    // Group ids count up from 0xFFFF0000, well away from the ids that the fake cores give out from
    // 1.
    EXPECT_EQ(first, 0xFFFF0000u);
    EXPECT_EQ(second, 0xFFFF0001u);
    EXPECT_EQ(hw(3).placed.size(), 2u);
    // The id alone finds the group, so the pid given here can be 0.
    EXPECT_EQ(RemoveHardwareBreak(0, first), dbreq_result::success);
    ASSERT_EQ(set_all(&third), dbreq_result::success);
    // The lowest free id is taken again: after the first group is removed the next one gets
    // 0xFFFF0000 and not 0xFFFF0002.
    EXPECT_EQ(third, 0xFFFF0000u);

    // The last core refuses, so cores 1 and 2 have already accepted when the request fails.
    hw(3).refuse = true;
    uint32_t fourth = 0;
    EXPECT_EQ(set_all(&fourth), dbreq_result::failure);
    // Two groups are still set, the second and the third. A size of 3 would mean that the failed
    // request was not undone on that core.
    for (uint32_t pid : {1u, 2u}) EXPECT_EQ(hw(pid).placed.size(), 2u) << pid;
    EXPECT_EQ(SetHardwareBreak(3, DBREQ_HW_EXECUTE, ' ', kCode, 4, 0, 0, &fourth, nullptr, nullptr),
              dbreq_result::failure);
}

TEST_F(RequestFakeTest, SystemCallBreakpointIsSoftwareUnlessHardwareIsAsked) {
    auto& hw = static_cast<HwCpu&>(core(1));
    // Uses kCode as the address of the system-call entry, so that planted() can see the software
    // breakpoint.
    core(1).process->syscall_bp_address = kCode;
    ASSERT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_TRUE(planted(1));
    // The second call changes from software to hardware at the same address. It must remove the
    // old pattern from memory, or the core would stop at a breakpoint that is no longer wanted.
    server.hw_syscall_breakpoint = 1;
    ASSERT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_FALSE(planted(1));  // the software one taken out first
    // One address after two calls shows that the first call went to memory and did not use a
    // hardware breakpoint.
    ASSERT_EQ(hw.addresses.size(), 1u);
    EXPECT_EQ(hw.addresses[0], kCode);
}

TEST_F(RequestFakeTest, ProgramWithoutSystemCallBreakpointNeedsNone) {
    // A program without a system-call entry is marked by this value. The request then succeeds
    // with nothing to do and leaves the core alone.
    core(1).process->syscall_bp_address = DB_NO_SYSCALL_BP;
    core(1).target_calls.clear();
    EXPECT_EQ(SetSyscallBreakpoint(&core(1)), dbreq_result::success);
    EXPECT_TRUE(core(1).target_calls.empty());
}

TEST_F(RequestFakeTest, TimingLinesAreLeftOutWhereTheRequestStoppedEarly) {
    // Timing lines go to standard output when the debug level asks for them, which is why the test
    // captures the output.
    g_server_settings.debug_level = DBREQ_TIMING_LINES;
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    struct Row {
        int line;
        dbreq_result (*request)(uint32_t, int32_t, uint64_t, MVALUE*);
        uint64_t address;
        dbreq_result answer;
        const char* lines;
    };
    // The exit line is missing where the checked range stopped the request, as at 0x1004 and at
    // 0x100c, whose 4 bytes end on the last byte of the range.
    const Row rows[] = {
        {__LINE__, ReadMemory, 0x1004, dbreq_result::failure, "ReadMemory (entry)|"},
        {__LINE__, ReadMemory, 0x2000, dbreq_result::success, "ReadMemory (entry)|ReadMemory (exit)|"},
        // The fake core has no 64-bit memory access: both lines, and failure.
        {__LINE__, ReadMemory64, 0x2000, dbreq_result::failure, "ReadMemory64 (entry)|ReadMemory64 (exit)|"},
        {__LINE__, WriteMemory, 0x100c, dbreq_result::failure, "WriteMemory (entry)|"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        MVALUE value{};
        value.size = 4;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(row.request(1, '@', row.address, &value), row.answer);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string names;
        // The condition also moves on: end is set to the next newline, and the loop ends when
        // there is none. Each round cuts the name off at the colon, giving for example "ReadMemory
        // (entry)" followed by a bar.
        for (size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1)
            names += out.substr(begin, out.find(':', begin) - begin) + "|";
        EXPECT_EQ(names, row.lines) << out;
    }
    // Set back by hand, since the fixture's destructor does not touch this global.
    g_server_settings.debug_level = 0;
}

// The four variants of each direction (the default entry, the wide hook,
// the error-text hook, the wide error-text hook) are one request: the
// wide ones take the 64-bit form, and only the error-text ones say why.
TEST_F(RequestFakeTest, EveryMemoryVariantIsOneRequestOfItsDirection) {
    g_server_settings.debug_level = DBREQ_TIMING_LINES;
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    using Call = dbreq_result (*)(char** error);
    // One address inside the checked range serves for the 4-byte values and the 8-byte blocks
    // alike, so a difference between rows comes from the variant and not from the place.
    constexpr uint64_t at = 0x1004;
    // Static, so that lambdas without a capture can reach it and still convert to a function
    // pointer.
    static uint8_t block[8];
    static MVALUE value;
    value = MVALUE{};
    value.size = 4;
    const struct {
        int line;
        Call call;
        const char* request;  // its timing lines' name
        const char* why;      // the error text, null for none
    } rows[] = {
        {__LINE__, [](char**) { return ReadMemoryDefault(1, '@', at, &value); }, "ReadMemory", nullptr},
        {__LINE__, [](char**) { return ReadMemory64Hook(1, '@', at, &value); }, "ReadMemory64", nullptr},
        {__LINE__, [](char** e) { return ReadMemoryErrHook(1, '@', at, &value, e, 0); }, "ReadMemory",
         "Error: ReadMemory of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return ReadMemory64ErrHook(1, '@', at, &value, e, 0); }, "ReadMemory64",
         "Error: ReadMemory64 of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return WriteMemoryDefault(1, '@', at, &value); }, "WriteMemory", nullptr},
        {__LINE__, [](char**) { return WriteMemory64Hook(1, '@', at, value); }, "WriteMemory64", nullptr},
        {__LINE__, [](char** e) { return WriteMemoryErrHook(1, '@', at, value, e); }, "WriteMemory",
         "Error: WriteMemory of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return WriteMemory64ErrHook(1, '@', at, value, e); }, "WriteMemory64",
         "Error: WriteMemory64 of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return ReadBlockDefault(TCS_ID::fromPid(1), '@', at, 2, 4, block, 0); },
         "ReadBlock", nullptr},
        {__LINE__, [](char**) { return ReadBlock64Hook(1, '@', at, 2, 4, block); }, "ReadBlock64", nullptr},
        {__LINE__, [](char** e) { return ReadBlockErrHook(TCS_ID::fromPid(1), '@', at, 2, 4, block, e, 0); },
         "ReadBlock", "Error: ReadBlock of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return ReadBlock64ErrHook(1, '@', at, 2, 4, block, e, 0); }, "ReadBlock64",
         "Error: ReadBlock64 of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return WriteBlockDefault(TCS_ID::fromPid(1), '@', at, 2, 4, block); },
         "WriteBlock", nullptr},
        {__LINE__, [](char**) { return WriteBlock64Hook(1, '@', at, 2, 4, block); }, "WriteBlock64", nullptr},
        {__LINE__, [](char** e) { return WriteBlockErrHook(TCS_ID::fromPid(1), '@', at, 2, 4, block, e); },
         "WriteBlock", "Error: WriteBlock of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return WriteBlock64ErrHook(1, '@', at, 2, 4, block, e); }, "WriteBlock64",
         "Error: WriteBlock64 of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).target_calls.clear();
        // A fresh null for each row. Variants that ignore the parameter leave it so, which the
        // comparison with why then confirms.
        char* error = nullptr;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(row.call(&error), dbreq_result::failure);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Shows which form carried out the request by the name of its first timing line, for
        // instance ReadBlock64 for the wide hook.
        EXPECT_EQ(out.substr(0, out.find(':')), std::string(row.request) + " (entry)") << out;
        EXPECT_STREQ(error, row.why);
        EXPECT_TRUE(core(1).target_calls.empty());
        // Releases the text that an error-text variant handed over. The call is made for rows
        // without a text as well.
        gen_free_hook(error);
    }
    g_server_settings.debug_level = 0;
}

TEST_F(RequestFakeTest, StringsFillsAndCheckedPlacing) {
    struct Row {
        int line;
        size_t length;
        uint32_t want;
    };
    // The middle row is the longest string that comes back whole. The last one is longer than the
    // limit and is cut to 1999 characters without an error.
    for (const Row& row : {Row{__LINE__, 0, 0}, Row{__LINE__, 1999, 1999}, Row{__LINE__, 5000, 1999}}) {
        SCOPED_TRACE(row.line);
        std::fill(core(1).memory.begin() + 0x4000, core(1).memory.begin() + 0x4000 + 5001, 0);
        // Runs after the clearing of the whole area, so the byte behind the last character is 0
        // and ends the string.
        std::fill(core(1).memory.begin() + 0x4000, core(1).memory.begin() + 0x4000 + row.length, 'x');
        const char* text = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ReadCString(TCS_ID::fromPid(1), '@', 0x4000, &text, &length), dbreq_result::success);
        EXPECT_EQ(length, row.want);
        EXPECT_EQ(std::strlen(text), row.want);
    }
    // Puts a character on the last byte, so no terminator can be found before the memory ends.
    // Both result pointers are null, which leaves the answer as the thing checked.
    core(1).memory[0xffff] = 'x';
    EXPECT_EQ(ReadCString(TCS_ID::fromPid(1), '@', 0xffff, nullptr, nullptr),
              dbreq_result::failure);  // runs off the memory

    core(1).memory[0x500] = 1;
    core(1).memory[0x501] = 2;
    // Start and end are both included, so equal addresses mean one byte. Were the end excluded,
    // 0x500 would keep its 1.
    EXPECT_EQ(FillMemoryRange(1, '@', 0x500, 0x500, 0xaa), dbreq_result::success);
    EXPECT_EQ(core(1).memory[0x500], 0xaa);
    EXPECT_EQ(core(1).memory[0x501], 2);

    MVALUE placed{}, saved{};
    // The size of saved is an input, telling how much is to be kept, and it has to equal the size
    // of the value placed.
    placed.size = saved.size = 2;
    placed.bytes[0] = 0x34;
    placed.bytes[1] = 0x12;
    EXPECT_EQ(PlaceValueChecked(1, '@', 0x500, placed, &saved), dbreq_result::success);
    // What was in memory before is handed back: 0xaa comes from the fill above. The new bytes 0x34
    // and 0x12 then stand at 0x500 and 0x501.
    EXPECT_EQ(saved.bytes[0], 0xaa);
    EXPECT_EQ(core(1).memory[0x501], 0x12);
    saved.size = 4;
    EXPECT_EQ(PlaceValueChecked(1, '@', 0x500, placed, &saved), dbreq_result::failure);  // sizes differ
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
    // The rows build on one another through the pc. The first success moves it to 0x200, and the
    // rows after it expect 0x200 because none of them may move it again.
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
        // Set for each row, as a successful start changes the recorded status.
        SetProcessStatus(core(1).process, row.status);
        server.entity_protocol = row.entity_protocol;
        core(1).target_calls.clear();
        EXPECT_EQ(StartRunning(1, row.address, 0, 0), row.answer);
        EXPECT_EQ(core(1).reg("pc"), row.pc_after);
        // Looks for the register write itself, since an unchanged pc could also come from writing
        // the old value back.
        bool pc_written = std::find(core(1).target_calls.begin(), core(1).target_calls.end(), "write pc") !=
                          core(1).target_calls.end();
        // A refused start must not have touched the pc, and a start with address 1 runs on from
        // where the core stands.
        EXPECT_EQ(pc_written, row.answer == dbreq_result::success && row.address != 1);
    }
    EXPECT_EQ(DB_HardwareReset(1, 3), dbreq_result::failure);
}

TEST_F(RequestFakeTest, AllCoresRemovalKeepsGoingAfterAFailingCore) {
    server.async_status = true;
    ASSERT_EQ(SetBreakpoint(1, 0, kCode, 3, 0, 0, nullptr), dbreq_result::success);
    // Shrunk after the breakpoint was set, so that the removal and not the setting fails on this
    // core.
    core(2).memory.resize(0x10);  // the second core cannot put the instruction back
    EXPECT_EQ(RemoveBreakpoint(1, 0, kCode, 3), dbreq_result::failure);
    // Core 3 comes after the failing one, so its restored memory shows that the loop went on. Core
    // 2 is not looked at, because its memory now ends below kCode.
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
        // The state after the step for the three cores, compared as a whole, so a step that
        // reaches a core it should not is noticed as well.
        std::vector<bool> planted;  // on pids 1, 2 and 3 afterwards
    };
    const std::vector<bool> one{true, false, false}, none{false, false, false}, all{true, true, true};
    // Each row ends with nothing planted, since the cores are not reset between rows. The front
    // end's sets add up, so two need two removals, while two sets by the server are undone by a
    // single removal.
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
    // Needed for the steps on all cores. Without it type 3 would plant on core 1 alone.
    server.async_status = true;
    // The server's breakpoint goes to the address the front end uses, so that both sides share one
    // place in memory.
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
            // Checked after each step and not just at the end, as a breakpoint taken out too early
            // could be hidden by a later step.
            EXPECT_EQ((std::vector<bool>{planted(1), planted(2), planted(3)}), step.planted);
        }
    }
}

TEST_F(RequestFakeTest, AProfilingStopCountsThePcAndResumes) {
    dbprocess* process = core(1).process;
    // Counters cover 2 bytes each, as the index checked below shows.
    process->profile = DBP_NewProfile(1, nullptr, "prog.elf", 2, 1);
    DBP_SetSampleRate(process->profile, 100);
    DBP_AddRange(1, process->profile, kCode, 0x10);
    // With the range starting at kCode, an offset of 6 falls into counter 6 / 2 = 3.
    core(1).set_reg("pc", kCode + 6);
    SetProcessStatus(process, StatRunning);
    core(1).target_calls.clear();
    // A stop for profiling is dealt with here and not reported: the pc is counted and the core set
    // running again, with one run request in all.
    EXPECT_EQ(AnalyzeHaltedCore(process, StatHardBreak), 1);
    EXPECT_EQ(DBP_RangeCounts(process->profile, 0, nullptr, nullptr, nullptr)[3], 1u);
    EXPECT_EQ(process->status->status, StatRunning);
    EXPECT_EQ(std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0"), 1);
    // A core that cannot be resumed after the sample fails the analysis.
    SetProcessStatus(process, StatTerminated);
    SetProcessStatus(process, StatRunning);
    // Lets the resume fail while the sampling still works. The second sample is counted before the
    // resume is tried, so the total reaches 2 although the analysis answers StatFailure.
    core(1).run_answer = dberr_failure;
    EXPECT_EQ(AnalyzeHaltedCore(process, StatHardBreak), StatFailure);
    EXPECT_EQ(DBP_InRangeTotal(process->profile), 2u);
    // Freed here and replaced by the result of the call, so the process does not keep a pointer to
    // a profile that is gone.
    process->profile = DBP_FreeProfile(1, process->profile);
}

TEST_F(RequestFakeTest, EndingOrDetachingAProgramWritesItsProfile) {
    TempDir dir;
    // Keeps the global pointer so that it can be put back. The copy set in its place is owned by
    // the test and released before the old pointer returns.
    char* saved_run_dir = tcs_kept_run_directory;
    tcs_kept_run_directory = gen_strdup(dir.path().c_str());
    struct Row {
        int line;
        uint32_t pid;
        bool detach;
        int32_t fCont;
        const char* program;
    };
    // The rows use a core each, because ending or detaching a program changes its state for good.
    const Row rows[] = {
        {__LINE__, 1, false, 0, "/a/ended.elf"},
        {__LINE__, 2, true, 0, "detached.elf"},
        // Continuing after a fast detach still halts a core that profiles.
        {__LINE__, 3, true, 1, "cont.elf"},
    };
    g_debug_switches[SW_FAST_DETACH] = 1;  // fast_detach
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbprocess* process = core(row.pid).process;
        process->profile = DBP_NewProfile(row.pid, nullptr, row.program, 2, 1);
        DBP_AddRange(row.pid, process->profile, kCode, 4);
        core(row.pid).target_calls.clear();
        core(row.pid).halt_calls = 0;
        EXPECT_EQ(row.detach ? DetachProcess(row.pid, row.fCont) : TerminateProcess(row.pid), dbreq_result::success);
        // The profile is written and released in one go, and the process must not be left with a
        // pointer to it.
        EXPECT_EQ(process->profile, nullptr);
        std::string name = row.program;
        // Drops the directory: "/a/ended.elf" becomes "ended.elf" and then "ended.dbp". Without a
        // slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
        name = name.substr(name.rfind('/') + 1);
        name = name.substr(0, name.rfind('.')) + ".dbp";
        // The last term depends on the range: 4 bytes at 2 bytes per counter make two counters of
        // 4 bytes. The file size comes to 857 bytes in all.
        EXPECT_EQ(TempDir::read(dir.at(name)).size(), 56u + 28 + 765 + 2 * 4);
    }
    g_debug_switches[SW_FAST_DETACH] = 0;
    gen_free_hook(tcs_kept_run_directory);
    tcs_kept_run_directory = saved_run_dir;
}

TEST_F(RequestFakeTest, ResumeAtTheSystemCallEntryServesTheCallInsteadOfRunning) {
    auto* arch = new SyscallArch(&core(1));
    core(1).architecture = arch;
    arch->args[0] = 16;  // served here: completes with 1
    // Resuming exactly at this address is what turns the request into a system call. Another
    // address would simply start the core.
    core(1).process->syscall_bp_address = 0x300;
    core(1).set_reg("pc", kCode);
    core(1).target_calls.clear();
    EXPECT_EQ(ResumeProcess(1, 0x300, 0, 0), dbreq_result::success);
    // One entry means that the call was completed once, with the value 1.
    EXPECT_EQ(arch->returns, (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
    // The completed call resumes the core after the call, where it runs.
    EXPECT_EQ(core(1).reg("pc"), 0x304u);
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    // The core is started one time, after the call. A second "run 0" would mean that it had also
    // been started at the entry itself.
    EXPECT_EQ(std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0"), 1);
}

TEST_F(RequestFakeTest, TheProfilingCallSetsTheRateOrCountsSamplesInChunks) {
    // 2500 samples at 0x2000: 1024 at kCode, 1024 at kCode + 2, 452 at
    // kCode + 4, so that a chunk read from the wrong place shows.
    constexpr uint64_t kSamples = 0x2000;
    // The samples take 4 bytes each, so 2500 of them fill 10000 bytes from 0x2000. The steps at
    // 1024 and 2048 give each stretch its own counter.
    for (uint32_t i = 0; i < 2500; ++i) {
        const uint32_t pc = static_cast<uint32_t>(kCode) + (i < 1024 ? 0 : i < 2048 ? 2 : 4);
        std::memcpy(core(1).memory.data() + kSamples + 4 * i, &pc, 4);
    }
    struct Row {
        int line;
        bool profile;
        uint64_t address;
        // Holds the number of samples, or the new rate when the address is 0.
        uint64_t count;
        std::pair<uint64_t, bool> completion;
        uint32_t rate;  // the profile's, or the saved one without a profile
        std::vector<uint32_t> counts;
    };
    // Without a profile a rate is kept in the process, but samples are turned down and the rate
    // stays 0. The last row starts 4096 bytes in, at sample 1024, whose pc is kCode + 2, so
    // counter 1 gets the hit.
    const Row rows[] = {
        {__LINE__, false, 0, 250, {0, true}, 250, {}},
        {__LINE__, false, kSamples, 4, {0, true}, 0, {}},
        {__LINE__, true, 0, 300, {1024, false}, 300, {0, 0, 0}},
        {__LINE__, true, kSamples, 2500, {2500, false}, 1, {1024, 1024, 452}},
        {__LINE__, true, kSamples + 1024 * 4, 1, {1, false}, 1, {0, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbprocess* process = core(1).process;
        process->byte_order = 0;
        // Cleared for each row, since the first one leaves 250 there and the second expects 0.
        process->profile_rate = 0;
        if (row.profile) {
            process->profile = DBP_NewProfile(1, process->profile, "prog.elf", 2, 1);
            DBP_SetSampleRate(process->profile, 1);
            // Six bytes at 2 bytes per counter give the three counters compared below.
            DBP_AddRange(1, process->profile, kCode, 6);
        }
        auto* arch = new SyscallArch(&core(1));
        // The core's previous object is deleted before its pointer is replaced. A new one for each
        // row also starts with an empty list of completions.
        delete core(1).architecture;
        core(1).architecture = arch;
        arch->args[0] = 17;
        arch->args[1] = row.address;
        arch->args[2] = row.count;
        process->syscall_bp_address = 0x300;
        // The row before may have left the process running, and the resume needs a halted one.
        SetProcessStatus(process, StatHalted);
        EXPECT_EQ(ResumeProcess(1, 0x300, 0, 0), dbreq_result::success);
        EXPECT_EQ(arch->returns, (std::vector<std::pair<uint64_t, bool>>{row.completion}));
        if (!row.profile) {
            EXPECT_EQ(process->profile_rate, row.rate);
            // Leaves the round early, as there is no profile to inspect or free.
            continue;
        }
        EXPECT_EQ(DBP_GetSampleRate(process->profile), row.rate);
        const uint32_t* counts = DBP_RangeCounts(process->profile, 0, nullptr, nullptr, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(counts, counts + 3), row.counts);
        process->profile = DBP_FreeProfile(1, process->profile);
    }
}

// Predicts the instruction after pc as pc + 4.
class NextArch : public dbarch {
public:
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
    // Leaves branches out of account. That is enough for a test whose core does not move.
    dberr next_pc(uint64_t pc, uint64_t* out) override {
        *out = pc + 4;
        return dberr_none;
    }
};

TEST_F(RequestFakeTest, StepByTemporaryBreakpointTakesItOutAtTheStop) {
    core(1).architecture = new NextArch;
    // Makes the step work through a breakpoint on the following instruction instead of the core's
    // own stepping.
    core(1).bpstep = 1;
    // With the pc at 0xfc the predicted address is 0xfc + 4 = 0x100. That is kCode, so planted()
    // looks at the very place where the temporary breakpoint goes.
    core(1).set_reg("pc", kCode - 4);
    ::testing::internal::CaptureStdout();
    uint64_t data[4] = {};
    // The fake core does not move: the stop is away from the breakpoint.
    EXPECT_EQ(DoSingleStep(1, 1, data, 0, 0), StatStepped);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The address in the message is the pc in hexadecimal, still 0xfc. The step is reported as
    // StatStepped even though the core did not reach the breakpoint.
    EXPECT_NE(out.find("sim: Interrupted during single-step at fc."), std::string::npos) << out;
    // Both the flag and the memory are checked. A pattern left behind would stop the program later
    // at a place nobody asked for.
    EXPECT_FALSE(core(1).bpstep_breakpoint_set);
    EXPECT_FALSE(planted(1));
}

}  // namespace

TEST_F(RequestFakeTest, TheCoresBlockSeamTakesTheRequestPath) {
    // Equal orders keep the bytes as given, so the expected list can be written out directly.
    core(1).byte_order = server.host_byte_order;
    MVALUE value{};
    value.size = 2;
    value.bytes[0] = 0xab;
    value.bytes[1] = 0xcd;
    // The count is in values and not in bytes: 3 values of 2 bytes end at 0x305, just below the
    // block at 0x306.
    ASSERT_TRUE(requests.requests.request_block_fill(1, '@', 0x300, 3, value));
    uint8_t block[] = {1, 2, 3, 4};
    ASSERT_TRUE(requests.requests.request_write_block(1, '@', 0x306, 1, 4, block));
    const std::vector<uint8_t> want = {0xab, 0xcd, 0xab, 0xcd, 0xab, 0xcd, 1, 2, 3, 4};
    // Covers 0x300 up to but not including 0x30a, the six filled bytes and the four written ones.
    EXPECT_EQ(std::vector<uint8_t>(core(1).memory.begin() + 0x300, core(1).memory.begin() + 0x30a), want);
    // A pid without a core fails.
    EXPECT_FALSE(requests.requests.request_block_fill(9, '@', 0x300, 1, value));
    // The null is answered with failure, so a caller without a core gets an ordinary answer.
    EXPECT_EQ(requests.requests.request_set_syscall_breakpoint(nullptr), dbreq_result::failure);
}
