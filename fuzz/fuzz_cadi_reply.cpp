// Decodes one model-daemon reply payload every way the client does: fixed
// fields, memory and register data into buffers of a given room, and the
// CPU-list and register-id lists. Every name taken must lie inside the
// reply, every copy must stay inside its buffer, and a refused list must
// leave nothing allocated.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbserv/simbridge/cadi_wire.h"

namespace {

// True when name is a NUL-terminated text that occurs in the reply.
bool name_from(const char* name, const uint8_t* data, size_t size) {
    size_t n = std::strlen(name);
    for (size_t at = 0; at + n < size; ++at) {
        if (std::memcmp(data + at, name, n) == 0 && data[at + n] == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    // The first byte chooses the room of the data buffers; the rest is
    // the reply payload.
    uint32_t room = data[0];
    const uint8_t* reply = data + 1;
    uint32_t n = static_cast<uint32_t>(size - 1);

    for (uint32_t offset = 0; offset < 24; ++offset) {
        for (uint32_t width : {1u, 2u, 4u, 8u}) {
            uint64_t v = 1;
            bool present = cadi_reply_field(reply, n, offset, width, &v);
            if (present != (CADI_REPLY_DATA + offset + width <= n)) __builtin_trap();
            if (!present && v != 0) __builtin_trap();
        }
    }

    std::vector<uint8_t> memory(room);
    uint32_t copied = cadi_take_memory(reply, n, memory.data(), room);
    if (copied > room || (n > CADI_REPLY_DATA && copied != std::min(room, n - CADI_REPLY_DATA))) __builtin_trap();
    std::vector<uint64_t> values(room);
    uint32_t taken = cadi_take_registers(reply, n, values.data(), room);
    if (taken > room) __builtin_trap();

    cadi_cpu_entry* cpus = nullptr;
    uint32_t count = 0, failed_at = 0;
    if (cadi_decode_cpu_list(reply, n, &cpus, &count, &failed_at) == CADI_DECODED) {
        if (count != 0 && !cpus) __builtin_trap();
        for (uint32_t i = 0; i < count; ++i) {
            if (!name_from(cpus[i].name, reply, n)) __builtin_trap();
        }
        cadi_free_cpu_list(cpus, count);
    } else if (cpus) {
        __builtin_trap();
    }

    cadi_reg_entry* regs = nullptr;
    if (cadi_decode_reg_ids(reply, n, 7, &regs, &count, &failed_at) == CADI_DECODED) {
        for (uint32_t i = 0; i < count; ++i) {
            if (regs[i].group != 7 || std::strchr(regs[i].name, ' ')) __builtin_trap();
        }
        cadi_free_reg_ids(regs, count);
    } else if (regs) {
        __builtin_trap();
    }
    return 0;
}
