/*
 * Checks the containers and comparisons that decide which entity state is sent: id arrays, sets
 * and lists, the map from id to entity, the item diff and tcs_apply_entity_array. That last call
 * takes an array of full entities, cuts it down to what differs from a last-sent map and brings
 * the map up to date. Steps within one test therefore build on each other and cannot be reordered.
 * Status names are checked at the end, from code to text and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tcserv/tcs_entity.h"

namespace {

TCS_ID thr(uint32_t pid) { return TCS_ID::fromPid(pid); }
TCS_ID adr(uint64_t n) { return TCS_ID(n, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false); }

// The two items fix the counts expected below: a full thread holds 2, while a delta that changes
// just THR_pc holds 1.
TCS_ENTITY thread_entity(uint32_t pid, uint32_t pc, const TCS_ID& parent = adr(1)) {
    TCS_ENTITY e(thr(pid), parent, false, false);
    e.setUint32Item("THR_pc", pc);
    e.setStringItem("THR_name", "main");
    return e;
}

// An absent THR_pc gives 0, since both defaults are 0, so the values compared through this helper
// are nonzero.
uint32_t pc_of(const TCS_ENTITY* e) {
    uint32_t pc = 0;
    e->getUint32Item("THR_pc", &pc, 0, 0);
    return pc;
}

TEST(TcsIdCollectionsTest, IdArrayContains) {
    // An array without ids stands for all ids, so even TCS_ID_INVALID counts as contained.
    TCS_ID_ARRAY every;
    EXPECT_TRUE(TCS_ID_ARRAY::contains(every, TCS_ID_INVALID));
    EXPECT_TRUE(TCS_ID_ARRAY::contains(every, thr(5)));
    // Ids of type 0 compare equal whatever their number, so the second entry lets TCS_ID_INVALID
    // be found although it is not listed itself.
    TCS_ID ids[] = {thr(1), TCS_ID(3u, 0, 0, false)};
    TCS_ID_ARRAY some{2, ids};
    EXPECT_TRUE(TCS_ID_ARRAY::contains(some, TCS_ID_INVALID));
    EXPECT_TRUE(TCS_ID_ARRAY::contains(some, thr(1)));
    EXPECT_FALSE(TCS_ID_ARRAY::contains(some, thr(2)));
}

TEST(TcsIdCollectionsTest, IdSetUsesFullKeys) {
    TCS_ID_SET set{thr(1), thr(2)};
    EXPECT_TRUE(tcs_id_set_contains(set, thr(2)));
    // Same number and type as thr(2), but with 1 as the third argument. A lookup by number and
    // type alone would wrongly find it.
    EXPECT_FALSE(tcs_id_set_contains(set, TCS_ID(2u, 9, 1, false)));
    EXPECT_TRUE(tcs_id_set_erase(set, thr(2)));
    EXPECT_FALSE(tcs_id_set_erase(set, thr(2)));
    EXPECT_EQ(set.size(), 1u);
}

TEST(TcsIdCollectionsTest, IdListsKeepArrivalOrderAndDuplicates) {
    TCS_ID_LIST list;
    // The last argument is the answer for an empty list. Once the list holds ids it has no effect:
    // further down thr(9) is asked for with true and still gives false.
    EXPECT_TRUE(tcs_id_list_contains(list, thr(1), true));
    EXPECT_FALSE(tcs_id_list_contains(list, thr(1), false));
    list.appendValue(thr(9));  // replaced by the set's ids below
    tcs_id_list_from_set(list, TCS_ID_SET{thr(3), adr(1), thr(2)});
    ASSERT_EQ(list.count, 3);
    // Set order: by type first (Address Space 8, Thread 9), then number.
    EXPECT_EQ(PtrList::value<TCS_ID>(list.head), adr(1));
    EXPECT_EQ(PtrList::value<TCS_ID>(list.head->next), thr(2));
    EXPECT_EQ(PtrList::value<TCS_ID>(list.tail), thr(3));
    // The list is now adr(1), thr(2), thr(3), thr(2). One erase takes one match, so two calls
    // succeed, the third finds nothing, and 4 - 2 = 2 ids remain.
    list.appendValue(thr(2));
    EXPECT_TRUE(tcs_id_list_contains(list, thr(3), false));
    EXPECT_FALSE(tcs_id_list_contains(list, thr(9), true));
    EXPECT_TRUE(tcs_id_list_erase(list, thr(2)));
    EXPECT_TRUE(tcs_id_list_contains(list, thr(2), false));  // the second one stays
    EXPECT_TRUE(tcs_id_list_erase(list, thr(2)));
    EXPECT_FALSE(tcs_id_list_erase(list, thr(2)));
    EXPECT_EQ(list.count, 2);
    list.clear();
}

class EntityMapTest : public ::testing::Test {
protected:
    // Both maps are emptied with tcs_entity_map_clear while they still exist. last_sent_ stays
    // null in tests that apply no array, hence the check.
    ~EntityMapTest() override {
        tcs_entity_map_clear(map_);
        if (last_sent_) {
            tcs_entity_map_clear(*last_sent_);
            delete last_sent_;
        }
        // The switch outlives a single test. Resetting it here also covers a test that turned it
        // off and then left early on a failed ASSERT.
        tcs_set_fix_death_entity_leak(true);
    }
    TCS_ENTITY_MAP map_;
    // Passed by address: when it is null, tcs_apply_entity_array creates the map, and the fixture
    // has to delete it.
    TCS_ENTITY_MAP* last_sent_ = nullptr;
};

TEST_F(EntityMapTest, InsertAnswersAndModifiedFlag) {
    // Starts as true so that the false below proves the call wrote it: a first insert is accepted
    // but is not a modification.
    bool modified = true;
    TCS_ENTITY e = thread_entity(1, 0x100);
    EXPECT_TRUE(tcs_entity_map_insert(map_, &e, &modified));
    EXPECT_FALSE(modified);
    EXPECT_FALSE(tcs_entity_map_insert(map_, &e, &modified));
    EXPECT_FALSE(modified);

    // Carries THR_pc alone. Inserting it merges into the stored entity, which keeps THR_name, so
    // the count stays 2, and the stored entity does not become an update.
    TCS_ENTITY update(thr(1), adr(1), true, false);
    update.setUint32Item("THR_pc", 0x104);
    EXPECT_TRUE(tcs_entity_map_insert(map_, &update, &modified));
    EXPECT_TRUE(modified);
    TCS_ENTITY* stored = tcs_entity_map_find(map_, thr(1));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(pc_of(stored), 0x104u);
    EXPECT_EQ(stored->getItemCount(), 2u);
    EXPECT_FALSE(stored->isUpdate());

    TCS_ENTITY death(thr(1), adr(1), false, true);
    EXPECT_TRUE(tcs_entity_map_insert(map_, &death, &modified));
    EXPECT_TRUE(modified);
    EXPECT_TRUE(tcs_entity_map_find(map_, thr(1))->isDeath());
    EXPECT_TRUE(tcs_entity_map_insert(map_, &death, &modified));  // a death entity always counts

    // Differs from thr(1) in the third argument, so the map must compare whole ids.
    EXPECT_EQ(tcs_entity_map_find(map_, TCS_ID(1u, 9, 1, false)), nullptr);
    EXPECT_TRUE(tcs_entity_map_erase(map_, thr(1)));
    EXPECT_FALSE(tcs_entity_map_erase(map_, thr(1)));
    // A null map has to be tolerated; returning from the call is all that is tested.
    tcs_entity_map_remove(nullptr, thr(1));
}

TEST_F(EntityMapTest, SelectByTypeAndListFind) {
    bool modified = false;
    // Inserted as 5 then 2 but selected as 2 then 5: the selection follows id order, not the order
    // of insertion.
    TCS_ENTITY a = thread_entity(5, 0);
    TCS_ENTITY b = thread_entity(2, 0);
    TCS_ENTITY c(adr(1), TCS_ID_INVALID, false, false);
    for (TCS_ENTITY* e : {&a, &b, &c}) tcs_entity_map_insert(map_, e, &modified);
    PtrList threads;
    threads.appendPointer(nullptr);  // replaced
    tcs_entity_map_select_by_type(map_, TCS_ENTITY_TYPE_THREAD, threads);
    ASSERT_EQ(threads.count, 2);
    // The list holds pointers to the map's own entities, not copies, so they are usable only as
    // long as those entities stay in the map.
    EXPECT_EQ(PtrList::value<TCS_ENTITY*>(threads.head), tcs_entity_map_find(map_, thr(2)));
    EXPECT_EQ(PtrList::value<TCS_ENTITY*>(threads.tail), tcs_entity_map_find(map_, thr(5)));
    EXPECT_EQ(tcs_entity_list_find(threads, thr(5)), tcs_entity_map_find(map_, thr(5)));
    EXPECT_EQ(tcs_entity_list_find(threads, adr(1)), nullptr);
    threads.clear();
    tcs_entity_map_select_by_type(map_, TCS_ENTITY_TYPE_GROUP, threads);
    EXPECT_EQ(threads.count, 0);
}

TEST_F(EntityMapTest, FromArrayMergesInArrayOrder) {
    // Three elements but two ids: thread 1 comes in full with pc 1 and then as an update with pc
    // 2. The later one must win, which gives 2 map entries and pc 2.
    TCS_ENTITY_ARRAY array;
    array.append(thread_entity(1, 1));
    TCS_ENTITY update(thr(1), adr(1), true, false);
    update.setUint32Item("THR_pc", 2);
    array.append(update);
    array.append(thread_entity(2, 3));
    TCS_ENTITY_MAP* map = tcs_entity_map_from_array(array);
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(pc_of(tcs_entity_map_find(*map, thr(1))), 2u);
    // The returned map belongs to the caller, who clears the entities first and then deletes the
    // map object.
    tcs_entity_map_clear(*map);
    delete map;
}

TEST(TcsEntityDiffTest, DeltaHoldsChangedAndNewItemsOnly) {
    TCS_ENTITY before = thread_entity(1, 1);
    before.setBoolItem("halted", true);
    TCS_ENTITY after = thread_entity(1, 2);
    after.setBoolItem("halted", true);
    after.setUint64Item("sp", 0x8000);
    after.setStringItem("THR_name", nullptr);  // absent text equals ""
    before.setStringItem("THR_name", "");
    TCS_ENTITY delta(after.tcs_id, after.parent_tcs_id, true, false);
    // Of the four items in after, halted is unchanged and THR_name counts as unchanged. That
    // leaves THR_pc, 1 to 2, and the new sp.
    EXPECT_TRUE(tcs_entity_diff(delta, &before, &after));
    EXPECT_EQ(delta.getItemCount(), 2u);
    EXPECT_EQ(pc_of(&delta), 2u);
    EXPECT_TRUE(delta.getUint64Item("sp", nullptr, 0, 0));

    // Differences that tcs_entity_diff refuses to express as an update: another parent, a missing
    // item, another death flag. The caller then needs the full entity.
    struct Case {
        int line;
        TCS_ENTITY changed;
        bool both_ways;  // also refused with the roles swapped
    };
    // Lacks the THR_name that thread_entity sets. An update has no way to say that an item is
    // gone.
    TCS_ENTITY removed(thr(1), adr(1), false, false);
    removed.setUint32Item("THR_pc", 1);
    TCS_ENTITY dead = thread_entity(1, 1);
    dead.death = 1;
    const Case refusals[] = {
        {__LINE__, thread_entity(1, 1, adr(2)), true},
        {__LINE__, removed, false},  // swapped, the item is new: an update says that
        {__LINE__, dead, true},
    };
    TCS_ENTITY base = thread_entity(1, 1);
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.line);
        TCS_ENTITY d(c.changed.tcs_id, c.changed.parent_tcs_id, true, false);
        EXPECT_FALSE(tcs_entity_diff(d, &base, &c.changed));
        TCS_ENTITY back(base.tcs_id, base.parent_tcs_id, true, false);
        EXPECT_EQ(tcs_entity_diff(back, &c.changed, &base), !c.both_ways);
    }
}

TEST_F(EntityMapTest, ApplyCreatesTheMapThenSendsOnlyChanges) {
    TCS_ENTITY_ARRAY first;
    first.append(thread_entity(1, 1));
    first.append(thread_entity(2, 1));
    first.append(thread_entity(3, 1));
    // The call rewrites its array in place, so the steps work on copies and first keeps its three
    // full threads with pc 1.
    TCS_ENTITY_ARRAY array(first);
    // With last_sent_ null there is nothing to compare against: the map is created and the array
    // stays as it was.
    tcs_apply_entity_array(&last_sent_, array, true);
    ASSERT_NE(last_sent_, nullptr);
    EXPECT_EQ(last_sent_->size(), 3u);
    EXPECT_EQ(array.getCount(), 3u);
    EXPECT_FALSE(array.entities[0].isUpdate());

    TCS_ENTITY_ARRAY again(first);
    tcs_apply_entity_array(&last_sent_, again, true);
    EXPECT_EQ(again.getCount(), 0u);

    // [A unchanged, B changed, C unchanged] gives B's one-item update.
    TCS_ENTITY_ARRAY one_change(first);
    // Thread 2 goes from 1 to 9. The array is left with the THR_pc item alone, while the stored
    // entity takes the 9 and keeps THR_name.
    one_change.entities[1].setUint32Item("THR_pc", 9);
    tcs_apply_entity_array(&last_sent_, one_change, true);
    ASSERT_EQ(one_change.getCount(), 1u);
    const TCS_ENTITY& delta = one_change.entities[0];
    EXPECT_EQ(delta.tcs_id, thr(2));
    EXPECT_EQ(delta.parent_tcs_id, adr(1));
    EXPECT_TRUE(delta.isUpdate());
    EXPECT_EQ(delta.getItemCount(), 1u);
    EXPECT_EQ(pc_of(&delta), 9u);
    TCS_ENTITY* stored = tcs_entity_map_find(*last_sent_, thr(2));
    EXPECT_EQ(stored->getItemCount(), 2u);
    EXPECT_FALSE(stored->isUpdate());
    EXPECT_EQ(pc_of(stored), 9u);

    // [A unchanged, B changed, C changed]: two updates, order not kept.
    TCS_ENTITY_ARRAY two_changes(first);
    // The map now holds pc 9 for thread 2 and still 1 for thread 3, so 10 is a change for both.
    two_changes.entities[1].setUint32Item("THR_pc", 10);
    two_changes.entities[2].setUint32Item("THR_pc", 10);
    tcs_apply_entity_array(&last_sent_, two_changes, true);
    ASSERT_EQ(two_changes.getCount(), 2u);
    EXPECT_NE(two_changes.find(thr(2)), nullptr);
    EXPECT_NE(two_changes.find(thr(3)), nullptr);
}

TEST_F(EntityMapTest, ApplySendsFullEntitiesWhenAnUpdateCannotSayIt) {
    TCS_ENTITY_ARRAY array;
    array.append(thread_entity(1, 1));
    tcs_apply_entity_array(&last_sent_, array, true);

    TCS_ENTITY reparented = thread_entity(1, 1, adr(2));
    TCS_ENTITY_ARRAY moved;
    moved.append(reparented);
    tcs_apply_entity_array(&last_sent_, moved, true);
    ASSERT_EQ(moved.getCount(), 1u);
    EXPECT_FALSE(moved.entities[0].isUpdate());
    // Entity equality ignores the update flag, which is why isUpdate is checked separately.
    EXPECT_EQ(moved.entities[0], reparented);
    EXPECT_EQ(*tcs_entity_map_find(*last_sent_, thr(1)), reparented);

    // Uses adr(2), the parent stored by the previous step, so the missing THR_name is the one
    // difference. The stored entity must be replaced, not merged, or it would still have 2 items.
    TCS_ENTITY fewer(thr(1), adr(2), false, false);
    fewer.setUint32Item("THR_pc", 1);
    TCS_ENTITY_ARRAY shrunk;
    shrunk.append(fewer);
    tcs_apply_entity_array(&last_sent_, shrunk, true);
    ASSERT_EQ(shrunk.getCount(), 1u);
    EXPECT_EQ(shrunk.entities[0], fewer);
    EXPECT_EQ(tcs_entity_map_find(*last_sent_, thr(1))->getItemCount(), 1u);
}

TEST_F(EntityMapTest, DeathEntitiesLeaveTheMapUnlessTheSwitchIsOff) {
    for (bool fix : {true, false}) {
        SCOPED_TRACE(fix);
        tcs_set_fix_death_entity_leak(fix);
        TCS_ENTITY_ARRAY array;
        array.append(thread_entity(1, 1));
        // The first pass creates the map. The second finds it without thread 1, which the end of
        // the first pass erased, so the thread is new again.
        tcs_apply_entity_array(&last_sent_, array, true);
        TCS_ENTITY death(thr(1), adr(1), false, true);
        TCS_ENTITY_ARRAY dying;
        dying.append(death);
        tcs_apply_entity_array(&last_sent_, dying, true);
        ASSERT_EQ(dying.getCount(), 1u);
        EXPECT_TRUE(dying.entities[0].isDeath());
        EXPECT_EQ(dying.entities[0].getItemCount(), 0u);
        TCS_ENTITY* stored = tcs_entity_map_find(*last_sent_, thr(1));
        if (fix) {
            EXPECT_EQ(stored, nullptr);
        } else {
            ASSERT_NE(stored, nullptr);
            EXPECT_TRUE(stored->isDeath());
        }
        // The id coming back goes out in full either way.
        TCS_ENTITY_ARRAY reborn;
        // With the switch on, the id is no longer in the map. With it off, the stored entity is a
        // death, and a changed death flag cannot be sent as an update.
        reborn.append(thread_entity(1, 1));
        tcs_apply_entity_array(&last_sent_, reborn, true);
        ASSERT_EQ(reborn.getCount(), 1u);
        EXPECT_FALSE(reborn.entities[0].isUpdate());
        tcs_entity_map_erase(*last_sent_, thr(1));
    }
}

TEST(TcsStatusNameTest, EveryCodeHasItsNameAndUnknownCodesKeepTheirText) {
    // Starts at code -1, so a name's index is its code plus 1: StatHalted at index 5 is code 4.
    const char* const names[] = {
        "StatNil",          "StatRunning",       "StatExecBreak",       "StatStepped",       "StatException",
        "StatHalted",       "StatExited",        "StatTerminated",      "StatNoProcess",     "StatNeedInput",
        "StatNeedDirCmd",   "StatHardBreak",     "StatFailure",         "StatExecDone",      "StatSysCall",
        "StatNewProcess",   "StatPollAgain",     "StatStepping",        "StatProfFull",      "StatReset",
        "StatIllegal1",     "StatIllegal2",      "StatPending",         "StatGroupHalted",   "StatSystemHalted",
        "StatMappingChanged", "StatNeedCheckStatus", "StatSystemResumed", "StatZombie",       "StatTraceBegin",
        "StatTraceEnd",     "StatNoAccess",      "StatPowerOff",
    };
    for (int32_t code = -1; code <= 31; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(tcs_status_name(code), names[code + 1]);
        EXPECT_EQ(tcs_status_from_name(names[code + 1]), code);
    }
    // All three pointers are fetched before the first comparison, so a single shared buffer would
    // show the last text three times and fail.
    const char* above = tcs_status_name(32);
    const char* below = tcs_status_name(-2);
    const char* lowest = tcs_status_name(INT32_MIN);
    EXPECT_STREQ(above, "Unknown status 32");
    EXPECT_STREQ(below, "Unknown status -2");
    EXPECT_STREQ(lowest, "Unknown status -2147483648");
    EXPECT_EQ(tcs_status_name(32), above);  // one stable text per code
    const char* from_thread = nullptr;
    // The thread has ended by the time its text is read, so the text must not live in storage that
    // goes away with the thread.
    std::thread([&] { from_thread = tcs_status_name(40); }).join();
    EXPECT_STREQ(from_thread, "Unknown status 40");

    struct Case {
        int line;
        const char* text;
        int32_t code;
    };
    // A name must match exactly, including case and length. Failure gives -1, which is also the
    // code of StatNil, so the result alone cannot tell the two apart.
    const Case cases[] = {
        {__LINE__, "StatHalted", 4}, {__LINE__, "Halted", -1},        {__LINE__, "stathalted", -1},
        {__LINE__, "StatHalted ", -1}, {__LINE__, "Stat", -1},        {__LINE__, "", -1},
        {__LINE__, nullptr, -1},     {__LINE__, "StatSysCall", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tcs_status_from_name(c.text), c.code);
    }
}

}  // namespace
