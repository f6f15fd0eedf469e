// The logging interface the rest of the program uses: each QMKLog_
// function is a plain call of its ORVEL_ counterpart (orvel.h), so that
// the core can change behind it. Any thread may log; each thread writes
// only its own log.
//
// qmklog_install_hooks connects the lower layers, which cannot call this
// library directly, to the logs: message lines (gen_log_string_hook),
// the assertion-time crash dump (gen_abort_dump_hook), loaded shared
// libraries and their loading scopes, the utility library's log forwarder
// (ut_log_sink), and the library start-up's two steps (the main thread's
// log and the crash-dump set-up). A program calls it once, on the main
// thread, before gen_init.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "shared/qmklog/orvel.h"

ORVEL_Log QMKLog_GetThreadLog();
void QMKLog_LogInt(const char* channel, int32_t value);
void QMKLog_LogInt32(const char* channel, int32_t value);
void QMKLog_LogUInt64(const char* channel, uint64_t value);
void QMKLog_LogInt64(const char* channel, int64_t value);
void QMKLog_LogFloat(const char* channel, float value);
void QMKLog_LogDouble(const char* channel, double value);
void QMKLog_LogString(const char* channel, const char* text);
void QMKLog_LogIntAlt(const char* channel, int32_t value);
void QMKLog_LogInt32Alt(const char* channel, int32_t value);
void QMKLog_LogFloatAlt(const char* channel, float value);
void QMKLog_LogUInt64Alt(const char* channel, uint64_t value);
void QMKLog_LogInt64Alt(const char* channel, int64_t value);
void QMKLog_LogDoubleAlt(const char* channel, double value);
void QMKLog_LogStringAlt(const char* channel, const char* text);
void QMKLog_LogEventFlag(uint32_t value, int flag);
void QMKLog_Logf(const char* channel, const char* format, ...);
void QMKLog_LogfAlt(const char* channel, const char* format, ...);
void QMKLog_VLogf(const char* channel, const char* format, va_list args);
void QMKLog_VLogfAlt(const char* channel, const char* format, va_list args);
void QMKLog_EnterScope(ORVEL_Scope* scope, const char* message);
void QMKLog_EnterScopef(ORVEL_Scope* scope, const char* format, ...);
void QMKLog_VEnterScopef(ORVEL_Scope* scope, const char* format, va_list args);
void QMKLog_LeaveScope(ORVEL_Scope* scope);
void QMKLog_LeaveScopeMsg(ORVEL_Scope* scope, const char* message);
void QMKLog_LeaveScopef(ORVEL_Scope* scope, const char* format, ...);
void QMKLog_VLeaveScopef(ORVEL_Scope* scope, const char* format, va_list args);
void QMKLog_RegisterSharedLibrary(void* module);
// Writes the calling thread's log into directory.
void QMKLog_WriteThreadLog(const char* directory);
void QMKLog_DumpAllRNEFiles(const char* directory);
void QMKLog_SetDumpDirectory(const char* directory);
void QMKLog_SetLogSize(uint32_t size);

void qmklog_install_hooks();
