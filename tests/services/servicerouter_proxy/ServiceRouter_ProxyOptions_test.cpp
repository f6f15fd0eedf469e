/*
 * Checks how a ServiceRouter_Proxy takes its own options off a command line and what start-up does
 * with and without them. The larger tests run through tables of cases: Args turns a row's words
 * into argc and a pointer array, the proxy parses and shortens both in place, and left() reads
 * back what the program would still see. Each row carries its __LINE__, which SCOPED_TRACE prints,
 * so a failure names the row and not just the loop. MessageRecorder collects what is reported
 * meanwhile, so a test can demand exact warnings or silence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_progenv.h"
#include "shared/stp_transport/STPLog.h"
#include "tcserv/message_recorder.h"

namespace {

// Holds one reference to a proxy of its own, apart from the global one, and gives it back through
// release() on every way out of the scope, also when an ASSERT returns early.
struct Proxy {
    Proxy() : p(new ServiceRouter_Proxy()) {}
    ~Proxy() { p->release(); }
    ServiceRouter_Proxy* p;
};

// The option counts only when at least one argument follows it: "x", "-connect_servicerouter" has
// it last and answers false. Case matters, and the search starts at index 0, so the last row is
// found although no program name comes first.
TEST(RouterOptions, ConnectOptionBeforeTheLastArgument) {
    const struct {
        int line;
        Strings args;
        bool found;
    } cases[] = {
        {__LINE__, {"dbserv", "-connect_servicerouter", "5000"}, true},
        {__LINE__, {"dbserv", "-sr_connect_servicerouter_host", "h", "x"}, true},
        {__LINE__, {"dbserv", "-sr_connect_servicerouter_port", "1"}, true},
        {__LINE__, {"dbserv", "x", "-connect_servicerouter"}, false},
        {__LINE__, {"dbserv", "-CONNECT_SERVICEROUTER", "5000"}, false},
        {__LINE__, {"dbserv", "127.0.0.1", "5000"}, false},
        {__LINE__, {"-connect_servicerouter", "5000"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Args a(c.args);
        EXPECT_EQ(ServiceRouter_Proxy::hasServiceRouterConnectOption(a.argc, a.pointers.data()), c.found);
    }
}

TEST(RouterOptions, TakenOffTheCommandLine) {
    RouterTempDir tmp;
    // The relative directory "logs" is expected back as an absolute path, the working directory
    // plus "/logs".
    const std::string cwd = gen_getcwd();
    using O = ServiceRouter_Proxy::Options;
    // Numbers follow the C prefixes: "0x10" is read as 16 and "010" as 8. An option that lacks its
    // value stays on the line untouched. "-sr_log_full_message" takes no value, yet as the last
    // argument it stays too, and is taken once "x" follows it.
    const struct {
        int line;
        Strings args;
        Strings left;
        // Renders just the fields a row is about as one string, so that rows on different options
        // can share one table.
        std::function<std::string(const O&)> seen;
        std::string expected;
        Strings warnings;
    } cases[] = {
        {__LINE__, {"p", "127.0.0.1", "5000", "-v"}, {"p", "127.0.0.1", "5000", "-v"},
         [](const O& o) { return std::to_string(o.launchedByRouter) + std::to_string(o.routerPort); }, "00", {}},
        {__LINE__, {"p", "-connect_servicerouter", "5000", "-v"}, {"p", "-v"},
         [](const O& o) { return std::to_string(o.launchedByRouter) + " " + std::to_string(o.routerPort); }, "1 5000",
         {}},
        {__LINE__, {"p", "-v", "-connect_servicerouter"}, {"p", "-v", "-connect_servicerouter"},
         [](const O& o) { return std::to_string(o.launchedByRouter); }, "0", {}},
        {__LINE__, {"p", "-sr_connect_servicerouter_port", "0x10", "-sr_connect_servicerouter_host", "h"}, {"p"},
         [](const O& o) { return std::to_string(o.routerPort) + " " + o.routerHost; }, "16 h", {}},
        {__LINE__, {"p", "-sr_log_full_message"}, {"p", "-sr_log_full_message"},
         [](const O& o) { return std::to_string(o.fullMessageLogging); }, "0", {}},
        {__LINE__, {"p", "-sr_log_full_message", "x"}, {"p", "x"},
         [](const O& o) { return std::to_string(o.fullMessageLogging); }, "1", {}},
        {__LINE__, {"p", "-sr_debug_format", "a  b"}, {"p"},
         [](const O& o) {
             // The count and the brackets make empty pieces visible: "a  b" with two blanks splits
             // into "a", "" and "b", hence "3[a][][b]". A tab separates as well.
             std::string s = std::to_string(o.debugFormats.size());
             for (const std::string& f : o.debugFormats) s += "[" + f + "]";
             return s;
         },
         "3[a][][b]", {}},
        {__LINE__, {"p", "-sr_debug_format", "x\ty"}, {"p"},
         [](const O& o) { return std::to_string(o.debugFormats.size()); }, "2", {}},
        {__LINE__, {"p", "-sr_zone", "z", "-sr_client_start_cookie", "010", "-sr_new", "-sr_private", "-sr_shared"},
         {"p"},
         [](const O& o) {
             // "z 8110" reads as zone z, cookie 8, cookie given 1, new router 1, private router 0:
             // the later -sr_shared takes back what -sr_private had set.
             return o.zone + " " + std::to_string(o.clientStartCookie) + std::to_string(o.startCookieGiven) +
                    std::to_string(o.newRouter) + std::to_string(o.privateRouter);
         },
         "z 8110", {}},
        {__LINE__, {"p", "-sr_log_router", "logs", "-sr_log_all", "all"}, {"p"},
         [](const O& o) { return o.routerLogDir + " " + std::to_string(o.privateRouter); }, cwd + "/logs 1",
         {"Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log_all\n"}},
        {__LINE__, {"p", "-sr_log_router_internal", "/a/../b", "-sr_dir", "/x/./y"}, {"p"},
         [](const O& o) { return o.routerInternalLogDir + " " + o.routerDir + std::to_string(o.privateRouter); },
         "/b /x/y1", {}},
        {__LINE__, {"p", "-sr_debugger", "gdb", "-sr_debugger_opts", "-q"}, {"p"},
         [](const O& o) { return o.debugger + " " + o.debuggerOpts; }, "gdb -q",
         {"Must specify -sr_debug for -sr_debugger to have meaning.",
          "Must specify -sr_debug for -sr_debugger_opts to have meaning."}},
        {__LINE__, {"p", "-sr_debug", "svc", "-sr_debugger", "gdb"}, {"p"},
         [](const O& o) { return o.debugPlugin + std::to_string(o.privateRouter) + std::to_string(o.stopDebugging); },
         "svc10", {}},
        {__LINE__, {"p", "-sr_stop_debug", "svc"}, {"p"},
         [](const O& o) { return o.debugPlugin + std::to_string(o.stopDebugging); }, "svc1", {}},
        {__LINE__, {"p", "-sr_debug_startup"}, {"p"}, [](const O& o) { return std::to_string(o.debugStartup); }, "1",
         {"Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is passed."}},
        {__LINE__, {"p", "-sr_debug_debugger", "gdb"}, {"p"}, [](const O& o) { return o.startupDebugger; }, "gdb",
         {"Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."}},
    };
    // Each row gets a fresh recorder and a fresh proxy, so neither options nor warnings carry over
    // from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder messages;
        Proxy proxy;
        Args a(c.args);
        // argc goes in by address because the parser lowers it as it removes options from the
        // pointer array.
        proxy.p->parseOptions(&a.argc, a.pointers.data());
        EXPECT_EQ(a.left(), c.left);
        EXPECT_EQ(c.seen(proxy.p->options()), c.expected);
        // Compared whole and in order, so a row with an empty list also demands that parsing says
        // nothing.
        EXPECT_EQ(messages.warnings(), c.warnings);
    }
}

// The first kind of logging wins, and each later one is dropped with its own warning. Dropped
// options still leave the line together with their values: "dir" and "-" are gone, and only "x"
// remains.
TEST(RouterOptions, OneKindOfLoggingOnly) {
    RouterTempDir tmp;
    MessageRecorder messages;
    Proxy proxy;
    const std::string file = tmp.tmp().at("sr.log");
    Args a({"p", "-sr_log", file, "-sr_log_router", "dir", "-sr_log", "-", "x"});
    proxy.p->parseOptions(&a.argc, a.pointers.data());
    EXPECT_EQ(a.left(), (Strings{"p", "x"}));
    EXPECT_EQ(messages.warnings(),
              (Strings{"Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log_router\n",
                       "Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log\n"}));
    // The file log stays; -sr_log_router still asks for a private router.
    EXPECT_EQ(proxy.p->options().logFile, file);
    // The type of the log shows that the later "-sr_log -" did not replace the file by standard
    // error.
    EXPECT_NE(dynamic_cast<TimestampedSTPFileLog*>(proxy.p->getProxyLog()), nullptr);
    EXPECT_TRUE(proxy.p->options().privateRouter);
    // The refused directory is not kept, even though its option has already made the router
    // private.
    EXPECT_TRUE(proxy.p->options().routerLogDir.empty());
}

// A "-" as the file name selects standard error. A file that cannot be opened, here for want of
// its directory, leaves the proxy without a log and is not reported, so callers of getProxyLog()
// must expect null.
TEST(RouterOptions, LogToStandardErrorOrNowhere) {
    RouterTempDir tmp;
    {
        Proxy proxy;
        Args a({"p", "-sr_log", "-"});
        proxy.p->parseOptions(&a.argc, a.pointers.data());
        EXPECT_NE(dynamic_cast<TimestampedSTPStdErrLog*>(proxy.p->getProxyLog()), nullptr);
    }
    MessageRecorder messages;
    Proxy proxy;
    Args a({"p", "-sr_log", tmp.tmp().at("no/such/dir/log")});
    proxy.p->parseOptions(&a.argc, a.pointers.data());
    EXPECT_EQ(proxy.p->getProxyLog(), nullptr);
    EXPECT_TRUE(messages.messages().empty());
}

// The count includes the option itself: "-sr_zone z" is 2, "-sr_new" is 1. An index past the end,
// 5 with two arguments, answers false like an unknown option.
TEST(RouterOptions, IsRouterOptionCountsItsArguments) {
    const struct {
        int line;
        Strings args;
        int index;
        bool found;
        int count;
    } cases[] = {
        {__LINE__, {"p", "-sr_zone", "z"}, 1, true, 2},
        {__LINE__, {"p", "-sr_zone"}, 1, false, 0},
        {__LINE__, {"p", "-sr_new"}, 1, true, 1},
        {__LINE__, {"p", "-sr_log_full_message"}, 1, false, 0},
        {__LINE__, {"p", "-sr_log_full_message", "x"}, 1, true, 1},
        {__LINE__, {"p", "-v"}, 1, false, 0},
        {__LINE__, {"p", "-sr_new"}, 5, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Args a(c.args);
        // Starts at -1 so that the rows expecting 0 prove that the count is written on a false
        // answer too.
        int count = -1;
        EXPECT_EQ(ServiceRouter_Proxy::isRouterOption(a.argc, a.pointers.data(), c.index, &count), c.found);
        EXPECT_EQ(count, c.count);
    }
}

TEST(RouterOptions, StartUpWithoutRouterOptionsConnectsNowhere) {
    RouterTempDir tmp;
    MessageRecorder messages;
    Args a({"p", "127.0.0.1", "5000"});
    // With no router option and no registered service there is nothing to connect for, and
    // start-up still succeeds.
    ASSERT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &a.argc, a.pointers.data(), nullptr, false, nullptr,
                                                        false, true));
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(a.left(), (Strings{"p", "127.0.0.1", "5000"}));
    EXPECT_FALSE(proxy->isConnected());
    // Alive does not mean connected: it is true here before any link has existed, so it cannot
    // stand in for isConnected().
    EXPECT_TRUE(proxy->isConnectionAlive());
    EXPECT_TRUE(proxy->isStartupDone());
    // A second start-up parses nothing.
    Args b({"p", "-sr_zone", "z"});
    EXPECT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &b.argc, b.pointers.data(), nullptr, false, nullptr,
                                                        false, true));
    EXPECT_EQ(b.left(), (Strings{"p", "-sr_zone", "z"}));
    EXPECT_TRUE(messages.messages().empty());
    // No router runs: a later connection finds none and says so. No zone
    // was named: the lock and the read of the default zone's file say so.
    EXPECT_FALSE(proxy->ensureConnected(nullptr));
    EXPECT_EQ(messages.errors(), (Strings{"Non-IDE app attemp to call zoneNameToFileName",
                                          "Non-IDE app attemp to call zoneNameToFileName",
                                          "A non-IDE application attempts to launch svc_router"}));
    EXPECT_EQ(messages.warnings(), Strings{"Unable to launch service router.\n"});
    // The global proxy outlives a test. Left in place, it would make the next start-up in this
    // process skip its parsing, as it did for b.
    ServiceRouter_Proxy::shutdownGlobalProxy(false);
    EXPECT_EQ(ServiceRouter_Proxy::global(), nullptr);
}

// Asking for a private router makes both ways of connecting fail, each with one warning of its
// own: connectToRouter names the private router, startupMe gives the general text.
TEST(RouterOptions, PrivateRouterCannotBeLaunched) {
    RouterTempDir tmp;
    MessageRecorder messages;
    Proxy proxy;
    Args a({"p", "-sr_private"});
    proxy.p->parseOptions(&a.argc, a.pointers.data());
    EXPECT_FALSE(proxy.p->connectToRouter(nullptr));
    EXPECT_EQ(messages.warnings(), Strings{"Unable to launch private service router.\n"});
    // Cleared so that the next comparison sees only what startupMe reports.
    messages.clear();
    EXPECT_FALSE(proxy.p->startupMe(false, nullptr));
    EXPECT_EQ(messages.warnings(), Strings{"Unable to launch service router.\n"});
}

}  // namespace
