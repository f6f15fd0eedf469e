// Freeze mode: system calls before a resume, and the single steps that
// wait for the target to resume.
//
// A resume or step of a core that stopped at its system-call breakpoint
// has the call serviced first; a resume while a call waits for the front
// end is absorbed. Steps that arrive while the target is held are queued,
// at most one per core, and run (each once) before the target resumes.
#include <algorithm>
#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/infint/infint.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/rc_group.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

int64_t number_of(const TCS_ID& id) { return static_cast<int64_t>(id.getNumber()); }

bool all_cores(uint32_t code) { return code >= RC_GROUP_ALL_FIRST && code <= RC_GROUP_ALL_LAST; }



// A StatSysCall status without a call in service becomes StatHalted; a
// call in service makes any other status StatSysCall.
void align_status_with_stage(dbprocess* process) {
    bool serviced = process->syscall_stage == 2 || process->syscall_stage == 3;
    int32_t status = frc_status(process);
    if (status == StatSysCall && !serviced) {
        SetProcessStatus(process, StatHalted);
    } else if (status != StatSysCall && serviced) {
        SetProcessStatus(process, StatSysCall);
    }
}

// Looks at one core before a resume: a core that stopped at its
// system-call breakpoint has its call serviced now.
void examine(dbcpu* core, dbprocess* process, const frc_core_list& to_resume, bool sync_cores) {
    const frc_state& s = FRC_State();
    if (sync_cores && process->syscall_stage != 0) process->in_syscall = 1;
    if (process->in_syscall) {
        align_status_with_stage(process);
        return;
    }
    TCS_ID id = GetProcessEntityId(process);
    // The user keeps a core halted that this resume does not name.
    if (!frc_in(to_resume, id) && frc_in(s.halt_sources_from_user, id)) return;
    dbserv_request_port& requests = dbserv_requests();
    int32_t status = frc_status(process);
    if (status == StatRunning) {
        // A failed analysis leaves the status as it was, which decides below.
        static_cast<void>(requests.analyze_halted_core(process, 0));
    } else if (!FRC_ProcessGone(process) && status != StatSysCall) {
        infint pc;
        if (core->register_read_infint("pc", &pc) != dberr_none) {
            // Looked at; nothing more can be learned of it.
            process->in_syscall = 1;
            return;
        }
        uint64_t at = pc.getLow();
        if (core->pc_32bit) at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(at)));
        if (at == process->syscall_bp_address) {
            SetProcessStatus(process, StatSysCall);
            SetPendingHaltKind(process, StatRunning);
            requests.handle_target_syscall(process, at);
            requests.flush_pending_syscalls();
        }
    }
    process->in_syscall = frc_status(process) != StatRunning;
    align_status_with_stage(process);
}

// "[System,pair]": the names of the action's groups.
std::string group_text(rc_group_list* groups, const rc_group_action* action) {
    std::string text = "[";
    if (groups && action) {
        bool first = true;
        for (uint32_t i = 0; i < action->group_count; ++i) {
            uint32_t code = action->group_codes[i];
            const char* name = code == 1 ? "System" : code == 2 ? "All" : code == 3 ? "Cluster" : nullptr;
            if (!name) {
                const rc_group* group = rc_group_find(groups, code);
                if (!group) continue;
                name = group->name ? group->name : "";
            }
            if (!first) text += ",";
            text += name;
            first = false;
        }
    }
    return text + "]";
}

const char* action_text(const rc_group_action* action) {
    static const char* const names[] = {"Run", "Halt", "Step", "SetBP", "RemoveBP"};
    return action && action->type < 5 ? names[action->type] : "N/A";
}

// Queues one step; the queue keeps one per core, the newest.
bool queue_step(const TCS_ID& id, uint64_t address, int32_t type, uint32_t flags) {
    // Only existing cores: the queue never outgrows the cores.
    if (!frc_names_core(id) || !frc_core_of(id)) return false;
    FRC_DropQueuedSteps(id);
    FRC_State().pending_steps.push_back(
        {id, address, static_cast<uint8_t>(type), static_cast<uint8_t>(flags)});
    return true;
}

}  // namespace

bool FRC_ResumeCoresAfterSysCall(const frc_core_list& cores) {
    const frc_state& s = FRC_State();
    bool any = false;
    for (const TCS_ID& id : cores) {
        dbprocess* process = frc_names_core(id) ? frc_process_of(id) : nullptr;
        if (!process || !process->status || FRC_ProcessGone(process)) continue;
        if (frc_in(s.halt_sources_from_user, id) || !process->in_syscall || frc_waits_in_syscall(process)) continue;
        if (FRC_NotifyRunRequest(id)) any = true;
    }
    return any;
}

bool FRC_DoesSysCall(const frc_core_list& to_resume, rc_group_list* groups, const rc_group_action* action) {
    frc_state& s = FRC_State();
    const bool group_form = groups && action;
    if (!s.sync_available || s.halted_by_pause || (group_form && !tcs_resume_in_progress)) return false;
    FRC_Log("FRC_DoesSysCall: tidsToResume %s, handlingSysCall %d, Group %s, GroupAction %s", FRC_LIST(to_resume),
            s.handling_syscall, group_text(groups, action).c_str(), group_form ? action_text(action) : "N/A");
    const bool step = group_form && action->type == RC_ACTION_STEP;
    if (s.handling_syscall != 0) {
        {
            scoped_value<bool> unheld(s.hold_async_status_push, false);
            FRC_ResumeCoresAfterSysCall(frc_core_list(to_resume));
        }
        if (step) FRC_QueueGroupStep(groups, action, &to_resume);
        return true;
    }
    scoped_value<int32_t> handling(s.handling_syscall, s.handling_syscall + 1);
    scoped_value<bool> held(s.hold_async_status_push, true);
    const bool sync_cores = FRC_SyncCoresMode();
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = FindCoreByPid(process->pid);
        if (!core || core->process != process || FRC_CoreExcluded(core) || !process->status) continue;
        if (frc_inaccessible(process->status->status)) continue;
        examine(core, process, to_resume, sync_cores);
    }
    if (tcs_resume_in_progress) {
        for (const TCS_ID& id : to_resume) {
            frc_remove(s.halt_sources_from_user, id);
            frc_remove(s.cores_to_be_halted_by_user, id);
            FRC_Log("FRC_DoesSysCall: remove core %I64d from haltSourcesFromUser->%s/coresToBeHaltedByUser->%s",
                    number_of(id), FRC_LIST(s.halt_sources_from_user), FRC_LIST(s.cores_to_be_halted_by_user));
        }
    }
    bool resumed = FRC_ResumeCoresAfterSysCall(frc_core_list(to_resume));
    bool handled = true;
    if (FRC_AnyCoreInSysCall()) {
        // The resume waits for the system calls.
        if (sync_cores) {
            FRC_StatusChanged(TCS_ID_INVALID, true, true, false);
            frc_core_list waiting;
            for (dbprocess* process = GetProcessList(); process; process = process->next) {
                if (!frc_participant(process) || !process->in_syscall || process->syscall_stage != 3) continue;
                SetPendingHaltKind(process, -1);
                dbserv_requests().send_status_change(process->pid, -1);
                resumed = true;
                waiting.push_back(GetProcessEntityId(process));
            }
            FRC_Log("FRC_DoesSysCall: cores in SysCall %s", FRC_LIST(waiting));
        }
    } else if (group_form) {
        handled = false;
    } else {
        // A resume the server makes itself for a user-halted core whose
        // call has just been completed runs nothing: the core stays halted.
        dbprocess* process = to_resume.empty() ? nullptr : frc_process_of(to_resume.front());
        handled = process && process->in_syscall && process->syscall_stage == 1 &&
                  frc_in(s.halt_sources_from_user, to_resume.front());
        if (handled && sync_cores) {
            dbserv_requests().send_status_change(process->pid, -1);
            resumed = true;
        }
    }
    if (handled && resumed && sync_cores) {
        scoped_value<bool> unheld(s.hold_async_status_push, false);
        FRC_PushChangesNow();
    }
    if (handled && step) FRC_QueueGroupStep(groups, action, nullptr);
    return handled;
}

bool FRC_QueueSingleStep(const TCS_ID& id, uint64_t address, int32_t type, uint32_t flags) {
    if (!FRC_State().sync_mode_on) return true;
    if (!queue_step(id, address, type, flags)) return false;
    FRC_LogIfOn("FRC_QueueSingleStep: core %I64d queued", number_of(id));
    return true;
}

bool FRC_QueueGroupStep(rc_group_list* groups, const rc_group_action* action, const frc_core_list* skip) {
    if (!FRC_State().sync_mode_on) return true;
    if (!groups || !action || action->type != RC_ACTION_STEP) return false;
    frc_core_list cores;
    for (uint32_t i = 0; i < action->group_count; ++i) {
        uint32_t code = action->group_codes[i];
        if (all_cores(code)) {
            for (dbprocess* process = GetProcessList(); process; process = process->next) {
                if (frc_participant(process)) cores.push_back(GetProcessEntityId(process));
            }
        } else if (const rc_group* group = rc_group_find(groups, code)) {
            for (int32_t m = 0; m < group->member_count; ++m) {
                cores.push_back(TCS_ID::fromPid(static_cast<uint32_t>(group->members[m])));
            }
        } else {
            return false;
        }
    }
    for (const TCS_ID& id : cores) {
        if (skip && frc_in(*skip, id)) continue;
        // A member whose program has ended has nothing to step: its step
        // would serve its exit call again and tell the front end of the
        // exit once more. It stays at its end while the others step.
        const dbprocess* process = frc_names_core(id) ? frc_process_of(id) : nullptr;
        if (process && FRC_ProcessGone(process)) continue;
        // A member that names no core is left out, as group actions do.
        queue_step(id, 1, 0, 0);
    }
    return true;
}

void FRC_DropQueuedSteps(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on) return;
    if (!frc_names_core(id)) {
        s.pending_steps.clear();
        return;
    }
    s.pending_steps.erase(std::remove_if(s.pending_steps.begin(), s.pending_steps.end(),
                                         [&id](const frc_step_request& r) { return r.core == id; }),
                          s.pending_steps.end());
}

int32_t FRC_RunPending() {
    frc_state& s = FRC_State();
    if (!s.sync_mode_on || !FRC_CanRunPending()) return -1;
    // The steps below pass straight through the coordinator.
    s.sync_mode_on = false;
    frc_clear_calls_not_waiting();
    int32_t count = static_cast<int32_t>(s.pending_steps.size());
    while (!s.pending_steps.empty()) {
        // Off the queue before it runs: a step is never run twice.
        frc_step_request request = s.pending_steps.front();
        s.pending_steps.erase(s.pending_steps.begin());
        uint64_t status_data[4] = {};
        dbserv_requests().request_single_step(static_cast<uint32_t>(request.core.getNumber()), request.address,
                                         status_data, request.type, request.flags);
    }
    s.sync_mode_on = true;
    return count;
}
