// Software-breakpoint tables: the breakpoints of one process or of one
// memory region, reference counted by owner so that a breakpoint that
// several requesters set is planted once and taken out with its last
// owner.
//
// The entries in use always form one contiguous run at the top of the
// array, all free entries lie below them; every operation keeps that. The
// planting and removal in target memory go through three process-wide
// hooks that a back end may replace. A table belongs to whoever created
// it (a process record or a core's region). Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dberr.h"
#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_records.h"

// The owner recorded for a breakpoint of the front end's where the
// server's own would be recorded as 0 (a core without regions, or one
// every core shares): the two are counted apart, so that neither side's
// removal takes out the other's breakpoint at the same place. A pid
// (positive) owns a core's own breakpoint in a shared region.
inline constexpr int32_t kSwbpFrontEndOwner = -1;

struct dbswbp_entry {
    MVALUE saved;    // target memory saved when planted; its size is the pattern's
    int32_t space;   // memory-space character of the address
    uint64_t address;
    uint32_t refcount;  // owners; 0: the entry is free
    uint8_t set_sub_cpu;
    uint32_t sub_cpu;
    int32_t* owners;  // one per reference: the pid that set it, 0, or kSwbpFrontEndOwner; owned
    uint32_t owner_capacity;
    void* hook_data;  // private to the hooks
};

struct dbswbp_table {
    MVALUE pattern;  // the breakpoint instruction; its size is every entry's
    dbswbp_entry* entries;
    uint32_t capacity;
    uint32_t pid;  // the process in whose memory the breakpoints lie
};

// 1 planted (or removed), 0 failed. owned_only is what the bulk operations
// were given; the hooks of this server ignore it.
using dbswbp_place_fn = int32_t (*)(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
using dbswbp_remove_fn = int32_t (*)(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
using dbswbp_discard_fn = int32_t (*)(dbswbp_table* table, dbswbp_entry* entry);

// The default hooks work on the default code space of the table's pid
// through the request layer's memory access.
int32_t SwbpPlaceDefault(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
int32_t SwbpRemoveDefault(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
int32_t SwbpDiscardDefault(dbswbp_table* table, dbswbp_entry* entry);

// Installs each hook that is given; null keeps the current one. Answers 1.
int32_t SetSwbpHooks(dbswbp_place_fn place, dbswbp_remove_fn remove, dbswbp_discard_fn discard);

// Frees old (when given) and answers a new table of capacity free entries,
// or null when memory runs out.
dbswbp_table* NewSwbpTable(dbswbp_table* old, uint32_t pid, uint32_t capacity, const MVALUE& pattern);
// Frees the table with its entries' owner lists; calls no hook.
void FreeSwbpTable(dbswbp_table* table);
// Forgets every breakpoint, calling the discard hook for those in use.
void ResetSwbpTable(dbswbp_table* table);

// The entry of (space, address), else the free entry just below the run
// in use, else null (every entry in use, none matching).
dbswbp_entry* FindSwbp(dbswbp_table* table, int32_t space, uint64_t address);
// Adds an owner, planting the breakpoint for the first one; the table
// grows when full. dberr_none, or dberr_failure when the breakpoint could
// not be recorded or planted.
dberr AddSwbp(dbswbp_table* table, int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t owner);
// Removes one recorded owner, taking the breakpoint out with the last
// one. dberr_none, or dberr_failure (no such breakpoint or owner, or the
// removal failed).
dberr RemoveSwbp(dbswbp_table* table, int32_t space, uint64_t address, int32_t owner);

// Lift or re-plant every breakpoint in use of space (0: every space), with
// owned_only only those that a pid owns; the table is not
// changed. Answer how many the hook lifted or planted; stop_on_failure
// ends the walk at the first failure.
uint32_t RemoveAllSwbpsInTable(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only);
uint32_t PlaceAllSwbpsInTable(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only);
