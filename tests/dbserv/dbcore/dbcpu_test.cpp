// The core base class: run state, stop status, entity ids, the label,
// configuration items and the base answers a back end relies on.
#include <gtest/gtest.h>

#include "dbserv/dbcore/dbprocess.h"
#include "fake_ports.h"

namespace {

class DbCpuTest : public ::testing::Test {
protected:
    DbCpuTest() {
        // The process is made for index 3 and given the same pid, so the ids built from it contain
        // a 3.
        core.process = NewProcess(3);
        core.process->pid = 3;
    }
    ScopedPorts env;
    FakeCpu core;
};

// The states are checked in a fixed order: no access comes before power off, and power off before
// halted. The last row is inaccessible and powered off at once and gives `StatNoAccess`. For 0x100
// the low byte is zero, so that core is running.
TEST_F(DbCpuTest, RunStateAndStopStatusFollowInaccessiblePoweredOffHalted) {
    struct Case {
        int line;
        bool inaccessible;
        bool powered_off;
        int32_t halted;  // only the low byte counts
        bool running;
        int32_t status;
    } cases[] = {
        {__LINE__, false, false, 0, true, StatRunning},
        {__LINE__, false, false, 1, false, StatHalted},
        {__LINE__, false, false, 0x100, true, StatRunning},
        {__LINE__, true, false, 1, false, StatNoAccess},
        {__LINE__, false, true, 1, false, StatPowerOff},
        {__LINE__, true, true, 0, false, StatNoAccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        core.inaccessible = c.inaccessible;
        core.powered_off = c.powered_off;
        core.halted = c.halted;
        EXPECT_EQ(core.is_running(), c.running);
        // `halted_now` looks at the flag alone, so it can be true for a core that cannot be
        // reached or has no power.
        EXPECT_EQ(core.halted_now(), (c.halted & 0xff) != 0);
        EXPECT_EQ(core.update_stop_status(), dberr_none);
        EXPECT_EQ(core.process->status->status, c.status);
    }
}

TEST_F(DbCpuTest, CpuEntityIdIsMadeOnceFromThePid) {
    TCS_ID cpu = core.cpu_entity_id();
    EXPECT_EQ(cpu, TCS_ID(3u, TCS_ENTITY_TYPE_CPU, 0, false));
    // Changing the pid after the first call shows that the id was kept and not built again.
    core.process->pid = 9;
    EXPECT_EQ(core.cpu_entity_id(), cpu);
    // These two ids are asked for here for the first time, after the change, and still carry the
    // 3.
    EXPECT_EQ(core.application_entity_id(), TCS_ID(3u, TCS_ENTITY_TYPE_APPLICATION, 0, false));
    EXPECT_EQ(core.address_space_entity_id(), TCS_ID(3u, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false));
    // The thread id follows the process's pid as it is now.
    EXPECT_EQ(core.thread_entity_id(), TCS_ID::fromPid(9));
}

TEST_F(DbCpuTest, LabelChangesAreReportedOnTheAddressSpaceEntity) {
    const std::string report = "notify_entity_changed_slow 8:3";
    // Each step starts from the label the previous one left. A report is due when the text
    // changes, so repeating "boot" gives none. Null and the empty string count as different
    // labels, which is why going from null to "" is reported.
    struct Step {
        int line;
        const char* label;
        bool reported;
    } steps[] = {
        {__LINE__, nullptr, false}, {__LINE__, "boot", true}, {__LINE__, "boot", false},
        {__LINE__, "main", true},   {__LINE__, nullptr, true}, {__LINE__, nullptr, false},
        {__LINE__, "", true},       {__LINE__, "", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        env.fake.calls.clear();
        core.set_label(s.label);
        EXPECT_EQ(env.fake.called(report), s.reported);
        if (s.label) {
            ASSERT_NE(core.label(), nullptr);
            EXPECT_STREQ(core.label(), s.label);
            EXPECT_NE(core.label(), s.label);  // a copy
        } else {
            EXPECT_EQ(core.label(), nullptr);
        }
    }
    // Setting the stored text itself keeps it.
    core.set_label("again");
    // The argument points at the core's own copy. Releasing that copy before reading the new text
    // would leave nothing to copy.
    core.set_label(core.label());
    EXPECT_STREQ(core.label(), "again");
}

TEST_F(DbCpuTest, ConfigurationItemsFollowTheCoreSettings) {
    // The defaults of the items are taken from the settings the core has when they are declared,
    // so these lines must come first.
    core.byte_order = DB_BIG_ENDIAN;
    core.syscall_servicing = 0;
    core.bpstep = 1;
    ASSERT_EQ(core.declare_config_items(), dberr_none);
    dbconfig_item* endianness = core.find_config_item("endianness");
    ASSERT_NE(endianness, nullptr);
    EXPECT_EQ(endianness->kind, DBCONFIG_CHOICE);
    EXPECT_STREQ(endianness->default_text, "big endian");
    ASSERT_EQ(endianness->choice_count, 2u);
    EXPECT_STREQ(endianness->choices[0], "little endian");
    EXPECT_STREQ(core.find_config_item("syscalls")->default_text, "off");
    EXPECT_STREQ(core.find_config_item("bpstep")->default_text, "on");

    // Nothing fills the values, so reading the configuration sets the
    // documented fallbacks.
    EXPECT_EQ(core.read_config(), dberr_none);
    EXPECT_EQ(core.byte_order, DB_LITTLE_ENDIAN);
    EXPECT_EQ(core.syscall_servicing, 0xffffffffu);

    // The value matches the choice "big endian" in spite of its capital letters.
    dbconfig_item_add_value(endianness, "Big Endian");
    dbconfig_item_add_value(core.find_config_item("syscalls"), "1");
    EXPECT_EQ(core.read_config(), dberr_none);
    EXPECT_EQ(core.byte_order, DB_BIG_ENDIAN);
    EXPECT_EQ(core.syscall_servicing, 1u);
}

TEST_F(DbCpuTest, BaseAnswers) {
    struct Case {
        int line;
        // Answers of different types are brought to one integer type so that one table can hold
        // them. All of them are taken while the table is built, before the core is disabled
        // further down.
        int32_t got;
        int32_t expected;
    } cases[] = {
        {__LINE__, dberr_wire(core.trace_attach(nullptr)), dberr_wire(dberr_none)},
        {__LINE__, dberr_wire(core.trace_attach("")), dberr_wire(dberr_none)},
        {__LINE__, dberr_wire(core.trace_attach("x")), dberr_wire(dberr_bad_arg)},
        {__LINE__, dberr_wire(core.trace_probe_support(nullptr)), dberr_wire(dberr_not_supported)},
        {__LINE__, dberr_wire(core.target_memory_read64(' ', 0, 1, 1, nullptr)), dberr_wire(dberr_not_supported)},
        {__LINE__, dberr_wire(core.memory_write64(' ', 0, 1, 1, nullptr)), dberr_wire(dberr_not_supported)},
        {__LINE__, dberr_wire(core.run_core(7)), 77},
        {__LINE__, core.default_code_space(), ' '},
        {__LINE__, dberr_wire(core.load_hook_a()), dberr_wire(dberr_unimplemented)},
        {__LINE__, dberr_wire(core.download(0, 0, 0)), dberr_wire(dberr_unimplemented)},
        {__LINE__, core.classify_resume_address(0x100), 1},
        {__LINE__, core.halt_cause_core(), -1},
        {__LINE__, core.takes_part_in_sync(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(core.find_dynamic_register("anything"), nullptr);
    // The base class has no session of its own to return, but the request still reaches the ports
    // with pid 3.
    EXPECT_EQ(core.trace_create_session(nullptr), nullptr);
    EXPECT_TRUE(env.fake.called("create_trace_session 3"));
    core.disabled = true;
    EXPECT_FALSE(core.takes_part_in_sync());
    int32_t code = 0;
    // The base class hands the code back unchanged, and `translate_address` does the same with
    // space and address.
    EXPECT_EQ(core.trace_arch_code(42, &code), dberr_none);
    EXPECT_EQ(code, 42);
    int32_t space = 0;
    uint64_t address = 0;
    EXPECT_EQ(core.translate_address('@', 0x1234, &space, &address), dberr_none);
    EXPECT_EQ(space, '@');
    EXPECT_EQ(address, 0x1234u);
    // From here on the values are those a new core starts with; nothing in this test sets them.
    EXPECT_FALSE(core.bpstep_breakpoint_set);
    EXPECT_EQ(core.download_block_size, 4096u);
    EXPECT_EQ(core.byte_order, -1);
}

TEST_F(DbCpuTest, CleanupClearsTheLabelAndReleasesTheProcessOnce) {
    core.set_label("running");
    // The qualified name calls the base class version directly, past any override in the fake.
    EXPECT_EQ(core.dbcpu::cleanup_after_stop(), dberr_none);
    EXPECT_EQ(core.label(), nullptr);
    EXPECT_EQ(core.process, nullptr);
    // The process is gone from the global list as well, not just from the core.
    EXPECT_EQ(FindProcessByCoreIndex(3), nullptr);
    EXPECT_EQ(ProcessCount(), 0u);
    // The core has no process any more, and the call must cope with that.
    EXPECT_EQ(core.dbcpu::cleanup_after_stop(), dberr_none);
}

TEST(DbCpuListTest, DeletingTheFirstCoreDeletesTheList) {
    ScopedPorts env;
    // The cores are made with `new` because deleting the first one deletes those behind it; they
    // must not be deleted again or live on the stack.
    auto* first = new FakeCpu;
    // The destructors write to this journal, so `env` has to outlive the cores.
    first->journal = &env.fake.calls;
    dbcpu* last = first;
    for (uint32_t i = 1; i < 3; ++i) {
        auto* core = new FakeCpu;
        core->core_number = i;
        core->journal = &env.fake.calls;
        last->next = core;
        last = core;
    }
    delete first;
    // Each core is deleted once, in list order.
    EXPECT_EQ(env.fake.calls, (std::vector<std::string>{"core 0 deleted", "core 1 deleted", "core 2 deleted"}));
}

}  // namespace
