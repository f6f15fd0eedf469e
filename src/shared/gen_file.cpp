/*
 * Puts checks for missing arguments in front of the os_* layer and builds status records, file
 * mappings and a whole-file copy on top of it. Both status calls fill an os_file_status and turn
 * it into a GenStat through genstat_from_crt, and the raw forms then add a size limit. Mapping and
 * copying open their files through the gen_*_entry calls, which lead to the view-path forms, while
 * status calls pass the path on as given. Cleanup after a failure puts errno back, so the cause
 * outlives the closing of descriptors.
 */
#include "shared/gen_file.h"

#include <cerrno>

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"

// Clearing the record first leaves the spare fields at zero.
void genstat_from_crt(const os_file_status* source, GenStat* out) {
    *out = GenStat{};
    out->st_dev = source->dev;
    out->st_mode = source->mode;
    out->st_nlink = static_cast<int32_t>(source->nlink);
    out->st_uid = static_cast<int32_t>(source->uid);
    out->st_gid = static_cast<int32_t>(source->gid);
    out->st_rdev = source->rdev;
    // Going through uint32_t keeps the low 32 bits: a size of 0x100000005 is stored as 5, and 3
    // GiB reads as a negative number. Code that needs the real size takes st_size64.
    out->st_size = static_cast<int32_t>(static_cast<uint32_t>(source->size));
    out->st_atime = source->atime;
    out->st_mtime = source->mtime;
    out->st_ctime = source->ctime;
    out->st_ino = source->ino;
    out->st_size64 = static_cast<uint64_t>(source->size);
}

int gen_raw_access(const char* path, int mode) { return path ? os_access(path, mode) : -1; }
int gen_raw_chdir(const char* path) { return path ? os_chdir(path) : -1; }

int gen_raw_creat(const char* path, int mode) {
    return path ? os_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, static_cast<uint32_t>(mode)) : -1;
}

int gen_raw_open(const char* path, int flags, int mode) {
    return path ? os_open(path, flags, static_cast<uint32_t>(mode)) : -1;
}

FILE* gen_raw_fopen(const char* path, const char* mode) { return (path && mode) ? os_fopen(path, mode) : nullptr; }

FILE* gen_raw_freopen(const char* path, const char* mode, FILE* stream) {
    return (path && mode && stream) ? os_freopen(path, mode, stream) : nullptr;
}

namespace {

// Refuses a size that a 32-bit caller would see truncated.
int refuse_large(int rc, const GenStat* st) {
    // 0xFFFFFFFF bytes still pass, one byte more is refused. The record is already filled by then,
    // so *out holds the full st_size64 despite the -1.
    if (rc == 0 && st->st_size64 > 0xFFFFFFFFull) {
        errno = ERANGE;
        return -1;
    }
    return rc;
}

}  // namespace

int gen_raw_fstat(int fd, GenStat* out) {
    if (fd < 0 || !out) return -1;
    return refuse_large(gen_fstat_record(fd, out), out);
}

int gen_raw_stat(const char* path, GenStat* out) {
    if (!path || !out) return -1;
    return refuse_large(gen_stat_record(path, out), out);
}

int gen_raw_unlink(const char* path) { return path ? os_unlink(path) : -1; }

int gen_raw_creat_entry(const char* path, int mode) { return gen_raw_creat(path, mode); }
int gen_raw_open_entry(const char* path, int flags, int mode) { return gen_raw_open(path, flags, mode); }
FILE* gen_raw_fopen_entry(const char* path, const char* mode) { return gen_raw_fopen(path, mode); }
FILE* gen_raw_freopen_entry(const char* path, const char* mode, FILE* stream) {
    return gen_raw_freopen(path, mode, stream);
}
int gen_creat_entry(const char* path, int mode) { return gen_creat(path, mode); }
int gen_open_entry(const char* path, int flags, int mode) { return gen_open(path, flags, mode); }
FILE* gen_fopen_entry(const char* path, const char* mode) { return gen_fopen(path, mode); }
FILE* gen_freopen_entry(const char* path, const char* mode, FILE* stream) { return gen_freopen(path, mode, stream); }

int gen_fclose(FILE* stream) {
    // The answer 0 also covers the cases where nothing was closed, so it does not show that
    // buffered data was written.
    if (!stream || gen_exiting) return 0;
    return std::fclose(stream);
}

void gen_set_handle_inheritable(FILE* stream, int inheritable) {
    int fd = os_fileno(stream);
    if (fd >= 0) os_set_inheritable(fd, inheritable != 0);
}

int gen_stat_record(const char* path, GenStat* out) {
    if (!path || !out) return -1;
    os_file_status st{};
    int rc = os_stat(path, &st);
    if (rc == 0 && (st.mode & OS_S_IFMT) == OS_S_IFREG) {
        // The size correction is optional: when the end position cannot be found, the size from
        // os_stat stays. Restoring errno keeps a failed lookup from showing after a successful
        // call.
        int saved = errno;
        int64_t end = os_regular_file_end(path);
        if (end >= 0 && end != st.size) st.size = end;
        errno = saved;
    }
    // A failure still writes *out, as an all-zero record, so no old values are left in it.
    if (rc != 0) st = os_file_status{};
    genstat_from_crt(&st, out);
    return rc;
}

// Takes the size as os_fstat gives it, without the end-position lookup that gen_stat_record makes
// for a path.
int gen_fstat_record(int fd, GenStat* out) {
    if (!out) return -1;
    os_file_status st{};
    int rc = os_fstat(fd, &st);
    if (rc != 0) st = os_file_status{};
    genstat_from_crt(&st, out);
    return rc;
}

int64_t gen_file_size64(const char* path) {
    GenStat st;
    if (gen_stat_record(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size64);
}

int64_t gen_ftell64(FILE* stream) { return stream ? os_ftell(stream) : -1; }
int gen_fseek64(FILE* stream, int64_t offset, int whence) { return stream ? os_fseek(stream, offset, whence) : -1; }
int64_t gen_lseek64(int fd, int64_t offset, int whence) { return os_lseek(fd, offset, whence); }

uint64_t gen_map_granularity() { return os_map_granularity(); }

void* gen_map_handle(int fd, uint64_t length, uint64_t offset, int read_only, int copy_on_write,
                     GenMapping** out) {
    if (!out) return nullptr;
    *out = nullptr;
    // The mapping has to start on a multiple of the granularity, so the offset is rounded down and
    // the difference is mapped too. With a granularity of 4096, offset 10000 and length 100 give a
    // lead of 1808 and a mapping of 1908 bytes from 8192.
    uint64_t lead = offset % gen_map_granularity();
    if (fd == -1) return nullptr;
    void* base = os_map(fd, length + lead, offset - lead, read_only != 0, copy_on_write != 0);
    if (!base) return nullptr;
    auto* mapping = static_cast<GenMapping*>(gen_calloc_hook(1, sizeof(GenMapping)));
    // gen_unmap_file hands these two values to os_unmap, so they must describe the mapping as it
    // was made, not the address returned below.
    mapping->length = length + lead;
    mapping->base = base;
    *out = mapping;
    return static_cast<char*>(base) + lead;
}

void* gen_map_file(const char* path, uint64_t length, uint64_t offset, int read_only, int copy_on_write,
                   GenMapping** out) {
    if (!out) return nullptr;
    *out = nullptr;
    // A copy-on-write view without read_only also opens the file for reading and writing, so it
    // needs write permission.
    int fd = gen_open_entry(path, read_only ? OS_O_RDONLY : OS_O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* view = gen_map_handle(fd, length, offset, read_only, copy_on_write, out);
    // The descriptor is closed whether or not the mapping worked, because the view is used without
    // it.
    int saved = errno;
    os_close(fd);
    errno = saved;
    return view;
}

int gen_unmap_file(GenMapping* mapping) {
    if (!mapping) return -1;
    int rc = os_unmap(mapping->base, mapping->length);
    // The record is released even if the unmap failed, so the caller must not use it again after
    // either answer.
    gen_free_hook(mapping);
    return rc == 0 ? 0 : -1;
}

namespace {

// Closes both descriptors, keeping errno.
void close_pair(int a, int b) {
    int saved = errno;
    os_close(a);
    os_close(b);
    errno = saved;
}

}  // namespace

namespace {

// Copies source onto target. over: a target that cannot be created is
// removed and created once more, and errno says which side failed when it
// is still 0 (2 the source, 1 the target). Copying a file onto itself is
// refused (EINVAL): creating the target would empty the source.
int copy_file_core(const char* source, const char* target, bool over) {
    int in = gen_open_entry(source, OS_O_RDONLY | OS_O_BINARY, 0);
    if (in < 0) {
        if (over && errno == 0) errno = 2;
        return -1;
    }
    os_file_status in_status{}, out_status{};
    // Comparing device and inode also catches hard links and other spellings of the same path. A
    // target that does not exist fails os_stat and is created below.
    if (target && os_fstat(in, &in_status) == 0 && os_stat(target, &out_status) == 0 &&
        in_status.dev == out_status.dev && in_status.ino == out_status.ino) {
        os_close(in);
        errno = EINVAL;
        return -1;
    }
    // The mode is provisional: the source's permission bits replace it once the data is across.
    int out = gen_creat_entry(target, 0666);
    if (out < 0 && over) {
        gen_remove_file(target);
        out = gen_creat_entry(target, 0666);
    }
    if (out < 0) {
        close_pair(in, -1);
        if (over && errno == 0) errno = 1;
        return -1;
    }
    // Only a regular file is removed after a failure: a device or FIFO
    // that the target names must survive.
    os_file_status created{};
    // A failed status query gives false as well, so a target of unknown kind is kept.
    bool regular = os_fstat(out, &created) == 0 && (created.mode & OS_S_IFMT) == OS_S_IFREG;
    char block[8192];
    for (;;) {
        int64_t n = os_read(in, block, sizeof block);
        if (n == 0) break;
        // A short write counts as a failure, just like a read error.
        if (n < 0 || os_write_all(out, block, static_cast<size_t>(n)) != n) {
            // Closing comes before removal because some systems refuse to delete an open file. The
            // second save is needed since gen_remove_file may change errno.
            close_pair(in, out);
            int saved = errno;
            if (regular) gen_remove_file(target);
            errno = saved;
            return -1;
        }
    }
    close_pair(in, out);
    GenStat st;
    // The mask drops the file type: 0100644 becomes 0644. The result of this step does not affect
    // the answer.
    if (gen_stat_record(source, &st) == 0) os_chmod(target, st.st_mode & 07777);
    return 0;
}

}  // namespace

int gen_copy_file(const char* source, const char* destination) { return copy_file_core(source, destination, false); }
int gen_copy_file_plain(const char* source, const char* target) { return copy_file_core(source, target, false); }
int gen_copy_file_over(const char* source, const char* target) { return copy_file_core(source, target, true); }

int64_t gen_safe_fread64(const char* name, void* buffer, uint64_t size, uint64_t count, FILE* stream) {
    if (!buffer) {
        gen_error("internal: null buffer passed to gen_safe_fread64");
        return -1;
    }
    if (!stream) return -1;
    size_t n = std::fread(buffer, size, count, stream);
    // The count is in elements, not bytes. A short read that delivered something returns quietly;
    // only an empty one is reported, and end of file is reported the same way as an error.
    if (n > 0) return static_cast<int64_t>(n);
    if (name) {
        gen_perror("Error reading from '%s'", name);
    } else {
        gen_perror("Error reading from file");
    }
    return 0;
}

int64_t gen_safe_fwrite64(const char* name, const void* data, uint64_t size, uint64_t count, FILE* stream) {
    if (!stream) return -1;
    size_t n = std::fwrite(data, size, count, stream);
    // Unlike the read, any shortfall is reported here, and the partial count is still returned for
    // the caller to compare with count.
    if (n >= count) return static_cast<int64_t>(n);
    if (name) {
        gen_perror("Error writing to '%s'", name);
    } else {
        gen_perror("Error writing to file");
    }
    return static_cast<int64_t>(n);
}

int gen_unsupported2(const void*, const void*) { return -1; }
int gen_raw_unsupported2(const void*, const void*) { return -1; }
