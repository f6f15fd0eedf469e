/*
 * Turns the server core's port calls into calls of the request functions and, where the port wants
 * a bool, reduces their answer to whether it was success. The object keeps no state of its own, so
 * what the calls share lies behind the request functions. Values that come in by const reference
 * are copied first. install_group_hooks has to run before run_temporary_group can act, because
 * RunTemporaryGroup refuses to work without the ActOnGroup hook.
 */
#include "dbserv/requests/dbreq_core_port.h"

#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

bool dbreq_core_port::request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return ReadMemoryDefault(pid, space, address, value) == dbreq_result::success;
}

bool dbreq_core_port::request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) {
    // The request swaps the bytes it writes in place: the caller's value
    // stays as it was.
    MVALUE copy = value;
    return WriteMemoryDefault(pid, space, address, &copy) == dbreq_result::success;
}

bool dbreq_core_port::request_write_register(uint32_t pid, uint32_t number, uint32_t value) {
    return WriteRegister(pid, static_cast<uint16_t>(number), value) == dbreq_result::success;
}

void dbreq_core_port::send_status_change(uint32_t pid, int32_t status) { SendStatusChange(pid, status); }

// The analysis answers 1, or 0 or StatFailure when it failed.
dbreq_result dbreq_core_port::analyze_halted_core(dbprocess* process, int32_t halt_kind) {
    // The test is for exactly 1: a plain non-zero test could take StatFailure for success.
    return dbreq_of(AnalyzeHaltedCore(process, halt_kind) == 1);
}

void dbreq_core_port::take_in_unseen_stops(const dbcpu* except) { TakeInUnseenStops(except); }

dbreq_result dbreq_core_port::run_temporary_group(const TCS_ID* cores, uint32_t count, uint32_t type,
                                                  const rc_group_action* prepared) {
    // A null pointer must stay a null list, which RunTemporaryGroup takes as the group All. An
    // array with count 0 becomes an empty list instead, which answers success without acting
    // unless the number of usable cores is 0 too.
    if (!cores) return RunTemporaryGroup(nullptr, type, prepared);
    std::vector<TCS_ID> list(cores, cores + count);
    return RunTemporaryGroup(&list, type, prepared);
}

bool dbreq_core_port::request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                           uint32_t size, uint8_t* data) {
    // Unlike the single-value writes, this hands over the caller's own buffer and not a copy.
    return WriteBlock(TCS_ID::fromPid(pid), space, address, count, size, data) == dbreq_result::success;
}

bool dbreq_core_port::request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                          const MVALUE& value) {
    // The fill request takes a pointer it may write through, so it gets a copy here as in
    // request_write_memory.
    MVALUE copy = value;
    return RemoteBlockFill(pid, space, address, count, &copy) == dbreq_result::success;
}

dbreq_result dbreq_core_port::request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address,
                                                        int32_t type) {
    // RemoveBreakpoint would count against the front end's references, and a user's breakpoint at
    // the same address could be lost.
    return RemoveServerBreakpoint(pid, space, address, type);
}

dbreq_result dbreq_core_port::request_set_syscall_breakpoint(dbcpu* core) { return SetSyscallBreakpoint(core); }

int32_t dbreq_core_port::request_single_step(uint32_t pid, uint64_t address, uint64_t status_data[4], int32_t type,
                                              uint32_t flags) {
    return DoSingleStep(pid, address, status_data, type, flags);
}

dbreq_result dbreq_core_port::request_act_on_group(const rc_group_action* action) {
    // Calls the function directly and not through dbhook_ActOnGroup, so this works before the
    // hooks are installed too.
    return ApplyBreakpointTriggerRequest(action);
}

dbreq_result dbreq_core_port::apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) {
    return ApplyGroupActionToPid(pid, action);
}

// Makes the same HaltProcess call as RC_ACTION_HALT in ApplyGroupActionToPid.
dbreq_result dbreq_core_port::request_halt(uint32_t pid) { return HaltProcess(pid, 0); }

// A call that cannot be served leaves the core in a breakpoint stop,
// which its status shows.
void dbreq_core_port::handle_target_syscall(dbprocess* process, uint64_t pc) {
    static_cast<void>(HandleTargetSyscall(process, pc));
}

void dbreq_core_port::flush_pending_syscalls() { FlushPendingSyscalls(); }

dbreq_result dbreq_core_port::copy_syscall_breakpoint(dbcpu* core) {
    return CopySyscallBreakpoint(core);
}

void dbreq_core_port::install_group_hooks() {
    // Both hooks are free functions, so they do not depend on this object staying alive.
    dbhook_ManipulateGroup = ManipulateGroupHook;
    dbhook_ActOnGroup = ApplyBreakpointTriggerRequest;
}
