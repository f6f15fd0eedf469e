/*
 * Forwards the script services to free functions and globals of the server core, turning their
 * results into the plain values the interface wants. The object has no members, so what a script
 * changes is seen at once by other users of the same server state.
 */
#include "dbserv/dbcore/server_script_services.h"

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"

void ServerScriptServices::print_output(const char* text) { dbserv_print_output(text); }

int32_t ServerScriptServices::set_output_suppressed(int32_t suppressed) {
    return dbserv_set_output_suppressed(suppressed != 0) ? 1 : 0;
}

// Takes the head of the process list; 0 stands for an empty list.
uint32_t ServerScriptServices::first_process_pid() {
    const dbprocess* first = GetProcessList();
    return first ? first->pid : 0;
}

bool ServerScriptServices::process_exists(uint32_t pid) { return FindProcessByPid(pid) != nullptr; }

// Without a server object the answer is false and nothing is polled.
bool ServerScriptServices::poll_server() { return g_dbserv && g_dbserv->poll(); }

void ServerScriptServices::notify_regs_changed(uint32_t) { dbserv_notify_regs_changed(); }

// True means only that the question was put; the outcome has to be read from reply.
bool ServerScriptServices::host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) {
    dbserv_host_query(reply, pid, request);
    return true;
}

void ServerScriptServices::free_query_value(QUERY_VALUE* value) { dbserv_free_query_value(value); }

uint32_t ServerScriptServices::host_get_exp_val(const char* expression, uint32_t* value) {
    return dbserv_host_get_exp_val(expression, value);
}

int32_t ServerScriptServices::lookup_switch(const char* text) { return LookupSwitch(text); }
bool ServerScriptServices::switch_on(int32_t number) { return DebugSwitchOn(number); }

// A number outside 0 to DEBUG_SWITCH_COUNT - 1 is dropped silently, which keeps the write inside
// the table.
void ServerScriptServices::set_switch(int32_t number, bool on) {
    if (number >= 0 && number < DEBUG_SWITCH_COUNT) g_debug_switches[number] = on ? 1 : 0;
}

uint32_t ServerScriptServices::debug_level() { return GetDebugLevel(); }
void ServerScriptServices::set_debug_level(uint32_t level) { g_server_settings.debug_level = level; }
uint32_t ServerScriptServices::download_flags() { return GetDownloadFlags(); }
void ServerScriptServices::set_download_flags(uint32_t flags) { SetDownloadFlags(flags); }
void ServerScriptServices::set_setup_script(const char* path) { SetSetupScript(path); }
const char* ServerScriptServices::setup_script() { return GetSetupScript(); }
