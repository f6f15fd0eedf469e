// Decoding follows one pattern for all three instruction sets: an ordered
// table of (mask, value, rule); the first rule whose pattern matches and
// which accepts the instruction sets the next address. Instructions that no
// rule accepts fall through to the following instruction.
#include "dbserv/arm/arm_next_pc.h"

#include <bit>
#include <span>

#include "dbserv/arm/arm_regs.h"
#include "shared/gen_number.h"

namespace {

constexpr uint32_t cpsr_thumb = 1u << 5;
constexpr uint32_t cpsr_carry = 1u << 29;

// Bits high..low of x, moved down to bit 0.
constexpr uint32_t bits(uint32_t x, int high, int low) { return (x >> low) & ((2u << (high - low)) - 1); }
constexpr bool bit(uint32_t x, int n) { return ((x >> n) & 1) != 0; }
// x holds a two's complement number of `width` bits.
constexpr uint32_t sign_extend(uint32_t x, int width) {
    uint32_t sign = 1u << (width - 1);
    return (x ^ sign) - sign;
}

// The state of one prediction. A failed register read is remembered and
// every later read answers 0, so that a decode runs to its end and fails
// there; a failed memory read ends the decode at once.
class prediction {
public:
    prediction(const arm_target_access& access, uint32_t pc) : access_(access), pc(pc), next(pc) {}

    uint32_t reg(uint32_t number) {
        if (register_failed) return 0;
        uint32_t value = 0;
        if (access_.read_register(access_.context, number, &value) != 0) {
            register_failed = true;
            return 0;
        }
        return value;
    }

    // A register as an instruction's operand: the pc reads as the
    // instruction's address plus 8 (ARM) or plus 4 (Thumb).
    uint32_t operand(uint32_t number) { return number == arm_regnum_pc ? pc_reads_as : reg(number); }

    // Reads 1, 2 or 4 bytes, little-endian, at `address`.
    bool load(uint32_t address, uint32_t count, uint32_t* value) {
        uint8_t bytes[4] = {};
        if (access_.read_memory(access_.context, address, bytes, count) != 0) {
            memory_failed = true;
            return false;
        }
        *value = gen_load_le32(bytes);
        return true;
    }

    // A load of the pc: the word at `address`, bit 0 (the Thumb bit of an
    // interworking load) cleared.
    void branch_to_word_at(uint32_t address) {
        uint32_t word = 0;
        if (load(address, 4, &word)) next = word & ~1u;
    }

    // The return of RFE: the new pc is aligned for the instruction set that
    // the restored status selects.
    void return_from_exception(uint32_t address) {
        uint32_t new_pc = 0;
        uint32_t status = 0;
        if (!load(address, 4, &new_pc) || !load(address + 4, 4, &status)) return;
        next = (status & cpsr_thumb) ? new_pc & ~1u : new_pc & ~3u;
    }

    uint32_t carry() const { return (cpsr & cpsr_carry) ? 1 : 0; }

    const arm_target_access& access_;
    const uint32_t pc;
    uint32_t next;
    uint32_t pc_reads_as = 0;
    uint32_t cpsr = 0;
    bool register_failed = false;
    bool memory_failed = false;
};

struct decode_rule {
    uint32_t mask;
    uint32_t value;
    // Answers false when the instruction turns out not to be this rule's,
    // so that the following rules are tried.
    bool (*apply)(prediction& p, uint32_t insn);
};

bool apply_first_rule(std::span<const decode_rule> rules, prediction& p, uint32_t insn) {
    for (const decode_rule& rule : rules) {
        if ((insn & rule.mask) == rule.value && rule.apply(p, insn)) return true;
    }
    return false;
}

// Register-operand shift of the ARM data-processing and load instructions.
// An amount of 0 encodes LSR #32, ASR #32 and RRX.
uint32_t shift_operand(uint32_t x, uint32_t type, uint32_t amount, uint32_t carry) {
    switch (type) {
    case 0:
        return x << amount;
    case 1:
        return amount == 0 ? 0 : x >> amount;
    case 2:
        if (amount == 0) return (x & 0x80000000u) ? ~0u : 0;
        return static_cast<uint32_t>(static_cast<int32_t>(x) >> amount);
    default:
        return amount == 0 ? (carry << 31) | (x >> 1) : std::rotr(x, static_cast<int>(amount));
    }
}

// ---- 32-bit Thumb instructions (first halfword in bits 31-16)

// BXJ Rm. Without a Jazelle engine to enter (the cores this server debugs
// have the trivial one) it branches exactly as BX Rm does.
bool t32_bxj(prediction& p, uint32_t i) {
    p.next = p.reg(bits(i, 19, 16)) & ~1u;
    return true;
}

bool t32_branch(prediction& p, uint32_t i) {
    p.next = thumb2_branch_target(i, p.pc);
    return true;
}

// TBB, TBH: the table holds halfword counts from the instruction after.
bool t32_table_branch(prediction& p, uint32_t i) {
    uint32_t index = p.operand(bits(i, 3, 0));
    uint32_t base = p.operand(bits(i, 19, 16));
    uint32_t entry = 0;
    bool loaded = bit(i, 4) ? p.load(base + 2 * index, 2, &entry) : p.load(base + index, 1, &entry);
    if (loaded) p.next = p.pc + 4 + 2 * entry;
    return true;
}

bool t32_rfe(prediction& p, uint32_t i) {
    uint32_t address = p.operand(bits(i, 19, 16));
    if (!bit(i, 23)) address -= 8;
    p.return_from_exception(address);
    return true;
}

// B<c>.W; condition codes 14 and 15 belong to other instructions.
bool t32_conditional_branch(prediction& p, uint32_t i) {
    if (bits(i, 25, 23) == 7) return false;
    if (arm_condition_passed(bits(i, 25, 22) << 28, p.cpsr)) {
        uint32_t offset = bits(i, 26, 26) << 20 | bits(i, 11, 11) << 19 | bits(i, 13, 13) << 18 |
                          bits(i, 21, 16) << 12 | bits(i, 10, 0) << 1;
        p.next = p.pc + 4 + sign_extend(offset, 21);
    }
    return true;
}

bool t32_subs_pc_lr(prediction& p, uint32_t i) {
    p.next = p.reg(arm_regnum_lr) - (i & 0xff);
    return true;
}

bool t32_load_pc(prediction& p, uint32_t i) {
    uint32_t rn = bits(i, 19, 16);
    uint32_t base = rn == arm_regnum_pc ? (p.pc + 4) & ~3u : p.reg(rn);
    uint32_t address = 0;
    if (bit(i, 23)) {
        address = base + (i & 0xfff);
    } else if (rn == arm_regnum_pc) {
        address = base - (i & 0xfff);
    } else if ((i & 0xf00) == 0xc00) {
        address = base - (i & 0xff);
    } else if ((i & 0xd00) == 0x900) {
        address = base;  // post-indexed
    } else if ((i & 0xd00) == 0xd00) {
        address = bit(i, 9) ? base + (i & 0xff) : base - (i & 0xff);
    } else if (bits(i, 11, 6) == 0) {
        address = base + (p.operand(bits(i, 3, 0)) << bits(i, 5, 4));
    } else {
        return true;  // no load of the pc
    }
    p.branch_to_word_at(address);
    return true;
}

// LDM/POP with the pc in the list; the pc is the highest register, so it
// sits just below the end of an increment-after block and just below the
// base of a decrement-before block.
bool t32_load_multiple_pc(prediction& p, uint32_t i) {
    uint32_t address = p.reg(bits(i, 19, 16));
    if (bits(i, 24, 23) == 1) {
        address += 4 * static_cast<uint32_t>(std::popcount(i & 0x1fffu));
    } else {
        address -= 4;
    }
    p.branch_to_word_at(address);
    return true;
}

constexpr decode_rule thumb32_rules[] = {
    {0xf800d000, 0xf0009000, t32_branch},              // B.W
    {0xf800d000, 0xf000d000, t32_branch},              // BL
    {0xf800d001, 0xf000c000, t32_branch},              // BLX (immediate)
    {0xfff0ffe0, 0xe8d0f000, t32_table_branch},        // TBB, TBH
    {0xfff0ffff, 0xf3c08f00, t32_bxj},                 // BXJ: a BX on these cores
    {0xffd0ffff, 0xe990c000, t32_rfe},                 // RFEIA
    {0xffd0ffff, 0xe810c000, t32_rfe},                 // RFEDB
    {0xf800d000, 0xf0008000, t32_conditional_branch},  // B<c>.W
    {0xfff0ff00, 0xf3d08f00, t32_subs_pc_lr},          // SUBS PC, LR, #imm8
    {0xff70f000, 0xf850f000, t32_load_pc},             // LDR PC, [...]
    {0xfe50e000, 0xe8108000, t32_load_multiple_pc},    // LDM, POP.W with the pc
};

// ---- 16-bit Thumb instructions

// BX, BLX (register) and MOV PC, Rm.
bool t16_register_branch(prediction& p, uint32_t h) {
    p.next = p.operand(bits(h, 6, 3)) & ~1u;
    return true;
}

bool t16_branch(prediction& p, uint32_t h) {
    p.next = p.pc + 4 + 2 * sign_extend(bits(h, 10, 0), 11);
    return true;
}

// B<c>; condition codes 14 and 15 are UDF and SVC.
bool t16_conditional_branch(prediction& p, uint32_t h) {
    if (bits(h, 11, 9) != 7 && arm_condition_passed(bits(h, 11, 8) << 28, p.cpsr)) {
        p.next = p.pc + 4 + 2 * sign_extend(bits(h, 7, 0), 8);
    }
    return true;
}

bool t16_add_pc(prediction& p, uint32_t h) {
    p.next = (p.operand(bits(h, 6, 3)) + p.pc + 4) & ~1u;
    return true;
}

bool t16_pop_pc(prediction& p, uint32_t h) {
    uint32_t sp = p.reg(arm_regnum_sp);
    p.branch_to_word_at(sp + 4 * static_cast<uint32_t>(std::popcount(h & 0xffu)));
    return true;
}

bool t16_compare_branch(prediction& p, uint32_t h) {
    bool nonzero = p.reg(bits(h, 2, 0)) != 0;
    if (nonzero == bit(h, 11)) p.next = p.pc + 4 + 2 * bits(h, 7, 3) + 64 * bits(h, 9, 9);
    return true;
}

constexpr decode_rule thumb16_rules[] = {
    {0xff80, 0x4700, t16_register_branch},     // BX
    {0xf800, 0xe000, t16_branch},              // B
    {0xf000, 0xd000, t16_conditional_branch},  // B<c>
    {0xff87, 0x4687, t16_register_branch},     // MOV PC, Rm
    {0xff87, 0x4487, t16_add_pc},              // ADD PC, Rm
    {0xff00, 0xbd00, t16_pop_pc},              // POP {..., pc}
    {0xff87, 0x4780, t16_register_branch},     // BLX (register)
    {0xf500, 0xb100, t16_compare_branch},      // CBZ, CBNZ
};

// ---- ARM instructions

bool a32_blx_immediate(prediction& p, uint32_t i) {
    p.next = p.pc + 8 + 4 * sign_extend(bits(i, 23, 0), 24) + (bit(i, 24) ? 2 : 0);
    return true;
}

bool a32_rfe(prediction& p, uint32_t i) {
    bool before = bit(i, 24);
    bool up = bit(i, 23);
    uint32_t address = p.operand(bits(i, 19, 16));
    if (!up) address -= 8;
    if (before == up) address += 4;
    p.return_from_exception(address);
    return true;
}

bool a32_branch(prediction& p, uint32_t i) {
    p.next = p.pc + 8 + 4 * sign_extend(bits(i, 23, 0), 24);
    return true;
}

bool a32_load_multiple_pc(prediction& p, uint32_t i) {
    uint32_t others = static_cast<uint32_t>(std::popcount(i & 0x7fffu));
    uint32_t address = p.reg(bits(i, 19, 16));
    if (bit(i, 23)) {
        address += 4 * others + (bit(i, 24) ? 4 : 0);
    } else if (bit(i, 24)) {
        address -= 4;
    }
    p.branch_to_word_at(address);
    return true;
}

// BX, BLX (register), and BXJ, which branches as BX on these cores.
bool a32_branch_exchange(prediction& p, uint32_t i) {
    p.next = p.operand(bits(i, 3, 0)) & ~1u;
    return true;
}

uint32_t a32_shifted_register(prediction& p, uint32_t i) {
    return shift_operand(p.operand(bits(i, 3, 0)), bits(i, 6, 5), bits(i, 11, 7), p.carry());
}

// LDR PC. A register offset with bit 4 set is no load: that space holds
// the media instructions (SDIV, UDIV, ...).
bool a32_load_pc(prediction& p, uint32_t i) {
    bool register_offset = bit(i, 25);
    if (register_offset && bit(i, 4)) return false;
    uint32_t address = p.operand(bits(i, 19, 16));
    if (bit(i, 24)) {
        uint32_t offset = register_offset ? a32_shifted_register(p, i) : bits(i, 11, 0);
        address = bit(i, 23) ? address + offset : address - offset;
    }
    p.branch_to_word_at(address);
    return true;
}

// Data processing with the pc as destination (MOV PC, LR; ADD PC, PC, Rm
// and the like). MSR and the hints share the patterns and are left out.
bool a32_data_processing(prediction& p, uint32_t i) {
    if ((i & 0x0fb0f000) == 0x0320f000 || (i & 0x0fb0fff0) == 0x0120f000) return false;
    uint32_t op1 = p.operand(bits(i, 19, 16));
    uint32_t op2 = 0;
    if (bit(i, 25)) {
        op2 = std::rotr(bits(i, 7, 0), static_cast<int>(2 * bits(i, 11, 8)));
    } else if (!bit(i, 4) || bit(i, 7)) {
        op2 = a32_shifted_register(p, i);
    }
    uint32_t borrow = 1 - p.carry();
    uint32_t result = 0;
    switch (bits(i, 24, 21)) {
    case 0: result = op1 & op2; break;
    case 1: result = op1 ^ op2; break;
    case 2: result = op1 - op2; break;
    case 3: result = op2 - op1; break;
    case 4: result = op1 + op2; break;
    case 5: result = op1 + op2 + p.carry(); break;
    case 6: result = op1 - op2 - borrow; break;
    case 7: result = op2 - op1 - borrow; break;
    case 12: result = op1 | op2; break;
    case 13: result = op2; break;
    case 14: result = op1 & ~op2; break;
    case 15: result = ~op2; break;
    default: return true;  // TST, TEQ, CMP, CMN write no register
    }
    // A write of the pc by data processing interworks: an odd result
    // continues in Thumb state at the even address.
    p.next = result & ~1u;
    return true;
}

constexpr decode_rule arm_unconditional_rules[] = {
    {0xfe000000, 0xfa000000, a32_blx_immediate},  // BLX (immediate)
    {0xfe50ffff, 0xf8100a00, a32_rfe},            // RFE
};

constexpr decode_rule arm_rules[] = {
    {0x0e000000, 0x0a000000, a32_branch},            // B, BL
    {0x0e108000, 0x08108000, a32_load_multiple_pc},  // LDM with the pc
    {0x0ff000d0, 0x01200010, a32_branch_exchange},   // BX, BLX (register)
    {0x0ffffff0, 0x012fff20, a32_branch_exchange},   // BXJ: a BX on these cores
    {0x0c50f000, 0x0410f000, a32_load_pc},           // LDR PC
    {0x0e00f000, 0x0200f000, a32_data_processing},   // immediate operand
    {0x0e00f090, 0x0000f010, a32_data_processing},   // register-shifted register
    {0x0e00f010, 0x0000f000, a32_data_processing},   // shifted register
};

bool predict_thumb(prediction& p) {
    uint32_t insn = 0;
    if (!p.load(p.pc, 2, &insn)) return false;
    std::span<const decode_rule> rules = thumb16_rules;
    p.next = p.pc + 2;
    if (bits(insn, 15, 13) == 7 && bits(insn, 12, 11) != 0) {
        uint32_t second = 0;
        if (!p.load(p.pc + 2, 2, &second)) return false;
        insn = insn << 16 | second;
        rules = thumb32_rules;
        p.next = p.pc + 4;
    }
    p.pc_reads_as = p.pc + 4;
    // Inside an IT block the block's condition decides whether the
    // instruction runs at all; a skipped instruction changes no flow.
    uint32_t it_state = bits(p.cpsr, 26, 25) | bits(p.cpsr, 15, 10) << 2;
    if ((it_state & 0xf) != 0 && !arm_condition_passed(it_state << 24, p.cpsr)) return true;
    apply_first_rule(rules, p, insn);
    return !p.memory_failed;
}

bool predict_arm(prediction& p) {
    uint32_t insn = 0;
    if (!p.load(p.pc, 4, &insn)) return false;
    p.next = p.pc + 4;
    p.pc_reads_as = p.pc + 8;
    if (!apply_first_rule(arm_unconditional_rules, p, insn) && arm_condition_passed(insn, p.cpsr)) {
        apply_first_rule(arm_rules, p, insn);
    }
    return !p.memory_failed;
}

}  // namespace

bool arm_condition_passed(uint32_t condition, uint32_t nzcv) {
    bool n = bit(nzcv, 31);
    bool z = bit(nzcv, 30);
    bool c = bit(nzcv, 29);
    bool v = bit(nzcv, 28);
    switch (condition >> 28) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;
    }
}

uint32_t thumb2_branch_target(uint32_t i, uint32_t pc) {
    uint32_t s = bits(i, 26, 26);
    uint32_t i1 = 1 ^ (bits(i, 13, 13) ^ s);
    uint32_t i2 = 1 ^ (bits(i, 11, 11) ^ s);
    uint32_t offset = s << 24 | i1 << 23 | i2 << 22 | bits(i, 25, 16) << 12 | bits(i, 10, 0) << 1;
    uint32_t from = bit(i, 12) ? pc + 4 : (pc + 4) & ~3u;
    return from + sign_extend(offset, 25);
}

int arm_next_pc(const arm_target_access* access, uint64_t pc, uint64_t* next) {
    if (!access || !access->read_memory || !access->read_register || !next) return 1;
    prediction p(*access, static_cast<uint32_t>(pc));
    p.cpsr = p.reg(arm_regnum_cpsr);
    bool decoded = (p.cpsr & cpsr_thumb) ? predict_thumb(p) : predict_arm(p);
    if (!decoded || p.register_failed) return 1;
    *next = p.next;
    return 0;
}
