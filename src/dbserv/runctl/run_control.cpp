/*
 * Connects the run control of several cores to the server framework. RunControlInit registers one
 * observer object, and the framework's calls pass through it to freeze mode, the run-state rules
 * and the group registry. Breakpoint triggers have logic of their own here: the first group code
 * decides whether an action goes to the server's whole core list or group by group, and each core
 * reached gets it by pid through the request port. The first failure ends the action.
 */
#include "dbserv/runctl/run_control.h"

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_state.h"

namespace {

class run_control final : public run_control_observer {
public:
    void core_status_changed(dbcpu* core, bool initialising) override { FRC_NotifyStatusChange(core, initialising); }
    void core_statuses_settled() override { FRC_AdjustAfterAllCoreStatusChangeNotified(false); }
    void exec_break_stored(const TCS_ID& thread) override { FRC_ExecBreakIsForeign(thread); }
    bool stands_apart_from_reset(dbcpu& core) override { return StandsApartFromReset(core.process); }

    dberr add_server_items(dbserv& server, TCS_ENTITY* entity) override {
        return FRC_AddRunControlProperties(server, entity);
    }
    dberr add_cpu_items(dbserv&, dbcpu*, TCS_ENTITY* entity) override {
        return FRC_AddCpuRunControlProperties(entity);
    }
    dberr add_thread_items(dbcpu& core, TCS_ENTITY* entity) override { return FRC_ThreadEntityInit(core, entity); }

    rc_group_list* new_groups() override { return rc_group_list_new(); }
    void free_groups(rc_group_list* groups) override { rc_group_list_free(groups); }
    dberr apply_trigger_action(dbserv& server, rc_group_list* groups, const rc_group_action* action) override;
    dberr apply_trigger_action_to_group(dbserv& server, rc_group_list* groups, const rc_group_action* action,
                                        uint32_t index) override;
};

dberr run_control::apply_trigger_action_to_group(dbserv&, rc_group_list* groups, const rc_group_action* action,
                                                 uint32_t index) {
    // The index is checked before the code is read, because the code array is null when the count
    // is 0.
    if (!action || index >= action->group_count) return dberr_failure;
    const rc_group* group = rc_group_find(groups, action->group_codes[index]);
    if (!group) return dberr_failure;
    dbserv_request_port& requests = dbserv_requests();
    // A group without members succeeds, and its null member array is not read. Members served
    // before a failure keep the action.
    for (int32_t i = 0; i < group->member_count; ++i) {
        if (requests.apply_group_action_to_pid(static_cast<uint32_t>(group->members[i]), action) !=
            dbreq_result::success)
            return dberr_failure;
    }
    return dberr_none;
}

dberr run_control::apply_trigger_action(dbserv& server, rc_group_list* groups, const rc_group_action* action) {
    uint32_t first = 0;
    // An action that is null or names no group counts as done, whereas the call for a single group
    // answers failure for the same input.
    if (!action || !rc_group_first_code(action->group_count, action->group_codes, &first)) return dberr_none;
    // Only the first code is tested for "all cores". With codes 2 and 7 every usable core is
    // served once and 7 is not looked up; with 7 and 2 the loop over the groups below runs
    // instead.
    if (first >= RC_GROUP_ALL_FIRST && first <= RC_GROUP_ALL_LAST) {
        dbserv_request_port& requests = dbserv_requests();
        for (dbcpu* core = server.core_list; core; core = core->next) {
            if (core->disabled || !core->process) continue;
            if (requests.apply_group_action_to_pid(core->process->pid, action) != dbreq_result::success)
                return dberr_failure;
        }
        return dberr_none;
    }
    // Through the server, so that a back end's own handling of one group
    // is used.
    for (uint32_t index = 0; index < action->group_count; ++index) {
        const dberr answer = server.apply_trigger_action_to_group(groups, action, index);
        if (answer != dberr_none) return answer;
    }
    return dberr_none;
}

}  // namespace

void RunControlInit() {
    // Static, so the pointer the framework keeps stays valid until the program ends, and a second
    // call hands over the same object.
    static run_control instance;
    dbserv_set_run_control(&instance);
}

// Before the server exists the registry passed is null, which the lookup answers with null.
rc_group* FindRunControlGroup(uint32_t code) { return rc_group_find(g_dbserv ? g_dbserv->rc_groups : nullptr, code); }
