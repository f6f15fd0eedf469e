// Next-instruction prediction for 32-bit ARM cores: given the address of the
// instruction a halted core is about to run, find the address of the one that
// runs after it, so that a single step can be made by planting a breakpoint
// there. The instruction is decoded as ARM or Thumb by the CPSR's T bit; the
// condition (or the IT block's condition in Thumb state) is evaluated against
// the CPSR flags.
//
// The predictor owns nothing and keeps no state between calls; it reads the
// target only through the arm_target_access callbacks, on the caller's thread.
#pragma once

#include <cstdint>

// How the predictor reads the target. Memory is read in the default code
// space; register numbers are those of the 32-bit ARM register tables
// (0-15 r0-r15, 40 cpsr). Both callbacks answer 0 on success, anything else
// on failure.
struct arm_target_access {
    void* context;
    // Copies `count` (1, 2 or 4) bytes of target memory at `address` into
    // `bytes`, in target memory order.
    int (*read_memory)(void* context, uint32_t address, uint8_t* bytes, uint32_t count);
    int (*read_register)(void* context, uint32_t number, uint32_t* value);
};

// Predicts the address of the instruction after the one at `pc` (only its
// low 32 bits count). Answers 0 with `*next` set, or 1 when `next` is null,
// a memory read failed, or any register read failed; `*next` is then left
// alone.
int arm_next_pc(const arm_target_access* access, uint64_t pc, uint64_t* next);

// Whether an instruction condition (in bits 31-28 of `condition`) passes
// with the flags NZCV in bits 31-28 of `nzcv` (a CPSR value will do).
bool arm_condition_passed(uint32_t condition, uint32_t nzcv);

// Target of the 32-bit Thumb BL, BLX (immediate) or unconditional B at `pc`;
// `instruction` holds the first halfword in bits 31-16.
uint32_t thumb2_branch_target(uint32_t instruction, uint32_t pc);
