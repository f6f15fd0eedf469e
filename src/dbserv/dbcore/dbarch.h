// dbarch: what a core's instruction set decides, behind one object per
// core.
//
// The back end creates the object in its dbcpu::init_core, stores it in
// the core's architecture field and lets it build the register lists; the
// core owns and deletes it. The framework asks it for the argument
// registers, the return from a target system call, the address of the
// next instruction (stepping by breakpoint), masking interrupts around a
// single step, the stack pointer, the base registers and main()'s
// arguments at program start, the execution mode before a program starts
// and how a partial register write starts.
//
// Answers are dberr_ codes. Where the base answers dberr_unimplemented the
// caller does the generic thing (for write_sp: the stack-pointer register
// by number); any answer other than 0 and dberr_unimplemented is a failure
// the caller reports. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dberr.h"

class dbcpu;
class dbreg;
class dbreg_alias;
class infint;

class dbarch {
public:
    virtual ~dbarch();

    // Builds the core's register and alias lists (the caller takes both
    // over) and remembers the core.
    virtual dberr build_registers(dbcpu* owner, dbreg** registers, dbreg_alias** aliases) = 0;
    // The value of the n-th argument register (0 first); dberr_failure for
    // an n the calling convention does not name.
    virtual dberr argument_register(int32_t n, infint* value) = 0;
    // Puts a system call's return value and error (carry) flag into the
    // registers and moves the pc past the call.
    virtual dberr syscall_return(const infint& value, bool carry) = 0;
    // The address of the instruction that runs after the one at pc.
    virtual dberr next_pc(uint64_t pc, uint64_t* next);
    // Around a single step that must not take interrupts.
    virtual dberr mask_interrupts();
    virtual dberr restore_interrupts();
    virtual dberr write_sp(uint64_t value);
    virtual dberr write_pic_register(uint64_t value);
    virtual dberr write_pid_register(uint64_t value);
    // main()'s arguments: argument count, target addresses of the argument
    // and environment vectors, the stack pointer in and out.
    virtual dberr set_main_arguments(int32_t argc, uint64_t argv_address, uint64_t env_address,
                                       uint64_t* stack_pointer);
    // Puts the core into the state a program starts in; answers 0.
    virtual dberr reset_exec_mode();
    // The state the program starts in as its entry address tells it, and
    // the address to put in the pc (the base leaves both as they are).
    virtual dberr enter_at_entry(uint64_t* entry);
    // Whether a write to one 32-bit word of a wider register starts from
    // the register's current value (true) or from 0.
    virtual bool read_before_partial_write(uint32_t register_number);

    dbcpu* core = nullptr;        // the owning core, set by build_registers
    // mask_interrupts and restore_interrupts do something: the "stepint"
    // command refuses masking without it.
    bool can_mask_interrupts = false;
    void* derived_data = nullptr;  // for a derived class's use
};
