// The process record: one dbprocess per core, by which every request from
// the front end names the core it acts on.
//
// A record stands for one core as a debugged process: its pid, its target
// status with the statuses saved across a transient one, what the program
// loaders record about the loaded program, and what the per-family set-up
// records about the CPU family's conventions. The server core keeps the
// table of records (dbserv/dbcore/dbprocess.h) and reads and writes the
// fields directly; so do the program loaders and the placing of program
// arguments, which sit below the core and get the record from it.
// Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

struct DBP_Profile;
struct dbswbp_table;

// What a process reports with its status. Owned by its dbprocess.
struct dbprocess_status {
    int32_t status;         // StatNoProcess at creation
    int32_t saved_status;   // restored when the current transient one ends; -1 none
    int32_t saved_status2;  // moves into saved_status when that is restored; -1 none
    // Of a StatExecBreak: 0 not determined yet, 1 not at one of the
    // server's own breakpoints, 2 at one of them.
    int32_t break_class;
    // StatExited: [0] the exit code. StatSysCall: [0] points at
    // syscall_args, [1] the number of argument words.
    uint64_t status_data[4];
    uint64_t syscall_args[4];
};

struct dbprocess;

// Passes main()'s arguments: argument count, target addresses of the
// argument and environment vectors, the stack pointer in and out. 1 on
// success, 0 on failure.
using dbprocess_arguments_fn = int32_t (*)(dbprocess* process, int32_t argc, uint64_t argv_address,
                                           uint64_t env_address, uint64_t* stack_pointer);
// Sets the initial stack pointer; 1 or 0.
using dbprocess_sp_fn = int32_t (*)(dbprocess* process, uint64_t address);
// Hands one name=value pair of a program's ".loader" section to the
// target; the loader ignores the answer.
using dbprocess_property_fn = int32_t (*)(dbprocess* process, const char* name, const char* value);

// The values of the "none" and "not set" fields.
inline constexpr uint64_t DBPROCESS_NO_ADDRESS = ~uint64_t{0};
inline constexpr uint32_t DBPROCESS_UNSET = 0xffffffffu;
inline constexpr uint8_t DBPROCESS_BYTE_ORDER_UNKNOWN = 255;

// How main() receives its arguments (arg_passing).
enum : uint32_t {
    DBPROCESS_ARGS_STACK = 1,      // argc, argv and envp as words on the stack
    DBPROCESS_ARGS_ARGC = 2,       // argc as one word on the stack
    DBPROCESS_ARGS_REGISTERS = 3,  // through set_arguments only
    DBPROCESS_ARGS_NONE = 4,       // the stack pointer is only aligned and set
};

struct dbprocess {
    dbprocess* next;         // the next (older) record of the table
    TCS_ID entity_id;        // the Thread entity; made on first GetProcessEntityId
    TCS_ID run_group_id;     // TCS_ID_INVALID: none
    uint32_t pid;
    uint32_t core_index;     // place in the server's core list, from 1
    dbprocess_status* status;  // owned
    DBP_Profile* profile;    // PC-sampling profile; owned
    char* program_name;      // the program file; owned (gen_ memory)
    // Changes whenever the program is ended, replaced or its core reset
    // (terminate, detach, a load, a reset): a download or load that sees it
    // change under it, from a request served inside one of its waits, stops.
    uint32_t program_serial;
    uint64_t entry_address;  // in address units
    uint64_t text_offset;    // added to code load addresses (units)
    uint64_t data_offset;    // added to writable sections' load addresses (units)
    uint64_t sda_base;
    uint64_t toc_base;   // second word of an entry point that is a function descriptor
    uint8_t byte_order;  // 0 little, 1 big, 255 not determined
    uint32_t cpu_type;   // packed (see SetProcessCpuType); DBPROCESS_UNSET: not set
    uint32_t cpu_major;  // 0: take the family from cpu_type
    uint32_t cpu_minor;
    uint32_t cpu_coproc;
    // Bytes per target address unit: addresses handed to memory requests
    // are in units, lengths in bytes.
    uint8_t address_unit;
    int16_t pc_reg;  // register numbers; -1 none
    int16_t sp_reg;
    int16_t pic_reg;
    int16_t pid_reg;
    dbprocess_arguments_fn set_arguments;  // null: none
    dbprocess_sp_fn set_sp;                // null: write sp_reg
    uint32_t arg_passing;                  // DBPROCESS_ARGS_...; DBPROCESS_UNSET before the set-up
    uint32_t stack_align;                  // bytes; DBPROCESS_UNSET: none defined
    uint64_t syscall_bp_address;  // the ".syscall" section; DBPROCESS_NO_ADDRESS: none
    uint64_t profile_address;     // the ".profile" section
    uint32_t profile_rate;
    uint64_t stack_address;     // from the ".stack" section; DBPROCESS_NO_ADDRESS: none
    uint64_t bootargs_address;  // in address units
    uint64_t bootargs_size;     // bytes; 0: none
    uint64_t dcz_start;         // the compressed-data section
    uint64_t dcz_end;
    dbswbp_table* swbp_table;
    uint32_t quiet_load;   // non-zero: no "Downloading" text and no progress lines
    uint8_t program_bits;  // 32 or 64 once a program is loaded
    uint32_t download_alignment;  // bytes, a power of two
    uint8_t in_syscall;
    uint32_t syscall_stage;  // 0 none, 2 handled here, 3 with the front end, 1 completed
    char* status_channel;    // binary-log channel of status changes; owned
    // The ".qmifcc" range the loader found (units; end past the last).
    uint64_t qmifcc_start;
    uint64_t qmifcc_end;
    dbprocess_property_fn set_property;  // null: the target takes no properties
};

// The CPU type as three words.
struct dbprocess_cpu_id {
    uint32_t major;
    uint32_t minor;
    uint32_t coproc;
};

// Zero-fills the record and gives every field its initial value (status,
// pid and core index stay 0 and null, quiet_load 0).
void InitProcessRecord(dbprocess* process);

// Whether the target is big-endian: any byte order but 0 (a process whose
// byte order is not determined counts as big-endian).
bool ProcessIsBigEndian(const dbprocess* process);
// Bytes per address unit, 1 when the field is 0.
uint32_t ProcessUnitSize(const dbprocess* process);
// Whether the program was ended, replaced or its core reset since its
// program serial was taken (a download's or load's start).
inline bool ProgramChangedSince(const dbprocess* process, uint32_t serial) {
    return process->program_serial != serial;
}

void SetProcessCpuType(dbprocess* process, const dbprocess_cpu_id& id);
uint32_t GetCpuMajorType(const dbprocess* process);
uint32_t GetCpuMinorType(const dbprocess* process);
uint32_t GetCpuCoprocType(const dbprocess* process);
