// Paths as plain strings: joining, normalising, relative paths,
// components, extensions and a few prefix and equality tests.
//
// Both '/' and '\\' are separators on input; a function that writes a
// separator writes the preferred one (gen_path_separator). A drive
// prefix is an ASCII letter and ':'; a path that starts with two
// separators is a server path whose "//server" part normalisation keeps.
// Nothing here touches the file system, except gen_path_relative with its
// retry flag, which asks for absolute forms. New strings come from
// gen_calloc_hook and belong to the caller (release with gen_free_hook);
// functions that answer a pointer into their argument allocate nothing;
// a *_free function releases its first argument after building its
// result. Case-insensitive means ASCII letters only. Any thread may call
// these; the preferred separator is set once at start-up.
#pragma once

#include <cstdint>

// The separator written into built paths: '/' on this platform from the
// start; '\\' may be selected. Other characters are ignored. Answers c.
int gen_set_path_separator(int c);
char gen_path_separator();
// The extension mark.
inline constexpr char GEN_EXTENSION_MARK = '.';

char* gen_path_join(const char* dir, const char* name);
char* gen_path_join_ex(const char* dir, const char* name, int unused);
char* gen_path_join2(const char* dir, const char* name);
char* gen_path_join_free(char* dir, const char* name);
// Like gen_path_join, but "~", "~/..." and other absolute second parts
// replace the first unchanged.
char* gen_path_join_abs(const char* first, const char* second);
char* gen_path_join_abs_free(char* first, const char* second);
char* gen_path_join_abs3(const char* a, const char* b, const char* c);
char* gen_path_join3(const char* a, const char* b, const char* c);
char* gen_path_join4(const char* a, const char* b, const char* c, const char* d);

// In place; the result is never longer than the input. convert accepts
// '\\' as a separator, keeps a drive or server prefix and writes the
// preferred separator.
void gen_path_normalize(char* path, int convert);
void gen_path_normalize_all(char* path);
void gen_path_normalize_all2(char* path);
void gen_path_normalize_plain(char* path);

int gen_is_absolute(const char* path);
int gen_is_absolute2(const char* path);
int gen_is_absolute_b(const char* path);
int gen_is_rooted(const char* path);

char* gen_dirname(const char* path);
char* gen_dirname2(const char* path);
const char* gen_basename(const char* path);
const char* gen_basename_colon(const char* path);
const char* gen_basename_colon2(const char* path);
int gen_is_bare_name(const char* path);
int gen_is_bare_name_colon(const char* path);
int gen_is_bare_name_colon2(const char* path);
int gen_basename_equals(const char* path, const char* s);

int gen_path_depth(const char* path);
char* gen_path_first_component(const char* path);
const char* gen_path_first_component_end(const char* path);
int gen_path_ends_with(const char* path, const char* tail, int case_sensitive);
int gen_path_equal(const char* a, const char* b);
int gen_same_directory(const char* a, const char* b);
int gen_path_is_child(const char* dir, const char* path);
int gen_path_is_under(const char* dir, const char* path);
// Both absolute; answers the rests after their common directory (see
// gen_path_relative) or 0 when they share none.
int gen_path_skip_common(const char* from, const char* to, const char** from_rest, const char** to_rest);
// to relative to the directory from, going up at most max_up levels;
// NULL when there is no such path.
char* gen_path_relative(const char* from, const char* to, int retry, int max_up);

// Pointer after the last '.' of the last component; "so" or "sa" for
// versioned shared-object names (libx.so.1); NULL without a '.'.
const char* gen_extension(const char* path);
int gen_has_extension(const char* path, const char* ext);
int gen_has_extension2(const char* path, const char* ext);
char* gen_change_extension(const char* path, const char* ext);
char* gen_add_extension(const char* path, const char* ext);
char* gen_basename_change_extension(const char* path, const char* ext);
int64_t gen_stem_length(const char* name);
int gen_same_stem(const char* a, const char* b);
char* gen_path_derive(const char* dir, const char* path, const char* suffix, const char* ext);
// The symbol-file name beside path: extension from "KORVASYM", else "sym".
char* gen_symbol_file_name(const char* path);
