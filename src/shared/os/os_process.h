// Child processes: starting from an argument vector, waiting with a time
// limit, signals, and the pipe helpers that feed and drain a child.
//
// A child is started with posix_spawn: never through a shell, with its
// working directory changed in the child only and the parent's
// descriptors (all close-on-exec) left behind except the three standard
// ones it is given. Every call retries on EINTR; a failure answers -1 with
// errno kept and the call recorded for os_last_call. Any thread may call
// these; a pid is waited for by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_spawn_request {
    // The program: searched in PATH when it holds no '/'.
    const char* program = nullptr;
    // NULL-terminated; argv[0] is what the child sees as its name.
    const char* const* argv = nullptr;
    // NULL-terminated "NAME=value" entries; NULL inherits the parent's.
    const char* const* env = nullptr;
    // Changed to in the child before the program runs; NULL keeps the
    // parent's directory.
    const char* working_dir = nullptr;
    // Descriptors that become the child's 0, 1 and 2; -1 inherits the
    // parent's. stdout_fd and stderr_fd may be the same descriptor.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the child and stores its process id.
int os_proc_spawn(const os_spawn_request* request, int32_t* pid);
// The calling process's environment, NULL-terminated (not a copy).
const char* const* os_proc_environ();

// A descriptor that becomes readable when the child ends (a pidfd,
// close-on-exec; close with os_close), or -1 where the system has none.
int os_proc_pidfd(int32_t pid);
// Waits up to timeout_ms (< 0: without limit) for the child to end.
// Answers 1 when it has ended, with its raw wait status in *raw_status
// (may be NULL), 0 when it still runs, -1 on failure (ECHILD: not a child
// of this process, or already reaped). With reap the ended child is
// collected; without, it stays waitable (its pid is not reused).
int os_proc_wait(int32_t pid, int32_t timeout_ms, int* raw_status, bool reap);
// Decodes a raw wait status: the exit code, or 128 plus the signal
// number for a child ended by a signal (*signalled set).
int os_proc_exit_code(int raw_status, bool* signalled);
// SIGKILL to the process.
int os_proc_kill(int32_t pid);
// The signal (SIGTERM, SIGINT, ...) to the process.
int os_proc_signal(int32_t pid, int signal_number);
// 1 when a process with this id exists (signal 0 reaches it or is refused
// for lack of permission), 0 when not, -1 for an id that is not positive.
int os_proc_exists(int32_t pid);
// The id of a tracer attached to this process, 0 for none.
int32_t os_proc_tracer();
// Lets the given process attach to this one as a debugger, where the
// system restricts attaching to ancestors; 0 also where nothing is needed.
int os_proc_allow_tracer(int32_t pid);

// One write that never raises SIGPIPE: a reader that has gone away gives
// -1 with EPIPE. A non-blocking descriptor that is full gives -1 with
// EAGAIN.
int64_t os_pipe_write(int fd, const void* data, size_t size);
// Opens a file for a child's output, write-only: created when missing
// (mode 0644 before the umask), close-on-exec, never following a final
// symbolic link; emptied first unless append is set.
int os_open_output(const char* path, bool append);
// 1 when path names a regular file that this process may execute.
int os_proc_executable(const char* path);
