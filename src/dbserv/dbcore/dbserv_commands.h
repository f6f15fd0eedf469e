// The server's own script commands on the current core: the debug log,
// system-call servicing, download alignment, the core list and the
// current core, output suppression and the zero-PIC rule; and "steps",
// which connection time adds for cores of CPU family 4.
//
// Start-up registers the table in its order, before the script library's
// built-in commands, so these names win. Addresses and values are evaluated by the front end through the
// script services; memory goes through the request layer's checked path.
// Commands that act on a core fail without a message when the server has
// no current core. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbserv/script/script_glue.h"

inline constexpr size_t DBSERV_SERVER_COMMAND_COUNT = 15;
extern const ScriptCommandRow dbserv_server_commands[DBSERV_SERVER_COMMAND_COUNT];
extern const ScriptCommandRow dbserv_steps_command;

// Registers every row of dbserv_server_commands.
void RegisterServerCommands();

// Simple commands: the rest of the line (null when empty); 1 success.
int32_t dbserv_cmd_log(const char* rest);
int32_t dbserv_cmd_syscalls(const char* rest);
int32_t dbserv_cmd_download_alignment(const char* rest);
int32_t dbserv_cmd_corelist(const char* rest);
int32_t dbserv_cmd_core(const char* rest);
int32_t dbserv_cmd_rst(const char* rest);
int32_t dbserv_cmd_memtest(const char* rest);
int32_t dbserv_cmd_bpstep(const char* rest);
int32_t dbserv_cmd_stepint(const char* rest);
int32_t dbserv_cmd_blockfill(const char* rest);
int32_t dbserv_cmd_just_did_rom_to_ram_copy(const char* rest);
// Direct commands.
int32_t dbserv_cmd_quiet(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbserv_cmd_reg(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbserv_cmd_reggrp(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbserv_cmd_zeropic(dbs_context* context, dbs_value* result, dbs_arg_list* args);
