/*
 * Answers questions about the process, its user, host and machine, changes its environment,
 * priority and limits, and runs other programs. Text results go into the caller's buffer, mainly
 * through copy_out, and a text that does not fit gives NULL rather than a shortened copy;
 * os_getenv instead hands back a pointer into the environment. os_run_and_wait sees a child
 * through from start to exit status, while os_execv replaces the calling program itself.
 */
#include "shared/os/os_proc.h"

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include "shared/os/os_io.h"

extern char** environ;

namespace {

char* copy_out(const char* text, char* buffer, uint64_t size) {
    size_t n = std::strlen(text);
    // The terminator counts too: "abc" needs a size of at least 4. A buffer that is too small is
    // left untouched.
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(buffer, text, n + 1);
    return buffer;
}

}  // namespace

char* os_program_path(char* buffer, uint64_t size) {
    if (size == 0) return nullptr;
    ssize_t n = ::readlink("/proc/self/exe", buffer, size);
    // readlink does not terminate the text and cuts it silently, so a result that fills the whole
    // buffer counts as too long; it would also leave no room for the terminator.
    if (n < 0 || static_cast<uint64_t>(n) >= size) {
        if (n >= 0) errno = ENAMETOOLONG;
        os_note_failure("readlink");
        return nullptr;
    }
    buffer[n] = '\0';
    return buffer;
}

char* os_module_path(const void* address, char* buffer, uint64_t size) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) {
        // dladdr does not report its failures through errno, so a value is set here.
        errno = ENOENT;
        os_note_failure("dladdr");
        return nullptr;
    }
    // For the main program the loader may know only the name it was started by, which need not be
    // a full path; /proc gives the real one.
    if (info.dli_fname[0] != '/') return os_program_path(buffer, size);
    char* copy = copy_out(info.dli_fname, buffer, size);
    if (!copy) os_note_failure("dladdr");
    return copy;
}

char* os_user_name(char* buffer, uint64_t size) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char scratch[4096];
    int rc = ::getpwuid_r(::geteuid(), &entry, scratch, sizeof scratch, &found);
    if (rc != 0 || !found || !found->pw_name) {
        // getpwuid_r returns its error number instead of setting errno. A user without an entry
        // gives 0 with found left null.
        if (rc != 0) errno = rc;
        os_note_failure("getpwuid_r");
        return nullptr;
    }
    // pw_name points into scratch, which ends with this function, so the name must be copied out.
    return copy_out(found->pw_name, buffer, size);
}

char* os_host_name(char* buffer, uint64_t size) {
    char name[256] = {};
    // The last byte is held back and already zero, so the name is terminated whatever gethostname
    // writes.
    if (::gethostname(name, sizeof name - 1) != 0) {
        os_note_failure("gethostname");
        return nullptr;
    }
    return copy_out(name, buffer, size);
}

char* os_canonical_host_name(const char* name, char* buffer, uint64_t size) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) {
        os_note_failure("getaddrinfo");
        return nullptr;
    }
    char* answer = nullptr;
    // Only the first result carries the canonical name. It lives in the list, so it is copied
    // before the list is freed.
    if (result->ai_canonname) answer = copy_out(result->ai_canonname, buffer, size);
    ::freeaddrinfo(result);
    return answer;
}

char* os_system_name(char* buffer, uint64_t size) {
    struct utsname info {};
    if (::uname(&info) != 0) {
        os_note_failure("uname");
        return nullptr;
    }
    // Both array sizes already include a terminator, so the space and the final terminator fit
    // with room to spare.
    char text[sizeof info.sysname + sizeof info.release + 2];
    std::strcpy(text, info.sysname);
    std::strcat(text, " ");
    std::strcat(text, info.release);
    return copy_out(text, buffer, size);
}

const char* os_getenv(const char* name) { return ::getenv(name); }

int os_setenv(const char* name, const char* value) {
    // The 1 replaces an existing value; a null value stores an empty string and does not remove
    // the variable.
    if (::setenv(name, value ? value : "", 1) == 0) return 0;
    os_note_failure("setenv");
    return -1;
}

int os_unsetenv(const char* name) {
    if (::unsetenv(name) == 0) return 0;
    os_note_failure("unsetenv");
    return -1;
}

int os_process_alive(int32_t pid) {
    // To kill, 0 and negative numbers mean process groups, so they are ruled out first. Signal 0
    // only checks and delivers nothing; a child that has ended but was not waited for still counts
    // as alive.
    if (pid <= 0) return 0;
    if (::kill(pid, 0) == 0) return 1;
    // EPERM: the process exists but belongs to someone else.
    return errno == EPERM ? 1 : 0;
}

int64_t os_process_cpu_ns(int32_t pid) {
    clockid_t clock;
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0) return -1;
    struct timespec t {};
    if (::clock_gettime(clock, &t) != 0) return -1;
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int os_process_uid(int32_t pid, uint32_t* uid) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    // The process's directory in /proc belongs to its effective user.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    // A null uid is allowed and turns the call into a check that the process exists.
    if (uid) *uid = st.st_uid;
    return 0;
}

void os_sleep_ms(int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    struct timespec left {};
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = (milliseconds % 1000) * 1000000;
    // The same record is request and remainder, so after a signal the sleep goes on with the time
    // left. 1500 ms starts as 1 s and 500000000 ns.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void os_yield() { ::sched_yield(); }

int os_set_low_priority(bool low) {
    // Raising the priority back from 19 to 0 can be refused to an unprivileged process, so passing
    // false may fail where true worked.
    if (::setpriority(PRIO_PROCESS, 0, low ? 19 : 0) == 0) return 0;
    os_note_failure("setpriority");
    return -1;
}

int os_set_cpu_limit(uint64_t seconds) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CPU, &limit) != 0) {
        os_note_failure("getrlimit");
        return -1;
    }
    limit.rlim_cur = seconds;
    // A soft limit above the hard one would be rejected: asking for 100 under a hard limit of 60
    // sets 60.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_CPU, &limit) != 0) {
        os_note_failure("setrlimit");
        return -1;
    }
    return 0;
}

int os_run_and_wait(char* const* argv, bool quiet) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // In the child, standard input reads as empty and both output streams are discarded; the
        // caller's own descriptors are not touched.
        for (int fd = 0; fd < 3; ++fd) {
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns the error number instead of setting errno.
        errno = rc;
        os_note_failure("posix_spawnp");
        return -1;
    }
    int status = 0;
    for (;;) {
        // Waiting for this pid alone leaves the caller's other children to be collected elsewhere.
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) {
            os_note_failure("waitpid");
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by signal 9 gives 137, the same as one that
    // exits with 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int os_execv(const char* path, char* const* argv) {
    ::execv(path, argv);
    os_note_failure("execv");
    return -1;
}

int os_wait_readable(int64_t milliseconds, int count, const int* values) {
    fd_set read_set;
    FD_ZERO(&read_set);
    int largest = -1;
    int watched = 0;
    for (int i = 0; i < count && watched < 64; ++i) {
        // FD_SET outside 0 to FD_SETSIZE - 1 would write past the set. Skipped values do not count
        // towards the 64 watched.
        if (values[i] < 0 || values[i] >= FD_SETSIZE) continue;
        FD_SET(values[i], &read_set);
        if (values[i] > largest) largest = values[i];
        ++watched;
    }
    struct timeval timeout {};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    // With nothing to watch, largest + 1 is 0 and select just sleeps for the timeout. An
    // interrupted wait is not retried but answers -1 with EINTR.
    int rc = ::select(largest + 1, &read_set, nullptr, nullptr, &timeout);
    if (rc < 0) {
        os_note_failure("select");
        return -1;
    }
    return rc > 0 ? 1 : 0;
}

int64_t os_physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages < 0 || page < 0) return 0;
    return static_cast<int64_t>(pages) * page;
}

int32_t os_processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Falls back to 1, so callers can divide by the count or size a pool with it.
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

void os_keep_freed_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int64_t os_time_seconds() { return static_cast<int64_t>(::time(nullptr)); }

int os_make_temp_file(char* path_template) {
    // The template must end in XXXXXX and be writable, because the chosen name is written over it
    // for the caller to use.
    int fd = ::mkostemp(path_template, O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) os_note_failure("mkostemp");
    return fd;
}
