// View paths: file operations over a stack of directory trees.
//
// While view paths are on, a path missing in the local node (the first
// directory of "NVPATH") is taken from the first later node that has it,
// a file is copied into the local node before it is changed, and a file
// that exists only in a later node cannot be removed. With view paths
// off, which is the normal case, every operation here behaves exactly
// like its plain form in gen_file.h. All state is process-wide, set up on
// the main thread at start-up.
#pragma once

#include <cstdio>

#include "shared/gen_file.h"

// 1 while view paths are on with at least one node.
int gen_viewpathing_active();

int gen_access(const char* path, int mode);
int gen_access_readonly(const char* path, int mode);
int gen_stat(const char* path, GenStat* out);
int gen_unlink(const char* path);
// The mode is reduced to its owner read and write bits.
int gen_creat(const char* path, int mode);
int gen_chdir(const char* path);
int gen_open(const char* path, int flags, int mode);
FILE* gen_fopen(const char* path, const char* mode);
FILE* gen_freopen(const char* path, const char* mode, FILE* stream);
