// Host file access of the program loader and the profile writers: every
// file they read or write goes through these, on the host's local files
// (opening honours the view path). Offsets are 64-bit. Results follow the
// descriptor calls: -1 on failure. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

int hostio_open(const char* path, int flags);
int hostio_creat(const char* path, int mode);
int64_t hostio_read(int fd, void* buffer, size_t count);
int64_t hostio_write(int fd, const void* buffer, size_t count);
int64_t hostio_lseek(int fd, int64_t offset, int whence);
int hostio_close(int fd);
// Modification time in seconds since 1970 as a 32-bit number; the current
// time when the file cannot be examined.
uint32_t hostio_file_mtime(const char* path);
// The buffer is emptied first; the buffer, or null.
char* hostio_getcwd(char* buffer, size_t size);
// The buffer is emptied first; 0 on success.
int hostio_gethostname(char* buffer, size_t size);
