// The server's own command-line options and the process-wide settings
// that they change: the download flags, the setup script, the system-call
// and debug-level settings, the quiet-download default and the values
// handed to the download of an x86-family core.
//
// RegisterServerOptions and RegisterFurtherServerOptions run once at
// start-up; the handlers run during the parse at connection time, and
// script commands change the settings afterwards. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/download/download.h"
#include "shared/dbscript/dbs_if.h"

// Debug-level bits (0x40, timed request lines, is DBREQ_TIMING_LINES).
enum : uint32_t {
    DEBUG_LEVEL_DOWNLOAD_TIMING = 0x2,
    DEBUG_LEVEL_BLOCKFILL_ONE_WRITE = 0x4,  // blockfill writes one block, no fill request
    DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD = 0x10,
};

struct dbserv_settings {
    uint32_t download_flags;  // DLF_ bits handed to the program loader
    bool download_flags_given;
    char* setup_script;  // owned; null when none
    bool syscalls_disabled;
    uint32_t debug_level;
    bool quiet_download;  // each new process's quiet_load
    uint32_t x86_poke;
    uint32_t x86_load_reset;
    int32_t reset_steps;  // single steps out of real mode after a reset
    bool load_progbits;
    bool host_clock_timing;
};
extern dbserv_settings g_server_settings;

uint32_t GetDownloadFlags();
void SetDownloadFlags(uint32_t flags);
// Stores a copy of path, or clears it for null; answers 1.
int SetSetupScript(const char* path);
const char* GetSetupScript();
bool SyscallsDisabled();
void SetSyscallsDisabled(bool disabled);
uint32_t GetDebugLevel();
bool GetQuietDownloadDefault();

// The byte order of the current core, or without one the default for new
// cores: 0 little-endian, 1 big-endian.
void SetByteOrder(int32_t value);

// The options of the first group (download flags, setup script, system
// calls, debug level), in their order.
void RegisterServerOptions();
// The options that start-up registers after those, in this order.
struct dbserv_option {
    const char* name;
    CommandLineHandler handler;
};
extern const dbserv_option dbserv_further_options[36];
void RegisterFurtherServerOptions();

// The script command "steps" [numsteps]: shows the reset steps, or sets
// them from a signed integer in any C base (a bad number answers
// DBS_ERR_GENERAL); the line goes to the command output.
int32_t dbserv_cmd_steps(dbs_context* context, dbs_value* result, dbs_arg_list* args);

// Puts every setting back to its start value (tests).
void ResetServerSettings();
