// The running process and the host: process id and liveness, sleeping,
// priority and CPU-time limit, running a command and waiting for it,
// argument quoting, waiting for sockets, truncation, environment
// variables, hashed path keys, disk, memory and processor figures, the
// time in seconds, and argument files ("@@file") that carry an argument
// vector too long for a command line.
//
// Commands are run from an argument vector, never through a shell. New
// strings and vectors come from gen_calloc_hook and belong to the caller.
// Process-wide state (the time hook, the path key) belongs to the main
// thread.
#pragma once

#include <cstdint>

// A replaceable clock: seconds since 1970, also stored in *out when given.
using gen_time_fn = int64_t (*)(int64_t* out);
extern gen_time_fn gen_time_hook;
int64_t gen_time(int64_t* out);
int64_t gen_time_default(int64_t* out);

int gen_getpid();
// 1 when a process with this id exists (also one of another user).
int gen_process_alive(int pid);
int gen_sleep(int seconds);
void* gen_sleep_ms(int milliseconds);
int gen_yield();
int gen_set_low_priority(int flag);
void gen_set_cpu_time_limit(uint64_t seconds);

// Splits the command line into arguments (double quotes and backslashes
// as gen_quote_argument writes them), runs the first as the program and
// waits. Options: 'q' sends the child's standard streams to /dev/null.
// Answers the exit code, or -1 when the program could not be started.
int gen_run_command(const char* command_line, const char* options);
int gen_run_command_std(const char* command_line);
// The argument in double quotes, with backslashes and quotes escaped so
// that a command-line parser gives back the argument; "" stays "".
char* gen_quote_argument(const char* argument);
// Runs path in place of this program with argv as it is; returns only on
// failure (-1).
int gen_exec_quoted(const char* path, char* const* argv);
// Waits for one of the sockets to become readable; answers the
// milliseconds waited (the full time when nothing arrived).
int gen_wait_readable(int milliseconds, int count, const int* values);

int gen_truncate(const char* path, int length, int mode);
int gen_ftruncate(int fd, int length);
// The size as a 32-bit value; -1 when it cannot be examined (4 GiB and
// more cannot).
int gen_file_size(const char* path);
const char* gen_getenv_default(const char* name, const char* default_value);
const char* gen_getenv_nonempty(const char* name);
int gen_setenv(const char* name, const char* value);
int gen_is_mvfs_path(const char* path);

struct GenPathKey {
    int32_t h47;
    int32_t h53;
    int32_t h97;
};
// Hashes of the path's absolute form, in one process-wide record that the
// next call overwrites.
GenPathKey* gen_path_key(const char* path);
GenPathKey* gen_path_key2(const char* path);
GenPathKey* gen_path_key_copy(const GenPathKey* key);
int gen_path_key_equal(const GenPathKey* a, const GenPathKey* b);

int64_t gen_disk_free(const char* path);
int64_t gen_physical_memory();
int gen_processor_count();
// Version tests of another platform's system: always 0 here.
int gen_os_is_win98();
int gen_os_is_xp_or_later();
int gen_os_is_vista_or_later();
int gen_os_is_win8_or_later();

// Argument files: one argument per line, the first line "-remove_atatfile".
// Writes argv to a new private temporary file when its length reaches
// limit and makes argv {"@@" + name, NULL} (answering that entry);
// otherwise answers limit and leaves argv alone.
intptr_t gen_write_atatfile(char** argv, intptr_t limit);
// Replaces every "@@file" argument after the first by the file's lines.
char** gen_expand_atatfiles(char** argv, int argc, int* new_argc);
// The lines of path in place of vector[*index]; NULL when unreadable.
char** gen_read_atatfile(const char* path, char** vector, int* index, int* count);
