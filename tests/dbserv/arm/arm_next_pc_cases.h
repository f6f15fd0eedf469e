// Instructions with a target state and the address of the instruction that
// runs next. The predictor tests run them against a fake target; the oracle
// test runs the same rows on the Unicorn engine, so every expected address
// is checked against an independent execution too.
#pragma once

#include <cstdint>
#include <vector>

namespace arm_cases {

// CPSR values: user mode, ARM or Thumb state, and the flags.
inline constexpr uint32_t usr = 0x10;
// Supervisor mode, used by the exception-return rows. SUBS pc, lr takes the new CPSR from the
// SPSR, which user mode does not have, and RFE takes it from memory.
inline constexpr uint32_t svc = 0x13;
// The T bit. It is combined with a mode by OR, both for the state a row starts in and for the
// status word an exception return restores. In that word it decides how the return address is
// aligned: with it set, 0x4003 becomes 0x4002.
inline constexpr uint32_t thumb = 0x20;
// The signed conditions compare N with V instead of testing it alone: GE holds when the two are
// equal, LT when they differ. That is why BGE is taken with both set and BLT with N alone.
inline constexpr uint32_t N = 1u << 31;
// Z alone decides EQ and NE, but it also blocks HI and GT and satisfies LE, whatever the other
// flags say. The BHI row with C and Z both set therefore falls through.
inline constexpr uint32_t Z = 1u << 30;
// Carry is an operand as well as a condition. ADC adds it (0x4000 + 0x0fff + 1 = 0x5000), SBC
// subtracts one more when it is clear (0x5000 - 0x0fff - 1 = 0x4000), and RRX shifts it into bit
// 31, turning 0x4000 into 0x80002000.
inline constexpr uint32_t C = 1u << 29;
// Matters only together with N, in the signed conditions.
inline constexpr uint32_t V = 1u << 28;
// IT state of the first instruction of a one-instruction IT block with
// condition EQ or NE.
inline constexpr uint32_t it_eq = 0x0800;
// The CPSR splits the eight IT bits: the upper six sit in bits 15-10 and the lower two in bits
// 26-25. A block of one has the mask 1000, so NE (condition 0001) gives 0x18, whose upper six bits
// 000110 land at 0x1800. EQ (condition 0000) differs only in bit 12.
inline constexpr uint32_t it_ne = 0x1800;

// A register to set before the instruction runs. The SPSR is needed beside the core registers
// because SUBS pc, lr restores the mode and the instruction set state from it.
struct reg_value {
    uint32_t number;  // 0-15, 41 spsr
    // For a branch target this may carry bit 0 as the Thumb marker, as in 0x9001. The rows give
    // the pc through next_pc_case::pc and not through an entry here.
    uint32_t value;
};

// One word of target memory, for the instructions that load the pc, a return state or a branch
// table entry.
struct word_at {
    uint32_t address;
    // Byte order matters to the table branches. With 0x00050000 at 0x1004, TBB with index 2 reads
    // the byte at 0x1006, which is 5, and goes to 0x1004 + 2 * 5 = 0x100e.
    uint32_t value;  // stored little-endian
};

// The rows fill this by position, so a field that is moved or inserted shifts the meaning of the
// values after it. on_engine comes last and has a default, which lets a row leave it out.
struct next_pc_case {
    // The row's own __LINE__, which identifies it among many rows that share one table.
    int line;
    const char* what;
    // Its T bit must agree with the form of insn, since the same number means different things in
    // the two states. Flags and IT state belong here too, because they decide whether a
    // conditional instruction runs at all.
    uint32_t cpsr;
    // The address of the instruction itself. An instruction that reads the pc sees 8 more in ARM
    // state and 4 more in Thumb state, so BX pc at 0x8000 goes to 0x8008.
    uint32_t pc;
    // ARM: the instruction word. Thumb: a 16-bit instruction, or the first
    // halfword in bits 31-16 of a 32-bit one.
    uint32_t insn;
    // Left empty where the next address does not depend on a register, as for ADD.W r0, r1, r2.
    std::vector<reg_value> regs;
    // Holds just the words that settle the next address. LDMIA sp!, {r4-r6, pc} lists only 0x200c,
    // the slot of the pc, and a load whose condition fails lists nothing because its memory must
    // not matter.
    std::vector<word_at> memory;
    // A plain address with the Thumb marker removed: a target of 0x9001 is written 0x9000. The
    // state after the branch is not recorded, so a row cannot show a wrong switch between ARM and
    // Thumb by itself.
    uint32_t next;
    // False where the encoding is one that the architecture leaves
    // unpredictable and the engine refuses to run.
    bool on_engine = true;
};

// Works because the first halfword of a 32-bit Thumb instruction is never zero, while a 16-bit one
// leaves the upper half clear. It gives the fall-through length: 0xf3af8000 continues at pc + 4,
// 0xbf08 at pc + 2. It means nothing for ARM rows, whose words are 32 bits long anyway.
inline bool is_thumb32(uint32_t insn) { return insn > 0xffff; }

// Rows in ARM state, where an instruction that does not branch, or whose condition fails,
// continues at pc + 4. Several rows only look like branches: SDIV, UDIV, CMP, MSR and NOP have 15
// in the bits where other encodings name the pc as destination, and must still give 0x8004.
inline const std::vector<next_pc_case>& arm_rows() {
    // Branch offsets are signed words counted from pc + 8: 0xeaffff00 holds -0x100, so 0x8008 -
    // 0x400 = 0x7c08. The H bit of BLX adds 2, giving 0x800e. A shift amount of 0 encodes LSR #32,
    // ASR #32 or RRX, not an unshifted register. Load multiples put the pc at the highest address:
    // LDMDB from 0x2008 with r1 and pc reads r1 at 0x2000 and the pc at 0x2004.
    static const std::vector<next_pc_case> rows = {
        {__LINE__, "B forward", usr, 0x8000, 0xea000002, {}, {}, 0x8010},
        {__LINE__, "B to itself", usr, 0x8000, 0xeafffffe, {}, {}, 0x8000},
        {__LINE__, "B backward", usr, 0x8000, 0xeaffff00, {}, {}, 0x7c08},
        {__LINE__, "BL", usr, 0x8000, 0xeb000010, {}, {}, 0x8048},
        {__LINE__, "BEQ, Z clear", usr, 0x8000, 0x0a000004, {}, {}, 0x8004},
        {__LINE__, "BEQ, Z set", usr | Z, 0x8000, 0x0a000004, {}, {}, 0x8018},
        {__LINE__, "BNE, Z set", usr | Z, 0x8000, 0x1a000004, {}, {}, 0x8004},
        {__LINE__, "BHI, C set Z clear", usr | C, 0x8000, 0x8a000004, {}, {}, 0x8018},
        {__LINE__, "BHI, C and Z set", usr | C | Z, 0x8000, 0x8a000004, {}, {}, 0x8004},
        {__LINE__, "BGE, N and V set", usr | N | V, 0x8000, 0xaa000004, {}, {}, 0x8018},
        {__LINE__, "BLT, N set V clear", usr | N, 0x8000, 0xba000004, {}, {}, 0x8018},
        {__LINE__, "BGT, Z set", usr | Z, 0x8000, 0xca000004, {}, {}, 0x8004},
        {__LINE__, "BLE, N set V clear", usr | N, 0x8000, 0xda000004, {}, {}, 0x8018},
        {__LINE__, "BLX immediate", usr, 0x8000, 0xfa000001, {}, {}, 0x800c},
        {__LINE__, "BLX immediate, H set", usr, 0x8000, 0xfb000001, {}, {}, 0x800e},
        {__LINE__, "BX lr to Thumb", usr, 0x8000, 0xe12fff1e, {{14, 0x9001}}, {}, 0x9000},
        {__LINE__, "BX r0 to ARM", usr, 0x8000, 0xe12fff10, {{0, 0x9004}}, {}, 0x9004},
        {__LINE__, "BXNE lr, Z set", usr | Z, 0x8000, 0x112fff1e, {{14, 0x9001}}, {}, 0x8004},
        {__LINE__, "BLX r3", usr, 0x8000, 0xe12fff33, {{3, 0x4000}}, {}, 0x4000},
        {__LINE__, "BX pc", usr, 0x8000, 0xe12fff1f, {}, {}, 0x8008},
        // BXJ branches as BX on cores whose Jazelle support is the trivial one.
        {__LINE__, "BXJ r2 to Thumb", usr, 0x8000, 0xe12fff22, {{2, 0x9001}}, {}, 0x9000},
        {__LINE__, "BXJ r0 to ARM", usr, 0x8000, 0xe12fff20, {{0, 0x9004}}, {}, 0x9004},
        {__LINE__, "BXJNE r2, Z set", usr | Z, 0x8000, 0x112fff22, {{2, 0x9001}}, {}, 0x8004},
        {__LINE__, "POP {pc} as LDR pc, [sp], #4", usr, 0x8000, 0xe49df004, {{13, 0x2000}}, {{0x2000, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [pc, #4]", usr, 0x8000, 0xe59ff004, {}, {{0x800c, 0x5000}}, 0x5000},
        {__LINE__, "LDR pc, [pc, #-4]", usr, 0x8000, 0xe51ff004, {}, {{0x8004, 0x5000}}, 0x5000},
        {__LINE__, "LDR pc, [r0, r1, lsl #2]", usr, 0x8000, 0xe790f101, {{0, 0x2000}, {1, 3}}, {{0x200c, 0x6000}}, 0x6000},
        {__LINE__, "LDR pc, [r0, -r1, lsr #1]", usr, 0x8000, 0xe710f0a1, {{0, 0x2010}, {1, 8}}, {{0x200c, 0x6000}}, 0x6000},
        {__LINE__, "LDR pc, [r0, #-4]!", usr, 0x8000, 0xe530f004, {{0, 0x2010}}, {{0x200c, 0x6001}}, 0x6000},
        {__LINE__, "LDRNE pc, [r0], Z set", usr | Z, 0x8000, 0x1590f000, {{0, 0x2000}}, {}, 0x8004},
        {__LINE__, "LDR r1, [r0] is no branch", usr, 0x8000, 0xe5901000, {{0, 0x2000}}, {}, 0x8004},
        {__LINE__, "SDIV r0, r1, r2 is no load", usr, 0x8000, 0xe710f211, {{1, 100}, {2, 5}}, {}, 0x8004},
        {__LINE__, "UDIV r0, r1, r2 is no load", usr, 0x8000, 0xe730f211, {{1, 100}, {2, 5}}, {}, 0x8004},
        {__LINE__, "LDMIA sp!, {r4-r6, pc}", usr, 0x8000, 0xe8bd8070, {{13, 0x2000}}, {{0x200c, 0x7000}}, 0x7000},
        {__LINE__, "LDMIB r0, {r1, pc}", usr, 0x8000, 0xe9908002, {{0, 0x2000}}, {{0x2008, 0x7000}}, 0x7000},
        {__LINE__, "LDMDA r0, {r1, pc}", usr, 0x8000, 0xe8108002, {{0, 0x2008}}, {{0x2008, 0x7000}}, 0x7000},
        {__LINE__, "LDMDB r0, {r1, pc}", usr, 0x8000, 0xe9108002, {{0, 0x2008}}, {{0x2004, 0x7001}}, 0x7000},
        {__LINE__, "LDMIA without the pc", usr, 0x8000, 0xe8bd0070, {{13, 0x2000}}, {}, 0x8004},
        {__LINE__, "MOV pc, lr", usr, 0x8000, 0xe1a0f00e, {{14, 0x4000}}, {}, 0x4000},
        {__LINE__, "MOV pc, lr to Thumb", usr, 0x8000, 0xe1a0f00e, {{14, 0x4003}}, {}, 0x4002},
        {__LINE__, "MOVEQ pc, lr, Z clear", usr, 0x8000, 0x01a0f00e, {{14, 0x4000}}, {}, 0x8004},
        {__LINE__, "MOV pc, #0x10000", usr, 0x8000, 0xe3a0f801, {}, {}, 0x10000},
        {__LINE__, "MVN pc, #0xff000000", usr, 0x8000, 0xe3e0f4ff, {}, {}, 0x00fffffe},
        {__LINE__, "ADD pc, pc, r1", usr, 0x8000, 0xe08ff001, {{1, 0x10}}, {}, 0x8018},
        {__LINE__, "ADD pc, pc, r1, lsl #2", usr, 0x8000, 0xe08ff101, {{1, 0x10}}, {}, 0x8048},
        {__LINE__, "ADD pc, r0, #8", usr, 0x8000, 0xe280f008, {{0, 0x4000}}, {}, 0x4008},
        {__LINE__, "SUB pc, lr, #4", usr, 0x8000, 0xe24ef004, {{14, 0x4004}}, {}, 0x4000},
        {__LINE__, "RSB pc, r0, #0x5000", usr, 0x8000, 0xe260fa05, {{0, 0x1000}}, {}, 0x4000},
        {__LINE__, "ADC pc, r0, r1, C set", usr | C, 0x8000, 0xe0a0f001, {{0, 0x4000}, {1, 0x0fff}}, {}, 0x5000},
        {__LINE__, "SBC pc, r0, r1, C clear", usr, 0x8000, 0xe0c0f001, {{0, 0x5000}, {1, 0x0fff}}, {}, 0x4000},
        {__LINE__, "RSC pc, r0, r1, C set", usr | C, 0x8000, 0xe0e0f001, {{0, 0x1000}, {1, 0x5000}}, {}, 0x4000},
        {__LINE__, "AND pc, r0, r1", usr, 0x8000, 0xe000f001, {{0, 0x4f00}, {1, 0xf0f0}}, {}, 0x4000},
        {__LINE__, "EOR pc, r0, r1", usr, 0x8000, 0xe020f001, {{0, 0x4f00}, {1, 0x0f00}}, {}, 0x4000},
        {__LINE__, "ORR pc, r0, r1", usr, 0x8000, 0xe180f001, {{0, 0x4000}, {1, 0x0200}}, {}, 0x4200},
        {__LINE__, "BIC pc, r0, #0xff", usr, 0x8000, 0xe3c0f0ff, {{0, 0x40ff}}, {}, 0x4000},
        {__LINE__, "MOV pc, r0, lsr #32", usr, 0x8000, 0xe1a0f020, {{0, 0x4000}}, {}, 0},
        {__LINE__, "MOV pc, r0, asr #32", usr, 0x8000, 0xe1a0f040, {{0, 0x80000000}}, {}, 0xfffffffe},
        {__LINE__, "MOV pc, r0, asr #4", usr, 0x8000, 0xe1a0f240, {{0, 0x80000000}}, {}, 0xf8000000},
        {__LINE__, "MOV pc, r0, ror #8", usr, 0x8000, 0xe1a0f460, {{0, 0x00004012}}, {}, 0x12000040},
        {__LINE__, "MOV pc, r0, rrx, C set", usr | C, 0x8000, 0xe1a0f060, {{0, 0x4000}}, {}, 0x80002000},
        {__LINE__, "CMP with the pc field is no branch", usr, 0x8000, 0xe350f000, {}, {}, 0x8004, false},
        {__LINE__, "MSR CPSR_f, #imm is no branch", usr, 0x8000, 0xe328f20f, {}, {}, 0x8004},
        {__LINE__, "MSR CPSR_f, r0 is no branch", usr, 0x8000, 0xe128f000, {{0, 0}}, {}, 0x8004},
        {__LINE__, "NOP", usr, 0x8000, 0xe320f000, {}, {}, 0x8004},
        {__LINE__, "CLREX (condition 15)", usr, 0x8000, 0xf57ff01f, {}, {}, 0x8004},
        {__LINE__, "SUBS pc, lr, #4 in svc", svc, 0x8000, 0xe25ef004, {{14, 0x4004}, {41, svc}}, {}, 0x4000},
        {__LINE__, "RFEIA r0 to ARM", svc, 0x8000, 0xf8900a00, {{0, 0x2000}}, {{0x2000, 0x4000}, {0x2004, svc}}, 0x4000},
        {__LINE__, "RFEIB r0 to ARM", svc, 0x8000, 0xf9900a00, {{0, 0x2000}}, {{0x2004, 0x4000}, {0x2008, svc}}, 0x4000},
        {__LINE__, "RFEDA r0 to Thumb", svc, 0x8000, 0xf8100a00, {{0, 0x2008}}, {{0x2004, 0x4002}, {0x2008, svc | thumb}}, 0x4002},
        {__LINE__, "RFEDB sp! to Thumb", svc, 0x8000, 0xf93d0a00, {{13, 0x2008}}, {{0x2000, 0x4003}, {0x2004, svc | thumb}}, 0x4002},
    };
    // The table is built on the first call and lives until the program ends, so callers may keep
    // the reference.
    return rows;
}

// Rows in Thumb state, where the fall-through is pc + 2 or pc + 4 depending on the instruction's
// length. Conditions come from the branch itself or from the IT bits in cpsr, so a plain BX or POP
// can be skipped as well.
inline const std::vector<next_pc_case>& thumb_rows() {
    // The usual starting state, to which rows add flags and IT bits. Exception returns start from
    // svc | thumb instead.
    constexpr uint32_t T = usr | thumb;
    // Offsets count from pc + 4, but literal loads and BLX first round that down to a multiple of
    // 4: at 0x1002, LDR.W pc, [pc, #8] reads 0x1004 + 8 = 0x100c. ADD pc stays in Thumb and drops
    // bit 0, so an odd 0x11 still gives 0x1014. In BGT.W, J1 and J2 are offset bits 18 and 19,
    // hence 0x1004 + 0xc0000 = 0xc1004.
    static const std::vector<next_pc_case> rows = {
        {__LINE__, "B, offset -2", T, 0x1000, 0xe7ff, {}, {}, 0x1002},
        {__LINE__, "B to itself", T, 0x1000, 0xe7fe, {}, {}, 0x1000},
        {__LINE__, "B forward", T, 0x1000, 0xe004, {}, {}, 0x100c},
        {__LINE__, "BEQ, Z set", T | Z, 0x1000, 0xd003, {}, {}, 0x100a},
        {__LINE__, "BEQ, Z clear", T, 0x1000, 0xd003, {}, {}, 0x1002},
        {__LINE__, "BNE backward, Z clear", T, 0x1000, 0xd1fc, {}, {}, 0x0ffc},
        {__LINE__, "BCS, C set", T | C, 0x1000, 0xd203, {}, {}, 0x100a},
        {__LINE__, "BLT, N and V set", T | N | V, 0x1000, 0xdb03, {}, {}, 0x1002},
        {__LINE__, "BX lr", T, 0x1000, 0x4770, {{14, 0x2001}}, {}, 0x2000},
        {__LINE__, "BX pc", T, 0x1000, 0x4778, {}, {}, 0x1004},
        {__LINE__, "BXJ r1 to ARM", T, 0x1000, 0xf3c18f00, {{1, 0x3000}}, {}, 0x3000},
        {__LINE__, "BXJ r5 to Thumb", T, 0x1000, 0xf3c58f00, {{5, 0x2011}}, {}, 0x2010},
        {__LINE__, "BLX r3", T, 0x1000, 0x4798, {{3, 0x2001}}, {}, 0x2000},
        {__LINE__, "MOV pc, r1", T, 0x1000, 0x468f, {{1, 0x2001}}, {}, 0x2000},
        {__LINE__, "MOV pc, pc", T, 0x1000, 0x46ff, {}, {}, 0x1004},
        {__LINE__, "ADD pc, r1", T, 0x1000, 0x448f, {{1, 0x10}}, {}, 0x1014},
        {__LINE__, "ADD pc, r1, odd r1", T, 0x1000, 0x448f, {{1, 0x11}}, {}, 0x1014},
        {__LINE__, "ADD pc, pc", T, 0x1000, 0x44ff, {}, {}, 0x2008},
        {__LINE__, "POP {r4, pc}", T, 0x1000, 0xbd10, {{13, 0x2000}}, {{0x2004, 0x3001}}, 0x3000},
        {__LINE__, "POP {r0-r7, pc}", T, 0x1000, 0xbdff, {{13, 0x2000}}, {{0x2020, 0x3001}}, 0x3000},
        {__LINE__, "POP without the pc", T, 0x1000, 0xbc10, {{13, 0x2000}}, {}, 0x1002},
        {__LINE__, "CBZ r0, r0 zero", T, 0x1000, 0xb108, {{0, 0}}, {}, 0x1006},
        {__LINE__, "CBZ r0, r0 not zero", T, 0x1000, 0xb108, {{0, 1}}, {}, 0x1002},
        {__LINE__, "CBNZ r2, r2 not zero", T, 0x1000, 0xb912, {{2, 7}}, {}, 0x1008},
        {__LINE__, "CBNZ r2, r2 zero", T, 0x1000, 0xb912, {{2, 0}}, {}, 0x1002},
        {__LINE__, "CBZ r0 with i set", T, 0x1000, 0xb300, {{0, 0}}, {}, 0x1044},
        {__LINE__, "CBNZ r0, largest offset", T, 0x1000, 0xbbf8, {{0, 1}}, {}, 0x1082},
        {__LINE__, "MOVS r0, #1", T, 0x1000, 0x2001, {}, {}, 0x1002},
        {__LINE__, "IT EQ", T, 0x1000, 0xbf08, {}, {}, 0x1002},
        {__LINE__, "BX lr in IT EQ, Z set", T | Z | it_eq, 0x1000, 0x4770, {{14, 0x2001}}, {}, 0x2000},
        {__LINE__, "BX lr in IT EQ, Z clear", T | it_eq, 0x1000, 0x4770, {{14, 0x2001}}, {}, 0x1002},
        {__LINE__, "POP {pc} in IT NE, Z set", T | Z | it_ne, 0x1000, 0xbd00, {{13, 0x2000}}, {}, 0x1002},
        {__LINE__, "B in IT NE, Z clear", T | it_ne, 0x1000, 0xe004, {}, {}, 0x100c},
        {__LINE__, "B.W in IT EQ, Z clear", T | it_eq, 0x1000, 0xf000b800, {}, {}, 0x1004},
        {__LINE__, "LDR.W pc in IT NE, Z set", T | Z | it_ne, 0x1000, 0xf8d0f000, {{0, 0x2000}}, {}, 0x1004},
        {__LINE__, "BL", T, 0x1000, 0xf000f800, {}, {}, 0x1004},
        {__LINE__, "BL to itself", T, 0x1000, 0xf7fffffe, {}, {}, 0x1000},
        {__LINE__, "BL far forward", T, 0x1000, 0xf000f900, {}, {}, 0x1204},
        {__LINE__, "BL far backward", T, 0x41000, 0xf7cfff00, {}, {}, 0x10e04},
        {__LINE__, "BLX immediate from an odd halfword", T, 0x1002, 0xf000e800, {}, {}, 0x1004},
        {__LINE__, "BLX immediate forward", T, 0x1002, 0xf000e802, {}, {}, 0x1008},
        {__LINE__, "B.W", T, 0x1000, 0xf000b800, {}, {}, 0x1004},
        {__LINE__, "B.W to itself", T, 0x1000, 0xf7ffbffe, {}, {}, 0x1000},
        {__LINE__, "BEQ.W, Z set", T | Z, 0x1000, 0xf0008080, {}, {}, 0x1104},
        {__LINE__, "BEQ.W, Z clear", T, 0x1000, 0xf0008080, {}, {}, 0x1004},
        {__LINE__, "BNE.W backward, Z clear", T, 0x2000, 0xf47faf00, {}, {}, 0x1e04},
        {__LINE__, "BGT.W with J1 and J2 set, Z clear", T, 0x1000, 0xf300a800, {}, {}, 0xc1004},
        {__LINE__, "NOP.W", T, 0x1000, 0xf3af8000, {}, {}, 0x1004},
        {__LINE__, "TBB [pc, r0]", T, 0x1000, 0xe8dff000, {{0, 2}}, {{0x1004, 0x00050000}}, 0x100e},
        {__LINE__, "TBB [r1, r0]", T, 0x1000, 0xe8d1f000, {{0, 3}, {1, 0x2000}}, {{0x2000, 0x80000000}}, 0x1104},
        {__LINE__, "TBH [r1, r0, lsl #1]", T, 0x1000, 0xe8d1f010, {{0, 1}, {1, 0x2000}}, {{0x2000, 0x00200000}}, 0x1044},
        {__LINE__, "TBH [pc, r0, lsl #1]", T, 0x1000, 0xe8dff010, {{0, 0}}, {{0x1004, 0x0003}}, 0x100a},
        {__LINE__, "POP.W {pc} as LDR pc, [sp], #4", T, 0x1000, 0xf85dfb04, {{13, 0x2000}}, {{0x2000, 0x3001}}, 0x3000},
        {__LINE__, "LDR.W pc, [pc, #8]", T, 0x1002, 0xf8dff008, {}, {{0x100c, 0x3001}}, 0x3000},
        {__LINE__, "LDR.W pc, [pc, #-8]", T, 0x1002, 0xf85ff008, {}, {{0x0ffc, 0x3001}}, 0x3000},
        {__LINE__, "LDR.W pc, [r0, #12]", T, 0x1000, 0xf8d0f00c, {{0, 0x2000}}, {{0x200c, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [r0, #-4]", T, 0x1000, 0xf850fc04, {{0, 0x2004}}, {{0x2000, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [r0, #4]!", T, 0x1000, 0xf850ff04, {{0, 0x2000}}, {{0x2004, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [r0, #-4]!", T, 0x1000, 0xf850fd04, {{0, 0x2004}}, {{0x2000, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [r0], #-4", T, 0x1000, 0xf850f904, {{0, 0x2000}}, {{0x2000, 0x3001}}, 0x3000},
        {__LINE__, "LDR pc, [r0, r1, lsl #2]", T, 0x1000, 0xf850f021, {{0, 0x2000}, {1, 3}}, {{0x200c, 0x3001}}, 0x3000},
        {__LINE__, "LDR.W r1, [r0] is no branch", T, 0x1000, 0xf8d01000, {{0, 0x2000}}, {}, 0x1004},
        {__LINE__, "POP.W {r4-r11, pc}", T, 0x1000, 0xe8bd8ff0, {{13, 0x2000}}, {{0x2020, 0x3001}}, 0x3000},
        {__LINE__, "LDMIA r0, {r1, pc}", T, 0x1000, 0xe8908002, {{0, 0x2000}}, {{0x2004, 0x3001}}, 0x3000},
        {__LINE__, "LDMDB r0, {r4, pc}", T, 0x1000, 0xe9108010, {{0, 0x2008}}, {{0x2004, 0x3001}}, 0x3000},
        {__LINE__, "SUBS pc, lr, #4 in svc", svc | thumb, 0x1000, 0xf3de8f04, {{14, 0x3004}, {41, svc | thumb}}, {}, 0x3000},
        {__LINE__, "RFEIA r0 to Thumb", svc | thumb, 0x1000, 0xe990c000, {{0, 0x2000}}, {{0x2000, 0x3002}, {0x2004, svc | thumb}}, 0x3002},
        {__LINE__, "RFEDB r0 to ARM", svc | thumb, 0x1000, 0xe810c000, {{0, 0x2008}}, {{0x2000, 0x3000}, {0x2004, svc}}, 0x3000},
        {__LINE__, "RFEIA r0! to odd Thumb", svc | thumb, 0x1000, 0xe9b0c000, {{0, 0x2000}}, {{0x2000, 0x3003}, {0x2004, svc | thumb}}, 0x3002},
        {__LINE__, "ADD.W r0, r1, r2", T, 0x1000, 0xeb010002, {}, {}, 0x1004},
    };
    // As with the ARM table, each call returns the same object, and it is const because its users
    // share it.
    return rows;
}

}  // namespace arm_cases
