// Software-breakpoint tables: planting through the default hooks against
// fake target memory, reference counting by owner, growth, the run of
// entries in use at the top, the bulk lift and re-plant, and reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbswbp.h"
#include "fake_ports.h"

namespace {

// What the recording hooks saw, and what they answer.
std::vector<std::string> g_hook_calls;
// What the recording hooks return: nonzero reports success and 0 reports failure. recordHooks sets
// both back to 1.
int32_t g_place_answer = 1;
int32_t g_remove_answer = 1;

// Builds "kind space address" with the address in decimal. A blank space character therefore shows
// as three blanks: address 0x40 in space ' ' gives "place   64", and address 2 in '@' gives "place
// @ 2".
std::string hook_line(const char* kind, const dbswbp_entry* entry, int32_t owned_only) {
    return std::string(kind) + " " + static_cast<char>(entry->space) + " " + std::to_string(entry->address) +
           (owned_only ? " owned" : "");
}
// Notes the call and touches no target memory, so tests using it check the table's bookkeeping
// alone.
int32_t record_place(dbswbp_table*, dbswbp_entry* entry, int32_t owned_only) {
    g_hook_calls.push_back(hook_line("place", entry, owned_only));
    return g_place_answer;
}
int32_t record_remove(dbswbp_table*, dbswbp_entry* entry, int32_t owned_only) {
    g_hook_calls.push_back(hook_line("remove", entry, owned_only));
    return g_remove_answer;
}
// This hook has no owned_only argument, so 0 is passed and the line has no suffix.
int32_t record_discard(dbswbp_table*, dbswbp_entry* entry) {
    g_hook_calls.push_back(hook_line("discard", entry, 0));
    return 0;
}

// The size starts at zero and doubles as the next index, so four bytes leave a size of 4. The list
// must fit the value's byte array.
MVALUE pattern_of(std::initializer_list<uint8_t> bytes) {
    MVALUE v{};
    for (uint8_t b : bytes) v.bytes[v.size++] = b;
    return v;
}

class SwbpTest : public ::testing::Test {
protected:
    // Gives each test a table for pid 7 with 50 entries and a four-byte breakpoint pattern.
    SwbpTest() { table = NewSwbpTable(nullptr, 7, 50, pattern_of({0xfe, 0xde, 0xff, 0xe7})); }
    ~SwbpTest() override {
        FreeSwbpTable(table);
        // The hooks are shared by all tables and outlast a test, so the defaults are put back for
        // tests that rely on them.
        SetSwbpHooks(SwbpPlaceDefault, SwbpRemoveDefault, SwbpDiscardDefault);
    }
    void recordHooks() {
        g_hook_calls.clear();
        g_place_answer = 1;
        g_remove_answer = 1;
        SetSwbpHooks(record_place, record_remove, record_discard);
    }
    // The entries in use form one run at the top of the array.
    void expectRunAtTop() {
        // Skips the free entries from the bottom; from the first used one on, a free entry is a
        // gap and fails. With 3 of 50 in use, the check covers entries 47 to 49.
        uint32_t i = 0;
        while (i < table->capacity && table->entries[i].refcount == 0) ++i;
        for (; i < table->capacity; ++i) EXPECT_NE(table->entries[i].refcount, 0u) << "entry " << i;
    }
    // Counts used entries wherever they lie, so it stays independent of the run that
    // expectRunAtTop checks.
    uint32_t inUse() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < table->capacity; ++i) n += table->entries[i].refcount != 0;
        return n;
    }
    // Writes straight into the fake's memory, as memoryAt reads from it, so neither adds to the
    // recorded memory_calls.
    void setMemory(uint64_t address, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) env.fake.memory[address++] = b;
    }
    std::vector<uint8_t> memoryAt(uint64_t address, int n) {
        std::vector<uint8_t> out;
        for (int i = 0; i < n; ++i) out.push_back(env.fake.memory[address + i]);
        return out;
    }

    ScopedPorts env;
    dbswbp_table* table = nullptr;
};

TEST_F(SwbpTest, TheDefaultHooksPlantOnceAndRestoreWithTheLastOwner) {
    setMemory(0x8000, {0x01, 0x02, 0x03, 0x04});
    ASSERT_EQ(AddSwbp(table, ' ', 0x8000, nullptr, 7), dberr_none);
    EXPECT_EQ(memoryAt(0x8000, 4), (std::vector<uint8_t>{0xfe, 0xde, 0xff, 0xe7}));
    // Planting saves the original bytes, writes the pattern and reads it back to verify. Each line
    // gives the pid, the space (a blank here), the address and the byte count.
    EXPECT_EQ(env.fake.memory_calls, (std::vector<std::string>{"read 7   0x8000 4", "write 7   0x8000 4",
                                                               "read 7   0x8000 4"}));
    // A second owner at the same place raises the count and is recorded after the first, with no
    // further access to memory.
    ASSERT_EQ(AddSwbp(table, ' ', 0x8000, nullptr, 0), dberr_none);
    EXPECT_EQ(env.fake.memory_calls.size(), 3u);  // planted once
    dbswbp_entry* entry = FindSwbp(table, ' ', 0x8000);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->refcount, 2u);
    EXPECT_EQ(entry->owners[0], 7);
    EXPECT_EQ(entry->owners[1], 0);
    EXPECT_EQ(entry->saved.size, 4);

    // An owner that is not recorded removes nothing.
    EXPECT_EQ(RemoveSwbp(table, ' ', 0x8000, 5), dberr_failure);
    EXPECT_EQ(entry->refcount, 2u);
    EXPECT_EQ(RemoveSwbp(table, ' ', 0x8000, 7), dberr_none);
    // Owner 0 still holds the breakpoint, so the pattern stays in memory. The original bytes
    // return when the count reaches 0.
    EXPECT_EQ(memoryAt(0x8000, 4), (std::vector<uint8_t>{0xfe, 0xde, 0xff, 0xe7}));
    EXPECT_EQ(RemoveSwbp(table, ' ', 0x8000, 0), dberr_none);
    EXPECT_EQ(memoryAt(0x8000, 4), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    // For a breakpoint that is not set, FindSwbp hands out a free entry if there is one, so the
    // reference count tells the two apart, not a null result.
    EXPECT_EQ(FindSwbp(table, ' ', 0x8000)->refcount, 0u);
    EXPECT_EQ(RemoveSwbp(table, ' ', 0x8000, 0), dberr_failure);
}

TEST_F(SwbpTest, APlantThatFailsLeavesTheEntryFree) {
    struct Case {
        int line;
        const char* failure;
    } cases[] = {
        {__LINE__, "read"},
        {__LINE__, "write"},
        {__LINE__, "read back differs"},
        {__LINE__, "saved size differs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedPorts local;
        // A two-byte pattern at 0x100 covers 0x100 and 0x101, so a fault at either address hits
        // the plant. The table has four entries, and the first one used is the top one, entry 3.
        dbswbp_table* t = NewSwbpTable(nullptr, 3, 4, pattern_of({0x00, 0xbe}));
        std::string failure = c.failure;
        if (failure == "read") local.fake.failing_reads = {0x101};
        if (failure == "write") local.fake.failing_writes = {0x100};
        // The write to 0x101 has no effect there, so it is the verifying read that exposes the
        // failed plant.
        if (failure == "read back differs") local.fake.read_only = {0x101};
        // Sized for four bytes while the pattern has two; the mismatch alone makes the plant fail.
        if (failure == "saved size differs") t->entries[3].saved.size = 4;
        EXPECT_EQ(AddSwbp(t, ' ', 0x100, nullptr, 1), dberr_failure);
        dbswbp_entry* entry = FindSwbp(t, ' ', 0x100);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->refcount, 0u);
        EXPECT_EQ(entry, &t->entries[3]);
        FreeSwbpTable(t);
    }
}

TEST_F(SwbpTest, TheLastOwnerStaysWhenTheRemovalFails) {
    recordHooks();
    ASSERT_EQ(AddSwbp(table, ' ', 0x40, nullptr, 2), dberr_none);
    // Lets the plant succeed and the removal fail. The owner and the count must then survive, as
    // the breakpoint is still in the target.
    g_remove_answer = 0;
    EXPECT_EQ(RemoveSwbp(table, ' ', 0x40, 2), dberr_failure);
    dbswbp_entry* entry = FindSwbp(table, ' ', 0x40);
    EXPECT_EQ(entry->refcount, 1u);
    EXPECT_EQ(entry->owners[0], 2);
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"place   64", "remove   64"}));
}

TEST_F(SwbpTest, AFullTableDoublesAndKeepsEveryBreakpoint) {
    recordHooks();
    // Fills all 50 entries, from 0x1000 up to 0x10c4, without making the table grow.
    for (uint64_t a = 0; a < 50; ++a) ASSERT_EQ(AddSwbp(table, ' ', 0x1000 + 4 * a, nullptr, 1), dberr_none);
    EXPECT_EQ(table->capacity, 50u);
    // With the table full there is no free entry to hand out, so an unknown address gives null
    // here.
    EXPECT_EQ(FindSwbp(table, ' ', 0x9000), nullptr);
    // The 51st breakpoint doubles the capacity from 50 to 100. The old entries must move up so
    // that the run ends at the new top, filling entries 49 to 99.
    ASSERT_EQ(AddSwbp(table, ' ', 0x9000, nullptr, 1), dberr_none);
    EXPECT_EQ(table->capacity, 100u);
    for (uint64_t a = 0; a < 50; ++a) {
        dbswbp_entry* entry = FindSwbp(table, ' ', 0x1000 + 4 * a);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->refcount, 1u);
        EXPECT_EQ(entry->address, 0x1000 + 4 * a);
    }
    EXPECT_EQ(inUse(), 51u);
    expectRunAtTop();
}

TEST_F(SwbpTest, RemovingFromTheMiddleKeepsTheRunAtTheTop) {
    recordHooks();
    for (uint64_t a = 0; a < 10; ++a) ASSERT_EQ(AddSwbp(table, ' ', a, nullptr, 1), dberr_none);
    // The same space and address in another space is another breakpoint.
    ASSERT_EQ(AddSwbp(table, '@', 4, nullptr, 1), dberr_none);
    // Takes one from the middle, then the first one set, the last one set in this space and
    // another inner one. The run is checked after each, as a removal may have to close a gap.
    for (uint64_t a : {4, 0, 9, 5}) {
        SCOPED_TRACE(a);
        ASSERT_EQ(RemoveSwbp(table, ' ', a, 1), dberr_none);
        expectRunAtTop();
    }
    // Ten in the blank space and one in '@', less the four removed, leave 7.
    EXPECT_EQ(inUse(), 7u);
    for (uint64_t a : {1, 2, 3, 6, 7, 8}) EXPECT_EQ(FindSwbp(table, ' ', a)->refcount, 1u) << a;
    EXPECT_EQ(FindSwbp(table, '@', 4)->refcount, 1u);
    EXPECT_EQ(FindSwbp(table, ' ', 4)->refcount, 0u);
}

TEST_F(SwbpTest, TheFirstSetterDecidesTheSubCpu) {
    recordHooks();
    DBSERV_BP_INFO info{};
    info.set_sub_cpu = true;
    info.sub_cpu = 3;
    ASSERT_EQ(AddSwbp(table, ' ', 0x10, &info, 1), dberr_none);
    // The same structure is reused with another value; the entry must keep 3, because the second
    // caller merely joins an existing breakpoint.
    info.sub_cpu = 9;
    ASSERT_EQ(AddSwbp(table, ' ', 0x10, &info, 2), dberr_none);
    dbswbp_entry* entry = FindSwbp(table, ' ', 0x10);
    EXPECT_EQ(entry->set_sub_cpu, 1);
    EXPECT_EQ(entry->sub_cpu, 3u);
    // Without breakpoint information the entry is marked as having no sub-CPU.
    ASSERT_EQ(AddSwbp(table, ' ', 0x20, nullptr, 1), dberr_none);
    EXPECT_EQ(FindSwbp(table, ' ', 0x20)->set_sub_cpu, 0);
}

TEST_F(SwbpTest, BulkLiftAndReplantChooseBySpaceAndOwner) {
    recordHooks();
    EXPECT_EQ(RemoveAllSwbpsInTable(table, 0, 0, 0), 0u);
    EXPECT_TRUE(g_hook_calls.empty());
    // Three entries result: address 1 owned by 0, address 2 in '@' owned by 4, and address 3 owned
    // by both 0 and 6.
    ASSERT_EQ(AddSwbp(table, ' ', 1, nullptr, 0), dberr_none);
    ASSERT_EQ(AddSwbp(table, '@', 2, nullptr, 4), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 3, nullptr, 0), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 3, nullptr, 6), dberr_none);

    struct Case {
        int line;
        bool place;
        // A space of 0 selects every space, a nonzero stop ends the pass at the first failing
        // hook, and a nonzero owned limits it to breakpoints that a pid owns.
        int32_t space, stop, owned;
        int32_t answer;
        uint32_t count;
        std::vector<std::string> calls;
    } cases[] = {
        // From the last entry down: the first breakpoint set comes first.
        {__LINE__, false, 0, 0, 0, 1, 3, {"remove   1", "remove @ 2", "remove   3"}},
        {__LINE__, true, ' ', 0, 0, 1, 2, {"place   1", "place   3"}},
        {__LINE__, false, 0, 0, 1, 1, 2, {"remove @ 2 owned", "remove   3 owned"}},
        {__LINE__, true, 0, 0, 0, 0, 0, {"place   1", "place @ 2", "place   3"}},
        {__LINE__, true, 0, 1, 0, 0, 0, {"place   1"}},
    };
    // With owned set, address 1 is passed over because 0 is its one owner, while address 3
    // qualifies through owner 6. The count covers successes only: when the hook answers 0 without
    // stop, all three are tried and the count is 0; with stop, the pass ends after address 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_hook_calls.clear();
        g_place_answer = g_remove_answer = c.answer;
        uint32_t count = c.place ? PlaceAllSwbpsInTable(table, c.space, c.stop, c.owned)
                                 : RemoveAllSwbpsInTable(table, c.space, c.stop, c.owned);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(g_hook_calls, c.calls);
        EXPECT_EQ(inUse(), 3u);  // the table itself is not changed
    }
    EXPECT_EQ(RemoveAllSwbpsInTable(nullptr, 0, 0, 0), 0u);
}

// The front end's breakpoints are recorded under an owner of their own:
// removing the server's (owner 0) at the same place leaves them, and a
// bulk lift of the breakpoints that pids own leaves them as it leaves the
// server's.
TEST_F(SwbpTest, TheFrontEndsOwnerIsNeitherTheServersNorAPids) {
    recordHooks();
    ASSERT_EQ(AddSwbp(table, ' ', 1, nullptr, kSwbpFrontEndOwner), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 2, nullptr, 0), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 3, nullptr, 5), dberr_none);
    g_hook_calls.clear();
    // Of the three breakpoints only the one at address 3 has a pid as owner, so it alone is
    // lifted.
    EXPECT_EQ(RemoveAllSwbpsInTable(table, 0, 0, 1), 1u);
    EXPECT_EQ(g_hook_calls, std::vector<std::string>{"remove   3 owned"});
    EXPECT_EQ(RemoveSwbp(table, ' ', 1, 0), dberr_failure);
    EXPECT_EQ(inUse(), 3u);
    // Address 1 now has two owners. Removing owner 0 again leaves the front end's reference, so
    // three entries stay in use until that one goes too.
    ASSERT_EQ(AddSwbp(table, ' ', 1, nullptr, 0), dberr_none);
    EXPECT_EQ(RemoveSwbp(table, ' ', 1, 0), dberr_none);
    EXPECT_EQ(inUse(), 3u);
    EXPECT_EQ(RemoveSwbp(table, ' ', 1, kSwbpFrontEndOwner), dberr_none);
    EXPECT_EQ(inUse(), 2u);
}

TEST_F(SwbpTest, ResetDiscardsEveryBreakpointInUse) {
    recordHooks();
    ASSERT_EQ(AddSwbp(table, ' ', 1, nullptr, 1), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 2, nullptr, 1), dberr_none);
    ASSERT_EQ(AddSwbp(table, ' ', 2, nullptr, 2), dberr_none);
    g_hook_calls.clear();
    ResetSwbpTable(table);
    // The hook runs once for each entry and not for each owner: address 2 has two owners but
    // appears once. The remove hook is not called.
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"discard   1", "discard   2"}));
    EXPECT_EQ(inUse(), 0u);
    for (uint32_t i = 0; i < table->capacity; ++i) {
        EXPECT_EQ(table->entries[i].owners, nullptr);
        // The saved size is back at the pattern's length, which the next plant needs, as a size
        // that differs makes it fail.
        EXPECT_EQ(table->entries[i].saved.size, 4);
    }
    // Null hooks keep the installed ones.
    EXPECT_EQ(SetSwbpHooks(nullptr, nullptr, nullptr), 1);
    g_hook_calls.clear();
    ASSERT_EQ(AddSwbp(table, ' ', 5, nullptr, 1), dberr_none);
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"place   5"}));
}

TEST_F(SwbpTest, ReplacingATableFreesTheOldOne) {
    recordHooks();
    ASSERT_EQ(AddSwbp(table, ' ', 1, nullptr, 1), dberr_none);
    // The old table is passed in and freed by the call, so the member must take the new pointer;
    // the destructor then frees the new table.
    table = NewSwbpTable(table, 8, 2, pattern_of({0x70, 0x00, 0x20, 0xe1}));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->pid, 8u);
    EXPECT_EQ(table->capacity, 2u);
    EXPECT_EQ(inUse(), 0u);
    // Lookup and adding both accept a null table and report it through their results.
    EXPECT_EQ(FindSwbp(nullptr, ' ', 1), nullptr);
    EXPECT_EQ(AddSwbp(nullptr, ' ', 1, nullptr, 1), dberr_failure);
}

}  // namespace
