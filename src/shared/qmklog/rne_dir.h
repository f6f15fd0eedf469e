// Directories that receive ".rne" log files.
//
// Log files hold the program's recent activity, so a dump directory must
// be private: it is created with mode 0700, and an existing one is used
// only when it is a directory that the effective user owns. Any thread
// may call these; they keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when path is a directory owned by uid, else -1 (gen_dir_owned_by).
// follow_link: a final symbolic link is followed (a directory the user
// named), else refused (a name this program chose in a shared place).
int rne_directory_owned_by(const char* path, uint32_t uid, bool follow_link);
// Creates path (one level, mode 0700) when it is missing, then applies
// rne_directory_owned_by with the effective user; 0 or -1
// (gen_private_dir).
int rne_private_directory(const char* path, bool follow_link);
// The per-user default dump directory "<temporary directory>/QMK_RNE_<user>"
// into out, created and checked as above; 0, or -1 when it cannot be had.
int rne_default_directory(char* out, size_t size);
