// The per-thread binary logs: the program's always-on flight recorder.
//
// Every thread that logs gets its own fixed-size ring buffer of small
// typed records (a channel name with a string, an integer, a float, a
// scope entry or exit, or an event), each stamped with the low half of
// the processor's time-stamp counter. Writing a record takes no lock and
// no allocation; a thread only ever writes its own log. The buffers become
// ".rne" files when a thread ends (with a dump directory set), when the
// crash-dump code asks for them, or on request. With "QMK_RNE_DUMP_PATH"
// set, each buffer lives directly in a mapped file in that directory, so
// that its content survives a crash of the process.
//
// Nothing here reports an error: a failure (no memory, no file, a record
// requested while the same thread is writing one) makes the record, log
// or file silently absent. Every record entry point leaves errno as the
// caller had it. Channel names must not be NULL (except where noted).
//
// Most of the program logs through the QMKLog_ layer (qmklog.h) rather
// than calling these directly.
#pragma once

#include <cstdarg>
#include <cstdint>

// A scope handle: the caller owns it (normally in static storage);
// entering and leaving the scope change its depth.
struct ORVEL_Scope {
    const char* name;
    int depth;
};

// A thread's handle on its log: the address of its control block plus 16
// (see orvel_block.h).
using ORVEL_Log = void*;

// Typed records. The Alt twins write the second code of each pair.
void ORVEL_LogString(const char* channel, const char* text);  // text may be NULL
void ORVEL_LogStringAlt(const char* channel, const char* text);
void ORVEL_LogInt(const char* channel, int32_t value);
void ORVEL_LogIntAlt(const char* channel, int32_t value);
void ORVEL_LogInt32(const char* channel, int32_t value);
void ORVEL_LogInt32Alt(const char* channel, int32_t value);
void ORVEL_LogFloat(const char* channel, float value);
void ORVEL_LogFloatAlt(const char* channel, float value);
void ORVEL_LogUInt64(const char* channel, uint64_t value);
void ORVEL_LogUInt64Alt(const char* channel, uint64_t value);
void ORVEL_LogInt64(const char* channel, int64_t value);
void ORVEL_LogInt64Alt(const char* channel, int64_t value);
void ORVEL_LogDouble(const char* channel, double value);
void ORVEL_LogDoubleAlt(const char* channel, double value);
// An event without a channel: code 20 when flag is non-zero, else 21.
void ORVEL_LogEventFlag(uint32_t value, int flag);

// Formatted text records, through the library's printf engine. A NULL
// format records "(null)"; the format "%s" records its argument as it is.
// The text is limited to 16,384 characters.
void ORVEL_Logf(const char* channel, const char* format, ...);
void ORVEL_LogfAlt(const char* channel, const char* format, ...);
void ORVEL_VLogf(const char* channel, const char* format, va_list args);
void ORVEL_VLogfAlt(const char* channel, const char* format, va_list args);

// Scopes: entering raises the depth and records it; leaving records the
// current depth and lowers it, and does nothing at depth 0. A NULL handle
// is ignored; a NULL message records none.
void ORVEL_EnterScope(ORVEL_Scope* scope, const char* message);
void ORVEL_EnterScopef(ORVEL_Scope* scope, const char* format, ...);
void ORVEL_VEnterScopef(ORVEL_Scope* scope, const char* format, va_list args);
void ORVEL_LeaveScope(ORVEL_Scope* scope);
void ORVEL_LeaveScopeMsg(ORVEL_Scope* scope, const char* message);
void ORVEL_LeaveScopef(ORVEL_Scope* scope, const char* format, ...);
void ORVEL_VLeaveScopef(ORVEL_Scope* scope, const char* format, va_list args);

// Call records carrying the caller's return address.
void ORVEL_FunctionEnter();
void ORVEL_FunctionExit();
void ORVEL_FunctionExitValue(uint32_t value);

// The calling thread's log, created on first use; NULL when none can be
// had. A log created here is returned with its busy flag clear.
ORVEL_Log ORVEL_GetThreadLog();
// Creates (or finds) the calling thread's log and returns it with its
// busy flag set (the caller is about to write a record), or NULL.
ORVEL_Log ORVEL_CreateThreadLog();
// Resizes the calling thread's buffer to size bytes, discarding its
// records, and makes size the default for logs created later. Sizes
// below ORVEL_MIN_LOG_SIZE are ignored.
void ORVEL_SetLogSize(uint32_t size);
// Remembers a copy of directory (NULL forgets it): every thread's log is
// written there when the thread ends.
void ORVEL_SetDumpDirectory(const char* directory);
// Writes the calling thread's log into directory; the other threads' logs
// are in their mapped files or are written when they end. Nothing
// happens when the calling thread has no log.
void ORVEL_DumpAllRNEFiles(const char* directory);
void ORVEL_WriteCurrentThreadLog(const char* directory);
// Writes log to "<directory>/<process id>_<thread id>.rne" (replacing
// an older file of that name, never through a symbolic link, mode 0600).
// A NULL directory means the per-user default dump directory
// (rne_default_directory). Only the log's own thread may call this.
void ORVEL_WriteRNEFile(const char* directory, ORVEL_Log log, int32_t process_id);
// Hands a shared library just loaded the logging context, when it
// exports the registration entry points.
void ORVEL_RegisterSharedLibrary(void* module);
// A heap scope handle with a copy of name and depth 0 (NULL for a NULL
// name); release it with ORVEL_DestroyScope.
ORVEL_Scope* ORVEL_CreateScope(const char* name);
void ORVEL_DestroyScope(ORVEL_Scope* scope);
