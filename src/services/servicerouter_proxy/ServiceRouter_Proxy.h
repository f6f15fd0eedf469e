// ServiceRouter_Proxy: this program's client of the service router, the
// broker that launches plug-in programs and relays STP traffic between
// the services they offer. This program is one such plug-in.
//
// One global proxy per process (startupGlobalProxy creates it; nothing
// releases it, so it ends with the process). At start-up it takes its
// options off the command line ("-connect_servicerouter" and the "-sr_"
// family) and, when launched by a router or when a service factory is
// registered, opens the router link: an STP connection to 127.0.0.1 at the
// router's port (given on the command line or published in the zone file,
// ServiceRouterFile.h), negotiated, then announced (start cookie, working
// directory, offered services, debug requests, persistence) once the
// router has sent this plug-in's id.
//
// Every wait for the router (the plug-in id, a reply) runs the event loop
// re-entrantly, so handlers of any endpoint may run during it; replies are
// found by what they carry, never by order. Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocols/ServiceRouter_plugin_Impl.h"

class ConnectionDiedListener;
class DirectConnect_STPSocketListener;
class NameValueResolver;
class Negotiator;
class RetryHandler;
class STPLog;
class STPSpecClass;
class UTCommand;
struct ConnectedPluginInfoList;
class STPSocketListener;
class STPTransport;
class ServiceFactory;
class ServiceRouter_Proxy;
struct ConnectionReply;
struct ServiceConnection;
struct STPStatus;

// Told when the proxy shuts down (the list stays empty in this program).
class SRProxyShutdownListener {
public:
    virtual ~SRProxyShutdownListener() = default;
    virtual void proxyShuttingDown(ServiceRouter_Proxy* proxy) = 0;
    intptr_t value = 0;
};

// The proxy's own send operations: one per message it sends, taking that
// message's fields and then sync, retry handler and status as the
// generated senders do. X(name, (parameters), (arguments)).
#define SR_PROXY_SENDS(X)                                                                                            \
    X(DebugPlugin,                                                                                                   \
      (const char* plugin_name, bool do_debug, const char* debugger, const char* debugger_opts,                      \
       ServiceRouterStringList debug_format, bool sync, RetryHandler* handler, STPStatus* status),                   \
      (plugin_name, do_debug, debugger, debugger_opts, debug_format, sync, handler, status))                         \
    X(RequestPluginConnect,                                                                                          \
      (const char* host, uint32_t port, uint32_t cookie, bool sync, RetryHandler* handler, STPStatus* status),      \
      (host, port, cookie, sync, handler, status))                                                                   \
    X(RequestPluginIdForService,                                                                                     \
      (uint32_t cookie, const char* serviceName, const char* working_dir, bool startup_if_not_running, bool sync,    \
       RetryHandler* handler, STPStatus* status),                                                                    \
      (cookie, serviceName, working_dir, startup_if_not_running, sync, handler, status))                            \
    X(RequestServiceRouterDisconnect, (bool sync, RetryHandler* handler, STPStatus* status), (sync, handler, status)) \
    X(RequestServiceConnection,                                                                                      \
      (const char* serviceName, uint32_t providingPluginID, ServiceRouterStringList name_value_pairs,                \
       const char* working_dir, bool local_only, uint32_t client_cookie, bool no_reuse, bool client_start,           \
       bool direct_connect, uint32_t direct_connect_port, bool sync, RetryHandler* handler, STPStatus* status),      \
      (serviceName, providingPluginID, name_value_pairs, working_dir, local_only, client_cookie, no_reuse,           \
       client_start, direct_connect, direct_connect_port, sync, handler, status))                                    \
    X(DropServiceConnection, (uint32_t localRN, uint32_t serviceRN, bool sync, RetryHandler* handler, STPStatus* status), \
      (localRN, serviceRN, sync, handler, status))                                                                   \
    X(ConnectionAcceptedEvent,                                                                                       \
      (uint32_t serviceRN, uint32_t remoteRN, bool accept, bool sync, RetryHandler* handler, STPStatus* status),    \
      (serviceRN, remoteRN, accept, sync, handler, status))                                                          \
    X(StartPluginEvent,                                                                                              \
      (uint32_t cookie, bool success, const char* error_message, bool sync, RetryHandler* handler,                   \
       STPStatus* status),                                                                                           \
      (cookie, success, error_message, sync, handler, status))                                                       \
    X(SetWorkingDir, (const char* working_dir, bool sync, RetryHandler* handler, STPStatus* status),                 \
      (working_dir, sync, handler, status))                                                                          \
    X(PersistentService, (bool persistent, bool sync, RetryHandler* handler, STPStatus* status),                     \
      (persistent, sync, handler, status))                                                                           \
    X(NumPersistentServices,                                                                                         \
      (uint32_t* num_persistent, uint32_t* num_total, RetryHandler* handler, STPStatus* status),                     \
      (num_persistent, num_total, handler, status))                                                                  \
    X(ReserveRNBlock, (uint32_t count, bool sync, RetryHandler* handler, STPStatus* status),                         \
      (count, sync, handler, status))                                                                                \
    X(ReleaseRN, (uint32_t rn, bool sync, RetryHandler* handler, STPStatus* status), (rn, sync, handler, status))    \
    X(RegisterServiceList, (ServiceRouterStringList name_list, bool sync, RetryHandler* handler, STPStatus* status), \
      (name_list, sync, handler, status))                                                                            \
    X(RequestValueOfNameOnPlugin,                                                                                    \
      (uint32_t plugin_id, const char* name, bool sync, RetryHandler* handler, STPStatus* status),                   \
      (plugin_id, name, sync, handler, status))                                                                      \
    X(ValueOfNameOnPluginResponseEvent,                                                                              \
      (uint32_t requesting_plugin_id, uint32_t plugin_id, const char* name, const char* value, bool sync,           \
       RetryHandler* handler, STPStatus* status),                                                                    \
      (requesting_plugin_id, plugin_id, name, value, sync, handler, status))

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl {
public:
    ServiceRouter_Proxy();
    ~ServiceRouter_Proxy() override;

    // ---- Start-up (ServiceRouter_ProxyOptions.cpp) ----
    // True when an argument before the last one (argv[0] counted) is
    // "-connect_servicerouter", "-sr_connect_servicerouter_host" or
    // "-sr_connect_servicerouter_port": the program was launched by a
    // router.
    static bool hasServiceRouterConnectOption(int argc, char** argv);
    // Creates the global proxy once and starts it: takes the router options
    // off argc/argv, checks them, and connects when launched by a router or
    // when a service factory is registered. A second call answers true at
    // once. directory is kept and otherwise unused.
    static bool startupGlobalProxy(bool persistent, int* argc, char** argv, const char* directory, bool privateRouter,
                                   RetryHandler* retry, bool connectAtStartup, bool mayLaunchRouter);
    // Whether argv[index] is a router option with its value(s) present;
    // *count: the arguments it takes.
    static bool isRouterOption(int argc, char** argv, int index, int* count);
    // The global proxy, or null before start-up (or a factory) made it.
    static ServiceRouter_Proxy* global();
    // The global proxy, made when missing.
    static ServiceRouter_Proxy* ensureGlobal();
    // Shuts the global proxy down and releases it.
    static void shutdownGlobalProxy(bool waitForChildren);
    static void setReportAbnormalShutdown(bool on);
    // How long a connection without a retry handler of the caller's waits
    // for the router's negotiation and plug-in id. The router runs on this
    // machine and answers both at once when it lives; a router that took
    // the connection and stays silent this long is hung, and a program
    // that cannot work without it says so now rather than a minute on.
    static constexpr int32_t kRouterWaitMs = 5000;
    // Another wait than kRouterWaitMs; for tests.
    static void setRouterWaitMs(int32_t ms);
    // Whether any factory ever created a service object.
    static bool anyServiceCreated();
    static void noteServiceCreated();

    // Starts with a private router of its own, which this program cannot
    // launch: reports that and answers false.
    bool startupMe(bool persistent, RetryHandler* retry);

    // ---- The link ----
    // True until the link is connected; then false once the router's
    // transport is gone or the connection is marked down.
    bool isConnectionAlive() const;
    bool hadServiceConnection() const { return hadServiceConnection_; }
    // Established plus pending service connections.
    int32_t numServiceConnections() const { return static_cast<int32_t>(established_.size() + pending_.size()); }
    int32_t establishedServiceCount() const { return establishedServiceCount_; }
    // Tells the shutdown listeners, then asks the router to drop this
    // plug-in (the router closes the link).
    void shutdown(RetryHandler* retry);
    bool isShutdownDone() const { return shutdownDone_; }
    // Connected, or connects now.
    bool ensureConnected(RetryHandler* retry);
    // The router link's transport when connected (or connectable now).
    STPTransport* getRouterTransport();
    bool isRouterTransportConnected() const;
    int32_t getPluginId() const { return pluginId_; }
    bool isConnected() const { return connected_; }
    bool isLaunchedByRouter() const { return options_.launchedByRouter; }
    bool isPersistent() const { return persistent_; }
    const char* getZone() const { return options_.zone.empty() ? nullptr : options_.zone.c_str(); }
    const char* getRouterDirectory() const { return options_.routerDir.c_str(); }
    int32_t getRouterPort() const { return options_.routerPort; }
    const char* getRouterHost() const { return options_.routerHost.empty() ? nullptr : options_.routerHost.c_str(); }

    STPLog* getProxyLog() const { return proxyLog_; }
    // Keeps this log (owned) as the proxy log and makes it the log of every
    // established and pending service connection (and of the link, when
    // the link used the previous one). The previous log is deleted from
    // the outermost event-loop step, once no delivery can be writing to it.
    void setProxyLog(STPLog* log);
    // Stores the flag; when connected, tells the router (true: sent).
    bool setPersistent(bool persistent, RetryHandler* retry, STPStatus* status);
    void setWaitForChildren(bool on) { waitForChildren_ = on; }

    // Uses an already connected transport as the router link.
    bool attachRouterTransport(bool persistent, STPTransport* transport, RetryHandler* retry);
    // Connects to a router at port on this machine (host must name it).
    bool connectToSpecifiedRouter(bool persistent, const char* host, int32_t port, RetryHandler* retry);
    // The router's host and port, asking the router when not known yet.
    bool getRouterLocation(char** host, int32_t* port, RetryHandler* retry);
    // Passes a variable to the router's environment; held back until the
    // link is up when the switch DelaySvcRouterEnvVarPassing is on.
    void setEnvironmentVariable(const char* name, const char* value);
    // The router's value of the variable (new string) or null.
    char* getEnvironmentVariable(const char* name);

    // Waits in the proxy's way (event-loop steps, or services of the router
    // transport of up to 10 s without a handler) until done answers true,
    // the router transport goes, the connection is marked down or the
    // handler gives up. Answers done().
    bool waitForRouter(const std::function<bool()>& done, RetryHandler* retry);

    // ---- Handlers of the router's messages ----
    void connectionDown() override {}
    void msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename, const char* history_dir,
                            uint64_t history_buf_size) override;
    void msg_LocationEvent(const char* hostname, uint32_t port) override;
    void msg_PluginId(uint32_t plugin_id) override;
    void msg_ConnectionRequestedEvent(uint32_t requesting_plugin_id, uint32_t requesting_plugin_pid, uint32_t serviceRN,
                                      uint32_t remoteRN, ServiceRouterStringList name_value_pairs, bool direct_connect,
                                      uint32_t direct_connect_port, const char* direct_connect_addr) override;
    void msg_ConnectionDroppedEvent(uint32_t serviceRN, uint32_t remoteRN) override;
    void msg_ConnectionReplyEvent(const char* serviceName, uint32_t localRN, bool wasFound, bool is_shared_object,
                                  bool wasAccepted, uint32_t serviceRN, uint32_t plugin_id, uint32_t plugin_pid,
                                  const char* shared_object_name, uint32_t client_cookie,
                                  const char* error_msg) override;
    void msg_PluginIdForServiceReplyEvent(uint32_t cookie, const char* service_name, uint32_t plugin_id,
                                          bool found) override;
    void msg_RNBlockReservedEvent(ServiceRouterU32Array rn_list) override;
    void msg_PluginConnectedEvent(uint32_t cookie, uint32_t pluginID, const char* errors) override;
    void msg_ForwardedRequestValueOfNameOnPlugin(uint32_t requesting_plugin_id, uint32_t my_plugin_id,
                                                 const char* name) override;
    void msg_ValueOfNameOnPluginEvent(uint32_t plugin_id, const char* name, const char* value) override;
    void msg_StartPlugin(ServiceRouterStringList args, uint32_t cookie, const char* working_dir,
                         ServiceRouterStringList envs) override;
    void msg_StartLogging(bool log_full_message) override;
    void msg_ShutdownNowEvent(const char* shutdown_message) override;

    // ---- Send operations (all of the proxy's sends go through these) ----
#define SR_PROXY_DECLARE_SEND(name, params, args) virtual void name params;
    SR_PROXY_SENDS(SR_PROXY_DECLARE_SEND)
#undef SR_PROXY_DECLARE_SEND

    // ---- Plug-in level (ServiceRouter_ProxyPlugins.cpp) ----
    // Requests that concern plug-ins as processes. Each request that waits
    // takes the next process-wide cookie and waits in the proxy's way for
    // the reply stored under it. Not used by this program itself.
    //
    // The router's plug-in list (the caller destroys it with
    // connectedplugininfolist_destroy); true when the call succeeded.
    bool getConnectedPluginInfo(RetryHandler* retry, ConnectedPluginInfoList* list);
    // The number of persistent plug-ins; *total (may be null) the number of
    // all of them, -1 on failure.
    int32_t getNumPersistentServices(RetryHandler* retry, int32_t* total);
    bool dumpPluginLog(int32_t pluginId, const char* reason, bool trace, const char* traceFile,
                       const char* historyDir, uint64_t historyBufSize);
    void debugPlugin(const char* pluginName, bool doDebug);
    // When connected or connectable, asks the router to shut everything down.
    void sendShutdownNow(const char* message);
    // Waits at most ms until fewer than two listed plug-ins are persistent;
    // true then (or when the list cannot be read), false when time is up.
    bool waitForPersistentPlugins(RetryHandler* retry, int32_t ms);
    // Prints the persistent plug-ins other than this one on standard error
    // when two or more are listed; true then.
    bool reportPersistentServices(RetryHandler* retry);
    // Process ids of the plug-ins this process launched for the router.
    void getLaunchedPluginPids(std::vector<int32_t>* pids) const;
    // The program name of a launched plug-in, or null.
    const char* launchedPluginName(int32_t pid) const;
    // Forgets a launched plug-in (the process keeps running); false when
    // no launched plug-in has that id.
    bool forgetLaunchedPlugin(int32_t pid);
    // Asks the router to launch a plug-in; answers its plug-in id, or -1.
    // *errors (may be null) receives the router's error text (new string).
    int32_t launchPlugin(const char* const* argv, int32_t argc, RetryHandler* retry, bool clientStart, char** errors,
                         const char* workingDir);
    // The same with a command line split into arguments.
    int32_t launchPlugin(const char* commandLine, RetryHandler* retry, bool clientStart, char** errors);
    // Asks the router to connect the plug-in listening at host:port.
    int32_t connectToPlugin(const char* host, int32_t port, RetryHandler* retry, char** errors);
    // The plug-in that provides the service: its id (0 without a link, -1
    // without a reply) and *found (may be null).
    int32_t getPluginIdForService(const char* serviceName, const char* workingDir, RetryHandler* retry,
                                  bool startupIfNotRunning, bool* found);
    // How the router's ShutdownNowEvent ends the program: the program
    // installs a hook that ends its main loop in order; without one the
    // process exits with code 0.
    using ShutdownNowHook = void (*)();
    static void setShutdownNowHook(ShutdownNowHook hook);

    // ---- Option values, as parsed (for tests and the router-facing code) ----
    struct Options {
        bool privateRouter = false;
        bool newRouter = false;
        bool launchedByRouter = false;
        // Also what a LocationEvent tells, while the host is unknown.
        int32_t routerPort = 0;
        std::string routerHost;
        std::string zone;
        int32_t clientStartCookie = -1;
        bool startCookieGiven = false;
        bool loggingChosen = false;
        std::string logFile;
        std::string routerLogDir;
        std::string routerInternalLogDir;
        bool fullMessageLogging = false;
        std::string debugPlugin;
        bool stopDebugging = false;
        std::string debugger;
        std::string debuggerOpts;
        std::vector<std::string> debugFormats;
        bool debugStartup = false;
        std::string startupDebugger;
        std::string startupDebuggerOpts;
        std::string routerDir;
    };
    const Options& options() const { return options_; }
    // Takes the router options off argc/argv into the option values (and
    // the proxy log for "-sr_log"), then warns about inconsistent ones.
    void parseOptions(int* argc, char** argv);
    // One of "-sr_log", "-sr_log_router", "-sr_log_all" with its value:
    // only the first of them takes effect.
    void chooseLogging(const char* option, const char* value);

    // ---- For the service connections ----
    // Factories that wait for the link to be announced.
    std::vector<ServiceFactory*>& factoriesWaitingForLink() { return waitingForLink_; }
    std::vector<ServiceFactory*>& factoriesWaitingForRoutingNumber() { return waitingForRN_; }
    // Forgets a factory that is being destroyed.
    void forgetFactory(ServiceFactory* factory);
    // Every proxy that exists forgets the factory.
    static void forgetFactoryEverywhere(ServiceFactory* factory);
    bool isStartupDone() const { return startupDone_; }
    void setConnectAtStartup(bool on) { connectAtStartup_ = on; }
    bool connectToRouter(RetryHandler* retry);

    // ---- Service connections (ServiceRouter_ProxyConnections.cpp) ----
    // Offers the factory's service: announced now when the link is up,
    // else with the link (connecting at once when start-up is done).
    bool registerFactory(ServiceFactory* factory, RetryHandler* retry);
    // Asks the router for the named service and, once it answers, attaches
    // endpoint to the connection and negotiates. True when connected and
    // negotiated. The outs may be null; *errorText (when given) receives a
    // new string (gen_free) on failure. directConnect needs a retry
    // handler.
    bool connectToService(const char* serviceName, STPSpecClass* endpoint, bool* wasFound, bool* wasAccepted,
                          RetryHandler* retry, const char* workingDir, bool localOnly, bool noReuse,
                          bool clientStart, bool directConnect, char** errorText);
    // connectToService at one providing plug-in; true only when connected,
    // found and accepted.
    bool connectToServiceOnPlugin(const char* serviceName, STPSpecClass* endpoint, int32_t providingPluginId,
                                  RetryHandler* retry, bool directConnect, char** errorText);
    // Ends the endpoint's connection; false (nothing changes) while the
    // endpoint is busy unless force.
    bool disconnectService(STPSpecClass* endpoint, RetryHandler* retry, bool force);
    // Not owned; never deleted by the proxy.
    void addConnectionDiedListener(ConnectionDiedListener* listener);
    void removeConnectionDiedListener(ConnectionDiedListener* listener);
    // Owned from now on; goes to the front of the list.
    void addResolver(NameValueResolver* resolver);
    // The value a plug-in publishes under name (new string, gen_free), or
    // null.
    char* getValueOfNameOnPlugin(int32_t pluginId, const char* name, RetryHandler* retry);
    char* getPluginWorkingDir(int32_t pluginId, RetryHandler* retry);
    // A path of the plug-in made absolute (new string) or null.
    char* resolvePluginPath(int32_t pluginId, const char* path, RetryHandler* retry);
    char* resolveConnectionPath(STPSpecClass* endpoint, const char* path, RetryHandler* retry);
    // Whether this program holds the routing number.
    bool isRoutingNumberInUse(int32_t rn) const { return rnsInUse_.count(rn) != 0; }
    ServiceFactory* factoryFor(int32_t rn) const;
    const std::vector<int32_t>& spareRoutingNumbers() const { return spareRNs_; }
    const std::vector<ServiceConnection*>& establishedConnections() const { return established_; }
    const std::vector<ServiceConnection*>& pendingConnections() const { return pending_; }
    // How much the router has made this proxy keep: every store is bounded
    // (for tests).
    struct StoreSizes {
        size_t connectionReplies;
        size_t cachedValues;
        size_t cachedValueBytes;
        size_t valueReplies;
        size_t spareRoutingNumbers;
        size_t pluginReplies;
        size_t retiredLogs;
    };
    StoreSizes storeSizes() const;
    // The limits of those stores.
    static constexpr size_t kMaxUnclaimedReplies = 32;
    static constexpr size_t kMaxCachedValues = 256;
    static constexpr size_t kMaxCachedValueBytes = 1 << 20;
    static constexpr size_t kMaxSpareRoutingNumbers = 256;
    // Called by the negotiator when an accepted connection's negotiation
    // has ended.
    void acceptedNegotiationEnded(STPSpecClass* endpoint, ServiceFactory* factory);
    // How long a direct connection to a requesting plug-in may take to be
    // made before the request is refused (5000 ms); for tests.
    static void setDirectConnectWaitMs(int32_t ms);
    // Direct connections this process has tried to make (for tests).
    static int64_t directConnectAttempts();

private:
    // A ConnectionRequestedEvent being served.
    struct ConnectionRequest {
        int32_t requester = -1;
        uint32_t serviceRN = 0;
        uint32_t remoteRN = 0;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    class DirectConnectAttempt;
    // Accepts the request on transport (the router's, or a direct one with
    // its listener) when a factory serves it, else refuses it.
    void serveConnectionRequest(const ConnectionRequest& request, STPTransport* transport,
                                DirectConnect_STPSocketListener* listener);
    // Connects to the requesting plug-in at address:port (127.0.0.1 only)
    // and serves the request once connected, or refuses it.
    void startDirectConnection(ConnectionRequest request, int32_t port, const char* address);
    void directConnectionMade(const ConnectionRequest& request, int fd);
    void directAttemptEnded(DirectConnectAttempt* attempt, bool connected);
    // Ends the connections being made, answering nothing.
    void abandonDirectAttempts();
    bool requestService(const char* serviceName, STPSpecClass* endpoint, int32_t providingPluginId, bool* wasFound,
                        bool* wasAccepted, RetryHandler* retry, const char* workingDir, bool localOnly, bool noReuse,
                        bool clientStart, bool directConnect, char** errorText);
    bool waitForConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                bool* wasAccepted, int32_t cookie, RetryHandler* retry,
                                DirectConnect_STPSocketListener* listener, char** errorText);
    bool completeConnection(const ConnectionReply& reply, const char* serviceName, STPSpecClass* endpoint,
                            RetryHandler* retry, DirectConnect_STPSocketListener* listener);
    // Shared-library services open the connection of a reply that names a
    // shared object here; true with *record set on success.
    bool openSharedObjectService(const ConnectionReply& reply, const char* serviceName, STPSpecClass* endpoint,
                                 ServiceConnection** record);
    void refuseConnection(uint32_t serviceRN, uint32_t remoteRN);
    void notifyConnectionDied(STPSpecClass* endpoint);
    ServiceConnection* unlinkRecord(std::vector<ServiceConnection*>* list, STPSpecClass* endpoint);
    void releaseRoutingNumber(int32_t rn, RetryHandler* retry);
    void deleteConnections();
    // Deletes a record whose connection has ended; its endpoint no longer
    // logs to a proxy log.
    void deleteRecord(ServiceConnection* record);
    bool isProxyLog(const STPLog* log) const;
    // Replaces the proxy log; handToConnections: the connections take the
    // new one, else those that used the previous one go back to their own
    // log.
    void replaceProxyLog(STPLog* log, bool handToConnections);
    void freeRetiredLogs();
    // A reply that nobody will take: a connection the provider accepted
    // for it is dropped at the router.
    void abandonReply(const ConnectionReply& reply);
    // Drops the replies of past requests that nobody waits for.
    void dropStaleReplies();
    // Caches a value of another plug-in, the oldest going first beyond
    // the limits.
    void cacheValue(int32_t pluginId, const char* name, const char* value);
    // Keeps a plug-in level reply only for a request that waits for it.
    bool isAwaitedPluginCookie(uint32_t cookie) const { return awaitedPluginCookies_.count(cookie) != 0; }

    bool openRouterLink(const char* host, int32_t port, int32_t peerPid);
    bool initializeRouterLink(bool persistent, RetryHandler* retry);
    bool waitForPluginId(RetryHandler* retry);
    // Reports the refused launch of a router of its own; always false.
    bool launchRouter();
    void announceServices();
    void checkOptions();
    void logLine(const char* text);


    int32_t nextConnectionCookie_ = 0;
    int32_t pluginId_ = -1;
    bool connected_ = false;
    bool persistent_ = false;
    std::map<std::string, std::string> deferredEnv_;
    uint8_t connecting_ = 0;
    bool connectAtStartup_ = false;
    bool startupDone_ = false;
    bool mayLaunchRouter_ = true;
    bool started_ = false;
    bool waitForChildren_ = false;
    std::string directory_;
    bool hadServiceConnection_ = false;
    int32_t establishedServiceCount_ = 0;
    std::vector<ServiceFactory*> waitingForLink_;
    std::vector<ServiceFactory*> waitingForRN_;
    std::vector<SRProxyShutdownListener*> shutdownListeners_;
    STPLog* proxyLog_ = nullptr;
    FILE* logFile_ = nullptr;
    // ---- Plug-in level state (ServiceRouter_ProxyPlugins.cpp) ----
    struct PluginIdReply {
        std::string serviceName;
        int32_t pluginId = -1;
        bool found = false;
    };
    struct PluginConnectedReply {
        int32_t pluginId = -1;
        std::string errors;
    };
    struct LaunchedPlugin {
        UTCommand* command = nullptr;
        std::string name;
    };
    int32_t awaitPluginConnected(uint32_t cookie, RetryHandler* retry, char** errors);
    void startPlugin(ServiceRouterStringList args, uint32_t cookie, const char* workingDir,
                     ServiceRouterStringList envs);
    // Waits for each launched plug-in (30 s each, killing a late one) when
    // the wait-for-children flag is set, and forgets them.
    void waitForLaunchedPlugins();
    std::map<uint32_t, PluginIdReply> pluginIdReplies_;
    std::map<uint32_t, PluginConnectedReply> pluginConnectedReplies_;
    std::map<int32_t, LaunchedPlugin> launchedPlugins_;
    // Replaced proxy logs: a delivery in progress may still write to one,
    // so they go from the outermost event-loop step (logReaper_).
    std::vector<STPLog*> retiredLogs_;
    class LogReaper;
    LogReaper* logReaper_ = nullptr;
    // Cookies of the requests that wait now.
    std::set<int32_t> awaitedConnectionCookies_;
    std::map<std::pair<int32_t, std::string>, int32_t> awaitedValues_;
    std::set<uint32_t> awaitedPluginCookies_;
    // The value cache's keys, oldest first, and its size in bytes.
    std::vector<std::pair<int32_t, std::string>> valueCacheOrder_;
    size_t valueCacheBytes_ = 0;
    STPSocketListener* routerListener_ = nullptr;
    std::map<int32_t, ServiceFactory*> factoriesByRN_;
    std::set<int32_t> rnsInUse_;
    std::vector<int32_t> spareRNs_;
    std::vector<ServiceConnection*> established_;
    std::vector<ServiceConnection*> pending_;
    std::vector<DirectConnectAttempt*> directAttempts_;
    std::vector<ConnectionReply*> replies_;
    std::vector<ConnectionDiedListener*> diedListeners_;
    std::vector<NameValueResolver*> resolvers_;
    std::map<std::pair<int32_t, std::string>, std::string> valueCache_;
    std::map<std::pair<int32_t, std::string>, std::string> valueReplies_;
    Negotiator* negotiator_ = nullptr;
    bool shutdownDone_ = false;
    Options options_;
};
