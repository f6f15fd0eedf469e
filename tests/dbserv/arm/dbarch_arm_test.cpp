// The ARM architecture objects on an in-memory core: register lists, a
// single step by breakpoint through the next-instruction predictor in ARM
// and Thumb state, system-call returns, interrupt masking and the
// execution-mode reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbserv/arm/dbarch_arm.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/fake_ports.h"

namespace {

// Runs the ARM and ARM64 architecture objects against a fake core whose registers and memory live
// inside the test process. Tests get a core from the fixture's add_core, set registers and memory
// by hand, call an operation and compare what it left behind. Software breakpoints go through two
// hooks that patch the fake memory directly. The core also keeps a register cache, which is
// cleared when registers change by hand between operations, or the next one may work from old
// values.
constexpr uint32_t cpsr_usr = 0x10;
constexpr uint32_t cpsr_thumb = 0x20;

FakeCpu* core_of(uint32_t pid) { return static_cast<FakeCpu*>(FindCoreByPid(pid)); }

// Breakpoints planted straight into the fake core's memory.
int32_t place_in_core(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    FakeCpu* core = core_of(table->pid);
    // The whole pattern has to fit, not just its first byte. Returning 0 here leaves both memory
    // and entry untouched.
    if (!core || entry->address + table->pattern.size > core->memory.size()) return 0;
    // The original bytes must be saved before the pattern goes in; the other way round, removal
    // would write the breakpoint back.
    std::memcpy(entry->saved.bytes, &core->memory[entry->address], table->pattern.size);
    std::memcpy(&core->memory[entry->address], table->pattern.bytes, table->pattern.size);
    return 1;
}

int32_t remove_from_core(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    FakeCpu* core = core_of(table->pid);
    if (!core) return 0;
    std::memcpy(&core->memory[entry->address], entry->saved.bytes, table->pattern.size);
    return 1;
}

// Stores the low byte first, so 0x11223344 lies in memory as 44 33 22 11, whatever the host's byte
// order.
void put32(std::vector<uint8_t>& memory, uint32_t address, uint32_t value) {
    for (int i = 0; i < 4; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& memory, uint32_t address) {
    uint32_t value = 0;
    // The byte is widened before the shift because it would otherwise promote to signed int, and a
    // top byte of 0x80 or more would reach the sign bit.
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(memory[address + i]) << (8 * i);
    return value;
}

// The hooks and g_dbserv are global, so the destructor resets both for the next test. Its body
// runs before the members are destroyed, so g_dbserv is cleared while the server still exists.
class ArmArchTest : public ::testing::Test {
protected:
    ArmArchTest() {
        g_dbserv = &server;
        SetSwbpHooks(place_in_core, remove_from_core, nullptr);
    }
    ~ArmArchTest() override {
        SetSwbpHooks(SwbpPlaceDefault, SwbpRemoveDefault, SwbpDiscardDefault);
        g_dbserv = nullptr;
    }
    // A core of the minor type with its architecture object and registers.
    FakeCpu& add_core(uint32_t major, uint32_t minor, dbarch* arch) {
        uint32_t pid = 0;
        EXPECT_EQ(AddCore(&server, "core", &pid), dberr_none);
        auto& core = *static_cast<FakeCpu*>(server.current_core);
        // build_registers chooses its list by this type, so the type must be set first.
        SetProcessCpuType(core.process, {major, minor, 0});
        core.byte_order = DB_LITTLE_ENDIAN;
        core.architecture = arch;
        dbreg* registers = nullptr;
        dbreg_alias* aliases = nullptr;
        EXPECT_EQ(arch->build_registers(&core, &registers, &aliases), dberr_none);
        core.set_register_lists(registers, aliases);
        // The ARM breakpoint word 0xe1200070 in little-endian order; the Thumb rows of the step
        // test expect the same pattern.
        const uint8_t bkpt[] = {0x70, 0x00, 0x20, 0xe1};
        core.breakpoint_instruction = MVALUE{};
        for (uint8_t b : bkpt) core.breakpoint_instruction.bytes[core.breakpoint_instruction.size++] = b;
        EXPECT_EQ(core.init_swbp_table(), dberr_none);
        return core;
    }

    ScopedPorts env;
    FakeServer server;
};

TEST_F(ArmArchTest, RegisterListsFollowTheMinorType) {
    auto* r5 = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, r5);
    EXPECT_TRUE(r5->built);
    EXPECT_EQ(server.zeropic, 0);
    ASSERT_NE(core.find_register("PC"), nullptr);
    EXPECT_EQ(core.find_register("pc")->number, 15u);
    EXPECT_NE(core.find_register("cpsr"), nullptr);

    FakeCpu& v8 = add_core(24, 73, new dbarch_arm);
    EXPECT_NE(v8.find_register("r0"), nullptr);
    dbreg* unknown_list = nullptr;
    dbreg_alias* unknown_aliases = nullptr;
    dbarch_arm unknown;
    // Minor 99 is set only after v8 has its registers, so just the second build meets the unknown
    // type. It gets separate pointers, leaving the lists v8 already holds alone.
    SetProcessCpuType(v8.process, {24, 99, 0});
    EXPECT_EQ(unknown.build_registers(&v8, &unknown_list, &unknown_aliases), dberr_not_supported);

    FakeCpu& a64 = add_core(50, 0, new dbarch_arm64);
    uint32_t count = 0;
    for (dbreg* reg = a64.register_list; reg; reg = reg->next_reg()) ++count;
    EXPECT_EQ(count, 622u);
    // Compares pointers: both names must lead to the same register object, not to two with equal
    // contents.
    EXPECT_EQ(a64.find_register("x21"), a64.find_register("r21"));
}

TEST_F(ArmArchTest, BpstepStepsAnArmAndAThumbInstructionByATemporaryBreakpoint) {
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, new dbarch_arm);
    core.bpstep = 1;
    // The B row adds its offset of 2 words to the pc as ARM code sees it: 0x8000 + 8 + 2 * 4 =
    // 0x8010. The other rows branch to a register value with bit 0, the Thumb flag, removed, so
    // 0x9001 gives 0x9000. A 32-bit Thumb instruction is stored first halfword first, so
    // 0x8f00f3c1 stands for the halfwords f3c1 and 8f00.
    struct Case {
        int line;
        uint32_t cpsr, pc, insn, insn_size;
        uint32_t reg, reg_value;
        uint32_t next;
    } cases[] = {
        {__LINE__, cpsr_usr, 0x8000, 0xea000002, 4, 0, 0, 0x8010},              // B
        {__LINE__, cpsr_usr, 0x8000, 0xe12fff22, 4, 2, 0x9001, 0x9000},          // BXJ r2, as BX
        {__LINE__, cpsr_usr | cpsr_thumb, 0x1000, 0x4770, 2, 14, 0x2001, 0x2000},  // BX lr
        {__LINE__, cpsr_usr | cpsr_thumb, 0x1000, 0x8f00f3c1, 4, 1, 0x3000, 0x3000},  // BXJ r1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::fill(core.memory.begin(), core.memory.end(), 0);
        put32(core.memory, c.pc, c.insn);
        put32(core.memory, c.next, 0x11223344);
        core.set_reg("cpsr", c.cpsr);
        core.set_reg("r15", c.pc);
        core.set_reg(std::string("r") + std::to_string(c.reg), c.reg_value);
        dbreg_cache_clear(&core.register_cache);
        core.target_calls.clear();

        EXPECT_EQ(core.singlestep(), dberr_none);
        // The step ends in a run, so it is the planted breakpoint that has to stop the core after
        // one instruction.
        EXPECT_EQ(core.target_calls.back(), "run 1");
        EXPECT_TRUE(core.bpstep_breakpoint_set);
        EXPECT_EQ(core.bpstep_breakpoint, c.next);
        EXPECT_EQ(get32(core.memory, c.next), 0xe1200070u);  // planted
        EXPECT_EQ(core.remove_bpstep_breakpoint(), dberr_none);
        EXPECT_EQ(get32(core.memory, c.next), 0x11223344u);  // lifted
        dbswbp_entry* entry = nullptr;
        ASSERT_EQ(core.swbp_find(' ', c.next, &entry), dberr_none);
        EXPECT_EQ(entry->refcount, 0u);
    }
}

TEST_F(ArmArchTest, AStepWhoseInstructionCannotBeReadDoesNotRun) {
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, new dbarch_arm);
    core.bpstep = 1;
    core.set_reg("r15", 0x20000);  // beyond the fake memory
    core.target_calls.clear();
    EXPECT_EQ(core.singlestep(), dberr_failure);
    EXPECT_FALSE(core.bpstep_breakpoint_set);
    // Searching backwards from position 0 can match only at the start, so this rejects calls that
    // begin with "run" and tolerates other target calls.
    for (const std::string& call : core.target_calls) EXPECT_EQ(call.rfind("run", 0), std::string::npos) << call;
}

TEST_F(ArmArchTest, ArgumentRegistersAndPartialWrites) {
    auto* arm = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, arm);
    core.set_reg("r3", 33);
    infint value;
    EXPECT_EQ(arm->argument_register(3, &value), dberr_none);
    EXPECT_EQ(value.getLow(), 33u);
    core.target_calls.clear();
    EXPECT_EQ(arm->argument_register(4, &value), dberr_failure);
    EXPECT_TRUE(core.target_calls.empty());
    EXPECT_FALSE(arm->read_before_partial_write(17132));
    // This number is above 17134 yet still gives false, so the answer is not a plain threshold on
    // the whole value.
    EXPECT_FALSE(arm->read_before_partial_write(0x10000 + 17133));
    EXPECT_TRUE(arm->read_before_partial_write(17134));

    auto* a64 = new dbarch_arm64;
    FakeCpu& core64 = add_core(50, 0, a64);
    core64.set_reg("r7", 77, 8);
    EXPECT_EQ(a64->argument_register(7, &value), dberr_none);
    EXPECT_EQ(value.getLow(), 77u);
    EXPECT_EQ(a64->argument_register(8, &value), dberr_failure);
    EXPECT_TRUE(a64->read_before_partial_write(17132));
    EXPECT_EQ(a64->write_sp(0x7000), dberr_none);
    EXPECT_EQ(core64.reg("sp"), 0x7000u);
}

// The result 0x500000007 is split into words: 7 goes to r0, and 5 to r1 only when
// SW_SYSCALL_64_BIT_RET is on, so 0x99 survives the first call. The second argument decides bit 29
// of cpsr. The pc advances by 2 in Thumb state, to 0x1002, then by 4 in ARM state, to 0x1006.
TEST_F(ArmArchTest, A32SystemCallReturnInThumbStateAdvancesByTwo) {
    auto* arm = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, arm);
    core.set_reg("cpsr", cpsr_usr | cpsr_thumb);
    core.set_reg("r15", 0x1000);
    core.set_reg("r1", 0x99);
    g_debug_switches[SW_SYSCALL_64_BIT_RET] = 0;
    EXPECT_EQ(arm->syscall_return(infint(uint64_t{0x500000007}), true), dberr_none);
    EXPECT_EQ(core.reg("r0"), 7u);
    EXPECT_EQ(core.reg("r1"), 0x99u);
    EXPECT_EQ(core.reg("cpsr"), cpsr_usr | cpsr_thumb | (1u << 29));
    EXPECT_EQ(core.reg("r15"), 0x1002u);
    g_debug_switches[SW_SYSCALL_64_BIT_RET] = 1;
    core.set_reg("cpsr", cpsr_usr | (1u << 29));
    dbreg_cache_clear(&core.register_cache);
    EXPECT_EQ(arm->syscall_return(infint(uint64_t{0x500000007}), false), dberr_none);
    EXPECT_EQ(core.reg("r1"), 5u);
    EXPECT_EQ(core.reg("cpsr"), cpsr_usr);
    EXPECT_EQ(core.reg("r15"), 0x1006u);
}

TEST_F(ArmArchTest, A64SystemCallReturnSetsR21AfterTheMarkerInstruction) {
    auto* a64 = new dbarch_arm64;
    FakeCpu& core = add_core(50, 0, a64);
    // This word encodes mov x21, #0x111, the value expected in r21 below. It sits at the pc before
    // the return, not at the advanced pc 0x4004.
    put32(core.memory, 0x4000, 0xd2802235);
    core.set_reg("pc", 0x4000, 8);
    EXPECT_EQ(a64->syscall_return(infint(uint64_t{3}), true), dberr_none);
    EXPECT_EQ(core.reg("r0"), 3u);
    EXPECT_EQ(core.reg("pc"), 0x4004u);
    EXPECT_EQ(core.reg("r21"), 0x111u);
    EXPECT_EQ(core.reg("pstate") & (1u << 29), 1u << 29);
    // Another instruction leaves r21 alone; an unreadable one is no failure.
    core.set_reg("r21", 0, 8);
    core.set_reg("pc", 0x20000, 8);
    dbreg_cache_clear(&core.register_cache);
    EXPECT_EQ(a64->syscall_return(infint(uint64_t{3}), false), dberr_none);
    EXPECT_EQ(core.reg("r21"), 0u);
}

TEST_F(ArmArchTest, InterruptMaskingRestoresOnlyTheMaskBits) {
    auto* arm = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, arm);
    core.set_reg("cpsr", 0x40000013);  // Z, svc, interrupts enabled
    EXPECT_EQ(arm->mask_interrupts(), dberr_none);
    EXPECT_EQ(core.reg("cpsr"), 0x400000d3u);
    core.set_reg("cpsr", 0x200000d0);  // the step changed flags and mode
    dbreg_cache_clear(&core.register_cache);
    EXPECT_EQ(arm->restore_interrupts(), dberr_none);
    EXPECT_EQ(core.reg("cpsr"), 0x20000010u);
}

TEST_F(ArmArchTest, ResetExecModeLeavesThumbState) {
    auto* arm = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, arm);
    core.set_reg("cpsr", cpsr_usr | cpsr_thumb);
    EXPECT_EQ(core.reset_exec_mode(), dberr_none);
    EXPECT_EQ(core.reg("cpsr"), cpsr_usr);
    core.failing_registers.insert("cpsr");
    dbreg_cache_clear(&core.register_cache);
    ::testing::internal::CaptureStdout();
    // An unreadable cpsr is reported but does not fail the reset.
    EXPECT_EQ(core.reset_exec_mode(), dberr_none);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Unable to read CPSR to reset Thumb mode"), std::string::npos) << printed;
}

TEST_F(ArmArchTest, AnOddEntryStartsTheProgramInThumbStateAtTheEvenAddress) {
    auto* arm = new dbarch_arm;
    FakeCpu& core = add_core(24, arm_minor_cortex_r5, arm);
    const struct {
        int line;
        uint64_t entry;
        uint32_t cpsr;  // after the load's reset of the execution state
        uint64_t pc;
        uint32_t cpsr_after;
    } rows[] = {
        {__LINE__, 0x8000, cpsr_usr, 0x8000, cpsr_usr},
        {__LINE__, 0x8149, cpsr_usr, 0x8148, cpsr_usr | cpsr_thumb},
        {__LINE__, 0x100001, 0x600000d3, 0x100000, 0x600000d3 | cpsr_thumb},
        {__LINE__, 0x8002, cpsr_usr, 0x8002, cpsr_usr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        core.set_reg("cpsr", row.cpsr);
        dbreg_cache_clear(&core.register_cache);
        // Passed by pointer because enter_at_entry rewrites it: 0x8149 comes back as 0x8148, with
        // 0x20 added to cpsr. An even entry leaves both as they were.
        uint64_t entry = row.entry;
        EXPECT_EQ(arm->enter_at_entry(&entry), dberr_none);
        EXPECT_EQ(entry, row.pc);
        EXPECT_EQ(core.reg("cpsr"), row.cpsr_after);
    }
    // A Thumb entry that cannot be entered fails the start and says why.
    core.failing_registers.insert("cpsr");
    dbreg_cache_clear(&core.register_cache);
    ::testing::internal::CaptureStdout();
    uint64_t entry = 0x8149;
    EXPECT_NE(arm->enter_at_entry(&entry), dberr_none);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Unable to write CPSR to start the program in Thumb mode"), std::string::npos) << printed;
}

}  // namespace
