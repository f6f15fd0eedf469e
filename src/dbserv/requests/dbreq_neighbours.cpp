#include "dbserv/requests/dbreq_neighbours.h"

#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"

bool dbreq_neighbours::request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return ReadMemoryDefault(pid, space, address, value) == 1;
}

bool dbreq_neighbours::request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) {
    // The request swaps the bytes it writes in place: the caller's value
    // stays as it was.
    MVALUE copy = value;
    return WriteMemoryDefault(pid, space, address, &copy) == 1;
}

bool dbreq_neighbours::request_write_register(uint32_t pid, uint32_t number, uint32_t value) {
    return WriteRegister(pid, static_cast<uint16_t>(number), value) == 1;
}

void dbreq_neighbours::send_status_change(uint32_t pid, int32_t status) { SendStatusChange(pid, status); }
