// Register sets of the simulated cores, as the daemon lists them.
//
// Each core kind (32-bit ARM, 64-bit ARMv8) has a fixed table of
// registers: the daemon's register group, the index within the group, the
// width in bytes, the name a client matches, and how the engine reaches
// the register. Coprocessor and system registers that this engine cannot
// serve are dropped once at start-up (register_set_probe), so that every
// listed register can be read and written. Tables are built on the main
// thread before any core runs and are read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct uc_struct;

namespace modeld {

enum class CoreKind { Arm32, Arm64 };

// How the engine reaches one register.
enum class RegAccess : uint8_t {
    Plain,    // uc_reg_read/uc_reg_write with the engine's register id
    Cp15,     // 32-bit coprocessor 15 register: opc1, crn, crm, opc2
    SysReg,   // AArch64 system register: op0, op1, crn, crm, op2
    // The 32-bit pc and CPSR: plain registers whose writes keep the
    // engine's Thumb state in step with the CPSR T bit (the engine takes
    // that state from bit 0 of a pc write and ignores T in a CPSR write).
    Arm32Pc,
    Arm32Cpsr,
};

struct RegDef {
    std::string name;
    uint32_t group = 0;
    uint32_t index = 0;  // position within the group, from 0
    uint8_t width = 0;   // bytes: 4, 8 or 16
    RegAccess access = RegAccess::Plain;
    int engine_id = 0;   // Plain: the engine's register id
    uint8_t enc[5] = {}; // Cp15: opc1 crn crm opc2; SysReg: op0 op1 crn crm op2
};

struct RegisterSet {
    CoreKind kind = CoreKind::Arm32;
    uint32_t group_count = 0;
    std::vector<RegDef> regs;  // sorted by group, then index
    const RegDef* find(uint32_t group, uint32_t index) const;
};

// The full table of a core kind, before probing.
RegisterSet register_set_build(CoreKind kind);
// Drops the registers that the given engine cannot read and renumbers the
// indices of each group densely from 0.
void register_set_probe(RegisterSet& set, uc_struct* engine);

// Reads or writes one register as 64-bit words, least significant word
// first (two words for a 16-byte register). Answers false when the engine
// refuses the access. Only for a parked engine.
bool register_read(uc_struct* engine, const RegDef& reg, uint64_t words[2]);
bool register_write(uc_struct* engine, const RegDef& reg, const uint64_t words[2]);

// Words of 64 bits that one register takes on the wire (1 or 2).
inline uint32_t register_words(const RegDef& reg) { return reg.width > 8 ? 2u : 1u; }

}  // namespace modeld
