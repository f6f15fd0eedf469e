/*
 * Passes host file calls on to the general library for paths and to the system layer for open
 * descriptors, and adds a few guards for missing buffers and paths.
 */
#include "dbserv/dbcore/dbhostio.h"

#include "shared/gen_file.h"
#include "shared/gen_process.h"
#include "shared/gen_viewpath.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"

int hostio_open(const char* path, int flags) { return gen_open(path, flags, 0); }
int hostio_creat(const char* path, int mode) { return gen_creat(path, mode); }
int64_t hostio_read(int fd, void* buffer, size_t count) { return os_read(fd, buffer, count); }
int64_t hostio_write(int fd, const void* buffer, size_t count) { return os_write(fd, buffer, count); }
int64_t hostio_lseek(int fd, int64_t offset, int whence) { return os_lseek(fd, offset, whence); }
int hostio_close(int fd) { return os_close(fd); }

uint32_t hostio_file_mtime(const char* path) {
    GenStat status{};
    if (path && gen_stat(path, &status) == 0) return static_cast<uint32_t>(status.st_mtime);
    // A null path lands here too, so the caller cannot tell a real file time from the fallback.
    return static_cast<uint32_t>(gen_time(nullptr));
}

char* hostio_getcwd(char* buffer, size_t size) {
    if (!buffer || size == 0) return nullptr;
    // A call that fails without writing then still leaves a terminated, empty string in the
    // caller's buffer.
    buffer[0] = '\0';
    return os_getcwd(buffer, size);
}

int hostio_gethostname(char* buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    buffer[0] = '\0';
    // os_host_name answers true on success, which is turned round into the 0 or -1 of the
    // descriptor calls.
    return os_host_name(buffer, size) ? 0 : -1;
}
