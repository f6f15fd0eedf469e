/*
 * Thin wrappers around Linux descriptor, pipe and limit calls that turn a failure into -1 plus a
 * remembered call name. os_note_failure keeps that name per thread and os_last_call reads it back,
 * so threads do not see each other's failures. Success leaves the name alone, so it means
 * something only right after a failure.
 */
#include "shared/os/os_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Holds the pointer itself, not a copy of the text, so a name passed to os_note_failure has to
// stay valid afterwards; string literals do.
thread_local const char* t_last_call = "";
}

const char* os_last_call() { return t_last_call; }

void os_note_failure(const char* call) { t_last_call = call ? call : ""; }

int64_t os_write(int fd, const void* data, size_t size) {
    for (;;) {
        ssize_t n = ::write(fd, data, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            os_note_failure("write");
            return -1;
        }
    }
}

int64_t os_write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        // Each round resumes where the last one stopped: with size 10 and a first write of 6, the
        // next asks for 4 bytes at p + 6. A failure midway leaves the earlier bytes written.
        int64_t n = os_write(fd, p + done, size - done);
        if (n < 0) return -1;
        // Without this exit, a write that keeps accepting nothing would loop forever.
        if (n == 0) {
            errno = EIO;
            os_note_failure("write");
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(size);
}

int64_t os_read(int fd, void* data, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            os_note_failure("read");
            return -1;
        }
    }
}

int os_close(int fd) {
    // Linux releases the descriptor even when close is interrupted, so a
    // retry could close a descriptor another thread has just opened.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    os_note_failure("close");
    return -1;
}

void os_exit_now(int code) { ::_exit(code); }

int32_t os_getpid() { return static_cast<int32_t>(::getpid()); }

uint32_t os_geteuid() { return static_cast<uint32_t>(::geteuid()); }

int os_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        os_note_failure("pipe");
        return -1;
    }
    return 0;
}

int64_t os_splice(int from, int to, size_t size) {
    for (;;) {
        const ssize_t n = ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE);
        if (n >= 0) return n;
        if (errno != EINTR) {
            os_note_failure("splice");
            return -1;
        }
    }
}

int os_dup_at(int fd, int target) {
    for (;;) {
        if (::dup3(fd, target, O_CLOEXEC) >= 0) return target;
        // EBUSY comes from a race with an open that is just claiming the same number; it passes,
        // so it is retried like EINTR.
        if (errno != EINTR && errno != EBUSY) {
            os_note_failure("dup3");
            return -1;
        }
    }
}

int64_t os_descriptor_limit(int64_t want) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        os_note_failure("getrlimit");
        return -1;
    }
    if (want > 0 && limit.rlim_cur != RLIM_INFINITY && static_cast<uint64_t>(want) > limit.rlim_cur) {
        // Only the soft limit moves: with soft 1024 and hard 4096, a want of 2000 gives 2000 and
        // 10000 gives 4096. If raising fails, the old limit is answered.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<uint64_t>(want) < limit.rlim_max
                              ? static_cast<rlim_t>(want)
                              : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

int os_lower_descriptor_limit(int64_t most) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        os_note_failure("getrlimit");
        return -1;
    }
    if (most < 0) most = 0;
    // A value above the current soft limit changes nothing. The hard limit stays as it is, so the
    // soft one can be raised again later.
    if (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(most) < limit.rlim_cur) {
        limit.rlim_cur = static_cast<rlim_t>(most);
    }
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        os_note_failure("setrlimit");
        return -1;
    }
    return 0;
}
