// What the server core asks of the host link, answered by the host link
// itself, and of the front end's requests and group actions, answered by
// the request layer (dbreq_neighbours): the program installs one of these
// as the core's neighbours.
#pragma once

#include "dbserv/requests/dbreq_neighbours.h"
#include "dbserv/trace/TraceServ_DBServ.h"

class tcs_hostlink_neighbours : public dbreq_neighbours {
public:
    CSPoller* core_status_poller(TCS_HostLink* link) override;
    void set_poller_enabled(CSPoller* poller, bool enabled) override;
    void notify_entity_changed_slow(const TCS_ID& id) override;
    DBServ1_target_Impl* host_endpoint(TCS_HostLink* link) override;
    bool host_abort_requested(TCS_HostLink* link) override;
    // A died listener of the service-router proxy bound to the link (one
    // per process; none without a proxy).
    void watch_connection_death(TCS_HostLink* link, void (*connection_died)()) override;
    bool front_end_supports_async_status(TCS_HostLink* link) override;
    bool front_end_explicit_download(TCS_HostLink* link) override;
    bool front_end_supports_rmp_info(TCS_HostLink* link) override;
    bool front_end_supports_run_control_groups(TCS_HostLink* link) override;
    void enable_async_status(TCS_HostLink* link) override;
    void send_host_status(TCS_HostLink* link, uint32_t pid, const TCS_XTRA& xtra) override;
    void poll_core_status(CSPoller* poller, uint32_t pid, bool running, bool report) override;
    void restart_poller_ramp(CSPoller* poller) override;
    void poll_all_cores(CSPoller* poller) override;
    void report_core_status(CSPoller* poller, uint32_t pid) override;
    void notify_entity_changed_now(const TCS_ID& id) override;
    void flush_entity_changes() override;
    // The trace service's session of a core: a DBTraceSession.
    TraceSession* create_trace_session(uint32_t pid) override;
    char* trace_traceables_json() override;
    // The 64-bit hooks when wide; the error-reporting ones (64-bit when
    // wide) when error_messages. Hooks are never removed.
    void install_memory_hooks(TCS_HostLink* link, bool wide, bool error_messages) override;
    // The UL feeder and the system-dump reader (opened by the first call,
    // reads by Thread id) serve through the link; their ports and the
    // reader's capabilities go on the entity.
    void start_target_listeners(TCS_ENTITY* entity, TCS_HostLink* link) override;
};

// Leaves the proxy's died listeners and drops the listener's hold on the
// link (at shutdown).
void tcs_stop_watching_connection_death();

// The trace service's connector that reaches the trace server as a
// service of the router, through the global proxy.
TraceServConnector tcs_router_trace_connector();
