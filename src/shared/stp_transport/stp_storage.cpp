// The per-thread store of large packet storage.
#include "shared/stp_transport/stp_storage.h"

#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

struct Kept {
    uint8_t* storage = nullptr;
    int64_t capacity = 0;
};

// Plain data, never destroyed, so that a message deleted after the
// thread's clean-up (a static object's, at exit) still finds it.
struct Store {
    Kept slots[kStpKeptSlots];
    // Set by the clean-up: from then on nothing is kept.
    bool closed = false;
};

thread_local Store t_store;

// Frees the kept blocks when the thread ends.
struct Reaper {
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    // Set by the first give, which so makes the clean-up run.
    bool armed = false;
    ~Reaper() {
        t_store.closed = true;
        // Once the process is ending through the exit hook, releasing does
        // nothing: the blocks stay where they are, held to the end.
        if (gen_releasing_stopped()) return;
        for (Kept& k : t_store.slots) {
            gen_free_hook(k.storage);
            k = Kept{};
        }
    }
};

thread_local Reaper t_reaper;

}  // namespace

uint8_t* stp_storage_take(int64_t size, int64_t* capacity) {
    Kept* best = nullptr;
    for (Kept& k : t_store.slots) {
        if (k.storage && k.capacity >= size && (!best || k.capacity < best->capacity)) best = &k;
    }
    if (!best) return nullptr;
    uint8_t* storage = best->storage;
    *capacity = best->capacity;
    *best = Kept{};
    return storage;
}

void stp_storage_give(uint8_t* storage, int64_t capacity) {
    if (!storage) return;
    t_reaper.armed = true;
    if (!t_store.closed && capacity >= kStpKeptMinBytes && capacity <= kStpKeptMaxBytes) {
        Kept* smallest = nullptr;
        for (Kept& k : t_store.slots) {
            if (!k.storage) {
                k = Kept{storage, capacity};
                return;
            }
            if (!smallest || k.capacity < smallest->capacity) smallest = &k;
        }
        if (smallest->capacity < capacity) {
            uint8_t* dropped = smallest->storage;
            *smallest = Kept{storage, capacity};
            storage = dropped;
        }
    }
    gen_free_hook(storage);
}
