// What the freeze-mode coordinator tells the front end through the
// entities (which core froze a thread, the cores and the pause trigger of
// sync-cores mode, what the run control can do), and its log.
#include "frc_fixture.h"

namespace {

using namespace frc_test;

// The items that tell the front end which core froze a thread.
TEST_F(FrcTest, ThreadEntitiesNameWhatFrozeThem) {
    // A null frozen text means the entity must not carry the item at all, which is checked apart
    // from an empty text.
    struct Row {
        int line;
        std::vector<uint32_t> sources;
        bool paused;
        const char* frozen1;  // thread of core 1; null: no item
        const char* frozen2;
        const char* frozen3;
    };
    // Displayed core numbers are the pid less one, so source 3 appears as "Core 2". A source gets
    // no item itself. With sources {3, 1} core 2 names the first in list order and adds "..." for
    // the rest. A pause overrides all of this: the last row expects "debugger" even for core 2,
    // the source.
    const Row rows[] = {
        {__LINE__, {}, false, nullptr, nullptr, nullptr},
        {__LINE__, {3}, false, "Core 2", "Core 2", nullptr},
        {__LINE__, {3, 1}, false, nullptr, "Core 2...", nullptr},
        {__LINE__, {}, true, "debugger", "debugger", "debugger"},
        {__LINE__, {2}, true, "debugger", "debugger", "debugger"},
    };
    // The statuses are set once; the rows then write the coordinator's state directly, so the
    // notification paths play no part in the result.
    freeze_on();
    halt_all();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        FRC_State().halt_sources = ids({});
        for (uint32_t pid : row.sources) FRC_State().halt_sources.push_back(id(pid));
        FRC_State().halted_by_pause = row.paused;
        // Indexed by pid less one, as pids start at 1.
        const char* want[] = {row.frozen1, row.frozen2, row.frozen3};
        for (uint32_t pid : {1u, 2u, 3u}) {
            SCOPED_TRACE(pid);
            TCS_ENTITY entity(id(pid), TCS_ID_INVALID, false, false);
            EXPECT_EQ(core(pid).frc_thread_entity_init(&entity), dberr_none);
            const char* text = nullptr;
            bool found = entity.getStringItem("THR_FrozenCausedBy", &text, nullptr, nullptr);
            if (!want[pid - 1]) {
                EXPECT_FALSE(found) << (text ? text : "");
            } else {
                ASSERT_TRUE(found);
                EXPECT_STREQ(text, want[pid - 1]);
            }
        }
    }
}

TEST_F(FrcTest, SyncCoresModeNamesTheCoresAndThePauseTrigger) {
    sync_cores_on();
    rc_group_list* list = groups();
    // The registry's group "pair" has code 9 and holds cores 3 and 1. Marking it synchronous is
    // what lets its code appear below, in hex, as "0x9".
    rc_group_find(list, 9)->sync = 1;
    halt_all();
    // Core 2, halted by the user, holds the paused target.
    FRC_State().halt_sources = ids({2});
    FRC_State().halt_sources_from_user = ids({2});
    FRC_State().halted_by_pause = true;
    struct Row {
        int line;
        uint32_t pid;
        const char* name;
        uint64_t trigger;
    };
    // Core 2 alone is a halt source, so it alone carries the group code 9 as its trigger; the
    // others still have the item, with 0.
    const Row rows[] = {
        {__LINE__, 1, "Core 0", 0},
        {__LINE__, 2, "Core 1", 9},
        {__LINE__, 3, "Core 2", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TCS_ENTITY entity(id(row.pid), TCS_ID_INVALID, false, false);
        EXPECT_EQ(core(row.pid).frc_thread_entity_init(&entity), dberr_none);
        const char* text = nullptr;
        ASSERT_TRUE(entity.getStringItem("THR_VisibleName", &text, nullptr, nullptr));
        EXPECT_STREQ(text, row.name);
        ASSERT_TRUE(entity.getStringItem("THR_SyncRCGroupsInclude", &text, nullptr, nullptr));
        // Expected for core 2 as well, although it is not a member of the pair.
        EXPECT_STREQ(text, "0x9");
        // Starts at 1, which is neither expected value (0 or 9), so a value that was never written
        // fails the comparison.
        uint64_t trigger = 1;
        ASSERT_TRUE(entity.getUint64Item("THR_PauseTriggerForGroup", &trigger, 1, 1));
        EXPECT_EQ(trigger, row.trigger);
        // In this form too a frozen thread says what froze it.
        ASSERT_TRUE(entity.getStringItem("THR_FrozenCausedBy", &text, nullptr, nullptr));
        EXPECT_STREQ(text, "debugger");
    }
    // A core whose exit holds the target is its pause trigger too.
    FRC_State().halted_by_pause = false;
    // The source moves from core 2 to core 3 and the user's list is emptied, so the trigger found
    // below can come neither from a pause nor from a user's halt.
    FRC_State().halt_sources = ids({3});
    FRC_State().halt_sources_from_user.clear();
    set(3, StatExited);
    TCS_ENTITY exited(id(3), TCS_ID_INVALID, false, false);
    EXPECT_EQ(core(3).frc_thread_entity_init(&exited), dberr_none);
    uint64_t trigger = 0;
    ASSERT_TRUE(exited.getUint64Item("THR_PauseTriggerForGroup", &trigger, 0, 0));
    EXPECT_EQ(trigger, 9u);
    // The CPU entity is filled by the server, not by the core, and has the same group text under
    // its own item name.
    TCS_ENTITY cpu(TCS_ID(2, TCS_ENTITY_TYPE_CPU, 0, false), TCS_ID_INVALID, false, false);
    EXPECT_EQ(server.add_cpu_run_control_properties(&core(2), &cpu), dberr_none);
    const char* text = nullptr;
    ASSERT_TRUE(cpu.getStringItem("CPU_SyncRCGroupsInclude", &text, nullptr, nullptr));
    EXPECT_STREQ(text, "0x9");
}

// The server entity's run-control items by configuration.
TEST_F(FrcTest, TheServerEntitySaysWhatTheRunControlCanDo) {
    struct Row {
        int line;
        bool sync_cores_option;
        bool one_core;
        bool freeze;
        bool sync_cores_mode;
        std::vector<std::pair<const char*, bool>> bools;  // absent: not listed
        bool pause_item;
    };
    // The sole item expected when there is one core or the sync-cores option is off, even with
    // freeze mode on.
    const std::vector<std::pair<const char*, bool>> only_supervisor = {{"RMT_HWBPIsForSupervisor", false}};
    // The first two rows each lack one condition: a second enabled core, then the option. The
    // third has both but no freeze mode, so the items are listed and deny support. The last has
    // sync-cores mode, which turns them on and adds the pause trigger.
    const Row rows[] = {
        {__LINE__, true, true, true, false, only_supervisor, false},
        {__LINE__, false, false, true, false, only_supervisor, false},
        {__LINE__, true, false, false, false,
         {{"RMT_HWBPIsForSupervisor", false},
          {"RMT_SupportsSyncDebugHalt", false},
          {"RMT_SupportsPhysicalAddressForSWBP", false},
          {"RMT_NoGroupBpSupport", true},
          {"RMT_SupportsSyncrcGroupInfo", false}},
         false},
        {__LINE__, true, false, true, true,
         {{"RMT_SupportsSyncDebugHalt", true},
          {"RMT_DefaultEnablesSyncDebugHalt", true},
          {"RMT_SupportsSyncDebugHaltToggle", true},
          {"RMT_SupportsAnyTaskSWBP", true},
          {"RMT_SupportsAnyTaskHWBP", true},
          {"RMT_SupportsPhysicalAddressForSWBP", true},
          {"RMT_SupportsSyncrcGroupInfo", true}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Freeze mode and the push gate would otherwise carry over: the third row needs freeze
        // mode off right after a row that turned it on. The switch and the front-end flag set by
        // sync_cores_on are not reset here, so its row comes last.
        FRC_State() = frc_state{};
        tcs_push_gate = nullptr;
        if (row.sync_cores_mode) {
            sync_cores_on();
        } else if (row.freeze) {
            freeze_on();
        }
        // Set after the mode helpers because sync_cores_on turns this option on itself; the row
        // has the last word.
        server.sync_cores = row.sync_cores_option;
        core(2).disabled = row.one_core;
        core(3).disabled = row.one_core;
        TCS_ENTITY entity(TCS_ID(1, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
        EXPECT_EQ(server.add_run_control_properties(&entity), dberr_none);
        // A one-item list must be complete, so the count is checked; for longer lists further
        // items are tolerated.
        if (row.bools.size() == 1) {
            EXPECT_EQ(entity.getItemCount(), 1u);
        }
        for (const auto& [name, value] : row.bools) {
            SCOPED_TRACE(name);
            // The variable and the trailing arguments all hold the opposite of the wanted value,
            // so a pass needs the item's real value.
            bool got = !value;
            ASSERT_TRUE(entity.getBoolItem(name, &got, !value, !value));
            EXPECT_EQ(got, value);
        }
        uint64_t trigger = 0;
        // Compares whether the item exists with what the row expects; its value is not checked.
        EXPECT_EQ(entity.getUint64Item("RMT_PauseTriggerForGroup", &trigger, 0, 0), row.pause_item);
        EXPECT_EQ(tcs_push_gate != nullptr, row.sync_cores_mode) << "the push-now test comes with sync-cores mode";
        core(2).disabled = false;
        core(3).disabled = false;
    }
}

// The coordinator's log: a core list's text names the ids in their order
// ("[" ... "]", comma-separated), however long the list; a line of any
// length is logged whole on the "FRC" channel.
TEST(FrcLog, ListTextsAndLinesOfAnyLengthAreLoggedWhole) {
    ORVEL_SetLogSize(1 << 20);
    ORVEL_Log log = ORVEL_GetThreadLog();
    ASSERT_NE(log, nullptr);
    // Takes a new snapshot at each call and returns the first "FRC" record, which relies on the
    // image listing the newest record first.
    auto newest_frc_text = [&] {
        const RNEImage image = read_image(snapshot(log));
        for (const RNERecord& r : image.records) {
            if (r.name == "FRC") return r.text;
        }
        return std::string("(none)");
    };
    // Forty numbers of 16 digits give 640 digits, 39 commas and 2 brackets: a text of 681
    // characters.
    std::vector<uint64_t> many;
    for (uint64_t i = 0; i < 40; ++i) many.push_back(1000000000000000ull + i);
    for (const std::vector<uint64_t>& numbers :
         {std::vector<uint64_t>{}, std::vector<uint64_t>{1}, std::vector<uint64_t>{2, 1}, many}) {
        frc_core_list list;
        std::string expected = "[";
        for (uint64_t n : numbers) {
            list.push_back(TCS_ID(n, TCS_ENTITY_TYPE_THREAD, 0, false));
            // A size above 1 means something follows the bracket, so {2, 1} becomes "[2" and then
            // "[2,1", and an empty list stays "[]".
            expected += (expected.size() > 1 ? "," : "") + std::to_string(n);
        }
        expected += "]";
        SCOPED_TRACE(expected);
        char* text = FRC_ListText(list);
        EXPECT_STREQ(text, expected.c_str());
        // The caller owns the text and must release it through this hook, after the comparison has
        // read it.
        gen_free_hook(text);
        FRC_Log("list %s", FRC_LIST(list));
        EXPECT_EQ(newest_frc_text(), "list " + expected);
    }
    // The line comes to 3002 characters, and the "-7" after the long argument shows that its end
    // was not cut off.
    const std::string wide(3000, 'x');
    FRC_Log("%s-%d", wide.c_str(), 7);
    EXPECT_EQ(newest_frc_text(), wide + "-7");
    // A short line after the very long one must hold nothing left over from it.
    FRC_Log("short %d", 5);
    EXPECT_EQ(newest_frc_text(), "short 5");
}

}  // namespace
