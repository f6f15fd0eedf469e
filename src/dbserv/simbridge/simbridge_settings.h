// The model-daemon back end's process-wide settings and its CPU table.
//
// The settings are set by the server's command-line options and script
// commands (dbserv_simbridge.cpp) and read by the cores, the stop
// processing and the probe proxy glue. The verbose and print_regs
// settings are the link client's own (cadi_options). Main thread only,
// except proxy_space, which the proxy's worker thread reads while the main
// thread may set it for the next start: the proxy glue accesses it
// atomically (std::atomic_ref).
#pragma once

#include <cstdint>

#include "dbserv/simbridge/cadi_wire.h"

struct simbridge_settings {
    // On: the daemon plants breakpoints. Off: the framework writes the
    // breakpoint pattern and the core traps through its exception vector.
    bool use_hwbps;
    bool no_swbp_vector;
    bool all_core_breakpoints;
    // 64-bit cores run as 32-bit ARM cores (the second CPU table).
    bool aarch32;
    // Added to every core memory address (sign-extended).
    int32_t voffset;
    // 0: the probe proxy's own default.
    uint32_t zeblo_port;
    // Shown and set by the msrbuf command only.
    uint64_t msr_buffer;
    // The daemon's CPU list, kept for the server's life.
    cadi_cpu_entry* cpus;
    uint32_t cpu_count;
    // The daemon space of the probe proxy's accesses.
    uint8_t proxy_space;
};

extern simbridge_settings g_simbridge;

// Where the cores trap on a planted breakpoint pattern.
inline constexpr uint64_t SIMBRIDGE_SWBP_VECTOR = 0x200;
inline constexpr uint64_t SIMBRIDGE_DEFAULT_MSR_BUFFER = 0x80000000u;

// Releases the CPU list and puts every setting back to its start value.
void simbridge_settings_reset();

// One daemon core name the back end knows.
struct simbridge_cpu_type {
    const char* daemon_name;
    const char* architecture;  // "ARM" or "ARM64": the core class to make
    const char* display_name;
    uint32_t major;
    uint32_t minor;
    uint32_t coprocessor;
};

// The row of a daemon core name in the table in force (the aarch32 table
// when that setting is on), compared without regard to case; null when
// the table lacks it.
const simbridge_cpu_type* cadi_find_cpu_type(const char* daemon_name);
