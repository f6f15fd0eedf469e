// The table of trace event kinds shared with the trace tools, and the
// names of memory accesses in trace data.
//
// Entries 0 to 72 are fixed; 73 to 255 read "Invalid event" until a JSON
// description names events 128 and up. The process-wide table starts with
// the fixed entries; names set from JSON are owned by the table (from
// gen_calloc_hook). Main thread only.
#pragma once

#include <cstdint>

constexpr uint32_t TRACE_EVENT_COUNT = 256;
constexpr uint32_t TRACE_EVENT_FIXED = 73;
// The first event a JSON description may name.
constexpr uint32_t TRACE_EVENT_FIRST_CUSTOM = 128;

struct TraceEventInfo {
    const char* name = nullptr;
    uint8_t hidden = 0;
    uint8_t error = 0;
    uint8_t protocol_error = 0;
    uint8_t exception = 0;
    uint32_t discontinuity = 0;  // 0 none, 1, 2
};

struct TraceEventTable {
    TraceEventInfo entries[TRACE_EVENT_COUNT];
};

// Copies the fixed entries, resets 73..255 to "Invalid event" (freeing
// names set before), then takes events 128, 129, ... from the JSON text
// (null: none) up to the first one it lacks. A JSON text that does not
// parse is a warning; the table then has the fixed entries only.
void trace_event_table_init(TraceEventTable* table, const char* json);
// Frees the names the table owns.
void trace_event_table_free(TraceEventTable* table);
// The process-wide table.
TraceEventTable* trace_event_table();

// A new copy (gen_calloc_hook) of the event's name, or "Invalid event
// number: %d (0x%x)" for a number from 256 on.
char* trace_event_name(uint32_t number);
// The event's discontinuity, 2 for a number from 256 on.
uint32_t trace_event_discontinuity(uint32_t number);

// "Unknown", "R", "R, Hit", "R, Miss", "W", "Fetch" or "Invalid Memory
// Access Type", by the low three bits of type (bit 7 tells a cache miss
// when cache_info is set).
const char* trace_memory_access_name(uint32_t type, bool cache_info);
