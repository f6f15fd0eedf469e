// Handing the logging context to shared libraries, so that a library
// writes into the same per-thread buffers as the program.
#include <cstddef>
#include <cstdint>

#include "shared/gen_memory.h"
#include "shared/gen_shlib.h"
#include "shared/qmklog/orvel_block.h"

namespace {

// What a library's "ORVEL_SharedLibraryRegistrationCallbackV2" receives
// (72 bytes, 64-bit pointers).
struct Registration {
    uint8_t version;
    uint8_t pad1[7];
    ORVEL_Log (*create_log)();
    void (*slot_access)(os_tls_key** slot, os_tls_get_fn* get);
    uint8_t* call_records;
    void (*free_fn)(void* p);
    void* (*calloc_fn)(uint64_t count, uint64_t size);
    uint8_t one;
    uint8_t pad49[7];
    void (*record)(const char* channel, const void* payload, uint32_t code, int32_t depth);
    void* reserved;
};
static_assert(sizeof(Registration) == 72);
static_assert(offsetof(Registration, create_log) == 8 && offsetof(Registration, slot_access) == 16);
static_assert(offsetof(Registration, call_records) == 24 && offsetof(Registration, free_fn) == 32);
static_assert(offsetof(Registration, calloc_fn) == 40 && offsetof(Registration, one) == 48);
static_assert(offsetof(Registration, record) == 56 && offsetof(Registration, reserved) == 64);

void free_through_hook(void* p) { gen_free_hook(p); }
void* calloc_through_hook(uint64_t count, uint64_t size) { return gen_calloc_hook(count, size); }

}  // namespace

void ORVEL_RegisterSharedLibrary(void* module) {
    if (!module) return;
    auto version = reinterpret_cast<int (*)()>(
        qmk_get_shared_library_func_ptr(module, "ORVEL_GetSharedLibraryLoggingVersion"));
    if (!version) return;
    const int v = version();
    if (v < 2 || v > 4) return;
    // Libraries declare the callback with an opaque record pointer.
    auto callback = reinterpret_cast<void (*)(const void*)>(
        qmk_get_shared_library_func_ptr(module, "ORVEL_SharedLibraryRegistrationCallbackV2"));
    if (!callback) return;
    // Static: a library may keep the address.
    static Registration record;
    record = Registration{};
    record.version = 4;
    record.create_log = ORVEL_CreateThreadLog;
    record.slot_access = ORVEL_GetSlotAccess;
    record.call_records = &ORVEL_CallRecords;
    record.free_fn = free_through_hook;
    record.calloc_fn = calloc_through_hook;
    record.one = 1;
    record.record = ORVEL_LoggingSuppressed ? ORVEL_Record : nullptr;
    callback(&record);
}
