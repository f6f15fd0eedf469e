// Where the program's parts meet: the host link, the request layer and
// the trace service with its feeders, each answering the server core's
// port for it, the request layer's services for the program loaders and
// the script commands, and the trace service's way to the trace server
// through the service router.
//
// One dbserv_wiring object lives as long as the program (tests make their
// own): made, it installs the services; install() installs the ports and
// the connector (again after a test took them away). When it goes, the
// ports go and the services and connector from before come back. Main
// thread only.
#pragma once

#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/requests/dbreq_core_port.h"
#include "dbserv/requests/dbreq_services.h"
#include "dbserv/trace/TraceServ_DBServ.h"

// The core's host-link port, answered by the program's host link
// (tcs_host_link) and its core-status poller; without a link each
// question answers "no" and each order does nothing.
class dbserv_hostlink_port : public dbserv_host_port {
public:
    void send_host_status(uint32_t pid, const TCS_XTRA& xtra) override;
    bool has_status_poller() override;
    void set_poller_enabled(bool enabled) override;
    void poll_core_status(uint32_t pid, bool running, bool report) override;
    void forget_kept_core_status(uint32_t pid) override;
    void restart_poller_ramp() override;
    void poll_all_cores() override;
    void report_core_status(uint32_t pid) override;
    void enable_async_status() override;
    void notify_entity_changed_slow(const TCS_ID& id) override;
    void notify_entity_changed_now(const TCS_ID& id) override;
    void flush_entity_changes() override;
    DBServ1_target_Impl* host_endpoint() override;
    bool host_abort_requested() override;
    // A died listener of the service-router proxy bound to the link (one
    // per process; none without a proxy or a link).
    void watch_connection_death(void (*connection_died)()) override;
    bool front_end_supports_async_status() override;
    bool front_end_explicit_download() override;
    bool front_end_supports_rmp_info() override;
    bool front_end_supports_run_control_groups() override;
    front_end_told* front_end_told_record() override;
    // The request layer's memory requests as the link's hooks.
    void install_memory_hooks(bool wide, bool error_messages) override;
};

// The core's trace port: the trace service's sessions and traceables, and
// the UL feeder and the system-dump reader (opened by the first call,
// reads by Thread id) serving through the link.
class dbserv_trace_service_port : public dbserv_trace_port {
public:
    TraceSession* create_trace_session(uint32_t pid) override;
    char* trace_traceables_json() override;
    void start_target_listeners(TCS_ENTITY* entity) override;
};

class dbserv_wiring {
public:
    dbserv_wiring();
    ~dbserv_wiring();
    dbserv_wiring(const dbserv_wiring&) = delete;
    dbserv_wiring& operator=(const dbserv_wiring&) = delete;
    void install();

private:
    dbserv_hostlink_port host_;
    dbreq_core_port requests_;
    dbserv_trace_service_port trace_;
    dbreq_installed_services services_;
    TraceServConnector previous_connector_{};
};

// Leaves the proxy's died listeners and drops the listener's hold on the
// link (at shutdown).
void dbserv_stop_watching_connection_death();

// The trace service's connector that reaches the trace server as a
// service of the router, through the global proxy.
TraceServConnector dbserv_router_trace_connector();
