// The server base class: the core list, core initialisation, the debug
// log, named items and the server's configuration.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "fake_ports.h"
#include "shared/libcxxutil/ScopedChdir.h"
#include "support/temp_dir.h"

namespace {

// Shared setup for the server tests. The server's journal points at the same call list the fake
// ports write to, so a test can compare server and port calls in one sequence.
class DbServTest : public ::testing::Test {
protected:
    DbServTest() { server.journal = &env.fake.calls; }
    // This body runs before the members are destroyed, so the server is detached from the call
    // list while both still exist.
    ~DbServTest() override { server.journal = nullptr; }

    // Walks the list from the head and yields null for an index past its end. The cast relies on
    // the listed cores being FakeCpu objects.
    FakeCpu* core(uint32_t index) {
        dbcpu* c = server.core_list;
        for (uint32_t i = 0; c && i < index; ++i) c = c->next;
        return static_cast<FakeCpu*>(c);
    }
    // The index must name a core in the list, as the core is dereferenced unchecked. The result
    // itself can be null, for a core that got no process or has lost it.
    dbprocess* process(uint32_t index) { return core(index)->process; }
    // A failed ASSERT in here leaves this helper but not the calling test, which would go on with
    // fewer cores.
    void addCores(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            uint32_t pid = 0;
            ASSERT_EQ(AddCore(&server, name, &pid), dberr_none);
        }
    }

    // Declared before the server so that the fake ports are in place when the server is built and
    // are still there when it is destroyed.
    ScopedPorts env;
    FakeServer server;
};

TEST_F(DbServTest, AddCoreAppendsCoresNumberedFromZeroWithPidsFromOne) {
    // The defaults are set before the first AddCore because a core takes them over when it is
    // made.
    server.default_byte_order = DB_BIG_ENDIAN;
    server.default_bpstep = 1;
    server.default_syscall_servicing = 0;
    uint32_t pid = 0;
    ASSERT_EQ(AddCore(&server, "ARM_Cortex-A53", &pid), dberr_none);
    EXPECT_EQ(pid, 1u);
    dbcpu* first = server.core_list;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(server.current_core, first);
    EXPECT_EQ(first->core_number, 0u);
    EXPECT_STREQ(first->display_name, "ARM_Cortex-A53");
    EXPECT_EQ(first->byte_order, DB_BIG_ENDIAN);
    EXPECT_EQ(first->bpstep, 1u);
    EXPECT_EQ(first->syscall_servicing, 0u);
    // The process's core index runs one ahead of the core number: core 0 has index 1, core 1 has
    // index 2.
    EXPECT_EQ(process(0)->core_index, 1u);
    EXPECT_EQ(process(0)->pid, 1u);
    EXPECT_EQ(process(0)->entity_id, TCS_ID::fromPid(1));
    // The item's default text follows the core's byte order, which came from the server's default.
    EXPECT_STREQ(first->find_config_item("endianness")->default_text, "big endian");

    // Adding a second core leaves the list head alone, links the new core behind it and makes the
    // new one current.
    ASSERT_EQ(AddCore(&server, "ARM_Cortex-R5", &pid), dberr_none);
    EXPECT_EQ(pid, 2u);
    EXPECT_EQ(server.core_list, first);
    EXPECT_EQ(first->next, server.current_core);
    EXPECT_EQ(first->next->core_number, 1u);
    EXPECT_EQ(server.core_count, 2u);
    // AddCore installs both setters on the process. DefaultSettersAskTheArchitectureFirst checks
    // what they do.
    EXPECT_NE(process(1)->set_sp, nullptr);
    EXPECT_NE(process(1)->set_arguments, nullptr);

    // Without the pid out-parameter the process keeps the pid it was made
    // with, by which it is found.
    ASSERT_EQ(AddCore(&server, "ARM_Cortex-A72", nullptr), dberr_none);
    EXPECT_EQ(process(2)->core_index, 3u);
    EXPECT_EQ(FindProcessByPid(process(2)->pid), process(2));
}

// An architecture whose stack-pointer and argument answers a test picks.
class AnsweringArch : public dbarch {
public:
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
    // Gives the chosen answer without writing a register, so any write_register call a test sees
    // came from the generic path.
    dberr write_sp(uint64_t) override { return static_cast<dberr>(sp_answer); }
    dberr set_main_arguments(int32_t, uint64_t, uint64_t, uint64_t*) override { return static_cast<dberr>(arguments_answer); }
    dberr sp_answer = dberr_none;
    dberr arguments_answer = dberr_none;
};

// A new core's stack pointer and arguments go through its architecture;
// where that does the generic thing, through the stack-pointer register or
// the family's argument setter.
TEST_F(DbServTest, DefaultSettersAskTheArchitectureFirst) {
    addCores({"a"});
    // The setters receive a process and no server, so the global pointer is set to this fixture's
    // server for the calls. It is cleared at the end because the server dies with the fixture.
    g_dbserv = &server;
    dbprocess* p = process(0);
    SetProcessCpuType(p, {DBFAMILY_ARM, 0, 0});
    // The register that the generic stack-pointer path writes, seen below as "write_register 1 13
    // 0x8000".
    p->sp_reg = 13;
    // One round of the table. Both setters answer 1 for success and 0 for failure, and writes
    // lists the attempted register writes in order, including one that fails.
    struct Case {
        int line;
        bool architecture;
        uint32_t major;
        dberr answer;  // of both architecture operations
        std::set<uint32_t> failing;
        int32_t sp, arguments;
        std::vector<std::string> writes;
    } cases[] = {
        {__LINE__, true, DBFAMILY_ARM, dberr_none, {}, 1, 1, {}},
        {__LINE__, true, DBFAMILY_ARM, dberr_unimplemented, {}, 1, 1,
         {"write_register 1 13 0x8000", "write_register 1 0 0x2", "write_register 1 1 0x1000",
          "write_register 1 2 0x1010", "write_register 1 11 0x0"}},
        {__LINE__, false, DBFAMILY_ARM, dberr_none, {13, 1}, 0, 0,
         {"write_register 1 13 0x8000", "write_register 1 0 0x2", "write_register 1 1 0x1000"}},
        {__LINE__, true, DBFAMILY_ARM, dberr_failure, {}, 0, 0, {}},
        {__LINE__, true, 38, dberr_unimplemented, {}, 1, 1, {"write_register 1 13 0x8000"}},  // no family setter
    };
    // Success from the architecture ends the matter with no writes. dberr_unimplemented, or no
    // architecture at all, leads to the generic path, while dberr_failure is final and gives 0
    // without falling back. In the third case register 1 fails, so registers 2 and 11 are not
    // tried. Major 38 has no argument setter, yet setting arguments still answers 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* arch = c.architecture ? new AnsweringArch : nullptr;
        if (arch) arch->sp_answer = arch->arguments_answer = c.answer;
        // Frees the architecture of the round before. Deleting null does nothing, which covers the
        // round after the case without an architecture.
        delete core(0)->architecture;
        core(0)->architecture = arch;
        // Set again in each round because the last case uses another major number, and that number
        // selects the family's argument setter.
        SetProcessCpuType(p, {c.major, 0, 0});
        // Drops the calls of earlier rounds so that the comparison sees this round's writes alone.
        env.fake.calls.clear();
        env.fake.failing_registers = c.failing;
        uint64_t sp = 0x8000;
        EXPECT_EQ(p->set_sp(p, 0x8000), c.sp);
        EXPECT_EQ(p->set_arguments(p, 2, 0x1000, 0x1010, &sp), c.arguments);
        EXPECT_EQ(env.fake.callsStartingWith("write_register"), c.writes);
    }
    // A process whose core is gone gets nothing set.
    dbprocess* orphan = NewProcess(9);
    // Index 9 belongs to no core in the list, so the setters find nothing to act on and answer 0.
    orphan->pid = 9;
    uint64_t sp = 0;
    EXPECT_EQ(p->set_sp(orphan, 0x8000), 0);
    EXPECT_EQ(p->set_arguments(orphan, 0, 0, 0, &sp), 0);
    g_dbserv = nullptr;
}

TEST_F(DbServTest, AddCoreFailsWhenNoCoreOrNoProcessComes) {
    server.refused_names = {"unknown"};
    // A marker value: finding 77 again after a failed AddCore shows that the out-parameter was not
    // written.
    uint32_t pid = 77;
    EXPECT_EQ(AddCore(&server, "unknown", &pid), dberr_failure);
    EXPECT_EQ(server.core_list, nullptr);
    EXPECT_EQ(server.core_count, 0u);
    EXPECT_EQ(pid, 77u);

    // The first core's index is taken, so it gets no process record.
    ASSERT_NE(NewProcess(1), nullptr);
    // Core 0 needs process index 1, which the line above has already used up. The core is linked
    // into the list before this failure shows.
    EXPECT_EQ(AddCore(&server, "ARM_Cortex-A53", &pid), dberr_failure);
    EXPECT_EQ(pid, 77u);
    // The core stays in the list without a process and the shutdown's
    // clean-up passes over it.
    ASSERT_NE(server.core_list, nullptr);
    EXPECT_EQ(server.core_list->process, nullptr);
    EXPECT_EQ(server.disconnect(), dberr_none);
}

TEST_F(DbServTest, CountUsableCoresSkipsDisabledCores) {
    EXPECT_EQ(CountUsableCores(&server), 0u);
    addCores({"a", "b", "c"});
    // The flag is read at each count, so disabling cores after they were added is enough: three
    // cores less one give 2.
    core(1)->disabled = true;
    EXPECT_EQ(CountUsableCores(&server), 2u);
    core(0)->disabled = true;
    core(2)->disabled = true;
    EXPECT_EQ(CountUsableCores(&server), 0u);
}

TEST_F(DbServTest, InitCoresSetsUpEveryCoreAndItsStatus) {
    // The three cores differ on purpose: core 0 has an unknown byte order, core 1 is big endian
    // and running, and core 2 is disabled. One call then shows which steps skip a disabled core.
    addCores({"a", "b", "c"});
    core(0)->byte_order = DB_BYTE_ORDER_UNKNOWN;
    core(1)->byte_order = DB_BIG_ENDIAN;
    core(1)->halted = 0;
    core(2)->disabled = true;
    process(2)->cpu_type = 0;  // a disabled core is not asked for its id
    // With SW_NO_PIC_IS_PC set, a pic_reg equal to pc_reg is replaced by -1. Core 0 shows this,
    // while the disabled core 2 keeps its 15.
    process(0)->pc_reg = process(0)->pic_reg = 15;
    process(2)->pc_reg = process(2)->pic_reg = 15;
    // Set to 1 beforehand so that the zeros checked later prove that init_cores cleared the flag,
    // given no_sign_extension. The disabled core is cleared as well.
    for (uint32_t i = 0; i < 3; ++i) core(i)->pc_32bit = 1;
    server.no_sign_extension = 1;
    g_debug_switches[SW_NO_PIC_IS_PC] = 1;
    // Forgets the calls made while the cores were added, because the whole list is compared below.
    env.fake.calls.clear();

    ASSERT_EQ(server.init_cores(), dberr_none);
    EXPECT_EQ(GetServerMessages(), nullptr);
    // The process record holds 255 for an unknown byte order and 1 for big endian.
    EXPECT_EQ(process(0)->byte_order, 255);
    EXPECT_EQ(process(1)->byte_order, 1);
    EXPECT_EQ(process(0)->status->status, StatHalted);
    EXPECT_EQ(process(1)->status->status, StatRunning);
    EXPECT_EQ(process(2)->status->status, StatHalted);
    EXPECT_EQ(process(0)->pic_reg, -1);
    EXPECT_EQ(process(2)->pic_reg, 15);
    // Every core, usable or not, has its breakpoint table for its pid.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_NE(process(i)->swbp_table, nullptr);
        EXPECT_EQ(process(i)->swbp_table->pid, i + 1);
        EXPECT_EQ(process(i)->swbp_table->capacity, 50u);
    }
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(core(i)->pc_32bit, 0u);
    // All cores are initialised first, the disabled one included. Only then does each core in turn
    // get its breakpoint table followed by its status change. The status calls carry the pid, one
    // more than the core number used in the other calls.
    EXPECT_EQ(env.fake.calls, (std::vector<std::string>{
                                  "init_core 0", "init_core 1", "init_core 2", "init_swbp_table 0", "status_change 1 -1",
                                  "init_swbp_table 1", "status_change 2 -1", "init_swbp_table 2",
                                  "status_change 3 -1"}));
}

TEST_F(DbServTest, InitCoresReportsTheFirstFailure) {
    // Each case breaks one step and leaves the others working: initialising core 1, its target id,
    // or the breakpoint table of core 0. The step's own error is returned, and a missing id gives
    // dberr_failure.
    struct Case {
        int line;
        dberr init_answer;  // of core 1
        uint32_t cpu_type;  // of core 1
        dberr swbp_answer;  // of core 0
        dberr expected;
        const char* message;
    } cases[] = {
        {__LINE__, dberr_not_supported, 0x1800, dberr_none, dberr_not_supported,
         "Core 1 (second) initialization failed with dberr_not_supported.\n"},
        {__LINE__, dberr_none, 0, dberr_none, dberr_failure, "No target ID specified for core!\n"},
        {__LINE__, dberr_none, 0x1800, dberr_bad_reg_group, dberr_bad_reg_group,
         "Could not initialize software breakpoints!  Aborting.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh ports and a fresh server for each case, since a failed init_cores leaves cores and
        // messages behind. The ports come first so that they outlive the server.
        ScopedPorts local;
        FakeServer s;
        uint32_t pid = 0;
        ASSERT_EQ(AddCore(&s, "first", &pid), dberr_none);
        ASSERT_EQ(AddCore(&s, "second", &pid), dberr_none);
        auto* second = static_cast<FakeCpu*>(s.core_list->next);
        second->init_answer = c.init_answer;
        second->process->cpu_type = c.cpu_type;
        static_cast<FakeCpu*>(s.core_list)->swbp_answer = c.swbp_answer;
        EXPECT_EQ(s.init_cores(), c.expected);
        EXPECT_STREQ(GetServerMessages(), c.message);
        // A cpu type of 0 costs the second core its process record. The core stays in the list, so
        // the disconnect below has to cope with the null pointer, and it still frees the first
        // core's record.
        if (c.cpu_type == 0) {
            // The record is gone and nothing reaches it afterwards.
            EXPECT_EQ(second->process, nullptr);
            EXPECT_EQ(ProcessCount(), 1u);
            EXPECT_EQ(FindProcessByCoreIndex(2), nullptr);
            EXPECT_EQ(s.disconnect(), dberr_none);
            EXPECT_EQ(ProcessCount(), 0u);
        }
    }
}

TEST_F(DbServTest, InitCoresWithoutCoresFails) {
    EXPECT_EQ(server.init_cores(), dberr_failure);
    EXPECT_STREQ(GetServerMessages(), "Core list is NULL.  Aborting\n");
}

TEST_F(DbServTest, DisconnectCleansUpInOrderAndStopsAtTheFirstFailure) {
    addCores({"a", "b", "c"});
    // The number 4 is what disconnect hands back as dberr_reg_writeonly: the core's answer is
    // passed on unchanged.
    core(1)->cleanup_answer = 4;
    env.fake.calls.clear();
    EXPECT_EQ(server.disconnect(), dberr_reg_writeonly);
    EXPECT_EQ(env.fake.calls, (std::vector<std::string>{"cleanup_after_stop 0", "cleanup_after_stop 1"}));
    // The record of core 1 is gone although its clean-up failed. Core 2 was not reached and keeps
    // its own.
    EXPECT_EQ(process(0), nullptr);
    EXPECT_EQ(FindProcessByCoreIndex(1), nullptr);
    EXPECT_NE(process(2), nullptr);
}

TEST_F(DbServTest, ServerConfigurationItemsAndTheirEffects) {
    ASSERT_EQ(server.declare_options(0, nullptr, nullptr), dberr_none);
    dbconfig_item* log = server.find_config_item("log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->kind, DBCONFIG_ON_OFF);
    EXPECT_STREQ(log->default_text, "off");
    EXPECT_EQ(log->first_attribute, 3);
    // Item names are matched without regard to case, unlike the named items tested further down.
    EXPECT_EQ(server.find_config_item("setup SCRIPT")->default_text, nullptr);
    EXPECT_STREQ(server.find_config_item("attach")->default_text, "no");

    TempDir dir;
    // The log is opened as "db.log" relative to the current directory, so the test moves into the
    // temporary one. Declared after it, this object is destroyed first and leaves the directory
    // before that is removed.
    ScopedChdir into(dir.path().c_str(), false);
    dbconfig_item_add_value(server.find_config_item("Setup script"), "setup.scr");
    // Values are stored as text, so an on/off item is switched on with "1".
    dbconfig_item_add_value(log, "1");
    dbconfig_item_add_value(server.find_config_item("attach"), "1");
    EXPECT_EQ(server.read_config(), dberr_none);
    EXPECT_EQ(server.attach_mode, 1u);
    EXPECT_STREQ(GetSetupScript(), "setup.scr");
    EXPECT_NE(server.log_file, nullptr);
    EXPECT_EQ(server.log_categories, DBLOG_ALL);
    // An empty text means that the file exists with nothing in it; a file that does not exist
    // reads as "<missing>".
    EXPECT_EQ(TempDir::read(dir.at("db.log")), "");

    // Overwrites the first character of the stored text, turning "1" into "0". Applying the
    // configuration again must then close the log and clear the categories.
    log->values[0][0] = '0';
    EXPECT_EQ(server.apply_config(), dberr_none);
    EXPECT_EQ(server.log_file, nullptr);
    EXPECT_EQ(server.log_categories, 0u);
}

TEST_F(DbServTest, DebugLogLinesNameTheGivenCategories) {
    TempDir dir;
    std::string path = dir.at("debug.log");
    ASSERT_EQ(DbLogOpen(&server, path.c_str()), dberr_none);
    // A second open keeps the first file.
    ASSERT_EQ(DbLogOpen(&server, dir.at("other.log").c_str()), dberr_none);
    server.log_categories = DBLOG_CPU;
    // One shared category is enough: only CPU is enabled, yet the line is written and its prefix
    // names both categories given, not just the enabled one.
    DbLog(&server, DBLOG_DBMAIN | DBLOG_CPU, "read %d bytes\n", 4);
    DbLog(&server, DBLOG_KORVA, "not written\n");
    server.log_categories = DBLOG_ALL;
    // The bit 0x40 adds no name to the prefix, which reads KORVA|PROBE.
    DbLog(&server, DBLOG_KORVA | DBLOG_PROBE | 0x40, "all\n");
    DbLogClose(&server);
    DbLog(&server, DBLOG_CPU, "closed\n");

    std::string text = TempDir::read(path);
    // The bracketed number varies between runs and may be negative, so a pattern is matched. It
    // covers the whole text, which also proves that the filtered line and the one after closing
    // are absent.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\[-?[0-9]+\\] \\(DBMAIN\\|CPU\\) read 4 bytes\n"
                                                  "\\[-?[0-9]+\\] \\(KORVA\\|PROBE\\) all\n")))
        << text;
    EXPECT_EQ(TempDir::read(dir.at("other.log")), "<missing>");
    EXPECT_EQ(DbLogOpen(&server, dir.at("no/such/dir/db.log").c_str()), dberr_could_not_open_file);
    EXPECT_EQ(server.log_categories, 0u);
}

TEST_F(DbServTest, NamedItemsMatchTheirNameExactly) {
    EXPECT_EQ(server.find_named_item("shared"), nullptr);
    ASSERT_EQ(server.add_named_item("shared", 0x1000, '@'), dberr_none);
    // Differs from the first name in one capital letter and becomes an item of its own.
    ASSERT_EQ(server.add_named_item("Shared", 0x20, ' '), dberr_none);
    dbnamed_item* item = server.find_named_item("shared");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->size, 0x1000u);
    EXPECT_EQ(item->space, '@');
    // A new item already has its region list, which is present but empty.
    ASSERT_NE(item->regions, nullptr);
    EXPECT_EQ(item->regions->count, 0);
    EXPECT_EQ(server.find_named_item("Shared")->size, 0x20u);
    EXPECT_EQ(server.find_named_item("SHARED"), nullptr);
    EXPECT_EQ(server.free_named_items(), dberr_none);
    EXPECT_EQ(server.named_items, nullptr);
}

TEST_F(DbServTest, BaseAnswersAndScriptLines) {
    TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
    // The qualified name calls the base class's own version, bypassing any override in FakeServer.
    EXPECT_EQ(server.dbserv::add_server_properties(&entity), dberr_not_supported);
    EXPECT_EQ(server.dbserv::add_run_control_properties(&entity), dberr_none);
    // One core and no "synccores": only the supervisor item.
    EXPECT_EQ(entity.getItemCount(), 1u);
    // Starts as true so that the false checked below must have come from the entity.
    bool supervisor = true;
    EXPECT_TRUE(entity.getBoolItem("RMT_HWBPIsForSupervisor", &supervisor, true, true));
    EXPECT_FALSE(supervisor);
    EXPECT_EQ(server.dbserv::run_standalone(0, nullptr, nullptr, nullptr), dberr_not_supported);
    char cpu_word[] = "-cpu";
    char* cpu_words[] = {cpu_word, nullptr};
    int cpu_index = 0;
    EXPECT_EQ(server.handle_cpu_option(cpu_words, cpu_index), dberr_unimplemented);
    // An option that is not handled leaves the index where it was, so the caller still stands on
    // the same word.
    EXPECT_EQ(cpu_index, 0);
    EXPECT_EQ(server.process_status_changes(false, false, {}), dbreq_result::success);
    EXPECT_EQ(server.zeropic, -1);
    EXPECT_EQ(server.default_byte_order, -1);
    EXPECT_EQ(server.host_byte_order, DB_LITTLE_ENDIAN);
    server.begin_setup_script(TCS_ID_INVALID);
    EXPECT_TRUE(server.busy);
    server.clear_busy();
    EXPECT_FALSE(server.busy);

}

TEST_F(DbServTest, CoherentStatusTurnsTheStatusPollerOff) {
    server.enable_coherent_status();
    EXPECT_TRUE(server.coherent_probe_status);
    EXPECT_TRUE(env.fake.called("set_poller_enabled off"));
    // Without a poller the call ends the process with exit code 1. EXPECT_EXIT runs it in a child
    // process, so the test program survives, and matches the message against the child's error
    // output.
    env.fake.have_poller = false;
    EXPECT_EXIT(server.enable_coherent_status(), ::testing::ExitedWithCode(1),
                "No CSPoller when coherent probe status enabled!");
}

}  // namespace
