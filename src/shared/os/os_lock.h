// Lock files held with flock, and the shared-library loader.
//
// A lock file is held by keeping an exclusive flock on its open
// descriptor; the kernel drops the flock when the holder closes it or
// dies, so a file whose flock can be taken has no live holder. Lock files
// are created without following links, mode 0600. Every call retries on
// EINTR, keeps errno and records the failing call for os_last_call.
#pragma once

#include <cstdint>

// Creates a new lock file (never an existing one: EEXIST) and takes its
// exclusive flock; answers the descriptor (close-on-exec).
int os_lock_create(const char* path);
// Opens an existing lock file for reading and probes its flock without
// waiting. 1: no live holder, *fd is open and holds a shared flock while
// the caller reads it; 0: a live holder has it (nothing stays open);
// -1: failure (ENOENT when there is no such file).
int os_lock_probe(const char* path, int* fd);
// 1 when path names the file open on fd (same device and inode, the final
// link not followed), 0 when it names another file or nothing, -1 error.
int os_lock_same_file(int fd, const char* path);
// An identifier of the file system holding path (its statvfs id folded to
// 32 bits).
int os_volume_serial(const char* path, uint32_t* serial);

// Shared libraries: dlopen with every symbol bound at load time, dlsym,
// dlclose. A failure answers NULL or -1; os_dl_error then gives the
// loader's text for it (NULL when there is none), valid until the next
// loader call of the thread.
void* os_dl_open(const char* path);
void* os_dl_sym(void* handle, const char* name);
int os_dl_close(void* handle);
const char* os_dl_error();
