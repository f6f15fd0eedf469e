// The process and its host: program path, user, host and system names,
// environment, liveness of other processes, sleeping, priority and CPU
// limits, running a program and waiting for it, waiting for sockets,
// memory and processor counts, and private temporary files.
//
// Failures answer -1, 0 or NULL as each comment says, with errno kept and
// the failing call recorded (os_last_call). Any thread may call these
// apart from os_setenv and os_unsetenv, which change the process's
// environment and belong to the main thread.
#pragma once

#include <cstdint>

// The running program's file (/proc/self/exe) into buffer; NULL when it
// cannot be read or does not fit.
char* os_program_path(char* buffer, uint64_t size);
// The file of the loaded object (the program or a shared library) whose
// image holds address: its absolute path from the loader, or the
// program's file when the loader names it relatively (the program
// itself). NULL when no object holds address or the name does not fit.
char* os_module_path(const void* address, char* buffer, uint64_t size);
// The name of the effective user from the password database; NULL.
char* os_user_name(char* buffer, uint64_t size);
// The machine name; NULL.
char* os_host_name(char* buffer, uint64_t size);
// The canonical name that the resolver gives for name; NULL.
char* os_canonical_host_name(const char* name, char* buffer, uint64_t size);
// "sysname release" of the running kernel; NULL.
char* os_system_name(char* buffer, uint64_t size);

const char* os_getenv(const char* name);
int os_setenv(const char* name, const char* value);
int os_unsetenv(const char* name);

// 1 when a process with this id exists (also when it belongs to another
// user), else 0.
int os_process_alive(int32_t pid);
// The effective user id of a running process into *uid: 0, or -1 when no
// such process can be examined.
int os_process_uid(int32_t pid, uint32_t* uid);
// The processor time a process of this user has used so far (all its
// threads, user and system), in nanoseconds; -1 when it cannot be read.
int64_t os_process_cpu_ns(int32_t pid);
void os_sleep_ms(int64_t milliseconds);
void os_yield();
// Nice value 19 when low, else 0.
int os_set_low_priority(bool low);
// Limits the process's CPU time (seconds).
int os_set_cpu_limit(uint64_t seconds);

// Runs argv[0] (searched on PATH when it has no '/') with the argument
// vector argv, never through a shell, and waits for it. quiet connects
// its standard input, output and error to /dev/null. Answers the exit
// code, 128 + the signal number when a signal ended it, or -1 when it
// could not be started (exit code 127 from the child means the same).
int os_run_and_wait(char* const* argv, bool quiet);
// Replaces the process image; returns -1 only on failure.
int os_execv(const char* path, char* const* argv);

// Waits at most milliseconds for one of the descriptors to become
// readable (values of -1 are ignored; at most 64 are watched). Answers
// 1 readable, 0 timed out, -1 failed.
int os_wait_readable(int64_t milliseconds, int count, const int* values);

int64_t os_physical_memory();
int32_t os_processor_count();
// Has the C library's allocator keep freed memory for reuse (blocks of
// up to 32 MiB come from the heap, which keeps up to 64 MiB free at its
// top) instead of handing it back to the system at once: a program that
// moves a large block per request would otherwise take fresh pages, each
// faulted in and cleared by the kernel, for every request. Main thread,
// at start-up.
void os_keep_freed_memory();
// Seconds since 1970-01-01 UTC.
int64_t os_time_seconds();

// Creates a unique file from template (its last six characters "XXXXXX"
// are replaced), exclusively, without following links, mode 0600,
// close-on-exec; the descriptor or -1.
int os_make_temp_file(char* path_template);
