// The program's surroundings: its directory and the search for an
// executable, the development-tree test, redirect files, absolute forms
// of paths, the user's name and configuration directory, the host's
// names, the system's name, search-path entries and short names.
//
// Cached answers live in process-wide variables for the life of the
// process and must not be freed; functions that answer a new string
// allocate it through gen_calloc_hook. The caches are filled by the first
// caller without a lock: main thread only.
#pragma once

#include <cstdint>

const char* gen_getprogdir();
const char* gen_setprogdir(const char* path);
char* gen_find_program(const char* name, int try_progdir, int resolve);
char* gen_find_program_dir(const char* name, int try_progdir, int resolve);

uint8_t gen_is_development_tree();
uint8_t gen_is_development_tree2();
uint8_t gen_dev_tree_at(const char* dir);
uint8_t gen_dev_tree_test(const char* dir);
char* gen_read_redirect(const char* dir, const char* name);

// "~" and "~/..." from HOME, a relative path against the current
// directory, an absolute one normalised; URLs unchanged.
char* gen_full_path(const char* path);
char* gen_resolve_path(const char* base, const char* path);
// The absolute form of path against the current directory, with "." and
// ".." resolved in the text; a plain copy when that does not fit in 1024
// bytes. NULL for NULL.
char* gen_full_path_name(const char* path);
// 1 for a drive root (C: or C:\) or a share root (//server/share).
uint8_t gen_is_root(const char* path, int length);
uint8_t gen_path_within(const char* a, const char* b);

char* gen_username();
const char* gen_user_appdata_dir();
const char* gen_home();
const char* gen_getcwd();
void gen_forget_cwd();
const char* gen_hostname();
const char* gen_hostname_full(int use_cache);
const char* gen_os_name(int slot);
const char* gen_dot();

// Copies the next ':'-separated entry of a search path into dst (which
// holds max + 1 bytes); the position after it, or NULL when none is left.
const char* gen_next_path_entry(const char* src, char* dst, int max);
void gen_path_add_progdir();

uint32_t gen_name_hash(const char* text);
char* gen_short_name(const char* name, int length, int hash_tail);
char* gen_short_name64(const char* name);

// Renames in one step (the system's rename is atomic); 0 on success.
int gen_move_transacted(const char* from, const char* to);
