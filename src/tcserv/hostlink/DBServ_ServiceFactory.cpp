#include "tcserv/hostlink/DBServ_ServiceFactory.h"

#include "tcserv/hostlink/tcs_hostlink.h"

DBServ_ServiceFactory::DBServ_ServiceFactory(const char* name, TCS_HostLink* link)
    : ServiceFactory(name, 1, true), link_(link) {}

STPSpecClass* DBServ_ServiceFactory::create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) {
    return newConnection(transport, serviceRN, remoteRN);
}

STPSpecClass* DBServ_ServiceFactory::newConnection(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) {
    if (!link_) return nullptr;
    link_->setTransport(transport, serviceRN, remoteRN, 0);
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
