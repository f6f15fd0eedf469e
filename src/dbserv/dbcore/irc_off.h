// Individual run control, switched off.
//
// Individual run control lets a front end run and stop the cores one by
// one on back ends that support it. It is not part of this server yet:
// this file answers for it as it answers while it is off (it takes no
// status change, hides no status, cannot be switched on, and an operation
// only runs its body). The freeze-mode coordinator and the request layer
// call these; the real coordinator replaces this file.
// Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

class dbcpu;
struct rc_group_action;

// Whether individual run control is on; with more_than_one_core, only
// while more than one usable core exists.
bool IRC_IsOn(bool more_than_one_core = false);
// Switches it on or off; true when it is in the asked state.
bool IRC_SetMode(bool on);
// Whether individual run control took the core's status change.
bool IRC_NotifyStatusChange(dbcpu* core);
// Whether an individual-run-control operation halted the core, so that it
// is to be shown running.
bool IRC_HidesStatus(const TCS_ID& id, bool for_front_end);
int32_t IRC_Resume(const TCS_ID& thread, uint64_t address);
int32_t IRC_SingleStep(const TCS_ID& thread, uint64_t address, uint64_t status_data[4], int32_t type,
                       uint32_t flags);
void IRC_ExplicitHaltBegin();
// The explicit halt around a group action that halts its members.
void IRC_ExplicitHaltGroup(const rc_group_action* action);
void IRC_ExplicitHaltEnd();
int32_t IRC_ActOnGroup(const rc_group_action* action);
void IRC_ClearTriggerGroups();

// A target change under individual run control: halts the running cores
// for its lifetime and resumes those it halted.
class IrcOperation {
public:
    IrcOperation(const char* name, int32_t a, int32_t b) {
        (void)name;
        (void)a;
        (void)b;
    }
    IrcOperation(const IrcOperation&) = delete;
    IrcOperation& operator=(const IrcOperation&) = delete;
};
