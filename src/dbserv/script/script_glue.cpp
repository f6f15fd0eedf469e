/*
 * Keeps the server's single interpreter context, feeds lines into it and routes its text out.
 * ExecuteScriptLine sets everything up on first use, runs the line, sends a register notification
 * that became due and writes error text back through the context. Text written to the context
 * comes back through the output hook to ScriptPrint, which picks the print hook or the services
 * object. ScriptOutputf and the pid warning go straight to the services object, so a print hook
 * does not see them. A services object must be installed before output or lines arrive.
 */
#include "dbserv/script/script_glue.h"

#include <cstdarg>

#include "dbserv/download/download.h"
#include "dbserv/script/script_internal.h"
#include "dbserv/script/script_services.h"
#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

dbs_context* g_context = nullptr;
bool g_initialised = false;
bool g_register_builtins = true;
uint32_t g_script_pid = 0;
// Owned: the request layer frees its program name when a load fails or the
// program ends, yet a later "script" command still looks beside it.
char* g_program_path = nullptr;
bool g_echo = false;
void (*g_print_hook)(const char* text) = nullptr;

void context_output(void*, const char* text) { ScriptPrint(text); }

int32_t suppress_output(int32_t suppressed) { return GetScriptServices().set_output_suppressed(suppressed); }

void write_through_context(const char* text) { dbs_write(NewServerScriptContext()->output_arg, text); }

}  // namespace

dbs_context* GetScriptContext() { return g_context; }
dbs_context* GetServerScriptContext() { return g_context; }

// An existing context is reused despite the name. The hooks are set on each call, so output works
// again even if they were cleared in between.
dbs_context* NewServerScriptContext() {
    dbs_output_hook = context_output;
    dbs_output_suppress_hook = suppress_output;
    if (!g_context) g_context = dbs_context_create(nullptr);
    return g_context;
}

// Has an effect only before InitScriptCommands runs; commands already registered stay.
void DisableBuiltinScriptCommands() { g_register_builtins = false; }

void InitScriptCommands() {
    NewServerScriptContext();
    dbs_set_case_sensitive_names(false);
    if (g_register_builtins) RegisterBuiltinScriptCommands();
    dbs_set_print_newline(true);
    g_initialised = true;
}

int32_t ExecuteScriptLine(const char* line, dbs_value* result) {
    if (!g_initialised) InitScriptCommands();
    dbs_context* context = g_context;
    // A line run from inside another line (a script file, nofail) must
    // not lose the notification the outer line still owes.
    int32_t outer_state = context->regs_changed;
    // State 1 means a line is running, 2 that it changed registers, 0 that no line runs. If an
    // outer line at 2 runs an inner one, 2 is saved, the inner line starts at 1 and settles its
    // own change, then 2 returns and the outer line still notifies.
    context->regs_changed = 1;
    int32_t rc = dbs_execute_line(context, line, result);
    if (context->regs_changed == 2) GetScriptServices().notify_regs_changed(GetScriptPid());
    context->regs_changed = outer_state;
    // An unrecognized command is returned without any error text and without dropping a block,
    // which leaves the report to the caller.
    if (rc == DBS_OK || rc == DBS_ERR_UNRECOGNIZED_COMMAND) return rc;
    dbs_write(context->output_arg, "Error: ");
    dbs_write(context->output_arg, dbs_error_text(rc));
    dbs_write(context->output_arg, "\n");
    dbs_discard_blocks(context);
    return rc;
}

// Several changes within one line lead to a single notification, because state 2 needs no further
// action. Without a context the state counts as 0 and the notice goes out at once.
void NoteRegistersChanged(uint32_t pid) {
    int32_t state = g_context ? g_context->regs_changed : 0;
    if (state == 1) {
        g_context->regs_changed = 2;
    } else if (state == 0) {
        GetScriptServices().notify_regs_changed(pid);
    }
}

void ScriptPrint(const char* text) {
    if (g_print_hook) {
        g_print_hook(text);
    } else {
        GetScriptServices().print_output(text);
    }
}

void SetScriptPrintHook(void (*hook)(const char* text)) { g_print_hook = hook; }

int32_t ScriptMessage(const char* text) {
    write_through_context(text);
    return 0;
}

// The 0 lets a simple command handler return this call directly as its failure, as cmd_script
// does.
int32_t ScriptExtraText(const char* text) {
    dbs_printf(NewServerScriptContext()->output_arg, "Extra text '%.45s' after command\n", text ? text : "");
    return 0;
}

int32_t ScriptExtraTextFail(const char* text) {
    ScriptExtraText(text);
    return 1;
}

void ScriptOutputf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    GenOwned text(gen_vstrprintf(format, args));
    va_end(args);
    if (text) GetScriptServices().print_output(text.get());
}

uint32_t GetScriptPid() {
    if (g_script_pid != 0) return g_script_pid;
    if (uint32_t pid = GetScriptServices().first_process_pid()) return pid;
    GetScriptServices().print_output("Warning: The active pid must be set\nwith the pid command.\n");
    return 0;
}

uint32_t SetScriptPid(uint32_t pid) {
    uint32_t previous = g_script_pid;
    g_script_pid = pid;
    return previous;
}

void SetScriptProgramPath(const char* path) {
    // The copy is made before the old text is replaced, so path may even be the pointer that
    // GetScriptProgramPath returned.
    gen_replace_owned(&g_program_path, path ? gen_strdup(path) : nullptr);
}
const char* GetScriptProgramPath() { return g_program_path; }
bool GetScriptEcho() { return g_echo; }
void SetScriptEcho(bool on) { g_echo = on; }

void ResetScriptGlue() {
    if (g_context) dbs_context_destroy(g_context);
    g_context = nullptr;
    // Makes the next line run the full set-up again, which it needs because the registry is
    // emptied below.
    g_initialised = false;
    g_register_builtins = true;
    g_script_pid = 0;
    SetScriptProgramPath(nullptr);
    g_echo = false;
    g_print_hook = nullptr;
    ResetSimpleCommands();
    ResetScriptFileState();
    ResetFileCommands();
    ResetGeneralCommands();
    SetDownloadAddressMask(~0ull, 0);
    dbs_registry_reset();
    dbs_set_print_newline(true);
    dbs_output_hook = nullptr;
    dbs_output_suppress_hook = nullptr;
}
