// Starting a helper program with its standard output on a pipe.
//
// Used to run stand-in peers next to the code that talks to them: the
// child gets the argument vector as it is (no shell), inherits standard
// input and standard error, and writes its standard output into a pipe
// whose read end the caller owns (close it with os_close). Answers 0 for
// success and -1 for failure with errno kept and the call recorded.
#pragma once

#include <cstdint>

// argv ends with NULL; argv[0] is the program's path. Stores the child's
// process id and the read end of its standard output.
int os_spawn_piped(const char* const* argv, int32_t* pid, int* stdout_fd);
// Sends SIGKILL to the child.
int os_spawn_kill(int32_t pid);
// Waits up to timeout_ms (< 0: without limit) for the child to end and
// reaps it: 1 ended (status in *exit_code: the exit code, or 128 plus
// the signal number), 0 still running, -1 error.
int os_spawn_wait(int32_t pid, int32_t timeout_ms, int* exit_code);
