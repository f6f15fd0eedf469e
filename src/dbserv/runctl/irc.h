// Individual run control: each core of a multi-core target runs and stops
// on its own, on back ends that support it (dbserv::
// supports_individual_run_control).
//
// It excludes freeze mode (frc.h): switching it on switches freeze mode
// off. It is in force only while its switch is on and the server has more
// than one usable core (IRC_IsOn (true)); otherwise every entry point
// behaves as if it were off. Under it, every change the server makes to
// the target (a step, a resume, a group action, a breakpoint, the reaction
// to a core's stop) runs inside one IrcOperation: the operation halts
// every core that still runs, the change is made, and the operation
// resumes exactly the cores it halted. Cores that had stopped on their
// own, or that the user halted explicitly, stay stopped.
//
// It also keeps the cross-trigger configuration: the trigger group (cores
// that stop when a trigger source stops) and the trigger sources, both set
// by the "trigger_group" command (run_control_commands.h).
//
// Cores are named by their Thread entity ids (TCS_ID::fromPid); the Thread
// id of pid 0 stands for all cores where an operation accepts it. Main
// thread only; operations run the event loop while they wait for cores to
// stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

class dbcpu;
struct rc_group_action;

using irc_core_list = std::vector<TCS_ID>;

// Whether the switch is on; with several_cores, only while more than one
// usable core exists.
bool IRC_IsOn(bool several_cores = false);
// Switches it on or off; true when it is in the asked state. Its failure
// messages go to the front end's console as command output.
bool IRC_SetMode(bool on);

// A target change under individual run control. The constructor halts the
// running cores (unless the control is not in force, or the operation is
// nested in another one: then it is inert), End resumes the cores it
// halted and not kept; the destructor ends it when End was not called.
class IrcOperation {
public:
    // collect_early: the cores stopped at a break right after the halt are
    // kept at once; needs_trigger_support: inert when the server has no
    // trigger groups.
    IrcOperation(const char* name, bool collect_early, bool needs_trigger_support);
    ~IrcOperation();
    IrcOperation(const IrcOperation&) = delete;
    IrcOperation& operator=(const IrcOperation&) = delete;

    // Resumes what the operation halted; whether that resume succeeded
    // (true for an inert or ended operation).
    bool End();
    // 1 while every step succeeded.
    int32_t result() const { return result_; }
    // Keep: the core is not resumed at the end (ignored for the invalid id
    // and the Thread id of pid 0). Release: it is resumed after all; the
    // invalid id and the Thread id of pid 0 release every core, and a core
    // the user is halting explicitly stays kept.
    void Keep(const TCS_ID& id);
    void Release(const TCS_ID& id);
    bool Keeps(const TCS_ID& id) const;

private:
    std::string name_;
    bool finished_ = false;
    bool saved_user_halts_ = true;
    bool collected_early_ = false;
    int32_t result_ = 1;
    irc_core_list keep_;
};

// The request layer's paths while the control is in force. A step answers
// the status after it (StatFailure on failure), a resume and a group
// action the request's result.
int32_t IRC_SingleStep(const TCS_ID& thread, uint64_t address, uint64_t status_data[4], int32_t type,
                       uint32_t flags);
dbreq_result IRC_Resume(const TCS_ID& thread, uint64_t address);
dbreq_result IRC_ActOnGroup(const rc_group_action* action);
// Freeze mode's status-change entry while freeze mode is off: true when
// individual run control took the change (the caller reports nothing).
bool IRC_NotifyStatusChange(dbcpu* core);
// Whether the core is to be reported running: an operation halted it and
// will resume it.
bool IRC_HidesStatus(const TCS_ID& id, bool several_cores);

// The explicit-halt scope around a user's halt of one core or of a
// group: Begin sets *scope (skip leaves it a no-op scope), End takes it
// back. While the control is in force the halted cores stay stopped
// through the operations that run meanwhile; otherwise freeze mode is
// told of the user's halt.
void IRC_ExplicitHaltBegin(int32_t* scope, const TCS_ID& thread, bool skip);
void IRC_ExplicitHaltGroup(int32_t* scope, const rc_group_action* action, bool skip);
void IRC_ExplicitHaltEnd(int32_t scope);

// Empties the trigger group and sources (telling the server) when either
// is set; a hardware reset calls it.
void IRC_ClearTriggerGroups();
const irc_core_list& IRC_TriggerGroup();
const irc_core_list& IRC_TriggerSources();
void IRC_SetTriggerGroup(const irc_core_list& cores);
void IRC_SetTriggerSources(const irc_core_list& cores);

// Whether an operation is in progress.
bool IRC_OperationActive();
// Puts every state back to its start (tests and a new connection).
void IRC_Reset();
