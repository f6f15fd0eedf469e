#include "tcserv/tcs_hostlink_neighbours.h"

#include "tcserv/tcs_cspoller.h"
#include "tcserv/tcs_dbmain2.h"
#include "tcserv/tcs_hostlink.h"
#include "tcserv/tcs_server_shared.h"

// The link created for the program becomes the process-wide one.
TCS_HostLink* tcs_hostlink_neighbours::create_service_host_link() {
    tcs_host_link = new TCS_dbmain2(TCS_HostLink::ServiceModeTag{});
    return tcs_host_link;
}

TCS_HostLink* tcs_hostlink_neighbours::create_direct_host_link(const char* host, uint32_t port) {
    tcs_host_link = new TCS_dbmain2(host, static_cast<int32_t>(port));
    return tcs_host_link;
}

void tcs_hostlink_neighbours::clear_poll_core0(TCS_HostLink* link) {
    if (link) link->setPollCoreZero(false);
}

bool tcs_hostlink_neighbours::host_is_numeric(TCS_HostLink* link) { return link && link->hostIsNumeric(); }

void tcs_hostlink_neighbours::parse_db_servicename(int* argc, char** argv) { ::parse_db_servicename(argc, argv); }

bool tcs_hostlink_neighbours::setup_service_link(TCS_HostLink* link, ServiceRouter_Proxy* proxy) {
    return !link || link->setupServiceLink(proxy);
}

void tcs_hostlink_neighbours::run_host_link(TCS_HostLink* link, bool poll_server) {
    if (link) link->run(poll_server);
}

CSPoller* tcs_hostlink_neighbours::core_status_poller(TCS_HostLink* link) {
    return link ? link->getPoller() : nullptr;
}

void tcs_hostlink_neighbours::set_poller_enabled(CSPoller* poller, bool enabled) {
    if (poller) poller->setEnabled(enabled);
}

void tcs_hostlink_neighbours::notify_entity_changed_slow(const TCS_ID& id) { tcs_notify_entity_changed_slow(id); }

DBServ1_target_Impl* tcs_hostlink_neighbours::host_endpoint(TCS_HostLink* link) { return link; }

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
    tcs_enable_push_mode();
    if (link->getPoller()) link->getPoller()->setAsyncStatus();
}

void tcs_hostlink_neighbours::refresh_entities(TCS_HostLink* link, TCS_ENTITY_ARRAY& connection) {
    if (link) link->refreshEntities(&connection);
}
