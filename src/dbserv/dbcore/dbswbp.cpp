/*
 * Keeps each breakpoint as one table entry with a list of owners, and touches target memory
 * through the hooks only when the first owner arrives or the last one leaves. Lookups and bulk
 * walks start at the top index and stop at the first free entry, so they depend on the used
 * entries being contiguous there. Adding takes the free entry just below that run, growing copies
 * the old array into the upper half, and removing swaps entries to close the gap.
 */
#include "dbserv/dbcore/dbswbp.h"

#include <cstring>
#include <utility>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

// These are called without a null test; SetSwbpHooks keeps that valid by ignoring null arguments.
dbswbp_place_fn g_place = SwbpPlaceDefault;
dbswbp_remove_fn g_remove = SwbpRemoveDefault;
dbswbp_discard_fn g_discard = SwbpDiscardDefault;

// The entry forgets its breakpoint: no owners, saved contents as wide as
// the pattern.
void reset_entry(dbswbp_entry& entry, const MVALUE& pattern) {
    entry.refcount = 0;
    entry.saved.size = pattern.size;
    gen_free_and_clear(&entry.owners);
    entry.owner_capacity = 0;
}

dbswbp_entry* new_entries(uint32_t capacity, const MVALUE& pattern) {
    auto* entries = static_cast<dbswbp_entry*>(gen_calloc_hook(capacity, sizeof(dbswbp_entry)));
    if (!entries) return nullptr;
    for (uint32_t i = 0; i < capacity; ++i) reset_entry(entries[i], pattern);
    return entries;
}

// Doubles the table; the old entries keep their order in the top half, so
// the run in use stays at the top.
bool grow_table(dbswbp_table* table) {
    // Doubling cannot enlarge a table of capacity 0, and a capacity above half the range would
    // overflow.
    if (table->capacity == 0 || table->capacity > UINT32_MAX / 2) return false;
    uint32_t capacity = table->capacity * 2;
    dbswbp_entry* entries = new_entries(capacity, table->pattern);
    if (!entries) return false;
    // With capacity 4 and all entries in use, entries 0 to 3 move to 4 to 7 and entry 3 becomes
    // the next free one. The owner lists move along by pointer, so they must not be freed with the
    // old array.
    std::memcpy(entries + table->capacity, table->entries, table->capacity * sizeof(dbswbp_entry));
    gen_replace_owned(&table->entries, entries);
    table->capacity = capacity;
    return true;
}

bool add_owner(dbswbp_entry* entry, int32_t owner) {
    if (entry->refcount == entry->owner_capacity) {
        // Capacities run 2, 4, 8: the third owner finds refcount 2 equal to capacity 2 and gets a
        // list of 4.
        uint32_t capacity = entry->owner_capacity ? entry->owner_capacity * 2 : 2;
        auto* owners = static_cast<int32_t*>(gen_calloc_hook(capacity, sizeof(int32_t)));
        if (!owners) return false;
        if (entry->owners) std::memcpy(owners, entry->owners, entry->refcount * sizeof(int32_t));
        gen_replace_owned(&entry->owners, owners);
        entry->owner_capacity = capacity;
    }
    entry->owners[entry->refcount++] = owner;
    return true;
}

// Only pids are positive; owners 0 and kSwbpFrontEndOwner do not count here.
bool has_real_owner(const dbswbp_entry& entry) {
    for (uint32_t i = 0; i < entry.refcount; ++i) {
        if (entry.owners[i] > 0) return true;
    }
    return false;
}

// Moves the freed entry at index freed below the run in use: it changes
// places with the lowest entry in use (found by binary search).
void restore_run(dbswbp_table* table, uint32_t freed) {
    // Below freed the entries are still free ones followed by used ones, which makes the search
    // possible. With 4 to 7 in use and 6 freed, it tries 3, 5 and 4, ends at 4 and swaps 4 with 6,
    // leaving 5 to 7 in use. When the lowest used entry was freed, low reaches freed and nothing
    // moves.
    uint32_t low = 0;
    uint32_t high = freed;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (table->entries[middle].refcount == 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < freed) std::swap(table->entries[low], table->entries[freed]);
}

using bulk_hook = int32_t (*)(dbswbp_table*, dbswbp_entry*, int32_t);

uint32_t for_all_in_use(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only,
                        bulk_hook hook) {
    if (!table) return 0;
    uint32_t count = 0;
    for (uint32_t i = table->capacity; i-- > 0;) {
        dbswbp_entry& entry = table->entries[i];
        // Everything below the first free entry is free too.
        if (entry.refcount == 0) break;
        if (space != 0 && space != entry.space) continue;
        if (owned_only && !has_real_owner(entry)) continue;
        if (hook(table, &entry, owned_only) == 1) {
            ++count;
        } else if (stop_on_failure) {
            break;
        }
    }
    return count;
}

// Bulk walks read the current hook at call time.
int32_t call_place(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only) {
    return g_place(table, entry, owned_only);
}
int32_t call_remove(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only) {
    return g_remove(table, entry, owned_only);
}

}  // namespace

int32_t SwbpPlaceDefault(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    uint8_t size = table->pattern.size;
    if (entry->saved.size != size) return 0;
    dbserv_request_port& requests = dbserv_requests();
    // Whatever is in memory now becomes the saved contents. Planting an entry that is still
    // planted would save the pattern itself, so a bulk re-plant must follow a bulk removal.
    if (!requests.request_read_memory(table->pid, DB_SPACE_CODE, entry->address, &entry->saved)) return 0;
    if (!requests.request_write_memory(table->pid, DB_SPACE_CODE, entry->address, table->pattern)) return 0;
    MVALUE check{};
    check.size = size;
    // Reading back catches memory that accepts the write request but does not keep the value.
    if (!requests.request_read_memory(table->pid, DB_SPACE_CODE, entry->address, &check)) return 0;
    if (size != 1 && size != 2 && size != 4 && size != 8) return 0;
    return std::memcmp(check.bytes, table->pattern.bytes, size) == 0 ? 1 : 0;
}

int32_t SwbpRemoveDefault(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    return dbserv_requests().request_write_memory(table->pid, DB_SPACE_CODE, entry->address, entry->saved) ? 1 : 0;
}

int32_t SwbpDiscardDefault(dbswbp_table*, dbswbp_entry*) { return 1; }

int32_t SetSwbpHooks(dbswbp_place_fn place, dbswbp_remove_fn remove, dbswbp_discard_fn discard) {
    if (place) g_place = place;
    if (remove) g_remove = remove;
    if (discard) g_discard = discard;
    return 1;
}

dbswbp_table* NewSwbpTable(dbswbp_table* old, uint32_t pid, uint32_t capacity, const MVALUE& pattern) {
    // The old table is gone even when the allocation below fails and null is answered.
    FreeSwbpTable(old);
    GenOwnedPtr<dbswbp_table> table(static_cast<dbswbp_table*>(gen_calloc_hook(1, sizeof(dbswbp_table))));
    if (!table) return nullptr;
    table->entries = new_entries(capacity, pattern);
    if (!table->entries && capacity != 0) return nullptr;
    table->pattern = pattern;
    table->capacity = capacity;
    table->pid = pid;
    return table.release();
}

void FreeSwbpTable(dbswbp_table* table) {
    if (!table) return;
    // Free entries are visited as well, because RemoveSwbp leaves an entry's owner list allocated
    // for reuse.
    for (uint32_t i = 0; i < table->capacity; ++i) gen_free_hook(table->entries[i].owners);
    gen_free_hook(table->entries);
    gen_free_hook(table);
}

void ResetSwbpTable(dbswbp_table* table) {
    if (!table) return;
    for (uint32_t i = table->capacity; i-- > 0;) {
        dbswbp_entry& entry = table->entries[i];
        // The hook runs before the reset, so it still sees the address, saved contents and owners.
        // The default hook does nothing, so target memory keeps its pattern.
        if (entry.refcount != 0) g_discard(table, &entry);
        reset_entry(entry, table->pattern);
    }
}

dbswbp_entry* FindSwbp(dbswbp_table* table, int32_t space, uint64_t address) {
    if (!table) return nullptr;
    for (uint32_t i = table->capacity; i-- > 0;) {
        dbswbp_entry& entry = table->entries[i];
        // The result may be a free entry, so callers must check refcount before treating it as a
        // match.
        if (entry.refcount == 0 || (entry.space == space && entry.address == address)) return &entry;
    }
    return nullptr;
}

dberr AddSwbp(dbswbp_table* table, int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t owner) {
    if (!table) return dberr_failure;
    dbswbp_entry* entry = FindSwbp(table, space, address);
    if (!entry) {
        if (!grow_table(table)) return dberr_failure;
        // Growing replaced the array, so the entry has to be looked up in the new one.
        entry = FindSwbp(table, space, address);
        if (!entry) return dberr_failure;
    }
    if (entry->refcount == 0) {
        entry->space = space;
        entry->address = address;
        if (info) {
            entry->set_sub_cpu = info->set_sub_cpu ? 1 : 0;
            entry->sub_cpu = info->sub_cpu;
        } else {
            entry->set_sub_cpu = 0;
        }
        entry->hook_data = nullptr;
        // The refcount is still 0 here, so after a failed planting the entry simply stays free.
        if (g_place(table, entry, 0) == 0) return dberr_failure;
    }
    return dberr_of(add_owner(entry, owner));
}

dberr RemoveSwbp(dbswbp_table* table, int32_t space, uint64_t address, int32_t owner) {
    dbswbp_entry* entry = FindSwbp(table, space, address);
    if (!entry || entry->refcount == 0) return dberr_failure;
    uint32_t found = 0;
    while (found < entry->refcount && entry->owners[found] != owner) ++found;
    if (found == entry->refcount) return dberr_failure;
    // The hook runs while the last owner is still recorded; if it fails, the entry is unchanged
    // and the removal can be tried again.
    if (entry->refcount == 1 && g_remove(table, entry, 0) == 0) return dberr_failure;
    // The last owner fills the gap, so order is not kept: removing 5 from 5, 7, 9 leaves 9, 7. An
    // owner recorded twice loses one reference per call.
    entry->owners[found] = entry->owners[entry->refcount - 1];
    --entry->refcount;
    // The swap may put another breakpoint where entry points, so entry must not be used
    // afterwards.
    if (entry->refcount == 0) restore_run(table, static_cast<uint32_t>(entry - table->entries));
    return dberr_none;
}

uint32_t RemoveAllSwbpsInTable(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only) {
    return for_all_in_use(table, space, stop_on_failure, owned_only, call_remove);
}

uint32_t PlaceAllSwbpsInTable(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only) {
    // Refcounts survive a bulk removal, which is how this walk finds the same entries again.
    return for_all_in_use(table, space, stop_on_failure, owned_only, call_place);
}
