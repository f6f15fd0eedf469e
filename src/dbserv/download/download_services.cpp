// Installation of the core's services and the local host-file defaults.
#include "dbserv/download/download_services.h"

#include <cstdarg>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

namespace {

DownloadServices* g_services = nullptr;

}  // namespace

int DownloadServices::hostio_open(const char* path, int flags) {
    // Program files are read whole: a FIFO or a device would block the
    // server or never end, and a directory is no program.
    if ((flags & OS_O_ACCMODE) == OS_O_RDONLY && os_regular_file_end(path) < 0) return -1;
    return os_open(path, flags, 0);
}

int64_t DownloadServices::hostio_read(int fd, void* buffer, uint64_t n) {
    return os_read(fd, buffer, n);
}

int64_t DownloadServices::hostio_lseek(int fd, int64_t offset, int whence) {
    return os_lseek(fd, offset, whence);
}

int DownloadServices::hostio_close(int fd) {
    return os_close(fd);
}

DownloadServices* SetDownloadServices(DownloadServices* services) {
    DownloadServices* previous = g_services;
    g_services = services;
    return previous;
}

DownloadServices& download_services() {
    GEN_CHECK(g_services != nullptr);
    return *g_services;
}

bool DownloadServicesInstalled() { return g_services != nullptr; }

namespace {

void emit(void (DownloadServices::*print)(const char*), const char* format, va_list args) {
    (download_services().*print)(GenOwned(gen_vstrprintf(format, args)).get());
}

}  // namespace

void download_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(&DownloadServices::print_message, format, args);
    va_end(args);
}

void download_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(&DownloadServices::print_output, format, args);
    va_end(args);
}
