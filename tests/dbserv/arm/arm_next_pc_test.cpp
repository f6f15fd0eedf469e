// Next-instruction prediction against a fake target whose memory holds only
// the instruction and the words a case names: a read anywhere else fails, so
// every row also checks which addresses the predictor reads.
#include "dbserv/arm/arm_next_pc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "dbserv/arm/arm_next_pc_cases.h"
#include "dbserv/arm/arm_regs.h"

namespace {

using arm_cases::next_pc_case;

// Runs arm_next_pc on single instructions whose surroundings live in three in-memory containers,
// and checks the predicted address, the failure result and the registers asked for. A case is
// loaded into a fake_target, a test may then break one register or one byte of it, and access()
// gives the predictor two callbacks with the target as their context. The callbacks answer from
// the maps, so the outcome depends on the case alone. The target must outlive the access made from
// it, which holds a plain pointer back. The last two tests call arm_condition_passed and
// thumb2_branch_target directly and need no target.
class fake_target {
public:
    // The status and pc go in first and the registers of the case after them, so a case that lists
    // either number overrides the default. The memory words go in last and likewise replace
    // instruction bytes they overlap.
    explicit fake_target(const next_pc_case& c) {
        registers_[arm_regnum_cpsr] = c.cpsr;
        registers_[arm_regnum_pc] = c.pc;
        for (const auto& r : c.regs) registers_[r.number] = r.value;
        if (c.cpsr & arm_cases::thumb) {
            if (arm_cases::is_thumb32(c.insn)) {
                // A 32-bit Thumb instruction is two little-endian halfwords with the upper one at
                // the lower address. 0xf000f800 at 0x1000 becomes the bytes 00 f0 00 f8; a single
                // put32 would store 00 f8 00 f0.
                put16(c.pc, c.insn >> 16);
                put16(c.pc + 2, c.insn & 0xffff);
            } else {
                put16(c.pc, c.insn);
            }
        } else {
            put32(c.pc, c.insn);
        }
        for (const auto& w : c.memory) put32(w.address, w.value);
    }

    void put16(uint32_t address, uint32_t value) {
        // The low byte goes to the low address: 0x4770 at 0x1000 puts 0x70 there and 0x47 at
        // 0x1001. Bits above the sixteenth are dropped.
        for (uint32_t k = 0; k < 2; ++k) bytes_[address + k] = static_cast<uint8_t>(value >> (8 * k));
    }
    void put32(uint32_t address, uint32_t value) {
        for (uint32_t k = 0; k < 4; ++k) bytes_[address + k] = static_cast<uint8_t>(value >> (8 * k));
    }
    void set_register(uint32_t number, uint32_t value) { registers_[number] = value; }
    void fail_register(uint32_t number) { failing_.insert(number); }
    // Takes away a single byte, so that a read covering it fails while its neighbours stay
    // readable.
    void forget(uint32_t address) { bytes_.erase(address); }

    arm_target_access access() { return {this, read_memory, read_register}; }

    // The numbers in the order they were asked for, repeats included.
    std::vector<uint32_t> registers_read;

private:
    static int read_memory(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
        auto* self = static_cast<fake_target*>(context);
        // Looks up each byte on its own, so a word that is only partly present fails as a whole.
        // The bytes before the gap have been copied to the caller's buffer by then.
        for (uint32_t k = 0; k < count; ++k) {
            auto it = self->bytes_.find(address + k);
            if (it == self->bytes_.end()) return 1;
            bytes[k] = it->second;
        }
        return 0;
    }
    static int read_register(void* context, uint32_t number, uint32_t* value) {
        auto* self = static_cast<fake_target*>(context);
        // Logged before the failure check, so the read that fails is in the list too.
        self->registers_read.push_back(number);
        if (self->failing_.count(number)) return 1;
        // A register the case doesn't name reads as 0 and succeeds; a row therefore lists just the
        // registers whose value matters to it.
        auto it = self->registers_.find(number);
        *value = it == self->registers_.end() ? 0 : it->second;
        return 0;
    }

    std::map<uint32_t, uint8_t> bytes_;
    std::map<uint32_t, uint32_t> registers_;
    std::set<uint32_t> failing_;
};

void expect_prediction(const next_pc_case& c) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": " << c.what);
    fake_target target(c);
    arm_target_access access = target.access();
    // A starting value unlike the expected addresses, so that a success that never wrote the
    // result shows up as a mismatch.
    uint64_t next = 0xdeadbeef;
    ASSERT_EQ(arm_next_pc(&access, c.pc, &next), 0);
    EXPECT_EQ(next, c.next) << std::hex << "predicted 0x" << next << ", expected 0x" << c.next;
}

TEST(ArmNextPc, ArmInstructions) {
    // Rows that are not marked on_engine run here as well, since no engine has to execute them.
    for (const next_pc_case& c : arm_cases::arm_rows()) expect_prediction(c);
}

TEST(ArmNextPc, ThumbInstructions) {
    for (const next_pc_case& c : arm_cases::thumb_rows()) expect_prediction(c);
}

// The fake holds the instruction at 0x8000 only, so the fetch succeeds only if the upper word is
// dropped. The result is 0x8000 + 8 + 2 * 4 = 0x8010, again without the upper word.
TEST(ArmNextPc, OnlyTheLowWordOfThePcCounts) {
    next_pc_case c = {__LINE__, "B forward", arm_cases::usr, 0x8000, 0xea000002, {}, {}, 0x8010};
    fake_target target(c);
    arm_target_access access = target.access();
    uint64_t next = 0;
    ASSERT_EQ(arm_next_pc(&access, 0x100008000ull, &next), 0);
    EXPECT_EQ(next, 0x8010u);
}

// Failures leave the out value alone. A register that cannot be read makes
// the prediction fail even where the decode went on with 0 for it.
TEST(ArmNextPc, Failures) {
    constexpr uint32_t T = arm_cases::usr | arm_cases::thumb;
    struct row {
        int line;
        next_pc_case c;
        int failing_register;  // -1 none
        int64_t forgotten_byte;  // -1 none
    };
    // The rows with -1 twice need no further damage: their load address 0x2000 was never given any
    // memory. The forgotten bytes 0x8003 and 0x1003 are the last of their instructions, so a fetch
    // that checked only the first byte or halfword would go unnoticed without them.
    const row rows[] = {
        {__LINE__, {0, "BX lr, lr unreadable", T, 0x1000, 0x4770, {}, {}, 0}, 14, -1},
        {__LINE__, {0, "B, cpsr unreadable", arm_cases::usr, 0x8000, 0xea000002, {}, {}, 0}, 40, -1},
        {__LINE__, {0, "MOV pc, lr, lr unreadable", arm_cases::usr, 0x8000, 0xe1a0f00e, {}, {}, 0}, 14, -1},
        {__LINE__, {0, "ADD pc, r0, r1, r1 unreadable after r0", arm_cases::usr, 0x8000, 0xe080f001, {}, {}, 0}, 1, -1},
        {__LINE__, {0, "POP {pc}, stack unmapped", T, 0x1000, 0xbd00, {{13, 0x2000}}, {}, 0}, -1, -1},
        {__LINE__, {0, "LDMIA sp!, {pc}, stack unmapped", arm_cases::usr, 0x8000, 0xe8bd8000, {{13, 0x2000}}, {}, 0}, -1, -1},
        {__LINE__, {0, "TBB, table unmapped", T, 0x1000, 0xe8d1f000, {{1, 0x2000}}, {}, 0}, -1, -1},
        {__LINE__, {0, "RFEIA, status unmapped", arm_cases::svc, 0x8000, 0xf8900a00, {{0, 0x2000}}, {}, 0}, -1, -1},
        {__LINE__, {0, "ARM instruction unmapped", arm_cases::usr, 0x8000, 0xe1a00000, {}, {}, 0}, -1, 0x8003},
        {__LINE__, {0, "Thumb instruction unmapped", T, 0x1000, 0x4770, {}, {}, 0}, -1, 0x1000},
        {__LINE__, {0, "second halfword unmapped", T, 0x1000, 0xf000f800, {}, {}, 0}, -1, 0x1003},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line << ": " << r.c.what);
        fake_target target(r.c);
        if (r.failing_register >= 0) target.fail_register(static_cast<uint32_t>(r.failing_register));
        if (r.forgotten_byte >= 0) target.forget(static_cast<uint32_t>(r.forgotten_byte));
        arm_target_access access = target.access();
        // Any value a prediction would not give will do; finding it again afterwards proves that
        // the failing call did not write the result.
        uint64_t next = 0x5a5a;
        EXPECT_EQ(arm_next_pc(&access, r.c.pc, &next), 1);
        EXPECT_EQ(next, 0x5a5au);
    }
}

TEST(ArmNextPc, AfterAFailedRegisterReadNoRegisterIsRead) {
    next_pc_case c = {__LINE__, "ADD pc, r0, r1", arm_cases::usr, 0x8000, 0xe080f001, {}, {}, 0};
    fake_target target(c);
    target.fail_register(0);
    arm_target_access access = target.access();
    uint64_t next = 0;
    EXPECT_EQ(arm_next_pc(&access, c.pc, &next), 1);
    // The status is read first, then r0, which fails. The second operand r1 must not appear, nor
    // may a second attempt at r0.
    EXPECT_EQ(target.registers_read, (std::vector<uint32_t>{arm_regnum_cpsr, 0}));
}

TEST(ArmNextPc, MissingArguments) {
    next_pc_case c = {__LINE__, "NOP", arm_cases::usr, 0x8000, 0xe320f000, {}, {}, 0x8004};
    fake_target target(c);
    arm_target_access access = target.access();
    uint64_t next = 0;
    // Instruction and registers are all present, so each of these calls can fail only for its
    // missing argument. A NOP that was predicted after all would leave 0x8004 in next.
    EXPECT_EQ(arm_next_pc(&access, c.pc, nullptr), 1);
    EXPECT_EQ(arm_next_pc(nullptr, c.pc, &next), 1);
    arm_target_access no_memory = {&target, nullptr, access.read_register};
    EXPECT_EQ(arm_next_pc(&no_memory, c.pc, &next), 1);
    EXPECT_EQ(next, 0u);
}

TEST(ArmConditionPassed, EveryConditionAgainstFlags) {
    using arm_cases::C;
    using arm_cases::N;
    using arm_cases::V;
    using arm_cases::Z;
    struct row {
        int line;
        uint32_t condition;
        uint32_t flags;
        bool passed;
    };
    // Conditions 0 to 13 each have a passing and a failing row; 14 passes and 15 fails whatever
    // the flags. The compound ones get a row per reason: 8 needs C set and Z clear, so both C with
    // Z and no flags at all must fail, and 10 passes when N and V are equal, whether set or clear.
    const row rows[] = {
        {__LINE__, 0, Z, true},          {__LINE__, 0, 0, false},
        {__LINE__, 1, 0, true},          {__LINE__, 1, Z, false},
        {__LINE__, 2, C, true},          {__LINE__, 2, 0, false},
        {__LINE__, 3, 0, true},          {__LINE__, 3, C, false},
        {__LINE__, 4, N, true},          {__LINE__, 4, 0, false},
        {__LINE__, 5, 0, true},          {__LINE__, 5, N, false},
        {__LINE__, 6, V, true},          {__LINE__, 6, 0, false},
        {__LINE__, 7, 0, true},          {__LINE__, 7, V, false},
        {__LINE__, 8, C, true},          {__LINE__, 8, C | Z, false},
        {__LINE__, 8, 0, false},         {__LINE__, 9, Z | C, true},
        {__LINE__, 9, 0, true},          {__LINE__, 9, C, false},
        {__LINE__, 10, N | V, true},     {__LINE__, 10, 0, true},
        {__LINE__, 10, N, false},        {__LINE__, 11, V, true},
        {__LINE__, 11, N | V, false},    {__LINE__, 12, 0, true},
        {__LINE__, 12, Z, false},        {__LINE__, 12, N, false},
        {__LINE__, 13, Z | N | V, true}, {__LINE__, 13, V, true},
        {__LINE__, 13, N | V, false},    {__LINE__, 14, 0, true},
        {__LINE__, 14, N | Z | C | V, true}, {__LINE__, 15, 0, false},
        {__LINE__, 15, N | Z | C | V, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line);
        // The low bits of both words are not looked at.
        EXPECT_EQ(arm_condition_passed(r.condition << 28 | 0x0fffffff, r.flags | 0x1f), r.passed);
    }
}

TEST(Thumb2BranchTarget, OffsetsAndAlignment) {
    struct row {
        int line;
        uint32_t insn;
        uint32_t pc;
        uint32_t target;
    };
    // The target is pc + 4 plus the signed offset. The extremes have both J bits clear, which are
    // inverted against the sign: forward gives 0 + 4 + 0xfffffe = 0x1000002, backward gives
    // 0x1000000 + 4 - 0x1000000 = 4. For BLX at 0x1002, 0x1006 is first rounded down to 0x1004,
    // because the code it reaches is ARM.
    const row rows[] = {
        {__LINE__, 0xf000f800, 0x1000, 0x1004},    // BL +0
        {__LINE__, 0xf7fffffe, 0x1000, 0x1000},    // BL -4
        {__LINE__, 0xf3ffd7ff, 0x0, 0x1000002},    // BL, largest forward offset
        {__LINE__, 0xf400d000, 0x1000000, 0x4},    // BL, largest backward offset
        {__LINE__, 0xf000e800, 0x1002, 0x1004},    // BLX: the pc + 4 is aligned down
        {__LINE__, 0xf000e800, 0x1000, 0x1004},
        {__LINE__, 0xf000b800, 0x1002, 0x1006},    // B.W: no alignment
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line);
        EXPECT_EQ(thumb2_branch_target(r.insn, r.pc), r.target);
    }
}

}  // namespace
