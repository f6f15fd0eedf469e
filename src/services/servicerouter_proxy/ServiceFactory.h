// ServiceFactory: a service that this program offers through the service
// router, by name. The router learns the names when the router link is
// announced; when another plug-in asks for one, the factory creates the
// endpoint that serves the connection.
//
// A factory registered globally before any router link exists is
// announced with the link and makes start-up connect to the router. The
// owner keeps and deletes its factories; a deleted factory leaves the
// lists of every proxy. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class STPSpecClass;
class STPTransport;
class ServiceRouter_Proxy;

class ServiceFactory {
public:
    // Copies the name and makes the global proxy when there is none; with
    // registerGlobally the factory joins the global factory list.
    ServiceFactory(const char* name, int32_t maxInstances, bool registerGlobally);
    // Copies the name, makes the global proxy when there is none, and
    // offers the service through proxy (null: the global proxy) at once:
    // announced now when its link is up, else with the link.
    ServiceFactory(ServiceRouter_Proxy* proxy, const char* name, int32_t maxInstances);
    virtual ~ServiceFactory();
    ServiceFactory(const ServiceFactory&) = delete;
    ServiceFactory& operator=(const ServiceFactory&) = delete;

    // True while the instance limit (-1: none) is not reached.
    virtual bool canCreate();
    // The endpoint that serves a new connection on transport, with one
    // reference for the caller, or null.
    virtual STPSpecClass* create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) = 0;
    // The endpoint's negotiation has ended.
    virtual void connectionEstablished(STPSpecClass* endpoint);

    // create when canCreate allows it; notes that a service was created and
    // counts the instance.
    STPSpecClass* createIfAllowed(STPTransport* transport, int32_t serviceRN, int32_t remoteRN);
    const char* getName() const { return name_; }
    bool wasCreated() const { return created_; }
    // An instance's connection has ended: it no longer counts.
    void noteInstanceEnded() {
        if (instanceCount_ > 0) --instanceCount_;
    }
    int32_t instanceCount() const { return instanceCount_; }

    // The factories registered globally, in order.
    static const std::vector<ServiceFactory*>& globalFactories();

private:
    char* name_;
    int32_t maxInstances_;
    int32_t instanceCount_ = 0;
    bool created_ = false;
};
