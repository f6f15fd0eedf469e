/*
 * Wraps the POSIX file calls; the usual course on failure is to record the call's name through
 * os_note_failure and return -1 or null. Opening by path mostly goes through os_open, so its EINTR
 * retries and close-on-exec flag also serve os_fopen, os_regular_file_end and os_dir_open. Where a
 * descriptor is closed after a failure, errno is saved around the close, which could overwrite it.
 */
#include "shared/os/os_file.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "shared/os/os_io.h"

// The OS_ values go to the system calls untranslated, so a platform where they differ must fail to
// build.
static_assert(OS_O_WRONLY == O_WRONLY && OS_O_RDWR == O_RDWR && OS_O_ACCMODE == O_ACCMODE);
static_assert(OS_O_CREAT == O_CREAT && OS_O_EXCL == O_EXCL && OS_O_TRUNC == O_TRUNC);
static_assert(OS_O_APPEND == O_APPEND && OS_O_NOFOLLOW == O_NOFOLLOW);
static_assert(OS_F_OK == F_OK && OS_X_OK == X_OK && OS_W_OK == W_OK && OS_R_OK == R_OK);
static_assert(OS_S_IFMT == S_IFMT && OS_S_IFDIR == S_IFDIR && OS_S_IFREG == S_IFREG && OS_S_IFLNK == S_IFLNK);
static_assert(OS_S_IWOTH == S_IWOTH);

namespace {

int fail(const char* call) {
    os_note_failure(call);
    return -1;
}

// Calls fn until it succeeds, fails with anything but EINTR, or has been
// called OS_OPEN_CALLS times; errno is 0 before every call.
template <typename Fn>
auto retry_interrupted(const char* call, Fn fn) -> decltype(fn()) {
    // The zero value of the result type stands for failure, so fn must return 0 or null when it
    // fails and something else when it succeeds.
    decltype(fn()) result{};
    for (int calls = 0; calls < OS_OPEN_CALLS; ++calls) {
        // The test below relies on errno, and a successful or failed call need not clear an old
        // EINTR.
        errno = 0;
        result = fn();
        if (result != decltype(result){} || errno == 0) return result;
        if (errno != EINTR) break;
    }
    os_note_failure(call);
    return result;
}

void fill_status(const struct stat& st, os_file_status* out) {
    out->dev = st.st_dev;
    out->mode = st.st_mode;
    out->nlink = st.st_nlink;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->rdev = st.st_rdev;
    out->size = st.st_size;
    out->atime = st.st_atim.tv_sec;
    out->mtime = st.st_mtim.tv_sec;
    out->ctime = st.st_ctim.tv_sec;
    out->ino = st.st_ino;
}

// Open flags for a C mode text; -1 for a mode without r, w or a.
int flags_for_mode(const char* mode, char* clean) {
    int flags = -1;
    bool plus = false;
    bool exclusive = false;
    for (const char* p = mode; *p; ++p) {
        switch (*p) {
            case 'r': if (flags < 0) flags = O_RDONLY; break;
            case 'w': if (flags < 0) flags = O_WRONLY | O_CREAT | O_TRUNC; break;
            case 'a': if (flags < 0) flags = O_WRONLY | O_CREAT | O_APPEND; break;
            case '+': plus = true; break;
            case 'x': exclusive = true; break;
            default: break;
        }
    }
    if (flags < 0) return -1;
    // The access mode is a field, not separate bits, so the old value is cleared before O_RDWR
    // goes in.
    if (plus) flags = (flags & ~O_ACCMODE) | O_RDWR;
    // O_EXCL has a defined meaning only together with O_CREAT, so an 'x' after 'r' is dropped.
    if (exclusive && (flags & O_CREAT)) flags |= O_EXCL;
    char* c = clean;
    *c++ = (flags & O_APPEND) ? 'a' : (flags & O_TRUNC) ? 'w' : 'r';
    if (plus) *c++ = '+';
    *c = '\0';
    return flags;
}

}  // namespace

int os_open(const char* path, int flags, uint32_t mode) {
    // New files never become writable for everyone, whatever the caller asks: 0666 turns into 0664
    // before the umask applies.
    if (flags & O_CREAT) mode &= ~static_cast<uint32_t>(S_IWOTH);
    // Descriptor 0 is valid but would look like failure to retry_interrupted. Adding one maps -1
    // to 0 and 0 to 1; the return takes it off again.
    int fd = retry_interrupted("open", [&] { return ::open(path, flags | O_CLOEXEC, mode) + 1; });
    return fd - 1;
}

FILE* os_fopen(const char* path, const char* mode) {
    char clean[4];
    int flags = flags_for_mode(mode, clean);
    if (flags < 0) {
        errno = EINVAL;
        os_note_failure("fopen");
        return nullptr;
    }
    int fd = os_open(path, flags, 0664);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, clean);
    // On success the stream owns the descriptor; on failure it is still ours and would leak
    // without the close.
    if (!stream) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        os_note_failure("fdopen");
    }
    return stream;
}

FILE* os_freopen(const char* path, const char* mode, FILE* stream) {
    char clean[4];
    // The flags are computed only to reject a mode without r, w or a; freopen gets the clean text.
    if (flags_for_mode(mode, clean) < 0) {
        errno = EINVAL;
        os_note_failure("freopen");
        return nullptr;
    }
    return retry_interrupted("freopen", [&] { return ::freopen(path, clean, stream); });
}

int os_fileno(FILE* stream) { return stream ? ::fileno(stream) : -1; }

FILE* os_fdopen(int fd, const char* mode) {
    FILE* stream = ::fdopen(fd, mode);
    if (!stream) os_note_failure("fdopen");
    return stream;
}

int os_set_inheritable(int fd, bool inheritable) {
    // F_SETFD replaces the whole set of descriptor flags, so the current ones are read first and
    // only FD_CLOEXEC is changed.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return fail("fcntl");
    flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    return ::fcntl(fd, F_SETFD, flags) == 0 ? 0 : fail("fcntl");
}

int os_stat(const char* path, os_file_status* out) {
    struct stat st {};
    if (::stat(path, &st) != 0) return fail("stat");
    fill_status(st, out);
    return 0;
}

int os_lstat(const char* path, os_file_status* out) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return fail("lstat");
    fill_status(st, out);
    return 0;
}

int os_fstat(int fd, os_file_status* out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("fstat");
    fill_status(st, out);
    return 0;
}

int64_t os_regular_file_end(const char* path) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The type is checked afterwards on the descriptor, so it
    // is that of the file actually opened.
    int fd = os_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return -1;
    struct stat st {};
    int64_t end = -1;
    if (::fstat(fd, &st) != 0) {
        fail("fstat");
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fail("open");
    } else {
        end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) fail("lseek");
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return end;
}

int os_access(const char* path, int mode) { return ::access(path, mode) == 0 ? 0 : fail("access"); }
int os_chdir(const char* path) { return ::chdir(path) == 0 ? 0 : fail("chdir"); }

char* os_getcwd(char* buffer, uint64_t size) {
    char* result = ::getcwd(buffer, size);
    if (!result) os_note_failure("getcwd");
    return result;
}

int os_remove(const char* path) { return ::remove(path) == 0 ? 0 : fail("remove"); }
int os_unlink(const char* path) { return ::unlink(path) == 0 ? 0 : fail("unlink"); }
int os_rmdir(const char* path) { return ::rmdir(path) == 0 ? 0 : fail("rmdir"); }
int os_rename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : fail("rename"); }
int os_mkdir(const char* path, uint32_t mode) { return ::mkdir(path, mode) == 0 ? 0 : fail("mkdir"); }
int os_chmod(const char* path, uint32_t mode) { return ::chmod(path, mode) == 0 ? 0 : fail("chmod"); }

int os_set_times(const char* path, int64_t atime, int64_t mtime, bool now) {
    struct timespec times[2] = {};
    times[0].tv_sec = atime;
    times[1].tv_sec = mtime;
    // UTIME_NOW in the nanosecond field makes the kernel ignore the seconds given for both times.
    if (now) times[0].tv_nsec = times[1].tv_nsec = UTIME_NOW;
    return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : fail("utimensat");
}

// readlink writes no terminator, so the caller must use the returned length. A result equal to
// size may mean that the target was cut off.
int64_t os_readlink(const char* path, char* buffer, uint64_t size) {
    ssize_t n = ::readlink(path, buffer, size);
    if (n < 0) return fail("readlink");
    return n;
}

int64_t os_lseek(int fd, int64_t offset, int whence) {
    off_t r = ::lseek(fd, offset, whence);
    if (r < 0) return fail("lseek");
    return r;
}

int64_t os_ftell(FILE* stream) {
    off_t r = ::ftello(stream);
    if (r < 0) return fail("ftello");
    return r;
}

int os_fseek(FILE* stream, int64_t offset, int whence) {
    return ::fseeko(stream, offset, whence) == 0 ? 0 : fail("fseeko");
}

int os_ftruncate(int fd, int64_t length) {
    // An interrupted call is repeated without limit here, unlike the bounded retries of opening.
    for (;;) {
        if (::ftruncate(fd, length) == 0) return 0;
        if (errno != EINTR) return fail("ftruncate");
    }
}

int os_fsync(int fd) { return ::fsync(fd) == 0 ? 0 : fail("fsync"); }

int64_t os_disk_free(const char* path) {
    struct statvfs vfs {};
    if (::statvfs(path, &vfs) != 0) return fail("statvfs");
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

uint64_t os_map_granularity() {
    static uint64_t page = 0;
    // 0 means not asked yet; the page size is fixed while the process runs, so one query is
    // enough.
    if (page == 0) {
        long n = ::sysconf(_SC_PAGESIZE);
        page = n > 0 ? static_cast<uint64_t>(n) : 4096;
    }
    return page;
}

// The offset must be a multiple of the page size, or mmap fails.
void* os_map(int fd, uint64_t length, uint64_t offset, bool read_only, bool copy_on_write) {
    if (length == 0) {
        errno = EINVAL;
        fail("mmap");
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail("fstat");
        return nullptr;
    }
    uint64_t end = offset + length;
    // Touching mapped pages wholly beyond the file's end raises SIGBUS, so the file has to cover
    // the range. With 5000 bytes, offset 4096 and length 8192, the end is 12288: a read-only
    // request fails, any other grows the file to 12288 bytes.
    if (end > static_cast<uint64_t>(st.st_size)) {
        if (read_only) {
            errno = EINVAL;
            fail("mmap");
            return nullptr;
        }
        if (os_ftruncate(fd, static_cast<int64_t>(end)) != 0) return nullptr;
    }
    int prot = PROT_READ;
    // A private mapping may be writable even over a descriptor opened for reading, because its
    // changes stay in memory. A shared writable one needs a descriptor opened for both reading and
    // writing.
    if (!read_only || copy_on_write) prot |= PROT_WRITE;
    int flags = copy_on_write ? MAP_PRIVATE : MAP_SHARED;
    void* base = ::mmap(nullptr, length, prot, flags, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        fail("mmap");
        return nullptr;
    }
    return base;
}

int os_unmap(void* base, uint64_t length) { return ::munmap(base, length) == 0 ? 0 : fail("munmap"); }

struct os_dir_cell {
    DIR* dir;
};

os_dir_cell* os_dir_open(const char* path, bool no_follow) {
    // O_NOFOLLOW concerns only the last component of the path; links earlier in it are still
    // followed.
    int flags = O_RDONLY | O_DIRECTORY | (no_follow ? O_NOFOLLOW : 0);
    int fd = os_open(path, flags, 0);
    if (fd < 0) return nullptr;
    // On success the directory stream takes over the descriptor, and closedir closes it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("fdopendir");
        return nullptr;
    }
    return new os_dir_cell{dir};
}

// Returns 1 for an entry, 0 at the end and -1 on failure. The name belongs to the directory stream
// and may be overwritten by the next read, so a caller that keeps it must copy it. "." and ".."
// are not filtered out.
int os_dir_read(os_dir_cell* dir, const char** name, bool* is_dir) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir->dir);
    if (!entry) return errno == 0 ? 0 : fail("readdir");
    *name = entry->d_name;
    // Some file systems do not supply the type, so the entry itself is examined. A symbolic link
    // to a directory counts as no directory either way, and so does an entry whose status cannot
    // be read.
    if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        *is_dir = ::fstatat(::dirfd(dir->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else {
        *is_dir = entry->d_type == DT_DIR;
    }
    return 1;
}

void os_dir_close(os_dir_cell* dir) {
    if (!dir) return;
    ::closedir(dir->dir);
    delete dir;
}
