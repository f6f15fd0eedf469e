// The front end's breakpoint requests (software and hardware breakpoints,
// on one core or on every core that takes part in synchronous run
// control) and the system-call breakpoint, where a program enters the
// host system-call service.
//
// Breakpoint type 3 is a breakpoint of every core; it becomes type 0 (one
// core) while status does not go out asynchronously. Every other type is
// one core's breakpoint, and the type goes down to the core as its shared
// flag (only zero or not zero counts there). A breakpoint on every core is
// all or nothing: a core that fails takes it off the cores that got it. A
// breakpoint at an address wider than a 32-bit core's is refused with a
// message. Answers success or failure. Main thread only.
//
// The front end's breakpoints and the server's own (the system-call
// breakpoint) are counted apart, also where they lie at one address: the
// front end's removal of a breakpoint it never set there answers as for
// any breakpoint never set and leaves the server's breakpoint in place,
// and the server's removal of its own leaves the front end's.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_records.h"
#include "tcserv/hooks/dbreq_result.h"

class dbcpu;

// No system-call breakpoint address: all ones of 64 bits.
inline constexpr uint64_t DB_NO_SYSCALL_BP = ~0ull;

dbreq_result SetBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type, int32_t action, int32_t count,
                           const DBSERV_BP_INFO* info);
dbreq_result RemoveBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type);
// The server's removal of its own breakpoint (the system-call breakpoint
// at its old place): RemoveBreakpoint for the server's references.
dbreq_result RemoveServerBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type);

// Whose breakpoint a one-core operation works on.
enum class dbreq_bp_owner { front_end, server };
// One core's breakpoint of the front end's; space 0 is the core's default
// code space.
dbreq_result InstallSoftwareBreakpoint(dbcpu* core, int32_t space, uint64_t address, const DBSERV_BP_INFO* info,
                                       int32_t type);
dbreq_result RemoveSoftwareBreakpoint(dbcpu* core, int32_t space, uint64_t address, int32_t type,
                                      dbreq_bp_owner owner = dbreq_bp_owner::front_end);

// Request type bits of a hardware breakpoint.
enum : uint32_t {
    DBREQ_HW_READ = 0x1,
    DBREQ_HW_WRITE = 0x2,
    DBREQ_HW_EXECUTE = 0x4,
    DBREQ_HW_MASK = 0x8,
    DBREQ_HW_COMPARE = 0x10,
    DBREQ_HW_ALL_CORES = 0x80,
    DBREQ_HW_OPTION_100 = 0x100,
    DBREQ_HW_OPTION_200 = 0x200,
    DBREQ_HW_OPTION_400 = 0x400,
};
// With DBREQ_HW_ALL_CORES the id given out is a group id (from 0xFFFF0000
// upwards) that names the breakpoint of every core.
dbreq_result SetHardwareBreak(uint32_t pid, uint32_t type, int32_t space, uint64_t start, uint32_t size, uint64_t mask,
                              uint32_t count, uint32_t* id, const MVALUE* compare_value, const MVALUE* compare_mask);
dbreq_result SetCoreHardwareBreak(dbcpu* core, uint32_t type, int32_t space, uint64_t start, uint32_t size,
                                  uint64_t mask, uint32_t count, uint32_t* id, const MVALUE* compare_value,
                                  const MVALUE* compare_mask);
dbreq_result RemoveHardwareBreak(uint32_t pid, uint32_t id);
// Forgets every all-cores group (for tests and shutdown).
void ClearHardwareBreakGroups();

dbreq_result SetSyscallBreakpoint(dbcpu* core);
// Sets the system-call breakpoint of a core whose program was loaded (and
// under freeze mode copies it to the cores without a program); fails with
// a notice.
dbreq_result CopySyscallBreakpoint(dbcpu* core);
dbreq_result SetBreakpointFixups(dbcpu* core);
