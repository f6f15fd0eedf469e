// The server's initialisation when the front end connects, on the live
// link before it connects (no network).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/script/script_glue.h"
#include "fake_ports.h"
#include "shared/gen_init.h"
#include "shared/gen_memory.h"
#include "shared/indarg.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_init.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"

namespace {

// Connection time with a server made by the test.
class ConnectTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so env.fake.calls can already serve as the
    // server's journal. The globals end up pointing at this test's server and link, since
    // InitServerOnConnect gets only the entity array as an argument and works on the globals for
    // the rest.
    ConnectTest() {
        server = new FakeServer;
        server->journal = &env.fake.calls;
        server->cpu_names = {"ARM_Cortex-A53", "ARM_Cortex-R5"};
        g_dbserv = server;
        link = new TCS_dbmain2("localhost", 1);
        tcs_host_link = link;
        dbhook_GetTargetInformation = nullptr;
        // The error texts name the program.
        gen_init_from_path("/opt/bin/dbserv", 0, 2);
        RegisterDebugSwitches();
        RegisterServerOptions();
        RegisterFurtherServerOptions();
        ResetScriptGlue();
        keep({});
    }
    // The server is deleted through g_dbserv, not through the member, because a test may have put
    // another server there. The link is released through the member, because a test may have
    // cleared tcs_host_link.
    ~ConnectTest() override {
        ResetScriptGlue();
        delete g_dbserv;
        g_dbserv = nullptr;
        tcs_host_link = nullptr;
        link->release();
        // The words belong to kept, which is destroyed right after this body, so the global must
        // not go on pointing at them.
        g_kept_argv = nullptr;
        dbhook_GetTargetInformation = nullptr;
    }

    // The words that the connection parses.
    void keep(std::initializer_list<std::string> words) {
        // Assigning frees the previous words, so pointers taken from g_kept_argv before a second
        // call dangle. The two globals are reset at once for that reason.
        kept = std::make_unique<CommandLine>(words);
        g_kept_argc = kept->argc();
        g_kept_argv = kept->argv();
    }

    // Declared first so that it is destroyed last: the server deleted in the destructor body still
    // holds a pointer to its journal.
    ScopedPorts env;
    TCS_dbmain2* link = nullptr;
    // Not an owner. It equals g_dbserv until a test replaces the global.
    FakeServer* server;
    std::unique_ptr<CommandLine> kept;
    // The entities the front end sends. It is empty unless a test appends some.
    TCS_ENTITY_ARRAY connection;
};

TEST_F(ConnectTest, NoKeptWordsStillConnectsAndInitialises) {
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_EQ(server->connection_string, nullptr);
    EXPECT_TRUE(server->initialised);
    // A failed connection leaves this at -1, as FailuresAnswerTheFirstFailingStep checks. Success
    // turns the undecided value into 1, while a 0 set beforehand survives.
    EXPECT_EQ(server->zeropic, 1);
    // Zero because the host clock switch was not among the kept words.
    EXPECT_EQ(server->run_time_start, 0u);
    EXPECT_EQ(server->core_count, 2u);
    EXPECT_EQ(CountUsableCoresOfServer(), 2u);
    EXPECT_EQ(FirstUsableCore(), server->core_list);
    EXPECT_EQ(GetScriptPid(), 1u);
    EXPECT_EQ(dbhook_GetTargetInformation, &GetTargetInformationHook);
    EXPECT_EQ(link->getStatusSender(), nullptr);
    // winargparsing is on by default.
    EXPECT_EQ(indarg_windows_rules, 1);
}

// The connect answer is a failure, yet the string must already be stored by then. Since no attempt
// succeeds, the second request parses the words again instead of keeping the first result.
TEST_F(ConnectTest, TheConnectionStringIsKeptAndReplacedOnTheNextRequest) {
    keep({"first:1"});
    server->cpu_names.clear();
    server->connect_answer = dberr_not_supported;
    EXPECT_EQ(InitServerOnConnect(connection), dberr_not_supported);
    EXPECT_STREQ(server->connection_string, "first:1");
    // A switch comes first to show that the connection string is the first word that is no switch,
    // whatever its position.
    keep({"-little", "second:2"});
    EXPECT_EQ(InitServerOnConnect(connection), dberr_not_supported);
    EXPECT_STREQ(server->connection_string, "second:2");
    // A copy: the server's text outlives the words.
    EXPECT_NE(server->connection_string, g_kept_argv[1]);
}

// Even two identical connection words count as two types. The error stops the attempt before
// anything is taken over, so there is no string, no core list and no initialisation.
TEST_F(ConnectTest, ACommandLineErrorBecomesTheConnectionErrorText) {
    keep({"model:1", "model:1"});
    EXPECT_EQ(InitServerOnConnect(connection), dberr_failure);
    EXPECT_STREQ(GetServerMessages(),
                 (std::string(gen_progname()) + ": Multiple connection types specified! Aborting...").c_str());
    EXPECT_EQ(server->connection_string, nullptr);
    EXPECT_EQ(server->core_list, nullptr);
    EXPECT_FALSE(server->initialised);

    // The next request succeeds and carries no error text of the last one.
    keep({"model:1"});
    uint32_t result = 0;
    char* text = nullptr;
    link->msg_GetConnectionErrors(connection, &result, &text);
    // 1 is the answer for a connection that stands, 0 the one for a failure. The text pointer
    // stays null on success.
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(text, nullptr) << text;
    gen_free_hook(text);
}

TEST_F(ConnectTest, SwitchesDecideStatusSenderAndArgumentRules) {
    keep({"-Xasync_status"});
    connection.append(TCS_ENTITY(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false));
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_EQ(link->getStatusSender(), &StatusSender);
    // The one entity appended above has been taken into the link's own map.
    EXPECT_EQ(link->frontEndEntityMap()->size(), 1u);
    EXPECT_EQ(indarg_windows_rules, 1);

}

// With winargparsing switched off, the arguments of the programs loaded
// on this connection split by the plain quote rules: single quotes quote
// and a backslash escapes.
TEST_F(ConnectTest, WinargparsingOffSplitsArgumentsWithoutWindowsRules) {
    // -Z switches a named option off, as -X switches one on in the tests around this one.
    keep({"-Zwinargparsing"});
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_EQ(indarg_windows_rules, 0);
    char name[] = "prog";
    char text[] = R"('x y' a\b)";
    char** argv = nullptr;
    // Three counts the program name and two words. The quotes keep 'x y' together as "x y", and in
    // a\b the backslash only protects the b, which leaves "ab".
    ASSERT_EQ(dbserv_split_arguments(name, text, &argv), 3);
    EXPECT_STREQ(argv[1], "x y");
    EXPECT_STREQ(argv[2], "ab");
    gen_free_hook(argv);
}

// Asked again after a success, the connection takes the front end's
// entities in once more, as the first did.
TEST_F(ConnectTest, AskingAgainMergesTheFrontEndsEntitiesAgain) {
    keep({"-Xasync_status"});
    connection.append(TCS_ENTITY(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false));
    ASSERT_EQ(InitServerOnConnect(connection), dberr_none);
    // Cleared so that the check at the end can only pass if the second request installs the sender
    // again.
    link->setStatusSender(nullptr);
    TCS_ENTITY_ARRAY again;
    again.append(TCS_ENTITY(TCS_ID(2u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false));
    EXPECT_EQ(InitServerOnConnect(again), dberr_none);
    // The second request brings only id 2, so a size of 2 shows that its entity is added to that
    // of the first request rather than replacing it.
    EXPECT_EQ(link->frontEndEntityMap()->size(), 2u);
    EXPECT_EQ(link->getStatusSender(), &StatusSender);
}

TEST_F(ConnectTest, WithoutAHostLinkThereIsNoStatusSenderToInstall) {
    keep({"-Xasync_status"});
    tcs_host_link = nullptr;
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_EQ(link->getStatusSender(), nullptr);
    EXPECT_TRUE(server->initialised);
}

// Each row lets one step more succeed: the connection itself, then the set-up of core "b", then
// the search for a usable core, which finds none when both are disabled. The answer must be that
// of the step that failed, with the general dberr_failure for the last.
TEST_F(ConnectTest, FailuresAnswerTheFirstFailingStep) {
    struct Case {
        int line;
        dberr connect_answer;
        dberr init_answer;  // of the second core
        bool all_disabled;
        dberr expected;
    } cases[] = {
        {__LINE__, dberr_no_memory, dberr_none, false, dberr_no_memory},
        {__LINE__, dberr_none, dberr_not_supported, false, dberr_not_supported},
        {__LINE__, dberr_none, dberr_none, true, dberr_failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* s = new FakeServer;
        s->cpu_names = {"a", "b"};
        s->connect_answer = c.connect_answer;
        s->init_answers["b"] = c.init_answer;
        if (c.all_disabled) s->disabled_names = {"a", "b"};
        // The first pass deletes the fixture's own server and each later pass that of the row
        // before, so every row starts with a server that has no state.
        delete g_dbserv;
        g_dbserv = s;
        EXPECT_EQ(InitServerOnConnect(connection), c.expected);
        EXPECT_FALSE(s->initialised);
        EXPECT_EQ(s->zeropic, -1);
    }
    // The object was deleted in the first pass. The server of the last row stays in g_dbserv,
    // where the destructor frees it.
    server = nullptr;
}

// A front end may ask again. After a connection that succeeded the target
// and its cores stay as they are (a planted breakpoint too) and the answer
// is the first one's; each failed attempt leaves nothing for the next, which
// connects afresh.
TEST_F(ConnectTest, AskingAgainKeepsTheCoresOfASuccessAndStartsAfreshAfterAFailure) {
    // Asks through the link's message, as a front end does. The result starts at 9, which is
    // neither answer, so a handler that left it unset would be noticed. The caller frees the text.
    auto answer = [this](char** text) {
        uint32_t result = 9;
        *text = nullptr;
        link->msg_GetConnectionErrors(connection, &result, text);
        return result;
    };
    // Two attempts fail at the second core's set-up, the third succeeds.
    server->init_answers["ARM_Cortex-R5"] = dberr_not_supported;
    char* text = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(answer(&text), 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find("initialization failed"), std::string::npos) << text;
        gen_free_hook(text);
        EXPECT_FALSE(server->initialised);
        // Cores left over from a failed attempt would add up, giving 4 after the second one.
        EXPECT_EQ(server->core_count, 2u);
    }
    server->init_answers.clear();
    EXPECT_EQ(answer(&text), 1u);
    EXPECT_EQ(text, nullptr) << text;
    gen_free_hook(text);
    ASSERT_EQ(server->core_count, 2u);
    // Kept to compare identity later: an equal count alone would not show that the cores were not
    // made anew.
    dbcpu* first = server->core_list;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(first->process->pid, 1u);
    EXPECT_EQ(first->next->process->pid, 2u);
    PrepareBreakpointCore(first);
    ASSERT_EQ(InstallSoftwareBreakpoint(first, 0, 0x1000, nullptr, 0), dbreq_result::success);

    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        EXPECT_EQ(answer(&text), 1u);
        EXPECT_EQ(text, nullptr) << text;
        gen_free_hook(text);
        EXPECT_EQ(server->core_count, 2u);
        EXPECT_EQ(server->core_list, first);
        EXPECT_EQ(first->next->next, nullptr);
        dbswbp_entry* entry = nullptr;
        // The breakpoint is looked up on the old core object. Finding it with a reference left
        // shows that asking again neither cleared nor removed it.
        ASSERT_EQ(first->swbp_find(first->default_code_space(), 0x1000, &entry), dberr_none);
        ASSERT_NE(entry, nullptr);
        EXPECT_GT(entry->refcount, 0);
    }
}

// The command is looked up before and after, so the connection must be what registers it. The
// fixture resets the script glue on both sides of a test, which keeps the command from leaking
// into the next one.
TEST_F(ConnectTest, StepsCommandIsRegisteredForEveryCoreOfFamilyFour) {
    server->cpu_names = {"a", "b", "c"};
    server->disabled_names = {"c"};
    server->major_by_index = {{1, 4}, {3, 4}};
    EXPECT_FALSE(ScriptCommandExists("steps"));
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_TRUE(ScriptCommandExists("steps"));
    EXPECT_STREQ(dbserv_steps_command.description, "steps [numsteps]\n");
}

TEST_F(ConnectTest, NoStepsCommandWithoutACoreOfFamilyFour) {
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_FALSE(ScriptCommandExists("steps"));
}

TEST_F(ConnectTest, ServerPropertiesZeropicAndHostClock) {
    // A server that cannot tell its properties still connects; only the target information hook
    // stays uninstalled.
    server->server_properties_answer = dberr_not_supported;
    server->zeropic = 0;
    keep({"-use_host_clock_for_timing"});
    // The exact start time cannot be known, so it is bracketed by one reading before the
    // connection and one after it.
    const uint64_t before = HostClockMs();
    EXPECT_EQ(InitServerOnConnect(connection), dberr_none);
    EXPECT_EQ(dbhook_GetTargetInformation, nullptr);
    EXPECT_EQ(server->zeropic, 0);
    EXPECT_GE(server->run_time_start, before);
    EXPECT_LE(server->run_time_start, HostClockMs());
    EXPECT_TRUE(server->initialised);
}

}  // namespace
