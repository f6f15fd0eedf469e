/*
 * Answers run-control calls with constants and empty actions, so callers need no separate path
 * while the coordinators are off. The shared frc_state is only handed out here; no other function
 * in it consults those fields.
 */
#include "dbserv/requests/runctl_off.h"

#include "dbserv/dbcore/dbcpu.h"

frc_state& FRC_State() {
    // Built on the first call and returned by reference, so a field set by one caller stays set
    // for the next.
    static frc_state state;
    return state;
}

bool FRC_DoesSysCall(const std::vector<TCS_ID>&) { return false; }
void FRC_NotifyRunRequest(const TCS_ID&) {}
bool FRC_CanRunPending() { return true; }
bool FRC_IsSyncModeOn() { return false; }
bool FRC_ResumeTarget(const rc_group_action*) { return false; }
void FRC_QueueSingleStep(const TCS_ID&, uint64_t, int32_t, uint32_t) {}
void FRC_RunPending() {}
int32_t FRC_AdjustStatus(const TCS_ID&, int32_t status) { return status; }
void FRC_NotifyHaltRequest(const TCS_ID&, const char*, int32_t, int32_t) {}
void FRC_NotifyStatusChange(dbcpu*) {}
void FRC_NotifyResetRequest(const TCS_ID&, int32_t, const char*) {}
int32_t FRC_PauseRequest(rc_group_list*, const rc_group_action*) { return dberr_unimplemented; }
void FRC_CollectGroupMembers(std::vector<TCS_ID>* out, rc_group_list*, const rc_group_action*) {
    // Emptied rather than left alone, so a reused vector does not keep members of an earlier
    // action.
    if (out) out->clear();
}
bool FRC_GroupAction(rc_group_list*, const rc_group_action*, bool) { return true; }
bool FRC_QueueGroupStep(rc_group_list*, const rc_group_action*, const std::vector<TCS_ID>*) { return false; }
// The null test must come first, as it guards the read of disabled; no core counts as excluded.
bool FRC_CoreExcluded(const dbcpu* core) { return core == nullptr || core->disabled; }

bool IRC_IsOn() { return false; }
int32_t IRC_Resume(const TCS_ID&, uint64_t) { return 0; }
int32_t IRC_SingleStep(const TCS_ID&, uint64_t, uint64_t*, int32_t, uint32_t) { return StatFailure; }
void IRC_ExplicitHaltBegin() {}
void IRC_ExplicitHaltGroup(const rc_group_action*) {}
void IRC_ExplicitHaltEnd() {}
int32_t IRC_ActOnGroup(const rc_group_action*) { return 0; }
void IRC_ClearTriggerGroups() {}
