// The temporary directory and unique temporary names.
//
// The directory comes from "TMP", "TEMP", "TMPDIR", a caller's fallback,
// "/tmp" or "."; callers ask for it through gen_tempdir_hook. Names are
// "qm_" + the process id and a process-wide counter in base 32 (or the
// "BUILDER_TEMPORARY_NAME" value): unique per process, but predictable,
// so a file or directory made under such a name must be created
// exclusively (gen_create_temp_file, gen_make_temp_dir and the argument
// file writer do). A generated name is the caller's out1 buffer or a new
// buffer from the C library's malloc (release with free). The counter,
// the cache and the alternate directory are process-wide: one thread at a
// time.
#pragma once

#include <cstdint>
#include <cstdio>

using gen_tempdir_fn = const char* (*)(const char* fallback);
extern gen_tempdir_fn gen_tempdir_hook;

// The cached temporary directory (not to be freed); a fallback replaces
// the cache.
const char* gen_tempdir(const char* fallback);
char* gen_tempname_core(const char* dir, char* out1, const char* ext1, char* out2, const char* ext2, char* out3,
                        const char* ext3);
char* gen_tempname(const char* fallback, char* out1, const char* ext1, char* out2, const char* ext2, char* out3,
                   const char* ext3);
char* gen_tempname_simple(const char* fallback, char* out, const char* ext);
// A name free in the temporary directory with ext1 and in alt_dir with ext2.
char* gen_tempname_pair(const char* fallback, char* out1, const char* ext1, const char* alt_dir, const char* ext2);
// A name beside path (or in the temporary directory for NULL).
char* gen_tempname_in(const char* path, const char* ext);
// "qm%04Xaa" and its successors in the temporary directory: the first
// name not taken; new string from gen_calloc_hook, NULL after 1296.
char* gen_temp_dirname(const char* fallback);
// Creates that directory, private to the user (mode & 0700); NULL.
char* gen_make_temp_dir(const char* fallback, uint32_t mode);
// Replaces the trailing "XXXXXX" of path_template and creates the file
// exclusively with mode 0600; the descriptor or -1.
int gen_create_temp_file(char* path_template);
FILE* gen_create_temp_stream(char* path_template, const char* mode);
