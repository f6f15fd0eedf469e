// Group actions of the front end, breakpoint triggers and temporary
// groups.
//
// The front end names sets of cores as run-control groups (ManipulateGroup)
// and acts on them (ActOnGroup): run, halt or step the members together, or
// set and remove a breakpoint on them. A breakpoint set on groups may carry
// triggers: when a member core stops at it, another action is applied to
// the trigger's groups. Other parts of the server act on an arbitrary set
// of cores through a temporary group that lives for one call.
//
// The group registry is the server's (dbserv::rc_groups); the host link's
// ManipulateGroup and ActOnGroup hooks are ManipulateGroupHook and
// ApplyBreakpointTriggerRequest, installed when the registry is made.
// Without the ActOnGroup hook group support counts as missing. Actions
// passed in stay the caller's. Answers success or failure. Main thread
// only.
#pragma once

#include <cstdint>
#include <vector>

#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

struct rc_group_action;
struct rc_group_request;

// The name and the code range of the temporary group.
inline constexpr const char* DBREQ_TEMP_GROUP_NAME = "__dbserv_rc_temp_group";
inline constexpr uint32_t DBREQ_TEMP_GROUP_LOWEST = 4;
inline constexpr uint32_t DBREQ_TEMP_GROUP_HIGHEST = 31;

dbreq_result ManipulateGroupHook(const rc_group_request* request);
dbreq_result ApplyBreakpointTriggerRequest(const rc_group_action* action);
// One action on one core: resume, halt, step, or set or remove the
// action's breakpoint.
dbreq_result ApplyGroupActionToPid(uint32_t pid, const rc_group_action* action);

// Called when a core stops at a software breakpoint that is set: applies
// the first trigger at the address whose groups hold the core. The
// applied action's answer, or 0 when no trigger applied.
dbreq_result FireBreakpointTrigger(uint32_t pid, uint64_t address);
// The action's breakpoint address, groups, trigger type and trigger
// groups become a trigger record (copies).
dbreq_result AddBreakpointTrigger(const rc_group_action* action);
// Removes the newest record with the action's address, group count and
// first group code.
dbreq_result RemoveBreakpointTrigger(const rc_group_action* action);
// The number of trigger records (for tests); ClearBreakpointTriggers
// frees them all.
uint32_t BreakpointTriggerCount();
void ClearBreakpointTriggers();

// An action of type on the cores of the list (Thread entity ids) through
// the ActOnGroup hook: on the group "All" when there is no list or it
// names as many cores as are usable (then the prepared action, when one is
// given, is used as it is), else on a temporary group of the list's cores.
// The hook's answer; success for an empty list.
dbreq_result RunTemporaryGroup(const std::vector<TCS_ID>* list, uint32_t type, const rc_group_action* prepared);
