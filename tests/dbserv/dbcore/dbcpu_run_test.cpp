// Run, step and reset of a core, block fill and copy, software breakpoints
// with regions, the clean-up at shutdown and the run-time clock, on
// in-memory cores; the server's operations on all breakpoints and group
// actions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/runctl/rc_group.h"
#include "fake_ports.h"
#include "shared/gen_string.h"

namespace {

// A hook is a plain function that gets no more than its key, so what it records has to live in a
// global. The fixture empties it before each test.
std::vector<std::string> g_fired;
void record_hook(int32_t key) { g_fired.push_back(std::to_string(key)); }

// next_pc answers what the test sets; the interrupt masking is recorded.
class StepArch : public dbarch {
public:
    dberr next_answer = dberr_none;
    // The default is the word after the pc of 0x100 that the fixture sets.
    uint64_t next = 0x104;
    std::vector<std::string> calls;
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
    // The pc is recorded in decimal, so 0x100 appears as 256. `out` is filled even when the answer
    // is an error, so a caller has to go by the answer.
    dberr next_pc(uint64_t pc, uint64_t* out) override {
        calls.push_back("next_pc " + std::to_string(pc));
        *out = next;
        return static_cast<dberr>(next_answer);
    }
    dberr mask_interrupts() override {
        calls.push_back("mask");
        return dberr_none;
    }
    dberr restore_interrupts() override {
        calls.push_back("restore");
        return dberr_none;
    }
};

// The pattern is four bytes long. The tests look for its last byte, which lands three bytes above
// the breakpoint's address: at 0x107 for a breakpoint at 0x104.
MVALUE breakpoint_pattern() {
    MVALUE v{};
    const uint8_t bkpt[] = {0x70, 0x00, 0x20, 0xe1};
    for (uint8_t b : bkpt) v.bytes[v.size++] = b;
    return v;
}

// Sets up a server with two cores, a and b, that share the faked ports but have their own
// registers and breakpoint tables. Breakpoints show up in the memory of the ports
// (`env.fake.memory`), while block fills and copies work on the memory of the core itself.
class RunTest : public ::testing::Test {
protected:
    RunTest() {
        g_dbserv = &server;
        g_fired.clear();
        for (const char* name : {"a", "b"}) {
            uint32_t pid = 0;
            EXPECT_EQ(AddCore(&server, name, &pid), dberr_none);
        }
        for (dbcpu* c = server.core_list; c; c = c->next) {
            c->breakpoint_instruction = breakpoint_pattern();
            static_cast<void>(c->init_swbp_table());
            // Each core gets a pc register object of its own.
            c->set_register_lists(new dbreg("pc", 15, 4, 0), nullptr);
        }
        // Core 0 alone gets the step architecture, so the stepping tests run on it.
        core().architecture = arch = new StepArch;
        core().set_reg("pc", 0x100);
    }
    ~RunTest() override { g_dbserv = nullptr; }
    // Walks the list without looking for its end, so the index must be below the number of cores.
    // The cast relies on `AddCore` having made `FakeCpu` objects here.
    FakeCpu& core(uint32_t index = 0) {
        dbcpu* c = server.core_list;
        for (uint32_t i = 0; i < index; ++i) c = c->next;
        return *static_cast<FakeCpu*>(c);
    }

    // The ports are built before the server and destroyed after it.
    ScopedPorts env;
    FakeServer server;
    StepArch* arch;
};

TEST_F(RunTest, BlockFillWritesWholeChunksOfThePattern) {
    const uint8_t pattern[] = {1, 2, 3, 4};
    // A fill is split into chunks of 1024 elements. With 1025 elements of 4 bytes the first chunk
    // covers 0x1000 bytes from 0x100, so the second starts at 0x1100 with the one element left. A
    // width that is refused causes no write, and neither does a count of zero.
    struct Case {
        int line;
        uint32_t count, width;
        dberr answer;
        std::vector<std::string> writes;
    } cases[] = {
        {__LINE__, 3, 4, dberr_none, {"mem_write '@' 0x100 3x4"}},
        {__LINE__, 1025, 4, dberr_none, {"mem_write '@' 0x100 1024x4", "mem_write '@' 0x1100 1x4"}},
        {__LINE__, 3, 3, dberr_not_supported, {}},
        {__LINE__, 3, 0x100, dberr_not_supported, {}},  // the width is taken as a byte
        {__LINE__, 0, 4, dberr_none, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        core().target_calls.clear();
        EXPECT_EQ(core().block_fill('@', 0x100, c.count, c.width, pattern), c.answer);
        EXPECT_EQ(core().target_calls, c.writes);
    }
    // This is the first byte of the second chunk, 0x1100. It shows that the pattern starts afresh
    // there.
    EXPECT_EQ(core().memory[0x100 + 4 * 1024], 1);
    EXPECT_EQ(core().memory[0x100 + 4 * 1024 + 3], 4);
    // A failing chunk ends the fill with the earlier chunks written.
    core().target_calls.clear();
    // The first chunk fills 0xf000 to 0xffff. The second would start at 0x10000, where the write
    // fails, so two writes are recorded.
    EXPECT_EQ(core().block_fill('@', 0xf000, 2048, 4, pattern), dberr_failure);
    EXPECT_EQ(core().target_calls.size(), 2u);
}

TEST_F(RunTest, BlockCopyChecksItsSizeAndHandlesOverlap) {
    for (int i = 0; i < 16; ++i) core().memory[0x200 + i] = static_cast<uint8_t>(i);
    // Source and target share 12 of the 16 bytes. Copying upwards element by element would
    // overwrite source bytes before they are read.
    EXPECT_EQ(core().block_copy('@', 0x200, '@', 0x204, 4, 4), dberr_none);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(core().memory[0x204 + i], i) << i;
    // Forward overlap too.
    EXPECT_EQ(core().block_copy('@', 0x204, '@', 0x200, 4, 4), dberr_none);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(core().memory[0x200 + i], i) << i;

    core().target_calls.clear();
    // The size in bytes is 0x200000000, which does not fit in 32 bits and would wrap to 0. It is
    // refused before any memory is touched, as is a width of zero.
    EXPECT_EQ(core().block_copy('@', 0x200, '@', 0x300, 0x80000000u, 4), dberr_bad_arg);
    EXPECT_EQ(core().block_copy('@', 0x200, '@', 0x300, 1, 0), dberr_bad_arg);
    EXPECT_TRUE(core().target_calls.empty());
    // A failed read writes nothing.
    EXPECT_EQ(core().block_copy('@', 0xfff0, '@', 0x300, 8, 4), dberr_failure);
    EXPECT_EQ(core().target_calls, (std::vector<std::string>{"mem_read '@' 0xfff0 8x4"}));
    // Large copies go in bounded chunks.
    core().target_calls.clear();
    EXPECT_EQ(core().block_copy('@', 0, '@', 0x8000, 0x6000, 1), dberr_none);
    EXPECT_EQ(core().target_calls.size(), 2u);
}

TEST_F(RunTest, BpstepPlantsABreakpointAtThePredictedAddressAndRuns) {
    // With this set, a step is made by a breakpoint at the predicted next address and a run, not
    // by the core's own step.
    core().bpstep = 1;
    dbserv_add_hook(0, DBHOOK_RUN_OR_STEP, record_hook);
    EXPECT_EQ(core().singlestep(), dberr_none);
    EXPECT_EQ(arch->calls, (std::vector<std::string>{"next_pc 256"}));
    EXPECT_TRUE(core().bpstep_breakpoint_set);
    EXPECT_EQ(core().bpstep_breakpoint, 0x104u);
    dbswbp_entry* entry = nullptr;
    ASSERT_EQ(core().swbp_find(' ', 0x104, &entry), dberr_none);
    EXPECT_EQ(entry->refcount, 1u);
    // The breakpoint is at 0x104, and this is the last byte of its pattern.
    EXPECT_EQ(env.fake.memory[0x107], 0xe1);  // planted through the memory requests
    EXPECT_EQ(core().target_calls.back(), "run 1");
    // The hook was added under key 0 and fired once, although the step was carried out as a run.
    EXPECT_EQ(g_fired, (std::vector<std::string>{"0"}));
    EXPECT_EQ(core().remove_bpstep_breakpoint(), dberr_none);
    EXPECT_FALSE(core().bpstep_breakpoint_set);
    // `swbp_find` succeeds after the removal too. The count of 0 is what tells that no breakpoint
    // is left.
    EXPECT_EQ(core().swbp_find(' ', 0x104, &entry), dberr_none);
    EXPECT_EQ(entry->refcount, 0u);
    EXPECT_EQ(env.fake.memory[0x107], 0);

    // An address above 4 GiB is kept whole, so the removal finds it.
    arch->next = 0x100000104u;
    EXPECT_EQ(core().singlestep(), dberr_none);
    EXPECT_EQ(core().bpstep_breakpoint, 0x100000104u);
    EXPECT_EQ(env.fake.memory[0x100000107u], 0xe1);
    EXPECT_EQ(core().remove_bpstep_breakpoint(), dberr_none);
    EXPECT_EQ(env.fake.memory[0x100000107u], 0);
    EXPECT_EQ(env.fake.memory[0x107], 0);
}

TEST_F(RunTest, AStepWhosePredictionFailsDoesNotMoveTheCore) {
    core().bpstep = 1;
    arch->next_answer = dberr_unimplemented;
    EXPECT_EQ(core().singlestep(), dberr_unimplemented);
    EXPECT_FALSE(core().bpstep_breakpoint_set);
    // The pc was read for the prediction, but no run follows it.
    EXPECT_EQ(core().target_calls, (std::vector<std::string>{"read pc"}));
    // A breakpoint that cannot be planted does not run the core either.
    arch->next_answer = dberr_none;
    env.fake.failing_writes.insert(0x104);
    core().target_calls.clear();
    EXPECT_EQ(core().singlestep(), dberr_failure);
    // Even the pc is not read again: the failed step before left it in the cache. An empty list
    // therefore means that the core was not run.
    EXPECT_TRUE(core().target_calls.empty());
}

TEST_F(RunTest, HardwareStepMasksInterruptsWithStepintAndEmptiesTheCache) {
    infint pc;
    // Fills the cache, so that the last read of this test can show that stepping emptied it.
    static_cast<void>(core().register_read_infint("pc", &pc));
    core().stepint = true;
    EXPECT_EQ(core().singlestep(), dberr_none);
    // The interrupts are masked before the step and restored after it. `next_pc` is not asked, as
    // this step does not use a breakpoint.
    EXPECT_EQ(arch->calls, (std::vector<std::string>{"mask", "restore"}));
    core().step_answer = dberr_failure;
    arch->calls.clear();
    EXPECT_EQ(core().singlestep(), dberr_failure);
    EXPECT_EQ(arch->calls, (std::vector<std::string>{"mask"}));
    static_cast<void>(core().register_read_infint("pc", &pc));
    // One read came before the steps and one after them.
    EXPECT_EQ(core().register_reads, 2);
}

TEST_F(RunTest, ResetRefreshesEveryCoreAndFiresTheResetHooks) {
    dbserv_add_hook(2, DBHOOK_RESET, record_hook);
    dbserv_add_hook(1, DBHOOK_RESET, record_hook);
    server.current_core = &core(1);
    // Core 1 now counts as running, so the refresh after the reset has a change to find on a core
    // other than the one that was reset.
    core(1).halted = 0;
    server.async_status = true;
    EXPECT_EQ(core().reset(0), dberr_none);
    // Hooks were added under keys 2 and 1, but the one under key 2 alone fires.
    EXPECT_EQ(g_fired, (std::vector<std::string>{"2"}));
    EXPECT_EQ(core(1).process->status->status, StatRunning);
    EXPECT_EQ(env.fake.callsStartingWith("status_change"),
              (std::vector<std::string>{"status_change 1 4", "status_change 2 0"}));
}

TEST_F(RunTest, FindingWithoutABreakpointGivesAFreeEntry) {
    dbswbp_entry* entry = nullptr;
    // Finding nothing is not an error. A caller must look at `refcount` and not at the answer to
    // learn whether a breakpoint is set.
    EXPECT_EQ(core().swbp_find(' ', 0x500, &entry), dberr_none);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->refcount, 0u);
    bool lifted = false;
    // Lifting where nothing is set succeeds as well; `lifted` tells the two cases apart.
    EXPECT_EQ(core().swbp_lift(' ', 0x500, &lifted), dberr_none);
    EXPECT_FALSE(lifted);
    EXPECT_EQ(core().swbp_set(' ', 0x500, nullptr, 0), dberr_none);
    EXPECT_EQ(core().swbp_lift(' ', 0x500, &lifted), dberr_none);
    EXPECT_TRUE(lifted);
    EXPECT_EQ(core().swbp_restore(' ', 0x500), dberr_none);
    EXPECT_EQ(core().swbp_free_all(), dberr_none);
    // The table can still be searched after everything in it was freed.
    EXPECT_EQ(core().swbp_find(' ', 0x500, &entry), dberr_none);
    EXPECT_EQ(entry->refcount, 0u);
}

TEST_F(RunTest, RegionsShareBreakpointsBetweenTheCoresThatMapAnItem) {
    // The item is 0x1000 bytes long. Both cores map it, at 0x10000 and 0x20000, so one offset in
    // it has a different address on each core.
    ASSERT_EQ(server.add_named_item("shared", 0x1000, ' '), dberr_none);
    EXPECT_EQ(core().add_region("missing", 0), dberr_failure);
    ASSERT_EQ(core(0).add_region("shared", 0x10000), dberr_none);
    ASSERT_EQ(core(1).add_region("shared", 0x20000), dberr_none);
    EXPECT_TRUE(core(0).has_regions());
    EXPECT_FALSE(core(1).is_secondary_region_core());
    // Core 1 becomes a secondary core of the region once the process of core 0 has a program name;
    // the check before this line still gives false.
    gen_strreplace(&core(0).process->program_name, "prog");
    EXPECT_TRUE(core(1).is_secondary_region_core());
    dbnamed_item* item = server.find_named_item("shared");
    // Asked on core 1, the search gives the region of core 0, which mapped the item first. The
    // breakpoints of the item are kept in that region's table.
    EXPECT_EQ(core(1).find_region_by_object(item), core(0).regions);
    // 0x10fff is the last address of the region and 0x11000 the first one behind it. The address
    // space has to match as well.
    EXPECT_EQ(core(0).find_region(' ', 0x10fff), core(0).regions);
    EXPECT_EQ(core(0).find_region(' ', 0x11000), nullptr);
    EXPECT_EQ(core(0).find_region('@', 0x10000), nullptr);

    // A shared breakpoint of core 0 is found by core 1 at its own address.
    ASSERT_EQ(core(0).swbp_set(' ', 0x10010, nullptr, 3), dberr_none);
    uint64_t address = 0x20010;
    dbswbp_table* table = nullptr;
    // `address` is both input and output. 0x20010 is offset 0x10 in core 1's mapping, and comes
    // back as 0x10010, the same offset in core 0's. The answer is 0 on success and 1 for a null
    // address.
    EXPECT_EQ(SwbpTableForAddress(&core(1), ' ', &address, &table), 0);
    EXPECT_EQ(table, core(0).regions->swbp_table);
    EXPECT_EQ(address, 0x10010u);
    // An address outside the regions is the process's.
    address = 0x100;
    EXPECT_EQ(SwbpTableForAddress(&core(1), ' ', &address, &table), 0);
    EXPECT_EQ(table, core(1).process->swbp_table);
    EXPECT_EQ(SwbpTableForAddress(&core(1), ' ', nullptr, &table), 1);

    // Both cores map the item, but the shared breakpoint is counted once.
    EXPECT_EQ(server.remove_all_swbps(0, 0, 0), 1u);
    EXPECT_EQ(server.place_all_swbps(0, 0, 0), 1u);
    EXPECT_EQ(core(0).clear_regions(), dberr_none);
    // Core 0 has left the item, and the region of core 1 remains.
    EXPECT_EQ(item->regions->count, 1);
    EXPECT_FALSE(core(0).has_regions());
}

TEST_F(RunTest, TheServerCountsNoBreakpointsWhenThereAreNone) {
    EXPECT_EQ(server.remove_all_swbps(0, 0, 0), 0u);
    static_cast<void>(core(1).swbp_set(' ', 0x40, nullptr, 0));
    EXPECT_EQ(server.remove_all_swbps(0, 1, 0), 1u);
    // The first argument selects the address space: 0 takes in the breakpoint at space ' ', while
    // '@' matches none.
    EXPECT_EQ(server.remove_all_swbps('@', 1, 0), 0u);
}

TEST_F(RunTest, CleanupRemovesTheSystemCallBreakpointAndReleasesTheProcess) {
    // The clean-up finds the breakpoint to remove through this address, so it has to match the one
    // planted on the next line.
    core().process->syscall_bp_address = 0x600;
    ASSERT_EQ(core().swbp_set(' ', 0x600, nullptr, 0), dberr_none);
    dbswbp_table* table = core().process->swbp_table;
    core().set_label("x");
    EXPECT_EQ(core().cleanup_after_stop(), dberr_none);
    EXPECT_EQ(core().process, nullptr);
    EXPECT_EQ(core().label(), nullptr);
    (void)table;
    EXPECT_EQ(env.fake.memory[0x603], 0);  // the planted instruction is gone
    // A second clean-up finds no process and still succeeds.
    EXPECT_EQ(core().cleanup_after_stop(), dberr_none);
}

TEST_F(RunTest, StoppedAtTheSystemCallBreakpoint) {
    core().process->syscall_bp_address = 0x100;
    core().halted = 0;
    EXPECT_FALSE(core().stopped_at_expected_pc(nullptr));
    // A running core is answered at once, without an attempt to read its pc.
    EXPECT_EQ(core().register_reads, 0);
    core().halted = 1;
    infint pc;
    EXPECT_TRUE(core().stopped_at_expected_pc(&pc));
    EXPECT_EQ(pc.getLow(), 0x100u);
    core().set_reg("pc", 0x80000100u);
    // `set_reg` changes the back end behind the cache, which still holds 0x100 from the read
    // above.
    dbreg_cache_clear(&core().register_cache);
    // The address is the pc with its upper 32 bits set. The two differ as 64-bit values and agree
    // in the low 32 bits, which are all that count once `pc_32bit` is set.
    core().process->syscall_bp_address = 0xffffffff80000100u;
    EXPECT_FALSE(core().stopped_at_expected_pc(nullptr));
    core().pc_32bit = 1;
    EXPECT_TRUE(core().stopped_at_expected_pc(nullptr));
}

TEST_F(RunTest, RunTimeNeedsTheHostClockOption) {
    uint64_t elapsed = 7;
    EXPECT_EQ(core().run_time(&elapsed), dberr_not_supported);
    g_server_settings.host_clock_timing = true;
    server.run_time_start = HostClockMs();
    EXPECT_EQ(core().run_time(&elapsed), dberr_none);
    // The limit is one minute in milliseconds, wide enough for a slow machine.
    EXPECT_LT(elapsed, 60000u);
}

TEST_F(RunTest, TriggerActionsReachAllCoresOrTheListedGroups) {
    uint32_t pid = 0;
    ASSERT_EQ(AddCore(&server, "c", &pid), dberr_none);
    // This is the core with pid 2. An action for all cores passes it by, but a group that lists it
    // still reaches it.
    core(1).disabled = true;
    // The first two rows go over the cores in list order, and the 77 behind the 2 is not looked up
    // as a group. The others take the groups in the order of their codes and the members in the
    // order of the group. The first failure ends the work: with pid 3 failing, {11, 10} reaches 1
    // and 3 but not 2.
    struct Case {
        int line;
        std::vector<uint32_t> codes;
        std::set<uint32_t> failing;
        dberr answer;
        std::vector<std::string> actions;
    } cases[] = {
        {__LINE__, {2, 77}, {}, dberr_none, {"group_action 1", "group_action 3"}},
        {__LINE__, {1}, {1}, dberr_failure, {"group_action 1"}},
        {__LINE__, {10, 11}, {}, dberr_none, {"group_action 3", "group_action 2", "group_action 1"}},
        {__LINE__, {10, 12}, {}, dberr_failure, {"group_action 3", "group_action 2"}},  // 12 is no group
        {__LINE__, {11, 10}, {3}, dberr_failure, {"group_action 1", "group_action 3"}},
        {__LINE__, {}, {}, dberr_none, {}},
    };
    // Groups 10 {3, 2} and 11 {1}; a second group 10 behind the first is
    // never reached, since a code names its first group.
    rc_group_list* groups = rc_group_list_new();
    ASSERT_NE(groups, nullptr);
    const int32_t ten[] = {3, 2};
    const int32_t eleven[] = {1};
    const int32_t shadowed[] = {2};
    const rc_group_request requests[] = {
        {"ten", 10, RC_GROUP_CREATE, 2, ten, 0, nullptr},
        {"eleven", 11, RC_GROUP_CREATE, 1, eleven, 0, nullptr},
        {"ten again", 10, RC_GROUP_CREATE, 1, shadowed, 0, nullptr},
    };
    for (const rc_group_request& request : requests) ASSERT_EQ(rc_group_add(groups, &request), 1);
    auto action_for = [](const std::vector<uint32_t>& codes) {
        // An empty list is passed as a count of 0 with a null pointer.
        rc_group_codes listed = {static_cast<uint32_t>(codes.size()), codes.empty() ? nullptr : codes.data(), 0,
                                 nullptr};
        return rc_group_action_new(RC_ACTION_HALT, listed, 0, 0, rc_group_codes{});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        env.fake.calls.clear();
        // The pids listed here refuse the action. The refused attempt is still recorded, so it
        // appears in the expected actions.
        env.fake.failing_pids = c.failing;
        rc_group_action* action = action_for(c.codes);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(server.apply_trigger_action(groups, action), c.answer);
        EXPECT_EQ(env.fake.callsStartingWith("group_action"), c.actions);
        rc_group_action_free(action);
    }
    env.fake.calls.clear();
    env.fake.failing_pids = {};
    rc_group_action* action = action_for({10});
    ASSERT_NE(action, nullptr);
    // The index counts the codes of the action. There is one code, so 0 is the last valid index.
    EXPECT_EQ(server.apply_trigger_action_to_group(groups, action, 1), dberr_failure);  // no such index
    EXPECT_EQ(server.apply_trigger_action_to_group(nullptr, action, 0), dberr_failure);  // no registry yet
    // Having no action is a success that does nothing, unlike having no registry.
    EXPECT_EQ(server.apply_trigger_action(groups, nullptr), dberr_none);
    EXPECT_TRUE(env.fake.callsStartingWith("group_action").empty());
    rc_group_action_free(action);
    rc_group_list_free(groups);
}

TEST_F(RunTest, AddCoreAnswersOneWhenTheNameCannotBeCopied) {
    uint32_t pid = 0;
    EXPECT_EQ(AddCore(&server, nullptr, &pid), dberr_failure);
}

}  // namespace
