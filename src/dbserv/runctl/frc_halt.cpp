// Freeze mode: halt sources, run requests and halt events. Keeps the four
// core lists up to date as cores are halted, stop by themselves, are
// resumed, reset, or named in group actions.
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/infint/infint.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/rc_group.h"

namespace {

// Whether the code stands for all cores.
bool all_cores(uint32_t code) { return code >= RC_GROUP_ALL_FIRST && code <= RC_GROUP_ALL_LAST; }

// Tests sync_available, not sync_mode_on: the latter is cleared while the coordinator runs the
// target itself, and a user's halt that arrives then must still be noted. A busy server takes no
// new entries.
bool user_halts_blocked() {
    return !FRC_State().sync_available || !g_dbserv || g_dbserv->busy;
}

// Gives the id's number the 64-bit type that the "%I64d" of the log formats reads.
int64_t number_of(const TCS_ID& id) { return static_cast<int64_t>(id.getNumber()); }

// The ids of the participating processes, or of a group's members.
void add_participants(frc_core_list& out) {
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (frc_participant(process)) frc_add(out, GetProcessEntityId(process));
    }
}

// Members are pids and are taken as they stand, without the participant test of add_participants.
// FRC_NotifyHaltRequest and FRC_NotifyRunRequest check the ids themselves.
void add_members(frc_core_list& out, const rc_group* group) {
    for (int32_t i = 0; i < group->member_count; ++i) {
        frc_add(out, TCS_ID::fromPid(static_cast<uint32_t>(group->members[i])));
    }
}

}  // namespace

// Makes the core a halt source and, with from_user, marks it as one the user halted. The answer is
// true on every path, also when the core is refused, so a caller can't tell from it whether the
// core now holds the target.
bool FRC_NotifyHaltRequest(const TCS_ID& id, const char* name, bool notify, bool from_user) {
    frc_state& s = FRC_State();
    if (!s.sync_available || !frc_names_core(id)) return true;
    // A halt cancels the step that waited for the target to resume. This comes before the checks
    // below, so the step is dropped even when the core does not become a source.
    FRC_DropQueuedSteps(id);
    dbcpu* core = frc_core_of(id);
    FRC_LogIfOn("FRC_NotifyHaltRequest(%s): core %d, notifyEntryChanged %d, fromUser %d", name ? name : "",
                static_cast<int32_t>(id.getNumber()), notify ? 1 : 0, from_user ? 1 : 0);
    dbprocess* process = core ? core->process : nullptr;
    if (!process || !process->status || FRC_CoreExcluded(core)) return true;
    // A system call that has just been completed is no halt source.
    if (!from_user && process->status->status != StatStepped && !FRC_ProcessGone(process) && process->in_syscall &&
        process->syscall_stage == 1) {
        return true;
    }
    // FRC_Pause is halting this core only to hold the target, and pause must leave no halt source
    // behind.
    if (id == s.pause_trigger_core) return true;
    // A core that already holds the target has no halt left to report, so each present source
    // leaves the pending user halts. The new core is not in the list yet and is taken out
    // separately below.
    for (const TCS_ID& source : s.halt_sources) {
        frc_remove(s.cores_to_be_halted_by_user, source);
        FRC_Log("FRC_NotifyHaltRequest: remove core %I64d from coresToBeHaltedByUser->%s", number_of(source),
                FRC_LIST(s.cores_to_be_halted_by_user));
    }
    if (!frc_in(s.halt_sources, id)) {
        frc_add(s.halt_sources, id);
        FRC_Log("FRC_NotifyHaltRequest: add core %I64d to haltSources->%s", number_of(id), FRC_LIST(s.halt_sources));
        frc_remove(s.cores_to_be_halted_by_user, id);
        FRC_Log("FRC_NotifyHaltRequest: remove core %I64d from coresToBeHaltedByUser->%s", number_of(id),
                FRC_LIST(s.cores_to_be_halted_by_user));
        // Entered only after the core is in halt_sources, which keeps the user's list a part of
        // it. FRC_NotifyRunRequest removes from both for the same reason.
        if (from_user && frc_add(s.halt_sources_from_user, id)) {
            FRC_Log("FRC_NotifyHaltRequest: add core %I64d to haltSourcesFromUser->%s", number_of(id),
                    FRC_LIST(s.halt_sources_from_user));
        }
        // With notify false the caller reports the change itself, as FRC_NotifyResetRequest does
        // once for all the cores it enters. In sync-cores mode only this core's status is sent,
        // and an ended program is not reported while freeze mode is being switched on.
        if (notify) {
            if (FRC_SyncCoresMode()) {
                if (!(s.init_cores && FRC_ProcessGone(process))) frc_send_status(id);
            } else {
                FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
            }
        }
    } else if (from_user && frc_add(s.halt_sources_from_user, id)) {
        // The core already held the target by a stop of its own. The user's halt only adds the
        // mark; no second status goes out.
        FRC_Log("FRC_NotifyHaltRequest: add core %I64d to haltSourcesFromUser->%s", number_of(id),
                FRC_LIST(s.halt_sources_from_user));
    }
    return true;
}

// Takes the core out of the halt sources; it does not run anything. True only when the core was a
// source, so false also covers freeze mode being off and an id that names no core.
bool FRC_NotifyRunRequest(const TCS_ID& id) {
    frc_state& s = FRC_State();
    // The core is run or stepped for itself: it waits no more.
    FRC_ForgetNewProgram(id);
    if (!s.sync_mode_on || !frc_names_core(id)) return false;
    FRC_LogIfOn("FRC_NotifyRunRequest: core %d", static_cast<int32_t>(id.getNumber()));
    if (!frc_in(s.halt_sources, id)) return false;
    // All three lists are cleared together: a core left among the user's halts or the pending ones
    // would still count as halted by the user after it was released.
    frc_remove(s.halt_sources, id);
    frc_remove(s.halt_sources_from_user, id);
    frc_remove(s.cores_to_be_halted_by_user, id);
    FRC_Log("FRC_NotifyRunRequest: remove core %I64d from haltSources->%s/haltSourcesFromUser->%s/"
            "coresToBeHaltedByUser->%s",
            number_of(id), FRC_LIST(s.halt_sources), FRC_LIST(s.halt_sources_from_user),
            FRC_LIST(s.cores_to_be_halted_by_user));
    if (FRC_SyncCoresMode()) {
        frc_send_status(id);
        // Before the server is initialised the status is only sent on; the immediate push is left
        // out.
        if (g_dbserv && g_dbserv->initialised) FRC_PushChangesNow();
    } else {
        FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
    }
    return true;
}

// Handles a reported halt in one of three ways: a core found stopped during initialisation becomes
// a source at once, a cause given by the target is noted, and otherwise a pending user halt of the
// core is turned into a halt source. A given cause takes precedence over the pending halt. The
// answer is always true.
bool FRC_NotifyHaltEvent(const TCS_ID& id, int32_t cause, bool initialising) {
    frc_state& s = FRC_State();
    if (!s.sync_available) return true;
    dbcpu* core = frc_names_core(id) ? frc_core_of(id) : nullptr;
    // The status serves only to choose the name for the log; a missing core goes in as a null
    // process and ends up as "StatHalted".
    int32_t status = frc_status(core ? core->process : nullptr);
    const char* name = status == StatExecBreak   ? "StatExecBreak"
                       : status == StatHardBreak ? "StatHardBreak"
                                                 : "StatHalted";
    // This path returns without the settling step at the end, which is for halts outside
    // initialisation.
    if (core && !core->is_halt_source() && initialising) {
        FRC_NotifyHaltRequest(id, name, true, false);
        if (frc_add(s.target_halt_cause, id)) {
            FRC_Log("FRC_NotifyHaltEvent: add core %I64d to targetHaltCause->%s", number_of(id),
                    FRC_LIST(s.target_halt_cause));
        }
        return true;
    }
    if (cause >= 0) {
        // An index beyond the cores names no core and is left out.
        TCS_ID source = TCS_ID::fromPid(static_cast<uint32_t>(cause) + 1);
        // The cause is an index from 0 while pids start at 1: cause 2 names pid 3. The core is
        // only noted as a pending cause here; this branch does not make it a halt source.
        if (frc_add(s.target_halt_cause, source)) {
            FRC_Log("FRC_NotifyHaltEvent: add core %I64d to targetHaltCause->%s", number_of(source),
                    FRC_LIST(s.target_halt_cause));
        }
    } else if (core && frc_in(s.cores_to_be_halted_by_user, id)) {
        // The halt source this makes is the coordinator's decision about a
        // user's halt: it must reach the front end. A target that reports
        // no halt cause (the model daemon's) has no other report of it
        // under coherent status, so the request notifies.
        FRC_NotifyHaltRequest(id, name, true, true);
        // FRC_NotifyHaltRequest returns early for some cores, an excluded one for instance, before
        // it clears the pending entry. Removing it here makes sure the halt does not stay pending.
        frc_remove(s.cores_to_be_halted_by_user, id);
        FRC_Log("FRC_NotifyHaltEvent: remove core %I64d from coresToBeHaltedByUser->%s", number_of(id),
                FRC_LIST(s.cores_to_be_halted_by_user));
    }
    // Settles who holds the target after this event, and lets it resume when no core does.
    if (!initialising && !frc_coherent()) FRC_AdjustAfterAllCoreStatusChangeNotified(true);
    return true;
}

// Types 0 and 2 leave the target held, with the reset core as a halt of the user's. Any other type
// empties the halt sources of all cores, not just of the one being reset. An unknown or excluded
// core changes no halt source.
bool FRC_NotifyResetRequest(const TCS_ID& id, int32_t type, const char* origin) {
    frc_state& s = FRC_State();
    // A reset takes the core from its program's entry.
    FRC_ForgetNewProgram(id);
    if (!s.sync_mode_on) return true;
    const char* action = type == 0 || type == 2 ? "Halt" : type == 1 ? "Run" : type == 3 ? "Hold" : "Unknown";
    if (!origin) origin = "N/A";
    dbcpu* core = frc_names_core(id) ? frc_core_of(id) : nullptr;
    if (!core || FRC_CoreExcluded(core)) {
        FRC_Log("FRC_NotifyResetRequest(ignored): core %I64d from \"%s\" with action \"%s\"", number_of(id), origin,
                action);
        return true;
    }
    if (type == 0 || type == 2) {
        FRC_Log("FRC_NotifyResetRequest: core %I64d from \"%s\" with action \"%s\"", number_of(id), origin, action);
        // Must precede the loop, because FRC_NotifyHaltRequest turns away a core whose system call
        // has just been completed.
        FRC_ClearSysCallInfo();
        // The other cores that are already halted become sources too, but not as user halts. If
        // the reset core is among them, the call after the loop finds it in the list and only adds
        // the user mark. None of these calls notifies; one status change afterwards covers them
        // all.
        for (dbprocess* process = GetProcessList(); process; process = process->next) {
            if (frc_participant(process) && frc_status(process) == StatHalted) {
                FRC_NotifyHaltRequest(GetProcessEntityId(process), "Reset", false, false);
            }
        }
        bool answer = FRC_NotifyHaltRequest(id, "Reset", false, true);
        FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
        return answer;
    }
    FRC_Log("FRC_NotifyResetRequest: clear haltSources/haltSourcesFromUser");
    // Pending user halts are kept: those cores have yet to report their stop.
    s.halt_sources.clear();
    s.halt_sources_from_user.clear();
    FRC_StatusChanged(TCS_ID_INVALID, false, true, false);
    return true;
}

void FRC_NotifyResetAndRunStarts() {
    const frc_state& s = FRC_State();
    if (!s.sync_mode_on || !s.enabled_by_target) return;
    // As after any run of the target: the stops the cores make now are
    // new ones, each to be looked at (a system call among them).
    FRC_ClearSysCallInfo();
    frc_mark_target_running();
}

// Notes that the user asked for a halt, so that FRC_NotifyHaltEvent can later recognise the stop
// as his. Must therefore be called before the halt is carried out.
void FRC_NotifyCoresToBeHaltedByUser(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (user_halts_blocked() || !frc_names_core(id) || id == s.pause_trigger_core) return;
    if (frc_in(s.cores_to_be_halted_by_user, id)) return;
    dbprocess* process = FindProcessByPid(static_cast<uint32_t>(id.getNumber()));
    // FRC_HeldTargetText counts a pending halt among the holders of the target, so a pid without a
    // process or an inaccessible core gets no entry.
    if (!process || frc_inaccessible(frc_status(process))) return;
    if (frc_add(s.cores_to_be_halted_by_user, id)) {
        FRC_Log("FRC_NotifyCoresToBeHaltedByUser(single): add core %I64d to coresToBeHaltedByUser->%s", number_of(id),
                FRC_LIST(s.cores_to_be_halted_by_user));
    }
}

void FRC_NotifyAllCoresToBeHaltedByUser() {
    frc_state& s = FRC_State();
    if (user_halts_blocked()) return;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process)) continue;
        TCS_ID id = GetProcessEntityId(process);
        if (frc_add(s.cores_to_be_halted_by_user, id)) {
            FRC_Log("FRC_NotifyAllCoresToBeHaltedByUser: add core %I64d to coresToBeHaltedByUser->%s", number_of(id),
                    FRC_LIST(s.cores_to_be_halted_by_user));
        }
    }
}

// Not subject to user_halts_blocked: an entry made earlier can be withdrawn even if the server has
// become busy or freeze mode unavailable since.
void FRC_WithdrawUserHalt(const TCS_ID& id) {
    frc_state& s = FRC_State();
    if (!frc_in(s.cores_to_be_halted_by_user, id)) return;
    frc_remove(s.cores_to_be_halted_by_user, id);
    FRC_Log("FRC_WithdrawUserHalt: remove core %I64d from coresToBeHaltedByUser->%s", number_of(id),
            FRC_LIST(s.cores_to_be_halted_by_user));
}

// The counterpart of the group form of FRC_NotifyCoresToBeHaltedByUser. An unknown group code is
// skipped, and a core in several groups is withdrawn once because the ids are collected first.
void FRC_WithdrawUserHalts(rc_group_list* groups, const rc_group_action* action) {
    if (!action || action->type != RC_ACTION_HALT) return;
    frc_core_list cores;
    for (uint32_t i = 0; i < action->group_count; ++i) {
        uint32_t code = action->group_codes[i];
        if (all_cores(code)) {
            add_participants(cores);
            break;
        }
        if (const rc_group* group = rc_group_find(groups, code)) add_members(cores, group);
    }
    for (const TCS_ID& id : cores) FRC_WithdrawUserHalt(id);
}

void FRC_NotifyCoresToBeHaltedByUser(rc_group_list* groups, const rc_group_action* action) {
    frc_state& s = FRC_State();
    if (user_halts_blocked() || !action || action->type != RC_ACTION_HALT) return;
    for (uint32_t i = 0; i < action->group_count; ++i) {
        uint32_t code = action->group_codes[i];
        if (all_cores(code)) {
            FRC_NotifyAllCoresToBeHaltedByUser();
            // The code for all cores makes the remaining codes redundant.
            return;
        }
        const rc_group* group = rc_group_find(groups, code);
        if (!group) continue;
        for (int32_t m = 0; m < group->member_count; ++m) {
            TCS_ID id = TCS_ID::fromPid(static_cast<uint32_t>(group->members[m]));
            if (frc_add(s.cores_to_be_halted_by_user, id)) {
                FRC_Log("FRC_NotifyCoresToBeHaltedByUser(Group): add core %I64d to coresToBeHaltedByUser->%s",
                        number_of(id), FRC_LIST(s.cores_to_be_halted_by_user));
            }
        }
    }
}

// Meant to be called both before and after the action, and acts in just one of the two calls.
// Resume and step act before the run, so that the sources are released by then; halt acts
// afterwards. False means missing arguments, another action type or an unknown group code.
bool FRC_GroupAction(rc_group_list* groups, const rc_group_action* action, bool before_run) {
    if (!FRC_State().sync_mode_on) return true;
    if (!groups || !action) return false;
    bool halt = action->type == RC_ACTION_HALT;
    if (action->type == RC_ACTION_RESUME || action->type == RC_ACTION_STEP) {
        if (!before_run) return true;
    } else if (halt) {
        if (before_run) return true;
    } else {
        return false;
    }
    for (uint32_t i = 0; i < action->group_count; ++i) {
        frc_core_list cores;
        uint32_t code = action->group_codes[i];
        if (all_cores(code)) {
            add_participants(cores);
        } else if (const rc_group* group = rc_group_find(groups, code)) {
            add_members(cores, group);
        } else {
            // Groups handled earlier in the loop keep their effect; nothing is rolled back.
            return false;
        }
        // A core in two groups of the action is passed on twice. The second time it is already a
        // source, or no longer one, so the source lists stay as they are.
        for (const TCS_ID& id : cores) {
            if (halt) {
                FRC_NotifyHaltRequest(id, "GroupHalt", true, true);
            } else {
                FRC_NotifyRunRequest(id);
            }
        }
    }
    if (halt) FRC_ReportSysCallCoresHalted();
    return true;
}

// The list is emptied first, so it comes back empty when freeze mode is off or the action is
// neither resume nor step. Unlike FRC_GroupAction, an unknown code is skipped and the other groups
// still count.
void FRC_CollectGroupMembers(frc_core_list* out, rc_group_list* groups, const rc_group_action* action) {
    if (!out) return;
    out->clear();
    if (!FRC_State().sync_mode_on || !groups || !action) return;
    if (action->type != RC_ACTION_RESUME && action->type != RC_ACTION_STEP) return;
    for (uint32_t i = 0; i < action->group_count; ++i) {
        uint32_t code = action->group_codes[i];
        if (all_cores(code)) {
            add_participants(*out);
        } else if (const rc_group* group = rc_group_find(groups, code)) {
            add_members(*out, group);
        }
    }
}

void FRC_ReportSysCallCoresHalted() {
    const frc_state& s = FRC_State();
    if (s.halt_sources_from_user.empty() || !FRC_SyncCoresMode() || !FRC_AnyCoreInSysCall()) return;
    // Changes collected so far go out first, so that the halted status sent below comes after them
    // and is not overtaken by an older one.
    FRC_PushChangesNow();
    bool sent = false;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process)) continue;
        if (!frc_in(s.halt_sources_from_user, GetProcessEntityId(process))) continue;
        // Only a core at stage 3 of its system call is reported as halted here, and only if the
        // user halted it.
        if (!process->in_syscall || process->syscall_stage != 3) continue;
        dbserv_requests().send_status_change(process->pid, StatHalted);
        sent = true;
    }
    if (sent) FRC_PushChangesNow();
}

// Filters the halt sources down to those that count as holding the target. With both flags false
// only sources without a process or status are left out. The list given is overwritten.
void FRC_GetActiveHaltSources(frc_core_list* out, bool not_in_syscall, bool not_exited) {
    if (!out) return;
    const frc_state& s = FRC_State();
    out->clear();
    if (s.halted_by_pause) {
        // The single entry stands for the debugger and names no core. Callers that want a core
        // number must test for pause first, as frozen_caused_by_text does.
        out->push_back(TCS_ID(0, TCS_ENTITY_TYPE_DEBUGGER, 0, false));
        return;
    }
    frc_core_list in_syscall;
    frc_core_list exited;
    for (const TCS_ID& id : s.halt_sources) {
        dbprocess* process = frc_process_of(id);
        if (!process || !process->status) continue;
        // The status must still be StatSysCall: a core inside a call that stopped for another
        // reason, at a breakpoint say, stays an active source.
        if (not_in_syscall && process->in_syscall &&
            (process->syscall_stage == 3 || process->syscall_stage == 2) && process->status->status == StatSysCall) {
            in_syscall.push_back(id);
        } else if (not_exited && FRC_ProcessGone(process)) {
            exited.push_back(id);
        } else {
            out->push_back(id);
        }
    }
    FRC_Log("FRC_GetActiveHaltSources: notInSysCall=%d, notExited=%d, ignored in SysCall %s, ignored Exited %s, "
            "return %s",
            not_in_syscall ? 1 : 0, not_exited ? 1 : 0, FRC_LIST(in_syscall), FRC_LIST(exited), FRC_LIST(*out));
}

bool FRC_IsHaltSource(const TCS_ID& id, bool as_only_source) {
    const frc_state& s = FRC_State();
    // The lists hold Thread ids, so a CPU id is turned into the Thread id of the same number
    // before the lookup.
    TCS_ID thread = id.getType() == TCS_ENTITY_TYPE_CPU ? TCS_ID(id.getNumber(), TCS_ENTITY_TYPE_THREAD, 0, false) : id;
    if (!frc_in(s.halt_sources, thread)) return false;
    return !as_only_source || s.halt_sources.size() == 1;
}

bool FRC_HaltPendingFromUser(const TCS_ID& id) { return frc_in(FRC_State().cores_to_be_halted_by_user, id); }

bool FRC_ExecBreakIsForeign(const TCS_ID& id) {
    dbcpu* core = frc_names_core(id) ? frc_core_of(id) : nullptr;
    // With one usable core the question is not asked and the answer is false.
    if (!core || !g_dbserv || CountUsableCores(g_dbserv) <= 1) return false;
    dbprocess* process = core->process;
    if (frc_status(process) != StatExecBreak) return false;
    dbprocess_status* status = process->status;
    // break_class 1 means foreign and 2 the server's own; any other value means not decided yet.
    // The cache belongs to the status.
    if (status->break_class == 1) return true;
    if (status->break_class == 2) return false;
    if (core->classifies_exec_break()) {
        bool foreign = core->exec_break_is_foreign();
        status->break_class = foreign ? 1 : 2;
        return foreign;
    }
    infint pc;
    // Nothing is cached when the pc can't be read, so the next call tries again.
    if (core->register_read_infint("pc", &pc) != dberr_none) return false;
    uint64_t at = pc.getLow();
    // Sign-extends a 32-bit pc so that it can be compared with a 64-bit address: 0x80001000
    // becomes 0xFFFFFFFF80001000, while 0x00401000 stays as it is.
    if (core->pc_32bit) at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(at)));
    int32_t space = ' ';
    uint64_t address = 0;
    // A pc the core cannot translate is looked up at the start values,
    // where the lookup finds no breakpoint of the server's own.
    static_cast<void>(core->translate_address(core->default_code_space(), at, &space, &address));
    dbswbp_entry* entry = nullptr;
    // A found entry is not enough: both space and address must equal the pc's, otherwise the break
    // counts as foreign.
    if (core->swbp_find(space, address, &entry) == dberr_none && entry && entry->space == space && entry->address == address) {
        status->break_class = 2;
        return false;
    }
    status->break_class = 1;
    return true;
}

// Adds to whatever the list already holds and returns how many cores were new. A null list gives 0
// without a refresh.
int32_t FRC_CollectStoppedCores(frc_core_list* cores, bool only_breaks) {
    if (!cores) return 0;
    FRC_RefreshCoreStatuses();
    int32_t added = 0;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process) || !FRC_CoreStatusSettled(process, only_breaks)) continue;
        TCS_ID id = GetProcessEntityId(process);
        // Called after the refresh, since the answer depends on the core's current status. Cores
        // at a foreign break are left out of the list.
        if (FRC_ExecBreakIsForeign(id)) continue;
        if (frc_add(*cores, id)) ++added;
    }
    return added;
}
