// Run-control groups: the registry's create, add, remove and delete
// requests, its growth, the synchronous-run-control hand-off, and the
// requests and actions taken from the front end's messages.
#include "dbserv/runctl/rc_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RcGroupTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this runs after each one. The hook
    // is a global that outlives the fixture, and without the reset a hook installed by one test
    // would still answer in the next.
    ~RcGroupTest() override {
        rc_group_list_free(list);
        rc_group_sync_hook = nullptr;
    }

    // The request only points at the vector, which is passed by value and gone once the call
    // returns. Tests that read the members afterwards therefore depend on the registry holding its
    // own copy of the ids.
    int32_t apply(uint32_t type, uint32_t code, std::vector<int32_t> ids, const char* name = "g") {
        rc_group_request request{};
        request.name = name;
        request.code = code;
        request.type = type;
        request.id_count = static_cast<int32_t>(ids.size());
        // An empty vector's data() may or may not be null, so the null is given explicitly to make
        // an empty request the same on every library.
        request.ids = ids.empty() ? nullptr : ids.data();
        return rc_group_apply(list, &request);
    }

    // An absent group answers {-1} and a group without members answers {}, so a test can tell the
    // two apart. A null member array with a count of 0 is fine here, as adding 0 to a null pointer
    // is valid in C++.
    std::vector<int32_t> members(uint32_t code) {
        rc_group* group = rc_group_find(list, code);
        if (!group) return {-1};
        return std::vector<int32_t>(group->members, group->members + group->member_count);
    }

    // Reads the slots directly from 0 to count - 1, so the result shows the stored order and not
    // just which codes are present.
    std::vector<uint32_t> codes() {
        std::vector<uint32_t> out;
        for (int32_t i = 0; i < list->count; ++i) out.push_back(list->groups[i]->code);
        return out;
    }

    rc_group_list* list = rc_group_list_new();
};

// A second create for an existing code acts as an add: {1, 2} followed by {3, 1} gives {1, 2, 3,
// 1}, so duplicate ids are kept. An add with no ids succeeds and changes nothing.
TEST_F(RcGroupTest, CreateTwiceAddsTheSecondIdsInOrderAndKeepsTheName) {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->capacity, 0);
    EXPECT_EQ(apply(RC_GROUP_CREATE, 7, {1, 2}, "first"), 1);
    EXPECT_EQ(apply(RC_GROUP_CREATE, 7, {3, 1}, "second"), 1);
    EXPECT_EQ(apply(RC_GROUP_ADD, 7, {}), 1);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(members(7), (std::vector<int32_t>{1, 2, 3, 1}));
    EXPECT_STREQ(rc_group_find(list, 7)->name, "first");
    EXPECT_EQ(rc_group_find(list, 7)->sync, 0);
}

// The rows share one registry and run in order, each starting from what the row before left, so
// moving or inserting a row changes what the later ones must expect. Removing {5, 2} from {1, 2,
// 3, 5, 2} drops both copies of 2. Removing members from an absent group answers 0, while deleting
// an absent group answers 1.
TEST_F(RcGroupTest, MemberEditsAndDeletes) {
    struct Case {
        int line;
        uint32_t type;
        uint32_t code;
        std::vector<int32_t> ids;
        int32_t answer;
        std::vector<int32_t> members_of_7;  // {-1}: no group 7
    } cases[] = {
        {__LINE__, RC_GROUP_CREATE, 7, {1, 2, 3, 5, 2}, 1, {1, 2, 3, 5, 2}},
        {__LINE__, RC_GROUP_REMOVE_MEMBERS, 7, {5, 2}, 1, {1, 3}},
        {__LINE__, RC_GROUP_REMOVE_MEMBERS, 7, {}, 1, {1, 3}},
        {__LINE__, RC_GROUP_REMOVE_MEMBERS, 9, {1}, 0, {1, 3}},
        {__LINE__, RC_GROUP_REMOVE_MEMBERS, 7, {3, 1, 8}, 1, {}},
        {__LINE__, RC_GROUP_REMOVE_MEMBERS, 7, {3}, 1, {}},
        {__LINE__, RC_GROUP_ADD, 7, {4}, 1, {4}},
        {__LINE__, RC_GROUP_DELETE, 12, {}, 1, {4}},
        {__LINE__, RC_GROUP_DELETE, 7, {}, 1, {-1}},
        {__LINE__, 6, 7, {1}, 0, {-1}},
    };
    for (const Case& c : cases) {
        // All rows fail at the same two checks below, so the trace adds the source line of the row
        // at fault.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(apply(c.type, c.code, c.ids), c.answer);
        EXPECT_EQ(members(7), c.members_of_7);
    }
}

// One id in the request removes both copies of 2. The emptied group stays registered, with a null
// array rather than an allocated one of length zero.
TEST_F(RcGroupTest, RemovingEveryMemberLeavesAGroupWithoutArray) {
    apply(RC_GROUP_CREATE, 4, {2, 2});
    apply(RC_GROUP_REMOVE_MEMBERS, 4, {2});
    rc_group* group = rc_group_find(list, 4);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->members, nullptr);
    EXPECT_EQ(group->member_count, 0);
}

// As an unsigned number -1 is 0xffffffff, the largest of the three. The group lists its ids in
// ascending signed order and the request in ascending unsigned order, so code that sorts or
// searches them as signed numbers could miss a match.
TEST_F(RcGroupTest, RemovalComparesIdsAsUnsignedNumbers) {
    apply(RC_GROUP_CREATE, 4, {-1, 1, 0x7fffffff});
    EXPECT_EQ(apply(RC_GROUP_REMOVE_MEMBERS, 4, {0x7fffffff, -1}), 1);
    EXPECT_EQ(members(4), (std::vector<int32_t>{1}));
}

// Deleting slot 0 moves 11 and 12 down to slots 0 and 1. Slot 2 is then past the count but still
// inside the array, and it must be null so that no second pointer to group 12 remains.
TEST_F(RcGroupTest, DeletingTheFirstOfThreeKeepsTheOrderAndClearsTheFreedSlot) {
    for (uint32_t code : {10u, 11u, 12u}) apply(RC_GROUP_CREATE, code, {});
    EXPECT_EQ(members(10), std::vector<int32_t>{});
    EXPECT_EQ(apply(RC_GROUP_DELETE, 10, {}), 1);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(list->groups[2], nullptr);
    EXPECT_EQ(rc_group_find(list, 10), nullptr);
}

TEST_F(RcGroupTest, TheRegistryGrowsByTenPastItsCapacity) {
    for (uint32_t code = 100; code < 125; ++code) {
        ASSERT_EQ(apply(RC_GROUP_CREATE, code, {static_cast<int32_t>(code)}), 1);
        // Code 110 is the eleventh group and code 120 the twenty-first, so those are the two
        // creates that find the array full and raise the capacity to 20 and then 30.
        const int32_t expected_capacity = code < 110 ? 10 : code < 120 ? 20 : 30;
        EXPECT_EQ(list->capacity, expected_capacity) << code;
    }
    EXPECT_EQ(list->count, 25);
    // Looks at every group again after the last growth, since enlarging the array must carry over
    // the groups stored before it.
    for (uint32_t code = 100; code < 125; ++code)
        EXPECT_EQ(members(code), std::vector<int32_t>{static_cast<int32_t>(code)});
}

TEST_F(RcGroupTest, AFullRegistryWhoseCapacityCannotGrowRefusesAndStaysIntact) {
    apply(RC_GROUP_CREATE, 1000, {});
    // Pretend the registry is as large as a signed count allows.
    const int32_t saved_count = list->count;
    const int32_t saved_capacity = list->capacity;
    // Count equal to capacity makes the next add need room, and 0x7ffffffa + 10 exceeds the
    // largest signed 32-bit number, 0x7fffffff. The real array is far smaller, so nothing may walk
    // the registry until the true values are back.
    list->count = list->capacity = 0x7ffffffa;
    rc_group_request request{"x", 5, RC_GROUP_CREATE, 0, nullptr, 0, nullptr};
    EXPECT_EQ(rc_group_add(list, &request), 0);
    // Must come before codes() and the fixture's cleanup, which would otherwise work with a count
    // far beyond the real array.
    list->count = saved_count;
    list->capacity = saved_capacity;
    EXPECT_EQ(codes(), (std::vector<uint32_t>{1000}));
}

TEST_F(RcGroupTest, NullRegistryAndRequest) {
    rc_group_request request{"x", 5, RC_GROUP_CREATE, 0, nullptr, 0, nullptr};
    EXPECT_EQ(rc_group_add(nullptr, &request), 0);
    EXPECT_EQ(rc_group_add(list, nullptr), 0);
    EXPECT_EQ(rc_group_remove(nullptr, &request), 0);
    EXPECT_EQ(rc_group_find(nullptr, 5), nullptr);
    EXPECT_EQ(rc_group_find_flagged(nullptr), nullptr);
    EXPECT_EQ(rc_group_apply(list, nullptr), 0);
    // The two free functions return nothing to check; the test passes if they accept null without
    // crashing.
    rc_group_list_free(nullptr);
    rc_group_action_free(nullptr);
}

// The hook is a plain function and cannot carry state, so its calls are counted here. The test
// sets the count to 0 itself because the variable outlives the fixture.
int32_t g_sync_calls = 0;
// Stands in for the real hand-off: it sets the group's sync flag to 1 for RC_GROUP_SYNC_ON and to
// 0 for another type, and answers 0 if the group does not exist.
int32_t sync_hook(rc_group_list* list, const rc_group_request* request) {
    ++g_sync_calls;
    rc_group* group = rc_group_find(list, request->code);
    if (!group) return 0;
    group->sync = request->type == RC_GROUP_SYNC_ON;
    return 1;
}

TEST_F(RcGroupTest, SynchronousRunControlGoesToTheHookOnceInstalled) {
    apply(RC_GROUP_CREATE, 20, {1});
    apply(RC_GROUP_CREATE, 21, {2});
    // Without a hook the request is refused, and the search for a flagged group below still finds
    // none. This call is not among the two counted at the end.
    EXPECT_EQ(apply(RC_GROUP_SYNC_ON, 21, {}), 0);
    rc_group_sync_hook = sync_hook;
    g_sync_calls = 0;
    EXPECT_EQ(rc_group_find_flagged(list), nullptr);
    EXPECT_EQ(apply(RC_GROUP_SYNC_ON, 21, {}), 1);
    EXPECT_EQ(rc_group_find_flagged(list), rc_group_find(list, 21));
    EXPECT_EQ(apply(RC_GROUP_SYNC_OFF, 21, {}), 1);
    EXPECT_EQ(rc_group_find_flagged(list), nullptr);
    EXPECT_EQ(g_sync_calls, 2);
}

// The counts in a request must match data that can be read. Two ids with an array give 2, while a
// count of 5 with a null array gives 0, so code that loops over the count never follows the null
// pointer.
TEST(RcGroupMessageTest, ARequestFromAMessageUsesOnlyWhatTheMessageHolds) {
    uint32_t ids[] = {3, 4};
    TCS_ID entity_ids[] = {TCS_ID::fromPid(3)};
    rc_group_request request =
        rc_group_request_from_message("g", 9, U32_ARRAY{2, ids}, RC_GROUP_CREATE, TCS_ID_ARRAY{1, entity_ids});
    EXPECT_EQ(request.id_count, 2);
    EXPECT_EQ(request.ids[1], 4);
    EXPECT_EQ(request.entity_id_count, 1u);
    // A list whose data is missing counts as empty.
    request = rc_group_request_from_message("g", 9, U32_ARRAY{5, nullptr}, RC_GROUP_CREATE, TCS_ID_ARRAY{3, nullptr});
    EXPECT_EQ(request.id_count, 0);
    EXPECT_EQ(request.ids, nullptr);
    EXPECT_EQ(request.entity_id_count, 0u);
    rc_group_list* list = rc_group_list_new();
    // Applying the emptied request shows that it is still a valid create: group 9 comes into being
    // with no members.
    EXPECT_EQ(rc_group_apply(list, &request), 1);
    EXPECT_EQ(rc_group_find(list, 9)->member_count, 0);
    rc_group_list_free(list);
}

// The number of codes decides the length of both lists. Two group codes with one name give two
// entries, the second name null; one trigger code with two names gives one entry, and the extra
// name is dropped.
TEST(RcGroupMessageTest, AnActionCopiesCodesAndNamesAndCountsTheCodes) {
    uint32_t codes[] = {1, 42};
    char first[] = "all";
    char* names[] = {first};
    uint32_t trigger_codes[] = {7};
    char trigger_name[] = "trig";
    char* trigger_names[] = {trigger_name, trigger_name};
    rc_group_action* action =
        rc_group_action_from_message(STRING_LIST{1, names}, U32_ARRAY{2, codes}, RC_ACTION_SET_BREAKPOINT,
                                     STRING_LIST{2, trigger_names}, U32_ARRAY{1, trigger_codes}, 3, 0x8000);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->type, RC_ACTION_SET_BREAKPOINT);
    EXPECT_EQ(action->address, 0x8000u);
    EXPECT_EQ(action->trigger_type, 3u);
    ASSERT_EQ(action->group_count, 2u);
    EXPECT_EQ(action->group_codes[1], 42u);
    EXPECT_STREQ(action->group_names[0], "all");
    EXPECT_EQ(action->group_names[1], nullptr);  // the message named one group only
    ASSERT_EQ(action->trigger_count, 1u);
    EXPECT_EQ(action->trigger_codes[0], 7u);
    EXPECT_STREQ(action->trigger_names[0], "trig");
    rc_group_action_free(action);
}

// A count of 3 without an array counts as no groups, and the name that did arrive is dropped with
// them.
TEST(RcGroupMessageTest, AnActionWithoutGroupsHasNoCodesToRead) {
    char name[] = "orphan";
    char* names[] = {name};
    rc_group_action* action = rc_group_action_from_message(STRING_LIST{1, names}, U32_ARRAY{3, nullptr}, RC_ACTION_HALT,
                                                           STRING_LIST{0, nullptr}, U32_ARRAY{0, nullptr}, 0, 0);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->group_count, 0u);
    EXPECT_EQ(action->group_codes, nullptr);
    EXPECT_EQ(action->group_names, nullptr);
    EXPECT_EQ(action->trigger_count, 0u);
    // The preset 77 shows that rc_group_first_code leaves its output untouched when it answers
    // false.
    uint32_t code = 77;
    EXPECT_FALSE(rc_group_first_code(action->group_count, action->group_codes, &code));
    EXPECT_EQ(code, 77u);
    rc_group_action_free(action);
    const uint32_t codes[] = {5, 6};
    EXPECT_TRUE(rc_group_first_code(2, codes, &code));
    EXPECT_EQ(code, 5u);
}

}  // namespace
