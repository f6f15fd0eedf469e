/*
 * Answers the server core's ports by passing each call on to the host link, its status poller, the
 * trace service or the router proxy. The link and the proxy are looked up again at each call, so
 * the ports can be installed before either exists; until then orders are dropped and questions get
 * false or null. The wiring object owns the port objects and swaps the trace connector, while the
 * one connection-death listener is kept in a file-level pointer and must be dropped separately at
 * shutdown.
 */
#include "dbserv_wiring.h"

#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"

#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "tcserv/hostlink/DBServ_ServiceFactory.h"
#include "tcserv/feeders/feeder.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// Null both without a link and when the link has no poller, so one test by the caller covers both
// cases.
CSPoller* status_poller() { return tcs_host_link ? tcs_host_link->getPoller() : nullptr; }

}  // namespace

bool dbserv_hostlink_port::has_status_poller() { return status_poller() != nullptr; }

void dbserv_hostlink_port::set_poller_enabled(bool enabled) {
    if (CSPoller* poller = status_poller()) poller->setEnabled(enabled);
}

void dbserv_hostlink_port::notify_entity_changed_slow(const TCS_ID& id) { tcs_notify_entity_changed_slow(id); }

DBServ1_target_Impl* dbserv_hostlink_port::host_endpoint() { return tcs_host_link; }

namespace {

// Owned here. Non-null means a listener has been handed to the proxy and not yet taken back.
TcsLinkConnectionDiedListener* g_death_listener = nullptr;

bool connect_trace_service(TraceServ1_dbserver_Impl* endpoint, const char* service_name, const char* working_dir) {
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    // Without a global proxy this answers false and no connection is tried.
    return proxy && proxy->connectToService(service_name, endpoint, nullptr, nullptr, nullptr, working_dir, false,
                                            false, false, false, nullptr);
}

void close_trace_service(TraceServ1_dbserver_Impl* endpoint) {
    if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global()) proxy->disconnectService(endpoint, nullptr, true);
}

}  // namespace

void dbserv_hostlink_port::watch_connection_death(void (*connection_died)()) {
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    // A second call leaves the first listener and its callback in place. A call made before the
    // link or the proxy exists registers nothing and is not remembered, so it has to be made again
    // later.
    if (!proxy || !tcs_host_link || g_death_listener) return;
    g_death_listener = new TcsLinkConnectionDiedListener(tcs_host_link, connection_died);
    proxy->addConnectionDiedListener(g_death_listener);
}

TraceServConnector dbserv_router_trace_connector() { return {connect_trace_service, close_trace_service}; }

void dbserv_stop_watching_connection_death() {
    if (!g_death_listener) return;
    // The proxy must let go of the listener before the delete, or it would keep a dangling
    // pointer. With no proxy left, only the delete remains to be done.
    if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global()) proxy->removeConnectionDiedListener(g_death_listener);
    delete g_death_listener;
    // Clearing the pointer makes a repeated call harmless and lets watch_connection_death register
    // again.
    g_death_listener = nullptr;
}

// A lost front end asks no more: what runs for it stops as if aborted.
bool dbserv_hostlink_port::host_abort_requested() {
    return tcs_host_link && (tcs_host_link->abortRequested() || tcs_host_link->frontEndLost());
}

bool dbserv_hostlink_port::front_end_supports_async_status() {
    return tcs_host_link && tcs_host_link->frontEndSupportsAsyncStatus();
}

bool dbserv_hostlink_port::front_end_explicit_download() {
    return tcs_host_link && tcs_host_link->frontEndExplicitDownload();
}

bool dbserv_hostlink_port::front_end_supports_rmp_info() {
    return tcs_host_link && tcs_host_link->frontEndSupportsRMPInfo();
}

bool dbserv_hostlink_port::front_end_supports_run_control_groups() {
    return tcs_host_link && tcs_host_link->frontEndSupportsRunControlGroups();
}

// The record belongs to the link, so the pointer must not be used after the link is released.
front_end_told* dbserv_hostlink_port::front_end_told_record() {
    return tcs_host_link ? &tcs_host_link->frontEndTold() : nullptr;
}

void dbserv_hostlink_port::enable_async_status() {
    // Without a link nothing is switched, push mode included; with a link but no poller, the link
    // and push mode still change.
    if (!tcs_host_link) return;
    tcs_host_link->enableAsyncStatus();
    tcs_enable_push_mode();
    if (CSPoller* poller = status_poller()) poller->setAsyncStatus();
}

void dbserv_hostlink_port::send_host_status(uint32_t pid, const TCS_XTRA& xtra) {
    if (tcs_host_link) {
        tcs_host_link->sendStatus(pid, 1, xtra, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr}, true);
    }
}

// The report flag counts only for a running core; for a stopped one it is ignored.
void dbserv_hostlink_port::poll_core_status(uint32_t pid, bool running, bool report) {
    CSPoller* poller = status_poller();
    if (!poller) return;
    if (running) {
        poller->setPollMe(pid, report);
    } else {
        // The front end has just been told that the core stopped: a status
        // the poller keeps from when it ran would answer its next
        // CheckStatus with "running", and nothing would ever drop it, for
        // the poller no longer watches the core.
        poller->forgetPid(pid);
    }
}

void dbserv_hostlink_port::forget_kept_core_status(uint32_t pid) {
    if (CSPoller* poller = status_poller()) poller->forgetCachedStatus(pid);
}

void dbserv_hostlink_port::restart_poller_ramp() {
    if (CSPoller* poller = status_poller()) poller->restartRamp();
}

void dbserv_hostlink_port::poll_all_cores() {
    if (CSPoller* poller = status_poller()) poller->pollAll();
}

void dbserv_hostlink_port::report_core_status(uint32_t pid) {
    CSPoller* poller = status_poller();
    if (!poller) return;
    TCS_XTRA empty{};
    tcs_xtra_init(&empty);
    poller->reportStatus(pid, &empty);
}

void dbserv_hostlink_port::notify_entity_changed_now(const TCS_ID& id) { tcs_notify_entity_changed_now(id); }
void dbserv_hostlink_port::flush_entity_changes() { tcs_flush_entity_changes(); }

// Wide with error messages sets eight hooks, wide alone the first four, narrow with error messages
// four others, and narrow alone none. Hooks outside the chosen set keep their values, so a later
// call with fewer features does not undo an earlier one.
void dbserv_hostlink_port::install_memory_hooks(bool wide, bool error_messages) {
    if (wide) {
        dbhook_ReadMemoryWide = ReadMemory64Hook;
        dbhook_WriteMemoryWide = WriteMemory64Hook;
        dbhook_ReadBlockWide = ReadBlock64Hook;
        dbhook_WriteBlockWide = WriteBlock64Hook;
        if (!error_messages) return;
        dbhook_ReadMemoryWideErr = ReadMemory64ErrHook;
        dbhook_WriteMemoryWideErr = WriteMemory64ErrHook;
        dbhook_ReadBlockWideErr = ReadBlock64ErrHook;
        dbhook_WriteBlockWideErr = WriteBlock64ErrHook;
    } else if (error_messages) {
        dbhook_ReadMemoryErr = ReadMemoryErrHook;
        dbhook_WriteMemoryErr = WriteMemoryErrHook;
        dbhook_ReadBlockErr = ReadBlockErrHook;
        dbhook_WriteBlockErr = WriteBlockErrHook;
    }
}

TraceSession* dbserv_trace_service_port::create_trace_session(uint32_t pid) { return new DBTraceSession(pid); }

char* dbserv_trace_service_port::trace_traceables_json() { return TraceServ_GetTraceablesJson(); }

void dbserv_trace_service_port::start_target_listeners(TCS_ENTITY* entity) {
    StartULFeeder(entity, tcs_host_link);
    StartSystemDumpReader(entity, tcs_host_link, true);
}

// The connector is saved here and not in install(), so that calling install() twice cannot save
// the wiring's own connector as the previous one.
dbserv_wiring::dbserv_wiring() : previous_connector_(trace_serv_connector) {}

void dbserv_wiring::install() {
    // The ports are pointers to this object's members, so the object must outlive their use by the
    // core.
    dbserv_install_ports({&host_, &requests_, &trace_});
    trace_serv_connector = dbserv_router_trace_connector();
}

dbserv_wiring::~dbserv_wiring() {
    trace_serv_connector = previous_connector_;
    // The destructor's body runs before the members are destroyed, so the core loses its pointers
    // while the port objects still exist.
    dbserv_install_ports({});
}
