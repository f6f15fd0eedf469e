// The directories of the installation the program belongs to and of its
// configuration: the install directory of each install type, its
// internal-configuration, site-default-configuration and target
// directories, the per-user configuration directory and its versioned
// subdirectory, the host-platform name, the search of a configuration file
// through all these places, and the sequence numbers kept in the
// site-default directories.
//
// Everything is derived from the program's own directory, optionally
// redirected by a ".redirect_host32" file, and switches between an
// installed layout and a development source tree. Install types: 2 the
// tools installation, 3 like 2 with a cache of its own, 4 the debugger
// front-end installation; any other is unsupported (one warning per
// function, NULL). Results are cached process-wide strings owned here
// unless an entry says "new" (then the caller releases it with
// gen_free_hook). No locking: main thread only.
#pragma once

#include <cstdint>

// "linux64".
const char* gen_gethostplatform();
int gen_host_is_64bit();

const char* gen_getinstalldir(int type);
const char* gen_getinstallconfigdir(int type);
const char* gen_install_config_dir();
const char* gen_getsitedefaultconfigdir(int type);
const char* gen_getsitedefaultconfigdir_wrap(int type);
const char* gen_gettargetdir();
// New: name below dir (default: the type-2 install directory), below its
// "host64" directory when prefer_host64 is set and an executable is there.
char* gen_install_path(const char* name, const char* dir, int prefer_host64);
// New: name joined to the program directory.
char* gen_progdir_path(const char* name);
const char* gen_getprogdir_entry();
const char* gen_program_path();

// "QMK_REDIRECT_TOOLS_PATH".
const char* gen_redirect_tools_variable();
// New or NULL: the tools directory that ".redirect_tools" in dir names
// (or the variable above, unless ignore_variable).
char* gen_redirect_tools(const char* dir, int ignore_variable);
uint8_t gen_rtos_is_kalderone();
uint8_t gen_set_kalderone_install_dir(const char* dir);
uint8_t gen_is_ide_install();

// The user configuration directories; create makes them. *error (may be
// NULL) receives a new message when creating failed, else NULL.
const char* gen_user_config_dir(int create, char** error);
const char* gen_user_config_version_dir(int create, char** error);
void gen_set_user_config_dir(const char* dir);
void gen_reset_config_dirs();
// 1 when the program directory lies in a development source tree (its
// ../src/target and ../src/configuration exist, and it holds neither
// target nor defaults).
uint8_t gen_install_dev_tree();
// Forgets every cached directory, answer and given warning, so that the
// next calls derive them again (after the program directory changed).
void gen_reset_install_dirs();

// Configuration-file searches; each answers a new path or NULL. A type
// list ends with 0. mode as for gen_access (4 read, 1 execute).
uint8_t gen_config_candidate_ok(const char* path, int mode);
char* gen_find_in_install_dirs(const int* types, const char* name, int mode);
char* gen_find_config_file(const int* types, int site_only, const char* name, int mode);
char* gen_find_config_file_from(const int* types, const char* extra_dir, int site_only, const char* name, int mode);
// first_dirs and last_dirs are NULL-terminated lists (may be NULL).
char* gen_find_config_file_in(const char* name, int mode, int site_only, const char* const* first_dirs,
                              const char* const* last_dirs, char** error);
char* gen_find_cfg_file(const char* dir, const char* name, int fall_back, int use_override);

// Sequence numbers of the site-default directories, -1 when unknown.
void gen_sequence_numbers(int32_t* front_end, int32_t* tools);
