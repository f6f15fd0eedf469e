// The host link's target information, the requests answered by hooks and
// the unsupported ones, and the live link's server description: through
// fe-sim over loopback on a server of fake cores (server information, CPU
// list, a failing DirectCommand), and handler by handler where fe-sim has
// no command for the request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/script/script_glue.h"
#include "dbserv_wiring.h"
#include "fake_ports.h"
#include "fe_fixture.h"
#include "shared/gen_memory.h"
#include "support/capture_stderr.h"
#include "tcserv/message_recorder.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_init.h"
#include "tcserv/hostlink/tcs_server_init.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// Each test builds a FakeServer through startServer, then drives a TCS_dbmain2 in one of two ways.
// session() connects the link to fe-sim, serves it and returns what fe-sim printed; offline()
// makes a link that never connects, so that its msg_ handlers can be called directly and their
// output parameters checked. Most of the state under test is global, such as the dbhook_ pointers,
// tcs_connection_mode and target_connection, so startServer has to come first and the destructor
// resets state for the next test. The recording hooks leave what they received in globals, which
// the tests read after the call.
const TCS_ID kThreadA(1u, TCS_ENTITY_TYPE_THREAD, 0, false);
const TCS_ID kThreadB(2u, TCS_ENTITY_TYPE_THREAD, 0, false);
const TCS_ID kGroupC(3u, TCS_ENTITY_TYPE_GROUP, 0, false);

// The provider describes only the first id asked for.
uint32_t describeFirst(TCS_ENTITY_ARRAY&, uint32_t count, const TCS_ID* ids, TCS_ENTITY_ARRAY* reply) {
    // An empty request comes with a null ids pointer, so the count is checked before the first id
    // is read.
    if (count > 0) {
        TCS_ENTITY entity(ids[0], TCS_ID_INVALID, false, false);
        entity.setBoolItem("THR_Test", true);
        reply->append(entity);
    }
    // Success is reported although later ids went undescribed; the handler has to notice the gap
    // and answer those ids itself.
    return 1;
}

// A server of fake cores behind a TCS_dbmain2 and the program's wiring
// (the host link's and the request layer's ports).
class HostLinkInfoTest : public FrontEndFixture {
protected:
    // connect: the cores exist at once, else the front end's
    // GetConnectionErrors connects the target.
    void startServer(std::vector<std::string> cores, bool connect = true) {
        ResetScriptGlue();
        ClearProcessTable();
        dbserv_messages_reset();
        server.name = "sim";
        server.cpu_names = std::move(cores);
        if (connect) {
            ASSERT_EQ(server.connect_target(), dberr_none);
        }
        g_dbserv = &server;
        server.current_core = server.core_list;
        // Each core gets one 4-byte register, pc with number 15, and the alias ip for it; the
        // register list test expects these values. The lists hang off the cores, so this has to
        // follow connect_target.
        for (dbcpu* c = server.core_list; c; c = c->next) {
            c->byte_order = DB_LITTLE_ENDIAN;
            c->set_register_lists(new dbreg("pc", 15, 4, 0), new dbreg_alias("ip", "pc"));
            SetProcessStatus(c->process, StatHalted);
        }
        wiring.install();
        InstallServerRequestHooks();
        ASSERT_TRUE(CreateCoreStack(10));
        RegisterServerCommands();
        SetScriptPid(1);
        tcs_host_link_negotiate_ms = 5000;
        tcs_host_link_wait_ms = 5000;
        tcs_push_mode = false;
    }
    ~HostLinkInfoTest() override {
        stopFrontEnd();
        // tcs_host_link is cleared right after the release so that it does not go on pointing at a
        // link the fixture has given up.
        if (link) link->release();
        tcs_host_link = nullptr;
        tcs_connection_mode = 0;
        target_connection = nullptr;
        tcs_target_connection_published = false;
        tcs_announced_ids.clear();
        dbhook_GetTargetInformation = nullptr;
        RemoveServerRequestHooks();
        dbhook_ControlSessionMode = nullptr;
        dbhook_GotConsoleInput = nullptr;
        FreeCoreStack();
        ResetScriptGlue();
        // Puts back the fake ports that wiring.install() displaced in startServer.
        env.fake.install();
        g_dbserv = nullptr;
        g_keep_core = false;
        g_debug_switches[SW_ASYNC_STATUS] = 0;
        // g_kept_argv may point at an array local to the test body, which is gone by now, so the
        // pair must not outlive the test.
        g_kept_argc = 0;
        g_kept_argv = nullptr;
    }
    // fe-sim runs the commands against a live link; what it printed.
    std::string session(const std::string& commands) {
        // The port comes from the front end, so it has to be started before the link is made.
        const int32_t port = startFrontEnd(commands);
        EXPECT_GT(port, 0);
        link = new TCS_dbmain2("localhost", port);
        tcs_host_link = link;
        tcs_host_link = link;
        link->setPollCoreZero(false);
        EXPECT_EQ(link->run(false), 0);
        // The front end's thread must have ended before its output is read, or the tail could be
        // missing.
        thread.join();
        return frontEndOutput();
    }
    // The link is made on first use and kept, so the rows of a table all reach the same object and
    // the destructor releases it.
    TCS_dbmain2& offline() {
        if (!link) link = new TCS_dbmain2("localhost", 1);  // never connected
        return *link;
    }

    ScopedPorts env;
    dbserv_wiring wiring;
    FakeServer server;
    TCS_dbmain2* link = nullptr;
};

// With one core, the board pid is that core's pid and multi_proc is left out; the test with two
// cores checks the opposite of both. A failed command still gets its reply, seen as a message and
// a result of 0.
TEST_F(HostLinkInfoTest, FrontEndSeesTheServerOfOneCoreAndAFailedCommand) {
    startServer({"a"});
    const std::string out = session("info\ncmd no_such_command 7\nquit");
    EXPECT_NE(out.find("version 0x1, target 0x"), std::string::npos) << out;
    EXPECT_NE(out.find(", board pid 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" does_io"), std::string::npos) << out;
    EXPECT_EQ(out.find(" multi_proc"), std::string::npos) << out;
    EXPECT_NE(out.find("\npid 1: a (core 1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Command 'no_such_command 7' failed."), std::string::npos) << out;
    EXPECT_NE(out.find("cmd: result 0"), std::string::npos) << out;
    // fe-sim speaks protocol level 1 in connection mode 0.
    EXPECT_EQ(server.compat.level, 1);
    EXPECT_EQ(tcs_connection_mode, 0u);
    EXPECT_EQ(server.attach_mode, 0u);
}

TEST_F(HostLinkInfoTest, ConnectionModesTwoAndThreeSetTheAttachFlag) {
    startServer({"a", "b"});
    struct Row {
        int line;
        uint32_t mode;
        uint32_t attach;
    };
    // The rows depend on their order, as the attach flag is carried from one to the next. Mode 1
    // leaves it at 0, mode 3 raises it to 1, and the mode 1 after that still finds it at 1: a
    // later mode does not clear it.
    const Row rows[] = {{__LINE__, 1, 0}, {__LINE__, 3, 1}, {__LINE__, 1, 1}, {__LINE__, 2, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t result = 0;
        SERVER_INFO info{};
        TCS_SERVER_INFO board{77};
        offline().msg_GetServerInfo(13, row.mode, &result, &info, &board);
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(tcs_connection_mode, row.mode);
        EXPECT_EQ(server.attach_mode, row.attach);
        EXPECT_EQ(server.compat.level, 13);
        EXPECT_EQ(info.multi_proc, 1);
        EXPECT_EQ(board.board_pid, 77u) << "several cores leave the board pid alone";
        EXPECT_EQ(info.process_is_already_running, row.attach ? 1 : 0);
    }
}

TEST_F(HostLinkInfoTest, ConnectionWithTheEntityModelDescribesTheServerAsAnAttachingFrontEnd) {
    startServer({"a"}, false);
    // The entity model is switched on by the server's own arguments.
    char word[] = "-X67";
    char* words[] = {word, nullptr};
    g_kept_argc = 1;
    g_kept_argv = words;
    TCS_ENTITY_ARRAY front_end;
    // The front end describes itself as a debugger entity; the item set here is what
    // frontEndSupportsAsyncStatus() reports further down.
    TCS_ENTITY debugger(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false);
    debugger.setBoolItem("DBG_AsyncStatusSupport", true);
    front_end.append(debugger);
    uint32_t result = 0;
    char* errors = nullptr;
    // As startServer did not connect, this one call has to connect the target, record mode 2 and
    // the attach flag, install the target information hook and publish the connection. The error
    // text is the caller's to free.
    offline().msg_GetConnectionErrors(front_end, &result, &errors);
    EXPECT_EQ(result, 1u) << (errors ? errors : "");
    gen_free_hook(errors);
    EXPECT_EQ(server.compat.level, 13);
    EXPECT_EQ(tcs_connection_mode, 2u);
    EXPECT_EQ(server.attach_mode, 1u);
    EXPECT_TRUE(link->frontEndSupportsAsyncStatus());
    EXPECT_EQ(dbhook_GetTargetInformation, &GetTargetInformationHook);
    EXPECT_TRUE(tcs_target_connection_published);
}

TEST_F(HostLinkInfoTest, UndescribedIdsAreAnsweredAsDead) {
    startServer({"a"});
    struct Row {
        int line;
        bool provider;
        std::vector<TCS_ID> ids;
        uint8_t supported;
        std::vector<TCS_ID> described;  // in reply order
        std::vector<bool> dead;
        size_t warnings;  // that an invalid id was asked for
    };
    // In the first row the provider describes A, so B alone is added as dead. In the second, B, C,
    // B gives B and C, since a repeated id is answered once. An invalid id still gets a dead
    // entry, plus a warning. The empty request has supported 1, because that flag follows the
    // provider and not the number of entities.
    const Row rows[] = {
        {__LINE__, true, {kThreadA, kThreadB}, 1, {kThreadA, kThreadB}, {false, true}, 0},
        {__LINE__, false, {kThreadB, kGroupC, kThreadB}, 0, {kThreadB, kGroupC}, {true, true}, 0},
        {__LINE__, false, {TCS_ID_INVALID}, 0, {TCS_ID_INVALID}, {true}, 1},
        {__LINE__, true, {}, 1, {}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        MessageRecorder messages;
        dbhook_GetTargetInformation = row.provider ? describeFirst : nullptr;
        TCS_ENTITY_ARRAY front_end;
        std::vector<TCS_ID> ids = row.ids;
        TCS_ID_ARRAY requested{static_cast<uint32_t>(ids.size()), ids.empty() ? nullptr : ids.data()};
        uint32_t result = 0;
        // 9 is neither of the two expected answers, so a handler that did not set the flag would
        // be noticed.
        uint8_t supported = 9;
        TCS_ENTITY_ARRAY reply;
        offline().msg_GetTargetInformation(front_end, requested, &result, &supported, &reply);
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(supported, row.supported);
        ASSERT_EQ(reply.getCount(), row.described.size());
        for (uint32_t i = 0; i < reply.getCount(); ++i) {
            const TCS_ENTITY& e = reply.entities[i];
            EXPECT_EQ(e.getTcsId(), row.described[i]) << i;
            EXPECT_EQ(e.isDeath(), row.dead[i]) << i;
            if (row.dead[i]) {
                EXPECT_EQ(e.getParentTcsId(), TCS_ID_INVALID);
                EXPECT_EQ(e.getItemCount(), 0u);
            }
        }
        // The first request already publishes this link as the target connection, and the later
        // ones leave that in place.
        EXPECT_TRUE(tcs_target_connection_published);
        EXPECT_EQ(target_connection, link);
        EXPECT_EQ(messages.warnings(),
                  std::vector<std::string>(row.warnings,
                                           "Debug server has been asked to provide information for an invalid "
                                           "TCS_ID.\n"));
    }
}

// A hook that records what it was given.
uint32_t g_console_calls = 0;
int32_t recordConsole(uint32_t, uint32_t, const char*) {
    ++g_console_calls;
    return 1;
}
std::string g_password, g_new_password;
int32_t recordSession(uint32_t, uint32_t, uint32_t, const char* password, const char* newpassword, const char*,
                      uint32_t* mode) {
    // A std::string must not be assigned a null pointer, so a missing password is kept as an empty
    // string.
    g_password = password ? password : "";
    g_new_password = newpassword ? newpassword : "";
    *mode = 4;
    return 1;
}
uint64_t g_cache_address = 0;
dbreq_result recordCacheAddress(uint32_t, gadr_t address, CACHE_MATCH_LIST*) {
    g_cache_address = gadr_to_u64(&address);
    return dbreq_result::success;
}

// Without a hook or the target's support a request fails; SaveState alone
// succeeds, as this target has no state of its own that a save could lose.
TEST_F(HostLinkInfoTest, HandlersWithoutTheirHookOrTargetSupportAnswerFailure) {
    startServer({"a"});
    TCS_dbmain2& l = offline();
    using Call = std::function<uint32_t()>;
    // want stays 0 in rows that leave it out. Many calls add counts, modes or a pointer test to
    // the result, so that a 0 also shows that none of those outputs was left filled.
    struct Row {
        int line;
        const char* name;
        Call call;
        uint32_t want = 0;
    };
    // Where r starts at 9, the handler itself must have written the 0; where it starts at 0, the
    // row only shows that nothing raised it.
    const Row rows[] = {
        {__LINE__, "GetProcessList", [&] { uint32_t r = 0; PROCESS_LIST p{}; l.msg_GetProcessList(&r, &p); return r + p.count; }},
        {__LINE__, "SendSignal", [&] { uint32_t r = 0; l.msg_SendSignal(1, TCS_ID_INVALID, 9, &r); return r; }},
        {__LINE__, "GotConsoleInput", [&] { uint32_t r = 0; l.msg_GotConsoleInput(0, 2, "ab", &r); return r; }},
        {__LINE__, "ControlSessionMode", [&] { uint32_t r = 0, m = 0; l.msg_ControlSessionMode(1, 0, "pw", "", "u", &r, &m); return r + m; }},
        {__LINE__, "GetBufferedPrintData", [&] { uint32_t r = 0; char* s = nullptr; l.msg_GetBufferedPrintData(kThreadA, 10, &s, &r); return r + (s ? 1u : 0u); }},
        {__LINE__, "GetExcInfo", [&] { uint32_t r = 0; EXCEPTION_INFO_LIST e{}; l.msg_GetExcInfo(1, TCS_ID_INVALID, &r, &e); return r + e.count; }},
        {__LINE__, "GetTracepointBuffer", [&] { uint32_t r = 0; U8_ARRAY d{}; l.msg_GetTracepointBuffer(1, TCS_ID_INVALID, 64, 0, &r, &d); return r + d.count; }},
        {__LINE__, "SaveState", [&] { uint32_t r = 9; l.msg_SaveState("state.bin", &r); return r; }, 1},
        {__LINE__, "SpecialCommand", [&] { uint32_t r = 9; l.msg_SpecialCommand(1, TCS_ID_INVALID, 1, 2, "xy", &r); return r; }},
        {__LINE__, "WriteProfileBuffers", [&] { uint32_t r = 9; l.msg_WriteProfileBuffers(1, TCS_ID_INVALID, 1, 1, &r); return r; }},
        {__LINE__, "GetRemoteCommands", [&] { uint32_t r = 9, c = 9, n = 9; U8_ARRAY cmds{}; l.msg_GetRemoteCommands(&r, &c, &n, &cmds); return r + c + n + cmds.count + (cmds.data ? 1u : 0u); }},
        {__LINE__, "GetTaskList", [&] { uint32_t r = 9, c = 9; TASK_LIST t{}; l.msg_GetTaskList(1, TCS_ID_INVALID, &r, &c, &t); return r + c + t.count; }},
        {__LINE__, "GetCacheInfo (no core operation)", [&] { uint32_t r = 9; CACHE_INFO d{}; l.msg_GetCacheInfo(1, TCS_ID_INVALID, 0, &r, &d); return r; }},
        {__LINE__, "GetPipelineAnnotation", [&] { uint32_t r = 9; ANNOTATION_LIST d{}; l.msg_GetPipelineAnnotation(1, TCS_ID_INVALID, &r, &d); return r + d.count; }},
        {__LINE__, "TraceFindService", [&] { uint32_t r = 9; l.msg_TraceFindService(1, TCS_ID_INVALID, 1, "", 0, "", &r); return r; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(row.call(), row.want) << row.name;
    }
}

TEST_F(HostLinkInfoTest, MalformedConsoleInputNeverReachesTheHook) {
    startServer({"a"});
    dbhook_GotConsoleInput = recordConsole;
    struct Row {
        int line;
        uint32_t len;
        const char* data;
        uint32_t result;
    };
    // The length has to fit the string: 3 passes for abc, while 4 reaches beyond its characters. A
    // null pointer is accepted only with length 0.
    const Row rows[] = {
        {__LINE__, 3, "abc", 1},
        {__LINE__, 0, nullptr, 1},
        {__LINE__, 4, "abc", 0},
        {__LINE__, 1, nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_console_calls = 0;
        uint32_t result = 0;
        offline().msg_GotConsoleInput(0, row.len, row.data, &result);
        EXPECT_EQ(result, row.result);
        // The expected result doubles as the number of hook calls: one for accepted input, none
        // for refused input.
        EXPECT_EQ(g_console_calls, row.result);
    }
}

TEST_F(HostLinkInfoTest, PasswordsReachTheSessionHookAndNoOutput) {
    startServer({"a"});
    dbhook_ControlSessionMode = recordSession;
    CaptureStderr capture;
    uint32_t result = 0, mode = 0;
    offline().msg_ControlSessionMode(1, 0, "s3cret-pw", "n3w-pw", "user", &result, &mode);
    const std::string printed = capture.text();
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(mode, 4u);
    EXPECT_EQ(g_password, "s3cret-pw");
    EXPECT_EQ(g_new_password, "n3w-pw");
    // Only the leading part of each password is searched for, so a shortened print would be found
    // too.
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("n3w"), std::string::npos) << printed;
}

TEST_F(HostLinkInfoTest, CacheLookupTakesTheWideAddressUnlessItIsZero) {
    startServer({"a"});
    dbhook_FindCacheEntries = recordCacheAddress;
    struct Row {
        int line;
        uint32_t address;
        uint64_t addr;
        uint64_t looked_up;
    };
    // The request carries a 32-bit address and a wide one. In the first row the wide one is 0, so
    // 0x1000 is used; in the second both are set and 0x2000 wins; the third needs more than 32
    // bits, which the narrow field could not carry.
    const Row rows[] = {
        {__LINE__, 0x1000, 0, 0x1000},
        {__LINE__, 0x1000, 0x2000, 0x2000},
        {__LINE__, 0, 0x123456789, 0x123456789},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        gadr_t addr{};
        gadr_from_u64(&addr, row.addr);
        uint32_t result = 0;
        CACHE_MATCH_LIST data{};
        offline().msg_FindCacheEntries(1, TCS_ID_INVALID, row.address, addr, &result, &data);
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(g_cache_address, row.looked_up);
    }
}

TEST_F(HostLinkInfoTest, RegisterListCopiesRegistersAndAliases) {
    startServer({"a"});
    uint32_t result = 0;
    REGISTER_LIST regs{};
    REGISTER_ALIAS_LIST aliases{};
    offline().msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    ASSERT_EQ(result, 1u);
    ASSERT_EQ(regs.count, 1u);
    EXPECT_STREQ(regs.data[0].name, "pc");
    EXPECT_EQ(regs.data[0].korva_num, 15u);
    EXPECT_EQ(regs.data[0].size, 4u);
    ASSERT_EQ(aliases.count, 1u);
    EXPECT_STREQ(aliases.data[0].name, "ip");
    EXPECT_STREQ(aliases.data[0].real_name, "pc");
    // The names and arrays are copies that the caller frees, the names first because they are
    // reached through the arrays.
    gen_free_hook(regs.data[0].name);
    gen_free_hook(regs.data);
    gen_free_hook(aliases.data[0].name);
    gen_free_hook(aliases.data[0].real_name);
    gen_free_hook(aliases.data);

    // No core has pid 9. Both lists still hold a count of 1 and freed pointers from the first
    // call, so the handler must set the counts to 0 even when it refuses.
    offline().msg_GetRegisterList(9, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(regs.count, 0u);
    EXPECT_EQ(aliases.count, 0u);
}

}  // namespace
