// Iteration over the entries of one directory, with filters, and a
// listing built on it.
//
// The record is the caller's (usually on its stack); gen_dir_open clears
// it and gen_dir_close releases what it holds. Entries come in the order
// the system gives them; nothing is sorted. A symbolic link is never
// reported as a directory. Any thread may use its own iterator.
#pragma once

#include <cstdint>

#include "shared/os/os_file.h"

struct GenDirIter {
    char* path;         // the directory being read, owned
    const char* name;   // current entry's name, valid until the next step
    char* full_path;    // current entry's path (path joined with name), owned
    uint8_t is_dir;     // the current entry is a directory
    uint8_t skip_files;
    uint8_t skip_dirs;
    uint8_t skip_dots;  // "." and ".."; set by gen_dir_open
    uint8_t skip_vcs;   // "CVS" and ".svn"
    char* extension;    // only files with this extension, or NULL; owned
    os_dir_cell* handle;  // NULL until the first step opened the directory
    uint8_t started;    // the first step has been made
    uint8_t no_follow;  // refuse to read through a symbolic link
};

// 1 when path is a directory (or "", the current directory), else 0.
uint8_t gen_dir_open(GenDirIter* iter, const char* path);
void gen_dir_set_file_filter(GenDirIter* iter, uint8_t skip_files, const char* extension);
void gen_dir_set_dir_filter(GenDirIter* iter, uint8_t skip_dirs, uint8_t skip_dots, uint8_t skip_vcs);
// The next raw entry's name, or NULL at the end.
const char* gen_dir_read(GenDirIter* iter);
// The next entry that passes the filters, or NULL at the end.
const char* gen_dir_next(GenDirIter* iter);
void gen_dir_close(GenDirIter* iter);
// Counts every entry, "." and ".." included; with out, a new
// NULL-terminated array of new full paths (the caller frees both).
int gen_list_directory(const char* path, char*** out);
