/*
 * Passes the server core's requests on to the host link, its poller, the entity-change functions
 * and the global memory hooks, mostly in one call each. Where a link or poller is tested, a null
 * one turns the request into nothing, null or false. The connection-death listener is the one
 * piece of state: watch_connection_death creates it and tcs_stop_watching_connection_death removes
 * it. The trace connector is a pair of functions that look up the global router proxy anew on each
 * call.
 */
#include "tcserv/tcs_hostlink_neighbours.h"

#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "tcserv/feeders/feeder.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"

#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "tcserv/hostlink/DBServ_ServiceFactory.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_shared.h"

CSPoller* tcs_hostlink_neighbours::core_status_poller(TCS_HostLink* link) {
    return link ? link->getPoller() : nullptr;
}

void tcs_hostlink_neighbours::set_poller_enabled(CSPoller* poller, bool enabled) {
    if (poller) poller->setEnabled(enabled);
}

void tcs_hostlink_neighbours::notify_entity_changed_slow(const TCS_ID& id) { tcs_notify_entity_changed_slow(id); }

// The link is itself the endpoint: the return converts it to its base class, and a null link stays
// null.
DBServ1_target_Impl* tcs_hostlink_neighbours::host_endpoint(TCS_HostLink* link) { return link; }

namespace {

// Owned here, at most one at a time; a non-null pointer means that a listener has been created and
// not yet deleted.
TcsLinkConnectionDiedListener* g_death_listener = nullptr;

// Without a global proxy the answer is false, as for a connection that the proxy reports as
// failed.
bool connect_trace_service(TraceServ1_dbserver_Impl* endpoint, const char* service_name, const char* working_dir) {
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    return proxy && proxy->connectToService(service_name, endpoint, nullptr, nullptr, nullptr, working_dir, false,
                                            false, false, false, nullptr);
}

void close_trace_service(TraceServ1_dbserver_Impl* endpoint) {
    if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global()) proxy->disconnectService(endpoint, nullptr, true);
}

}  // namespace

void tcs_hostlink_neighbours::watch_connection_death(TCS_HostLink* link, void (*connection_died)()) {
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    // While a listener exists, a second call changes nothing: the first link and callback stay in
    // force. Without a proxy no listener is created, so a later call can still install one.
    if (!proxy || !link || g_death_listener) return;
    g_death_listener = new TcsLinkConnectionDiedListener(link, connection_died);
    proxy->addConnectionDiedListener(g_death_listener);
}

// The pair is filled by position, connect before close.
TraceServConnector tcs_router_trace_connector() { return {connect_trace_service, close_trace_service}; }

void tcs_stop_watching_connection_death() {
    if (!g_death_listener) return;
    // The proxy has to drop the listener before the delete below, or it would be left with a
    // pointer to freed memory. When the proxy is already gone, only the delete remains.
    if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global()) proxy->removeConnectionDiedListener(g_death_listener);
    delete g_death_listener;
    // Makes a second stop return early and lets watch_connection_death install a new listener.
    g_death_listener = nullptr;
}

bool tcs_hostlink_neighbours::host_abort_requested(TCS_HostLink* link) { return link && link->abortRequested(); }

bool tcs_hostlink_neighbours::front_end_supports_async_status(TCS_HostLink* link) {
    return link && link->frontEndSupportsAsyncStatus();
}

bool tcs_hostlink_neighbours::front_end_explicit_download(TCS_HostLink* link) {
    return link && link->frontEndExplicitDownload();
}

bool tcs_hostlink_neighbours::front_end_supports_rmp_info(TCS_HostLink* link) {
    return link && link->frontEndSupportsRMPInfo();
}

bool tcs_hostlink_neighbours::front_end_supports_run_control_groups(TCS_HostLink* link) {
    return link && link->frontEndSupportsRunControlGroups();
}

void tcs_hostlink_neighbours::enable_async_status(TCS_HostLink* link) {
    if (!link) return;
    link->enableAsyncStatus();
    // Push mode takes no link, so it is switched for the process, between the link's own switch
    // and that of its poller, if it has one.
    tcs_enable_push_mode();
    if (link->getPoller()) link->getPoller()->setAsyncStatus();
}

void tcs_hostlink_neighbours::send_host_status(TCS_HostLink* link, uint32_t pid, const TCS_XTRA& xtra) {
    // Both list arguments are empty, so the status is carried by pid and xtra alone.
    if (link) link->sendStatus(pid, 1, xtra, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr}, true);
}

void tcs_hostlink_neighbours::poll_core_status(CSPoller* poller, uint32_t pid, bool running, bool report) {
    if (!poller) return;
    // The report flag counts only for a running core; a core that is not running leaves the
    // polling whatever the flag says.
    if (running) {
        poller->setPollMe(pid, report);
    } else {
        poller->removePollMe(pid);
    }
}

void tcs_hostlink_neighbours::restart_poller_ramp(CSPoller* poller) {
    if (poller) poller->restartRamp();
}

void tcs_hostlink_neighbours::poll_all_cores(CSPoller* poller) {
    if (poller) poller->pollAll();
}

void tcs_hostlink_neighbours::report_core_status(CSPoller* poller, uint32_t pid) {
    if (!poller) return;
    // The poller is handed a blank extra: all bytes zero, which reads as StatRunning without
    // optional values or owned words.
    TCS_XTRA empty{};
    tcs_xtra_init(&empty);
    poller->reportStatus(pid, &empty);
}

void tcs_hostlink_neighbours::notify_entity_changed_now(const TCS_ID& id) { tcs_notify_entity_changed_now(id); }
void tcs_hostlink_neighbours::flush_entity_changes() { tcs_flush_entity_changes(); }

// The hooks are globals, so the link is not needed. Wide alone sets four pointers, wide with
// error_messages eight, error_messages alone the four narrow error hooks, and neither flag sets
// nothing.
void tcs_hostlink_neighbours::install_memory_hooks(TCS_HostLink*, bool wide, bool error_messages) {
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

void tcs_hostlink_neighbours::start_target_listeners(TCS_ENTITY* entity, TCS_HostLink* link) {
    StartULFeeder(entity, link);
    StartSystemDumpReader(entity, link, true);
}
TraceSession* tcs_hostlink_neighbours::create_trace_session(uint32_t pid) { return new DBTraceSession(pid); }

char* tcs_hostlink_neighbours::trace_traceables_json() { return TraceServ_GetTraceablesJson(); }
