// The request layer answering the server core's request port: the
// core's own memory and register accesses (software breakpoints, stack
// set-up) take the same checked path as the front end's requests, the
// freeze-mode coordinator's stop analysis is the request layer's, and
// group actions reach the cores through the requests too.
// Main thread only.
#pragma once

#include "dbserv/dbcore/dbserv_ports.h"

class dbreq_core_port : public dbserv_request_port {
public:
    bool request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) override;
    bool request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) override;
    bool request_write_register(uint32_t pid, uint32_t number, uint32_t value) override;
    void send_status_change(uint32_t pid, int32_t status) override;
    dbreq_result analyze_halted_core(dbprocess* process, int32_t halt_kind) override;
    void take_in_unseen_stops(const dbcpu* except) override;
    dbreq_result run_temporary_group(const TCS_ID* cores, uint32_t count, uint32_t type,
                                     const rc_group_action* prepared) override;
    bool request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                             uint8_t* data) override;
    bool request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                            const MVALUE& value) override;
    dbreq_result request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) override;
    dbreq_result request_set_syscall_breakpoint(dbcpu* core) override;
    int32_t request_single_step(uint32_t pid, uint64_t address, uint64_t status_data[4], int32_t type,
                                uint32_t flags) override;
    dbreq_result request_act_on_group(const rc_group_action* action) override;
    dbreq_result apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) override;
    // Freeze mode's halt (pause), system-call service and breakpoint copy.
    dbreq_result request_halt(uint32_t pid) override;
    void handle_target_syscall(dbprocess* process, uint64_t pc) override;
    void flush_pending_syscalls() override;
    dbreq_result copy_syscall_breakpoint(dbcpu* core) override;
    // ManipulateGroupHook and ApplyBreakpointTriggerRequest become the
    // host link's ManipulateGroup and ActOnGroup hooks.
    void install_group_hooks() override;
};
