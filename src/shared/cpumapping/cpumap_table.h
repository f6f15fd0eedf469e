// Inside the processor mapping database: the fixed tables (built-in rows,
// invalid processor numbers, legacy core numbers, the family-16 index
// map) and direct access to an architecture's slots for the queries.
// Internal to src/shared/cpumapping.
#pragma once

#include <cstdint>

#include "shared/cpumapping/cpumap.h"

struct CpuBuiltinRow {
    int arch;
    int32_t proc_num;
    const char* shortname;
    const char* longname;
    int32_t core_num;
    int32_t next_core;
    uint8_t is_core;
};

// Every built-in row, all architectures together.
const CpuBuiltinRow* cpumap_builtin_rows(int* count);
// arch is 0..CPU_ARCH_COUNT-1 for these.
bool cpumap_invalid_number(int arch, int32_t proc_num);
bool cpumap_legacy_core(int arch, int32_t core_num);
// The 8-bit form of a family-16 index (indexes up to 254 unchanged).
int32_t cpumap_family16_index(int32_t index);

// Loads the built-in rows on the architecture's first use; fatal for an
// architecture outside the table.
void cpumap_ensure_builtin(int arch);
// The present record in the slot / for the core, without reading files.
const CpuRecord* cpumap_slot(int arch, int32_t proc_num);
const CpuRecord* cpumap_core_record(int arch, int32_t core_num);
// The number of slots (one above the highest processor number so far).
int32_t cpumap_slot_count(int arch);
