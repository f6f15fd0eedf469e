// Named shared-memory segments for passing bulk data between processes.
//
// A segment is named by a 32-bit number ("QMK_%u"); its creator picks a
// number nobody uses and tells its peer, which opens the segment by that
// number. Handles are descriptors kept in a process-wide table together
// with their current view; main thread only.
#pragma once

#include <cstdint>

struct ShmsegRecord {
    uint32_t handle;      // the key
    void* view;           // NULL until mapped
    ShmsegRecord* next;   // next record of the same bucket
    uint64_t size;        // bytes the opener asked for; the view's length
    bool creator;         // this process created the name and removes it
    uint32_t number;
};

// Creates (create set: a fresh number is stored in *number) or opens (the
// segment *number, which must exist, hold at least size bytes and belong
// to this user) a segment. Answers the handle or -1 (errno EINVAL for a
// smaller segment, EACCES for another user's).
int32_t qmk_shmseg_open(uint32_t* number, uint32_t size, bool create);
// Maps the whole segment; NULL on failure.
void* qmk_shmseg_map(int32_t handle, bool read_only);
// Unmaps a view and closes its segment (a creator also removes the name).
int qmk_shmseg_unmap(void* view);
ShmsegRecord* qmk_shmseg_create(uint32_t handle);
ShmsegRecord* qmk_shmseg_find(uint32_t handle);
uint32_t qmk_shmseg_next_id();
void qmk_shmseg_init();
// Test support: the process id the numbers are made from, and the counter.
void qmk_shmseg_reset_numbering(uint32_t pid);
