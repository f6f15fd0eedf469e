// Plug-in level requests of the proxy (launching and connecting plug-ins
// through the router, finding the provider of a service, the list of
// connected plug-ins), the launch of a plug-in the router asks for, and
// the log that forwards protocol lines to the router.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "services/servicerouter_proxy/ForwardingSTPLog.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/UTCommand.h"
#include "shared/libcxxutil/ut_argv.h"
#include "shared/libcxxutil/ut_process.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPStatus.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// Process-wide: replies are matched by cookie, whichever proxy waits.
uint32_t g_plugin_cookie = 0;

// The increment comes before the return, so the first cookie is 1, and 0 appears only once the
// 32-bit counter has wrapped. Launch, connect and service lookups draw from this one sequence, so
// two waits in progress do not share a cookie.
uint32_t next_cookie() { return ++g_plugin_cookie; }

// Launched plug-ins need at least the program and the router's own words.
const uint32_t kLeastStartArguments = 7;
// How long the proxy's end waits for each launched plug-in when asked to.
const int kChildWaitMs = 30000;
// Marks a request's cookie as waited for, from before its send until its
// wait ends: replies under other cookies are not kept.
class CookieWait {
public:
    // Registers the cookie at once, so the object has to be built before the request is sent: a
    // reply handled during the send would otherwise count as unawaited. The set is only pointed to
    // and must outlive this object.
    CookieWait(std::set<uint32_t>* awaited, uint32_t cookie) : awaited_(awaited), cookie_(cookie) {
        awaited_->insert(cookie_);
    }
    // Withdraws the cookie on every way out of the requesting method, including the early return
    // after a failed send. A reply already stored is not touched here; the waiting method erases
    // that itself.
    ~CookieWait() { awaited_->erase(cookie_); }
    // A copy's destructor would withdraw the cookie while the original is still waiting, so
    // copying is ruled out.
    CookieWait(const CookieWait&) = delete;
    CookieWait& operator=(const CookieWait&) = delete;

private:
    std::set<uint32_t>* awaited_;
    uint32_t cookie_;
};

}  // namespace

// ---- The forwarding log ----

void ForwardingSTPLog::startHook(const STPLogOriginator* originator) {
    // The stamp is a string this method owns and may be null. It is printed first and released at
    // the end with gen_free_hook.
    char* stamp = STPLog::newTimestamp();
    // An originator that is null or not an STPSpecClass gives a null endpoint here; the prefix
    // then shows an empty name and 0 for both ids. No newline is printed, so the text that follows
    // continues on the same line.
    const auto* endpoint = dynamic_cast<const STPSpecClass*>(originator);
    printf("%s: %s(%d): %s(%d,%d): ", stamp ? stamp : "", gen_progname() ? gen_progname() : "", gen_getpid(),
           endpoint ? endpoint->getName() : "", endpoint ? static_cast<int>(endpoint->getLocalId()) : 0,
           endpoint ? static_cast<int>(endpoint->getRemoteId()) : 0);
    gen_free_hook(stamp);
}

void ForwardingSTPLog::write(const char* line) {
    // Sending the event is protocol traffic too and can come back here as a new log line. The flag
    // drops such lines; without it each forwarded line could cause another without end.
    if (sending_ || !line) return;
    sending_ = true;
    proxy_->send_LogMessageEvent(line, false, nullptr, nullptr);
    sending_ = false;
}

// ---- Launching a plug-in for the router ----

void ServiceRouter_Proxy::startPlugin(ServiceRouterStringList args, uint32_t cookie, const char* workingDir,
                                      ServiceRouterStringList envs) {
    // A list of six entries is refused and one of seven goes on. Each failure in this method is
    // answered with a StartPluginEvent carrying the router's cookie, so the requester learns of
    // it; a successful start sends nothing from here.
    if (args.count < kLeastStartArguments || !args.data) {
        StartPluginEvent(cookie, false, "Invalid arguments specified when attempting to launch plugin.", false,
                         nullptr, nullptr);
        return;
    }
    // Every entry is checked before the command is built, because UTCommand is given the full
    // count and a null in the middle would be taken for an argument.
    for (uint32_t i = 0; i < args.count; ++i) {
        if (!args.data[i]) {
            StartPluginEvent(cookie, false, "Invalid arguments specified when attempting to launch plugin.", false,
                             nullptr, nullptr);
            return;
        }
    }
    // The child gets its directory and variables at its start; this
    // process's own environment and directory never change, since other
    // threads may read them meanwhile.
    auto* command = new UTCommand(args.data, static_cast<int>(args.count));
    if (workingDir && *workingDir) command->setWorkingDirectory(workingDir);
    // The list alternates names and values: {"A", "1", "B", null} sets A to "1" and B to an empty
    // string. With an odd count the pairing is unclear, so the whole list is ignored and the
    // launch goes on without it. A pair with a null or empty name is skipped by itself.
    if (envs.count % 2 == 0 && envs.data) {
        for (uint32_t i = 0; i + 1 < envs.count; i += 2) {
            if (envs.data[i] && *envs.data[i]) command->addEnvironment(envs.data[i], envs.data[i + 1] ? envs.data[i + 1] : "");
        }
    }
    command->setExtendLibraryPath();
    // Until the start succeeds the command belongs to this method alone, so the failure path
    // deletes it. After success launchedPlugins_ owns it.
    if (!command->start()) {
        StartPluginEvent(cookie, false, "Unable to launch plugin.", false, nullptr, nullptr);
        delete command;
        return;
    }
    // The plug-in outlives this program's interest in it, and reports to
    // the router itself with its start cookie.
    command->setKillOnDestroy(false);
    const int32_t pid = command->getPid(false);
    // The system can give a pid again once its process is gone, so the entry may still hold the
    // command of an earlier plug-in. That one is deleted before being replaced; for a new entry
    // the delete meets a null pointer and does nothing.
    LaunchedPlugin& launched = launchedPlugins_[pid];
    delete launched.command;
    launched.command = command;
    launched.name = gen_basename(args.data[0]);
}

// Appends to the vector without clearing it, so pids already in it stay.
void ServiceRouter_Proxy::getLaunchedPluginPids(std::vector<int32_t>* pids) const {
    if (!pids) return;
    for (const auto& [pid, launched] : launchedPlugins_) pids->push_back(pid);
}

// The text belongs to the map entry. It must not be freed, and it becomes invalid once
// forgetLaunchedPlugin or waitForLaunchedPlugins removes the entry, or startPlugin replaces it.
const char* ServiceRouter_Proxy::launchedPluginName(int32_t pid) const {
    auto it = launchedPlugins_.find(pid);
    return it == launchedPlugins_.end() ? nullptr : it->second.name.c_str();
}

// Drops the bookkeeping only: startPlugin switched off the kill on destroy, so deleting the
// command leaves a running plug-in alone. False means the pid was not on record.
bool ServiceRouter_Proxy::forgetLaunchedPlugin(int32_t pid) {
    auto it = launchedPlugins_.find(pid);
    if (it == launchedPlugins_.end()) return false;
    delete it->second.command;
    launchedPlugins_.erase(it);
    return true;
}

void ServiceRouter_Proxy::waitForLaunchedPlugins() {
    // Without the wait-for-children flag this only looks (no time, no
    // warning, no kill); the plug-ins go on running either way unless the
    // flag lets a late one be killed.
    const int timeoutMs = waitForChildren_ ? kChildWaitMs : 0;
    // The plug-ins are waited for one after another, each with its own full time, so three that do
    // not end can hold this up for about 90 seconds with the flag set. The deleted commands stay
    // in the map until the clear below, so nothing in the loop may look at them again.
    for (auto& [pid, launched] : launchedPlugins_) {
        const std::string name = launched.name.empty() ? "plugin" : "plugin " + launched.name;
        ut_wait_for_child(pid, name.c_str(), timeoutMs, waitForChildren_, waitForChildren_, nullptr);
        delete launched.command;
    }
    launchedPlugins_.clear();
}

// ---- Plug-in level requests ----

int32_t ServiceRouter_Proxy::awaitPluginConnected(uint32_t cookie, RetryHandler* retry, char** errors) {
    if (errors) *errors = nullptr;
    // The wait can end without a reply, which is why the map is searched again afterwards instead
    // of taking the entry for granted.
    waitForRouter([this, cookie] { return pluginConnectedReplies_.count(cookie) != 0; }, retry);
    auto it = pluginConnectedReplies_.find(cookie);
    if (it == pluginConnectedReplies_.end()) return -1;
    // The id and the error text are copied out before the erase, which destroys the entry. The
    // text is copied whatever the id says, so a caller that passes errors has to free the string
    // after a success as well.
    const int32_t id = it->second.pluginId;
    if (errors) *errors = gen_strdup(it->second.errors.c_str());
    pluginConnectedReplies_.erase(it);
    return id;
}

// The request and its answer are two separate messages: the send only hands the command line to
// the router, and the id arrives later under the cookie. The cookie is therefore registered first,
// then the request is sent, then the wait begins.
int32_t ServiceRouter_Proxy::launchPlugin(const char* const* argv, int32_t argc, RetryHandler* retry,
                                          bool clientStart, char** errors, const char* workingDir) {
    if (errors) *errors = nullptr;
    // The arguments are tested before ensureConnected, so an unusable command line does not cause
    // a connection attempt.
    if (!argv || argc <= 0 || !argv[0] || !*argv[0] || !ensureConnected(retry)) return -1;
    const uint32_t cookie = next_cookie();
    CookieWait wait(&awaitedPluginCookies_, cookie);
    // The list borrows the caller's strings and copies nothing; the const_cast only satisfies the
    // list's type.
    ServiceRouterStringList list{static_cast<uint32_t>(argc), const_cast<char**>(argv)};
    STPStatus status;
    send_RequestPluginLaunch(list, cookie, clientStart, workingDir, false, retry, &status);
    if (!status.ok()) return -1;
    return awaitPluginConnected(cookie, retry, errors);
}

int32_t ServiceRouter_Proxy::launchPlugin(const char* commandLine, RetryHandler* retry, bool clientStart,
                                          char** errors) {
    if (errors) *errors = nullptr;
    if (!commandLine) return -1;
    int count = 0;
    // An empty command line needs no test of its own: the count stays 0 and the other overload
    // answers -1. The split strings must live until that call returns, since its list points into
    // them.
    char** argv = ut_argv_split(commandLine, &count, false, false);
    const int32_t id = launchPlugin(argv, count, retry, clientStart, errors, nullptr);
    ut_argv_free(argv);
    return id;
}

// Unlike launchPlugin, this also fills *errors for a missing host or an unreachable router, with a
// new string for the caller to free. A failed send or a missing reply gives -1 with *errors left
// null, so callers must allow for both.
int32_t ServiceRouter_Proxy::connectToPlugin(const char* host, int32_t port, RetryHandler* retry, char** errors) {
    if (errors) *errors = nullptr;
    if (!host || !*host) {
        if (errors) *errors = gen_strdup("Invalid host specified.");
        return -1;
    }
    if (!ensureConnected(retry)) {
        if (errors) *errors = gen_strdup("Unable to connect to ServiceRouter.");
        return -1;
    }
    const uint32_t cookie = next_cookie();
    CookieWait wait(&awaitedPluginCookies_, cookie);
    STPStatus status;
    RequestPluginConnect(host, static_cast<uint32_t>(port), cookie, false, retry, &status);
    if (!status.ok()) return -1;
    return awaitPluginConnected(cookie, retry, errors);
}

// Three outcomes share the return value: 0 when there is no connection, -1 when the send fails or
// no reply comes, and otherwise the id from the reply. *found is false in the first two cases, so
// it tells more reliably than the id whether a provider exists.
int32_t ServiceRouter_Proxy::getPluginIdForService(const char* serviceName, const char* workingDir,
                                                   RetryHandler* retry, bool startupIfNotRunning, bool* found) {
    if (found) *found = false;
    if (!ensureConnected(retry)) return 0;
    const uint32_t cookie = next_cookie();
    CookieWait wait(&awaitedPluginCookies_, cookie);
    STPStatus status;
    RequestPluginIdForService(cookie, serviceName, workingDir, startupIfNotRunning, false, retry, &status);
    if (!status.ok()) return -1;
    waitForRouter([this, cookie] { return pluginIdReplies_.count(cookie) != 0; }, retry);
    auto it = pluginIdReplies_.find(cookie);
    if (it == pluginIdReplies_.end()) return -1;
    const int32_t id = it->second.pluginId;
    if (found) *found = it->second.found;
    pluginIdReplies_.erase(it);
    return id;
}

// The caller destroys the list whatever the result, as both callers below do, and so should pass
// one that starts out empty.
bool ServiceRouter_Proxy::getConnectedPluginInfo(RetryHandler* retry, ConnectedPluginInfoList* list) {
    if (!list || !ensureConnected(retry)) return false;
    STPStatus status;
    send_GetConnectedPluginInfo(list, retry, &status);
    return status.code == 0;
}

// *total is set to -1 first and changes only when the router has answered, so a failure shows in
// both the return value and *total.
int32_t ServiceRouter_Proxy::getNumPersistentServices(RetryHandler* retry, int32_t* total) {
    if (total) *total = -1;
    if (!ensureConnected(retry)) return -1;
    uint32_t persistent = 0, all = 0;
    STPStatus status;
    NumPersistentServices(&persistent, &all, retry, &status);
    if (!status.ok()) return -1;
    if (total) *total = static_cast<int32_t>(all);
    return static_cast<int32_t>(persistent);
}

// Sent without a retry handler or a status, so the result is true even if the message does not get
// through; it does not say that a log was written.
bool ServiceRouter_Proxy::dumpPluginLog(int32_t pluginId, const char* reason, bool trace, const char* traceFile,
                                        const char* historyDir, uint64_t historyBufSize) {
    send_DumpPluginLog(static_cast<uint32_t>(pluginId), reason, trace, traceFile, historyDir, historyBufSize, true,
                       nullptr, nullptr);
    return true;
}

void ServiceRouter_Proxy::debugPlugin(const char* pluginName, bool doDebug) {
    std::vector<char*> formats;
    // The list points into the strings of options_, so these must not change until DebugPlugin has
    // returned. Without formats the count is 0 and the data pointer may be null.
    for (const std::string& f : options_.debugFormats) formats.push_back(const_cast<char*>(f.c_str()));
    ServiceRouterStringList list{static_cast<uint32_t>(formats.size()), formats.data()};
    DebugPlugin(pluginName, doDebug, nullptr, nullptr, list, false, nullptr, nullptr);
}

void ServiceRouter_Proxy::sendShutdownNow(const char* message) {
    if (!ensureConnected(nullptr)) return;
    send_ShutdownNow(message, true, nullptr, nullptr);
}

namespace {

// Counts this program's own entry too if the router lists it, which is why the callers compare
// with 2 and not with 1.
int32_t count_persistent(const ConnectedPluginInfoList& list) {
    int32_t n = 0;
    for (uint32_t i = 0; i < list.count; ++i) n += list.data[i]._persistent ? 1 : 0;
    return n;
}

}  // namespace

// Asks again every 100 ms until fewer than two persistent plug-ins are left. With ms at 250 it
// asks at 0, 100, 200 and 300 and gives up at the last; with ms at 0 it asks once. The time spent
// in the requests is not counted, so the real wait can be longer.
bool ServiceRouter_Proxy::waitForPersistentPlugins(RetryHandler* retry, int32_t ms) {
    for (int32_t waited = 0;; waited += 100) {
        ConnectedPluginInfoList list{};
        // If the list cannot be fetched there is nothing to wait on, so the wait ends with true.
        // True therefore does not prove that the other plug-ins have gone.
        if (!getConnectedPluginInfo(retry, &list)) {
            connectedplugininfolist_destroy(&list);
            return true;
        }
        const int32_t persistent = count_persistent(list);
        connectedplugininfolist_destroy(&list);
        if (persistent < 2) return true;
        if (waited >= ms) return false;
        gen_sleep_ms(100);
    }
}

// True means that too many were found and reported. An unreachable router gives false, the same
// answer as when all is well.
bool ServiceRouter_Proxy::reportPersistentServices(RetryHandler* retry) {
    ConnectedPluginInfoList list{};
    if (!getConnectedPluginInfo(retry, &list)) {
        connectedplugininfolist_destroy(&list);
        return false;
    }
    const int32_t persistent = count_persistent(list);
    if (persistent < 2) {
        connectedplugininfolist_destroy(&list);
        return false;
    }
    std::fprintf(stderr, "ERROR: %d persistent services still alive, only 1 expected. Still connected:\n",
                 static_cast<int>(persistent));
    for (uint32_t i = 0; i < list.count; ++i) {
        const ConnectedPluginInfo& info = list.data[i];
        // This program's own entry is in the count but not in the listing: with three persistent
        // plug-ins, this one among them, the heading says 3 and two lines follow.
        if (!info._persistent || static_cast<int32_t>(info._pluginID) == pluginId_) continue;
        if (info._exec && *info._exec) {
            std::fprintf(stderr, "\t%s, PluginId: %d, persistent: %d\n", info._exec, static_cast<int>(info._pluginID),
                         1);
        } else {
            std::fprintf(stderr, "\tUnnamed, PluginId: %d, persistent: %d\n", static_cast<int>(info._pluginID), 1);
        }
    }
    connectedplugininfolist_destroy(&list);
    return true;
}
