// Oracle test of the next-instruction predictor: the Unicorn engine, set up
// as a Cortex-R5, executes each instruction once from the same state, and
// the address it reaches must be the predicted one. The engine runs to the
// fall-through address or for one instruction, whichever comes first: an
// instruction skipped by its IT condition is not counted by the engine.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "dbserv/arm/arm_next_pc.h"
#include "dbserv/arm/arm_next_pc_cases.h"
#include "dbserv/arm/arm_regs.h"

namespace {

using arm_cases::next_pc_case;

constexpr uint32_t memory_size = 0x100000;

constexpr int core_registers[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,
};

int engine_register(uint32_t number) {
    if (number < 16) return core_registers[number];
    if (number == arm_regnum_cpsr) return UC_ARM_REG_CPSR;
    if (number == 41) return UC_ARM_REG_SPSR;
    return UC_ARM_REG_INVALID;
}

class engine {
public:
    engine() {
        ok_ = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) == UC_ERR_OK &&
              uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_R5) == UC_ERR_OK &&
              uc_mem_map(uc_, 0, memory_size, UC_PROT_ALL) == UC_ERR_OK &&
              uc_hook_add(uc_, &hook_, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), this, 1, 0) == UC_ERR_OK;
    }
    ~engine() {
        if (uc_) uc_close(uc_);
    }
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    bool ok() const { return ok_; }

    // Sets the state of a case; what the previous case wrote to memory is
    // cleared first.
    void load(const next_pc_case& c) {
        std::vector<uint32_t> earlier;
        earlier.swap(written_);
        for (uint32_t address : earlier) write_le(address, 0, 4);
        written_.clear();
        prefetch_aborted_ = false;
        // The mode first: banked registers are written in the case's mode.
        write_register(arm_regnum_cpsr, c.cpsr);
        for (uint32_t n = 0; n < 15; ++n) write_register(n, 0);
        for (const auto& r : c.regs) write_register(r.number, r.value);
        write_register(arm_regnum_cpsr, c.cpsr);
        for (const auto& w : c.memory) write_le(w.address, w.value, 4);
        if (!(c.cpsr & arm_cases::thumb)) {
            write_le(c.pc, c.insn, 4);
        } else if (arm_cases::is_thumb32(c.insn)) {
            write_le(c.pc, c.insn >> 16, 2);
            write_le(c.pc + 2, c.insn & 0xffff, 2);
        } else {
            write_le(c.pc, c.insn, 2);
        }
        // Code translated for the previous case goes: the engine compiles
        // its stop address into the code of the instruction and the next.
        uc_ctl_remove_cache(uc_, c.pc, c.pc + 8);
    }

    // Answers the engine's pc afterwards, or 0xffffffff (with a test
    // failure) when the engine could not run the instruction.
    uint32_t step(const next_pc_case& c) {
        bool thumb = (c.cpsr & arm_cases::thumb) != 0;
        uint32_t size = !thumb || arm_cases::is_thumb32(c.insn) ? 4 : 2;
        // An error is expected when the instruction leaves for an address
        // outside the mapped memory; the pc has been set all the same.
        uc_err err = uc_emu_start(uc_, c.pc | (thumb ? 1 : 0), c.pc + size, 0, 1);
        if (prefetch_aborted_) return aborted_at_;
        if (err != UC_ERR_OK && err != UC_ERR_FETCH_UNMAPPED) {
            ADD_FAILURE() << "the engine did not run the instruction: " << uc_strerror(err);
            return 0xffffffff;
        }
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        return pc;
    }

    arm_target_access access() { return {this, read_memory, read_register}; }

private:
    void write_register(uint32_t number, uint32_t value) { uc_reg_write(uc_, engine_register(number), &value); }

    void write_le(uint32_t address, uint32_t value, uint32_t count) {
        uint8_t bytes[4];
        for (uint32_t k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
        uc_mem_write(uc_, address, bytes, count);
        written_.push_back(address);
    }

    static int read_memory(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
        return uc_mem_read(static_cast<engine*>(context)->uc_, address, bytes, count) == UC_ERR_OK ? 0 : 1;
    }
    static int read_register(void* context, uint32_t number, uint32_t* value) {
        int id = engine_register(number);
        if (id == UC_ARM_REG_INVALID) return 1;
        return uc_reg_read(static_cast<engine*>(context)->uc_, id, value) == UC_ERR_OK ? 0 : 1;
    }

    // The core's memory map makes the upper half of the address space
    // non-executable: a branch there ends in a prefetch abort at the fetch
    // of its target. The engine hands the exception to this hook instead
    // of taking it, so the pc still holds the target.
    static void on_exception(uc_engine* uc, uint32_t number, void* context) {
        constexpr uint32_t prefetch_abort = 3;
        auto* self = static_cast<engine*>(context);
        if (number == prefetch_abort) {
            self->prefetch_aborted_ = true;
            uc_reg_read(uc, UC_ARM_REG_PC, &self->aborted_at_);
        }
        uc_emu_stop(uc);
    }

    uc_engine* uc_ = nullptr;
    uc_hook hook_ = 0;
    std::vector<uint32_t> written_;
    bool ok_ = false;
    bool prefetch_aborted_ = false;
    uint32_t aborted_at_ = 0;
};

// Predicts from the engine's state, then lets the engine run; answers the
// prediction and checks it against the engine.
void expect_engine_agrees(engine& e, const next_pc_case& c) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": " << c.what << std::hex << ", insn 0x" << c.insn
                                    << ", cpsr 0x" << c.cpsr);
    e.load(c);
    arm_target_access access = e.access();
    uint64_t predicted = 0;
    ASSERT_EQ(arm_next_pc(&access, c.pc, &predicted), 0);
    uint32_t reached = e.step(c);
    EXPECT_EQ(predicted, reached) << std::hex << "predicted 0x" << predicted << ", engine reached 0x" << reached;
}

class ArmNextPcOracle : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e.ok()); }
    engine e;
};

TEST_F(ArmNextPcOracle, ArmRows) {
    for (const next_pc_case& c : arm_cases::arm_rows()) {
        if (c.on_engine) expect_engine_agrees(e, c);
    }
}

TEST_F(ArmNextPcOracle, ThumbRows) {
    for (const next_pc_case& c : arm_cases::thumb_rows()) expect_engine_agrees(e, c);
}

// Every condition under every combination of the flags, for the
// conditional branches of the three encodings.
TEST_F(ArmNextPcOracle, ConditionalBranchesUnderAllFlags) {
    for (uint32_t cond = 0; cond < 15; ++cond) {
        for (uint32_t flags = 0; flags < 16; ++flags) {
            uint32_t nzcv = flags << 28;
            expect_engine_agrees(e, {__LINE__, "B<c>", arm_cases::usr | nzcv, 0x8000, cond << 28 | 0x0a000010, {}, {}, 0});
            if (cond == 14) continue;  // 16-bit UDF and B.W's other space
            uint32_t t = arm_cases::usr | arm_cases::thumb | nzcv;
            expect_engine_agrees(e, {__LINE__, "B<c> (16-bit)", t, 0x1000, 0xd010 | cond << 8, {}, {}, 0});
            expect_engine_agrees(e, {__LINE__, "B<c>.W", t, 0x1000, 0xf0008100 | cond << 22, {}, {}, 0});
        }
    }
}

// The IT state in the CPSR: each condition, flags passing and failing.
TEST_F(ArmNextPcOracle, InstructionsInsideItBlocks) {
    const uint32_t bodies[] = {0x4770, 0xe010, 0xbd00, 0xf000f810, 0xf8d0f000, 0x2001};
    for (uint32_t cond = 0; cond < 14; ++cond) {
        for (uint32_t flags = 0; flags < 16; ++flags) {
            // A one-instruction block: condition in IT[7:4], mask 1000.
            uint32_t it_state = cond << 4 | 0x8;
            uint32_t cpsr = arm_cases::usr | arm_cases::thumb | flags << 28 | (it_state & 3) << 25 | (it_state >> 2) << 10;
            for (uint32_t body : bodies) {
                expect_engine_agrees(e, {__LINE__, "in IT", cpsr, 0x1000, body, {{0, 0x2000}, {13, 0x2000}, {14, 0x3001}},
                                      {{0x2000, 0x5001}}, 0});
            }
        }
    }
}

// Data processing into the pc with random operands, shifts and flags.
TEST_F(ArmNextPcOracle, RandomDataProcessingIntoThePc) {
    std::mt19937 random(7);
    const uint32_t writing_ops[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15};
    for (int k = 0; k < 400; ++k) {
        uint32_t op = writing_ops[random() % std::size(writing_ops)];
        // MOV and MVN take no first operand; its field must be 0.
        uint32_t rn = op == 13 || op == 15 ? 0 : random() % 15;
        uint32_t insn = 0xe000f000 | op << 21 | rn << 16;
        if (random() % 2) {
            insn |= 1u << 25 | (random() & 0xfff);  // rotated immediate
        } else {
            insn |= (random() & 0xfe0) | (random() % 16);  // register shifted by an immediate
        }
        uint32_t flags = (random() % 16) << 28;
        next_pc_case c = {__LINE__, "data processing", arm_cases::usr | flags, 0x8000, insn, {}, {}, 0};
        for (uint32_t n = 0; n < 13; ++n) c.regs.push_back({n, static_cast<uint32_t>(random())});
        expect_engine_agrees(e, c);
    }
}

}  // namespace

// Random cases of one kind: `make` fills in the instruction and the
// registers of a case whose memory and other registers are prepared.
class random_cases {
public:
    explicit random_cases(uint32_t seed) : random_(seed) {}

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    uint32_t bits(int count) { return static_cast<uint32_t>(random_()) & ((1u << count) - 1); }

    // A case at `pc` whose registers r0-r14 all hold the middle of a data
    // region of random words that also holds the instruction, so that every
    // load with an offset of less than 4 KiB reads from it.
    next_pc_case around_data(const char* what, uint32_t cpsr, uint32_t pc) {
        next_pc_case c = {__LINE__, what, cpsr | below(16) << 28, pc, 0, {}, {}, 0};
        for (uint32_t address = data_start; address < data_end; address += 4) {
            c.memory.push_back({address, static_cast<uint32_t>(random_())});
        }
        for (uint32_t n = 0; n < 15; ++n) c.regs.push_back({n, data_middle});
        return c;
    }

    // A register other than those listed.
    uint32_t reg_except(std::initializer_list<uint32_t> excluded) {
        for (;;) {
            uint32_t n = below(16);
            if (std::find(excluded.begin(), excluded.end(), n) == excluded.end()) return n;
        }
    }

    static void set_reg(next_pc_case& c, uint32_t n, uint32_t value) { c.regs.push_back({n, value}); }

    static constexpr uint32_t data_start = 0x20000;
    static constexpr uint32_t data_middle = 0x21000;
    static constexpr uint32_t data_end = 0x22000;

private:
    std::mt19937 random_;
};

// Loads of the pc in every addressing form, with random offsets, lists and
// flags (the encodings the architecture leaves unpredictable are avoided).
TEST_F(ArmNextPcOracle, RandomLoadsOfThePc) {
    constexpr uint32_t arm = arm_cases::usr;
    constexpr uint32_t thumb = arm_cases::usr | arm_cases::thumb;
    constexpr uint32_t pc = random_cases::data_middle;
    random_cases r(11);
    for (int k = 0; k < 60; ++k) {
        // ARM LDR pc, immediate or scaled register offset; no LDRT form.
        next_pc_case c = r.around_data("LDR pc", arm, pc);
        uint32_t p = r.bits(1);
        uint32_t w = p ? r.bits(1) : 0;
        uint32_t rn = p && !w ? r.below(16) : r.below(15);
        c.insn = r.below(15) << 28 | 0x0410f000 | p << 24 | r.bits(1) << 23 | w << 21 | rn << 16;
        if (r.bits(1) && rn != 15) {
            uint32_t rm = r.reg_except({15, rn});
            c.insn |= 1u << 25 | r.below(3) << 7 | rm;
            random_cases::set_reg(c, rm, r.below(0x100) * 4);
        } else {
            c.insn |= r.bits(12) & 0xffc;
        }
        expect_engine_agrees(e, c);

        // ARM LDM with the pc; a written-back base is not in the list.
        c = r.around_data("LDM pc", arm, pc);
        rn = r.below(15);
        w = r.bits(1);
        uint32_t list = r.bits(15) | 0x8000;
        if (w) list &= ~(1u << rn);
        c.insn = r.below(15) << 28 | 0x08100000 | r.bits(2) << 23 | w << 21 | rn << 16 | list;
        expect_engine_agrees(e, c);

        // Thumb LDR.W pc: 12-bit offset, 8-bit offset with the four index
        // and write-back forms, literal, register.
        uint32_t t_pc = pc + 2 * r.bits(1);
        c = r.around_data("LDR.W pc", thumb, t_pc);
        rn = r.below(15);
        switch (r.below(4)) {
        case 0:
            c.insn = 0xf8d0f000 | rn << 16 | (r.bits(12) & 0xffc);
            break;
        case 1: {
            const uint32_t puw[] = {0xc, 0xd, 0xf, 0x9, 0xb};
            c.insn = 0xf850f000 | rn << 16 | puw[r.below(5)] << 8 | (r.bits(8) & 0xfc);
            break;
        }
        case 2:
            c.insn = 0xf85ff000 | r.bits(1) << 23 | (r.bits(12) & 0xffc);
            break;
        default: {
            uint32_t rm = r.reg_except({13, 15, rn});
            c.insn = 0xf850f000 | rn << 16 | r.below(4) << 4 | rm;
            random_cases::set_reg(c, rm, r.below(0x80) * 4);
        }
        }
        expect_engine_agrees(e, c);

        // Thumb LDM IA / DB with the pc (and neither lr nor sp).
        c = r.around_data("LDM.W pc", thumb, t_pc);
        rn = r.below(15);
        w = r.bits(1);
        list = r.bits(13) | 0x8000;
        if (w) list &= ~(1u << rn);
        if ((list & 0x1fff) == 0) list |= rn == 0 ? 2 : 1;  // the pc and one more
        c.insn = (r.bits(1) ? 0xe8900000 : 0xe9100000) | w << 21 | rn << 16 | list;
        expect_engine_agrees(e, c);

        // TBB, TBH.
        c = r.around_data("TBB/TBH", thumb, t_pc);
        rn = r.reg_except({13});
        uint32_t rm = r.reg_except({13, 15, rn});
        uint32_t halfwords = r.bits(1);
        c.insn = 0xe8d0f000 | rn << 16 | halfwords << 4 | rm;
        random_cases::set_reg(c, rm, r.below(halfwords ? 0x400 : 0x100));
        expect_engine_agrees(e, c);

        // POP with the pc.
        c = r.around_data("POP pc", thumb, t_pc);
        c.insn = 0xbd00 | r.bits(8);
        expect_engine_agrees(e, c);
    }
}

// Branches with random offsets and conditions in every encoding.
TEST_F(ArmNextPcOracle, RandomBranches) {
    random_cases r(5);
    for (int k = 0; k < 200; ++k) {
        uint32_t flags = r.below(16) << 28;
        uint32_t arm = arm_cases::usr | flags;
        uint32_t thumb = arm | arm_cases::thumb;
        uint32_t pc = 0x8000 + 2 * r.bits(1);
        uint32_t s = r.bits(1) << 26;
        uint32_t j = r.bits(1) << 13 | r.bits(1) << 11;
        uint32_t imm = r.bits(10) << 16 | r.bits(11);
        const next_pc_case cases[] = {
            {__LINE__, "B/BL", arm, 0x8000, r.below(15) << 28 | 0x0a000000 | r.bits(25), {}, {}, 0},
            {__LINE__, "BLX immediate", arm, 0x8000, 0xfa000000 | r.bits(25), {}, {}, 0},
            {__LINE__, "B", thumb, pc, 0xe000 | r.bits(11), {}, {}, 0},
            {__LINE__, "B<c>", thumb, pc, 0xd000 | r.below(14) << 8 | r.bits(8), {}, {}, 0},
            {__LINE__, "B<c>.W", thumb, pc, 0xf0008000 | s | r.below(14) << 22 | j | (imm & 0x3f07ff), {}, {}, 0},
            {__LINE__, "B.W", thumb, pc, 0xf0009000 | s | j | imm, {}, {}, 0},
            {__LINE__, "BL", thumb, pc, 0xf000d000 | s | j | imm, {}, {}, 0},
            {__LINE__, "BLX immediate", thumb, pc, 0xf000c000 | s | j | (imm & ~1u), {}, {}, 0},
            {__LINE__, "CBZ/CBNZ", thumb, pc, 0xb100 | r.bits(1) << 11 | r.bits(1) << 9 | r.bits(5) << 3 | 3,
             {{3, r.bits(1)}}, {}, 0},
        };
        for (const next_pc_case& c : cases) expect_engine_agrees(e, c);
    }
}
