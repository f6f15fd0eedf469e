// The server core's memory and register access through the front end's
// request layer: a program's neighbours object derives from this class so
// that the core's own reads and writes (software breakpoints, stack
// set-up) take the same checked path as the front end's requests, and the
// freeze-mode coordinator's stop analysis is the request layer's.
// Main thread only.
#pragma once

#include "dbserv/dbcore/dbserv_neighbours.h"

class dbreq_neighbours : public dbserv_neighbours {
public:
    bool request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) override;
    bool request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) override;
    bool request_write_register(uint32_t pid, uint32_t number, uint32_t value) override;
    void send_status_change(uint32_t pid, int32_t status) override;
    int32_t analyze_halted_core(dbprocess* process, int32_t halt_kind) override;
    bool request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                             uint8_t* data) override;
    bool request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                            const MVALUE& value) override;
    int32_t request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) override;
    int32_t request_set_syscall_breakpoint(dbcpu* core) override;
};
