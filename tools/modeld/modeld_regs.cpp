/*
 * Describes the registers of 32-bit and 64-bit ARM cores and moves their values between an engine
 * and a pair of 64-bit words. Constant tables are expanded into one RegDef per register, each with
 * a group, an index within the group and an access kind. A probe against a live engine then drops
 * the coprocessor and system registers it will not read and numbers the rest anew, so indices are
 * settled only after that step. Reads and writes choose their engine call by access kind, with
 * extra care for the 32-bit PC and CPSR, which share the Thumb state.
 */
#include "modeld_regs.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace modeld {
namespace {

// A run of registers named prefix + number, whose engine ids follow each
// other (first_id, first_id + 1, ...). A count of 1 with an empty suffix
// number is a single register named by prefix alone.
struct PlainRow {
    const char* prefix;
    int first_number;  // -1: the name is the prefix alone
    int count;
    int first_id;
    uint8_t width;
    uint32_t group;
};

// A system or coprocessor register, probed at start-up.
struct SysRow {
    const char* name;
    uint8_t width;
    uint8_t enc[5];
};

// The last value in each enum is the number of groups, not a group. Group values also index the
// counters in number_groups, which has room for eight.
enum : uint32_t { kArm32Core = 0, kArm32CoprocGroup = 1, kArm32Groups = 2 };
enum : uint32_t { kArm64Core = 0, kArm64Fp = 1, kArm64SysGroup = 2, kArm64Groups = 3 };

// Row order decides the index within the group: R0 to R12 get 0 to 12, R13 to R15 get 13 to 15,
// CPSR 16 and SPSR 17. SP, LR and PC have rows of their own because their engine ids do not follow
// that of R12.
constexpr PlainRow kArm32Plain[] = {
    {"R", 0, 13, UC_ARM_REG_R0, 4, kArm32Core},
    {"R13", -1, 1, UC_ARM_REG_SP, 4, kArm32Core},
    {"R14", -1, 1, UC_ARM_REG_LR, 4, kArm32Core},
    {"R15", -1, 1, UC_ARM_REG_PC, 4, kArm32Core},
    {"CPSR", -1, 1, UC_ARM_REG_CPSR, 4, kArm32Core},
    {"SPSR", -1, 1, UC_ARM_REG_SPSR, 4, kArm32Core},
};

// Coprocessor 15 registers, by the numbering rule of the register
// tables: number = 691 + 8 * (256 * opc1 + 16 * CRn + CRm) + opc2.
struct Cp15Row {
    const char* name;
    uint32_t number;
};

// Order counts here as well: the indices of the coprocessor group follow it, less the registers
// the probe drops.
constexpr Cp15Row kArm32Cp15[] = {
    {"MIDR", 691},        {"CTR", 692},         {"TCMTR", 693},       {"MPUIR", 695},
    {"MPIDR", 696},       {"REVIDR", 697},      {"ID_PFR0", 699},     {"ID_PFR1", 700},
    {"ID_DFR0", 701},     {"ID_AFR0", 702},     {"ID_MMFR0", 703},    {"ID_MMFR1", 704},
    {"ID_MMFR2", 705},    {"ID_MMFR3", 706},    {"ID_ISAR0", 707},    {"ID_ISAR1", 708},
    {"ID_ISAR2", 709},    {"ID_ISAR3", 710},    {"ID_ISAR4", 711},    {"ID_ISAR5", 712},
    {"CCSIDR", 2739},     {"CLIDR", 2740},      {"AIDR", 2746},       {"CSSELR", 4787},
    {"SCTLR", 819},       {"ACTLR", 820},       {"CPACR", 821},       {"DFSR", 1331},
    {"IFSR", 1332},       {"ADFSR", 1339},      {"AIFSR", 1340},      {"DFAR", 1459},
    {"IFAR", 1461},       {"DRBAR", 1467},      {"DRSR", 1469},       {"DRACR", 1471},
    {"RGNR", 1475},       {"PMCR", 1939},       {"PMCNTENSET", 1940}, {"PMCNTENCLR", 1941},
    {"PMOVSR", 1942},     {"PMSELR", 1944},     {"PMCCNTR", 1947},    {"PMUSERENR", 1955},
    {"PMINTENSET", 1956}, {"PMINTENCLR", 1957}, {"CONTEXTIDR", 2356}, {"TPIDRURW", 2357},
    {"TPIDRURO", 2358},   {"TPIDRPRW", 2359},
};

// Indices restart in each group: in the core group X0 to X30 get 0 to 30, SP 31, PC 32 and CPSR
// 33, while in the other FPCR is 0, FPSR 1 and V0 to V31 follow from 2. The V registers are the
// only ones wide enough to need both value words.
constexpr PlainRow kArm64Plain[] = {
    {"X", 0, 29, UC_ARM64_REG_X0, 8, kArm64Core},
    {"X29", -1, 1, UC_ARM64_REG_X29, 8, kArm64Core},
    {"X30", -1, 1, UC_ARM64_REG_X30, 8, kArm64Core},
    {"SP", -1, 1, UC_ARM64_REG_SP, 8, kArm64Core},
    {"PC", -1, 1, UC_ARM64_REG_PC, 8, kArm64Core},
    {"CPSR", -1, 1, UC_ARM64_REG_PSTATE, 4, kArm64Core},
    {"FPCR", -1, 1, UC_ARM64_REG_FPCR, 4, kArm64Fp},
    {"FPSR", -1, 1, UC_ARM64_REG_FPSR, 4, kArm64Fp},
    {"V", 0, 32, UC_ARM64_REG_V0, 16, kArm64Fp},
};

// AArch64 system registers: op0, op1, CRn, CRm, op2.
constexpr SysRow kArm64System[] = {
    {"ID_AA64DFR0_EL1", 8, {3, 0, 0, 5, 0}},
    {"ID_AA64PFR0_EL1", 8, {3, 0, 0, 4, 0}},
    {"pmcr_el0", 4, {3, 3, 9, 12, 0}},
    {"MIDR_EL1", 4, {3, 0, 0, 0, 0}},
    {"MPIDR_EL1", 8, {3, 0, 0, 0, 5}},
    {"SCTLR_EL1", 4, {3, 0, 1, 0, 0}},
    {"CPACR_EL1", 4, {3, 0, 1, 0, 2}},
    {"TTBR0_EL1", 8, {3, 0, 2, 0, 0}},
    {"TTBR1_EL1", 8, {3, 0, 2, 0, 1}},
    {"TCR_EL1", 8, {3, 0, 2, 0, 2}},
    {"SPSR_EL1", 4, {3, 0, 4, 0, 0}},
    {"ELR_EL1", 8, {3, 0, 4, 0, 1}},
    // The same register under the short name a debugger asks for when it
    // moves a core back from an exception vector.
    {"ELR", 8, {3, 0, 4, 0, 1}},
    {"SP_EL0", 8, {3, 0, 4, 1, 0}},
    {"ESR_EL1", 4, {3, 0, 5, 2, 0}},
    {"FAR_EL1", 8, {3, 0, 6, 0, 0}},
    {"MAIR_EL1", 8, {3, 0, 10, 2, 0}},
    {"VBAR_EL1", 8, {3, 0, 12, 0, 0}},
    {"CONTEXTIDR_EL1", 4, {3, 0, 13, 0, 1}},
    {"TPIDR_EL0", 8, {3, 3, 13, 0, 2}},
    {"TPIDRRO_EL0", 8, {3, 3, 13, 0, 3}},
    {"TPIDR_EL1", 8, {3, 0, 13, 0, 4}},
    {"CNTFRQ_EL0", 4, {3, 3, 14, 0, 0}},
};

// Name and engine id advance together: in the R row, i = 5 gives R5 with the id UC_ARM_REG_R0 + 5.
// A row longer than the engine's run of consecutive ids would silently name the wrong registers.
void add_plain(RegisterSet& set, const PlainRow* rows, size_t n) {
    for (size_t r = 0; r < n; ++r) {
        const PlainRow& row = rows[r];
        for (int i = 0; i < row.count; ++i) {
            RegDef d;
            d.name = row.first_number < 0 ? std::string(row.prefix) : row.prefix + std::to_string(row.first_number + i);
            d.group = row.group;
            d.width = row.width;
            d.access = RegAccess::Plain;
            d.engine_id = row.first_id + i;
            set.regs.push_back(d);
        }
    }
}

// The sort must be stable, since the table order within a group becomes the index. Old indices are
// overwritten, so this can run again after entries are removed.
void number_groups(RegisterSet& set) {
    std::stable_sort(set.regs.begin(), set.regs.end(),
                     [](const RegDef& a, const RegDef& b) { return a.group < b.group; });
    uint32_t next[8] = {};
    for (RegDef& d : set.regs) d.index = next[d.group]++;
}

// The enc order is the one register_set_build stores: opc1, CRn, CRm, opc2. Fields not set here
// stay zero, and val is filled by the engine on a read or by the caller before a write.
uc_arm_cp_reg cp15_of(const RegDef& reg) {
    uc_arm_cp_reg cp{};
    cp.cp = 15;
    cp.opc1 = reg.enc[0];
    cp.crn = reg.enc[1];
    cp.crm = reg.enc[2];
    cp.opc2 = reg.enc[3];
    return cp;
}

// The enc order differs from cp15_of: it starts with op0 and uses all five bytes.
uc_arm64_cp_reg sysreg_of(const RegDef& reg) {
    uc_arm64_cp_reg cp{};
    cp.op0 = reg.enc[0];
    cp.op1 = reg.enc[1];
    cp.crn = reg.enc[2];
    cp.crm = reg.enc[3];
    cp.op2 = reg.enc[4];
    return cp;
}

// Bit 5 of the CPSR, the T bit, is set while the core runs Thumb code.
constexpr uint32_t kCpsrThumb = 0x20;

// A core's pc ignores bit 0; the engine reads it as the Thumb state.
bool write_arm32_pc(uc_struct* engine, uint32_t pc, bool thumb) {
    // With pc 0x8001 and thumb false this writes 0x8000; with pc 0x8000 and thumb true it writes
    // 0x8001.
    uint32_t value = (pc & ~1u) | (thumb ? 1u : 0u);
    return uc_reg_write(engine, UC_ARM_REG_PC, &value) == UC_ERR_OK;
}

}  // namespace

// Null when the set has no such pair. The pointer leads into regs, so it does not survive a later
// register_set_probe, which replaces that vector.
const RegDef* RegisterSet::find(uint32_t group, uint32_t index) const {
    for (const RegDef& d : regs) {
        if (d.group == group && d.index == index) return &d;
    }
    return nullptr;
}

// Works from the tables alone, without an engine, so the set may still list registers that a given
// model lacks until register_set_probe has run.
RegisterSet register_set_build(CoreKind kind) {
    RegisterSet set;
    set.kind = kind;
    if (kind == CoreKind::Arm32) {
        set.group_count = kArm32Groups;
        add_plain(set, kArm32Plain, std::size(kArm32Plain));
        // PC and CPSR leave the plain path because writing either one must keep the PC's bit 0 in
        // step with the Thumb state.
        for (RegDef& d : set.regs) {
            if (d.engine_id == UC_ARM_REG_PC) d.access = RegAccess::Arm32Pc;
            if (d.engine_id == UC_ARM_REG_CPSR) d.access = RegAccess::Arm32Cpsr;
        }
        for (const Cp15Row& row : kArm32Cp15) {
            // Undoes the numbering rule. DRACR is 1471: v = 780 and word = 97, which gives opc1 0,
            // CRn 6, CRm 1 and opc2 4.
            uint32_t v = row.number - 691;
            uint32_t word = v / 8;
            RegDef d;
            d.name = row.name;
            d.group = kArm32CoprocGroup;
            d.width = 4;
            d.access = RegAccess::Cp15;
            d.enc[0] = static_cast<uint8_t>(word / 256);         // opc1
            d.enc[1] = static_cast<uint8_t>((word % 256) / 16);  // CRn
            d.enc[2] = static_cast<uint8_t>(word % 16);          // CRm
            d.enc[3] = static_cast<uint8_t>(v % 8);              // opc2
            set.regs.push_back(d);
        }
    } else {
        set.group_count = kArm64Groups;
        add_plain(set, kArm64Plain, std::size(kArm64Plain));
        for (const SysRow& row : kArm64System) {
            RegDef d;
            d.name = row.name;
            d.group = kArm64SysGroup;
            d.width = row.width;
            d.access = RegAccess::SysReg;
            // Copies as many bytes as RegDef's enc holds, so that array must not grow beyond the
            // five bytes of SysRow's.
            std::memcpy(d.enc, row.enc, sizeof d.enc);
            set.regs.push_back(d);
        }
    }
    number_groups(set);
    return set;
}

// A trial read decides whether a coprocessor or system register stays. Indices close up
// afterwards: if MPUIR at 3 were refused, MPIDR would move from 4 to 3.
void register_set_probe(RegisterSet& set, uc_struct* engine) {
    std::vector<RegDef> kept;
    for (const RegDef& d : set.regs) {
        uint64_t words[2] = {};
        bool probed = d.access == RegAccess::Cp15 || d.access == RegAccess::SysReg;
        // Plain, PC and CPSR entries are kept without a read. The value read for the others is
        // thrown away; only success counts.
        if (!probed || register_read(engine, d, words)) kept.push_back(d);
    }
    set.regs = std::move(kept);
    number_groups(set);
}

// words[0] holds the low 64 bits and words[1] the high ones, which stay zero for registers of 8
// bytes or fewer. Both are cleared first, so a failed read leaves zeros.
bool register_read(uc_struct* engine, const RegDef& reg, uint64_t words[2]) {
    words[0] = words[1] = 0;
    switch (reg.access) {
    case RegAccess::Plain:
    case RegAccess::Arm32Pc:
    case RegAccess::Arm32Cpsr: {
        // The buffer has room for the widest register, a 16-byte V, and only width bytes of it are
        // passed on.
        uint8_t raw[16] = {};
        if (uc_reg_read(engine, reg.engine_id, raw) != UC_ERR_OK) return false;
        std::memcpy(words, raw, reg.width);
        break;
    }
    case RegAccess::Cp15: {
        uc_arm_cp_reg cp = cp15_of(reg);
        if (uc_reg_read(engine, UC_ARM_REG_CP_REG, &cp) != UC_ERR_OK) return false;
        words[0] = cp.val;
        break;
    }
    case RegAccess::SysReg: {
        uc_arm64_cp_reg cp = sysreg_of(reg);
        if (uc_reg_read(engine, UC_ARM64_REG_CP_REG, &cp) != UC_ERR_OK) return false;
        words[0] = cp.val;
        break;
    }
    }
    // The engine hands coprocessor and system values back in a 64-bit field, so the upper half is
    // cut off for registers listed as 4 bytes wide.
    if (reg.width == 4) words[0] &= 0xffffffffu;
    return true;
}

bool register_write(uc_struct* engine, const RegDef& reg, const uint64_t words[2]) {
    // Upper bits given for a 4-byte register are dropped, not reported as an error.
    uint64_t low = reg.width == 4 ? (words[0] & 0xffffffffu) : words[0];
    switch (reg.access) {
    case RegAccess::Plain: {
        uint8_t raw[16] = {};
        std::memcpy(raw, &low, 8);
        if (reg.width > 8) std::memcpy(raw + 8, &words[1], 8);
        return uc_reg_write(engine, reg.engine_id, raw) == UC_ERR_OK;
    }
    // The Thumb state comes from the current CPSR, not from bit 0 of the new value: writing 0x1001
    // while the T bit is clear sets the PC to 0x1000.
    case RegAccess::Arm32Pc: {
        uint32_t cpsr = 0;
        if (uc_reg_read(engine, UC_ARM_REG_CPSR, &cpsr) != UC_ERR_OK) return false;
        return write_arm32_pc(engine, static_cast<uint32_t>(low), (cpsr & kCpsrThumb) != 0);
    }
    // The CPSR goes first, then the PC is written back at the same address with bit 0 taken from
    // the new T bit. Without that second write, the PC's bit 0 could disagree with the state just
    // asked for.
    case RegAccess::Arm32Cpsr: {
        uint32_t cpsr = static_cast<uint32_t>(low), pc = 0;
        if (uc_reg_write(engine, UC_ARM_REG_CPSR, &cpsr) != UC_ERR_OK) return false;
        if (uc_reg_read(engine, UC_ARM_REG_PC, &pc) != UC_ERR_OK) return false;
        return write_arm32_pc(engine, pc, (cpsr & kCpsrThumb) != 0);
    }
    case RegAccess::Cp15: {
        uc_arm_cp_reg cp = cp15_of(reg);
        cp.val = low;
        return uc_reg_write(engine, UC_ARM_REG_CP_REG, &cp) == UC_ERR_OK;
    }
    case RegAccess::SysReg: {
        uc_arm64_cp_reg cp = sysreg_of(reg);
        cp.val = low;
        return uc_reg_write(engine, UC_ARM64_REG_CP_REG, &cp) == UC_ERR_OK;
    }
    }
    // Each case above returns, so this is reached only if access holds none of the listed kinds.
    return false;
}

}  // namespace modeld
