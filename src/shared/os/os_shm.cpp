/*
 * Creates, opens, measures, maps and removes POSIX shared memory objects. The descriptor from
 * os_shm_create or os_shm_open_existing feeds the size, owner and map calls; the name is needed
 * again only for removal.
 */
#include "shared/os/os_shm.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/os/os_io.h"

int os_shm_create(const char* name, uint64_t size) {
    int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        os_note_failure("shm_open");
        return -1;
    }
    // A new object has size 0 and needs its length before it can be used through a mapping.
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Removes the name as well, so that a failed create leaves no unsized segment behind to
        // make the next attempt fail with EEXIST.
        int saved = errno;
        os_note_failure("ftruncate");
        ::close(fd);
        ::shm_unlink(name);
        errno = saved;
        return -1;
    }
    return fd;
}

int os_shm_open_existing(const char* name) {
    int fd = ::shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) os_note_failure("shm_open");
    return fd;
}

int64_t os_shm_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        os_note_failure("fstat");
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int os_shm_owned_by_self(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        os_note_failure("fstat");
        return -1;
    }
    // Asks about the opened descriptor, not the name, which may since refer to another segment.
    return st.st_uid == ::geteuid() ? 1 : 0;
}

void* os_shm_map(int fd, uint64_t size, bool read_only) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Keep size within what os_shm_size reports: touching a page past the segment's end raises
    // SIGBUS. The view outlives closing fd and needs its own os_shm_unmap.
    void* p = ::mmap(nullptr, static_cast<size_t>(size), read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd, 0);
    if (p == MAP_FAILED) {
        os_note_failure("mmap");
        return nullptr;
    }
    return p;
}

int os_shm_unmap(void* address, uint64_t size) {
    if (::munmap(address, static_cast<size_t>(size)) != 0) {
        os_note_failure("munmap");
        return -1;
    }
    return 0;
}

int os_shm_remove(const char* name) {
    if (::shm_unlink(name) != 0) {
        os_note_failure("shm_unlink");
        return -1;
    }
    return 0;
}
