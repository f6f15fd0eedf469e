// Files, file status, directories and file mapping.
//
// Every call answers -1 (or NULL) on failure with errno as the failing
// call left it and records the call's name (os_last_call). Descriptors
// and streams opened here are closed on exec, so child processes never
// inherit them. Sizes and offsets are 64-bit. Any thread may call these;
// nothing here keeps state apart from the cached page size.
#pragma once

#include <cstdint>
#include <cstdio>

// Open flags, with this platform's values.
inline constexpr int OS_O_RDONLY = 0;
inline constexpr int OS_O_WRONLY = 01;
inline constexpr int OS_O_RDWR = 02;
inline constexpr int OS_O_ACCMODE = 03;
inline constexpr int OS_O_CREAT = 0100;
inline constexpr int OS_O_EXCL = 0200;
inline constexpr int OS_O_TRUNC = 01000;
inline constexpr int OS_O_APPEND = 02000;
inline constexpr int OS_O_NOFOLLOW = 0400000;
// Text and binary mode are the same here.
inline constexpr int OS_O_BINARY = 0;
inline constexpr int OS_O_TEXT = 0;

// access() modes.
inline constexpr int OS_F_OK = 0;
inline constexpr int OS_X_OK = 1;
inline constexpr int OS_W_OK = 2;
inline constexpr int OS_R_OK = 4;

// File-type bits of a status mode.
inline constexpr uint32_t OS_S_IFMT = 0170000;
inline constexpr uint32_t OS_S_IFDIR = 0040000;
inline constexpr uint32_t OS_S_IFREG = 0100000;
inline constexpr uint32_t OS_S_IFLNK = 0120000;
// World-write permission; files this program creates never carry it.
inline constexpr uint32_t OS_S_IWOTH = 0002;

struct os_file_status {
    uint64_t dev;
    uint32_t mode;
    uint64_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    int64_t size;
    int64_t atime;  // seconds since 1970-01-01 UTC
    int64_t mtime;
    int64_t ctime;  // last status change
    uint64_t ino;
};

// How many calls an interrupted open makes at most before it answers EINTR.
inline constexpr int OS_OPEN_CALLS = 11;

// open(); a created file never gets the world-write bit.
int os_open(const char* path, int flags, uint32_t mode);
// fopen() with the C mode text ('b' and 't' are accepted and mean
// nothing); a created file gets 0664 before the umask.
FILE* os_fopen(const char* path, const char* mode);
FILE* os_freopen(const char* path, const char* mode, FILE* stream);
// The descriptor behind a stream, or -1.
int os_fileno(FILE* stream);
FILE* os_fdopen(int fd, const char* mode);
// Whether child processes inherit the descriptor.
int os_set_inheritable(int fd, bool inheritable);

int os_stat(const char* path, os_file_status* out);
// Status of a symbolic link itself rather than what it names.
int os_lstat(const char* path, os_file_status* out);
int os_fstat(int fd, os_file_status* out);
// The end position of a regular file, opened without blocking; -1 (errno
// EINVAL) for anything that is not a regular file: FIFOs and devices are
// never opened.
int64_t os_regular_file_end(const char* path);

int os_access(const char* path, int mode);
int os_chdir(const char* path);
// The current directory into buffer; NULL when it does not fit.
char* os_getcwd(char* buffer, uint64_t size);
// The C library's remove(): a file, a link or an empty directory.
int os_remove(const char* path);
int os_unlink(const char* path);
int os_rmdir(const char* path);
int os_rename(const char* from, const char* to);
int os_mkdir(const char* path, uint32_t mode);
int os_chmod(const char* path, uint32_t mode);
// Access and modification times in seconds, or both now.
int os_set_times(const char* path, int64_t atime, int64_t mtime, bool now);
// Number of bytes placed in buffer (not terminated), or -1.
int64_t os_readlink(const char* path, char* buffer, uint64_t size);

int64_t os_lseek(int fd, int64_t offset, int whence);
int64_t os_ftell(FILE* stream);
int os_fseek(FILE* stream, int64_t offset, int whence);
int os_ftruncate(int fd, int64_t length);
int os_fsync(int fd);

// Bytes free for the caller on the file system that holds path; -1.
int64_t os_disk_free(const char* path);

// Mapping of a file range. offset must be a multiple of
// os_map_granularity(). A writable mapping that reaches past the end of
// the file extends the file first; a read-only one fails with EINVAL,
// because touching such pages would raise SIGBUS. copy_on_write gives a
// private writable view whose changes never reach the file.
uint64_t os_map_granularity();
void* os_map(int fd, uint64_t length, uint64_t offset, bool read_only, bool copy_on_write);
int os_unmap(void* base, uint64_t length);

// Directory reading. no_follow refuses to open a symbolic link.
struct os_dir_cell;
os_dir_cell* os_dir_open(const char* path, bool no_follow);
// The next entry: 1 with *name (valid until the next read) and *is_dir
// (a symbolic link is never a directory here), 0 at the end, -1.
int os_dir_read(os_dir_cell* dir, const char** name, bool* is_dir);
void os_dir_close(os_dir_cell* dir);
