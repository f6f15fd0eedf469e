// Freeze-mode and individual run control, switched off.
//
// The requests consult the coordinators of freeze-mode run control and of
// individual run control before and after every run, step, halt, reset
// and status query. Neither coordinator exists in this server yet, so
// this file answers for both as they answer while they are off: no system
// call is taken over, pending runs may run, sync mode and coherent status
// are off, a status passes through unchanged, every notification does
// nothing, and an individual-run-control operation only runs its body.
// The coordinators replace this file when they arrive; nothing else may
// grow on it.
//
// The freeze-mode state that the software-breakpoint lift guard reads is
// kept here as plain fields (all clear while freeze mode is off) so that
// the guard's conditions can be exercised. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "tcserv/tcs_entity.h"

class dbcpu;
struct rc_group_action;
struct rc_group_list;

// The freeze-mode state that the lift guard reads.
struct frc_state {
    bool sync_available = false;    // freeze-mode run control set up
    bool halted_by_pause = false;   // the target is paused
    std::vector<TCS_ID> halt_sources;  // cores that hold the target halted
};
frc_state& FRC_State();

// Holds asynchronous status pushes while a run-control request runs.
class FRC_UpdateAsyncStatusHelper {
public:
    FRC_UpdateAsyncStatusHelper() {}
    ~FRC_UpdateAsyncStatusHelper() {}
    FRC_UpdateAsyncStatusHelper(const FRC_UpdateAsyncStatusHelper&) = delete;
    FRC_UpdateAsyncStatusHelper& operator=(const FRC_UpdateAsyncStatusHelper&) = delete;
    void PushNow() {}
};

bool FRC_DoesSysCall(const std::vector<TCS_ID>& threads);
void FRC_NotifyRunRequest(const TCS_ID& thread);
bool FRC_CanRunPending();
bool FRC_IsSyncModeOn();
// The whole target resumes (as the action, when one is given).
bool FRC_ResumeTarget(const rc_group_action* action = nullptr);
void FRC_QueueSingleStep(const TCS_ID& thread, uint64_t address, int32_t type, uint32_t flags);
void FRC_RunPending();
int32_t FRC_AdjustStatus(const TCS_ID& thread, int32_t status);
void FRC_NotifyHaltRequest(const TCS_ID& thread, const char* why, int32_t a, int32_t b);
void FRC_NotifyStatusChange(dbcpu* core);
void FRC_NotifyResetRequest(const TCS_ID& thread, int32_t action, const char* why);
// Group actions: a pause or unpause request is served here (0 done, 1
// failed, dberr_unimplemented not one); the members of the action's
// groups that a run or step concerns; the action recorded before (true)
// and after a successful apply; a step of the members queued until runs
// may go (members in skip excepted).
int32_t FRC_PauseRequest(rc_group_list* groups, const rc_group_action* action);
void FRC_CollectGroupMembers(std::vector<TCS_ID>* out, rc_group_list* groups, const rc_group_action* action);
bool FRC_GroupAction(rc_group_list* groups, const rc_group_action* action, bool before_run);
bool FRC_QueueGroupStep(rc_group_list* groups, const rc_group_action* action, const std::vector<TCS_ID>* skip);
// Whether the core stays out of synchronous run control.
bool FRC_CoreExcluded(const dbcpu* core);

// Individual run control.
bool IRC_IsOn();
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
