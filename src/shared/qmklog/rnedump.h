// Crash dumps: where the per-thread logs go when the program ends
// normally, fails an assertion or dies of a fatal signal, and the line
// that tells the user where to find them.
//
// With "QMK_RNE_DUMP_PATH" set, that directory (made absolute and
// exported again for child processes) receives every thread's log when
// the thread ends, the exiting thread's log at exit and the faulting
// thread's log on a fatal signal. Without it, a directory under the
// temporary directory is chosen and created only when an abort dump needs
// it. Dump directories are private to the user (rne_dir.h).
//
// RNEDump_Init runs once, on the start-up thread; the handlers run on the
// thread that faulted or failed and dump only that thread's log.
#pragma once

// Sets up the directories, the fatal-signal handlers and the exit dump;
// later calls do nothing.
void RNEDump_Init();
// Writes the calling thread's log into the dump directory and prints
// "Program "<name>" has <message>. RNE logs of this event are in <dir>"
// on standard error. *directory (when not NULL) receives the directory
// used (valid for the life of the process), or NULL when nothing was
// written. A NULL message means "encountered an error".
void RNEDump_DoOnAbortDump(const char** directory, const char* message);
// The exit-time dump (registered with atexit when a primary directory
// exists).
void RNEDump_DumpIfEnabled();
// The fatal-signal handler: dumps with the message "aborted" and ends the
// process with exit code 1 without running exit handlers.
void RNEDump_OnSignal(int signal_number);
// The handler of an exception that nothing caught (std::terminate): dumps
// with the message "caught an unhandled signal" and ends the process with
// exit code 1.
[[noreturn]] void RNEDump_OnUnhandledException();
void RNEDump_InstallHandlers();
// Called right after an abort dump was written, before the message.
void RNEDump_AfterDumpHook();

// The directory in use: the primary one, else the fallback name, else NULL.
const char* RNEDump_Directory();
