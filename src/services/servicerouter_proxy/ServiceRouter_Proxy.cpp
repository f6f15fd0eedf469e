// The router link: connecting (through the zone file or to the launching
// router), negotiation and announcement, the proxy's wait, the link-level
// handlers, shutdown and destruction.
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"

#include <algorithm>
#include <cstring>

#include "services/servicerouter_proxy/ForwardingSTPLog.h"
#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"

// Read in two places that have to agree: setEnvironmentVariable stores variables while there is no
// link, and initializeRouterLink sends the stored ones once the link is up.
GEN_SWITCH(gsw_DelaySvcRouterEnvVarPassing, "DelaySvcRouterEnvVarPassing", 1);

namespace {

// Set by ensureGlobal; cleared by shutdownGlobalProxy, or by the destructor when the proxy goes
// some other way.
ServiceRouter_Proxy* g_proxy = nullptr;
// Every proxy that exists, the global one among them: a factory that goes
// leaves all of them, whichever it was offered through.
std::vector<ServiceRouter_Proxy*>& live_proxies() {
    static std::vector<ServiceRouter_Proxy*> list;
    return list;
}
bool g_report_abnormal_shutdown = false;
bool g_service_created = false;

const int32_t kRouterBufferSize = 0x8000;
// The step handed to serviceOnce when a wait has no retry handler; between steps waitForRouter
// looks again at its condition and at the link.
const int32_t kServiceStepMs = 10000;
// The limit connectToRouter puts on the link's initialisation when its caller gives no retry
// handler.
int32_t g_router_wait_ms = ServiceRouter_Proxy::kRouterWaitMs;
// The router's end of the link, and ours.
const int32_t kLocalId = 2;
const int32_t kRemoteId = 1;

// A string list over texts that stay the caller's.
struct BorrowedList {
    explicit BorrowedList(const std::vector<const char*>& texts) : data(texts) {}
    // The result points into data, and data's pointers into the caller's strings, so this object
    // and those strings must both outlive the send that uses the list.
    ServiceRouterStringList list() {
        return ServiceRouterStringList{static_cast<uint32_t>(data.size()), const_cast<char**>(data.data())};
    }
    std::vector<const char*> data;
};

}  // namespace

// Frees the replaced proxy logs from an idle step outside nested waits:
// no delivery that took one of them is then in progress.
class ServiceRouter_Proxy::LogReaper final : public Idler {
public:
    explicit LogReaper(ServiceRouter_Proxy* proxy) : proxy_(proxy) {}
    ~LogReaper() { stop(); }
    LogReaper(const LogReaper&) = delete;
    LogReaper& operator=(const LogReaper&) = delete;
    // Without an event loop nothing is registered and the flag stays false, so the retired logs
    // wait for a later arm to succeed or for the proxy's destructor.
    void arm() {
        if (registered_) return;
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
            loop->addIdler(this);
            registered_ = true;
        }
    }
    void stop() {
        if (!registered_) return;
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeIdler(this);
        registered_ = false;
    }
    void idle(IdleNotifier*) override {
        // Leaves the loop before freeing, so one registration serves one batch; the next replaced
        // log arms the reaper again.
        stop();
        proxy_->freeRetiredLogs();
    }
    bool runDuringNestedWait() override { return false; }

private:
    ServiceRouter_Proxy* proxy_;
    bool registered_ = false;
};

ServiceRouter_Proxy::ServiceRouter_Proxy() {
    live_proxies().push_back(this);
    addResolver(new NameValueResolver("cwd", gen_getcwd()));
}

ServiceRouter_Proxy::~ServiceRouter_Proxy() {
    // Done first, so that a factory deleted during the teardown no longer calls forgetFactory on a
    // proxy that is half destroyed.
    std::erase(live_proxies(), this);
    logLine("Destroying ServiceRouter_Proxy.\n");
    deleteConnections();
    delete routerListener_;
    routerListener_ = nullptr;
    if (STPTransport* transport = getTransport()) {
        // Clearing the endpoint's transport gives up the endpoint's reference, which may be the
        // last one now that the listener is gone; this extra reference keeps the object valid
        // until the release below.
        transport->addRef();
        transport->disconnect(nullptr);
        setTransport(nullptr, 0, 0, 0);
        transport->release();
    }
    // The link endpoint must let go of the log before the log is deleted a few lines down.
    setLog(nullptr);
    delete logReaper_;
    logReaper_ = nullptr;
    delete proxyLog_;
    proxyLog_ = nullptr;
    freeRetiredLogs();
    if (logFile_) std::fclose(logFile_);
    logFile_ = nullptr;
    waitForLaunchedPlugins();
    if (g_proxy == this) g_proxy = nullptr;
    // Reached with shutdownDone_ still false when the proxy is destroyed without shutdown() having
    // run.
    if (!shutdownDone_ && g_report_abnormal_shutdown) {
        std::fprintf(stderr, "%s: Abnormal servicerouter proxy shutdown.\n", gen_progname() ? gen_progname() : "");
    }
}

ServiceRouter_Proxy* ServiceRouter_Proxy::global() { return g_proxy; }

ServiceRouter_Proxy* ServiceRouter_Proxy::ensureGlobal() {
    if (!g_proxy) g_proxy = new ServiceRouter_Proxy();
    return g_proxy;
}

void ServiceRouter_Proxy::shutdownGlobalProxy(bool waitForChildren) {
    ServiceRouter_Proxy* proxy = g_proxy;
    if (!proxy) return;
    // Shutdown runs while g_proxy is still set, so listeners can reach the proxy through global().
    // The pointer is cleared before the release, because that may destroy the object; if others
    // hold references, the proxy lives on but is no longer the global one, and ensureGlobal would
    // make a new one.
    proxy->shutdown(nullptr);
    proxy->setWaitForChildren(waitForChildren);
    g_proxy = nullptr;
    proxy->release();
}

void ServiceRouter_Proxy::setReportAbnormalShutdown(bool on) { g_report_abnormal_shutdown = on; }
void ServiceRouter_Proxy::setRouterWaitMs(int32_t ms) { g_router_wait_ms = ms; }
bool ServiceRouter_Proxy::anyServiceCreated() { return g_service_created; }
void ServiceRouter_Proxy::noteServiceCreated() { g_service_created = true; }

void ServiceRouter_Proxy::logLine(const char* text) {
    if (!proxyLog_) return;
    proxyLog_->logStart(this);
    proxyLog_->append(text);
    proxyLog_->logEnd(this);
}

void ServiceRouter_Proxy::setProxyLog(STPLog* log) { replaceProxyLog(log, true); }

bool ServiceRouter_Proxy::isProxyLog(const STPLog* log) const {
    // Replaced logs count too until they are freed, since a delivery in progress may still be
    // using one.
    return log && (log == proxyLog_ || std::find(retiredLogs_.begin(), retiredLogs_.end(), log) != retiredLogs_.end());
}

// Switches logs in an order that leaves no endpoint on the old one: the link, then the established
// and pending connections, and after that the old log is retired rather than deleted. With
// handToConnections each connection gets the new log, even one that had none; otherwise those that
// used the old log are set to null and the others keep theirs.
void ServiceRouter_Proxy::replaceProxyLog(STPLog* log, bool handToConnections) {
    if (log == proxyLog_) return;
    STPLog* old = proxyLog_;
    proxyLog_ = log;
    // A forwarding log sends its lines over the link: never the link's own.
    if (old && (getSendLog() == old || getReceiveLog() == old)) {
        // The link is touched only if it was using the old log. Where there was no old log, the
        // link's log is left alone here and initializeRouterLink sets it.
        setLog(log && !dynamic_cast<ForwardingSTPLog*>(log) ? log : nullptr);
    }
    for (auto* list : {&established_, &pending_}) {
        for (ServiceConnection* r : *list) {
            if (handToConnections) {
                r->endpoint->setLog(log);
            } else if (old && (r->endpoint->getSendLog() == old || r->endpoint->getReceiveLog() == old)) {
                r->endpoint->setLog(nullptr);
            }
        }
    }
    if (!old) return;
    // Code further up the call stack may still be writing to the old log, so deletion is left to
    // the reaper's idle step.
    retiredLogs_.push_back(old);
    if (!logReaper_) logReaper_ = new LogReaper(this);
    logReaper_->arm();
}

void ServiceRouter_Proxy::freeRetiredLogs() {
    std::vector<STPLog*> logs;
    // Emptied by the swap before anything is deleted, so a log retired while these are being
    // destroyed lands in a fresh list and does not disturb the loop.
    logs.swap(retiredLogs_);
    for (STPLog* log : logs) delete log;
}

void ServiceRouter_Proxy::forgetFactoryEverywhere(ServiceFactory* factory) {
    for (ServiceRouter_Proxy* proxy : live_proxies()) proxy->forgetFactory(factory);
}

void ServiceRouter_Proxy::forgetFactory(ServiceFactory* factory) {
    for (auto* list : {&waitingForLink_, &waitingForRN_}) {
        list->erase(std::remove(list->begin(), list->end(), factory), list->end());
    }
    for (auto it = factoriesByRN_.begin(); it != factoriesByRN_.end();) {
        // The scan goes on after a match, so a factory entered under several keys loses all of
        // them. erase returns the next iterator, as the erased one is no longer valid.
        it = it->second == factory ? factoriesByRN_.erase(it) : std::next(it);
    }
    if (negotiator_) negotiator_->forgetFactory(factory);
}

// ---- State of the link ----

bool ServiceRouter_Proxy::isRouterTransportConnected() const {
    const STPTransport* transport = getTransport();
    return transport && transport->isConnected();
}

bool ServiceRouter_Proxy::isConnectionAlive() const {
    // A proxy that has not connected yet counts as alive; callers that need a real link, such as
    // shutdown, test connected_ as well.
    if (!connected_) return true;
    const STPTransport* transport = getTransport();
    return transport && !transport->isDisconnected() && !isConnectionDown();
}

bool ServiceRouter_Proxy::ensureConnected(RetryHandler* retry) { return connected_ || connectToRouter(retry); }

STPTransport* ServiceRouter_Proxy::getRouterTransport() { return ensureConnected(nullptr) ? getTransport() : nullptr; }

// ---- Connecting ----

bool ServiceRouter_Proxy::launchRouter() {
    // Refuses in every case. Callers ignore the result, add a warning of their own and then fail.
    gen_error("A non-IDE application attempts to launch svc_router");
    return false;
}

bool ServiceRouter_Proxy::startupMe(bool persistent, RetryHandler*) {
    if (connected_) {
        gen_error("Instance of ServiceRouter_Proxy already started when startupMe called.\n");
        return false;
    }
    // The one lasting effect of this call: connectToRouter later passes the value to
    // initializeRouterLink.
    persistent_ = persistent;
    launchRouter();
    gen_warning("Unable to launch service router.\n");
    return false;
}

bool ServiceRouter_Proxy::openRouterLink(const char* host, int32_t port, int32_t) {
    // Only a router on this machine is ever reached.
    (void)host;
    auto* transport = new STPTransport(kRouterBufferSize);
    auto* listener = new STPSocketListener(transport);
    STPStatus status;
    if (!transport->connect("127.0.0.1", port, &status)) {
        // On a failed connect the new listener and transport are dropped, while the proxy's
        // present listener and transport have not been touched yet.
        delete listener;
        transport->release();
        return false;
    }
    delete routerListener_;
    routerListener_ = listener;
    setTransport(transport, kLocalId, kRemoteId, 0);
    transport->release();  // the endpoint and the listener hold it
    return true;
}

bool ServiceRouter_Proxy::connectToRouter(RetryHandler* retry) {
    // Negotiation waits can run handlers that call ensureConnected while connected_ is still
    // false. This test turns such a nested attempt away instead of opening a second link over the
    // first.
    if (connecting_) return false;
    // Taken before the 1 is stored, so the old 0 comes back on each of the many returns below;
    // otherwise one failed attempt would block all later ones.
    FlagRestorer restore(&connecting_);
    connecting_ = 1;
    const Options& o = options_;
    if (o.launchedByRouter && (o.newRouter || o.privateRouter)) {
        gen_warning("Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n");
    }
    if (!mayLaunchRouter_ && (o.newRouter || o.privateRouter)) return false;

    ServiceRouterLock lock;
    bool fromZoneFile = false;
    if (o.launchedByRouter) {
        if (!openRouterLink("127.0.0.1", o.routerPort, 0)) {
            gen_error("Unable to connect to ServiceRouter who launched us.\n");
            return false;
        }
    } else {
        const char* zone = getZone();
        if (o.newRouter) removeServiceRouterFiles(zone);
        if (o.privateRouter) {
            launchRouter();
            gen_warning("Unable to launch private service router.\n");
            return false;
        }
        // A port given in the options is used directly, with neither zone file nor lock. Port 0
        // means the router has to be looked up in the zone file.
        if (o.routerPort == 0) {
            // On success the lock is held until the link is initialised or given up, so no other
            // program that honours it replaces or removes the zone file in the meantime.
            if (!lockServiceRouterFile(&lock, zone)) {
                gen_error("Unable to lock service router file.\n");
                return false;
            }
            const int32_t port = readServiceRouterPort(zone);
            if (port == 0) {
                unlockServiceRouterFile(&lock);
                if (!mayLaunchRouter_) return false;
                launchRouter();
                gen_warning("Unable to launch service router.\n");
                return false;
            }
            // The zone file names a port; only a router of this user's may
            // be reached there.
            if (!serviceRouterPortIsOwn(port) || !openRouterLink("127.0.0.1", port, 0)) {
                // Reached in two cases: the port's owner was refused, and then no connection was
                // tried, or the connect itself failed.
                if (mayLaunchRouter_) launchRouter();
                unlockServiceRouterFile(&lock);
                if (mayLaunchRouter_) gen_warning("Unable to connect to a running or launch a new servicerouter.\n");
                return false;
            }
            // Remembers that the router was found through the zone file; the removal of that file
            // after a failed initialisation below depends on it.
            fromZoneFile = true;
        } else if (!openRouterLink("127.0.0.1", o.routerPort, 0)) {
            gen_warning("Unable to connect to service router on 127.0.0.1 port %d.\n", static_cast<int>(o.routerPort));
            return false;
        }
    }

    // Without a handler of the caller's, the waits of the initialisation
    // are bounded, so that a router that takes the connection and then
    // says nothing cannot hold start-up for ever.
    TimeoutSTPRetryHandler bounded(getTransport(), g_router_wait_ms);
    if (!initializeRouterLink(persistent_, retry ? retry : &bounded)) {
        // The record's held flag is true only if the zone file path took the lock, so the other
        // paths have nothing to release here.
        if (lock.held) unlockServiceRouterFile(&lock);
        if (fromZoneFile && mayLaunchRouter_) {
            gen_warning("Unable to connect to existing service router, attempting to start our own...\n");
            // The first lock has just been released and its record keeps held set, so a fresh
            // record takes the lock anew before the zone file is removed. The file goes because
            // the router it names accepted a connection but could not be initialised.
            ServiceRouterLock again;
            if (!lockServiceRouterFile(&again, getZone())) {
                gen_error("Unable to lock service router file.\n");
                return false;
            }
            removeServiceRouterFiles(getZone());
            launchRouter();
            unlockServiceRouterFile(&again);
            gen_warning("Unable to launch new servicerouter.\n");
            return false;
        }
        gen_warning("Unable to initialize service router.\n");
        return false;
    }
    if (lock.held) unlockServiceRouterFile(&lock);
    return true;
}

// Uses a transport the caller has already opened and leaves the caller's own reference alone. A
// null retry is passed on as it is, so the time limit that connectToRouter supplies does not apply
// here.
bool ServiceRouter_Proxy::attachRouterTransport(bool persistent, STPTransport* transport, RetryHandler* retry) {
    if (!transport) return false;
    delete routerListener_;
    routerListener_ = new STPSocketListener(transport);
    setTransport(transport, kLocalId, kRemoteId, 0);
    if (!initializeRouterLink(persistent, retry)) {
        gen_warning("Warning: Unable to initialize service router.\n");
        return false;
    }
    return true;
}

bool ServiceRouter_Proxy::connectToSpecifiedRouter(bool persistent, const char* host, int32_t port,
                                                   RetryHandler* retry) {
    // openRouterLink ignores host, so port alone decides which router is reached, and it is one on
    // this machine.
    if (!openRouterLink(host, port, 0)) {
        gen_warning("Unable to connect to specified service router.\n");
        return false;
    }
    if (!initializeRouterLink(persistent, retry)) {
        gen_warning("Unable to initialize service router.\n");
        return false;
    }
    return true;
}

// Brings up a link whose transport is already set: negotiation, the wait for the plug-in id, then
// the announcements. A failed negotiation, a missing id or a failed persistence request makes it
// answer false; a failed start cookie, working directory or service list is reported and the
// set-up goes on.
bool ServiceRouter_Proxy::initializeRouterLink(bool persistent, RetryHandler* retry) {
    // A forwarding log (StartLogging) sends its lines over this link, so it
    // never logs the link itself.
    if (proxyLog_ && !dynamic_cast<ForwardingSTPLog*>(proxyLog_)) setLog(proxyLog_);
    STPStatus status;
    negotiate(retry, &status);
    if (!status.ok()) {
        gen_warning("Negotiation with ServiceRouter failed during initialization: %s.\n", status.message);
        return false;
    }
    // Must come before the steps below: setPersistent sends nothing while this is false, and from
    // here on setEnvironmentVariable sends at once instead of storing.
    connected_ = true;
    if (!waitForPluginId(retry)) return false;

    if (gen_switch_value(&gsw_DelaySvcRouterEnvVarPassing)) {
        // The stored variables are not cleared, so a link initialised later receives them again.
        for (const auto& [name, value] : deferredEnv_) {
            send_SetEnvironmentVariable(name.c_str(), value.c_str(), false, retry, nullptr);
        }
    }
    if (options_.startCookieGiven) {
        // The status is reused from step to step; without clearing, an earlier error would make
        // the next ok() test fail.
        status.clear();
        StartPluginEvent(static_cast<uint32_t>(options_.clientStartCookie), true, "", false, retry, &status);
        if (!status.ok()) gen_error("Unable to give the ServiceRouter the client start cookie.\n");
    }
    // Skipped in one case: a program launched by the router without a start cookie. One that was
    // not launched by the router sends its directory, and so does a launched one that has a
    // cookie.
    if (!options_.launchedByRouter || options_.startCookieGiven) {
        status.clear();
        SetWorkingDir(gen_getcwd(), false, retry, &status);
        if (!status.ok()) gen_error("Unable to send our working directory to the ServiceRouter.\n");
    }
    announceServices();
    if (!options_.debugPlugin.empty() || !options_.debugger.empty() || !options_.debuggerOpts.empty() ||
        !options_.debugFormats.empty()) {
        std::vector<const char*> formats;
        for (const std::string& f : options_.debugFormats) formats.push_back(f.c_str());
        BorrowedList list(formats);
        // Options left empty are sent as null, not as an empty string.
        auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        DebugPlugin(text(options_.debugPlugin), !options_.stopDebugging, text(options_.debugger),
                    text(options_.debuggerOpts), list.list(), false, retry, nullptr);
    }
    // Only the non-persistent choice is sent; for a persistent link nothing goes out here.
    if (!persistent) {
        status.clear();
        if (!setPersistent(false, retry, &status)) return false;
    }
    return true;
}

// Sends one list of names, global factories first and then those that waited for a link. With A
// and B global and C waiting, the names are A, B, C, and waitingForRN_ gains the same three in the
// same order. The waiting list is emptied, so a later link announces the global factories again
// but not C from that list.
void ServiceRouter_Proxy::announceServices() {
    std::vector<const char*> names;
    std::vector<ServiceFactory*> announced;
    for (ServiceFactory* f : ServiceFactory::globalFactories()) announced.push_back(f);
    for (ServiceFactory* f : waitingForLink_) announced.push_back(f);
    waitingForLink_.clear();
    for (ServiceFactory* f : announced) {
        names.push_back(f->getName());
        // Filled before the send, so a reply handled while the list is still being sent finds its
        // factory here.
        waitingForRN_.push_back(f);
    }
    if (names.empty()) return;
    BorrowedList list(names);
    STPStatus status;
    RegisterServiceList(list.list(), false, nullptr, &status);
    if (!status.ok()) gen_error("Failed to send list of available services.\n");
}

// Before there is a link the choice is just recorded and counts as success. With a link the answer
// is read from status, which is not cleared here: a caller that passes its own must clear it
// first, as initializeRouterLink does.
bool ServiceRouter_Proxy::setPersistent(bool persistent, RetryHandler* retry, STPStatus* status) {
    persistent_ = persistent;
    if (!connected_) return true;
    STPStatus local;
    // The result depends on the status, so a caller that passes null gets a local one.
    if (!status) status = &local;
    PersistentService(persistent, false, retry, status);
    return status->ok();
}

// ---- Waiting ----

bool ServiceRouter_Proxy::waitForRouter(const std::function<bool()>& done, RetryHandler* retry) {
    // Handlers run during the wait may drop the proxy's last reference.
    struct Held {
        explicit Held(STPSpecClass* e) : endpoint(e) { endpoint->addRef(); }
        ~Held() { endpoint->release(); }
        STPSpecClass* endpoint;
    } held(this);
    STPDeliveryGuard guard(true);
    STP_RetryCondition condition(this);
    // The caller's handler comes first, then the endpoint's own. With neither, no time limit
    // applies, and the loop ends when the condition holds or the link is lost.
    RetryHandler* handler = retry ? retry : getRetryHandler();
    if (handler) {
        handler->start();
        handler->installCondition(&condition);
    }
    for (;;) {
        // Tested before any waiting, so a condition that already holds returns without servicing
        // the transport.
        if (done()) break;
        STPTransport* transport = getTransport();
        // A lost link can bring no more messages, so waiting on would be pointless. The transport
        // is fetched again on each turn because a handler may have replaced or cleared it.
        if (!transport || transport->isDisconnected() || isConnectionDown()) break;
        if (handler) {
            if (!handler->retryOp()) break;
            handler->waitStep();
        } else {
            STPStatus status;
            // The status is not examined; if the step lost the link, the test at the top of the
            // next turn ends the loop.
            transport->serviceOnce(kServiceStepMs, &status);
        }
    }
    if (handler) {
        // The condition lives on this stack frame while the handler may outlive the call, so it
        // has to be taken out before returning.
        handler->removeCondition(&condition);
        handler->end();
    }
    // The loop also ends on a lost link or an expired handler, so the condition itself gives the
    // answer. It is evaluated before held releases its reference, so it can still read the proxy's
    // members.
    return done();
}

bool ServiceRouter_Proxy::waitForPluginId(RetryHandler* retry) {
    // -1 means no id has arrived; msg_PluginId stores it while the wait services the link.
    if (pluginId_ != -1) return true;
    return waitForRouter([this] { return pluginId_ != -1; }, retry);
}

bool ServiceRouter_Proxy::getRouterLocation(char** host, int32_t* port, RetryHandler* retry) {
    if (host) *host = nullptr;
    if (port) *port = 0;
    // An empty host means the location is unknown. It is then requested, and msg_LocationEvent
    // fills it in during the wait; later calls answer from the stored values without using the
    // link.
    if (options_.routerHost.empty()) {
        if (!ensureConnected(retry)) return false;
        STPStatus status;
        send_RequestLocation(false, retry, &status);
        if (!status.ok()) return false;
        if (!waitForRouter([this] { return !options_.routerHost.empty(); }, retry)) return false;
    }
    // A new string that the caller frees with gen_free; on the failure paths above it stays null
    // and the port 0.
    if (host) *host = gen_strdup(options_.routerHost.c_str());
    if (port) *port = options_.routerPort;
    return true;
}

void ServiceRouter_Proxy::setEnvironmentVariable(const char* name, const char* value) {
    if (!name) return;
    if (gen_switch_value(&gsw_DelaySvcRouterEnvVarPassing) && !connected_) {
        // Setting a name twice before the link is up keeps the last value, and a null value is
        // stored as an empty string.
        deferredEnv_[name] = value ? value : "";
        return;
    }
    send_SetEnvironmentVariable(name, value, false, nullptr, nullptr);
}

char* ServiceRouter_Proxy::getEnvironmentVariable(const char* name) {
    if (!ensureConnected(nullptr)) return nullptr;
    char* value = nullptr;
    STPStatus status;
    send_GetEnvironmentVariable(name, &value, nullptr, &status);
    if (!status.ok()) {
        // Frees whatever the failed request may have left, so the caller gets either null or a
        // string of its own to free.
        gen_free(value);
        return nullptr;
    }
    return value;
}

// ---- Shutdown ----

void ServiceRouter_Proxy::shutdown(RetryHandler* retry) {
    std::vector<SRProxyShutdownListener*> listeners;
    // Swapping the list out tells each listener once, even if shutdown runs again, and lets a
    // listener change the registered list during its call. They are told before the disconnect
    // request below, while a working link can still be used.
    listeners.swap(shutdownListeners_);
    for (SRProxyShutdownListener* l : listeners) l->proxyShuttingDown(this);
    shutdownDone_ = true;
    // isConnectionAlive is also true for a proxy that never connected, hence the second test.
    if (isConnectionAlive() && connected_) RequestServiceRouterDisconnect(true, retry, nullptr);
}

// ---- Link-level handlers ----

void ServiceRouter_Proxy::msg_LocationEvent(const char* hostname, uint32_t port) {
    // The first usable location wins. An empty host name is ignored, since getRouterLocation takes
    // an empty routerHost to mean that no answer has come.
    if (!options_.routerHost.empty() || !hostname || !*hostname) return;
    options_.routerHost = hostname;
    options_.routerPort = static_cast<int32_t>(port);
}

void ServiceRouter_Proxy::msg_PluginId(uint32_t plugin_id) {
    pluginId_ = static_cast<int32_t>(plugin_id);
    // The context id keeps just the low 16 bits, while pluginId_ keeps the whole number: plug-in
    // id 65541 (0x10005) gives context id 5.
    STPTransport::setContextId(static_cast<uint16_t>(plugin_id & 0xffff));
}

// ---- Send operations ----

#define SR_PROXY_DEFINE_SEND(name, params, args) \
    void ServiceRouter_Proxy::name params { send_##name args; }
// Generates one method per entry of the list: an entry Foo becomes ServiceRouter_Proxy::Foo, which
// passes its arguments to send_Foo and drops any result. The params and args of an entry carry
// their own parentheses.
SR_PROXY_SENDS(SR_PROXY_DEFINE_SEND)
#undef SR_PROXY_DEFINE_SEND
