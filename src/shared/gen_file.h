// File primitives: plain opens and status, the library's file-status
// record, 64-bit seek and tell, mapping of file ranges, a whole-file copy
// and 64-bit checked stream reads and writes.
//
// The plain forms (gen_raw_*) act on the path unchanged; the view-path
// forms (gen_open, gen_fopen, ... in gen_viewpath.h) resolve it first and
// behave the same while view paths are off. A NULL path, record or stream
// answers -1 or NULL without touching errno. Descriptors and streams
// opened here are closed on exec. Any thread may call these.
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared/os/os_file.h"

// The C library's <sys/stat.h> may define these names as macros; here
// they are the record's own field names.
#undef st_atime
#undef st_mtime
#undef st_ctime

// The library's file status: 64-bit sizes and times on every platform.
struct GenStat {
    uint64_t st_dev;
    uint32_t st_mode;  // file type and permission bits (0x4000 directory, 0x8000 regular)
    int32_t st_nlink;
    int32_t st_uid;
    int32_t st_gid;
    uint64_t st_rdev;
    int32_t st_size;  // low 32 bits of the size
    uint32_t st_spare1;
    uint32_t st_spare2;
    int64_t st_atime;  // seconds since 1970-01-01 UTC
    int64_t st_mtime;
    int64_t st_ctime;
    uint64_t st_ino;
    uint64_t st_size64;  // the full size in bytes
    uint64_t st_spare3;
};

// One mapped view; from gen_calloc_hook, owned by the caller until
// gen_unmap_file.
struct GenMapping {
    uint64_t length;  // bytes mapped, including the alignment lead
    void* base;       // the view as the system mapped it
};

void genstat_from_crt(const os_file_status* source, GenStat* out);

int gen_raw_access(const char* path, int mode);
int gen_raw_chdir(const char* path);
int gen_raw_creat(const char* path, int mode);
// Opens are retried while interrupted (at most OS_OPEN_CALLS calls).
int gen_raw_open(const char* path, int flags, int mode);
FILE* gen_raw_fopen(const char* path, const char* mode);
FILE* gen_raw_freopen(const char* path, const char* mode, FILE* stream);
// -1 with ERANGE when the size does not fit in 32 bits (4 GiB and more).
int gen_raw_fstat(int fd, GenStat* out);
int gen_raw_stat(const char* path, GenStat* out);
// Removes a file (never a directory).
int gen_raw_unlink(const char* path);

// Entry points for the rest of the library.
int gen_raw_creat_entry(const char* path, int mode);
int gen_raw_open_entry(const char* path, int flags, int mode);
FILE* gen_raw_fopen_entry(const char* path, const char* mode);
FILE* gen_raw_freopen_entry(const char* path, const char* mode, FILE* stream);
int gen_creat_entry(const char* path, int mode);
int gen_open_entry(const char* path, int flags, int mode);
FILE* gen_fopen_entry(const char* path, const char* mode);
FILE* gen_freopen_entry(const char* path, const char* mode, FILE* stream);

// Closes a stream; 0 and nothing done for NULL and once the process is
// exiting.
int gen_fclose(FILE* stream);
// Whether child processes inherit the stream's descriptor.
void gen_set_handle_inheritable(FILE* stream, int inheritable);

// Status with the true size: a regular file's end position wins over the
// size its directory entry shows. Only regular files are opened for that.
int gen_stat_record(const char* path, GenStat* out);
int gen_fstat_record(int fd, GenStat* out);
int64_t gen_file_size64(const char* path);
int64_t gen_ftell64(FILE* stream);
int gen_fseek64(FILE* stream, int64_t offset, int whence);
int64_t gen_lseek64(int fd, int64_t offset, int whence);

// Maps length bytes at offset; answers the address of the byte at offset
// and stores the record in *out (NULL on failure). A writable mapping past
// the end of the file extends the file; a read-only one fails.
void* gen_map_file(const char* path, uint64_t length, uint64_t offset, int read_only, int copy_on_write,
                   GenMapping** out);
// The same on an open descriptor, which the caller keeps.
void* gen_map_handle(int fd, uint64_t length, uint64_t offset, int read_only, int copy_on_write,
                     GenMapping** out);
// Unmaps and releases the record; -1 for NULL or a failed unmap.
int gen_unmap_file(GenMapping* mapping);
// The system's mapping granularity in bytes.
uint64_t gen_map_granularity();

// Copies source to destination with the source's permission bits; a
// failed copy leaves no destination behind. 0 or -1.
int gen_copy_file(const char* source, const char* destination);

int64_t gen_safe_fread64(const char* name, void* buffer, uint64_t size, uint64_t count, FILE* stream);
int64_t gen_safe_fwrite64(const char* name, const void* data, uint64_t size, uint64_t count, FILE* stream);

// A two-argument file operation this platform does not offer: -1.
int gen_unsupported2(const void* a, const void* b);
int gen_raw_unsupported2(const void* a, const void* b);
