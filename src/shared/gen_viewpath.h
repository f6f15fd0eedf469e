// View paths: file operations over a stack of directory trees.
//
// While view paths are on, a path missing in the local node (the first
// directory of "NVPATH") is taken from the first later node that has it,
// a file is copied into the local node before it is changed, a missing
// parent directory is created locally when some node has it, and a file
// that exists only in a later node cannot be removed. "^/x" names x below
// the local node and "^" the node itself. With view paths off, which is
// the normal case, every operation here behaves exactly like its plain
// form in gen_file.h. All state is process-wide, set up on the main
// thread at start-up; only gen_chdir changes it later.
#pragma once

#include <cstdio>

#include "shared/gen_file.h"

// 0 off, 1 on (SLOW: a write-only open copies the file first), 2 on
// (FAST). The node list is read once per process; after
// gen_viewpathing_off view paths stay off.
void gen_viewpathing(int option);
void gen_viewpathing_off();
// Switches view paths off and forgets that the node list was read, so
// that the next gen_viewpathing reads "NVPATH" again (tests and tools
// that change the environment).
void gen_viewpathing_reread();
// 1 while view paths are on with at least one node.
int gen_viewpathing_active();
const char* gen_get_nvpath();
int gen_getviewpathnodes(int* count, void* a, void* b, void* c);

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

// Path helpers of the layer. Compaction works in place ("." for empty).
void V_compath(char* path);
// The same for a path that must begin with '/' (else the program ends).
void V2_compath(char* path);
// The canonical absolute form into a 1024-byte buffer; NULL when longer.
char* vp_canonical_path(const char* path, char* buffer);
// The part of path below the local node ("." for the node itself) as a
// new string, or NULL when path does not lie below it.
char* vp_local_relative(const char* path);
// The path an open of the given kind (0 read, 1 copy first, 2 write
// locally) uses; a new string.
char* vp_resolve_open(const char* path, int kind);
int vp_copy_to_local(const char* path);
int vp_mkdir_like(const char* path);
// The texts one after the other in buffer, up to a NULL argument.
char* vp_concat(char* buffer, ...);
// The local-node form of a path that lies in some node, or NULL.
char* gen_vp_to_local(const char* path);
// The same path in the node after the first that holds it, or NULL.
char* gen_vp_next_version(const char* path);
