#include "shared/gen_viewpath.h"

#include "shared/os/os_file.h"

int gen_viewpathing_active() { return 0; }

int gen_access(const char* path, int mode) { return gen_raw_access(path, mode); }

int gen_access_readonly(const char* path, int mode) { return gen_access(path, mode & ~OS_W_OK); }

int gen_stat(const char* path, GenStat* out) { return gen_raw_stat(path, out); }

int gen_unlink(const char* path) { return gen_raw_unlink(path); }

int gen_creat(const char* path, int mode) { return gen_raw_creat(path, mode & 0600); }

int gen_chdir(const char* path) { return gen_raw_chdir(path); }

int gen_open(const char* path, int flags, int mode) { return gen_raw_open(path, flags, mode); }

FILE* gen_fopen(const char* path, const char* mode) { return gen_raw_fopen(path, mode); }

FILE* gen_freopen(const char* path, const char* mode, FILE* stream) { return gen_raw_freopen(path, mode, stream); }
