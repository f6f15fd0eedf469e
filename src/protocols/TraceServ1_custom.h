// Hand-written parts of the TraceServ1 records: what a configuration-item
// list keeps beside its wire fields. Never sent, logged or read; the
// generated init of TraceConfigItems sets it up, its destroy leaves it be.
// Owned by whoever owns the list; no locking (main thread).
#pragma once

#include <cstdint>

struct TraceConfigItemsState {
    // Elements allocated in items. 0 while unknown: a list read from the
    // wire or built elsewhere holds exactly num elements.
    uint32_t capacity;
    // 1 in a new list; cleared once the trace server has been told the
    // items and wants no more (additions then warn but still happen).
    uint8_t allow_new_items;
};

inline void traceconfigitemsstate_init(TraceConfigItemsState* s) {
    s->capacity = 0;
    s->allow_new_items = 1;
}
