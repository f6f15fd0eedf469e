// Operations on files and directories by name: existence and directory
// tests, file identity, times, permission bits, directory creation,
// removal of files and trees, renaming, moving and copying, content
// comparison, and checked stream and descriptor I/O that reports a fixed
// message (or ends the program) when an operation fails.
//
// Results are 0 for success and -1 for failure unless stated, with errno
// as the failing call left it. Symbolic links are never followed out of a
// tree that is being removed or searched. New strings come from
// gen_calloc_hook and belong to the caller. No state of its own; any
// thread may call these.
#pragma once

#include <cstdint>
#include <cstdio>

int gen_isdir(const char* path);  // -1 for NULL or "", else 1 or 0
int gen_isdir_in(const char* dir, const char* name);
int gen_isdir2(const char* path);
int gen_exists(const char* path);  // keeps errno
// -1 when path does not exist, 0 for a directory or a file without
// execute permission, 1 for an executable file.
int gen_executable_exists(const char* path);
uint32_t gen_file_mode(const char* path, uint32_t* mode);
int gen_is_newer(const char* a, const char* b);
int gen_modified_after(const char* path, int64_t time);
// 1 when a and b name the same existing file (same device and inode), or,
// when either does not exist, their absolute forms are equal.
int gen_same_file(const char* a, const char* b);
uint8_t gen_same_file_b(const char* a, const char* b);
int gen_same_file_quick(const char* a, const char* b);
int gen_dir_is_empty(const char* dir);
int gen_dir_is_empty2(const char* dir);
int gen_is_vcs_name(const char* name);
int gen_compare_files(const char* a, const char* b);
char* gen_find_file_in_tree(const char* dir, const char* name, int mode, int recurse);
int gen_is_link(const char* path);
int gen_readlink(const char* path, char* buffer, int size);

// Each answers the file's mode before the change (0 when it could not be
// examined); a base of 0 means the file's current bits.
uint32_t gen_chmod_no_read(const char* path, uint32_t base);
uint32_t gen_chmod_no_write(const char* path, uint32_t base);
uint32_t gen_chmod_add_read(const char* path, uint32_t base);
uint32_t gen_chmod_add_write(const char* path, uint32_t base);
uint32_t gen_make_executable(const char* path);
uint32_t gen_chmod_add_readwrite(const char* path, uint32_t base);
uint32_t gen_chmod_owner_write(const char* path, uint32_t base);
uint32_t gen_copy_file_mode(const char* target, const char* source);

int gen_set_file_times(const char* path, int64_t atime, int64_t mtime, int now);
int gen_copy_file_times(const char* source, const char* target);
int gen_create_exclusive(const char* path);

int gen_mkdir_raw(const char* path, uint32_t mode);
// 0 also when the directory exists already.
int gen_mkdir(const char* path, uint32_t mode);
int gen_mkdir_p(const char* path, uint32_t mode);
int gen_mkdir_p_ok(const char* path, uint32_t mode);

// Private directories, for data that only this user may see. 0 when path
// is a directory owned by uid, else -1 (errno EPERM when it is something
// else or someone else's); its permission bits go to *mode when mode is
// not NULL. follow_link: a final symbolic link is followed (a directory
// the user named), else refused (a name this program chose in a place that
// every user may write to).
int gen_dir_owned_by(const char* path, uint32_t uid, bool follow_link, uint32_t* mode = nullptr);
// Makes path (one level, mode 0700) when it is missing, then requires
// gen_dir_owned_by with the effective user; 0 or -1. An existing directory
// keeps its permission bits.
int gen_private_dir(const char* path, bool follow_link);

int gen_remove_file(const char* path);
int gen_remove_tree_ex(const char* dir, int remove_top);
int gen_remove_tree(const char* dir);
int gen_empty_tree(const char* dir);
int gen_remove_files(const char* dir);
int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2, const char* keep3);
int gen_remove_files_with_extension(const char* dir, const char* ext);

// Replaces an existing file; never replaces a directory, and a failed
// rename leaves the target as it was.
int gen_rename(const char* from, const char* to);
int gen_move_file(const char* from, const char* to);
int gen_move_files(const char* source_dir, const char* target_dir, const char* pattern);
int gen_copy_file_plain(const char* source, const char* target);
int gen_copy_file_over(const char* source, const char* target);

FILE* gen_fopen_or_die(const char* path, const char* what, const char* mode);
int gen_safe_fread(const char* name, void* buffer, uint64_t size, uint64_t count, FILE* stream);
void* gen_safe_fread_new(const char* name, FILE* stream, void* buffer, uint64_t size);
int gen_safe_fwrite(const char* name, const void* data, uint64_t size, uint64_t count, FILE* stream);
int gen_safe_fclose(const char* name, const char* what, FILE* stream);
int gen_safe_fseek(const char* name, FILE* stream, int offset, int origin);
int gen_safe_fseek64(const char* name, FILE* stream, uint64_t offset, int origin);
// One read or write; a count above 32 bits is reported and cut to its
// low 32 bits.
int64_t gen_read(int fd, void* buffer, uint64_t count);
int64_t gen_write(int fd, const void* data, uint64_t count);
