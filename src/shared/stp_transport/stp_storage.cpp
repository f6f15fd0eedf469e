// The per-thread store of large packet storage.
#include "shared/stp_transport/stp_storage.h"

#include "shared/gen_memory.h"

namespace {

struct Kept {
    uint8_t* storage = nullptr;
    int64_t capacity = 0;
};

struct Store {
    Kept slots[kStpKeptSlots];
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        for (Kept& k : slots) gen_free_hook(k.storage);
    }
};

thread_local Store t_store;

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
    if (capacity >= kStpKeptMinBytes && capacity <= kStpKeptMaxBytes) {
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
