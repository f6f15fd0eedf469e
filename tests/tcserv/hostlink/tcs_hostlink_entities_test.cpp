// The front end's entities merged into the host link.
#include <gtest/gtest.h>

#include "support/capture_stderr.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// Builds the entity from which a merge takes the link's async status capability. It is not marked
// as an update.
TCS_ENTITY debuggerEntity(bool async) {
    TCS_ENTITY e(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false);
    e.setBoolItem("DBG_AsyncStatusSupport", async);
    return e;
}

// The number serves both as the id and as GRP_Value, so a test can later change the value and
// still address the same group.
TCS_ENTITY groupEntity(uint32_t number, bool update) {
    TCS_ENTITY e(TCS_ID(number, TCS_ENTITY_TYPE_GROUP, 0, false), TCS_ID_INVALID, update, false);
    e.setUint32Item("GRP_Value", number);
    return e;
}

class MergeEntities : public ::testing::Test {
public:
    void SetUp() override { link = new TCS_HostLink("localhost", 1); }
    // The link is given up through release() and not deleted directly.
    void TearDown() override { link->release(); }
    TCS_HostLink* link = nullptr;
};

TEST_F(MergeEntities, DebuggerEntityFirstSetsTheCapabilities) {
    TCS_ENTITY_ARRAY array;
    array.append(debuggerEntity(true));
    array.append(groupEntity(4, false));
    link->refreshEntities(&array);
    EXPECT_TRUE(link->frontEndSupportsAsyncStatus());
    // The debugger entity carries no item for run control groups, so this capability stays off.
    EXPECT_FALSE(link->frontEndSupportsRunControlGroups());
    EXPECT_EQ(link->frontEndEntityMap()->size(), 2u);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(tcs_last_frontend_entities, nullptr);
    EXPECT_EQ(tcs_last_frontend_entities->getCount(), 2u);
}

// The same two entities as above in the other order: with the group in front, the debugger entity
// does not switch async status on.
TEST_F(MergeEntities, DebuggerEntityLaterLeavesTheCapabilities) {
    TCS_ENTITY_ARRAY array;
    array.append(groupEntity(4, false));
    array.append(debuggerEntity(true));
    link->refreshEntities(&array);
    EXPECT_FALSE(link->frontEndSupportsAsyncStatus());
}

TEST_F(MergeEntities, UpdateWithoutEntityIsReportedAndStored) {
    TCS_ENTITY_ARRAY array;
    array.append(groupEntity(0x2a, true));
    // Has to exist before the merge so that it catches the message.
    CaptureStderr capture;
    // The merge still returns 0: an update for an unknown id is reported but is not a failure.
    EXPECT_EQ(tcs_merge_frontend_entities(array, *link->frontEndEntityMap(), link), 0);
    EXPECT_NE(capture.text().find("Update with no previous entity for"), std::string::npos);
    EXPECT_NE(tcs_entity_map_find(*link->frontEndEntityMap(), TCS_ID(0x2au, TCS_ENTITY_TYPE_GROUP, 0, false)),
              nullptr);
}

TEST_F(MergeEntities, TheLastArrayHandedInAgainStaysAndAChangeReplacesIt) {
    TCS_ENTITY_ARRAY array;
    array.append(debuggerEntity(true));
    array.append(groupEntity(4, false));
    link->refreshEntities(&array);
    ASSERT_NE(tcs_last_frontend_entities, nullptr);
    // As a status push does: a copy of the last array.
    TCS_ENTITY_ARRAY again(*tcs_last_frontend_entities);
    tcs_merge_frontend_entities(again, *link->frontEndEntityMap(), link);
    ASSERT_EQ(tcs_last_frontend_entities->getCount(), 2u);
    EXPECT_TRUE(tcs_entity_identical(tcs_last_frontend_entities->entities[1], groupEntity(4, false)));
    EXPECT_TRUE(link->frontEndSupportsAsyncStatus());
    // An update of the group: the array and the last array get the merged entity.
    TCS_ENTITY_ARRAY update;
    update.append(debuggerEntity(false));
    // Marked as an update of group 4: it changes GRP_Value from 4 to 7 and adds an item that the
    // stored entity lacks.
    TCS_ENTITY changed = groupEntity(4, true);
    changed.setUint32Item("GRP_Value", 7);
    changed.setBoolItem("GRP_New", true);
    update.append(changed);
    tcs_merge_frontend_entities(update, *link->frontEndEntityMap(), link);
    // The expected entity is built without the update mark, so the merged result must be a plain
    // entity with the new items.
    TCS_ENTITY expected = groupEntity(4, false);
    expected.setUint32Item("GRP_Value", 7);
    expected.setBoolItem("GRP_New", true);
    ASSERT_EQ(tcs_last_frontend_entities->getCount(), 2u);
    // The merge also rewrites the caller's array: its second entry now holds the merged entity and
    // no longer the update.
    EXPECT_TRUE(tcs_entity_identical(update.entities[1], expected));
    EXPECT_TRUE(tcs_entity_identical(tcs_last_frontend_entities->entities[1], expected));
    // The debugger entity came first in this update and carried false, so the capability is
    // switched off again.
    EXPECT_FALSE(link->frontEndSupportsAsyncStatus());
}

TEST_F(MergeEntities, EmptyArrayChangesNothing) {
    TCS_ENTITY_ARRAY array;
    EXPECT_EQ(tcs_merge_frontend_entities(array, *link->frontEndEntityMap(), link), 0);
    EXPECT_TRUE(link->frontEndEntityMap()->empty());
}

}  // namespace
