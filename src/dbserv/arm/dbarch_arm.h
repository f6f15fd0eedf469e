// The architecture objects of the ARM cores: dbarch_arm for 32-bit cores
// (Cortex-R5, and ARMv8 cores in AArch32 state) and dbarch_arm64 for
// ARMv8 cores in AArch64 state.
//
// The back end creates one per core in its init_core and lets it build the
// core's register lists from the ARM register tables; the core owns it.
// Register access goes through the core's register operations by name.
// 32-bit cores step by breakpoint with the next-instruction predictor;
// 64-bit cores have none and step in hardware. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/infint/infint.h"

// The Cortex-R5 minor type; 73 and 74 are ARMv8 cores in 32-bit state.
inline constexpr uint32_t arm_minor_cortex_r5 = 64;

class dbarch_arm : public dbarch {
public:
    dbarch_arm() { can_mask_interrupts = true; }
    dberr build_registers(dbcpu* owner, dbreg** registers, dbreg_alias** aliases) override;
    // r0 to r3.
    dberr argument_register(int32_t n, infint* value) override;
    // r0 (and r1 with the upper half while debug switch 68 is on), the
    // carry flag, and the pc past the call (2 in Thumb state, else 4).
    dberr syscall_return(const infint& value, bool carry) override;
    dberr next_pc(uint64_t pc, uint64_t* next) override;
    // Sets the cpsr's I and F bits, keeping the old value; restore puts
    // back those two bits alone.
    dberr mask_interrupts() override;
    dberr restore_interrupts() override;
    // Leaves Thumb state (messages on failure; answers 0).
    dberr reset_exec_mode() override;
    // An odd entry (the ELF convention for Thumb code) starts the program
    // in Thumb state at the entry without its low bit.
    dberr enter_at_entry(uint64_t* entry) override;
    // The 64-bit coprocessor registers numbered 17132 and 17133 are written
    // whole.
    bool read_before_partial_write(uint32_t register_number) override;

    bool built = false;
    const char* interrupt_register = "cpsr";
    uint32_t interrupt_mask = 0xc0;
    infint saved_interrupts;
    const char* flags_register = "cpsr";
    const char* state_register = "cpsr";
};

class dbarch_arm64 : public dbarch {
public:
    dberr build_registers(dbcpu* owner, dbreg** registers, dbreg_alias** aliases) override;
    // r0 to r7.
    dberr argument_register(int32_t n, infint* value) override;
    // r0, the carry flag in pstate, pc + 4; the MOVZ X21, #0x111 a call
    // stops on leaves its value in r21.
    dberr syscall_return(const infint& value, bool carry) override;
    dberr write_sp(uint64_t value) override;
};
