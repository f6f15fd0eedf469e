// The run-control script commands of a multi-core target, and the
// system-call breakpoint operations they share with freeze mode.
//
// Commands (help groups "system", and "target" for the last):
//   individual_run_control [on|off]   individual run control (irc.h)
//   syncrc [on|off]                   freeze mode (frc.h)
//   mc_copy_syscall_bp <from_core> [<to_cores>]
//   trigger_group [<core> ... | all | none] [-source <core> ...]
//   sync_run_control_supported
// Keywords match in any letter case. trigger_group takes and prints
// 0-based core IDs (core ID n is pid n + 1); mc_copy_syscall_bp takes pids
// (0: the current core). Output goes to the front end's console as
// command output. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbserv/script/script_glue.h"

class dbcpu;

// Start-up registers them once, before the server's other commands.
void register_run_control_commands();
inline constexpr size_t RUN_CONTROL_COMMAND_COUNT = 5;
extern const ScriptCommandRow run_control_commands[RUN_CONTROL_COMMAND_COUNT];

int32_t cmd_individual_run_control(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_syncrc(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_mc_copy_syscall_bp(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_trigger_group(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_sync_run_control_supported(dbs_context* context, dbs_value* result, dbs_arg_list* args);

// Gives each target core (in order) the source core's system-call
// breakpoint, skipping the source, cores without a process, running
// cores, cores with system-call servicing off and cores that refuse a
// copy. False when the source is missing or a copy failed (the others are
// still made); true at once when the source has no such breakpoint.
bool CopySyscallBp(dbcpu* source, const std::vector<dbcpu*>& targets);
// Removes the system-call breakpoint of every core that takes part in run
// control, halting a running core for the removal and letting it go on
// afterwards. Freeze mode's full shutdown calls it.
void RemoveAllSyscallBps();
