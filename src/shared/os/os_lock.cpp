/*
 * Implements lock files on top of flock and wraps the dynamic loader. The lock belongs to the open
 * descriptor, so whoever gets one from os_lock_create or a successful os_lock_probe holds the lock
 * until it is closed. Because a path can be replaced meanwhile, os_lock_same_file lets a holder
 * check that the path still names the file it has open.
 */
#include "shared/os/os_lock.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "shared/os/os_io.h"

namespace {

int fail(const char* call) {
    os_note_failure(call);
    return -1;
}

int open_retrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int flock_retrying(int fd, int operation) {
    for (;;) {
        int r = ::flock(fd, operation);
        if (r == 0 || errno != EINTR) return r;
    }
}

void close_keeping_errno(int fd) {
    // close may overwrite errno, which must still describe the earlier flock failure.
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

int os_lock_create(const char* path) {
    int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open");
    // Nobody else holds the new file's flock for longer than a probe, so
    // this waits at most for one reader.
    if (flock_retrying(fd, LOCK_EX) != 0) {
        close_keeping_errno(fd);
        return fail("flock");
    }
    return fd;
}

int os_lock_probe(const char* path, int* fd_out) {
    *fd_out = -1;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
    int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return fail("open");
    if (flock_retrying(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            ::close(fd);
            return 0;
        }
        close_keeping_errno(fd);
        return fail("flock");
    }
    *fd_out = fd;
    return 1;
}

int os_lock_same_file(int fd, const char* path) {
    struct stat open_file;
    struct stat named;
    if (::fstat(fd, &open_file) != 0) return fail("fstat");
    if (::lstat(path, &named) != 0) {
        if (errno == ENOENT) return 0;
        return fail("lstat");
    }
    // Inode numbers are unique only within one device, so both values must match.
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino ? 1 : 0;
}

int os_volume_serial(const char* path, uint32_t* serial) {
    struct statvfs st;
    for (;;) {
        if (::statvfs(path, &st) == 0) break;
        if (errno != EINTR) return fail("statvfs");
    }
    // The two halves are combined by exclusive or: an id of 0x0000000500000003 gives 5 ^ 3 = 6.
    // Different file systems can therefore share a serial.
    uint64_t id = static_cast<uint64_t>(st.f_fsid);
    *serial = static_cast<uint32_t>(id ^ (id >> 32));
    return 0;
}

void* os_dl_open(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) os_note_failure("dlopen");
    return handle;
}

void* os_dl_sym(void* handle, const char* name) {
    ::dlerror();
    // The pending loader error was cleared just before, so a later os_dl_error speaks of this
    // lookup and not an older one.
    void* address = ::dlsym(handle, name);
    if (!address) os_note_failure("dlsym");
    return address;
}

int os_dl_close(void* handle) {
    if (::dlclose(handle) != 0) return fail("dlclose");
    return 0;
}

const char* os_dl_error() { return ::dlerror(); }
