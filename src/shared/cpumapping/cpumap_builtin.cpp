// The built-in processor rows, the processor numbers consumers must not
// be given, the legacy core numbers and the processor-id packing table.
#include "shared/cpumapping/cpumap_table.h"

namespace {

// {architecture, proc_num, shortname, longname, core_num, next_core, is_core}
// The ARM rows are the cores the simulated targets run (Cortex-R5 on the
// 32-bit side; Cortex-A53, A57, A72, A73 and the AEMv8-A model on the
// 64-bit side) with the architecture-level cores they fall back to.
constexpr CpuBuiltinRow kRows[] = {
    {CPU_ARCH_PPC, 180, "core_ppc405", "PowerPC 405 Core", 4, 0, 1},

    {CPU_ARCH_ARM, 2, "arm7tm", "ARM 7tm", 1, 25, 1},
    {CPU_ARCH_ARM, 31, "armv4t", "ARMv4T", 25, 0, 1},
    {CPU_ARCH_ARM, 41, "armv7r", "ARMv7-R", 26, 25, 1},
    {CPU_ARCH_ARM, 44, "cortexr5", "Cortex-R5", 27, 26, 1},
    {CPU_ARCH_ARM, 45, "cortexr5f", "Cortex-R5F", 0, 27, 0},

    {CPU_ARCH_ARM64, 1, "armv8a", "ARMv8-A", 1, 0, 1},
    {CPU_ARCH_ARM64, 64, "cortexa53", "Cortex-A53", 64, 1, 1},
    {CPU_ARCH_ARM64, 65, "cortexa57", "Cortex-A57", 65, 1, 1},
    {CPU_ARCH_ARM64, 66, "cortexa72", "Cortex-A72", 66, 1, 1},
    {CPU_ARCH_ARM64, 67, "cortexa73", "Cortex-A73", 67, 1, 1},
    {CPU_ARCH_ARM64, 68, "aemv8a_mp", "AEMv8-A MP", 68, 1, 1},

    {CPU_ARCH_COLDFIRE, 0, "68000", "68000", 0, 0, 0},

    {CPU_ARCH_86, 1, "x86", "x86 (386)", 3, 0, 1},
    {CPU_ARCH_86, 2, "Pentium", "Pentium (586)", 0, 3, 0},

    {CPU_ARCH_RISCV, 1, "rv64", "RV64", 2, 0, 1},
};

struct Range {
    int32_t first;
    int32_t last;
};

constexpr Range kInvalidPpc[] = {{6, 6}, {23, 23}, {45, 45}};
constexpr Range kInvalidArm[] = {{0, 1},   {5, 5},   {8, 8},   {12, 30}, {32, 36}, {38, 40},
                                 {42, 43}, {46, 47}, {53, 53}};
constexpr Range kInvalidMips[] = {{2, 2}, {4, 4}, {50, 51}, {61, 62}, {71, 71}, {79, 79}};
constexpr Range kLegacyArm[] = {{1, 21}};
constexpr Range kLegacyMips[] = {{1, 29}};
constexpr Range kLegacyV800[] = {{1, 2}, {4, 7}};

struct RangeList {
    const Range* ranges;
    int count;
};

template <int N>
constexpr RangeList list(const Range (&ranges)[N]) {
    return {ranges, N};
}

// Per architecture 0..7.
constexpr RangeList kInvalid[CPU_ARCH_COUNT] = {list(kInvalidPpc), list(kInvalidArm), {}, {}, list(kInvalidMips),
                                                {},               {},                {}};
constexpr RangeList kLegacy[CPU_ARCH_COUNT] = {{}, list(kLegacyArm), {}, {}, list(kLegacyMips), {}, list(kLegacyV800),
                                               {}};

bool in_ranges(const RangeList& list, int32_t value) {
    for (int i = 0; i < list.count; ++i) {
        if (value >= list.ranges[i].first && value <= list.ranges[i].last) return true;
    }
    return false;
}

// Family-16 indexes above 254 and the 8-bit index each becomes; above
// the last row, 0xBF.
struct IndexMap {
    int32_t first;
    int32_t last;
    uint8_t value;
};
constexpr IndexMap kFamily16Indexes[] = {
    {255, 255, 0xEF}, {256, 256, 0xC1}, {257, 257, 0xEF}, {258, 258, 0xF0}, {259, 259, 0xF1}, {260, 260, 0xEF},
    {261, 261, 0xF0}, {262, 262, 0xF1}, {263, 263, 0xFB}, {264, 265, 0xEF}, {266, 267, 0xC1}, {268, 269, 0xEF},
    {270, 270, 0xF0}, {271, 271, 0xC1}, {272, 275, 0xC8}, {276, 276, 0xE2}, {277, 278, 0x8B}, {279, 280, 0xFC},
    {281, 281, 0xFB}, {282, 282, 0xFC}, {283, 283, 0xFB}, {284, 284, 0xEF}, {285, 285, 0xC1},
};
constexpr uint8_t kFamily16Beyond = 0xBF;

}  // namespace

const CpuBuiltinRow* cpumap_builtin_rows(int* count) {
    *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
    return kRows;
}

bool cpumap_invalid_number(int arch, int32_t proc_num) { return in_ranges(kInvalid[arch], proc_num); }

bool cpumap_legacy_core(int arch, int32_t core_num) { return in_ranges(kLegacy[arch], core_num); }

int32_t cpumap_family16_index(int32_t index) {
    if (index <= 254) return index;
    for (const IndexMap& m : kFamily16Indexes) {
        if (index >= m.first && index <= m.last) return m.value;
    }
    return kFamily16Beyond;
}
