/*
 * Gives the optional service operations their fallback behaviour and holds the pointer to the
 * installed object. Most fallbacks just answer failure or "none"; output, suppression, the resume
 * flag, query release and direct_command do real work. direct_command runs its line through the
 * script glue, which in turn prints through whichever object is installed here. The settings are
 * pure virtual, so a derived class is needed in any case.
 */
#include "dbserv/script/script_services.h"

#include <cstdio>

#include "dbserv/script/script_glue.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

// Every operation behaves as if its part of the server were absent.

ScriptServices::~ScriptServices() = default;

void ScriptServices::print_output(const char* text) {
    if (suppressed_ || !text) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Handing back the old state lets callers nest: each restores what it found.
int32_t ScriptServices::set_output_suppressed(int32_t suppressed) {
    int32_t previous = suppressed_;
    suppressed_ = suppressed;
    return previous;
}

uint32_t ScriptServices::first_process_pid() { return 0; }
bool ScriptServices::process_exists(uint32_t) { return false; }
int32_t ScriptServices::check_status(uint32_t) { return StatNoProcess; }
bool ScriptServices::poll_server() { return false; }
void ScriptServices::notify_regs_changed(uint32_t) {}

int32_t ScriptServices::direct_command(uint32_t pid, const char* line) {
    bool switch_pid = pid != 0 && pid != 0xffffffffu;
    // With script pid 5 and a call for 7, SetScriptPid(7) answers 5, the line runs under 7, and 5
    // is put back whether or not the line failed.
    uint32_t previous = switch_pid ? SetScriptPid(pid) : 0;
    int32_t rc = ExecuteScriptLine(line, nullptr);
    if (switch_pid) SetScriptPid(previous);
    // The meaning flips here: the interpreter's 0 is success, while this method answers 1 for it.
    if (rc == 0) return 1;
    if (*line) ScriptOutputf("Command '%.100s' failed.\n", line);
    return 0;
}

int32_t ScriptServices::lookup_switch(const char*) { return -1; }
bool ScriptServices::switch_on(int32_t) { return false; }
void ScriptServices::set_switch(int32_t, bool) {}

int32_t ScriptServices::play_dead() { return 0; }

bool ScriptServices::host_query(QUERY_VALUE* reply, uint32_t, const QUERY_VALUE&) {
    *reply = QUERY_VALUE{};
    reply->opt = 5;
    return false;
}

void ScriptServices::free_query_value(QUERY_VALUE* value) {
    if (!value) return;
    gen_free_hook(value->iArgs);
    // The strings go before the array that holds them, and a null array skips the loop whatever
    // numStr says. Clearing the record afterwards keeps a second call from freeing them again.
    for (uint32_t i = 0; value->sArgs && i < value->numStr; ++i) gen_free_hook(value->sArgs[i]);
    gen_free_hook(value->sArgs);
    *value = QUERY_VALUE{};
}

uint32_t ScriptServices::host_get_exp_val(const char*, uint32_t*) { return 0; }

int32_t ScriptServices::set_breakpoint(uint32_t, int32_t, uint64_t) { return 0; }
int32_t ScriptServices::remove_breakpoint(uint32_t, int32_t, uint64_t) { return 0; }
int32_t ScriptServices::halt_process(uint32_t) { return 0; }

bool ScriptServices::set_resume_request(bool on) {
    bool previous = resume_request_;
    resume_request_ = on;
    return previous;
}

int32_t ScriptServices::resume_process(uint32_t, uint64_t) { return 0; }
// Answers a status code, not a success flag, hence StatFailure instead of 0.
int32_t ScriptServices::do_single_step(uint32_t) { return StatFailure; }
int32_t ScriptServices::read_register(uint32_t, uint16_t, uint32_t*) { return 0; }
int32_t ScriptServices::write_register(uint32_t, uint16_t, uint32_t) { return 0; }
int32_t ScriptServices::read_memory(uint32_t, int32_t, uint64_t, uint32_t, uint32_t*) { return 0; }
int32_t ScriptServices::write_memory(uint32_t, int32_t, uint64_t, uint32_t, uint32_t) { return 0; }

namespace {

ScriptServices* g_services = nullptr;

}  // namespace

ScriptServices& GetScriptServices() {
    GEN_CHECK(g_services != nullptr);
    return *g_services;
}

// Nothing is deleted: the caller owns both objects and can reinstall the returned one later.
ScriptServices* SetScriptServices(ScriptServices* services) {
    ScriptServices* previous = g_services;
    g_services = services;
    return previous;
}
