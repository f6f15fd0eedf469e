// Helpers shared by the files of the script glue; not for other parts of
// the server. Main thread only.
#pragma once

#include <cstdint>

#include "shared/dbscript/dbs_if.h"

// Forget the state of one file of the glue (ResetScriptGlue).
void ResetSimpleCommands();
void ResetScriptFileState();
void ResetFileCommands();
void ResetGeneralCommands();

// A number with base prefix ("0x" hexadecimal, leading "0" octal, else
// decimal; a sign allowed). False when no digit was read; *end (may be
// null) is after the number.
bool ParsePrefixedNumber(const char* text, uint64_t* value, const char** end);
// A decimal number as the C library's atoi reads it: 0 when unreadable.
int32_t ParseDecimal(const char* text);
// The text after the first word and the blanks that follow it; null when
// nothing follows.
const char* RestAfterWord(const char* text);
// The first word of text as a new string ("" for null or blank text).
char* FirstWord(const char* text);

// Simple command handlers of the built-in commands.
int32_t cmd_amask(const char* rest);
int32_t cmd_switch(const char* rest);
int32_t cmd_getenv(const char* rest);
int32_t cmd_load(const char* rest);
int32_t cmd_noload(const char* rest);
int32_t cmd_nofail(const char* rest);
int32_t cmd_playdead(const char* rest);
int32_t cmd_sleep(const char* rest);
int32_t cmd_setup(const char* rest);

// Direct commands of the built-in commands.
int32_t cmd_debug(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_pid(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_echo(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_random(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_servername(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_open(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_close(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_fprint(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_fprintb(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_fread(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_freadb(dbs_context* context, dbs_value* result, dbs_arg_list* args);

// The target access commands.
int32_t cmd_status(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_addressof(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_break(const char* rest);
int32_t cmd_delbreak(const char* rest);
int32_t cmd_halt(const char* rest);
int32_t cmd_run(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_step(const char* rest);
int32_t cmd_rg(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_regnum(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t cmd_m(dbs_context* context, dbs_value* result, dbs_arg_list* args);
