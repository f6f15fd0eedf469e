// The program's start-up, main loop and shutdown: early ends, the words it
// keeps, and a direct-mode run against fe-sim on loopback that connects,
// initialises the server and quits. Every wait is bounded by fe-sim's
// limits and the link's shortened waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"
#include "dbserv_program.h"
#include "fake_ports.h"
#include "fe_fixture.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_init.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// What the next server made by make_server gets, and what it recorded.
std::function<void(FakeServer*)> g_configure;
std::vector<std::string> g_journal;

// Makes the server in place of make_server when set.
dbserv* (*make_server_hook)() = nullptr;

dbserv* make_server() {
    if (make_server_hook) return make_server_hook();
    auto* server = new FakeServer;
    server->journal = &g_journal;
    if (g_configure) g_configure(server);
    return server;
}

bool journaled(const std::string& entry) {
    for (const std::string& e : g_journal) {
        if (e == entry) return true;
    }
    return false;
}

class ProgramTest : public FrontEndFixture {
protected:
    ProgramTest() {
        ResetScriptGlue();
        FreeCheckedRangeList();
        g_journal.clear();
        tcs_host_link_negotiate_ms = 5000;
        tcs_host_link_wait_ms = 5000;
    }
    ~ProgramTest() override {
        stopFrontEnd();
        ResetScriptGlue();
        FreeCheckedRangeList();
        // Start-up points the library's message hooks at the server's
        // printer and installs the program's ports and hooks.
        gen_message_hook = saved_message_;
        gen_assert_message_hook = saved_assert_;
        InstallRefusingPorts();
        tcs_check_status_request = nullptr;
        tcs_poll_server_hook = nullptr;
        g_configure = nullptr;
        delete g_dbserv;
        g_dbserv = nullptr;
        g_kept_argc = 0;
        g_kept_argv = nullptr;
        // A front end with asynchronous status switched pushes on for the
        // rest of the process.
        tcs_push_mode = false;
    }
    int run(CommandLine& line) { return dbserv_main(line.argc(), line.argv(), make_server); }

    // The program on 127.0.0.1 and fe-sim's port, then the further words.
    int runAgainstFrontEnd(const std::string& commands, std::initializer_list<std::string> further) {
        const int32_t port = startFrontEnd(commands);
        EXPECT_GT(port, 0);
        // The kept words stay pointers into the command line: it lives as
        // long as the test.
        words_ = {"/opt/bin/dbserv", "127.0.0.1", std::to_string(port)};
        words_.insert(words_.end(), further.begin(), further.end());
        argv_.clear();
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
        return dbserv_main(static_cast<int>(words_.size()), argv_.data(), make_server);
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
    gen_message_fn saved_message_ = gen_message_hook;
    gen_message_fn saved_assert_ = gen_assert_message_hook;
};

TEST_F(ProgramTest, DirectModeConnectsInitialisesAndQuitEndsTheProgram) {
    g_configure = [](FakeServer* s) { s->cpu_names = {"ARM_Cortex-R5", "ARM_Cortex-A53"}; };
    tcs_announced_ids.push_back(TCS_ID(4u, TCS_ENTITY_TYPE_THREAD, 0, false));
    EXPECT_EQ(runAgainstFrontEnd("connect; quit", {"-Zwinargparsing", "model:10000"}), 0);
    // Nothing is announced any more once the main loop ended.
    EXPECT_TRUE(tcs_announced_ids.empty());
    stopFrontEnd();
    EXPECT_EQ(exitCode, 0) << frontEndOutput();
    EXPECT_NE(frontEndOutput().find("connect: result 1"), std::string::npos) << frontEndOutput();
    // Shutdown cleaned up both cores, then deleted the server and the link.
    EXPECT_TRUE(journaled("cleanup_after_stop 0"));
    EXPECT_TRUE(journaled("cleanup_after_stop 1"));
    EXPECT_TRUE(journaled("server deleted"));
    EXPECT_EQ(g_dbserv, nullptr);
    EXPECT_EQ(tcs_host_link, nullptr);
    EXPECT_EQ(ProcessCount(), 0u);
    // The kept words were the ones after host and port.
    ASSERT_EQ(g_kept_argc, 2);
    EXPECT_STREQ(g_kept_argv[1], "model:10000");
}

TEST_F(ProgramTest, StartUpRegistersTheServerCommandsTheCheckedRangesAndLoadlist) {
    std::vector<std::string> missing;
    EXPECT_EQ(runAgainstFrontEnd("connect; quit", {}), 0);
    stopFrontEnd();
    for (const ScriptCommandRow& c : dbserv_server_commands) {
        if (!ScriptCommandExists(c.name)) missing.push_back(c.name);
    }
    for (const char* name : {"loadlist", "setrange", "delrange", "delrangeall", "listrange", "checkrange"}) {
        if (!ScriptCommandExists(name)) missing.push_back(name);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(LookupSwitch("SyncResume"), SW_SYNC_RESUME);
    EXPECT_EQ(LookupSwitch("1792A"), SW_1792A);
    EXPECT_EQ(gen_message_hook, &dbserv_print_severity);
    EXPECT_EQ(gen_assert_message_hook, &dbserv_print_severity);
    // The link reaches the request layer and the server through its hooks.
    EXPECT_EQ(tcs_poll_server_hook, &PollServer);
    EXPECT_NE(tcs_check_status_request, nullptr);
    EXPECT_NE(dbhook_HardwareReset, nullptr);
    EXPECT_EQ(dbhook_GetCpuList, &GetCpuListHook);
    EXPECT_EQ(dbhook_GetProcessInfo, &GetProcessInfoHook);
    // Through the script language, as the front end types it.
    EXPECT_EQ(ExecuteScriptLine("loadlist -off .bss", nullptr), DBS_OK);
    ASSERT_NE(FindLoadListEntry(".bss"), nullptr);
    EXPECT_EQ(FindLoadListEntry(".bss")->on, 0);
    FreeLoadList();
}

TEST_F(ProgramTest, AFrontEndThatClosesTheConnectionEndsTheProgramWithFailure) {
    closeWhenDone = true;
    EXPECT_EQ(runAgainstFrontEnd("connect", {}), 1);
    EXPECT_TRUE(journaled("server deleted"));
    EXPECT_EQ(tcs_host_link, nullptr);
}

TEST_F(ProgramTest, TooFewWordsPrintTheUsage) {
    CommandLine line{"/opt/bin/dbserv", "host"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(line), 1);
    // The usage line, then how the command is given in full.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Usage: /opt/bin/dbserv host port\n  dbserv HOST PORT [options]", 0), 0u) << printed;
    EXPECT_NE(printed.find("-connect_servicerouter ROUTER_PORT"), std::string::npos) << printed;
    EXPECT_NE(printed.find("README.md\n"), std::string::npos) << printed;
    EXPECT_TRUE(journaled("server deleted"));
    EXPECT_EQ(tcs_host_link, nullptr);
}

// Runs the program on words; for the death tests.
void run_words(std::initializer_list<std::string> words) {
    SendStdoutToStderr();
    CommandLine line(words);
    dbserv_main(line.argc(), line.argv(), make_server);
}

TEST_F(ProgramTest, HostsThatCannotBeReachedEndTheProgram) {
    EXPECT_EXIT(run_words({"dbserv", "1234", "4711"}), ::testing::ExitedWithCode(1), "Invalid hostname");
    EXPECT_EXIT(run_words({"dbserv", "", "4711"}), ::testing::ExitedWithCode(1), "Invalid hostname");
    EXPECT_EXIT(run_words({"-oldstyle", "host", "4711"}), ::testing::ExitedWithCode(1),
                "Old server protocol no longer supported\\.");
}

// A front end that takes the connection but never negotiates: the wait
// ends at the link's negotiation limit (shortened here) and the program
// says why on standard error, in a fatal line before the last one.
TEST_F(ProgramTest, AFrontEndThatNeverNegotiatesEndsTheProgramWithTheReason) {
    const int listening = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(listening, 0);
    const std::string port = std::to_string(os_socket_port(listening));
    tcs_host_link_negotiate_ms = 200;
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            os_dup_at(2, 1);
            run_words({"dbserv", "127.0.0.1", port});
        },
        ::testing::ExitedWithCode(1),
        "fatal: front end at 127.0.0.1:" + port +
            ": awaitNegotiate: timed out waiting for reply: the peer at that port did not answer as a front end "
            "\\(the front end's port comes first, the model daemon's HOST:PORT last\\)\n"
            "fatal: Failed to synchronize, exiting\\.");
    os_close(listening);
}

// Refuses the one allocation of ten 16-byte entries: the core stack's.
void* refuse_core_stack(uint64_t count, uint64_t size) {
    if (count == 10 && size == 16) return nullptr;
    return gen_calloc(count, size);
}

TEST_F(ProgramTest, EarlyEndsOfStartUpComeBeforeTheLink) {
    struct Case {
        int line;
        dberr declare_answer;
        bool core_stack;
        dberr standalone_answer;
        int exit_code;
    } cases[] = {
        {__LINE__, dberr_failure, true, dberr_not_supported, 1},
        {__LINE__, dberr_none, false, dberr_not_supported, 1},
        {__LINE__, dberr_none, true, dberr_none, 0},
        {__LINE__, dberr_none, true, dberr_failure, 1},
        {__LINE__, dberr_none, true, dberr_target_not_stopped, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_journal.clear();
        gen_calloc_fn saved_calloc = gen_calloc_hook;
        if (!c.core_stack) gen_calloc_hook = refuse_core_stack;
        g_configure = [&](FakeServer* s) {
            s->declare_answer = c.declare_answer;
            s->standalone_answer = c.standalone_answer;
        };
        // A host nobody listens at: the link is never made.
        CommandLine line{"dbserv", "host.invalid", "1"};
        EXPECT_EQ(run(line), c.exit_code);
        gen_calloc_hook = saved_calloc;
        EXPECT_TRUE(journaled("server deleted"));
        EXPECT_EQ(g_dbserv, nullptr);
        EXPECT_EQ(tcs_host_link, nullptr);
    }
}

TEST_F(ProgramTest, ABadArgumentAnswerFromTheStandaloneRunGoesOnWithTheLink) {
    g_configure = [](FakeServer* s) { s->standalone_answer = dberr_bad_arg; };
    EXPECT_EQ(runAgainstFrontEnd("quit", {}), 0);
    stopFrontEnd();
    EXPECT_EQ(exitCode, 0) << frontEndOutput();
}

// A server that receives the router's order to shut down while the front
// end initialises it, as the router link would deliver it in the loop.
class RouterShutdownServer : public FakeServer {
public:
    dberr add_server_properties(TCS_ENTITY* entity) override {
        if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global()) proxy->msg_ShutdownNowEvent("router shutdown");
        return FakeServer::add_server_properties(entity);
    }
};

TEST_F(ProgramTest, TheRoutersShutdownOrderEndsTheMainLoopInOrder) {
    g_configure = [](FakeServer* s) { s->cpu_names = {"ARM_Cortex-R5"}; };
    make_server_hook = [] {
        auto* server = new RouterShutdownServer;
        server->journal = &g_journal;
        g_configure(server);
        return static_cast<dbserv*>(server);
    };
    // The front end waits: the program ends without its quit, with code 0.
    EXPECT_EQ(runAgainstFrontEnd("connect; wait 3000", {"model:10000"}), 0);
    make_server_hook = nullptr;
    stopFrontEnd();
    EXPECT_NE(frontEndOutput().find("connect: result 1"), std::string::npos) << frontEndOutput();
    // The front end saw the link close (it had not asked to quit).
    EXPECT_NE(frontEndOutput().find("the server closed the connection"), std::string::npos) << frontEndOutput();
    // The cores were stopped and cleaned up, then the server and the link went.
    EXPECT_TRUE(journaled("cleanup_after_stop 0"));
    EXPECT_TRUE(journaled("server deleted"));
    EXPECT_EQ(tcs_host_link, nullptr);
}

}  // namespace
