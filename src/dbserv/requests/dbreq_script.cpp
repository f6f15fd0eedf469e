/*
 * Lets script commands run as front-end requests: an override calls the matching request function
 * and turns its dbreq_result into the script's 1 or 0. The status check and the single step pass
 * on a target status code instead. Values cross as uint32_t, so the memory commands pack and
 * unpack an MVALUE by size. The class holds no state; the resume flag it sets is the host link's.
 */
#include "dbserv/requests/dbreq_script.h"

#include <cstring>

#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// Must pass before a size is used: the switches below send whatever is not 1 or 2 to the four-byte
// branch, so 3 or 8 would be handled as 4.
bool value_size_ok(uint32_t size) { return size == 1 || size == 2 || size == 4; }

}  // namespace

int32_t dbreq_script_services::check_status(uint32_t pid) {
    dbreq_status_data data = {};
    return CheckStatus(pid, data);
}

int32_t dbreq_script_services::direct_command(uint32_t pid, const char* line) {
    // Without a server there is no core to make current: the line runs in
    // the script context alone.
    if (!g_dbserv) return ScriptServices::direct_command(pid, line);
    return DirectCommand(pid, line) == dbreq_result::success ? 1 : 0;
}

int32_t dbreq_script_services::set_breakpoint(uint32_t pid, int32_t space, uint64_t address) {
    return SetBreakpoint(pid, space, address, 0, 0, 0, nullptr) == dbreq_result::success ? 1 : 0;
}

int32_t dbreq_script_services::remove_breakpoint(uint32_t pid, int32_t space, uint64_t address) {
    return RemoveBreakpoint(pid, space, address, 0) == dbreq_result::success ? 1 : 0;
}

int32_t dbreq_script_services::halt_process(uint32_t pid) {
    return HaltProcess(pid, 0) == dbreq_result::success ? 1 : 0;
}

bool dbreq_script_services::set_resume_request(bool on) {
    ServerScriptServices::set_resume_request(on);
    // The link's flag as it stood before the assignment goes back to the caller, who can restore
    // it with a second call; the base class's result is dropped.
    bool previous = tcs_resume_in_progress;
    tcs_resume_in_progress = on;
    return previous;
}

int32_t dbreq_script_services::resume_process(uint32_t pid, uint64_t address) {
    return ResumeProcess(pid, address, 0, 0) == dbreq_result::success ? 1 : 0;
}

int32_t dbreq_script_services::do_single_step(uint32_t pid) {
    dbreq_status_data data = {};
    return DoSingleStep(pid, 1, data, 0, 0);
}

int32_t dbreq_script_services::read_register(uint32_t pid, uint16_t number, uint32_t* value) {
    // A local takes the read, so a failed request leaves the caller's value untouched.
    uint32_t read = 0;
    if (ReadRegister(pid, number, &read) != dbreq_result::success) return 0;
    *value = read;
    return 1;
}

int32_t dbreq_script_services::write_register(uint32_t pid, uint16_t number, uint32_t value) {
    return WriteRegister(pid, number, value) == dbreq_result::success ? 1 : 0;
}

// The requests hand values over in the host's byte order.
int32_t dbreq_script_services::read_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size,
                                           uint32_t* value) {
    if (!value_size_ok(size)) return 0;
    MVALUE record{};
    record.size = static_cast<uint8_t>(size);
    if (ReadMemory(pid, space, address, &record) != dbreq_result::success) return 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    // Each width goes through an integer of its own size, which keeps the widening right on either
    // host byte order: the halfword 0x1234 becomes 0x00001234, where two bytes copied straight
    // into a uint32_t would give 0x12340000 on a big-endian host.
    switch (size) {
    case 1:
        std::memcpy(&u8, record.bytes, 1);
        *value = u8;
        break;
    case 2:
        std::memcpy(&u16, record.bytes, 2);
        *value = u16;
        break;
    default:
        std::memcpy(&u32, record.bytes, 4);
        *value = u32;
        break;
    }
    return 1;
}

int32_t dbreq_script_services::write_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size,
                                            uint32_t value) {
    if (!value_size_ok(size)) return 0;
    MVALUE record{};
    record.size = static_cast<uint8_t>(size);
    // Narrowing keeps the low bits: 0x12345678 with size 2 writes 0x5678, and the dropped upper
    // half is no error.
    const auto u8 = static_cast<uint8_t>(value);
    const auto u16 = static_cast<uint16_t>(value);
    switch (size) {
    case 1:
        std::memcpy(record.bytes, &u8, 1);
        break;
    case 2:
        std::memcpy(record.bytes, &u16, 2);
        break;
    default:
        std::memcpy(record.bytes, &value, 4);
        break;
    }
    return WriteMemory(pid, space, address, &record) == dbreq_result::success ? 1 : 0;
}
