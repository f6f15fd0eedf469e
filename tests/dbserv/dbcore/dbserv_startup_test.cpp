// Start-up in direct and service mode, its early ends, shutdown, and the
// server's initialisation when the front end connects.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"
#include "fake_neighbours.h"
#include "shared/gen_memory.h"
#include "shared/indarg.h"
#include "shared/genout.h"

namespace {

// What the next server made by make_server gets.
std::function<void(FakeServer*)> g_configure;
// make_server takes no arguments, so the fixture passes it the call list and the settings through
// this pointer and g_configure.
FakeNeighbours* g_fake = nullptr;

// The caller takes ownership, and dbserv_main deletes the server before it returns. The server
// writes to the same list as the neighbours, so a test can compare the order of calls across both.
// The journal is set before g_configure runs, so a test's configuration gets a server that already
// records.
dbserv* make_server() {
    auto* server = new FakeServer;
    server->journal = &g_fake->calls;
    if (g_configure) g_configure(server);
    return server;
}

class StartupTest : public ::testing::Test {
protected:
    // Script commands and checked ranges are global, so what an earlier test left is cleared
    // before this one looks at them. g_fake has to be set before run, since make_server
    // dereferences it.
    StartupTest() {
        g_fake = &env.fake;
        ResetScriptGlue();
        FreeCheckedRangeList();
    }
    ~StartupTest() override {
        ResetScriptGlue();
        FreeCheckedRangeList();
        // Start-up points the library's message hooks at the server's
        // printer.
        gen_message_hook = saved_message_;
        // Put back together with the hook above, because both still point at the server's printer
        // after dbserv_main has returned.
        gen_assert_message_hook = saved_assert_;
        // The stored function may refer to locals of the test body, which are gone by now.
        g_configure = nullptr;
        g_fake = nullptr;
        // Null after a normal run. When it is not, env still exists during this body, so the
        // server can write its last entries to the journal.
        delete g_dbserv;
        g_dbserv = nullptr;
        g_host_link = nullptr;
        // The kept words point into a CommandLine of the test body, which has already been
        // destroyed.
        g_kept_argc = 0;
        g_kept_argv = nullptr;
    }
    // Takes the line by reference, so the words stay with the test and outlive the call; start-up
    // keeps pointers to them.
    int run(CommandLine& line) { return dbserv_main(line.argc(), line.argv(), make_server); }

    // The registration steps every start-up makes before the host link.
    static std::vector<std::string> registrations() {
        return {"register_run_control_commands", "install_request_hooks", "declare_options"};
    }
    static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    ScopedNeighbours env;

private:
    // Default initialisers run before the constructor body and before any start-up, so these hold
    // the hooks as they were before the test.
    gen_message_fn saved_message_ = gen_message_hook;
    gen_message_fn saved_assert_ = gen_assert_message_hook;
};

// Pins the tables that start-up registers: the position of three options, and the full order of
// the commands and of those marked direct.
TEST_F(StartupTest, TheRegisteredNamesAndTexts) {
    EXPECT_STREQ(dbserv_further_options[0].name, "cpu");
    EXPECT_STREQ(dbserv_further_options[24].name, "X24944");
    EXPECT_STREQ(dbserv_further_options[35].name, "use_host_clock_for_timing");
    std::vector<std::string> names;
    std::vector<std::string> direct;
    for (const ScriptCommandRow& c : dbserv_server_commands) {
        SCOPED_TRACE(c.name);
        names.push_back(c.name);
        if (c.direct) direct.push_back(c.name);
        // A command may be simple, direct or neither, but not both.
        EXPECT_FALSE(c.simple && c.direct);
        std::string usage = c.description;
        // rfind with position 0 can match only at the very start, so this tests for a prefix. One
        // command is exempt because its usage text does not begin with its name.
        EXPECT_TRUE(usage.rfind(c.name, 0) == 0 || std::string(c.name) == "just_did_rom_to_ram_copy");
        EXPECT_EQ(usage.back(), '\n');
        EXPECT_EQ(std::string(c.details).back(), '\n');
    }
    EXPECT_EQ(names, (std::vector<std::string>{"reg", "reggrp", "rst", "blockfill", "log", "memtest", "syscalls",
                                               "bpstep", "stepint", "download_alignment", "corelist", "core",
                                               "just_did_rom_to_ram_copy", "quiet", "zeropic"}));
    EXPECT_EQ(direct, (std::vector<std::string>{"reg", "reggrp", "quiet", "zeropic"}));
    EXPECT_STREQ(dbserv_server_commands[4].details, "Controls debugging logging. Default log filename is db.log.\n");
    EXPECT_STREQ(dbserv_server_commands[13].details,
                 "Turns suppression of script command output on or off, or run a command\nwith suppressed output.\n");
}

TEST_F(StartupTest, StartUpRegistersTheServerCommandsTheCheckedRangesAndLoadlist) {
    CommandLine line{"dbserv", "host", "4711"};
    // The names must be absent first, or finding them afterwards would not show that start-up
    // registered them.
    for (const char* name : {"log", "loadlist", "setrange", "zeropic"}) EXPECT_FALSE(ScriptCommandExists(name)) << name;
    EXPECT_EQ(run(line), 0);
    // Missing names are collected and compared once, so that a failure lists all of them.
    std::vector<std::string> missing;
    for (const ScriptCommandRow& c : dbserv_server_commands) {
        if (!ScriptCommandExists(c.name)) missing.push_back(c.name);
    }
    for (const char* name : {"loadlist", "setrange", "delrange", "delrangeall", "listrange", "checkrange"}) {
        if (!ScriptCommandExists(name)) missing.push_back(name);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    // Through the script language, as the front end types it.
    EXPECT_EQ(ExecuteScriptLine("loadlist -off .bss", nullptr), DBS_OK);
    // Fatal on failure, because the next line dereferences the entry. "-off" creates the entry
    // with its on field at 0.
    ASSERT_NE(FindLoadListEntry(".bss"), nullptr);
    EXPECT_EQ(FindLoadListEntry(".bss")->on, 0);
    // The fixture does not clear the load list, so the test removes its own entry.
    FreeLoadList();
}

TEST_F(StartupTest, ShutdownFreesTheCheckedRanges) {
    CommandLine line{"dbserv", "host", "4711"};
    // Starts at -1, a value the callback does not store here, so a callback that was not called
    // cannot pass for an empty list.
    int32_t ranges_while_running = -1;
    // Called while the host link is running, after start-up and before shutdown, which is the only
    // time at which a range can be added and then be freed by shutdown.
    env.fake.during_run = [&] {
        AddCheckedRange(0x2000, 0x10);
        ranges_while_running = HaveCheckedRanges();
    };
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(ranges_while_running, 1);
    EXPECT_EQ(HaveCheckedRanges(), 0);
}

// Host and port are taken from the front of the line and the other words are kept. They are parsed
// only when the front end connects, which the callback plays by calling InitServerOnConnect. The
// full call list is compared, so an added, missing or moved step fails the test.
TEST_F(StartupTest, DirectModeRunsTheLinkToHostAndPortThenShutsDownInOrder) {
    CommandLine line{"/opt/bin/dbserv", "frontend", "4711", "-Zwinargparsing", "model:10000"};
    // Two names give two cores, which the call list below shows as core 0 and core 1.
    g_configure = [](FakeServer* s) { s->cpu_names = {"ARM_Cortex-A53", "ARM_Cortex-A57"}; };
    TCS_ENTITY_ARRAY connection;
    int32_t init_answer = -1;
    std::string connection_string;
    env.fake.during_run = [&] {
        EXPECT_NE(g_dbserv, nullptr);
        init_answer = InitServerOnConnect(connection);
        // The string is copied inside the callback, because the server is deleted before run
        // returns. The fallback keeps null away from std::string.
        connection_string = g_dbserv->connection_string ? g_dbserv->connection_string : "(none)";
        // -Zwinargparsing switched the general splitter's Windows rules off.
        EXPECT_EQ(indarg_windows_rules, 0);
        // Marks the end of initialisation in the list; what follows it belongs to shutdown.
        env.fake.calls.push_back("connected");
    };

    // Set to 0 first, so that the 1 found after the run must come from start-up.
    DBPSet32BitCounts(0);
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(init_answer, 0);
    EXPECT_EQ(connection_string, "model:10000");
    // Profile files carry 32-bit counts unless an option says otherwise.
    EXPECT_EQ(DBPGet32BitCounts(), 1);
    // Both cores are initialised before the first breakpoint table is set up; then each core gets
    // its table followed by its status notification. At the end, tracing stops first, the cores
    // are cleaned up while the server still exists, and the server and then its cores are deleted.
    auto tail = std::vector<std::string>{
        "create_direct_host_link frontend 4711", "clear_poll_core0", "host_is_numeric", "startup_global_proxy",
        "run_host_link poll",
        "init_core 0", "init_core 1", "init_swbp_table 0",
        "frc_notify_status_change 0 1", "init_swbp_table 1", "frc_notify_status_change 1 1",
        "install_target_information_hook", "connected", "trace_shutdown",
        "cleanup_after_stop 0", "cleanup_after_stop 1", "server deleted",
        "core 0 deleted", "core 1 deleted"};
    EXPECT_EQ(env.fake.calls, concat(registrations(), tail));
    EXPECT_EQ(g_dbserv, nullptr);
    EXPECT_EQ(g_host_link, nullptr);
    EXPECT_EQ(ProcessCount(), 0u);
}

TEST_F(StartupTest, StartUpFillsTheOptionAndSwitchRegistries) {
    CommandLine line{"dbserv", "host", "4711"};
    EXPECT_EQ(run(line), 0);
    // "x24944" is found although the table spells it X24944, so the case of a name does not
    // matter.
    for (const char* name : {"val", "korvaval", "noload", "setup", "d", "cpu", "x24944", "use_host_clock_for_timing"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(FindOption(name), nullptr);
    }
    // A switch's name leads to its number, and its state is asked for by that number. Start-up
    // leaves 70 on and 71 off.
    EXPECT_EQ(LookupSwitch("SyncResume"), 70);
    EXPECT_EQ(LookupSwitch("1792A"), 71);
    EXPECT_TRUE(DebugSwitchOn(70));
    EXPECT_FALSE(DebugSwitchOn(71));
}

// Program, host and port are words 0 to 2, so the rest begins at index 3. The proxy may remove
// words from there before they are kept: with "-sr_x a" and one word consumed, only "a" is left,
// and with "-sr_x" alone nothing is.
TEST_F(StartupTest, DirectModeKeepsOnlyTheWordsAfterHostAndPort) {
    struct Case {
        int line;
        CommandLine words;
        int proxy_consumes;  // words after host and port
        std::vector<std::string> kept;
    } cases[] = {
        {__LINE__, {"dbserv", "host", "1"}, 0, {}},
        {__LINE__, {"dbserv", "host", "1", "a", "b"}, 0, {"a", "b"}},
        {__LINE__, {"dbserv", "host", "1", "-sr_x", "a"}, 1, {"a"}},
        {__LINE__, {"dbserv", "host", "1", "-sr_x"}, 1, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        env.fake.proxy_consumes = c.proxy_consumes;
        env.fake.proxy_first_word = 3;
        std::vector<std::string> kept;
        // Copies the words during the run, while the kept pointers are in use. A count of 0 gives
        // an empty range and so an empty vector.
        env.fake.during_run = [&] { kept.assign(g_kept_argv, g_kept_argv + g_kept_argc); };
        EXPECT_EQ(run(c.words), 0);
        EXPECT_EQ(kept, c.kept);
    }
}

// No host or port is given here. The proxy consumes "-connect_servicerouter router:1", which
// leaves "conn" as the one kept word. Nothing connects in this run, so no cores appear in the
// list, and the service factory is released before the server is deleted.
TEST_F(StartupTest, ServiceModeWaitsForTheFrontEndThroughTheRouter) {
    CommandLine line{"/opt/bin/dbserv", "-connect_servicerouter", "router:1", "conn"};
    env.fake.router_option = true;
    env.fake.proxy_consumes = 2;
    std::vector<std::string> kept;
    env.fake.during_run = [&] { kept.assign(g_kept_argv, g_kept_argv + g_kept_argc); };

    EXPECT_EQ(run(line), 0);
    // The line is already reduced to "conn" when the service link is set up, not merely by the
    // time the link runs.
    EXPECT_EQ(env.fake.kept_argc_at_setup, 1);
    EXPECT_EQ(kept, (std::vector<std::string>{"conn"}));
    auto tail = std::vector<std::string>{"create_service_host_link", "clear_poll_core0", "parse_db_servicename",
                                         "make_service_factory /opt/bin/dbserv", "startup_global_proxy",
                                         "setup_service_link", "run_host_link poll", "trace_shutdown",
                                         "release_service_factory", "server deleted"};
    EXPECT_EQ(env.fake.calls, concat(registrations(), tail));
}

// Runs the program on words with the fake as set up by prepare.
void run_to_end(FakeNeighbours& fake, std::initializer_list<std::string> words,
                const std::function<void(FakeNeighbours&)>& prepare) {
    // EXPECT_EXIT compares its pattern with stderr only, so stdout is sent there too and a message
    // is found on either stream.
    SendStdoutToStderr();
    CommandLine line(words);
    prepare(fake);
    dbserv_main(line.argc(), line.argv(), make_server);
}

TEST_F(StartupTest, FailuresToReachTheFrontEndEndTheProgram) {
    auto router_fails = [](FakeNeighbours& f) {
        f.router_option = true;
        f.service_link_fails = true;
    };
    auto numeric = [](FakeNeighbours& f) { f.numeric_host = true; };
    auto nothing = [](FakeNeighbours&) {};
    EXPECT_EXIT(run_to_end(env.fake, {"dbserv", "-connect_servicerouter", "router:1"}, router_fails),
                ::testing::ExitedWithCode(1), "Could not connect to KORVA");
    EXPECT_EXIT(run_to_end(env.fake, {"dbserv", "1234", "4711"}, numeric), ::testing::ExitedWithCode(1),
                "Invalid hostname");
    EXPECT_EXIT(run_to_end(env.fake, {"-oldstyle", "host", "4711"}, nothing), ::testing::ExitedWithCode(1),
                "Old server protocol no longer supported\\.");
}

// A host without a port makes dbserv_main return 1 instead of exiting. The usage line repeats the
// program word exactly as given, and the server, which exists by then, is still deleted.
TEST_F(StartupTest, TooFewWordsPrintTheUsage) {
    CommandLine line{"/opt/bin/dbserv", "host"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(line), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Usage: /opt/bin/dbserv host port\n");
    EXPECT_FALSE(env.fake.called("create_direct_host_link host 0"));
    EXPECT_TRUE(env.fake.called("server deleted"));
}

// Refuses the one allocation of ten 16-byte entries: the core stack's.
void* refuse_core_stack(uint64_t count, uint64_t size) {
    // Recognised by count and size alone; other requests go to gen_calloc. If the dimensions of
    // the stack change, this condition must change with them, or the allocation succeeds and its
    // row fails.
    if (count == 10 && size == 16) return nullptr;
    return gen_calloc(count, size);
}

// Start-up gives up with 1 when the declaration fails or the core stack cannot be allocated. After
// that the standalone answer decides: 0 ends the program successfully without a link,
// dberr_bad_arg and dberr_not_supported go on to the host link, and the other two errors end it
// with 1.
TEST_F(StartupTest, EarlyEndsOfStartUp) {
    struct Case {
        int line;
        int32_t declare_answer;
        bool core_stack;
        int32_t standalone_answer;
        int exit_code;
        bool link_runs;
    } cases[] = {
        {__LINE__, 1, true, dberr_not_supported, 1, false},
        {__LINE__, 0, false, dberr_not_supported, 1, false},
        {__LINE__, 0, true, 0, 0, false},
        {__LINE__, 0, true, dberr_failure, 1, false},
        {__LINE__, 0, true, dberr_target_not_stopped, 1, false},
        {__LINE__, 0, true, dberr_bad_arg, 0, true},
        {__LINE__, 0, true, dberr_not_supported, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The rows share one fake, so calls from the previous row would otherwise satisfy the
        // checks below.
        env.fake.calls.clear();
        gen_calloc_fn saved_calloc = gen_calloc_hook;
        if (!c.core_stack) gen_calloc_hook = refuse_core_stack;
        // Captures the row by reference, which holds because the server is made within the same
        // iteration.
        g_configure = [&](FakeServer* s) {
            s->declare_answer = c.declare_answer;
            s->standalone_answer = c.standalone_answer;
        };
        CommandLine line{"dbserv", "host", "4711"};
        EXPECT_EQ(run(line), c.exit_code);
        // Restored right after the run, so the refusal cannot reach the next row or the checks.
        gen_calloc_hook = saved_calloc;
        EXPECT_EQ(env.fake.called("run_host_link poll"), c.link_runs);
        // The link is not even created when start-up ends early, so the front end sees no
        // connection attempt.
        EXPECT_EQ(env.fake.called("create_direct_host_link host 4711"), c.link_runs);
        EXPECT_TRUE(env.fake.called("server deleted"));
        EXPECT_EQ(g_dbserv, nullptr);
    }
}

TEST_F(StartupTest, BothLibraryMessageHooksGoToTheServersPrinter) {
    CommandLine line{"dbserv", "host", "4711"};
    EXPECT_EQ(run(line), 0);
    // The hooks stay in place after the run has ended, which is why the fixture saves and restores
    // them.
    EXPECT_EQ(gen_message_hook, &dbserv_print_severity);
    EXPECT_EQ(gen_assert_message_hook, &dbserv_print_severity);
}

// Connection time with a server made by the test.
class ConnectTest : public ::testing::Test {
protected:
    // Does by hand what InitServerOnConnect expects from start-up: a current server, a host link,
    // registered options and kept words, here none.
    ConnectTest() {
        server = new FakeServer;
        server->journal = &env.fake.calls;
        server->cpu_names = {"ARM_Cortex-A53", "ARM_Cortex-R5"};
        g_dbserv = server;
        // Only the pointer being non-null matters to these tests: without a link no status sender
        // is installed.
        g_host_link = reinterpret_cast<TCS_HostLink*>(&link_token);
        RegisterServerOptions();
        RegisterFurtherServerOptions();
        ResetScriptGlue();
        keep({});
    }
    ~ConnectTest() override {
        ResetScriptGlue();
        // Deletes through the global and not through server, because a test may have replaced the
        // server and deleted the first one.
        delete g_dbserv;
        g_dbserv = nullptr;
        g_host_link = nullptr;
        g_kept_argv = nullptr;
    }

    // The words that the connection parses.
    void keep(std::initializer_list<std::string> words) {
        // Replacing the line destroys the previous words, so both globals are pointed at the new
        // ones straight away.
        kept = std::make_unique<CommandLine>(words);
        g_kept_argc = kept->argc();
        g_kept_argv = kept->argv();
    }

    ScopedNeighbours env;
    char link_token = 0;
    // Owned through g_dbserv, which the destructor deletes; this is just the typed view of it.
    FakeServer* server;
    std::unique_ptr<CommandLine> kept;
    TCS_ENTITY_ARRAY connection;
};

// A connection string is optional. Initialisation turns the unset zeropic of -1 into 1, and
// run_time_start stays 0 because the host clock was not asked for.
TEST_F(ConnectTest, NoKeptWordsStillConnectsAndInitialises) {
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_EQ(server->connection_string, nullptr);
    EXPECT_TRUE(server->initialised);
    EXPECT_EQ(server->zeropic, 1);
    EXPECT_EQ(server->run_time_start, 0u);
    EXPECT_EQ(server->core_count, 2u);
    EXPECT_EQ(CountUsableCoresOfServer(), 2u);
    EXPECT_EQ(FirstUsableCore(), server->core_list);
    EXPECT_EQ(GetScriptPid(), 1u);
    EXPECT_TRUE(env.fake.called("install_target_information_hook"));
    EXPECT_FALSE(env.fake.called("install_status_sender"));
    // winargparsing is on by default.
    EXPECT_EQ(indarg_windows_rules, 1);
}

TEST_F(ConnectTest, TheConnectionStringIsKeptAndReplacedOnTheNextRequest) {
    keep({"first:1"});
    // With no names there are no cores, and the connect answer of 5 ends each call. The string is
    // stored all the same, so it is set before that answer is acted on.
    server->cpu_names.clear();
    server->connect_answer = 5;
    EXPECT_EQ(InitServerOnConnect(connection), 5);
    EXPECT_STREQ(server->connection_string, "first:1");
    keep({"-little", "second:2"});
    EXPECT_EQ(InitServerOnConnect(connection), 5);
    EXPECT_STREQ(server->connection_string, "second:2");
    // A copy: the server's text outlives the words.
    EXPECT_NE(server->connection_string, g_kept_argv[1]);
}

// Each word that is not an option counts as a connection type, so a second one is an error even
// when it equals the first. The parse comes before the connection, so no string is stored and none
// of the two configured cores is created.
TEST_F(ConnectTest, ACommandLineErrorBecomesTheConnectionErrorText) {
    keep({"model:1", "model:1"});
    EXPECT_EQ(InitServerOnConnect(connection), 1);
    EXPECT_STREQ(GetServerMessages(),
                 (std::string(gen_progname()) + ": Multiple connection types specified! Aborting...").c_str());
    EXPECT_EQ(server->connection_string, nullptr);
    EXPECT_EQ(server->core_list, nullptr);
    EXPECT_FALSE(server->initialised);
}

TEST_F(ConnectTest, SwitchesDecideStatusSenderAndArgumentRules) {
    keep({"-Xasync_status"});
    // One debugger is already connected, which is the 1 in the "refresh_entities 1" expected
    // below.
    connection.append(TCS_ENTITY(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false));
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_EQ(env.fake.callsStartingWith("install_status_sender").size(), 1u);
    EXPECT_TRUE(env.fake.called("refresh_entities 1"));
    EXPECT_EQ(indarg_windows_rules, 1);

    // Without a host link there is no status sender to install.
    ScopedNeighbours local;
    // The kept words still contain "-Xasync_status", so the missing link is the only reason for
    // not installing the sender. The inner neighbours record their own calls, apart from those of
    // the first half.
    FakeServer other;
    other.cpu_names = {"a"};
    g_dbserv = &other;
    g_host_link = nullptr;
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_FALSE(local.fake.called("install_status_sender"));
    // other lives on the stack, so the global must point back at the heap server before the
    // destructor deletes it.
    g_dbserv = server;
}

// The steps run in the order of the rows: connecting, initialising the cores, and then finding a
// usable one. An error code is passed on unchanged, while a server whose cores are all disabled
// answers 1.
TEST_F(ConnectTest, FailuresAnswerTheFirstFailingStep) {
    struct Case {
        int line;
        int32_t connect_answer;
        int32_t init_answer;  // of the second core
        bool all_disabled;
        int32_t expected;
    } cases[] = {
        {__LINE__, dberr_no_memory, 0, false, dberr_no_memory},
        {__LINE__, 0, dberr_not_supported, false, dberr_not_supported},
        {__LINE__, 0, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* s = new FakeServer;
        s->cpu_names = {"a", "b"};
        s->connect_answer = c.connect_answer;
        // Only "b" is given the failing answer, so the error has to come through after "a" has
        // succeeded.
        s->init_answers["b"] = c.init_answer;
        if (c.all_disabled) s->disabled_names = {"a", "b"};
        // The first pass deletes the fixture's server, and server dangles from then on until it is
        // cleared after the loop.
        delete g_dbserv;
        g_dbserv = s;
        EXPECT_EQ(InitServerOnConnect(connection), c.expected);
        EXPECT_FALSE(s->initialised);
        // Still -1, so the zeropic default is applied only once the steps that can fail have
        // passed.
        EXPECT_EQ(s->zeropic, -1);
    }
    server = nullptr;
}

TEST_F(ConnectTest, StepsCommandIsRegisteredForEveryCoreOfFamilyFour) {
    server->cpu_names = {"a", "b", "c"};
    server->disabled_names = {"c"};
    server->major_by_index = {{1, 4}, {3, 4}};
    // Unlike the commands registered at start-up, this one has to wait for the connection, when
    // the cores and their families are known.
    EXPECT_FALSE(ScriptCommandExists("steps"));
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_TRUE(ScriptCommandExists("steps"));
    EXPECT_STREQ(dbserv_steps_command.description, "steps [numsteps]\n");
}

// The counterpart to the test above: the cores keep their default family, so connecting succeeds
// without adding the command.
TEST_F(ConnectTest, NoStepsCommandWithoutACoreOfFamilyFour) {
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_FALSE(ScriptCommandExists("steps"));
}

TEST_F(ConnectTest, ServerPropertiesZeropicAndHostClock) {
    // A server without properties is not an error. Only the target information hook is left out,
    // and the connection still succeeds.
    server->server_properties_answer = dberr_not_supported;
    // An explicit 0 must survive, since only the unset value is replaced by the default of 1.
    server->zeropic = 0;
    keep({"-use_host_clock_for_timing"});
    // Read before and again after the call, so the recorded start must lie between the two
    // readings. Without the option it would be 0.
    const uint64_t before = HostClockMs();
    EXPECT_EQ(InitServerOnConnect(connection), 0);
    EXPECT_FALSE(env.fake.called("install_target_information_hook"));
    EXPECT_EQ(server->zeropic, 0);
    EXPECT_GE(server->run_time_start, before);
    EXPECT_LE(server->run_time_start, HostClockMs());
    EXPECT_TRUE(server->initialised);
}

}  // namespace
