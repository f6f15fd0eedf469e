// Processor ids for older front ends.
//
// A processor id is the packed cpu_type word of a core's process: family
// in bits 8 to 15, minor type (CPU variant) in bits 0 to 3 with its high
// four bits in bits 16 to 19, coprocessor in bits 4 to 7. An older front
// end does not know the newer variants, so before an id goes to the front
// end it is mapped to the nearest older relative that this front end
// knows. Two things decide: the compatibility level that the front end
// states in GetServerInfo, and, variant by variant, whether it knows a
// processor name (dbserv_host_is_target_supported, which asks the front
// end once per name). Main thread only.
#pragma once

#include <cstdint>

// What the front end's compatibility level permits. flags[i] is set
// exactly when the level is at least compat_flag_levels[i].
struct compat_flags {
    int32_t level;
    uint8_t flags[12];
};

// Levels 1 to 13 without 6.
inline constexpr int32_t compat_flag_levels[12] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13};

// Clears the record, then stores the level and sets its flags.
void front_end_compat_flags(int32_t level, compat_flags* record);
// Whether the flag of the level is set; a level that has no flag is
// never set.
bool compat_at_least(const compat_flags& record, int32_t level);

// The CPU type as three words: family, minor type, coprocessor.
struct compat_cpu_type {
    uint32_t major;
    uint32_t minor;
    uint32_t coproc;
};

// ARM (family 24) only: unless the level is at least 1 and the front end
// knows "ARM_CORTEXR5F", a coprocessor of 3 to 7 becomes 2.
void downgrade_arm_coprocessor(compat_cpu_type* type, const compat_flags& record);
// Splits the id, applies the ARM coprocessor rule and packs it again; bits
// 20 to 31 are always 0 in the answer.
uint32_t compat_processor_id_arm(uint32_t id, const compat_flags& record);
// The family mapping for the front end, then compat_processor_id_arm.
uint32_t compat_processor_id(uint32_t id, const compat_flags& record);

// Packs family, minor type and coprocessor into an id.
constexpr uint32_t compat_pack(uint32_t family, uint32_t minor, uint32_t coproc) {
    return (minor & 0xfu) | ((coproc & 0xfu) << 4) | ((family & 0xffu) << 8) | (((minor >> 4) & 0xfu) << 16);
}
