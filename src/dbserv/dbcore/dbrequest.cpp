/*
 * Helpers shared by the request layer: they resolve a pid to a core, query or halt that core, and
 * format text for the user. Process-wide variables hold the state between calls: the pending
 * connection text, the tick of the last timing line and the growable stack of saved cores. Most
 * helpers start from FindCoreByPid, which reads the server's core list, so they find nothing while
 * g_dbserv is null. Formatting goes through temporary owned strings, and a message that cannot be
 * allocated is dropped without a report to the caller of ServerError, ServerNotice or
 * ConsolePrint.
 */
#include "dbserv/dbcore/dbrequest.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/gen_asprintf.h"

bool g_keep_core = false;

namespace {

struct core_stack_entry {
    dbcpu* core;
    uint32_t pid;
};

// Entries borrow their core pointers: freeing the stack deletes no core, and an entry is usable
// just as long as its core exists.
core_stack_entry* g_core_stack = nullptr;
uint32_t g_core_stack_count = 0;
uint32_t g_core_stack_capacity = 0;

char* g_server_messages = nullptr;  // owned; null while empty
// Starts at 0, so the first timing line shows the whole tick count as its difference.
uint32_t g_previous_tick = 0;

// A missing process and a missing status record both read as StatNoProcess, so callers compare one
// value and need no null checks of their own.
int32_t process_status(const dbcpu* core) {
    return core->process && core->process->status ? core->process->status->status : StatNoProcess;
}

// The text with the server's name in front, as a user message; false when
// the text could not be made.
bool print_with_server_name(const char* format, va_list args) {
    GenOwned text(gen_vasprintf(format, args));
    if (!text) return false;
    const char* name = g_dbserv && g_dbserv->name ? g_dbserv->name : "";
    GenOwned line(gen_asprintf("%s: %s", name, text.get()));
    text.reset();
    if (!line) return false;
    dbserv_print_message(line.get());
    return true;
}

}  // namespace

dbcpu* FindCoreByPid(uint32_t pid) {
    if (!g_dbserv) return nullptr;
    // Pid 0 is settled before the search, so a process whose own pid is 0 cannot be found by it.
    if (pid == 0) return g_dbserv->current_core;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (core->process && core->process->pid == pid) return core;
    }
    return nullptr;
}

int32_t IsProcessRunning(uint32_t pid) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core && g_dbserv) core = g_dbserv->current_core;
    if (!core) return 0;
    return process_status(core) == StatRunning ? 1 : 0;
}

int32_t HaltCore(dbcpu* core) {
    if (!core) return 0;
    // Only the low byte of the answer counts. This test precedes the status check, so a core that
    // reports itself halted gives 1 whatever its recorded status says.
    if (core->is_halted() & 0xff) return 1;
    int32_t status = process_status(core);
    if (status == StatNoAccess || status == StatPowerOff) return 0;
    // Success rests on target_halt's answer; is_halted is not asked again afterwards.
    if (core->target_halt() != dberr_none) {
        ServerNotice("target ignored halt.  You may want to reset.");
        return 0;
    }
    return 1;
}

int32_t ReadArgumentRegister(uint32_t pid, int32_t n, infint* value) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !value || !core->architecture) return 0;
    return core->architecture->argument_register(n, value) == dberr_none ? 1 : 0;
}

uint64_t SignExtendAddress32(uint64_t address) {
    // The cast to 32 bits first drops the upper half, then the signed widening copies bit 31:
    // 0x80001000 becomes 0xFFFFFFFF80001000, while 0x100000010 becomes 0x10.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(address))));
}

bool RequestTimingOn() { return (GetDebugLevel() & DBREQ_TIMING_LINES) != 0; }

dberr AppendServerMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    GenOwned text(gen_vasprintf(format, args));
    va_end(args);
    if (!text) return dberr_no_memory;
    size_t old_length = g_server_messages ? std::strlen(g_server_messages) : 0;
    size_t length = std::strlen(text.get());
    // With "abc" pending and "de" appended, 3 + 2 + 1 = 6 bytes are requested; the copy starts at
    // offset 3, over the old terminator, and brings its own. The global pointer changes only after
    // the growth has succeeded.
    auto* grown = static_cast<char*>(gen_realloc_hook(g_server_messages, static_cast<int64_t>(old_length + length + 1)));
    if (!grown) return dberr_no_memory;
    std::memcpy(grown + old_length, text.get(), length + 1);
    g_server_messages = grown;
    return dberr_failure;
}

const char* GetServerMessages() { return g_server_messages; }

void SetServerMessages(const char* text) { gen_strreplace(&g_server_messages, text); }

dberr ServerError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_with_server_name(format, args);
    va_end(args);
    return dberr_failure;
}

int32_t ServerNotice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_with_server_name(format, args);
    va_end(args);
    return 0;
}

int32_t ConsolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    GenOwned text(gen_vasprintf(format, args));
    va_end(args);
    if (!text) return 0;
    // The previous setting is kept and put back after printing, so a caller that had suppressed
    // output finds it still suppressed.
    bool suppressed = dbserv_set_output_suppressed(false);
    dbserv_print_output(text.get());
    dbserv_set_output_suppressed(suppressed);
    return 0;
}

void DebugTimingLine(const char* text) {
    const uint32_t tick = HostTickCount(nullptr);
    char line[1000];
    // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFFB to 5 gives 10.
    // A line longer than 999 characters is cut.
    std::snprintf(line, sizeof line, "%s: %u (%u)", text ? text : "", tick, tick - g_previous_tick);
    g_previous_tick = tick;
    dbserv_print_message(line);
}

bool CreateCoreStack(uint32_t capacity) {
    // Entries of an earlier stack are discarded, even when the new allocation then fails.
    FreeCoreStack();
    if (capacity == 0) capacity = 1;
    g_core_stack = static_cast<core_stack_entry*>(gen_calloc_hook(capacity, sizeof(core_stack_entry)));
    if (!g_core_stack) return false;
    g_core_stack_capacity = capacity;
    return true;
}

void FreeCoreStack() {
    gen_free_and_clear(&g_core_stack);
    g_core_stack_count = 0;
    g_core_stack_capacity = 0;
}

dberr PushCurrentCore(dbcpu* core, uint32_t pid) {
    if (g_core_stack_count == g_core_stack_capacity) {
        // Capacity goes from 0 to 10 and then doubles. Doubling 0x80000000 wraps to 0, which the
        // next test catches before a smaller block could be requested.
        uint32_t capacity = g_core_stack_capacity ? g_core_stack_capacity * 2 : 10;
        if (capacity <= g_core_stack_capacity) return dberr_no_memory;
        auto* grown = static_cast<core_stack_entry*>(
            gen_realloc_hook(g_core_stack, static_cast<int64_t>(capacity * sizeof(core_stack_entry))));
        if (!grown) return dberr_no_memory;
        g_core_stack = grown;
        g_core_stack_capacity = capacity;
    }
    g_core_stack[g_core_stack_count++] = {core, pid};
    return dberr_none;
}

bool PopCurrentCore(dbcpu** core, uint32_t* pid) {
    if (g_core_stack_count == 0) return false;
    const core_stack_entry& top = g_core_stack[--g_core_stack_count];
    if (core) *core = top.core;
    if (pid) *pid = top.pid;
    return true;
}
