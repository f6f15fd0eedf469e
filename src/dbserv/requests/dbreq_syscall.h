// The target system-call service. A program asks the debugger for a
// service (exit, time, profiling data, console and file input and output)
// by stopping at its system-call breakpoint with a call identifier in
// argument register 0 and its arguments in the argument registers after
// it. The identifier's bits 0 to 15 are the call number, bits 16 to 31 the
// number of argument words including the identifier itself; a call with a
// word count above 0 is handed to the front end.
//
// The stop analysis puts the process into StatSysCall and calls
// HandleTargetSyscall. Calls the server serves itself complete at once;
// the others wait, with syscall_stage 3 and the argument words in the
// status data, until the front end answers HostDidSysCall and the host
// link calls CompleteHostSyscall. A completion writes the result through
// the core's architecture and lets the core go on (or takes the stop that
// was pending when the call came). Under coherent status completions are
// queued until the status processing flushes them. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

class dbcpu;
struct dbprocess;

// The most argument words a call passes (the identifier included).
inline constexpr uint32_t DBREQ_SYSCALL_MAX_WORDS = 4;
// The most profile samples read from the target in one block.
inline constexpr uint32_t DBREQ_PROFILE_CHUNK = 1024;
// The longest run-mode label a program may name.
inline constexpr uint64_t DBREQ_RUN_MODE_LABEL_MAX = 256;

// Serves the call of a process stopped at its system-call entry (pc).
// 1 when the call was taken in hand; 0 when its registers cannot be read
// or it is malformed (the process is then in StatExecBreak, so the front
// end reports a breakpoint stop).
dbreq_result HandleTargetSyscall(dbprocess* process, uint64_t pc);

// A completion of the call of the thread's process: value is the call's
// result, error the error (carry) flag.
struct syscall_completion {
    TCS_ID thread;
    uint64_t value;
    bool error;
};

// Completes now, or queues the completion while status is coherent.
void QueueSyscallCompletion(const TCS_ID& thread, uint64_t value, bool error);
// Completes the core's call (the server's own completions come here too).
void CompleteHostSyscall(const TCS_ID& thread, uint64_t value, bool error);
// The front end's HostDidSysCall: the host link passes ret, or ret64 when
// the front end declared 64-bit system-call returns, and err. The request
// names no call: it completes the call that waits for the front end, once
// the front end can have been told of it. One that comes while nothing
// has gone to the front end since that call was handed to it (a
// completion sent again after the one that let the program go on to this
// call) is ignored with a message, and the call waits on.
void CompleteFrontEndSyscall(const TCS_ID& thread, uint64_t value, bool error);
// 1 when queued completions were applied, else 0.
int32_t FlushPendingSyscalls();
void CompletePendingSyscalls(const std::vector<syscall_completion>& completions);
// The two ways a completed call lets its core go on: resume it (or report
// the stop that waited for the call), or apply the core's post-syscall
// group action.
void ResumeAfterSyscall(const TCS_ID& thread);
void RunPostSyscallGroupAction(const TCS_ID& thread);
// Ends the call the core's program was in when the program was ended,
// left or replaced (terminate, detach, a new load): nothing of it stays to
// be completed or resumed, and a completion that comes for it later
// finds no call and is ignored.
void CutSysCallShort(dbcpu* core);
// After a register write of the front end: a core halted in a call whose
// pc the write moved away from the call's entry leaves the call, as on a
// new load: the call's completion would write its result over the front
// end's registers and take the core on from past the call, not from where
// it was put.
void LeaveCallIfPcMoved(dbcpu* core);
// The run-mode call that names the core's task: 0, or -22 (refused) or
// -28 (no memory).
int32_t ReadRunModeLabel(dbcpu* core, dbprocess* process);

// Forgets queued completions and the profile sample buffer (tests and
// shutdown).
void ResetSyscallService();
