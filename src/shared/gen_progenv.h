// The program's surroundings: absolute forms of paths and root tests.
//
// New strings come from gen_calloc_hook and belong to the caller.
#pragma once

#include <cstdint>

// The absolute form of path against the current directory, with "." and
// ".." resolved in the text; a plain copy when that does not fit in 1024
// bytes. NULL for NULL.
char* gen_full_path_name(const char* path);
// 1 for a drive root (C: or C:\) or a share root (//server/share).
uint8_t gen_is_root(const char* path, int length);
