// Trace configuration items mapped to and from fields of fixed record
// structures: the architecture unions of the target-data and capability
// records. Architecture code builds a descriptor table (program data, never
// outside input: a malformed table stops the program with an assertion);
// a trace session holds one. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/trace/TraceConfigItems.h"

// Which structure a descriptor's field lies in.
inline constexpr uint32_t TRACE_CONFIG_STRUCT_TARGET_DATA = 1;  // the target-data architecture union
inline constexpr uint32_t TRACE_CONFIG_STRUCT_CAPS = 2;         // the capability architecture union

// One item and where its value lives.
struct TraceConfigItemDescriptor {
    const char* name;
    const char* config_name;
    uint32_t type;           // TRACE_CONFIG_BOOL ... TRACE_CONFIG_NO_VALUE
    uint32_t selection;      // TRACE_CONFIG_STRUCT_TARGET_DATA or TRACE_CONFIG_STRUCT_CAPS
    uint32_t offset;         // bytes from the start of the structure
    uint32_t size;           // field bytes: 1, 2, 4 or 8; 0 = not in the structure
    uint32_t default_value;  // for a Choice the position of the default choice
    uint32_t num_choices;
    const char* const* choices;
    const uint32_t* choice_ints;  // null: a choice's integer is its position
    const char* parent;
    uint32_t hidden;
};

struct TraceConfigDescriptorTable {
    const char* gui_label;
    const char* config_file_child_tree_name;
    const char* help_key;
    const TraceConfigItemDescriptor* items;
    uint32_t count;
};

// Adds every described item the list lacks, sets visibility, config_name
// and parent from the table, and the list's texts where it has none.
// 1; 0 for a null table.
int TraceConfigItems_Populate(TraceConfigItems* list, const TraceConfigDescriptorTable* table);
// Sets the items of the descriptors of selection from the structure's
// fields (host byte order). 1.
int TraceConfigItems_FromStruct(TraceConfigItems* list, uint32_t selection, const void* structure,
                                const TraceConfigDescriptorTable* table);
// Stores the items of the descriptors of selection into the structure's
// fields (the value's low bytes, host byte order). 1.
int TraceConfigItems_ToStruct(const TraceConfigItems* list, uint32_t selection, void* structure,
                              const TraceConfigDescriptorTable* table);
