// Individual run control: the switch, the operations that hold the cores
// for a target change, the request paths, explicit halts and the
// cross-trigger lists.
#include "dbserv/runctl/irc.h"

#include <algorithm>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/infint/infint.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"

namespace {

// Bounds the wait in halt_others. When it runs out, halt_others answers 0 and the operation
// reports a failed halt.
constexpr int32_t kHaltWaitMs = 3000;

// One instance serves the whole server. It holds the switch, the bookkeeping of the operation in
// progress, the user's explicit halts and the trigger lists. The flags kept per core
// (irc_resume_wanted, irc_trigger_watch) live on dbcpu instead, so IRC_Reset has to clear both
// places.
struct irc_state {
    bool on = false;
    // On outside operations: halts made and status changes seen while an
    // operation runs are not the user's.
    bool user_halts = true;
    // Is 1 from the constructor of an operation that took effect until its End, and 0 otherwise,
    // because the constructor refuses to start at 1 or more.
    int32_t depth = 0;
    // Operations that took effect, entered after their halt and removed by the destructor, not by
    // End. An ended operation that still exists is therefore still listed while depth is already
    // back at 0.
    std::vector<IrcOperation*> active;
    int32_t explicit_depth = 0;
    // Cores inside an explicit-halt scope. Release does not let go of a core named here, and
    // IRC_NotifyStatusChange keeps them all stopped.
    irc_core_list explicit_halts;
    irc_core_list trigger_group;
    irc_core_list trigger_sources;
};

irc_state& state() {
    static irc_state s;
    return s;
}

const TCS_ID kAllCores = TCS_ID::fromPid(0);

bool names_core(const TCS_ID& id) { return id != TCS_ID_INVALID && id != kAllCores; }

bool listed(const irc_core_list& list, const TCS_ID& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void add_once(irc_core_list& list, const TCS_ID& id) {
    if (!listed(list, id)) list.push_back(id);
}

// Answers null for the invalid id, for the all-cores id and for ids that are not threads, so
// callers must test the result.
dbcpu* core_of(const TCS_ID& id) {
    return names_core(id) && id.getType() == TCS_ENTITY_TYPE_THREAD
               ? FindCoreByPid(static_cast<uint32_t>(id.getNumber()))
               : nullptr;
}

int32_t status_of(const dbcpu* core) {
    return core && core->process && core->process->status ? core->process->status->status : StatNil;
}

// The format must take exactly one int32_t. The text belongs to this function, and nothing is
// printed when it could not be allocated.
void print_message(const char* format, int32_t number) {
    char* text = gen_strprintf(format, number);
    if (text) dbserv_print_message(text);
    gen_free_hook(text);
}

// Switches the control off for a scope, so that the requests issued in it
// take their plain paths.
class switched_off {
public:
    // The former value is saved rather than assumed to be true, so these scopes can nest.
    switched_off() : saved_(state().on) { state().on = false; }
    ~switched_off() { state().on = saved_; }
    switched_off(const switched_off&) = delete;
    switched_off& operator=(const switched_off&) = delete;

private:
    bool saved_;
};

// The usable cores that are not kept and whose halt is waited for.
irc_core_list cores_not_kept(const irc_core_list& keep) {
    // Serves both ends of an operation: before the halt the answer is what to stop, in End it is
    // what to resume. With cores 1, 2 and 3 and only 2 kept, 1 and 3 are halted; if 1 is kept
    // meanwhile, End resumes 3 alone.
    irc_core_list out;
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (core->disabled || !core->process) continue;
        TCS_ID id = core->thread_entity_id();
        if (listed(keep, id) || !core->counts_for_pending_halt()) continue;
        out.push_back(id);
    }
    return out;
}

// 1 when every other core stopped, 0 when the wait ran out, StatFailure
// when the halt failed.
int32_t halt_others(const irc_core_list& keep) {
    irc_core_list others = cores_not_kept(keep);
    if (others.empty()) return 1;
    if (dbserv_requests().run_temporary_group(others.data(), static_cast<uint32_t>(others.size()), RC_ACTION_HALT,
                                              nullptr) != dbreq_result::success) {
        return StatFailure;
    }
    // An accepted request does not prove that the cores have stopped, so the wait decides between
    // 1 and 0.
    return FRC_WaitAllStopped(kHaltWaitMs) ? 1 : 0;
}

// Arms the watch on the sources among the resumed cores. trigger_source_stopped disarms it when it
// sees the stop, so one resume yields at most one trigger from each source.
void mark_trigger_sources(const TCS_ID& id) {
    for (const TCS_ID& source : state().trigger_sources) {
        if (id != kAllCores && source != id) continue;
        if (dbcpu* core = core_of(source)) core->irc_trigger_watch = true;
    }
}

// Whether a watched trigger source has stopped (or the user is halting
// one); only_breaks counts stops at breaks alone.
bool trigger_source_stopped(bool only_breaks) {
    irc_state& s = state();
    for (const TCS_ID& id : s.trigger_sources) {
        // A source the user is halting counts at once, whether or not its watch is armed.
        if (listed(s.explicit_halts, id)) return true;
        dbcpu* core = core_of(id);
        if (!core || !core->irc_trigger_watch) continue;
        if (!only_breaks) {
            // Status changes raised by the analysis must not be handled as the user's. With
            // user_halts false, IRC_NotifyStatusChange returns before it starts an operation. The
            // old value is restored before the answer is tested, so the continue below cannot
            // leave it cleared.
            bool saved = s.user_halts;
            s.user_halts = false;
            const dbreq_result analysed = dbserv_requests().analyze_halted_core(core->process, 0);
            s.user_halts = saved;
            if (analysed != dbreq_result::success) continue;
        }
        if (FRC_CoreStatusSettled(core->process, only_breaks) && !FRC_ExecBreakIsForeign(id)) {
            // The watch is used up even by a system call stop, which does not count as a trigger;
            // the search then goes on with the next source.
            core->irc_trigger_watch = false;
            if (status_of(core) != StatSysCall) return true;
        }
    }
    return false;
}

}  // namespace

// The cores are counted anew at each call, so the answer can change while the switch stays on.
bool IRC_IsOn(bool several_cores) {
    if (!state().on) return false;
    return !several_cores || (g_dbserv && CountUsableCores(g_dbserv) > 1);
}

bool IRC_SetMode(bool on) {
    irc_state& s = state();
    if (s.on == on) return true;
    if (on) {
        if (!g_dbserv || !g_dbserv->supports_individual_run_control()) {
            dbserv_print_output("Individual run control is not supported by the debug server.\n");
            return false;
        }
        if (!FRC_ChangeSyncMode(false)) {
            dbserv_print_output("Failed to disable freeze-run-control.\n");
            return false;
        }
    } else if (!s.trigger_group.empty() || !s.trigger_sources.empty()) {
        // Runs while the switch is still on and before the server leaves the mode, so the trigger
        // setup is taken down under the control it belongs to.
        ExecuteScriptLine("trigger_group none -source none", nullptr);
    }
    if (!g_dbserv || !g_dbserv->set_individual_run_control(on)) {
        dbserv_print_output(on ? "Failed to enable individual-run-control.\n"
                               : "Failed to disable individual-run-control.\n");
        return false;
    }
    // Set only after the server accepted the change; on failure the switch keeps its former value.
    s.on = on;
    return true;
}

// --- Operations.

IrcOperation::IrcOperation(const char* name, bool collect_early, bool needs_trigger_support)
    : name_(name ? name : "") {
    irc_state& s = state();
    // An operation that is not needed becomes inert with result_ still 1, so callers that test
    // result() carry on with their change. A nested one is inert too, but gets result 0 below and
    // makes such callers fail.
    if (!IRC_IsOn(true) || (needs_trigger_support && !(g_dbserv && g_dbserv->supports_trigger_groups()))) {
        finished_ = true;
        return;
    }
    if (s.depth >= 1) {
        print_message("IRC operation is unexpectedly nested (existing depth %d).", s.depth);
        finished_ = true;
        result_ = 0;
        return;
    }
    // Raised before the halt because waiting for the cores runs the event loop, and an operation
    // started from there must find this one in progress.
    ++s.depth;
    saved_user_halts_ = s.user_halts;
    s.user_halts = false;
    // Has to come before the halt: cores that are already stopped enter keep_ here, so halt_others
    // leaves them out and End does not resume them.
    FRC_CollectStoppedCores(&keep_, false);
    result_ = halt_others(keep_);
    if (result_ != 1) dbserv_print_outputf("%s: Failed to halt all cores.\n", name_.c_str());
    // Collecting now lets a later Release last, since End then skips its own collection and cannot
    // put the released core back. Without it, End collects, which also catches cores that reached
    // a break during the change.
    if (collect_early) {
        collected_early_ = true;
        FRC_CollectStoppedCores(&keep_, true);
    }
    s.active.push_back(this);
}

// Ending comes first and does nothing when End was already called. The pointer must then leave the
// active list, because IRC_HidesStatus dereferences what it finds there.
IrcOperation::~IrcOperation() {
    End();
    keep_.clear();
    std::vector<IrcOperation*>& active = state().active;
    active.erase(std::remove(active.begin(), active.end(), this), active.end());
}

bool IrcOperation::End() {
    if (finished_) return true;
    irc_state& s = state();
    if (!collected_early_) FRC_CollectStoppedCores(&keep_, true);
    // These cores were let go by IRC_Resume while the operation held them. They are released after
    // the collection above, which could otherwise keep them.
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (core->disabled || !core->irc_resume_wanted) continue;
        Release(core->thread_entity_id());
        core->irc_resume_wanted = false;
    }
    irc_core_list resume = cores_not_kept(keep_);
    bool resumed = true;
    if (!resume.empty()) {
        // The resume must take the plain request path; with the control on it would be treated as
        // a new change to the target.
        switched_off off;
        const dbreq_result answer =
            g_dbserv && g_dbserv->coherent_probe_status
                ? dbserv_requests().run_temporary_group(resume.data(), static_cast<uint32_t>(resume.size()),
                                                        RC_ACTION_RESUME, nullptr)
                : FRC_RunOrHaltCores(&resume, true, nullptr);
        resumed = answer == dbreq_result::success;
    }
    if (!resumed) {
        dbserv_print_outputf("%s: Failed to resume cores.\n", name_.c_str());
        result_ = 0;
    }
    // Restored only after the resume, so status changes that arrive during it still count as the
    // operation's own.
    s.user_halts = saved_user_halts_;
    finished_ = true;
    --s.depth;
    return resumed;
}

void IrcOperation::Keep(const TCS_ID& id) {
    if (names_core(id)) add_once(keep_, id);
}

void IrcOperation::Release(const TCS_ID& id) {
    if (!names_core(id)) {
        keep_.clear();
        return;
    }
    // A user's explicit halt outranks a release until IRC_ExplicitHaltEnd empties the list.
    if (listed(state().explicit_halts, id)) return;
    keep_.erase(std::remove(keep_.begin(), keep_.end(), id), keep_.end());
}

bool IrcOperation::Keeps(const TCS_ID& id) const { return listed(keep_, id); }

// Follows depth, not the active list, so it is already true while the constructor waits for the
// halt and false once End has run.
bool IRC_OperationActive() { return state().depth > 0; }

// --- Request paths.

int32_t IRC_SingleStep(const TCS_ID& thread, uint64_t address, uint64_t status_data[4], int32_t type,
                       uint32_t flags) {
    if (!IRC_IsOn(true)) return StatFailure;
    IrcOperation operation("IRC_SingleStep", false, false);
    if (operation.result() != 1) {
        operation.End();
        return StatFailure;
    }
    int32_t status;
    {
        // Only the step itself runs with the control off. The scope closes before Keep and End,
        // and End does its own switching.
        switched_off off;
        status = dbserv_requests().request_single_step(static_cast<uint32_t>(thread.getNumber()), address, status_data,
                                                  type, flags);
    }
    // Each answer other than StatRunning, a failure included, leaves the stepped core stopped when
    // End resumes the others.
    if (status != StatRunning) operation.Keep(thread);
    operation.End();
    return status;
}

dbreq_result IRC_Resume(const TCS_ID& thread, uint64_t address) {
    if (!IRC_IsOn(true)) return dbreq_result::failure;
    dbcpu* core = core_of(thread);
    // Address 1 means continue from the current pc: nothing is written and the answer is true.
    // With 0x1000, for instance, the core must exist and the register write must succeed.
    auto write_pc = [&] {
        return address == 1 || (core && core->register_write_infint("pc", infint(address)) == dberr_none);
    };
    if (IRC_OperationActive()) {
        // A core let go inside an operation (a system call the server
        // completed while the cores are held) runs again when that
        // operation ends.
        bool written = write_pc();
        if (core) core->irc_resume_wanted = true;
        return dbreq_of(core && written);
    }
    IrcOperation operation("IRC_Resume", true, false);
    if (operation.result() != 1) {
        operation.End();
        return dbreq_result::failure;
    }
    bool written = write_pc();
    // The core was collected as stopped by the constructor; releasing it is what makes End resume
    // it. The pc is written before that, while the cores are still held.
    operation.Release(thread);
    bool resumed = operation.End() && operation.result() == 1;
    mark_trigger_sources(thread);
    return dbreq_of(written && resumed);
}

dbreq_result IRC_ActOnGroup(const rc_group_action* action) {
    if (!action || !IRC_IsOn(true)) return dbreq_result::failure;
    // Only resumes and steps need the other cores held. The remaining types go straight to the
    // plain request.
    if (action->type != RC_ACTION_RESUME && action->type != RC_ACTION_STEP) {
        switched_off off;
        return dbserv_requests().request_act_on_group(action);
    }
    IrcOperation operation("IRC_ActOnGroup", action->type == RC_ACTION_RESUME, false);
    switched_off off;
    dbreq_result answer = dbreq_result::success;
    if (action->type == RC_ACTION_STEP) {
        answer = dbserv_requests().request_act_on_group(action);
    } else {
        // No group request is sent for a resume: the members are released from keep_ and End
        // starts them together with the cores the operation halted.
        rc_group_list* groups = g_dbserv ? g_dbserv->rc_groups : nullptr;
        for (uint32_t i = 0; i < action->group_count; ++i) {
            uint32_t code = action->group_codes[i];
            if (code >= RC_GROUP_ALL_FIRST && code <= RC_GROUP_ALL_LAST) {
                operation.Release(kAllCores);
                mark_trigger_sources(kAllCores);
                break;
            }
            const rc_group* group = rc_group_find(groups, code);
            // An unknown code ends the loop with a failure, but members of the groups before it
            // are already released and End still resumes them.
            if (!group) {
                answer = dbreq_result::failure;
                break;
            }
            for (int32_t m = 0; m < group->member_count; ++m) {
                TCS_ID member = TCS_ID::fromPid(static_cast<uint32_t>(group->members[m]));
                operation.Release(member);
                mark_trigger_sources(member);
            }
        }
    }
    operation.End();
    return operation.result() != 1 ? dbreq_result::failure : answer;
}

bool IRC_NotifyStatusChange(dbcpu* core) {
    if (!core || !IRC_IsOn(true)) return false;
    irc_state& s = state();
    // During an operation the change stems from its own halt or resume, so it is taken without any
    // reaction.
    if (!s.user_halts) return true;
    TCS_ID id = core->thread_entity_id();
    if (!FRC_CoreStatusSettled(core->process, false) || !FRC_ExecBreakIsForeign(id)) return true;
    // Asked before the operation halts everything. Afterwards a plain stop may be the operation's
    // own work, so the second check below counts breaks alone. With source 1 and group 2 and 3, a
    // foreign stop on core 2 while core 1 has settled at its own stop keeps 2 and 3 halted.
    bool triggered = trigger_source_stopped(false);
    IrcOperation operation("IRC_NotifyStatusChange", false, false);
    if (operation.result() == 1) {
        for (const TCS_ID& halted : s.explicit_halts) operation.Keep(halted);
        if (!triggered) triggered = trigger_source_stopped(true);
        if (triggered) {
            for (const TCS_ID& member : s.trigger_group) {
                operation.Keep(member);
                dbcpu* stopped = core_of(member);
                // Only the word: the stop is the trigger's, not a new one.
                if (stopped && FRC_ExecBreakIsForeign(member)) stopped->process->status->status = StatHalted;
            }
        }
    }
    operation.End();
    return operation.result() == 1;
}

bool IRC_HidesStatus(const TCS_ID& id, bool several_cores) {
    const irc_state& s = state();
    if (!IRC_IsOn(several_cores) || s.user_halts) return false;
    // While the constructor is still halting, the active list is empty and each core is hidden.
    // Later, with a single operation listed, only the cores it keeps show their stop.
    return s.active.size() != 1 || !s.active.front()->Keeps(id);
}

// --- Explicit halts.

namespace {

// 0 when the halt is individual run control's (the depth is counted),
// else 1.
bool begin_explicit(int32_t* scope, bool skip) {
    *scope = skip ? 1 : 0;
    if (skip) return false;
    irc_state& s = state();
    // Inside an operation user_halts is false, so a halt issued there is not counted and gets
    // scope 1, which IRC_ExplicitHaltEnd ignores.
    if (!IRC_IsOn(true) || !s.user_halts) {
        *scope = 1;
        return false;
    }
    *scope = 0;
    if (++s.explicit_depth >= 2) print_message("Explicit halt is unexpectedly nested (depth %d).", s.explicit_depth);
    return true;
}

}  // namespace

void IRC_ExplicitHaltBegin(int32_t* scope, const TCS_ID& thread, bool skip) {
    int32_t own = 1;
    if (!scope) scope = &own;
    if (begin_explicit(scope, skip)) {
        // The id for all cores adds nothing to the list, yet the scope is open and must still be
        // ended.
        if (names_core(thread)) add_once(state().explicit_halts, thread);
    } else if (!skip) {
        // The halt is pending for freeze mode until the core reports it, so
        // that the target is not resumed meanwhile and the core becomes a
        // halt source of the user's.
        FRC_NotifyCoresToBeHaltedByUser(thread);
    }
}

void IRC_ExplicitHaltGroup(int32_t* scope, const rc_group_action* action, bool skip) {
    int32_t own = 1;
    if (!scope) scope = &own;
    rc_group_list* groups = g_dbserv ? g_dbserv->rc_groups : nullptr;
    if (!begin_explicit(scope, skip)) {
        if (!skip) FRC_NotifyCoresToBeHaltedByUser(groups, action);
        return;
    }
    // The depth is already counted here, so the caller owes an IRC_ExplicitHaltEnd even when no
    // core gets listed.
    if (!action || action->type != RC_ACTION_HALT) return;
    irc_core_list& halts = state().explicit_halts;
    for (uint32_t i = 0; i < action->group_count; ++i) {
        uint32_t code = action->group_codes[i];
        if (code >= RC_GROUP_ALL_FIRST && code <= RC_GROUP_ALL_LAST) {
            for (dbprocess* process = GetProcessList(); process; process = process->next) {
                dbcpu* core = FindCoreByPid(process->pid);
                if (core && !core->disabled) add_once(halts, GetProcessEntityId(process));
            }
            return;
        }
        const rc_group* group = rc_group_find(groups, code);
        // Unknown groups are skipped so that the remaining codes still count, whereas
        // IRC_ActOnGroup fails on them.
        if (!group) continue;
        for (int32_t m = 0; m < group->member_count; ++m) {
            add_once(halts, TCS_ID::fromPid(static_cast<uint32_t>(group->members[m])));
        }
    }
}

void IRC_ExplicitHaltEnd(int32_t scope) {
    if (scope != 0) return;
    irc_state& s = state();
    // IRC_Reset may have zeroed the depth since the scope began; the test keeps it from going
    // negative.
    if (s.explicit_depth > 0) --s.explicit_depth;
    for (const TCS_ID& id : s.explicit_halts) {
        dbcpu* core = core_of(id);
        if (core && FRC_ExecBreakIsForeign(id)) SetProcessStatus(core->process, StatHalted);
    }
    // Emptied only after the loop, so an operation that runs while the statuses are set still
    // keeps these cores stopped.
    s.explicit_halts.clear();
}

// --- Trigger lists.

void IRC_ClearTriggerGroups() {
    irc_state& s = state();
    if (s.trigger_group.empty() && s.trigger_sources.empty()) return;
    s.trigger_group.clear();
    s.trigger_sources.clear();
    if (g_dbserv) g_dbserv->clear_trigger_groups();
}

const irc_core_list& IRC_TriggerGroup() { return state().trigger_group; }
const irc_core_list& IRC_TriggerSources() { return state().trigger_sources; }
// Replaces the whole list on this side only; the server is not told here. New sources are watched
// from their next resume on.
void IRC_SetTriggerGroup(const irc_core_list& cores) { state().trigger_group = cores; }
void IRC_SetTriggerSources(const irc_core_list& cores) { state().trigger_sources = cores; }

void IRC_Reset() {
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        core->irc_resume_wanted = false;
        core->irc_trigger_watch = false;
    }
    // The switch falls back to off without a message to the server, unlike IRC_SetMode. No
    // operation may be in progress, as its End would take the fresh depth from 0 to -1.
    state() = irc_state{};
}
