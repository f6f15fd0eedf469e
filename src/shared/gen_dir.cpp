/*
 * Walks one directory through a record that the caller holds. Opening only checks and copies the
 * path; the first read opens the system handle, so filters and no_follow set in between still take
 * effect. gen_dir_next repeats gen_dir_read until an entry passes the filters, and
 * gen_list_directory is a loop over the same steps.
 */
#include "shared/gen_dir.h"

#include <cstring>

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"

uint8_t gen_dir_open(GenDirIter* iter, const char* path) {
    // The record is overwritten without releasing anything, so one in use must go through
    // gen_dir_close first.
    if (!iter) return 0;
    *iter = GenDirIter{};
    if (!path || gen_isdir(path) == 0) return 0;
    iter->path = gen_strdup(path);
    iter->skip_dots = 1;
    return 1;
}

void gen_dir_set_file_filter(GenDirIter* iter, uint8_t skip_files, const char* extension) {
    iter->skip_files = skip_files;
    gen_replace_owned(&iter->extension, gen_strdup(extension));
}

void gen_dir_set_dir_filter(GenDirIter* iter, uint8_t skip_dirs, uint8_t skip_dots, uint8_t skip_vcs) {
    iter->skip_dirs = skip_dirs;
    iter->skip_dots = skip_dots;
    iter->skip_vcs = skip_vcs;
}

const char* gen_dir_read(GenDirIter* iter) {
    iter->name = nullptr;
    // The previous entry's path is freed on each step, so a caller that keeps it needs a copy, as
    // the listing makes.
    gen_free_and_clear(&iter->full_path);
    iter->is_dir = 0;
    if (!iter->path) return nullptr;
    if (!iter->started) {
        iter->started = 1;
        // A failed open leaves the handle NULL with started set, so later steps answer NULL
        // without trying again.
        iter->handle = os_dir_open(*iter->path ? iter->path : ".", iter->no_follow != 0);
    }
    if (!iter->handle) return nullptr;
    const char* name = nullptr;
    bool is_dir = false;
    if (os_dir_read(iter->handle, &name, &is_dir) != 1) return nullptr;
    iter->name = name;
    iter->full_path = gen_path_join_abs(iter->path, name);
    iter->is_dir = is_dir ? 1 : 0;
    return name;
}

namespace {

bool passes(const GenDirIter* iter) {
    const char* name = iter->name;
    // The dot and version-control filters apply to directories only, the extension to files only.
    if (iter->is_dir) {
        if (iter->skip_dirs) return false;
        if (iter->skip_dots && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) return false;
        if (iter->skip_vcs && (std::strcmp(name, "CVS") == 0 || std::strcmp(name, ".svn") == 0)) return false;
        return true;
    }
    if (iter->skip_files) return false;
    return !iter->extension || gen_has_extension(name, iter->extension);
}

}  // namespace

const char* gen_dir_next(GenDirIter* iter) {
    while (gen_dir_read(iter)) {
        if (passes(iter)) return iter->name;
    }
    return nullptr;
}

void gen_dir_close(GenDirIter* iter) {
    if (!iter) return;
    gen_free_hook(iter->path);
    gen_free_hook(iter->extension);
    gen_free_hook(iter->full_path);
    os_dir_close(iter->handle);
    *iter = GenDirIter{};
}

int gen_list_directory(const char* path, char*** out) {
    if (out) *out = nullptr;
    GenDirIter iter;
    if (!path || gen_isdir(path) != 1 || !gen_dir_open(&iter, path)) return 0;
    iter.skip_dots = 0;
    int count = 0;
    int capacity = 32;
    char** list = out ? static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(capacity) + 1, sizeof(char*)))
                      : nullptr;
    while (gen_dir_next(&iter)) {
        if (list) {
            // The array has one slot more than capacity. The 33rd entry doubles 32 to 64, and
            // slots 32 to 64 are set to NULL to keep the list terminated.
            if (count == capacity) {
                capacity *= 2;
                list = static_cast<char**>(gen_realloc_array(list, static_cast<uint64_t>(capacity) + 1, sizeof(char*)));
                for (int i = count; i <= capacity; ++i) list[i] = nullptr;
            }
            list[count] = gen_strdup(iter.full_path);
        }
        ++count;
    }
    gen_dir_close(&iter);
    if (out) *out = list;
    return count;
}
