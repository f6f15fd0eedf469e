// Freeze mode: status changes, the status the front end is told, and when
// collected status changes are pushed.
#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/runctl/irc.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"

namespace {

int64_t number_of(const TCS_ID& id) { return static_cast<int64_t>(id.getNumber()); }

const char* status_name(int32_t status) { return tcs_status_name(status); }

// Saves hold_async_status_push and puts it back at the end of a scope.
class hold_restore {
public:
    hold_restore() : saved_(FRC_State().hold_async_status_push) {}
    ~hold_restore() { FRC_State().hold_async_status_push = saved_; }
    hold_restore(const hold_restore&) = delete;
    hold_restore& operator=(const hold_restore&) = delete;

private:
    bool saved_;
};

}  // namespace

bool FRC_NotifyStatusChange(dbcpu* core, bool initialising) {
    frc_state& s = FRC_State();
    dbprocess* process = core ? core->process : nullptr;
    if (!s.sync_available || !process || !process->status) {
        bool taken = IRC_NotifyStatusChange(core);
        if (!taken && core) frc_send_status(core->thread_entity_id());
        return taken;
    }
    bool b = initialising || (s.init_cores && !core->is_halt_source());
    if (!b) FRC_ReportGoneCores();
    int32_t status = process->status->status;
    int32_t number = static_cast<int32_t>(process->pid);
    if (s.handling_syscall != 0) {
        FRC_Log("FRC_NotifyStatusChange(ignored): core %d, status %s, initCores %d, handlingSysCall %d", number,
                status_name(status), b ? 1 : 0, s.handling_syscall);
        return true;
    }
    int32_t cause = -1;
    if (b || s.init_cores || !frc_coherent()) cause = core->halt_cause_core();
    if (b && cause < 0) cause = number - 1;
    if (cause < 0 && FRC_AllCoresPlainHalted()) cause = number - 1;
    FRC_Log("FRC_NotifyStatusChange: core %d, status %s, initCores %d, handlingSysCall %d, haltCause %d, "
            "fSourceCore %d",
            number, status_name(status), b ? 1 : 0, s.handling_syscall, cause, core->is_halt_source() ? 1 : 0);
    TCS_ID id = GetProcessEntityId(process);
    bool inaccessible = status == StatNoAccess || (status == StatPowerOff && DebugSwitchOn(SW_POWER_OFF_INACCESSIBLE));
    if (status == StatRunning || inaccessible) {
        frc_remove(s.halt_sources, id);
        frc_remove(s.halt_sources_from_user, id);
        frc_remove(s.target_halt_cause, id);
        FRC_Log("FRC_NotifyStatusChange: remove core %I64d from haltSources->%s/haltSourcesFromUser->%s/"
                "targetHaltCause->%s",
                number_of(id), FRC_LIST(s.halt_sources), FRC_LIST(s.halt_sources_from_user),
                FRC_LIST(s.target_halt_cause));
    } else {
        switch (status) {
        case StatExecBreak:
            if (!FRC_ExecBreakIsForeign(id)) FRC_NotifyHaltRequest(id, "ExecBreak", true, false);
            FRC_NotifyHaltEvent(id, cause >= 0 ? cause : number - 1, false);
            break;
        case StatStepped:
            FRC_NotifyHaltRequest(id, "Step", true, false);
            FRC_NotifyHaltEvent(id, cause, b);
            break;
        case StatException:
        case StatHalted:
            FRC_NotifyHaltEvent(id, cause, b);
            break;
        case StatHardBreak:
            FRC_NotifyHaltRequest(id, "HardBreak", true, false);
            FRC_NotifyHaltEvent(id, cause, false);
            break;
        case StatSysCall:
            FRC_NotifyHaltEvent(TCS_ID::fromPid(0), cause, false);
            break;
        default:
            break;
        }
    }
    if (status != StatSysCall) {
        frc_remove(s.cores_to_be_halted_by_user, id);
        FRC_Log("FRC_NotifyStatusChange: remove core %I64d from coresToBeHaltedByUser->%s", number_of(id),
                FRC_LIST(s.cores_to_be_halted_by_user));
    }
    return true;
}

void FRC_ReportGoneCores() {
    // A core whose program has ended holds the target once, as any stop
    // does: the first time its exit is seen it becomes a halt source, so
    // that the other cores stay where the exit found them. After that it
    // is never one again (the user's next resume releases it): it can
    // never be resumed into its program, and as a halt source at every
    // later status change it would hold the target for good.
    frc_state& s = FRC_State();
    // Without freeze mode nothing holds the target, and nothing may be
    // left to hold the next connection's.
    if (!s.sync_available) return;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process)) continue;
        TCS_ID id = GetProcessEntityId(process);
        if (!FRC_ProcessGone(process)) {
            FRC_ForgetEnd(id);  // a new program
            continue;
        }
        // When the coordinator reports each core itself, it reports the
        // exit too: the front end would not hear of it otherwise.
        if (frc_add(s.exits_held, id)) FRC_NotifyHaltRequest(id, "Exited", FRC_SyncCoresMode(), false);
    }
}

namespace {

// The core's exit holds the target no more.
void release_exit(const TCS_ID& id, const char* origin) {
    frc_state& s = FRC_State();
    bool held = frc_remove(s.halt_sources, id);
    held = frc_remove(s.halt_sources_from_user, id) || held;
    held = frc_remove(s.target_halt_cause, id) || held;
    if (!held) return;
    FRC_Log("%s: remove core %I64d from haltSources->%s/haltSourcesFromUser->%s/targetHaltCause->%s", origin,
            number_of(id), FRC_LIST(s.halt_sources), FRC_LIST(s.halt_sources_from_user),
            FRC_LIST(s.target_halt_cause));
}

}  // namespace

void FRC_NotifyUserResume() {
    frc_state& s = FRC_State();
    if (s.own_resumes > 0) return;
    for (const TCS_ID& id : s.exits_held) release_exit(id, "FRC_NotifyUserResume");
    for (const TCS_ID& id : s.exits_replaced) release_exit(id, "FRC_NotifyUserResume");
    s.exits_replaced.clear();
    // A run the coordinator makes while it runs the target itself is not
    // the user's request, even when it passes through a resume.
    if (!s.sync_mode_on || s.loads_waiting.empty()) return;
    FRC_Log("FRC_NotifyUserResume: clear loadsWaiting (%s)", FRC_LIST(s.loads_waiting));
    s.loads_waiting.clear();
}

void FRC_HoldNewProgram(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (!s.sync_available || !frc_add(s.loads_waiting, id)) return;
    FRC_Log("FRC_HoldNewProgram: add core %I64d to loadsWaiting->%s", number_of(id), FRC_LIST(s.loads_waiting));
}

void FRC_ForgetNewProgram(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (!frc_remove(s.loads_waiting, id)) return;
    FRC_Log("FRC_ForgetNewProgram: remove core %I64d from loadsWaiting->%s", number_of(id), FRC_LIST(s.loads_waiting));
}

bool FRC_NewProgramWaits(const TCS_ID& id) {
    const frc_state& s = FRC_State();
    return s.sync_available && frc_in(s.loads_waiting, id);
}

void FRC_ForgetEnd(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (frc_remove(s.exits_held, id)) frc_add(s.exits_replaced, id);
}

bool FRC_AllCoresPlainHalted() {
    const frc_state& s = FRC_State();
    if (!s.sync_available || !s.cores_to_be_halted_by_user.empty() || !s.halt_sources_from_user.empty() ||
        s.halted_by_pause || !g_dbserv || g_dbserv->busy) {
        return false;
    }
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = frc_participant(process);
        if (!core) continue;
        if (core->is_halt_source() || !process->status) return false;
        int32_t status = process->status->status;
        if (status != StatHalted && !frc_inaccessible(status)) return false;
    }
    return true;
}

bool FRC_AdjustAfterAllCoreStatusChangeNotified(bool resume_if_possible) {
    frc_state& s = FRC_State();
    if (!s.sync_available) return true;
    if (!FRC_SomeCoreRunning(false) && !s.target_halt_cause.empty()) {
        // A core that is merely StatHalted because it was frozen stops
        // being a source.
        for (size_t i = 0; i < s.halt_sources.size();) {
            TCS_ID id = s.halt_sources[i];
            dbcpu* core = frc_core_of(id);
            bool stays = core && (frc_status(core->process) != StatHalted ||
                                  (s.init_cores && !core->is_halt_source()) ||
                                  frc_in(s.halt_sources_from_user, id) || frc_in(s.target_halt_cause, id));
            if (stays) {
                ++i;
                continue;
            }
            frc_remove(s.halt_sources, id);
            FRC_Log("FRC_AdjustAfterAllCoreStatusChangeNotified: remove core %I64d from haltSources->%s",
                    number_of(id), FRC_LIST(s.halt_sources));
            i = 0;
        }
        bool requested = false;
        for (const TCS_ID& id : frc_core_list(s.target_halt_cause)) {
            if (FRC_ExecBreakIsForeign(id)) continue;
            FRC_NotifyHaltRequest(id, "Halt Cause", false, false);
            requested = true;
        }
        FRC_Log("FRC_AdjustAfterAllCoreStatusChangeNotified: clear targetHaltCause");
        s.target_halt_cause.clear();
        if (requested) FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
    }
    if (resume_if_possible && !FRC_SomeCoreRunning(false) && FRC_CanRunPending()) {
        return FRC_ResumeTarget(nullptr);
    }
    return true;
}

int32_t FRC_AdjustStatus(const TCS_ID& id, int32_t status) {
    const frc_state& s = FRC_State();
    FRC_Log("FRC_AdjustStatus: core %I64d %s (%d)", number_of(id), status_name(status), -1);
    if (id == TCS_ID_INVALID || id == TCS_ID::fromPid(0)) return status;
    if (status == StatNoAccess || status == StatPowerOff) return status;
    if (IRC_HidesStatus(id, true)) return StatRunning;
    if (s.sync_available && !FRC_SyncCoresMode() && FRC_FreezeIncomplete()) {
        FRC_RefreshCoreStatuses();
        if (dbprocess* process = frc_process_of(id)) {
            if (process->status) status = process->status->status;
        }
    }
    if (!s.sync_available) return status;
    if (s.halted_by_pause && !FRC_IsHaltSource(id, false)) return StatRunning;
    if (!FRC_SomeCoreRunning(false) && FRC_IsHaltSource(id, false)) {
        return FRC_ExecBreakIsForeign(id) ? StatHalted : status;
    }
    // A program loaded and not run since stands at its entry (held there
    // while the others run): it is ready to run, not frozen by any of them.
    // Once the user has run it, it runs with the target: while others hold
    // the target it is frozen as any core is, and is told so.
    if (status == StatExecDone && NewProgramWaits(frc_process_of(id))) return status;
    switch (status) {
    case StatRunning:
    case StatSysCall:
    case StatStepping:
    case StatPending:
    case StatNoAccess:
    // A program that has ended runs no more while the others run: its core
    // keeps telling its end.
    case StatExited:
    case StatTerminated:
        return status;
    case StatExecBreak:
    case StatStepped:
    case StatException:
    case StatHalted:
    case StatNeedInput:
    case StatNeedDirCmd:
    case StatHardBreak:
    case StatFailure:
    case StatExecDone:
    case StatNewProcess:
    case StatReset:
    case StatGroupHalted:
    case StatSystemHalted:
    case StatMappingChanged:
    case StatNeedCheckStatus:
    case StatSystemResumed:
    case StatZombie:
    case StatTraceBegin:
    case StatTraceEnd:
        FRC_Log("FRC_AdjustStatus: core %I64d adjusted to %s (%d)", number_of(id), "StatRunning", 3);
        return StatRunning;
    default: {
        // StatNoProcess, StatPollAgain, StatProfFull, the two illegal codes,
        // StatPowerOff here and any code outside the table.
        if (status == StatPowerOff && DebugSwitchOn(SW_POWER_OFF_INACCESSIBLE)) return status;
        int32_t number = static_cast<int32_t>(id.getNumber());
        char* text = gen_strprintf("Unexpected status %s(minor %d) on core %d.", status_name(status), -1, number - 1);
        if (text) {
            dbserv_print_message(text);
            FRC_Log("FRC_AdjustStatus: %s", text);
            gen_free_hook(text);
        }
        return status;
    }
    }
}

void FRC_StatusChanged(const TCS_ID& except, bool force, bool per_core, bool on_system) {
    bool sync_cores = FRC_SyncCoresMode();
    if (sync_cores && FRC_FreezeIncomplete()) return;
    if (!FRC_State().sync_available && !force) return;
    if (per_core) {
        for (dbprocess* process = GetProcessList(); process; process = process->next) {
            if (!frc_participant(process)) continue;
            TCS_ID id = GetProcessEntityId(process);
            if (id == except || FRC_ProcessGone(process)) continue;
            dbserv_host().notify_entity_changed_slow(id);
            FRC_LogIfOn("FRC_StatusChanged: core %d, status %s", static_cast<int32_t>(process->pid),
                        status_name(frc_status(process)));
        }
    }
    if (on_system && sync_cores) {
        dbserv_host().notify_entity_changed_slow(GetServerEntityId());
        FRC_Log("FRC_StatusChanged: on system");
        return;
    }
    if (frc_coherent() || FRC_SomeCoreRunning(false)) return;
    if (!per_core) return;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process)) continue;
        TCS_ID id = GetProcessEntityId(process);
        if (id == except || FRC_ProcessGone(process)) continue;
        dbserv_requests().send_status_change(process->pid, -1);
    }
}

void FRC_PushChangesNow() {
    const frc_state& s = FRC_State();
    bool coherent = frc_coherent();
    FRC_Log("FRC_PushChangesNow: server->using_coherent_probe_status=%d, holdAsyncStatusPush %d", coherent ? 1 : 0,
            s.hold_async_status_push ? 1 : 0);
    if (!coherent) {
        dbserv_host().flush_entity_changes();
        return;
    }
    if (s.hold_async_status_push) return;
    g_dbserv->begin_halt_all();
    // A batch always succeeds: what it found has gone out as statuses.
    static_cast<void>(g_dbserv->process_status_changes(true, false, {}));
}

bool FRC_CanPushNow() {
    frc_state& s = FRC_State();
    if ((g_dbserv && g_dbserv->quitting) || s.can_push_depth > 0) return false;
    ++s.can_push_depth;
    bool answer = true;
    if (FRC_SyncCoresMode()) {
        if (s.hold_async_status_push || !s.sync_mode_on) {
            answer = false;
        } else if (FRC_FreezeIncomplete() && (FRC_RefreshCoreStatuses(), FRC_FreezeIncomplete())) {
            answer = false;
        } else if (!s.halt_sources.empty() && !frc_coherent()) {
            if (frc_poller()) dbserv_host().poll_all_cores();
        }
    }
    --s.can_push_depth;
    if (answer) FRC_Log("FRC_CanPushNow: true");
    return answer;
}

FRC_UpdateAsyncStatusHelper::FRC_UpdateAsyncStatusHelper(bool hold, bool push_at_end, bool full_push)
    : saved_hold_(false), restores_(false), push_at_end_(push_at_end), full_push_(full_push) {
    frc_state& s = FRC_State();
    ++s.push_scope_nesting;
    saved_hold_ = s.hold_async_status_push;
    if (hold) {
        s.hold_async_status_push = true;
        restores_ = true;
    }
}

FRC_UpdateAsyncStatusHelper::~FRC_UpdateAsyncStatusHelper() {
    frc_state& s = FRC_State();
    if (push_at_end_) PushNow();
    if (restores_) s.hold_async_status_push = saved_hold_;
    --s.push_scope_nesting;
}

bool FRC_UpdateAsyncStatusHelper::PushNow() {
    frc_state& s = FRC_State();
    if (s.push_scope_nesting > 1 || !DebugSwitchOn(SW_ASYNC_STATUS)) return false;
    hold_restore keep;
    if (restores_) s.hold_async_status_push = saved_hold_;
    if (full_push_) {
        FRC_PushChangesNow();
    } else {
        bool coherent = frc_coherent();
        FRC_Log("FRC_UpdateAsyncStatusHelper::PushNow: server->using_coherent_probe_status=%d", coherent ? 1 : 0);
        if (coherent) g_dbserv->begin_halt_all();
        dbserv_host().flush_entity_changes();
    }
    return true;
}
