#include "tcserv/hostlink/DBServ_ServiceFactory.h"

#include "tcserv/hostlink/tcs_hostlink.h"

DBServ_ServiceFactory::DBServ_ServiceFactory(const char* name, TCS_HostLink* link)
    : ServiceFactory(name, 1, true), link_(link) {}

STPSpecClass* DBServ_ServiceFactory::create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) {
    return newConnection(transport, serviceRN, remoteRN);
}

STPSpecClass* DBServ_ServiceFactory::newConnection(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) {
    // Refused (the router tells the peer) once the link serves a front end.
    if (!link_ || !link_->takesServiceConnection()) return nullptr;
    link_->setTransport(transport, serviceRN, remoteRN, 0);
    // An earlier front end that went before it negotiated left the link
    // marked down and half negotiated: this one starts afresh.
    link_->beginConnection();
    // The proxy releases the reference it is handed once the negotiation
    // has ended; the program keeps its own.
    link_->addRef();
    return link_;
}

DBServ_ServiceFactory* make_service_factory(const char* programPath, TCS_HostLink* link) {
    char name[200];
    tcs_service_name(programPath, name, sizeof name);
    return new DBServ_ServiceFactory(name, link);
}

TcsLinkConnectionDiedListener::TcsLinkConnectionDiedListener(TCS_HostLink* link, void (*linkDied)())
    : ConnectionDiedListener(link), linkDied_(linkDied) {}

void TcsLinkConnectionDiedListener::connectionDied(STPSpecClass*) {
    if (linkDied_) linkDied_();
}
