// Freeze mode: the system-call information of the processes, and resuming
// the whole target once nothing holds it.
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/irc.h"


// Decides whether the frozen target may run again and then resumes it as a whole. A resume passes
// the hold conditions first, then calls waiting for the front end, then queued single steps, and
// only then starts the group run. The hold lists live in the shared frc_state, and sync_mode_on is
// dropped just around the run itself. System-call stages 2 and 3 count as waiting, and such a call
// keeps the target from running.
bool frc_waits_in_syscall(const dbprocess* process) {
    return process->in_syscall && (process->syscall_stage == 2 || process->syscall_stage == 3);
}

// Covers every process, excluded cores included, and drops waiting calls too, so
// FRC_AnyCoreInSysCall no longer holds the target on their account.
void FRC_ClearSysCallInfo() {
    FRC_Log("FRC_ClearSysCallInfo");
    for (dbprocess* process = GetProcessList(); process; process = process->next) ClearSysCallInfo(process);
}

void frc_clear_calls_not_waiting() {
    FRC_Log("FRC_ClearSysCallInfo: calls that wait for the front end kept");
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_waits_in_syscall(process)) ClearSysCallInfo(process);
    }
}

bool FRC_AnyCoreInSysCall() {
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (frc_participant(process) && frc_waits_in_syscall(process)) return true;
    }
    return false;
}

// With freeze mode off nothing is held, so the answer is true. With it on, an empty hold state is
// not enough: at least one participating core must have an accessible status.
bool FRC_CanRunPending() {
    const frc_state& s = FRC_State();
    if (!s.sync_mode_on) return true;
    if (s.halted_by_pause || !s.halt_sources.empty() || !s.cores_to_be_halted_by_user.empty()) return false;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process) || !process->status) continue;
        if (!frc_inaccessible(process->status->status)) return true;
    }
    return false;
}

// True means the request was taken, not that cores run: it may have been absorbed or spent on
// queued steps.
bool FRC_ResumeTarget(const rc_group_action* action) {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on || !FRC_CanRunPending()) return false;
    if (s.handling_syscall != 0) {
        FRC_LogIfOn("FRC_ResumeTarget(ignored): handlingSysCall(%d)!", s.handling_syscall);
        return true;
    }
    // A call that waits for the front end holds the target, whoever asks
    // for the run: the run is taken and waits for the call's completion.
    if (FRC_AnyCoreInSysCall()) {
        FRC_LogIfOn("FRC_ResumeTarget(absorbed): a system call waits for the front end");
        return true;
    }
    if (FRC_RunPending() > 0) {
        FRC_LogIfOn("FRC_ResumeTarget: executed pending single steps");
        return true;
    }
    // Must run while sync_mode_on is still true, since it returns early otherwise; the flag is
    // restored before FRC_AfterTargetResume for the same reason.
    FRC_PreActionForTargetResume();
    // The requests that the group resume issues pass straight through.
    s.sync_mode_on = false;
    const dbreq_result result = FRC_RunOrHaltCores(nullptr, true, action);
    s.sync_mode_on = true;
    FRC_AfterTargetResume();
    return result == dbreq_result::success;
}

void FRC_PreActionForTargetResume() {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on) return;
    FRC_Log("FRC_PreActionForTargetResume: clear haltSources/coresToBeHaltedByUser/haltSourcesFromUser/"
            "targetHaltCause");
    // Entries left in the first two lists would make the next FRC_CanRunPending refuse.
    s.halt_sources.clear();
    s.cores_to_be_halted_by_user.clear();
    s.halt_sources_from_user.clear();
    s.target_halt_cause.clear();
}

void FRC_AfterTargetResume() {
    if (!FRC_State().sync_mode_on) return;
    FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
    FRC_ClearSysCallInfo();
    if (FRC_SyncCoresMode()) dbserv_host().flush_entity_changes();
}
