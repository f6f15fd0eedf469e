/*
 * Keeps the registry of run-control groups, each a code, a name and a list of process ids, and
 * builds the actions that are carried out on them. A change enters through rc_group_apply, which
 * looks the code up and then creates, deletes or edits the group, or passes sync requests to a
 * hook. Requests made from a message only borrow its arrays, while the registry and the actions
 * own copies that their free functions release. New storage is made before old storage is dropped,
 * so running out of memory leaves the registry unchanged. The integer results are 1 for done and 0
 * for failure.
 */
#include "dbserv/runctl/rc_group.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

// While this is null, rc_group_apply answers 0 to sync requests.
rc_group_sync_fn rc_group_sync_hook = nullptr;

namespace {

// Zeroed storage for n elements of size bytes, or null when n is 0, when
// the byte count does not fit, or when memory runs out.
void* alloc_array(size_t n, size_t size) {
    // Dividing avoids the overflow that multiplying could cause: with 4-byte elements, a count of
    // max / 4 + 1 would wrap to 0 bytes and look like a tiny request.
    if (n == 0 || n > std::numeric_limits<size_t>::max() / size) return nullptr;
    return gen_calloc_hook(n, size);
}

int32_t* copy_ids(const int32_t* ids, int32_t count) {
    auto* copy = static_cast<int32_t*>(alloc_array(static_cast<size_t>(count), sizeof(int32_t)));
    if (copy) std::memcpy(copy, ids, static_cast<size_t>(count) * sizeof(int32_t));
    return copy;
}

// Finds the first group with the code, or -1. An index holds only until the next removal, which
// moves later groups down.
int32_t find_index(const rc_group_list* list, uint32_t code) {
    if (!list) return -1;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->groups[i] && list->groups[i]->code == code) return i;
    }
    return -1;
}

// Room for one more group; false (registry unchanged) when the capacity
// would overflow or memory runs out.
bool make_room(rc_group_list* list) {
    if (list->count < list->capacity) return true;
    if (list->capacity > std::numeric_limits<int32_t>::max() - RC_GROUP_GROWTH) return false;
    const int32_t capacity = list->capacity + RC_GROUP_GROWTH;
    auto* groups = static_cast<rc_group**>(alloc_array(static_cast<size_t>(capacity), sizeof(rc_group*)));
    if (!groups) return false;
    // The old array is copied and freed only once the new one exists. Just the pointers move, so
    // group pointers handed out earlier stay valid.
    if (list->count > 0) std::memcpy(groups, list->groups, static_cast<size_t>(list->count) * sizeof(rc_group*));
    gen_free_hook(list->groups);
    list->groups = groups;
    list->capacity = capacity;
    return true;
}

// Appends without looking for duplicates: {3, 5} plus {5, 8} gives {3, 5, 5, 8}. The caller
// guarantees that n is positive, which the overflow test relies on.
int32_t add_members(rc_group* group, const int32_t* ids, int32_t n) {
    if (group->member_count > std::numeric_limits<int32_t>::max() - n) return 0;
    const int32_t total = group->member_count + n;
    auto* members = static_cast<int32_t*>(alloc_array(static_cast<size_t>(total), sizeof(int32_t)));
    if (!members) return 0;
    if (group->member_count > 0) {
        std::memcpy(members, group->members, static_cast<size_t>(group->member_count) * sizeof(int32_t));
    }
    std::memcpy(members + group->member_count, ids, static_cast<size_t>(n) * sizeof(int32_t));
    gen_free_hook(group->members);
    group->members = members;
    group->member_count = total;
    return 1;
}

// Ids are stored signed but ordered as unsigned, so -1 sorts last, as 4294967295. The sort and the
// binary search must share this order.
bool unsigned_less(int32_t a, int32_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); }

// Sorts the caller's ids in place, then keeps the members not found among them, in their old
// order. Members {5, 7, 5, 9} with ids {9, 5} leave {7}; each copy of an id goes. A group without
// members counts as done.
int32_t remove_members(rc_group* group, int32_t* ids, int32_t n) {
    if (group->member_count <= 0 || !group->members) return 1;
    std::sort(ids, ids + n, unsigned_less);
    auto* kept = static_cast<int32_t*>(alloc_array(static_cast<size_t>(group->member_count), sizeof(int32_t)));
    if (!kept) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < group->member_count; ++i) {
        const int32_t member = group->members[i];
        if (!std::binary_search(ids, ids + n, member, unsigned_less)) kept[count++] = member;
    }
    gen_free_hook(group->members);
    // An emptied group gets a null array and count 0, the same form as a group created without
    // ids.
    if (count == 0) {
        gen_free_hook(kept);
        kept = nullptr;
    }
    group->members = kept;
    group->member_count = count;
    return 1;
}

// Copies of codes and names, code_count of each; false when memory runs
// out, with what was made left for free_codes.
bool copy_codes(const rc_group_codes& from, uint32_t* count, uint32_t** codes, char*** names) {
    *count = 0;
    *codes = nullptr;
    *names = nullptr;
    const uint32_t n = from.codes ? from.code_count : 0;
    if (n == 0) return true;
    *codes = static_cast<uint32_t*>(alloc_array(n, sizeof(uint32_t)));
    *names = static_cast<char**>(alloc_array(n, sizeof(char*)));
    // The count is still 0 here, so free_codes frees whichever array was made and reads no names.
    if (!*codes || !*names) return false;
    std::memcpy(*codes, from.codes, n * sizeof(uint32_t));
    *count = n;
    // Names may be fewer than codes: with three codes and two names, the third entry stays null
    // from the zeroed storage. The count is set before the loop, so a failed copy still lets
    // free_codes release the names made so far.
    const uint32_t named = from.names ? std::min(n, from.name_count) : 0;
    for (uint32_t i = 0; i < named; ++i) {
        if (!from.names[i]) continue;
        (*names)[i] = gen_strdup(from.names[i]);
        if (!(*names)[i]) return false;
    }
    return true;
}

void free_codes(uint32_t count, uint32_t* codes, char** names) {
    gen_free_hook(codes);
    if (names) {
        for (uint32_t i = 0; i < count; ++i) gen_free_hook(names[i]);
    }
    gen_free_hook(names);
}

}  // namespace

rc_group_list* rc_group_list_new() { return static_cast<rc_group_list*>(gen_calloc_hook(1, sizeof(rc_group_list))); }

void rc_group_list_free(rc_group_list* list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; ++i) rc_group_free(list->groups[i]);
    gen_free_hook(list->groups);
    gen_free_hook(list);
}

// Copies the name and ids, so the request may go away afterwards. It does not check whether the
// code is taken; rc_group_apply does that first.
int32_t rc_group_add(rc_group_list* list, const rc_group_request* request) {
    if (!list || !request) return 0;
    auto* group = static_cast<rc_group*>(gen_calloc_hook(1, sizeof(rc_group)));
    if (!group) return 0;
    group->code = request->code;
    group->name = gen_strdup(request->name ? request->name : "");
    bool ok = group->name != nullptr;
    if (ok && request->id_count > 0 && request->ids) {
        group->members = copy_ids(request->ids, request->id_count);
        group->member_count = request->id_count;
        ok = group->members != nullptr;
    }
    // The group enters the list only when it is complete and has a slot; until then it is freed
    // here.
    if (!ok || !make_room(list)) {
        rc_group_free(group);
        return 0;
    }
    list->groups[list->count++] = group;
    return 1;
}

int32_t rc_group_remove(rc_group_list* list, const rc_group_request* request) {
    if (!list) return 0;
    // A missing request or an unknown code counts as done, because there is nothing left to
    // remove.
    if (!request) return 1;
    const int32_t index = find_index(list, request->code);
    if (index < 0) return 1;
    rc_group_free(list->groups[index]);
    // Closes the gap and keeps the order of the remaining groups; the vacated last slot is nulled.
    for (int32_t i = index; i + 1 < list->count; ++i) list->groups[i] = list->groups[i + 1];
    list->groups[--list->count] = nullptr;
    return 1;
}

// The registry keeps ownership, and the pointer is good until that group is removed or the list is
// freed.
rc_group* rc_group_find(const rc_group_list* list, uint32_t code) {
    const int32_t index = find_index(list, code);
    return index < 0 ? nullptr : list->groups[index];
}

rc_group* rc_group_find_flagged(const rc_group_list* list) {
    if (!list) return nullptr;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->groups[i] && list->groups[i]->sync) return list->groups[i];
    }
    return nullptr;
}

int32_t rc_group_edit_members(rc_group_list* list, uint32_t code, int32_t* ids, int32_t id_count,
                              rc_group_edit_mode mode) {
    // An empty edit succeeds even when the group does not exist. With ids to apply, an unknown
    // group is a failure.
    if (id_count <= 0) return 1;
    rc_group* group = rc_group_find(list, code);
    if (!group || !ids) return 0;
    return mode == RC_GROUP_EDIT_ADD ? add_members(group, ids, id_count) : remove_members(group, ids, id_count);
}

int32_t rc_group_apply(rc_group_list* list, const rc_group_request* request) {
    if (!request) return 0;
    switch (request->type) {
        case RC_GROUP_CREATE:
        case RC_GROUP_ADD:
            // Create and add act alike. A new code makes a group that already holds the ids; an
            // existing one gets them appended below and keeps its name.
            if (!rc_group_find(list, request->code)) return rc_group_add(list, request);
            break;
        case RC_GROUP_DELETE:
            return rc_group_remove(list, request);
        case RC_GROUP_REMOVE_MEMBERS:
            break;
        case RC_GROUP_SYNC_ON:
        case RC_GROUP_SYNC_OFF:
            return rc_group_sync_hook ? rc_group_sync_hook(list, request) : 0;
        default:
            return 0;
    }
    // Member edits work on a copy: removal sorts its ids, and the request's
    // array stays the sender's.
    if (request->id_count <= 0 || !request->ids) return 1;
    int32_t* ids = copy_ids(request->ids, request->id_count);
    if (!ids) return 0;
    const rc_group_edit_mode mode = request->type == RC_GROUP_REMOVE_MEMBERS ? RC_GROUP_EDIT_REMOVE : RC_GROUP_EDIT_ADD;
    const int32_t answer = rc_group_edit_members(list, request->code, ids, request->id_count, mode);
    gen_free_hook(ids);
    return answer;
}

void rc_group_free(rc_group* group) {
    if (!group) return;
    gen_free_hook(group->name);
    gen_free_hook(group->members);
    gen_free_hook(group);
}

rc_group_action* rc_group_action_new(uint32_t type, const rc_group_codes& groups, uint64_t address,
                                     uint32_t trigger_type, const rc_group_codes& triggers) {
    auto* action = static_cast<rc_group_action*>(gen_calloc_hook(1, sizeof(rc_group_action)));
    if (!action) return nullptr;
    action->type = type;
    action->address = address;
    action->trigger_type = trigger_type;
    // Whichever copy fails, the counts and pointers set so far match, so rc_group_action_free can
    // release the partly built action.
    if (!copy_codes(groups, &action->group_count, &action->group_codes, &action->group_names) ||
        !copy_codes(triggers, &action->trigger_count, &action->trigger_codes, &action->trigger_names)) {
        rc_group_action_free(action);
        return nullptr;
    }
    return action;
}

void rc_group_action_free(rc_group_action* action) {
    if (!action) return;
    free_codes(action->group_count, action->group_codes, action->group_names);
    free_codes(action->trigger_count, action->trigger_codes, action->trigger_names);
    gen_free_hook(action);
}

// On false, *code is left untouched.
bool rc_group_first_code(uint32_t count, const uint32_t* codes, uint32_t* code) {
    if (count == 0 || !codes) return false;
    *code = codes[0];
    return true;
}

rc_group_request rc_group_request_from_message(const char* name, uint32_t code, const U32_ARRAY& ids, uint32_t type,
                                               const TCS_ID_ARRAY& entity_ids) {
    // Only points into the message, which must outlive the request. Absent arrays leave count 0
    // and a null pointer.
    rc_group_request request{};
    request.name = name;
    request.code = code;
    request.type = type;
    if (ids.data) {
        // Counts above 2147483647 are cut to that value, since the request's count is signed.
        request.id_count = static_cast<int32_t>(std::min<uint32_t>(ids.count, std::numeric_limits<int32_t>::max()));
        // A pid travels unsigned; the registry keeps it signed.
        request.ids = reinterpret_cast<const int32_t*>(ids.data);
    }
    if (entity_ids.data) {
        request.entity_id_count = entity_ids.count;
        request.entity_ids = entity_ids.data;
    }
    return request;
}

rc_group_action* rc_group_action_from_message(const STRING_LIST& group_names, const U32_ARRAY& group_codes,
                                              uint32_t type, const STRING_LIST& trigger_names,
                                              const U32_ARRAY& trigger_codes, uint32_t trigger_type, uint64_t address) {
    // These are views of the message's arrays; rc_group_action_new copies them, so the action does
    // not depend on the message.
    const rc_group_codes groups{group_codes.count, group_codes.data, group_names.count, group_names.data};
    const rc_group_codes triggers{trigger_codes.count, trigger_codes.data, trigger_names.count, trigger_names.data};
    return rc_group_action_new(type, groups, address, trigger_type, triggers);
}
