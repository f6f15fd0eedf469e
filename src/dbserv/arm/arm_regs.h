// Register tables of the ARM cores: every register the server knows for a
// core, with the number by which the framework, the request layer and the
// front end name it, the name a user types (matched without regard to
// case), its size in bytes and its access flags. A core's architecture
// object builds its register and alias lists from these rows; the back end
// then matches the names against the model daemon's register ids.
//
// Register numbers address 32-bit words: a register wider than 4 bytes is
// also named by the numbers that follow its own, one per further word. A
// 32-bit coprocessor-15 register with encoding (opc1, CRn, CRm, opc2) has
// number 691 + 8 * (256 * opc1 + 16 * CRn + CRm) + opc2, a 64-bit one with
// encoding (opc1, CRm) has 17134 + 32 * opc1 + 2 * CRm.
//
// All tables are constant data with static storage; lookups return
// pointers into them and may run on any thread.
#pragma once

#include <cstdint>
#include <span>

// Numbers of the 32-bit core registers that the framework itself reads.
inline constexpr uint32_t arm_regnum_sp = 13;
inline constexpr uint32_t arm_regnum_lr = 14;
inline constexpr uint32_t arm_regnum_pc = 15;
inline constexpr uint32_t arm_regnum_cpsr = 40;

// Register flags, as in the register descriptors.
inline constexpr uint32_t arm_reg_read_only = 0x4;
inline constexpr uint32_t arm_reg_not_readable = 0x8;

// One register, fields in the order of the framework's register-list
// records.
struct arm_reg_row {
    uint32_t number;
    const char* name;
    uint32_t size;
    uint32_t flags;
};

// An alias name and the name of the register it stands for.
struct arm_reg_alias_row {
    const char* alias;
    const char* target;
};

// 32-bit cores.
extern const arm_reg_row arm_regs_base[45];      // core registers of a Cortex-R5
extern const arm_reg_row arm_regs_v8[104];       // core registers of an ARMv8 core in AArch32 state
extern const arm_reg_row arm_regs_etm[107];      // embedded trace macrocell (no register numbers)
extern const arm_reg_row arm_regs_cp15_r5[76];
extern const arm_reg_row arm_regs_r5_impl[18];   // Cortex-R5 implementation registers
extern const arm_reg_row arm_regs_dscr[1];
extern const arm_reg_row arm_regs_cp15_v8[164];
extern const arm_reg_row arm_regs_mon[3];
extern const arm_reg_row arm_regs_hyp[3];
extern const arm_reg_alias_row arm_reg_aliases[22];

// 64-bit cores.
extern const arm_reg_row arm64_regs[622];
extern const arm_reg_alias_row arm64_reg_aliases[86];

// The register list of one kind of core: its tables in list order, and its
// alias list.
struct arm_reg_set {
    std::span<const std::span<const arm_reg_row>> tables;
    std::span<const arm_reg_alias_row> aliases;
};

extern const arm_reg_set arm_reg_set_r5;     // Cortex-R5
extern const arm_reg_set arm_reg_set_v8;     // ARMv8 cores in AArch32 state
extern const arm_reg_set arm_reg_set_arm64;  // ARMv8 cores in AArch64 state

// The register of that name (ASCII letters in any case), else the register
// that an alias of that name stands for; an alias of an alias is not
// followed. As in a core's register tables, a later row of the same name
// hides an earlier one. Null when there is none or `name` is null.
const arm_reg_row* arm_reg_find(const arm_reg_set& set, const char* name);

// The register row of that name only, without aliases; null when absent.
const arm_reg_row* arm_reg_find_register(const arm_reg_set& set, const char* name);
