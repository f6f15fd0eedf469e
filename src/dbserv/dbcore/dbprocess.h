// The process table: one dbprocess record per core, by which every
// request from the front end names the core it acts on.
//
// A record stands for one core as a debugged process: its pid, its target
// status with the statuses saved across a transient one, and what the
// loader and the per-family set-up record about the program. The table is
// process-wide, a list from the newest record to the oldest; the core
// list creates a record when it adds a core and frees it with the core.
// The server core reads and writes the fields directly. Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

struct dbswbp_table;

// The most records that exist at a time.
inline constexpr uint32_t DBPROCESS_MAX = 65536;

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
// argument and environment vectors, the stack pointer in and out.
using dbprocess_arguments_fn = int32_t (*)(dbprocess* process, int32_t argc, uint64_t argv_address,
                                           uint64_t env_address, uint64_t* stack_pointer);
// Sets the initial stack pointer.
using dbprocess_sp_fn = int32_t (*)(dbprocess* process, uint64_t address);

struct dbprocess {
    dbprocess* next;         // the next (older) record of the table
    TCS_ID entity_id;        // the Thread entity; made on first GetProcessEntityId
    TCS_ID run_group_id;     // TCS_ID_INVALID: none
    uint32_t pid;
    uint32_t core_index;     // place in the server's core list, from 1
    dbprocess_status* status;  // owned
    void* profile;           // PC-sampling profile; owned
    char* program_name;      // owned
    uint64_t entry_address;  // in address units
    uint64_t text_offset;
    uint64_t data_offset;
    uint64_t sda_base;
    uint64_t toc_base;
    uint8_t byte_order;  // 0 little, 1 big, 255 not determined
    uint32_t cpu_type;   // packed (see SetProcessCpuType); 0xffffffff not set
    uint32_t cpu_major;  // 0: take the family from cpu_type
    uint32_t cpu_minor;
    uint32_t cpu_coproc;
    uint8_t address_unit;  // bytes per target address unit
    int16_t pc_reg;        // register numbers; -1 none
    int16_t sp_reg;
    int16_t pic_reg;
    int16_t pid_reg;
    dbprocess_arguments_fn set_arguments;
    dbprocess_sp_fn set_sp;
    uint32_t arg_passing;
    uint32_t stack_align;          // bytes
    uint64_t syscall_bp_address;   // all ones: none
    uint64_t profile_address;
    uint32_t profile_rate;
    uint64_t stack_address;        // all ones: none
    uint64_t bootargs_address;     // in address units
    uint64_t bootargs_size;        // 0: none
    uint64_t dcz_start;
    uint64_t dcz_end;
    dbswbp_table* swbp_table;
    uint32_t quiet_load;
    uint8_t program_bits;  // 32 or 64 once a program is loaded
    uint32_t download_alignment;  // bytes
    uint8_t in_syscall;
    uint32_t syscall_stage;  // 0 none, 2 handled here, 3 with the front end, 1 completed
    char* status_channel;    // binary-log channel of status changes; owned
};

// The CPU type as three words.
struct dbprocess_cpu_id {
    uint32_t major;
    uint32_t minor;
    uint32_t coproc;
};

// Frees every record and starts the pid counter at 0 again.
void ClearProcessTable();
// A new record at the head of the table, or null when core_index has one
// already, when DBPROCESS_MAX records exist or memory runs out.
dbprocess* NewProcess(uint32_t core_index);
// Unlinks and frees a record of the table with everything it owns; null or
// a record that is not in the table is left alone.
void FreeProcess(dbprocess* process);
dbprocess* FindProcessByPid(uint32_t pid);
dbprocess* FindProcessByCoreIndex(uint32_t core_index);
// The newest record; walk on by next.
dbprocess* GetProcessList();
uint32_t ProcessCount();
// The process's Thread entity id, made from core_index on first use (and
// when it is still the Thread id of pid 0).
TCS_ID GetProcessEntityId(dbprocess* process);

// A status record with its initial values, or null. Release with
// gen_free_hook.
dbprocess_status* NewProcessStatus();
// Logs the status name on status_channel when set, then stores it.
void SetProcessStatus(dbprocess* process, int32_t status);
// Stores the status and classifies a StatExecBreak.
void StoreProcessStatus(dbprocess* process, int32_t status);
// The status the process returns to when the current one ends.
void SetPendingHaltKind(dbprocess* process, int32_t status);
// Ends a transient status: back to saved_status (reported as changed), and
// saved_status2 moves up.
void RestoreSavedStatus(dbprocess* process);

void SetProcessCpuType(dbprocess* process, const dbprocess_cpu_id& id);
uint32_t GetCpuMajorType(const dbprocess* process);
uint32_t GetCpuMinorType(const dbprocess* process);
uint32_t GetCpuCoprocType(const dbprocess* process);
