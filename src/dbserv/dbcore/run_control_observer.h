// What the server framework tells the run control of several cores, and
// what it asks of it: the framework lies below the run control and reaches
// it only through this interface.
//
// The run control implements it once and registers it at start-up
// (RunControlInit, called by the program's wiring). A program or test
// built from the framework alone has none registered: statuses are then
// not coordinated, entities carry no run-control items, no group registry
// is made and group actions fail. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dberr.h"
#include "tcserv/tcs_entity.h"

class dbcpu;
class dbserv;
struct rc_group_action;
struct rc_group_list;

class run_control_observer {
public:
    virtual ~run_control_observer() = default;

    // --- Statuses.
    // A core's status was set when the cores were initialised
    // (initialising) or by the framework later.
    virtual void core_status_changed(dbcpu* core, bool initialising) = 0;
    // The end of a batch of status changes that the framework reported.
    virtual void core_statuses_settled() = 0;
    // A core's status was stored as an execution break; the run control
    // classifies the break (its break_class).
    virtual void exec_break_stored(const TCS_ID& thread) = 0;
    // Whether a reset of another core leaves this core where it stands:
    // the run control decides which programs have ended or wait at their
    // entry.
    virtual bool stands_apart_from_reset(dbcpu& core) = 0;

    // --- Entity items; a non-zero answer drops the entity.
    virtual dberr add_server_items(dbserv& server, TCS_ENTITY* entity) = 0;
    virtual dberr add_cpu_items(dbserv& server, dbcpu* core, TCS_ENTITY* entity) = 0;
    virtual dberr add_thread_items(dbcpu& core, TCS_ENTITY* entity) = 0;

    // --- The group registry, which the server holds (dbserv::rc_groups).
    // An empty registry, or null when memory runs out.
    virtual rc_group_list* new_groups() = 0;
    virtual void free_groups(rc_group_list* groups) = 0;
    // The framework's generic group actions (dbserv::apply_trigger_action
    // and dbserv::apply_trigger_action_to_group), with their answers.
    virtual dberr apply_trigger_action(dbserv& server, rc_group_list* groups, const rc_group_action* action) = 0;
    virtual dberr apply_trigger_action_to_group(dbserv& server, rc_group_list* groups,
                                                const rc_group_action* action, uint32_t index) = 0;
};

// The registered run control, or null.
run_control_observer* dbserv_run_control();
// Registers the run control (null takes it away); the caller keeps it
// alive while it is registered.
void dbserv_set_run_control(run_control_observer* observer);
