// Start-up of the global proxy: the router options of the command line
// and their checks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_progenv.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_frontend.h"
#include "shared/os/os_file.h"
#include "shared/stp_transport/STPLog.h"

namespace {

using Options = ServiceRouter_Proxy::Options;

// One router option: how many arguments it takes (with its own), whether
// it needs an argument after it even when it takes none, and its effect
// (value: the argument after it, or null).
struct RouterOption {
    const char* name;
    // Counts the option itself, so 2 means the option and its value. It must be at least 1:
    // parseOptions stays at the same index after an option, and with 0 it would meet the same one
    // again without end.
    int consumes;
    bool needsFollower;
    void (*apply)(ServiceRouter_Proxy* proxy, Options& o, const char* value);
};

// Takes over a string that must be freed with gen_free and returns a copy; null gives an empty
// string.
std::string own(char* s) {
    std::string text = s ? s : "";
    gen_free(s);
    return text;
}

// The absolute form of a directory given on the command line.
std::string absolute(const char* path) {
    if (gen_is_absolute(path)) return own(gen_full_path_name(path));
    return own(gen_path_join_abs(gen_getcwd(), path));
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives 8.
// Reading stops at the first character that does not fit, so text without leading digits gives 0.
int32_t number(const char* text) { return static_cast<int32_t>(std::strtol(text, nullptr, 0)); }

// Entries at every blank: adjacent blanks give empty entries.
std::vector<std::string> split_at_blanks(const char* text) {
    // Begins with one entry, so the result is never empty: "" gives one empty entry, and "a  b"
    // with two blanks gives "a", "" and "b".
    std::vector<std::string> out(1);
    for (const char* c = text; *c; ++c) {
        if (std::strchr(" \t\n\f\r", *c)) {
            out.emplace_back();
        } else {
            out.back() += *c;
        }
    }
    return out;
}

// Shared by the three connect options. The flag makes startupGlobalProxy connect at once, whatever
// its caller asked for.
void launched(Options& o) { o.launchedByRouter = true; }

// Effects are applied in command line order, so for options that set the same field the last one
// wins: "-sr_private -sr_shared" leaves privateRouter false. The logging options differ, as
// chooseLogging keeps the first choice.
const RouterOption kOptions[] = {
    {"-connect_servicerouter", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         launched(o);
         o.routerPort = number(v);
     }},
    {"-sr_connect_servicerouter_host", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         launched(o);
         o.routerHost = v;
     }},
    {"-sr_connect_servicerouter_port", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         launched(o);
         o.routerPort = number(v);
     }},
    {"-sr_log", 2, false, [](ServiceRouter_Proxy* p, Options&, const char* v) { p->chooseLogging("-sr_log", v); }},
    {"-sr_log_router", 2, false,
     [](ServiceRouter_Proxy* p, Options&, const char* v) { p->chooseLogging("-sr_log_router", v); }},
    {"-sr_log_all", 2, false,
     [](ServiceRouter_Proxy* p, Options&, const char* v) { p->chooseLogging("-sr_log_all", v); }},
    {"-sr_log_full_message", 1, true, [](ServiceRouter_Proxy*, Options& o, const char*) { o.fullMessageLogging = true; }},
    {"-sr_log_router_internal", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         o.routerInternalLogDir = absolute(v);
         o.privateRouter = true;
     }},
    {"-sr_zone", 2, false, [](ServiceRouter_Proxy*, Options& o, const char* v) { o.zone = v; }},
    {"-sr_client_start_cookie", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         o.clientStartCookie = number(v);
         o.startCookieGiven = true;
     }},
    {"-sr_shared", 1, false, [](ServiceRouter_Proxy*, Options& o, const char*) { o.privateRouter = false; }},
    {"-sr_private", 1, false, [](ServiceRouter_Proxy*, Options& o, const char*) { o.privateRouter = true; }},
    {"-sr_reuse", 1, false, [](ServiceRouter_Proxy*, Options& o, const char*) { o.newRouter = false; }},
    {"-sr_new", 1, false, [](ServiceRouter_Proxy*, Options& o, const char*) { o.newRouter = true; }},
    {"-sr_debug", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         o.debugPlugin = v;
         o.privateRouter = true;
     }},
    {"-sr_stop_debug", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) {
         // Uses the same field as -sr_debug, so the later of the two names the plug-in. Unlike
         // -sr_debug, this leaves privateRouter as it is.
         o.debugPlugin = v;
         o.stopDebugging = true;
     }},
    {"-sr_debugger", 2, false, [](ServiceRouter_Proxy*, Options& o, const char* v) { o.debugger = v; }},
    {"-sr_debugger_opts", 2, false, [](ServiceRouter_Proxy*, Options& o, const char* v) { o.debuggerOpts = v; }},
    {"-sr_debug_startup", 1, false, [](ServiceRouter_Proxy*, Options& o, const char*) { o.debugStartup = true; }},
    {"-sr_debug_debugger", 2, false, [](ServiceRouter_Proxy*, Options& o, const char* v) { o.startupDebugger = v; }},
    {"-sr_debug_debugger_opts", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) { o.startupDebuggerOpts = v; }},
    {"-sr_dir", 2, false, [](ServiceRouter_Proxy*, Options& o, const char* v) { o.routerDir = own(gen_full_path_name(v)); }},
    {"-sr_debug_format", 2, false,
     [](ServiceRouter_Proxy*, Options& o, const char* v) { o.debugFormats = split_at_blanks(v); }},
};

const RouterOption* find_option(const char* arg, int argc, int index) {
    if (!arg) return nullptr;
    for (const RouterOption& option : kOptions) {
        if (std::strcmp(arg, option.name) != 0) continue;
        // An option with a value, or one that needs a follower, is not
        // one without the argument after it.
        const bool follows = index + 1 < argc;
        // With argc 3, "-sr_zone" at index 2 has nothing after it (2 + 1 < 3 is false), so it
        // counts as an ordinary argument and parseOptions leaves it in argv.
        if ((option.consumes > 1 || option.needsFollower) && !follows) return nullptr;
        return &option;
    }
    return nullptr;
}

}  // namespace

// Only looks; argv is left unchanged. The loop ends before the last argument, because a connect
// option there would have no value and parseOptions would not take it either.
bool ServiceRouter_Proxy::hasServiceRouterConnectOption(int argc, char** argv) {
    if (!argv) return false;
    for (int i = 0; i < argc - 1; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        if (std::strcmp(a, "-connect_servicerouter") == 0 || std::strcmp(a, "-sr_connect_servicerouter_host") == 0 ||
            std::strcmp(a, "-sr_connect_servicerouter_port") == 0) {
            return true;
        }
    }
    return false;
}

// Tells whether parseOptions would take the argument at this index, without applying it. The count
// covers the option and its value, and is 0 whenever the result is false.
bool ServiceRouter_Proxy::isRouterOption(int argc, char** argv, int index, int* count) {
    if (count) *count = 0;
    if (!argv || index < 0 || index >= argc) return false;
    const RouterOption* option = find_option(argv[index], argc, index);
    if (!option) return false;
    if (count) *count = option->consumes;
    return true;
}

void ServiceRouter_Proxy::chooseLogging(const char* option, const char* value) {
    const bool routerLog = std::strcmp(option, "-sr_log") != 0;
    // Set before the check for an earlier choice, so even an ignored option has this effect:
    // "-sr_log a -sr_log_router b" keeps the log in a, warns, and still asks for a private router.
    if (routerLog) options_.privateRouter = true;
    if (options_.loggingChosen) {
        gen_warning("Not legal to specify multiple types of servicerouter logging. Ignoring %s\n", option);
        return;
    }
    // Set before the file is opened, so a file that cannot be opened still uses up the one choice.
    options_.loggingChosen = true;
    if (routerLog) {
        options_.routerLogDir = absolute(value);
        return;
    }
    if (std::strcmp(value, "-") == 0) {
        setProxyLog(new TimestampedSTPStdErrLog());
        return;
    }
    std::string path = own(gen_full_path(value));
    if (path.empty()) path = value;
    FILE* file = os_fopen(path.c_str(), "wt");
    if (!file) return;
    options_.logFile = path;
    // The new log is installed before the previous file is closed, so that the proxy's log does
    // not write to a closed FILE.
    setProxyLog(new TimestampedSTPFileLog(file, false));
    if (logFile_) std::fclose(logFile_);
    logFile_ = file;
}

// Applies the router options and removes them from argv in place, so the caller is left with its
// own arguments in their old order. The scan starts at 1 to keep the program name. argv needs a
// slot at argv[*argc], as the one given to main has.
void ServiceRouter_Proxy::parseOptions(int* argc, char** argv) {
    if (!argc || !argv) return;
    int i = 1;
    while (i < *argc) {
        const RouterOption* option = find_option(argv[i], *argc, i);
        if (!option) {
            ++i;
            continue;
        }
        // Must come before the removal below, which overwrites the slot that holds the value.
        option->apply(this, options_, option->consumes > 1 ? argv[i + 1] : nullptr);
        const int n = option->consumes;
        // Moves the rest down by n, the closing null included. For "prog -sr_zone z a" with argc
        // 4, i is 1 and n is 2: "a" moves to index 1, the null to index 2, and argc becomes 2. i
        // stays put because the next argument is now there.
        for (int j = i; j + n <= *argc; ++j) argv[j] = argv[j + n];
        *argc -= n;
        argv[*argc] = nullptr;
    }
    checkOptions();
}

// Only warns about combinations that have no effect or are incomplete; the options stay as given
// and start-up goes on. It runs after the whole command line is read, so the order of the options
// does not matter.
void ServiceRouter_Proxy::checkOptions() {
    const Options& o = options_;
    if (!o.debugger.empty() && o.debugPlugin.empty()) {
        gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
    }
    if (!o.debuggerOpts.empty() && o.debugPlugin.empty()) {
        gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
    }
    if (o.debugStartup && (o.startupDebugger.empty() || o.startupDebuggerOpts.empty())) {
        gen_warning("Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is passed.");
    }
    if (!o.debugStartup && (!o.startupDebugger.empty() || !o.startupDebuggerOpts.empty())) {
        gen_warning("Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
    }
}

// Only the first call does the work. Later calls return true without reading their arguments, even
// if the first one failed to connect.
bool ServiceRouter_Proxy::startupGlobalProxy(bool persistent, int* argc, char** argv, const char* directory,
                                             bool privateRouter, RetryHandler* retry, bool connectAtStartup,
                                             bool mayLaunchRouter) {
    ServiceRouter_Proxy* proxy = ensureGlobal();
    if (proxy->started_) return true;
    proxy->started_ = true;
    proxy->persistent_ = persistent;
    // Set before parseOptions so that the command line can override the caller's choice.
    proxy->options_.privateRouter = privateRouter;
    proxy->connectAtStartup_ = connectAtStartup;
    proxy->mayLaunchRouter_ = mayLaunchRouter;
    proxy->parseOptions(argc, argv);
    // Logged after parsing, so that the line goes to a log chosen with -sr_log.
    proxy->logLine("Created global ServiceRouter_Proxy.\n");
    const Options& o = proxy->options_;
    if (o.debugStartup && !o.startupDebugger.empty() && !o.startupDebuggerOpts.empty()) {
        ut_launch_front_end_debugger(o.startupDebugger.c_str(), o.startupDebuggerOpts.c_str());
    }
    proxy->directory_ = directory ? directory : "";
    // Registered factories or a connect option force the connection, even if the caller passed
    // connectAtStartup as false.
    if (!ServiceFactory::globalFactories().empty() || o.launchedByRouter) proxy->connectAtStartup_ = true;
    bool ok = true;
    if (proxy->connectAtStartup_) ok = proxy->connectToRouter(retry);
    // Set even when the connection failed; the result alone reports that. With no connection
    // attempted, the result is true.
    proxy->startupDone_ = true;
    return ok;
}
