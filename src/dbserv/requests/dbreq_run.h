// The front end's run-control and status requests: run, resume, single
// step, halt, status check, terminate and hardware reset of a core, and
// the analysis of a core that stopped (what the stop means, and the
// process status it leaves).
//
// A resume or step address of 1 continues at the core's pc; any other
// address is written to "pc" first. Status-answering requests answer a
// target status code; the others success or failure. They consult the freeze-mode and
// individual run control (runctl/frc.h, runctl/irc.h). Main thread
// only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_xtra.h"

class dbcpu;
struct dbprocess;

// Status data reported with a status: the process's 32-byte status_data.
using dbreq_status_data = uint64_t[4];

// A program was loaded on the process's core: an end told of its former
// program is no news of this one.
void NoteProgramLoaded(dbprocess* process);

// Whether pc is where the core's program enters the host's system-call
// service (the system-call breakpoint, or a copy of it).
bool AtSysCallEntry(dbcpu* core, const dbprocess* process, uint64_t pc);

// The host link's status poller answers the front end's status checks of
// a core it watches from the running status it read last, until its next
// pass reads the core again. A stop the server finds or makes itself (a
// stop analysed, a halt, a terminate, a reset to a halt, a load) makes
// that status stale at once: a front end answered the stop would hear
// from its next check that the core runs. Called with the process's new
// status set; a running one keeps what the poller has.
void ForgetPolledRunningStatus(const dbprocess* process);

// new_status 0 runs, StatStepped single-steps; in_step goes to the core's
// run. A program that has ended is refused.
dbreq_result StartRunning(uint32_t pid, uint64_t address, int32_t new_status, int32_t in_step);
// A core whose program has ended is refused with a message, unless freeze
// mode runs the target without it.
dbreq_result ResumeProcess(uint32_t pid, uint64_t address, int32_t in_step, int32_t type);
// The status after the step (StatRunning when the core has not stopped
// after 20 looks 50 ms apart; StatFailure on failure).
int32_t DoSingleStep(uint32_t pid, uint64_t address, dbreq_status_data data, int32_t type, uint32_t flags);
dbreq_result HaltProcess(uint32_t pid, int32_t type);
int32_t CheckStatus(uint32_t pid, dbreq_status_data data);
// 1, 0 on failure, or StatFailure when a profiling resume failed.
int32_t AnalyzeHaltedCore(dbprocess* process, int32_t halt_kind);
// Without freeze mode, on a target that runs its cores together, a run of
// one core runs every other one that the back end does not hold out of
// it: a core that has stopped at a system call or a breakpoint that
// nobody has looked at yet (its status still says it runs) would be run
// on past it, and the call's console output lost. Before such a run,
// every such stop of a core but the one given is analysed, as a status
// check would: a call is served or told, a breakpoint stop kept, and the
// back end then holds those cores where they stand. Before a run of every
// core (no core given), a core halted at a call's entry before it made the
// call makes it, as a run from there would.
void TakeInUnseenStops(const dbcpu* except);
dbreq_result TerminateProcess(uint32_t pid);
// fCont: the core goes on running after the detach.
dbreq_result DetachProcess(uint32_t pid, int32_t fCont);
// fHalt: the core is halted by the attach.
dbreq_result AttachProcess(uint32_t pid, int32_t fHalt);
// action 0 reset, 1 reset and run, 2 reset and halt.
dbreq_result DB_HardwareReset(uint32_t pid, int32_t action);

// Reports the pid's status (or new_status when not -1) to the front end
// while status goes out asynchronously.
void SendStatusChange(uint32_t pid, int32_t new_status);
// Sends xtra for the pid through the host link's status path while status
// goes out asynchronously, and keeps the link's poller watching the core
// while it runs.
void SendAStatusChangeWithXtra(uint32_t pid, const TCS_XTRA* xtra);
// Tells the front end that there is no process (pid 0).
void SendNoProcessStatus();
// Records the status of the entity: numbers it, keeps its readable form as
// the core's second name and reports the entity changed at once. Ignored
// while status goes out synchronously.
void ProcessStatusChange(const TCS_ID& id, const TCS_XTRA& xtra);
// A new call of the entity's core waits for the front end: the next
// StatSysCall for the entity tells it, and under coherent status no later
// one tells the same call again.
void NoteCallForFrontEnd(const TCS_ID& id);
// The status last told to the front end for the entity under coherent
// status; false when none was told.
bool LastToldStatus(const TCS_ID& id, int32_t* status);
// A status of the pid went to the front end (a push, or the answer to its
// status check): a call it names has been told.
void NoteStatusToFrontEnd(uint32_t pid, int32_t status);
// Whether the front end has been sent a status that names the call the
// process waits in, since the call was handed to it.
bool FrontEndToldOfCall(dbprocess* process);
// The host link's status sender: records each status and, while status
// goes out synchronously, sends the whole as one StatusChangedEvent.
void StatusSender(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra, const U32_ARRAY& reg_value_pairs,
                  const TCS_STATUS_REPORT_LIST& statuses);

