#include "shared/gen_lockfile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_lock.h"
#include "shared/os/os_poll.h"

struct GenLock {
    int handle;  // the open lock file holding the exclusive flock
    GenLock* next;
    // The lock file's name follows the record in the same block.
    char* name() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

GenLock* g_held = nullptr;
bool g_exit_handler_registered = false;
bool g_identity_known = false;
char g_identity[16];

constexpr const char* kChannel = "gen_lockfile";
constexpr int kRetryMs = 100;
// Longer identities than this cannot be ours and are not read.
constexpr uint32_t kMaxIdentity = 64;

void log_line(const char* format, ...) {
    if (!gen_log_string_hook) return;
    char line[512];
    va_list args;
    va_start(args, format);
    gen_vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gen_log_string_hook(kChannel, line);
}

const char* identity() {
    if (!g_identity_known) {
        uint32_t serial = 0;
        if (os_volume_serial("/", &serial) != 0 && os_volume_serial(".", &serial) != 0) serial = 0;
        gen_snprintf(g_identity, sizeof g_identity, "Disk%x", serial);
        g_identity_known = true;
    }
    return g_identity;
}

// The lock file of path: its last extension replaced by ".lock", and a
// trailing separator or ':' turned into '_' ("data/" locks "data_.lock").
char* lock_file_name(const char* path) {
    char* name = gen_change_extension(path, ".lock");
    const size_t n = std::strlen(path);
    if (n > 0 && name && std::strlen(name) >= n) {
        const char last = path[n - 1];
        if (last == '/' || last == '\\' || last == ':') name[n - 1] = '_';
    }
    return name;
}

bool write_lock_record(int fd) {
    const char* id = identity();
    const uint32_t n = static_cast<uint32_t>(std::strlen(id) + 1);
    uint8_t head[8];
    gen_store_le32(head, static_cast<uint32_t>(os_getpid()));
    gen_store_le32(head + 4, n);
    return os_write_all(fd, head, sizeof head) == static_cast<int64_t>(sizeof head) &&
           os_write_all(fd, id, n) == static_cast<int64_t>(n);
}

// Reads exactly size bytes; false when fewer are there.
bool read_exact(int fd, void* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        int64_t n = os_read(fd, static_cast<char*>(into) + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Removes the lock file open on fd, unless its name now belongs to
// another file. False when the removal fails.
bool remove_if_same(int fd, const char* name) {
    if (os_lock_same_file(fd, name) != 1) return true;
    if (gen_unlink(name) == 0 || errno == ENOENT) return true;
    return false;
}

// Looks at an existing lock file and removes it when it has no live
// holder and either records this machine or is older than stale_seconds.
// Breakers of one file are serialised by a lock on the lock file itself
// ("NAME._rlock", whose lock file is NAME.lock), handed to the caller in
// *rlock for release. Answers 0 on failure.
int remove_stale_lock(const char* name, int stale_seconds, GenLock** rlock) {
    *rlock = nullptr;
    int fd = -1;
    int probe = os_lock_probe(name, &fd);
    if (probe == 0) return 1;  // a live holder
    if (probe < 0) {
        // No file: nothing to do. One we may not read is someone else's.
        return errno == ENOENT || errno == EACCES || errno == EPERM ? 1 : 0;
    }
    uint8_t head[8];
    int32_t pid = -1;
    bool ours = false;
    bool corrupt = false;
    if (!read_exact(fd, head, 4)) {
        corrupt = true;
    } else {
        pid = static_cast<int32_t>(gen_load_le32(head));
        if (!read_exact(fd, head + 4, 4) || gen_load_le32(head + 4) == 0) corrupt = true;
    }
    if (corrupt) {
        gen_named_event("CORRUPT_LOCKFILE", 0);
    } else {
        const uint32_t n = gen_load_le32(head + 4);
        char stored[kMaxIdentity + 1] = {};
        ours = n <= kMaxIdentity && read_exact(fd, stored, n) && gen_strequal(stored, identity());
    }

    bool result = true;
    bool age_test = stale_seconds != -1;
    char* rlock_path = gen_strcat2(name, "._rlock");
    if (ours) {
        // Its holder has died (the flock was free): take it over.
        gen_lockfile_simple(rlock_path, rlock, 0, -1);
        if (*rlock) {
            result = remove_if_same(fd, name);
        } else {
            age_test = false;  // another process is breaking it
        }
    }
    if (result && age_test && os_lock_same_file(fd, name) == 1) {
        GenStat st;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (gen_fstat_record(fd, &st) == 0 && now - st.st_mtime > stale_seconds) {
            if (!*rlock) gen_lockfile_simple(rlock_path, rlock, 0, -1);
            if (*rlock) {
                if (pid == -1) {
                    gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", name, stale_seconds);
                } else {
                    gen_warning("Breaking lock from pid %d%s, on %s. It is %I64d seconds old.\n", pid, "", name,
                                now - st.st_mtime);
                }
                result = remove_if_same(fd, name);
            }
        }
    }
    const int saved = errno;
    gen_free_hook(rlock_path);
    os_close(fd);
    errno = saved;
    return result ? 1 : 0;
}

void push_held(GenLock* lock) {
    lock->next = g_held;
    g_held = lock;
    if (!g_exit_handler_registered) {
        g_exit_handler_registered = true;
        std::atexit(gen_unlock_all_file_locks);
    }
}

void unlink_held(GenLock* lock) {
    for (GenLock** p = &g_held; *p; p = &(*p)->next) {
        if (*p == lock) {
            *p = lock->next;
            return;
        }
    }
}

}  // namespace

int gen_lockfile(const char* path, GenLock** lock, int wait, int stale_seconds, int* failed) {
    int ignored = 0;
    if (!failed) failed = &ignored;
    *failed = 0;
    if (lock) *lock = nullptr;
    if (!path || !*path || !lock) {
        *failed = 1;
        errno = EINVAL;
        return 0;
    }
    char* name = lock_file_name(path);
    log_line("%s", path);
    const int64_t start = static_cast<int64_t>(std::time(nullptr));
    int fd = -1;
    for (;;) {
        GenLock* rlock = nullptr;
        if (!remove_stale_lock(name, stale_seconds, &rlock)) {
            const int error = errno;
            *failed = 1;
            gen_warning("Unable to remove stale lock file: %s (errno=%d)", name, error);
            log_line("remove_stale_lock failed (errno=%d)", error);
            if (rlock) gen_unlockfile(rlock);
            gen_free_hook(name);
            errno = error;
            return 0;
        }
        fd = os_lock_create(name);
        bool hard = false;
        if (fd >= 0 && !write_lock_record(fd)) {
            // Nobody may see a half-written record as a lock.
            remove_if_same(fd, name);
            os_close(fd);
            fd = -1;
            hard = true;
            log_line("create_lock_file failed");
        } else if (fd < 0 && errno != EEXIST) {
            // The directory is missing or not writable, the disk full:
            // trying again cannot help.
            hard = true;
            log_line("CreateFile failed");
        }
        if (rlock && !gen_unlockfile(rlock)) gen_warning("gen_lockfile: Not able to remove lock's lock");
        if (hard) {
            *failed = 1;
            gen_free_hook(name);
            return 0;
        }
        const bool taken = fd >= 0;
        if (!taken && wait != 0) {
            log_line("sleep");
            os_sleep_ms(kRetryMs);
        }
        if (taken || wait == 0) break;
        if (wait == -1) continue;
        if (wait < 0 || static_cast<int64_t>(std::time(nullptr)) - start >= wait) break;
    }
    if (fd >= 0) {
        const size_t n = std::strlen(name);
        GenLock* held = static_cast<GenLock*>(gen_calloc_hook(sizeof(GenLock) + n + 1, 1));
        held->handle = fd;
        std::memcpy(held->name(), name, n + 1);
        push_held(held);
        *lock = held;
    }
    gen_free_hook(name);
    log_line(fd >= 0 ? "locked" : "lock failed");
    return fd >= 0 ? 1 : 0;
}

int gen_lockfile_simple(const char* path, GenLock** lock, int wait, int stale_seconds) {
    int failed = 0;
    return gen_lockfile(path, lock, wait, stale_seconds, &failed);
}

int gen_unlockfile(GenLock* lock) {
    if (!lock) return 0;
    bool closed = false;
    if (lock->handle >= 0) {
        // The name goes first, while the flock still keeps breakers off.
        remove_if_same(lock->handle, lock->name());
        closed = os_close(lock->handle) == 0;
    }
    unlink_held(lock);
    gen_free_hook(lock);
    log_line(closed ? "unlocked" : "failed to unlock");
    return closed ? 1 : 0;
}

void gen_unlock_all_file_locks() {
    log_line("gen_unlock_all_file_locks: called");
    GenLock* list = g_held;
    g_held = nullptr;
    gen_stop_releasing();
    while (list) {
        GenLock* next = list->next;
        gen_unlockfile(list);
        list = next;
    }
    log_line("gen_unlock_all_file_locks: returning");
}

const char* gen_lock_file_name(const GenLock* lock) {
    return lock ? reinterpret_cast<const char*>(lock + 1) : nullptr;
}
