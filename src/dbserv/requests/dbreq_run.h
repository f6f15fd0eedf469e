// The front end's run-control and status requests: run, resume, single
// step, halt, status check, terminate and hardware reset of a core, and
// the analysis of a core that stopped (what the stop means, and the
// process status it leaves).
//
// A resume or step address of 1 continues at the core's pc; any other
// address is written to "pc" first. Status-answering requests answer a
// target status code; the others 1 or 0. They consult the freeze-mode and
// individual run control (runctl_off.h). Main thread only.
#pragma once

#include <cstdint>

struct dbprocess;

// Status data reported with a status: the process's 32-byte status_data.
using dbreq_status_data = uint64_t[4];

// new_status 0 runs, StatStepped single-steps; in_step goes to the core's
// run.
int32_t StartRunning(uint32_t pid, uint64_t address, int32_t new_status, int32_t in_step);
int32_t ResumeProcess(uint32_t pid, uint64_t address, int32_t in_step, int32_t type);
// The status after the step (StatRunning when the core has not stopped
// after 20 looks 50 ms apart; StatFailure on failure).
int32_t DoSingleStep(uint32_t pid, uint64_t address, dbreq_status_data data, int32_t type, uint32_t flags);
int32_t HaltProcess(uint32_t pid, int32_t type);
int32_t CheckStatus(uint32_t pid, dbreq_status_data data);
// 1, 0 on failure, or StatFailure when a profiling resume failed.
int32_t AnalyzeHaltedCore(dbprocess* process, int32_t halt_kind);
int32_t TerminateProcess(uint32_t pid);
// fCont: the core goes on running after the detach.
int32_t DetachProcess(uint32_t pid, int32_t fCont);
// fHalt: the core is halted by the attach.
int32_t AttachProcess(uint32_t pid, int32_t fHalt);
// action 0 reset, 1 reset and run, 2 reset and halt.
int32_t DB_HardwareReset(uint32_t pid, int32_t action);

// Reports the pid's status (or new_status when not -1) to the front end
// while status goes out asynchronously.
void SendStatusChange(uint32_t pid, int32_t new_status);

// The target system-call service: serves the call of a process stopped at
// its system-call entry. Until that service is wired in, a stop there is
// reported as a system call and left to the front end; answers 1.
using dbreq_syscall_fn = int32_t (*)(dbprocess* process, uint64_t pc);
void SetSyscallService(dbreq_syscall_fn service);
