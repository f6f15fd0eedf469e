// Storage of large packets kept for reuse by the thread that let it go, so
// that a steady flow of large messages (a block read and its reply, back
// and forth) does not allocate and free 64 KiB and more per message. A
// message hands its storage back when it is deleted; the transport's read
// path and a reply that grows for a large block take it again.
//
// Only storage between kStpKeptMinBytes and kStpKeptMaxBytes is kept, at
// most kStpKeptSlots blocks per thread, freed when the thread ends. The
// storage comes from the allocation hooks; what take answers belongs to
// the caller, who frees it (gen_free_hook) or gives it back.
#pragma once

#include <cstdint>

inline constexpr int64_t kStpKeptMinBytes = 0x4000;
inline constexpr int64_t kStpKeptMaxBytes = 0x400080;
inline constexpr int kStpKeptSlots = 2;

// The smallest kept storage of at least size bytes, its whole size in
// *capacity; its bytes are left as they were. Null when none is kept that
// large: the caller allocates.
uint8_t* stp_storage_take(int64_t size, int64_t* capacity);
// Keeps storage of capacity bytes for reuse when it fits and a slot is
// free (else replacing a smaller kept block), and frees whatever is not
// kept. Null is ignored.
void stp_storage_give(uint8_t* storage, int64_t capacity);
