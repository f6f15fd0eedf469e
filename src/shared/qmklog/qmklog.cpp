/*
 * Passes the program's logging calls on to the ORVEL_ core and plugs that core into the hooks of
 * the lower layers. The forwarding functions keep no state; variadic ones turn their arguments
 * into a va_list and call the core's V variant. Layers that know a scope only by its text go
 * through a small per-thread table, which turns the text into the handle that the core's enter and
 * leave calls expect. Installing the hooks only stores function addresses, and records arise later
 * when those layers call them.
 */
#include "shared/qmklog/qmklog.h"

#include <cstring>

#include "shared/gen_init.h"
#include "shared/gen_shlib.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rnedump.h"

// A function cannot pass its "..." on, hence the va_list. The macro expands to several statements
// and relies on a parameter named format, so it must be the whole function body.
#define QMKLOG_FORWARD_VARIADIC(call) \
    va_list args;                     \
    va_start(args, format);           \
    call;                             \
    va_end(args)

ORVEL_Log QMKLog_GetThreadLog() { return ORVEL_GetThreadLog(); }
void QMKLog_LogInt(const char* channel, int32_t value) { ORVEL_LogInt(channel, value); }
void QMKLog_LogInt32(const char* channel, int32_t value) { ORVEL_LogInt32(channel, value); }
void QMKLog_LogUInt64(const char* channel, uint64_t value) { ORVEL_LogUInt64(channel, value); }
void QMKLog_LogInt64(const char* channel, int64_t value) { ORVEL_LogInt64(channel, value); }
void QMKLog_LogFloat(const char* channel, float value) { ORVEL_LogFloat(channel, value); }
void QMKLog_LogDouble(const char* channel, double value) { ORVEL_LogDouble(channel, value); }
void QMKLog_LogString(const char* channel, const char* text) { ORVEL_LogString(channel, text); }
void QMKLog_LogIntAlt(const char* channel, int32_t value) { ORVEL_LogIntAlt(channel, value); }
void QMKLog_LogInt32Alt(const char* channel, int32_t value) { ORVEL_LogInt32Alt(channel, value); }
void QMKLog_LogFloatAlt(const char* channel, float value) { ORVEL_LogFloatAlt(channel, value); }
void QMKLog_LogUInt64Alt(const char* channel, uint64_t value) { ORVEL_LogUInt64Alt(channel, value); }
void QMKLog_LogInt64Alt(const char* channel, int64_t value) { ORVEL_LogInt64Alt(channel, value); }
void QMKLog_LogDoubleAlt(const char* channel, double value) { ORVEL_LogDoubleAlt(channel, value); }
void QMKLog_LogStringAlt(const char* channel, const char* text) { ORVEL_LogStringAlt(channel, text); }
void QMKLog_LogEventFlag(uint32_t value, int flag) { ORVEL_LogEventFlag(value, flag); }
void QMKLog_Logf(const char* channel, const char* format, ...) {
    QMKLOG_FORWARD_VARIADIC(ORVEL_VLogf(channel, format, args));
}
void QMKLog_LogfAlt(const char* channel, const char* format, ...) {
    QMKLOG_FORWARD_VARIADIC(ORVEL_VLogfAlt(channel, format, args));
}
void QMKLog_VLogf(const char* channel, const char* format, va_list args) { ORVEL_VLogf(channel, format, args); }
void QMKLog_VLogfAlt(const char* channel, const char* format, va_list args) {
    ORVEL_VLogfAlt(channel, format, args);
}
void QMKLog_EnterScope(ORVEL_Scope* scope, const char* message) { ORVEL_EnterScope(scope, message); }
void QMKLog_EnterScopef(ORVEL_Scope* scope, const char* format, ...) {
    QMKLOG_FORWARD_VARIADIC(ORVEL_VEnterScopef(scope, format, args));
}
void QMKLog_VEnterScopef(ORVEL_Scope* scope, const char* format, va_list args) {
    ORVEL_VEnterScopef(scope, format, args);
}
void QMKLog_LeaveScope(ORVEL_Scope* scope) { ORVEL_LeaveScope(scope); }
void QMKLog_LeaveScopeMsg(ORVEL_Scope* scope, const char* message) { ORVEL_LeaveScopeMsg(scope, message); }
void QMKLog_LeaveScopef(ORVEL_Scope* scope, const char* format, ...) {
    QMKLOG_FORWARD_VARIADIC(ORVEL_VLeaveScopef(scope, format, args));
}
void QMKLog_VLeaveScopef(ORVEL_Scope* scope, const char* format, va_list args) {
    ORVEL_VLeaveScopef(scope, format, args);
}
void QMKLog_RegisterSharedLibrary(void* module) { ORVEL_RegisterSharedLibrary(module); }
void QMKLog_WriteThreadLog(const char* directory) { ORVEL_WriteCurrentThreadLog(directory); }
void QMKLog_DumpAllRNEFiles(const char* directory) { ORVEL_DumpAllRNEFiles(directory); }
void QMKLog_SetDumpDirectory(const char* directory) { ORVEL_SetDumpDirectory(directory); }
void QMKLog_SetLogSize(uint32_t size) { ORVEL_SetLogSize(size); }

namespace {

// The lower layers name their scopes by text; each thread keeps one
// handle per name (their depths are per thread). Names beyond the table
// share its last handle.
struct NamedScope {
    // A private copy, so the caller's string need not outlive the call. Thread-local storage
    // starts zeroed and at most 63 characters are copied, so the last byte stays NUL.
    char name[64];
    ORVEL_Scope scope;
};
constexpr int kNamedScopes = 8;
thread_local NamedScope t_scopes[kNamedScopes];

// Returns this thread's handle for name, claiming an entry on first use. Entries are not given
// back, and the pointer is valid only as long as the thread lives.
ORVEL_Scope* scope_named(const char* name) {
    if (!name) return nullptr;
    for (NamedScope& s : t_scopes) {
        // Entries fill from the front, so the first one without a name ends the search: no later
        // entry can match.
        if (!s.scope.name) {
            std::strncpy(s.name, name, sizeof s.name - 1);
            // Set last, as a non-null scope name marks the entry as taken; it points into the same
            // entry, which therefore must not be moved or copied.
            s.scope.name = s.name;
            return &s.scope;
        }
        if (std::strncmp(s.name, name, sizeof s.name - 1) == 0 || &s == &t_scopes[kNamedScopes - 1]) return &s.scope;
    }
    return nullptr;
}

// A NULL name gives a NULL handle, which ORVEL_EnterScope ignores.
void enter_named_scope(const char* name, const char* message) { ORVEL_EnterScope(scope_named(name), message); }
// Leaving a name that was not entered on this thread claims an entry, but its depth is 0, so
// nothing is recorded.
void leave_named_scope(const char* name) { ORVEL_LeaveScope(scope_named(name)); }

// The loader's scope: entered with a text, left with NULL.
void loader_scope(const char* text) {
    // Only NULL means leave; an empty text still enters. Each text needs one later NULL on the
    // same thread, or the depth stays raised.
    if (text) {
        enter_named_scope("Stack", text);
    } else {
        leave_named_scope("Stack");
    }
}

// Adapts the hook's two arguments: the program text is dropped and only the reason goes on to the
// dump.
void abort_dump(const char* /*program_text*/, const char* reason) { RNEDump_DoOnAbortDump(nullptr, reason); }

// Called for its effect on the calling thread; the returned log is not needed.
void create_thread_log() { ORVEL_GetThreadLog(); }

}  // namespace

void qmklog_install_hooks() {
    gen_log_string_hook = QMKLog_LogString;
    gen_abort_dump_hook = abort_dump;
    qmk_shlib_log_register_hook = QMKLog_RegisterSharedLibrary;
    qmk_shlib_scope_hook = loader_scope;
    // The order of the four functions matters. QMKLog_LogString and enter_named_scope have the
    // same signature, so swapping them would still compile and turn messages into scope entries.
    ut_log_sink = UTLogSink{QMKLog_LogString, QMKLog_LogUInt64, enter_named_scope, leave_named_scope};
    gen_init_thread_log_hook = create_thread_log;
    gen_init_dump_hook = RNEDump_Init;
}
