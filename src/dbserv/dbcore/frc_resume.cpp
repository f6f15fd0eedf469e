// Freeze mode: resuming the whole target once nothing holds it, and
// switching freeze mode on and off.
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbserv_neighbours.h"
#include "dbserv/dbcore/frc.h"
#include "dbserv/dbcore/frc_internal.h"
#include "dbserv/dbcore/irc.h"

namespace {

bool waits_in_syscall(const dbprocess* process) {
    return process->in_syscall && (process->syscall_stage == 2 || process->syscall_stage == 3);
}

// Cores stopped at a break show as plainly halted; the poller reports
// them again.
void show_plainly_halted(dbprocess* process) {
    int32_t status = frc_status(process);
    if (status != StatHardBreak && status != StatExecBreak) return;
    SetProcessStatus(process, StatHalted);
    if (CSPoller* poller = frc_poller()) dbserv_env().report_core_status(poller, process->pid);
}

bool switch_on() {
    frc_state& s = FRC_State();
    if (!IRC_SetMode(false)) return false;
    s.init_cores = true;
    if (FRC_FreezeIncomplete()) FRC_RunOrHaltCores(nullptr, false, nullptr);
    if (!FRC_IsSyncModeOn()) {
        FRC_Init(s.enable, s.disable);
        if (!FRC_IsSyncModeOn()) {
            s.init_cores = false;
            return false;
        }
    }
    dbserv_neighbours& env = dbserv_env();
    bool per_core_sending = FRC_SyncCoresMode() && tcs_host_link && frc_poller();
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = frc_participant(process);
        if (!core) continue;
        if (process->status && FRC_CoreStatusSettled(process, false)) {
            if (!frc_inaccessible(process->status->status)) {
                // A stopped core becomes a user-halted halt source: it also
                // holds the target, which otherwise would be resumed at
                // once by the end of this switch (at connection, before
                // the group actions exist, that resume fails with a
                // message).
                TCS_ID id = GetProcessEntityId(process);
                if (frc_add(s.halt_sources_from_user, id)) {
                    FRC_Log("FRC_ChangeSyncMode: add core %d to haltSourcesFromUser->%s",
                            static_cast<int32_t>(process->pid), FRC_LIST(s.halt_sources_from_user));
                }
                frc_add(s.halt_sources, id);
            }
            show_plainly_halted(process);
            if (!frc_coherent()) {
                FRC_NotifyStatusChange(core, true);
            } else if (g_dbserv) {
                g_dbserv->mark_busy();
            }
        }
        env.notify_entity_changed_now(core->thread_entity_id());
        if (per_core_sending && !FRC_ProcessGone(process)) env.send_status_change(process->pid, -1);
    }
    FRC_AdjustAfterAllCoreStatusChangeNotified(true);
    FRC_StatusChanged(TCS_ID_INVALID, true, true, true);
    s.init_cores = false;
    return FRC_IsSyncModeOn();
}

bool switch_off() {
    frc_state& s = FRC_State();
    if (!FRC_IsSyncModeOn()) return true;
    // Pause is not part of this server yet, so nothing is paused here.
    int32_t enabled_by_target = s.enabled_by_target;
    s.enabled_by_target = 0;
    bool result = true;
    if (!s.disable) {
        result = false;
    } else {
        FRC_Shutdown(s.disable, false);
        if (FRC_IsSyncModeOn()) result = false;
    }
    if (result) {
        FRC_Log("FRC_ChangeSyncMode: clear haltSources/haltSourcesFromUser/targetHaltCause");
        s.halt_sources.clear();
        s.halt_sources_from_user.clear();
        s.target_halt_cause.clear();
        for (dbprocess* process = GetProcessList(); process; process = process->next) {
            dbcpu* core = frc_participant(process);
            if (!core) continue;
            show_plainly_halted(process);
            dbserv_env().notify_entity_changed_now(core->thread_entity_id());
        }
        FRC_StatusChanged(TCS_ID_INVALID, true, true, true);
    }
    s.enabled_by_target = enabled_by_target;
    return result;
}

}  // namespace

void FRC_ClearSysCallInfo() {
    FRC_Log("FRC_ClearSysCallInfo");
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        process->in_syscall = 0;
        process->syscall_stage = 0;
    }
}

bool FRC_AnyCoreInSysCall() {
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (frc_participant(process) && waits_in_syscall(process)) return true;
    }
    return false;
}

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

bool FRC_ResumeTarget(const rc_group_action* action) {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on || !FRC_CanRunPending()) return false;
    if (s.handling_syscall != 0) {
        FRC_LogIfOn("FRC_ResumeTarget(ignored): handlingSysCall(%d)!", s.handling_syscall);
        return true;
    }
    if (FRC_RunPending() > 0) {
        FRC_LogIfOn("FRC_ResumeTarget: executed pending single steps");
        return true;
    }
    FRC_PreActionForTargetResume();
    // The requests that the group resume issues pass straight through.
    s.sync_mode_on = false;
    int32_t result = FRC_RunOrHaltCores(nullptr, true, action);
    s.sync_mode_on = true;
    FRC_AfterTargetResume();
    return result == 1;
}

void FRC_PreActionForTargetResume() {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on) return;
    FRC_Log("FRC_PreActionForTargetResume: clear haltSources/coresToBeHaltedByUser/haltSourcesFromUser/"
            "targetHaltCause");
    s.halt_sources.clear();
    s.cores_to_be_halted_by_user.clear();
    s.halt_sources_from_user.clear();
    s.target_halt_cause.clear();
}

void FRC_AfterTargetResume() {
    if (!FRC_State().sync_mode_on) return;
    FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
    FRC_ClearSysCallInfo();
    if (FRC_SyncCoresMode()) dbserv_env().flush_entity_changes();
}

bool FRC_ChangeSyncMode(bool on) {
    FRC_ClearSysCallInfo();
    if (g_dbserv) g_dbserv->remove_all_swbps(0, 0, 0);
    bool result = on ? switch_on() : switch_off();
    if (g_dbserv) g_dbserv->place_all_swbps(0, 0, 0);
    // Copying the system-call breakpoint of a loaded program to the other
    // cores belongs to the run-control commands, which are not part of
    // this server yet.
    return result;
}

// --- System calls and queued steps: not built yet (see frc.h).

bool FRC_DoesSysCall(const frc_core_list&) { return false; }

// While freeze mode holds the target a step cannot be queued yet: the
// answer says so rather than report a step that will never run.
bool FRC_QueueSingleStep(const TCS_ID&, uint64_t, int32_t, uint32_t) { return !FRC_State().sync_mode_on; }

bool FRC_QueueGroupStep(rc_group_list*, const rc_group_action*, const frc_core_list*) {
    return !FRC_State().sync_mode_on;
}

int32_t FRC_PauseRequest(rc_group_list*, const rc_group_action*) { return dberr_unimplemented; }

int32_t FRC_RunPending() { return FRC_State().sync_mode_on && FRC_CanRunPending() ? 0 : -1; }

void FRC_DropQueuedSteps(const TCS_ID&) {}
