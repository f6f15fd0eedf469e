/*
 * Holds the back end's one settings object with its start values, and maps a daemon core name to
 * the architecture and numbers used for it. The aarch32 setting picks the table at each lookup, so
 * a change affects later lookups only.
 */
#include "dbserv/simbridge/simbridge_settings.h"

#include <iterator>
#include <span>

#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/gen_string.h"

// A non-zero default here must be repeated in simbridge_settings_reset, which zeroes the whole
// object first.
simbridge_settings g_simbridge = {
    .use_hwbps = true,
    .no_swbp_vector = false,
    .all_core_breakpoints = false,
    .aarch32 = false,
    .voffset = 0,
    .zeblo_port = 0,
    .msr_buffer = SIMBRIDGE_DEFAULT_MSR_BUFFER,
    .cpus = nullptr,
    .cpu_count = 0,
    .proxy_space = 0,
};

namespace {

constexpr simbridge_cpu_type kDefaultTable[] = {
    {"ARM_Cortex-R5", "ARM", "Cortex-R5", 24, 64, 0},
    {"ARM_Cortex-A53", "ARM64", "Cortex-A53", 50, 64, 0},
    {"ARM_Cortex-A57", "ARM64", "Cortex-A57", 50, 65, 0},
    {"ARMAEMv8-A_MP", "ARM64", "Cortex-A57", 50, 65, 0},
    {"ARM_Cortex-A72", "ARM64", "Cortex-A72", 50, 68, 0},
    {"ARM_Cortex-A73", "ARM64", "Cortex-A73", 50, 69, 0},
};

// 64-bit cores run in 32-bit state.
constexpr simbridge_cpu_type kAarch32Table[] = {
    {"ARM_Cortex-A53", "ARM", "Cortex-A53", 24, 73, 0},
    {"ARM_Cortex-A57", "ARM", "Cortex-A57", 24, 74, 0},
};

}  // namespace

void simbridge_settings_reset() {
    // Must precede the zeroing below, which overwrites the only pointer to the list held here.
    cadi_free_cpu_list(g_simbridge.cpus, g_simbridge.cpu_count);
    g_simbridge = {};
    g_simbridge.use_hwbps = true;
    g_simbridge.msr_buffer = SIMBRIDGE_DEFAULT_MSR_BUFFER;
    qipc_proxy_set_usagescope_port(QIPC_USAGESCOPE_DEFAULT_PORT);
}

const simbridge_cpu_type* cadi_find_cpu_type(const char* daemon_name) {
    if (!daemon_name) return nullptr;
    // With aarch32 on, "arm_cortex-a53" gives ARM 24/73 instead of ARM64 50/64, and
    // "ARM_Cortex-R5" gives null.
    std::span<const simbridge_cpu_type> table = g_simbridge.aarch32 ? std::span<const simbridge_cpu_type>(kAarch32Table)
                                                                    : std::span<const simbridge_cpu_type>(kDefaultTable);
    for (const simbridge_cpu_type& row : table) {
        if (gen_strcasecmp(row.daemon_name, daemon_name) == 0) return &row;
    }
    return nullptr;
}
