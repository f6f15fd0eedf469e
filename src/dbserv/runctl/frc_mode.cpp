// Freeze mode: switching it on and off for the whole target, the
// run-control groups' sync flag that switches it, and pause.
//
// Pause holds the whole target without making any core a halt source. The
// first group whose sync flag is set triggers it: a halt action that names
// exactly that group pauses the target, a resume action unpauses it.
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/rc_group.h"
#include "shared/gen_format.h"

namespace {

constexpr int32_t kPauseWaitMs = 3000;

// Cores stopped at a break show as plainly halted; the poller reports
// them again.
void show_plainly_halted(dbprocess* process) {
    int32_t status = frc_status(process);
    if (status != StatHardBreak && status != StatExecBreak) return;
    SetProcessStatus(process, StatHalted);
    if (frc_poller()) dbserv_host().report_core_status(process->pid);
}

bool switch_on() {
    frc_state& s = FRC_State();
    if (!IRC_SetMode(false)) return false;
    scoped_value<bool> init_cores(s.init_cores, true);
    // A core that will not halt is left to the freeze set up below.
    if (FRC_FreezeIncomplete()) static_cast<void>(FRC_RunOrHaltCores(nullptr, false, nullptr));
    if (!FRC_IsSyncModeOn()) {
        FRC_Init(s.enable, s.disable);
        if (!FRC_IsSyncModeOn()) return false;
    }
    bool per_core_sending = FRC_SyncCoresMode() && frc_poller();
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
        dbserv_host().notify_entity_changed_now(core->thread_entity_id());
        if (per_core_sending && !FRC_ProcessGone(process)) dbserv_requests().send_status_change(process->pid, -1);
    }
    FRC_AdjustAfterAllCoreStatusChangeNotified(true);
    FRC_StatusChanged(TCS_ID_INVALID, true, true, true);
    return FRC_IsSyncModeOn();
}

bool switch_off() {
    frc_state& s = FRC_State();
    if (!FRC_IsSyncModeOn()) return true;
    FRC_Unpause();
    scoped_value<int32_t> not_by_target(s.enabled_by_target, 0);
    FRC_Shutdown(s.disable, false);
    if (FRC_IsSyncModeOn()) return false;
    FRC_Log("FRC_ChangeSyncMode: clear haltSources/haltSourcesFromUser/targetHaltCause");
    s.halt_sources.clear();
    s.halt_sources_from_user.clear();
    s.target_halt_cause.clear();
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = frc_participant(process);
        if (!core) continue;
        show_plainly_halted(process);
        dbserv_host().notify_entity_changed_now(core->thread_entity_id());
    }
    FRC_StatusChanged(TCS_ID_INVALID, true, true, true);
    return true;
}

// The only group code of the action, or 0 when it names none or several.
uint32_t single_code(const rc_group_action* action) {
    return action && action->group_count == 1 && action->group_codes ? action->group_codes[0] : 0;
}

}  // namespace

bool FRC_ChangeSyncMode(bool on) {
    // A switch off that cannot succeed changes nothing: a call waiting for
    // the front end keeps its stage, a pause stays.
    if (!on && FRC_IsSyncModeOn() && !FRC_State().disable) {
        FRC_Log("FRC_ChangeSyncMode: freeze mode cannot be switched off on this target");
        return false;
    }
    FRC_ClearSysCallInfo();
    if (g_dbserv) g_dbserv->remove_all_swbps(0, 0, 0);
    bool result = on ? switch_on() : switch_off();
    if (g_dbserv) g_dbserv->place_all_swbps(0, 0, 0);
    if (!result) return false;
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (FRC_CoreExcluded(core) || !core->process || !core->process->program_name) continue;
        // A failure has been reported to the user; the mode switch stands.
        static_cast<void>(dbserv_requests().copy_syscall_breakpoint(core));
        // In freeze mode one core's breakpoint reaches all the others.
        if (FRC_IsSyncModeOn()) break;
    }
    return true;
}

bool FRC_GroupSyncCallback(rc_group_list* groups, const rc_group_request* request) {
    if (!request) return false;
    frc_state& s = FRC_State();
    rc_group* group = rc_group_find(groups, request->code);
    if (request->type == RC_GROUP_SYNC_ON) {
        if (!group) return false;
        if (group->sync) return true;
        group->sync = 1;
        FRC_ChangeSyncMode(true);
        FRC_PushChangesNow();
        return true;
    }
    if (request->type == RC_GROUP_SYNC_OFF) {
        if (!group) return false;
        if (group->sync) {
            group->sync = 0;
            if (s.pause_trigger_code == group->code) {
                s.pause_trigger_code = 0;
                s.pause_trigger_text[0] = 0;
            }
            FRC_ChangeSyncMode(false);
            FRC_PushChangesNow();
        }
        return true;
    }
    return false;
}

bool FRC_Pause() {
    frc_state& s = FRC_State();
    if (!FRC_IsSyncModeOn()) return false;
    if (s.halted_by_pause) return true;
    const bool per_core = !FRC_SyncCoresMode();
    if (FRC_TargetHeld(nullptr)) {
        FRC_Log("FRC_Pause: set haltedByPause true");
        s.halted_by_pause = true;
        FRC_StatusChanged(TCS_ID_INVALID, true, per_core, true);
        return true;
    }
    bool answer = true;
    {
        scoped_value<bool> held(s.hold_async_status_push, true);
        s.halted_by_pause = true;
        for (dbprocess* process = GetProcessList(); process; process = process->next) {
            if (!frc_participant(process) || frc_inaccessible(frc_status(process))) continue;
            // The halt request this halt makes is no halt source.
            s.pause_trigger_core = GetProcessEntityId(process);
            // The wait tells whether the halt took.
            static_cast<void>(dbserv_requests().request_halt(process->pid));
            FRC_WaitAllStopped(kPauseWaitMs);
            break;
        }
        s.pause_trigger_core = TCS_ID::fromPid(0);
        if (FRC_SomeCoreRunning(false)) {
            s.halted_by_pause = false;
            FRC_Log("FRC_Pause: set haltedByPause false");
            answer = false;
        }
    }
    FRC_StatusChanged(TCS_ID_INVALID, true, per_core, true);
    return answer;
}

bool FRC_Unpause() {
    frc_state& s = FRC_State();
    if (!FRC_IsSyncModeOn()) return false;
    if (!s.halted_by_pause) return true;
    scoped_value<bool> held(s.hold_async_status_push, true);
    s.halted_by_pause = false;
    FRC_Log("FRC_Unpause: set haltedByPause false");
    FRC_StatusChanged(TCS_ID_INVALID, true, !FRC_SyncCoresMode(), true);
    if (frc_coherent()) dbserv_host().flush_entity_changes();
    if (FRC_CanRunPending()) FRC_ResumeTarget(nullptr);
    return true;
}

dberr FRC_PauseRequest(rc_group_list* groups, const rc_group_action* action) {
    uint32_t code = single_code(action);
    if (!groups || code == 0) return dberr_unimplemented;
    FRC_PauseTriggerGroupCode();
    const frc_state& s = FRC_State();
    if (s.pause_trigger_code == 0 || code != s.pause_trigger_code) return dberr_unimplemented;
    dberr answer;
    if (action->type == RC_ACTION_RESUME) {
        answer = dberr_of(FRC_Unpause());
    } else if (action->type == RC_ACTION_HALT) {
        answer = dberr_of(FRC_Pause());
    } else {
        return dberr_unimplemented;
    }
    if (answer == dberr_none) FRC_PushChangesNow();
    return answer;
}

void FRC_PauseTriggerGroupCode() {
    frc_state& s = FRC_State();
    if (s.pause_trigger_code != 0 || !FRC_SyncCoresMode()) return;
    const rc_group* group = rc_group_find_flagged(g_dbserv ? g_dbserv->rc_groups : nullptr);
    if (!group || group->code == 0) return;
    s.pause_trigger_code = group->code;
    gen_snprintf(s.pause_trigger_text, sizeof s.pause_trigger_text, "0x%x", group->code);
}

const char* FRC_PauseTriggerGroupText() {
    FRC_PauseTriggerGroupCode();
    const frc_state& s = FRC_State();
    return s.pause_trigger_code != 0 ? s.pause_trigger_text : nullptr;
}

uint64_t FRC_PauseTriggerGroupOf(dbcpu* core) {
    const frc_state& s = FRC_State();
    if (!s.halted_by_pause && (!core || !FRC_IsHaltSource(core->cpu_entity_id(), false))) return 0;
    FRC_PauseTriggerGroupCode();
    if (!core) return s.halted_by_pause ? s.pause_trigger_code : 0;
    return FRC_IsHaltSource(core->cpu_entity_id(), false) ? s.pause_trigger_code : 0;
}
