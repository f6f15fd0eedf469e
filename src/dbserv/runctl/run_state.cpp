/*
 * Answers questions about a core's run state from its process's status record, asking freeze mode
 * where that has a say. A missing process or record reads as StatNil, so the rules built on the
 * status need no null check of their own.
 */
#include "dbserv/runctl/run_state.h"

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"

namespace {

int32_t status_of(const dbprocess* process) {
    return process && process->status ? process->status->status : StatNil;
}

}  // namespace

bool ProgramEnded(const dbprocess* process) {
    const int32_t status = status_of(process);
    return status == StatExited || status == StatTerminated;
}

// A load leaves its status until the core moves: a run, a step, a reset
// or a stop analysed replaces it.
bool LoadedAndNotRunSince(const dbprocess* process) { return status_of(process) == StatExecDone; }

bool NewProgramWaits(dbprocess* process) {
    // The status is tested first, so freeze mode is asked only about a program that still stands
    // at its entry.
    if (!LoadedAndNotRunSince(process)) return false;
    return !FRC_IsAvailable() || FRC_NewProgramWaits(GetProcessEntityId(process));
}

bool WaitsInToldCall(const dbprocess* process) {
    return process && process->in_syscall && process->syscall_stage == 3 && status_of(process) == StatSysCall;
}

bool StandsApartFromReset(const dbprocess* process) {
    return ProgramEnded(process) || LoadedAndNotRunSince(process) || WaitsInToldCall(process);
}

bool CoresRunWithoutFreeze() { return g_dbserv && !FRC_IsAvailable() && g_dbserv->runs_cores_together(); }

std::vector<dbcpu*> CoupledCores(const dbcpu* core) {
    std::vector<dbcpu*> others;
    for (dbcpu* other = g_dbserv ? g_dbserv->core_list : nullptr; other; other = other->next) {
        // The record is checked here, so callers may read each core's status without testing for
        // null. A null core leaves no core out as itself.
        if (other != core && !FRC_CoreExcluded(other) && other->process && other->process->status)
            others.push_back(other);
    }
    return others;
}
