// Named shared-memory segments (POSIX shm objects).
//
// A segment is a descriptor owned by the caller (close with os_close);
// views are mmap'ed ranges released with os_shm_unmap. Names are
// "/NAME". Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates a new segment of size bytes, mode 0600; fails with EEXIST when
// the name is taken (the existing segment is left alone).
int os_shm_create(const char* name, uint64_t size);
// Opens an existing segment for reading and writing; never creates one.
int os_shm_open_existing(const char* name);
// The segment's current size in bytes, or -1.
int64_t os_shm_size(int fd);
// 1 when the segment belongs to this process's effective user, 0 when it
// belongs to another, -1 when fstat fails.
int os_shm_owned_by_self(int fd);
// Maps the first size bytes of the segment; NULL on failure.
void* os_shm_map(int fd, uint64_t size, bool read_only);
int os_shm_unmap(void* address, uint64_t size);
// Removes the name; views and open descriptors stay valid.
int os_shm_remove(const char* name);
