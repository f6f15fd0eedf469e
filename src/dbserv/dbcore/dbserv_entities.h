// The target as the front end sees it: the entity tree that answers
// GetTargetInformation (the server entity of type Remote with the
// target's RMT_ properties, then per usable core its CPU, Application,
// Address Space, run Group and Thread entities), and the front end's
// capabilities (the DBG_ properties of its debugger entity) that adapt the
// server while the tree is built.
//
// Also here: the identity of the server entity, the host tick count, the
// run-control group registry's creation and the requests the host link
// hands on for groups, TLBs and profiles. Main thread only; entities built
// here are temporary, only copies go into the caller's array.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbcpu.h"
#include "protocols/DBServ1_records.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

struct rc_group_list;

// The server entity's id: Remote number 1, uniquifier 0.
extern const TCS_ID server_entity_id;
TCS_ID GetServerEntityId();

// Milliseconds of the host's monotonic clock as an unsigned 32-bit count
// (it wraps after about 49.7 days). The argument is not used.
uint32_t HostTickCount(void* unused);

// The request layer's running-free check: on at start, off once status is
// reported asynchronously. While on, a core found running although its
// process says it stopped is halted and reported.
extern bool g_running_free_check;

// The host link's target-information hook. Appends the requested entities
// (all of them for an empty id array) to out; dberr_none, or dberr_failure
// when a hook refused an entity (what was appended before stays). front_end is the front end's
// entity array, whose first entity describes the front end.
dberr BuildTargetEntities(TCS_ENTITY_ARRAY& front_end, const TCS_ID_ARRAY& requested, TCS_ENTITY_ARRAY& out);

// One entity each, owned by the caller, or null when a hook refused it
// (and without a server or core).
TCS_ENTITY* BuildCpuEntity(dbcpu* core, const TCS_ID& cpu_id, const TCS_ID& server_id,
                           const TCS_ENTITY_ARRAY& front_end);
TCS_ENTITY* BuildApplicationEntity(dbcpu* core, const TCS_ID& application_id, const TCS_ID& cpu_id);
TCS_ENTITY* BuildAddressSpaceEntity(dbcpu* core, const TCS_ID& address_space_id, const TCS_ID& application_id);
TCS_ENTITY* BuildGroupEntity(dbcpu* core, const TCS_ID& group_id, const TCS_ID& server_id);
TCS_ENTITY* BuildThreadEntity(dbcpu* core, const TCS_ID& thread_id, const TCS_ID& address_space_id);
// False for a null entity. Otherwise appends a copy when requested holds
// its id, frees the entity and answers true.
bool AddEntityIfRequested(const TCS_ID_ARRAY& requested, TCS_ENTITY_ARRAY& out, TCS_ENTITY* entity);

// The server's run-control groups, made (and the host link's group hooks
// installed) the first time; null without a server or memory.
rc_group_list* EnsureRunControlGroups();

// The sample rate of PC-sampling profiles that a request starts.
extern uint32_t g_default_sample_rate;

// Request hooks of the host link.
dbreq_result GetTLBInfoHook(uint32_t pid, TLB_INFO* info);
dbreq_result GetTLBDataHook(uint32_t pid, uint32_t entry, TLB_DATA* data);
// Starts (enabled) or stops PC sampling of the id's core into the file,
// at the server's default sample rate; the rate of the request is not
// used.
dbreq_result SetProfileEnabledHook(const TCS_ID& id, const char* file, uint8_t enabled, uint32_t rate);
