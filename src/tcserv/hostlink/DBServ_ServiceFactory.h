// The debug-server service of service mode: the router's front end asks for
// it by name, and its one connection becomes the host link's transport.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceFactory.h"

class TCS_HostLink;

class DBServ_ServiceFactory : public ServiceFactory {
public:
    // At most one instance, registered globally; link is not owned.
    DBServ_ServiceFactory(const char* name, TCS_HostLink* link);

    // Attaches the connection's transport and routing numbers to the host
    // link and answers the link, with a reference for the caller; none
    // (the connection is refused) once the link serves a front end.
    STPSpecClass* create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) override;
    STPSpecClass* newConnection(STPTransport* transport, int32_t serviceRN, int32_t remoteRN);

private:
    TCS_HostLink* link_;
};

// A new factory for the service name of the program at programPath (the
// "-db_servicename" value when given).
DBServ_ServiceFactory* make_service_factory(const char* programPath, TCS_HostLink* link);

// Marks the host link dead when any service connection dies.
class TcsLinkConnectionDiedListener : public ConnectionDiedListener {
public:
    TcsLinkConnectionDiedListener(TCS_HostLink* link, void (*linkDied)());
    void connectionDied(STPSpecClass* endpoint) override;

private:
    void (*linkDied_)();
};
