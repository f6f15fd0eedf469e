// The server's script glue: the one interpreter context of the server,
// its output, the entry point that runs a line and reports its error, the
// table of simple commands, script files and the setup script, the pid
// that script commands act on, and the server's general script commands
// (registered on the first script line).
//
// Every line the server runs goes through ExecuteScriptLine: lines from
// the front end, from script files and the setup script, and lines that
// other commands run. Output of every context goes to ScriptPrint, which
// forwards to the print hook or the server's command output. All state is
// process-wide and belongs to the main thread. Texts returned as "new"
// come from gen_calloc_hook and belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/dbscript/dbs_if.h"

// --- The server context.
// The server context, or null before it exists.
dbs_context* GetScriptContext();
dbs_context* GetServerScriptContext();
// Creates the server context (when missing) and points the interpreter's
// output and suppression hooks at the server.
dbs_context* NewServerScriptContext();
// First-use set-up: the context, lower-cased names, the built-in commands
// (unless disabled), print ending with a newline.
void InitScriptCommands();
// Keeps InitScriptCommands from registering the built-in commands.
void DisableBuiltinScriptCommands();
// The built-in commands with their help groups and topics.
void RegisterBuiltinScriptCommands();

// Runs one line in the server context; the script error code. Codes other
// than 0 and 8 are reported as "Error: <text>" and drop a block being
// recorded. The registers-changed notification of the line is sent here.
int32_t ExecuteScriptLine(const char* line, dbs_value* result);
// Registers of pid changed: sent after the running line, or at once
// outside a line.
void NoteRegistersChanged(uint32_t pid);

// --- Output.
// The output routine of every context.
void ScriptPrint(const char* text);
// Replaces every context's output (null: the server's command output).
void SetScriptPrintHook(void (*hook)(const char* text));
// Writes text through the server context; 0.
int32_t ScriptMessage(const char* text);
// "Extra text '%.45s' after command\n" through the server context;
// ScriptExtraText answers 0, ScriptExtraTextFail 1.
int32_t ScriptExtraText(const char* text);
int32_t ScriptExtraTextFail(const char* text);
// Formats with the library's printf engine and prints through the
// server's command output.
void ScriptOutputf(const char* format, ...);

// --- Pid, program path, flags.
// The script pid; else the first process's pid; else a warning and 0.
uint32_t GetScriptPid();
// Answers the previous script pid.
uint32_t SetScriptPid(uint32_t pid);
// The path of the program being downloaded; the script layer keeps its own
// copy, so the caller may free the text at once.
void SetScriptProgramPath(const char* path);
const char* GetScriptProgramPath();
bool IsScriptFileRunning();
bool GetScriptEcho();
void SetScriptEcho(bool on);

// --- Script files.
// Runs the named file line by line (the rest of a command line); 1 for
// success, 0 for failure.
int32_t cmd_script(const char* file_name);
// Runs the setup script when one is set; 1 when there is none or it ran
// to its end, else 0.
int32_t RunSetupScript();

// --- Simple commands: the handler gets the rest of the command line (null
// when there is none) and answers 1 for success.
using SimpleCommandHandler = int32_t (*)(const char* rest);
struct SimpleCommand {
    char* name;  // lower-cased copy
    SimpleCommandHandler handler;
    SimpleCommand* next;
};
// The first registration of a name wins.
void RegisterSimpleCommand(const char* name, const char* description, const char* details, const char* help_group,
                           SimpleCommandHandler handler);
// Lower-cases name in place.
void UnregisterSimpleCommand(char* name);

// One row of a command table: a simple command when simple is set, else a
// direct one; a row with neither is left out.
struct ScriptCommandRow {
    const char* name;
    const char* group;
    const char* description;  // the usage line
    const char* details;
    SimpleCommandHandler simple;
    dbs_command_fn direct;
};
void RegisterScriptCommands(const ScriptCommandRow* rows, size_t count);
int32_t SimpleCommandTrampoline(dbs_context* context, dbs_value* result, dbs_arg_list* args);
// New: the words after the command name joined with single blanks.
char* JoinArgs(const dbs_arg_list* args);

// Puts every state of the glue back to its start: destroys the server
// context, forgets the simple commands and the interpreter's registry,
// clears the pid, flags, print hook and the interpreter hooks. For tests
// and fuzzing.
void ResetScriptGlue();
