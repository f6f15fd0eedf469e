// The proxy's handling of the router's orders to this plug-in as a
// process (launching a plug-in, forwarding its log, dumping logs, shutting
// down) and its plug-in level requests, against router-sim in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "router_sim_test.h"
#include "services/servicerouter_proxy/ForwardingSTPLog.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/os/os_process.h"
#include "shared/stp_transport/STPLog.h"
#include "tcserv/message_recorder.h"

namespace {

// Fixture that gives each test a running router-sim and the global proxy connected to it. A
// typical test uses command() to make the router send an order, then serves the event loop until
// the effect shows, either in what the router printed or in the proxy's own state.
class PluginRequests : public RouterSimTest {
protected:
    void SetUp() override {
        RouterSimTest::SetUp();
        // A fatal assertion inside a helper returns from that helper alone, so the wrapper is what
        // stops SetUp here. The next line depends on it, because port is useful only once the
        // router is up.
        ASSERT_NO_FATAL_FAILURE(startRouter());
        ASSERT_TRUE(start_global_proxy_at(port)) << printed();
        proxy = ServiceRouter_Proxy::global();
    }

    static bool serveUntil(const std::function<bool()>& done) { return serve_event_loop_until(done); }
    // Gives the proxy a moment to handle what the router sent.
    void serveBriefly() {
        // The limit counts evaluations of the condition, not time: the first 20 return false and
        // the 21st ends the loop. Tests use this before checking that something did not happen,
        // since an absence gives no event to wait for.
        int n = 0;
        serveUntil([&] { return ++n > 20; });
    }
    // A function returning bool cannot use ASSERT macros, so a refusal is recorded with the
    // router's answer and also returned. Callers wrap the call in ASSERT_TRUE to stop the test
    // there.
    bool command(const std::string& line) {
        std::string out;
        const bool ok = router->command(line, kWaitMs, &out);
        EXPECT_TRUE(ok) << line << ": " << out;
        return ok;
    }
    // Offered by this plug-in from its start.
    NamedService service{"dbserv.plugin"};
    // Becomes null once a test has shut the global proxy down, and must then be fetched again
    // before use.
    ServiceRouter_Proxy* proxy = nullptr;
};

// ---- StartPlugin ----

TEST_F(PluginRequests, StartPluginRefusesTooFewArguments) {
    // Five words follow the program, one short of what gets past the argument check; the next test
    // passes six and reaches the launch itself. The cookie, 5 here, comes back in the event and
    // ties the answer to its order.
    ASSERT_TRUE(command("start-plugin 5 - /bin/true a b c d e"));
    ASSERT_TRUE(routerSays("<- StartPluginEvent")) << printed();
    EXPECT_NE(printed().find("StartPluginEvent cookie:5 success:0 error_message:\"Invalid arguments specified when "
                             "attempting to launch plugin.\""),
              std::string::npos)
        << printed();
    std::vector<int32_t> pids;
    // A refused launch must leave no entry behind in the proxy's list of children.
    proxy->getLaunchedPluginPids(&pids);
    EXPECT_TRUE(pids.empty());
}

TEST_F(PluginRequests, StartPluginThatCannotStartSaysSo) {
    ASSERT_TRUE(command("start-plugin 6 - /nonexistent/plugin a b c d e f"));
    ASSERT_TRUE(routerSays("<- StartPluginEvent")) << printed();
    EXPECT_NE(printed().find("StartPluginEvent cookie:6 success:0 error_message:\"Unable to launch plugin.\""),
              std::string::npos)
        << printed();
}

// The child gets the directory and variables; this process keeps its own.
TEST_F(PluginRequests, StartPluginGivesTheChildItsOwnEnvironmentAndDirectory) {
    const std::string dir = tmp.tmp().at("child");
    ASSERT_EQ(gen_mkdir(dir.c_str(), 0700), 0);
    const std::string cwd = gen_getcwd();
    // Writes the variable and its working directory into the file named
    // by its first argument (complete once it has that name).
    const std::string script =
        tmp.tmp().write("child.sh", "echo \"$SR_CHILD_VAR\" > \"$1.tmp\"\npwd >> \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
    // One launch: envs is added to the end of the command, and expected is the whole output file,
    // the variable's value on the first line and the child's directory on the second.
    struct Row {
        int line;
        std::string envs;
        std::string expected;
    };
    const Row rows[] = {
        {__LINE__, " --env SR_CHILD_VAR from-router", "from-router\n" + dir + "\n"},
        // An odd count of words is not a list of pairs: nothing is set.
        {__LINE__, " --env SR_CHILD_VAR from-router stray", "\n" + dir + "\n"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::string out = "out" + std::to_string(++n);
        // The script reads just its first argument, the output name; a to e are there to satisfy
        // the minimum argument count.
        ASSERT_TRUE(command("start-plugin 7 " + dir + " /bin/sh " + script + " " + out + " a b c d e" + row.envs));
        // The child is given the bare name, such as out1, so the file appears under dir only if
        // the child really was started there.
        const std::string path = dir + "/" + out;
        ASSERT_TRUE(serveUntil([&] { return gen_exists(path.c_str()) == 1; }));
        EXPECT_EQ(TempDir::read(path), row.expected);
        EXPECT_EQ(std::getenv("SR_CHILD_VAR"), nullptr);
        EXPECT_EQ(std::string(gen_getcwd()), cwd);
    }
    std::vector<int32_t> pids;
    proxy->getLaunchedPluginPids(&pids);
    // One entry per row. Both scripts have already done their last step, the rename, yet their
    // pids remain listed until they are forgotten below.
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_NE(proxy->launchedPluginName(pids[0]), nullptr);
    // The name is the last part of the program's path, so /bin/sh is listed as sh.
    EXPECT_STREQ(proxy->launchedPluginName(pids[0]), "sh");
    // A started plug-in reports itself: the proxy sends no event for it.
    EXPECT_EQ(printed().find("<- StartPluginEvent cookie:7"), std::string::npos) << printed();
    // Forgetting removes the entry, so a second call for the same pid reports false and the name
    // lookup returns null.
    EXPECT_TRUE(proxy->forgetLaunchedPlugin(pids[0]));
    EXPECT_FALSE(proxy->forgetLaunchedPlugin(pids[0]));
    EXPECT_EQ(proxy->launchedPluginName(pids[0]), nullptr);
}

// Asked to wait for its children, the proxy's end waits for each plug-in
// it launched; otherwise it leaves them running.
TEST_F(PluginRequests, TheEndWaitsForLaunchedPlugInsOnlyWhenAsked) {
    const std::string script = tmp.tmp().write("plugin.sh", "sleep \"$1\"\n");
    // The 5 second sleep has to outlast the shutdown and the check after it, while 0.3 seconds
    // keeps the waiting row short.
    const struct {
        int line;
        bool wait;
        const char* seconds;
        bool endedAfter;
    } rows[] = {
        {__LINE__, false, "5", false},
        {__LINE__, true, "0.3", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The first row uses the proxy from SetUp. The second finds it shut down by the row before
        // and needs a fresh router, port and proxy.
        if (!proxy) {
            router->stop();
            ASSERT_NO_FATAL_FAILURE(startRouter());
            ASSERT_TRUE(start_global_proxy_at(port)) << printed();
            proxy = ServiceRouter_Proxy::global();
        }
        ASSERT_TRUE(command(std::string("start-plugin 8 - /bin/sh ") + script + " " + row.seconds + " a b c d e"));
        std::vector<int32_t> pids;
        // A successful start sends no event, so the test polls the pid list instead. The pids are
        // kept in a local vector because they are needed after the proxy is gone.
        ASSERT_TRUE(serveUntil([&] {
            pids.clear();
            proxy->getLaunchedPluginPids(&pids);
            return !pids.empty();
        }));
        ServiceRouter_Proxy::shutdownGlobalProxy(row.wait);
        proxy = nullptr;
        // With a timeout of 0 this is a poll: 1 means the child has ended, 0 that it still runs.
        // It must leave an ended child available to the final wait, which expects 1 for the same
        // pid again.
        EXPECT_EQ(os_proc_wait(pids[0], 0, nullptr, false), row.endedAfter ? 1 : 0);
        if (!row.endedAfter) os_proc_kill(pids[0]);
        EXPECT_EQ(os_proc_wait(pids[0], 10000, nullptr, true), 1);
    }
}

// ---- StartLogging ----

TEST_F(PluginRequests, StartLoggingForwardsLogLinesToTheRouter) {
    // The log chosen at start-up is the link's own log and stays alive.
    proxy->chooseLogging("-sr_log", tmp.tmp().at("proxy.log").c_str());
    STPLog* first = proxy->getProxyLog();
    ASSERT_NE(first, nullptr);
    proxy->setLog(first);
    // full is the argument of start-logging and must show up as isGrowable() on the new log; whole
    // tells whether the end of a line of this length reaches the router.
    struct Row {
        int line;
        int full;
        size_t length;
        bool whole;
    };
    // The last two rows send the same 40000 characters and differ only in full: with 1 the tail
    // arrives, with 0 the line is cut before it.
    const Row rows[] = {
        {__LINE__, 0, 100, true},
        {__LINE__, 1, 40000, true},
        {__LINE__, 0, 40000, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(command("start-logging " + std::to_string(row.full)));
        // Waits for a forwarding log of the requested kind that is a different object from the
        // previous one. Without the last two conditions, rows two and three could go on with the
        // log left by the row before.
        ASSERT_TRUE(serveUntil([&] { return dynamic_cast<ForwardingSTPLog*>(proxy->getProxyLog()) != nullptr &&
                                            proxy->getProxyLog()->isGrowable() == (row.full == 1) &&
                                            proxy->getProxyLog() != first; }));
        first = proxy->getProxyLog();
        EXPECT_NE(proxy->getSendLog(), proxy->getProxyLog());
        // Numbered per row, so that finding end-of-line-2 cannot be satisfied by the text of an
        // earlier row.
        const std::string tail = "end-of-line-" + std::to_string(++n);
        const std::string text = std::string(row.length, 'x') + tail;
        STPLog* log = proxy->getProxyLog();
        log->logStart(proxy);
        log->append(text.c_str());
        log->logEnd(proxy);
        ASSERT_TRUE(routerSays("<- LogMessageEvent")) << printed();
        if (row.whole) {
            ASSERT_TRUE(routerSays(tail)) << printed();
        } else {
            serveBriefly();
            EXPECT_EQ(printed().find(tail), std::string::npos);
        }
        const std::string out = printed();
        // Searches from the end because the output still holds the events of earlier rows. The xxx
        // in the check below is the start of the row's filler, which survives even when the line
        // is cut.
        const size_t at = out.rfind("<- LogMessageEvent message:\"");
        ASSERT_NE(at, std::string::npos);
        // The time stamp, program, process id, then the endpoint's name and ids.
        EXPECT_NE(out.find("(" + std::to_string(gen_getpid()) + "): ServiceRouter(2,1): xxx", at), std::string::npos)
            << out.substr(at, 200);
    }
}

// ---- RequestLogDump ----

TEST_F(PluginRequests, LogDumpOnlyIntoAPrivateDirectoryOfThisUser) {
    const std::string mine = tmp.tmp().at("dump");
    ASSERT_EQ(gen_mkdir(mine.c_str(), 0700), 0);
    const std::string file = tmp.tmp().write("file", "x");
    struct Row {
        int line;
        std::string dir;
        bool refused;
    };
    // A plain file, a missing path and a directory open to everyone are all refused with the same
    // warning text, so the rows differ only in the path it names.
    const Row rows[] = {
        {__LINE__, mine, false},
        {__LINE__, file, true},
        {__LINE__, tmp.tmp().at("missing"), true},
        // Every user may write there.
        {__LINE__, "/tmp", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Messages from an earlier row would otherwise end the wait at once and spoil the count of
        // exactly one warning.
        messages.clear();
        ASSERT_TRUE(command("log-dump why 0 - " + row.dir + " -1"));
        if (row.refused) {
            ASSERT_TRUE(serveUntil([&] { return !messages.messages().empty(); }));
            ASSERT_EQ(messages.warnings().size(), 1u);
            EXPECT_EQ(messages.warnings()[0], "Log dump refused: " + row.dir + " is not a directory owned by this user.\n");
        } else {
            serveBriefly();
            // The streamed text is evaluated only when the expectation fails, so the index is not
            // used on an empty list.
            EXPECT_TRUE(messages.messages().empty()) << messages.messages()[0].text;
        }
    }
}

// ---- ShutdownNowEvent ----

bool g_shutdown_asked = false;

TEST_F(PluginRequests, ShutdownNowGoesThroughTheProgramsHook) {
    g_shutdown_asked = false;
    // The hook merely sets a flag, which lets the test process carry on and gives the event loop a
    // condition to stop on.
    ServiceRouter_Proxy::setShutdownNowHook([] { g_shutdown_asked = true; });
    ASSERT_TRUE(command("shutdown going-away"));
    EXPECT_TRUE(serveUntil([] { return g_shutdown_asked; }));
}

// ---- Plug-in level requests ----

TEST_F(PluginRequests, PluginIdForServiceMatchesItsReplyByCookie) {
    // Replies to other cookies arrive first and do not answer this request.
    ASSERT_TRUE(command("send PluginIdForServiceReplyEvent cookie=900 service_name=other plugin_id=77 found=1"));
    ASSERT_TRUE(command("send PluginConnectedEvent cookie=901 pluginID=78 errors=none"));
    serveBriefly();
    ASSERT_TRUE(routerSays("service \"dbserv.plugin\"")) << printed();
    // Starts as true so that the false expected after the unknown service proves the call wrote
    // it.
    bool found = true;
    EXPECT_EQ(proxy->getPluginIdForService("no.such.service", nullptr, nullptr, false, &found), -1);
    EXPECT_FALSE(found);
    EXPECT_EQ(proxy->getPluginIdForService("dbserv.plugin", "/", nullptr, false, &found), proxy->getPluginId());
    EXPECT_TRUE(found);
    char* errors = nullptr;
    // The single command string is split into words: the router must see prog and -x as two
    // arguments, as checked at the end of the test.
    EXPECT_EQ(proxy->launchPlugin("prog -x", nullptr, false, &errors), -1);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(errors, "router-sim launches no plug-in");
    // The caller owns the returned error text and releases it with gen_free.
    gen_free(errors);
    const char* argv[] = {"prog"};
    EXPECT_EQ(proxy->launchPlugin(argv, 1, nullptr, false, nullptr, "/"), -1);
    const std::string out = printed();
    EXPECT_NE(out.find("<- RequestPluginLaunch argv:{count:2 data:[\"prog\", \"-x\"]}"), std::string::npos) << out;
}

TEST_F(PluginRequests, PluginRequestsRefuseBadInput) {
    char* errors = nullptr;
    EXPECT_EQ(proxy->connectToPlugin("", 1234, nullptr, &errors), -1);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(errors, "Invalid host specified.");
    gen_free(errors);
    // A well-formed host gets as far as the router, and the different error text shows which side
    // refused.
    EXPECT_EQ(proxy->connectToPlugin("127.0.0.1", 1234, nullptr, &errors), -1);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(errors, "router-sim connects to no plug-in");
    gen_free(errors);
    const char* empty[] = {""};
    EXPECT_EQ(proxy->launchPlugin(empty, 1, nullptr, false, nullptr, nullptr), -1);
    EXPECT_EQ(proxy->launchPlugin(nullptr, 0, nullptr, false, nullptr, nullptr), -1);
    // An empty program name and an empty argument list are both turned down by the proxy itself,
    // so no launch request may appear in the router's output.
    EXPECT_EQ(printed().find("RequestPluginLaunch"), std::string::npos);
}

}  // namespace
