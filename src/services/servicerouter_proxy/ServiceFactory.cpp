/*
 * Keeps a service's name and instance count and makes the service known to proxies. One
 * constructor can put the factory on a process-wide list that a proxy reads when it announces its
 * link; the other registers it with one proxy directly. Endpoints made through createIfAllowed are
 * counted against the limit until noteInstanceEnded gives the place back.
 */
#include "services/servicerouter_proxy/ServiceFactory.h"

#include <algorithm>

#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

std::vector<ServiceFactory*>& global_list() {
    // Built on the first call, so a factory constructed during another file's static
    // initialisation finds the list ready.
    static std::vector<ServiceFactory*> list;
    return list;
}

}  // namespace

const std::vector<ServiceFactory*>& ServiceFactory::globalFactories() { return global_list(); }

ServiceFactory::ServiceFactory(const char* name, int32_t maxInstances, bool registerGlobally)
    : name_(gen_strdup(name ? name : "")), maxInstances_(maxInstances) {
    ServiceRouter_Proxy::ensureGlobal();
    if (registerGlobally) global_list().push_back(this);
}

ServiceFactory::ServiceFactory(ServiceRouter_Proxy* proxy, const char* name, int32_t maxInstances)
    : name_(gen_strdup(name ? name : "")), maxInstances_(maxInstances) {
    ServiceRouter_Proxy* global = ServiceRouter_Proxy::ensureGlobal();
    (proxy ? proxy : global)->registerFactory(this, nullptr);
}

ServiceFactory::~ServiceFactory() {
    auto& list = global_list();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Not only the global proxy: a factory made for another one (or
    // announced by it) is in that proxy's lists.
    ServiceRouter_Proxy::forgetFactoryEverywhere(this);
    gen_free(name_);
}

bool ServiceFactory::canCreate() { return maxInstances_ == -1 || instanceCount_ < maxInstances_; }

void ServiceFactory::connectionEstablished(STPSpecClass*) {}

STPSpecClass* ServiceFactory::createIfAllowed(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) {
    if (!canCreate()) return nullptr;
    STPSpecClass* endpoint = create(transport, serviceRN, remoteRN);
    if (endpoint) {
        created_ = true;
        // A null endpoint takes no place: with a limit of 1, a failed create leaves the count at 0
        // and the next request is still allowed.
        ++instanceCount_;
        ServiceRouter_Proxy::noteServiceCreated();
    }
    return endpoint;
}
