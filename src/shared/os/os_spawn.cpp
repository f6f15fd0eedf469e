/*
 * Runs a child process whose output the caller reads from a pipe, and ends or reaps it by process
 * id. A child is started first, may then be killed, and has to be waited for in either case, since
 * killing does not reap it.
 */
#include "shared/os/os_spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "shared/os/os_io.h"
#include "shared/os/os_time.h"

extern char** environ;

namespace {

int fail(const char* call) {
    os_note_failure(call);
    return -1;
}

}  // namespace

// The parent's copy of the write end is closed whether or not the start worked; left open, it
// would keep the reader from ever seeing end of file.
int os_spawn_piped(const char* const* argv, int32_t* pid, int* stdout_fd) {
    if (!argv || !argv[0] || !pid || !stdout_fd) {
        errno = EINVAL;
        return fail("posix_spawn");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t child = 0;
    int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // posix_spawn returns its error number instead of setting errno.
        errno = rc;
        return fail("posix_spawn");
    }
    *pid = static_cast<int32_t>(child);
    *stdout_fd = fds[0];
    return 0;
}

// Zero and negative ids are refused because kill would take them as process groups.
int os_spawn_kill(int32_t pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        if (pid <= 0) errno = EINVAL;
        return fail("kill");
    }
    return 0;
}

int os_spawn_wait(int32_t pid, int32_t timeout_ms, int* exit_code) {
    int64_t deadline = os_monotonic_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int status = 0;
        // Without a limit waitpid itself blocks; otherwise it polls about every 2 ms, and at least
        // once even with a timeout of 0.
        pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, timeout_ms < 0 ? 0 : WNOHANG);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail("waitpid");
        }
        if (rc == static_cast<pid_t>(pid)) {
            // A child ended by SIGKILL (9) gives 137.
            if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return 1;
        }
        if (os_monotonic_ms() >= deadline) return 0;
        timespec pause{0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}
