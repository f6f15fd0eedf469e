// Run-control groups: the groups of cores that the front end defines with
// ManipulateGroup and acts on with ActOnGroup (resume, halt or step every
// member, plant or remove a breakpoint in every member).
//
// The registry keeps the groups in order of creation; a group code names
// at most one group (the first one found wins), and codes 1, 2 and 3 stand
// for all cores and never name a group of the registry. The registry owns
// its groups, a group its name and member array. The server creates the
// registry when it first describes itself to the front end and keeps it
// until it ends (dbserv::rc_groups). Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"
#include "tcserv/tcs_entity.h"

// Group codes that stand for all cores.
inline constexpr uint32_t RC_GROUP_ALL_FIRST = 1;
inline constexpr uint32_t RC_GROUP_ALL_LAST = 3;
// The registry grows by this many slots at a time.
inline constexpr int32_t RC_GROUP_GROWTH = 10;

struct rc_group {
    char* name;  // owned
    uint32_t code;
    int32_t* members;  // pids of the member cores; owned, null when none
    int32_t member_count;
    uint8_t sync;  // set while synchronous run control serves this group
};

struct rc_group_list {
    int32_t count;
    int32_t capacity;
    rc_group** groups;  // owned, in order of creation
};

// Request types of ManipulateGroup.
enum : uint32_t {
    RC_GROUP_CREATE = 0,  // also adds members to an existing group
    RC_GROUP_DELETE = 1,
    RC_GROUP_ADD = 2,  // as RC_GROUP_CREATE
    RC_GROUP_REMOVE_MEMBERS = 3,
    RC_GROUP_SYNC_ON = 4,
    RC_GROUP_SYNC_OFF = 5,
};

// One ManipulateGroup request. Nothing in it is owned: the texts and
// arrays stay the sender's.
struct rc_group_request {
    const char* name;
    uint32_t code;
    uint32_t type;
    int32_t id_count;
    const int32_t* ids;  // member pids, id_count of them
    uint32_t entity_id_count;
    const TCS_ID* entity_ids;  // the members as entity ids; not used here
};

// Action types of ActOnGroup.
enum : uint32_t {
    RC_ACTION_RESUME = 0,
    RC_ACTION_HALT = 1,
    RC_ACTION_STEP = 2,
    RC_ACTION_SET_BREAKPOINT = 3,
    RC_ACTION_REMOVE_BREAKPOINT = 4,
};

// One ActOnGroup request or breakpoint trigger; it owns everything it
// points at (rc_group_action_free). The arrays hold exactly group_count
// and trigger_count elements and are null when the count is 0, so a
// reader checks the count before it reads a first code.
struct rc_group_action {
    uint32_t type;
    uint32_t group_count;
    uint32_t* group_codes;
    char** group_names;
    uint64_t address;  // of the breakpoint of types 3 and 4
    uint32_t trigger_type;
    uint32_t trigger_count;
    uint32_t* trigger_codes;
    char** trigger_names;
};

// Member edits of rc_group_edit_members.
enum rc_group_edit_mode { RC_GROUP_EDIT_ADD, RC_GROUP_EDIT_REMOVE };

// An empty registry, or null when memory runs out.
rc_group_list* rc_group_list_new();
// Frees the registry with every group; nothing for null.
void rc_group_list_free(rc_group_list* list);

// Creates a group from the request (copies of its name and ids, sync flag
// clear) and appends it. 0 for a null registry or request, and when memory
// runs out (the registry is then unchanged); else 1.
int32_t rc_group_add(rc_group_list* list, const rc_group_request* request);
// Frees the first group with the request's code and closes the gap. A
// code that names no group is not an error: 1 (0 for a null registry).
int32_t rc_group_remove(rc_group_list* list, const rc_group_request* request);
// The first group with that code, or null (also for a null registry).
// This is the lookup that group actions and breakpoint triggers use.
rc_group* rc_group_find(const rc_group_list* list, uint32_t code);
// The first group whose sync flag is set, or null.
rc_group* rc_group_find_flagged(const rc_group_list* list);
// Adds the ids after the members (duplicates too), or removes every
// member that the ids name. A count of 0 or less changes nothing and
// answers 1; an unknown code answers 0, as does an allocation failure,
// which leaves the group unchanged. Removal sorts ids in place.
int32_t rc_group_edit_members(rc_group_list* list, uint32_t code, int32_t* ids, int32_t id_count,
                              rc_group_edit_mode mode);
// Applies one ManipulateGroup request; 1 or 0 as the front end is told.
int32_t rc_group_apply(rc_group_list* list, const rc_group_request* request);

void rc_group_free(rc_group* group);

// Codes and names of one side of an action as a request carries them: the
// two lists travel with counts of their own.
struct rc_group_codes {
    uint32_t code_count;
    const uint32_t* codes;
    uint32_t name_count;
    const char* const* names;
};

// A new action with copies of the codes and names, or null when memory
// runs out. Its count is the number of codes (0 when codes is null); a
// code without a name in the request gets no name.
rc_group_action* rc_group_action_new(uint32_t type, const rc_group_codes& groups, uint64_t address,
                                     uint32_t trigger_type, const rc_group_codes& triggers);
void rc_group_action_free(rc_group_action* action);
// The first of count codes into *code; false, with nothing read, when
// there is none. Group actions and triggers read a first code only
// through it.
bool rc_group_first_code(uint32_t count, const uint32_t* codes, uint32_t* code);

// The request as a ManipulateGroup message carries it; the arrays stay the
// message's. A list whose data is missing counts as empty, and counts are
// cut to what the registry's signed counts hold.
rc_group_request rc_group_request_from_message(const char* name, uint32_t code, const U32_ARRAY& ids, uint32_t type,
                                               const TCS_ID_ARRAY& entity_ids);
// A new action from the fields of an ActOnGroup message, or null when
// memory runs out. The group count is the number of group codes the
// message holds.
rc_group_action* rc_group_action_from_message(const STRING_LIST& group_names, const U32_ARRAY& group_codes,
                                              uint32_t type, const STRING_LIST& trigger_names,
                                              const U32_ARRAY& trigger_codes, uint32_t trigger_type, uint64_t address);

// The handler of synchronous run-control requests (types 4 and 5); the
// freeze-mode run control installs it. Null: such requests answer 0.
using rc_group_sync_fn = int32_t (*)(rc_group_list* list, const rc_group_request* request);
extern rc_group_sync_fn rc_group_sync_hook;
