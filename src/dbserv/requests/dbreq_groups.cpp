/*
 * Carries out run, halt, step and breakpoint actions on groups of cores, and keeps the records
 * that tie a breakpoint stop to a further action. An action enters ApplyBreakpointTriggerRequest,
 * which offers it to the FRC functions, then for a run or step to IRC, and last to the server's
 * apply_trigger_action. A breakpoint action that succeeds there may add or remove a record in
 * g_triggers. FireBreakpointTrigger searches that list when a core stops and sends the record's
 * action through the same entry. RunTemporaryGroup comes in through the ActOnGroup hook, with a
 * group registered for that one call.
 */
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/requests/dbreq_groups.h"

#include <algorithm>
#include <list>
#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_state.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

namespace {

// Owns copies of both code lists, since the action they come from belongs to the caller and may be
// gone when the breakpoint is hit. The first list says whose stop counts, the second which groups
// are then acted on.
struct trigger_record {
    std::vector<uint32_t> groups;
    uint64_t address;
    uint32_t trigger_type;
    std::vector<uint32_t> triggers;
};

// Newest first.
std::list<trigger_record> g_triggers;

rc_group_list* registry() { return g_dbserv ? g_dbserv->rc_groups : nullptr; }

bool all_cores_code(uint32_t code) { return code >= RC_GROUP_ALL_FIRST && code <= RC_GROUP_ALL_LAST; }

std::vector<uint32_t> copy_codes(uint32_t count, const uint32_t* codes) {
    // A null pointer gives an empty list, whatever the count says.
    return codes ? std::vector<uint32_t>(codes, codes + count) : std::vector<uint32_t>{};
}

// Applies the record's trigger action: its trigger type on its trigger
// groups.
dbreq_result fire(const trigger_record& record) {
    rc_group_codes groups{static_cast<uint32_t>(record.triggers.size()), record.triggers.data(), 0, nullptr};
    // Only the type and the group list are filled in. The action is freed below whatever the
    // answer is, so nothing may keep a pointer to it.
    rc_group_action* action = rc_group_action_new(record.trigger_type, groups, 0, 0, rc_group_codes{});
    if (!action) return dbreq_result::failure;
    const dbreq_result answer = ApplyBreakpointTriggerRequest(action);
    rc_group_action_free(action);
    return answer;
}

// The highest code from DBREQ_TEMP_GROUP_HIGHEST down that no group uses;
// 0 when every one is taken.
uint32_t free_temp_code() {
    // With 31 and 30 in use the answer is 29. The lowest code is above 0, so 0 is free to mean
    // none, and the unsigned counter ends the loop without wrapping.
    for (uint32_t code = DBREQ_TEMP_GROUP_HIGHEST; code >= DBREQ_TEMP_GROUP_LOWEST; --code) {
        if (!rc_group_find(registry(), code)) return code;
    }
    return 0;
}

}  // namespace

dbreq_result ManipulateGroupHook(const rc_group_request* request) {
    return dbreq_of(rc_group_apply(registry(), request) == 1);
}

dbreq_result ApplyBreakpointTriggerRequest(const rc_group_action* action) {
    if (!action) return dbreq_result::failure;
    rc_group_list* groups = registry();
    // Three outcomes: dberr_none means the request is already dealt with, dberr_unimplemented
    // means the action has to take the normal way below, and anything else is a failure.
    const dberr pause = FRC_PauseRequest(groups, action);
    if (pause == dberr_none) return dbreq_result::success;
    if (pause != dberr_unimplemented) return dbreq_result::failure;
    FRC_UpdateAsyncStatusHelper hold(true, true, false);
    bool run_or_step = action->type == RC_ACTION_RESUME || action->type == RC_ACTION_STEP;
    if (run_or_step) {
        FRC_NotifyUserResume();
        std::vector<TCS_ID> members;
        FRC_CollectGroupMembers(&members, groups, action);
        // The members are collected first because this check needs them. When it answers true the
        // request counts as done, and no core is started here.
        if (FRC_DoesSysCall(members, groups, action)) return dbreq_result::success;
    }
    // Called with true before the cores are acted on and with false once apply_trigger_action has
    // succeeded. The returns in between skip the second call.
    FRC_GroupAction(groups, action, true);
    if (run_or_step) {
        // While pending runs are held back no core is started from here: a step is queued for
        // later, a resume just answers success.
        if (!FRC_CanRunPending()) {
            if (action->type == RC_ACTION_STEP) return dbreq_of(FRC_QueueGroupStep(groups, action, nullptr));
            return dbreq_result::success;
        }
        if (FRC_IsSyncModeOn()) {
            if (action->type == RC_ACTION_RESUME) return dbreq_of(FRC_ResumeTarget(action));
            // Each member steps one instruction of its own, as its own step
            // request would, and reports its own stop; the others stay
            // frozen meanwhile. The back end's group action would run a
            // target whose cores run together as one.
            if (!FRC_QueueGroupStep(groups, action, nullptr)) return dbreq_result::failure;
            return dbreq_of(FRC_RunPending() >= 0);
        }
        // IRC's answer is final for a run or step. Halts and breakpoint actions do not come this
        // way and go on below.
        if (IRC_IsOn(true)) return IRC_ActOnGroup(action);
    }
    // The flag is handed to the begin call by address and its value goes to the end call, so the
    // two belong together around the action. The end call comes before the check of the answer, so
    // that a failure ends the bracket too.
    int32_t explicit_halt = 1;
    IRC_ExplicitHaltGroup(&explicit_halt, action, false);
    const dberr answer = g_dbserv ? g_dbserv->apply_trigger_action(groups, action) : dberr_failure;
    IRC_ExplicitHaltEnd(explicit_halt);
    if (answer != dberr_none) {
        // A halt that failed never reports: left pending it would hold the
        // target for good.
        FRC_WithdrawUserHalts(groups, action);
        return dbreq_result::failure;
    }
    FRC_GroupAction(groups, action, false);
    // The action itself is done: a trigger record that cannot be made, or
    // is not there to remove, does not undo it.
    if (action->trigger_count > 0) {
        if (action->type == RC_ACTION_SET_BREAKPOINT) static_cast<void>(AddBreakpointTrigger(action));
        if (action->type == RC_ACTION_REMOVE_BREAKPOINT) static_cast<void>(RemoveBreakpointTrigger(action));
    }
    return dbreq_result::success;
}

dbreq_result ApplyGroupActionToPid(uint32_t pid, const rc_group_action* action) {
    if (!action) return dbreq_result::failure;
    // A member whose program has ended stays at its end while the others
    // run or step.
    const dbcpu* core = FindCoreByPid(pid);
    // A pid without a core counts as not ended, and the request functions below decide what to
    // answer.
    const bool ended = core && ProgramEnded(core->process);
    switch (action->type) {
    case RC_ACTION_RESUME:
        if (ended) return dbreq_result::success;
        // A member that runs already needs no second resume and does not make the group action
        // fail.
        return IsProcessRunning(pid) ? dbreq_result::success : ResumeProcess(pid, 1, 0, 0);
    case RC_ACTION_HALT:
        return HaltProcess(pid, 0);
    case RC_ACTION_STEP:
        if (ended) return dbreq_result::success;
        return StartRunning(pid, 1, StatStepped, 0);
    case RC_ACTION_SET_BREAKPOINT:
        // Type 0 keeps the breakpoint to this core. Type 3 would set it on every core again for
        // each member of the group.
        return SetBreakpoint(pid, 0, action->address, 0, 0, 0, nullptr);
    case RC_ACTION_REMOVE_BREAKPOINT:
        return RemoveBreakpoint(pid, 0, action->address, 0);
    default:
        return dbreq_result::failure;
    }
}

dbreq_result FireBreakpointTrigger(uint32_t pid, uint64_t address) {
    // The list runs from newest to oldest, so of several records that match the newest one fires,
    // and only that one.
    for (const trigger_record& record : g_triggers) {
        if (record.address != address) continue;
        uint32_t first = 0;
        // A record without groups holds no core.
        if (!rc_group_first_code(static_cast<uint32_t>(record.groups.size()), record.groups.data(), &first)) continue;
        // An all-cores code holds any pid, so no member list is searched. Only the first code is
        // tested for this.
        if (all_cores_code(first)) return fire(record);
        for (uint32_t code : record.groups) {
            const rc_group* group = rc_group_find(registry(), code);
            if (!group) {
                dbserv_print_message("Invalid group code in breakpoint trigger.");
                return dbreq_result::failure;
            }
            const int32_t* begin = group->members;
            // A group without a member array gives an empty range, and the search moves on to the
            // next code.
            const int32_t* end = begin + (group->members ? group->member_count : 0);
            if (std::find(begin, end, static_cast<int32_t>(pid)) != end) return fire(record);
        }
    }
    return dbreq_result::failure;
}

dbreq_result AddBreakpointTrigger(const rc_group_action* action) {
    if (!action) return dbreq_result::failure;
    // Goes to the front to keep the list newest first. Equal records are not merged: setting the
    // same breakpoint twice leaves two, and each removal takes one.
    g_triggers.push_front({copy_codes(action->group_count, action->group_codes), action->address,
                           action->trigger_type, copy_codes(action->trigger_count, action->trigger_codes)});
    return dbreq_result::success;
}

dbreq_result RemoveBreakpointTrigger(const rc_group_action* action) {
    if (!action) return dbreq_result::failure;
    uint32_t first = 0;
    bool have_first = rc_group_first_code(action->group_count, action->group_codes, &first);
    for (auto it = g_triggers.begin(); it != g_triggers.end(); ++it) {
        if (it->address != action->address || it->groups.size() != action->group_count) continue;
        // Equal counts: both have a first code or neither has.
        if (have_first && it->groups.front() != first) continue;
        g_triggers.erase(it);
        return dbreq_result::success;
    }
    return dbreq_result::failure;
}

uint32_t BreakpointTriggerCount() { return static_cast<uint32_t>(g_triggers.size()); }

void ClearBreakpointTriggers() { g_triggers.clear(); }

dbreq_result RunTemporaryGroup(const std::vector<TCS_ID>* list, uint32_t type, const rc_group_action* prepared) {
    if (!dbhook_ActOnGroup) {
        dbserv_print_message("Group support is required for the run-control mode.");
        return dbreq_result::failure;
    }
    uint32_t code = RC_GROUP_ALL_LAST;
    char all_name[] = "All";
    char* name = all_name;
    rc_group_action own{};
    own.type = type;
    own.group_count = 1;
    // The action points at code and name and does not hold their values. Assigning the two
    // variables further down therefore turns this same action from All into the temporary group.
    own.group_codes = &code;
    own.group_names = &name;
    // Only the number of ids is compared, not the ids: three ids with three usable cores run as
    // All. A prepared action is used on this path alone.
    if (!list || (g_dbserv && list->size() == CountUsableCores(g_dbserv))) return dbhook_ActOnGroup(prepared ? prepared : &own);
    if (list->empty()) return dbreq_result::success;
    code = free_temp_code();
    if (code == 0) {
        dbserv_print_message("Cannot find a code for temporary group.");
        return dbreq_result::failure;
    }
    std::vector<int32_t> pids;
    for (const TCS_ID& id : *list) pids.push_back(static_cast<int32_t>(id.toPid()));
    rc_group_request create{DBREQ_TEMP_GROUP_NAME, code, RC_GROUP_CREATE, static_cast<int32_t>(pids.size()),
                            pids.data(), 0, nullptr};
    if (rc_group_apply(registry(), &create) != 1) {
        dbserv_print_message("Cannot create a temporary group.");
        return dbreq_result::failure;
    }
    // The action needs a writable name, so the constant is copied. The string has to live until
    // the hook has returned.
    std::string temp_name = DBREQ_TEMP_GROUP_NAME;
    name = temp_name.data();
    const dbreq_result answer = dbhook_ActOnGroup(&own);
    // The code must be given back: there are 28 of them (4 to 31), and each group left behind
    // takes one away. If the deletion fails only a message is printed, since the action has
    // already been carried out.
    rc_group_request destroy{DBREQ_TEMP_GROUP_NAME, code, RC_GROUP_DELETE, 0, nullptr, 0, nullptr};
    if (rc_group_apply(registry(), &destroy) != 1) dbserv_print_message("Failed to destroy temporary group.");
    return answer;
}
