/*
 * Gives fixed answers and touches no state: turning the mode off succeeds and turning it on fails,
 * resume and group actions return 0, and a single step returns StatFailure.
 */
#include "dbserv/dbcore/irc_off.h"

#include "tcserv/tcs_entity.h"

bool IRC_IsOn(bool) { return false; }
bool IRC_SetMode(bool on) { return !on; }
bool IRC_NotifyStatusChange(dbcpu*) { return false; }
bool IRC_HidesStatus(const TCS_ID&, bool) { return false; }
int32_t IRC_Resume(const TCS_ID&, uint64_t) { return 0; }
int32_t IRC_SingleStep(const TCS_ID&, uint64_t, uint64_t*, int32_t, uint32_t) { return StatFailure; }
void IRC_ExplicitHaltBegin() {}
void IRC_ExplicitHaltGroup(const rc_group_action*) {}
void IRC_ExplicitHaltEnd() {}
int32_t IRC_ActOnGroup(const rc_group_action*) { return 0; }
void IRC_ClearTriggerGroups() {}
