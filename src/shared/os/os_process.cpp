/*
 * Starts child processes with posix_spawn, waits for them, signals them and helps to feed their
 * pipes. A pid from os_proc_spawn goes to os_proc_wait, and the raw status that comes back goes to
 * os_proc_exit_code. Waiting rests on check_child, a look that does not block: os_proc_wait puts a
 * poll on a pidfd between two looks, or short sleeps where it gets no pidfd. The local fail
 * records a call's name and supplies the -1, so errno has to be set before it is called.
 */
#include "shared/os/os_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_time.h"

extern char** environ;

namespace {

int fail(const char* call) {
    os_note_failure(call);
    return -1;
}

// Owns the spawn attributes for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    // Runs on every way out of os_proc_spawn, so its early returns need no cleanup. A copy would
    // destroy the same attributes twice, which is why copying is deleted.
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One look at the child without blocking: 1 ended, 0 running, -1 error.
int check_child(int32_t pid, int* raw_status, bool reap) {
    for (;;) {
        if (reap) {
            int status = 0;
            pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail("waitpid");
            if (r == 0) return 0;
            if (raw_status) *raw_status = status;
            return 1;
        }
        // WNOWAIT leaves the ended child waitable, so a later call with reap can still collect it.
        // waitid also answers 0 when no child has ended yet; si_pid, cleared beforehand, tells the
        // two cases apart.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return fail("waitid");
        }
        if (info.si_pid == 0) return 0;
        // Exit code 3 becomes 0x300 and death by SIGKILL becomes 9, so os_proc_exit_code decodes
        // both paths alike.
        if (raw_status) {
            // The same encoding waitpid gives.
            if (info.si_code == CLD_EXITED) {
                *raw_status = (info.si_status & 0xff) << 8;
            } else {
                *raw_status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
            }
        }
        return 1;
    }
}

}  // namespace

int os_proc_spawn(const os_spawn_request* request, int32_t* pid) {
    if (!request || !request->program || !request->argv || !request->argv[0] || !pid) {
        errno = EINVAL;
        return fail("posix_spawn");
    }
    SpawnSetup setup;
    // The directory change runs in the child before the program is looked up: "./tool" with
    // working_dir "/srv/a" starts /srv/a/tool.
    if (request->working_dir && posix_spawn_file_actions_addchdir_np(&setup.actions, request->working_dir) != 0) {
        return fail("posix_spawn_file_actions_addchdir_np");
    }
    const int sources[3] = {request->stdin_fd, request->stdout_fd, request->stderr_fd};
    // The child carries out these copies in the order 0, 1, 2, so a later source sees the earlier
    // results: stdout_fd 7 with stderr_fd 1 sends both streams to 7.
    for (int target = 0; target < 3; ++target) {
        // dup2 clears close-on-exec on the child's copy only.
        if (sources[target] >= 0 && posix_spawn_file_actions_adddup2(&setup.actions, sources[target], target) != 0) {
            return fail("posix_spawn_file_actions_adddup2");
        }
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores or blocks (SIGPIPE above all).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char* const* argv = const_cast<char* const*>(request->argv);
    char* const* envp = request->env ? const_cast<char* const*>(request->env) : environ;
    pid_t child = 0;
    const bool search = std::strchr(request->program, '/') == nullptr;
    int rc = search ? ::posix_spawnp(&child, request->program, &setup.actions, &setup.attr, argv, envp)
                    : ::posix_spawn(&child, request->program, &setup.actions, &setup.attr, argv, envp);
    if (rc != 0) {
        // The posix_spawn family returns its error number instead of setting errno; it is copied
        // so that callers find it in the usual place.
        errno = rc;
        return fail(search ? "posix_spawnp" : "posix_spawn");
    }
    *pid = static_cast<int32_t>(child);
    return 0;
}

const char* const* os_proc_environ() { return const_cast<const char* const*>(environ); }

int os_proc_pidfd(int32_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
        // pidfd_open sets close-on-exec itself.
        return static_cast<int>(fd);
    }
#else
    (void)pid;
    errno = ENOSYS;
#endif
    return fail("pidfd_open");
}

int os_proc_wait(int32_t pid, int32_t timeout_ms, int* raw_status, bool reap) {
    // To waitpid, 0 and negative ids mean groups of children, so such a pid could collect some
    // unrelated child.
    if (pid <= 0) {
        errno = ECHILD;
        return fail("waitpid");
    }
    int r = check_child(pid, raw_status, reap);
    // A child that has already ended, an error, or a zero timeout is answered here without opening
    // a descriptor.
    if (r != 0 || timeout_ms == 0) return r;
    const int64_t deadline = os_monotonic_ms() + timeout_ms;
    int pidfd = os_proc_pidfd(pid);
    if (pidfd >= 0) {
        os_pollfd p{pidfd, OS_POLL_IN, 0};
        int pr = os_poll(&p, 1, timeout_ms);
        // os_close may change errno, so the poll's error is kept across it.
        int saved = errno;
        os_close(pidfd);
        if (pr < 0) {
            errno = saved;
            return -1;
        }
        // The poll only says that something happened or time ran out; this second look decides. It
        // gives 0 after a timeout and fetches the status, reaping if asked, after an exit.
        return check_child(pid, raw_status, reap);
    }
    // No process descriptors here: look every few milliseconds.
    for (;;) {
        int32_t step = 5;
        if (timeout_ms > 0) {
            // The last sleep is cut to the time left: with 12 ms the steps are about 5, 5 and 2. A
            // negative timeout skips this and loops until the child ends or a look fails.
            int64_t left = deadline - os_monotonic_ms();
            if (left <= 0) return 0;
            if (left < step) step = static_cast<int32_t>(left);
        }
        os_sleep_ms(step);
        r = check_child(pid, raw_status, reap);
        if (r != 0) return r;
    }
}

// Exit code 3 gives 3; SIGKILL gives 128 + 9 = 137. A child may also exit with 137 by itself, and
// only *signalled tells the two apart. A status that is neither gives -1.
int os_proc_exit_code(int raw_status, bool* signalled) {
    if (signalled) *signalled = false;
    if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
    if (WIFSIGNALED(raw_status)) {
        if (signalled) *signalled = true;
        return 128 + WTERMSIG(raw_status);
    }
    return -1;
}

int os_proc_kill(int32_t pid) { return os_proc_signal(pid, SIGKILL); }

int os_proc_signal(int32_t pid, int signal_number) {
    // kill takes 0 as the caller's process group and -1 as every process it may signal, so neither
    // may get through.
    if (pid <= 0) {
        errno = EINVAL;
        return fail("kill");
    }
    if (::kill(static_cast<pid_t>(pid), signal_number) != 0) return fail("kill");
    return 0;
}

int os_proc_exists(int32_t pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    // Signal 0 delivers nothing and only checks the target. An ended child that has not been
    // reaped still counts as existing.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}

int32_t os_proc_tracer() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    int64_t n = os_read(fd, text, sizeof text - 1);
    os_close(fd);
    if (n <= 0) return 0;
    // The read left one byte free for this terminator, which strstr and the digit loop rely on.
    text[n] = 0;
    const char* field = std::strstr(text, "TracerPid:");
    if (!field) return 0;
    // Steps over the 10 characters of "TracerPid:"; "TracerPid:\t1234" then yields 1234. An
    // unreadable file or absent field gives 0, the same answer as no tracer.
    field += 10;
    while (*field == ' ' || *field == '\t') ++field;
    int32_t pid = 0;
    while (*field >= '0' && *field <= '9') pid = pid * 10 + (*field++ - '0');
    return pid;
}

int os_proc_allow_tracer(int32_t pid) {
    if (::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0) == 0) return 0;
    // EINVAL: no restriction module in this kernel, so nothing to allow.
    return errno == EINVAL ? 0 : fail("prctl");
}

int64_t os_pipe_write(int fd, const void* data, size_t size) {
    // SIGPIPE is blocked for this thread during the write; one that the
    // write raised is taken off again, one that was pending before stays.
    sigset_t pipe_only;
    sigset_t old;
    sigset_t pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    // Must be read before the write: afterwards, a SIGPIPE from this write could not be told from
    // an older one.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int64_t n = os_write(fd, data, size);
    int saved = errno;
    // Takes the signal while it is still blocked; restoring the mask first would deliver it. The
    // zero timeout keeps this from waiting if none is pending.
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

int os_open_output(const char* path, bool append) {
    for (;;) {
        // With O_NOFOLLOW a final symbolic link makes open fail instead of emptying or extending
        // the link's target.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail("open");
    }
}

int os_proc_executable(const char* path) {
    struct stat st;
    // Directories can pass the X_OK test too, so the file type is checked first. stat follows
    // links, so a link to a program counts.
    if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return ::access(path, X_OK) == 0 ? 1 : 0;
}
