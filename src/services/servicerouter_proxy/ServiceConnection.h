// Service connections: one STP conversation between an endpoint of this
// program and an endpoint of another plug-in, set up through the service
// router. The proxy (ServiceRouter_Proxy) keeps a record of each; the
// classes here are its records and helpers, and the listener that callers
// use to learn that a connection has died.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPRetryHandler.h"

class STPLog;
class STPSpecClass;
class STPTransport;
class ServiceFactory;
class ServiceRouter_Proxy;
class SharedObjectConnection;

// The buffer size of a direct connection's transport.
inline constexpr int32_t kDirectConnectBufferSize = 0x8000;

// Told of every service connection that dies (dropped by the router or
// disconnected here). Bound to one endpoint, on which it holds a reference;
// the proxy never deletes listeners.
class ConnectionDiedListener {
public:
    // endpoint may be null.
    explicit ConnectionDiedListener(STPSpecClass* endpoint);
    virtual ~ConnectionDiedListener();
    ConnectionDiedListener(const ConnectionDiedListener&) = delete;
    ConnectionDiedListener& operator=(const ConnectionDiedListener&) = delete;

    // endpoint: the one that died, whichever endpoint this one watches.
    virtual void connectionDied(STPSpecClass* endpoint);
    // Whether the proxy drops this listener once its own endpoint died.
    virtual bool removeWhenDied();

    STPSpecClass* getEndpoint() const { return endpoint_; }

private:
    STPSpecClass* endpoint_;
};

// A name this program publishes to other plug-ins, with its value. The
// proxy makes one for "cwd" (the current directory).
class NameValueResolver {
public:
    NameValueResolver(const char* name, const char* value, bool active = true);
    virtual ~NameValueResolver();
    NameValueResolver(const NameValueResolver&) = delete;
    NameValueResolver& operator=(const NameValueResolver&) = delete;

    virtual const char* name();
    // True when both names are present and equal.
    virtual bool matches(const char* name);
    // The value when matches(name), else null.
    virtual const char* value(const char* name);
    bool isActive() const { return active_; }
    void setActive(bool on) { active_ = on; }

private:
    bool active_;
    char* name_;
    char* value_;
};

// The listening side of a direct connection: a socket listener of a
// transport that waits for exactly one peer, reference counted.
class DirectConnect_STPSocketListener : public STPSocketListener {
public:
    // Holds a reference on proxy. Its lines go to the proxy log of the
    // moment, which may have been replaced since the listener was made.
    DirectConnect_STPSocketListener(STPTransport* transport, ServiceRouter_Proxy* proxy);
    ~DirectConnect_STPSocketListener() override;

    // Accepts the one peer when it arrives (from 127.0.0.1 only) and stops
    // listening.
    void handleRead() override;
    void addRef() { ++refCount_; }
    // Deletes the listener at 0.
    void release();

private:
    ServiceRouter_Proxy* proxy_;
    int32_t refCount_ = 1;
};

// The proxy's record of one connection.
struct ServiceConnection {
    // Takes over one reference of endpoint and of listener.
    ServiceConnection(STPSpecClass* endpoint, int32_t peerPluginId, bool sharedLibrary, bool accepted,
                      SharedObjectConnection* sharedObject, DirectConnect_STPSocketListener* listener);
    // Releases the endpoint, deletes the shared-object connection, and
    // disconnects and releases the direct listener.
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    STPSpecClass* endpoint;
    int32_t peerPluginId;
    bool sharedLibrary;
    // The peer asked and this program serves (false: this program asked).
    bool accepted;
    SharedObjectConnection* sharedObject;
    DirectConnect_STPSocketListener* listener;
};

// Deletes a shared-object connection (defined with the shared-library
// services).
void deleteSharedObjectConnection(SharedObjectConnection* connection);

// One ConnectionReplyEvent, kept until the request that waits for it
// takes it.
struct ConnectionReply {
    std::string serviceName;
    int32_t localRN = 0;
    bool wasFound = false;
    bool isSharedObject = false;
    bool wasAccepted = false;
    int32_t serviceRN = 0;
    int32_t pluginId = 0;
    int32_t pluginPid = 0;
    std::string sharedObjectName;
    int32_t clientCookie = 0;
    std::string errorMsg;
};

// A retry handler bound to a service connection's endpoint: it gives up
// as soon as the endpoint's connection is marked down, and otherwise after
// ms milliseconds. It waits on the proxy's router transport, or on the
// transport it is given.
class ServiceConnRetryHandler : public STPRetryHandler {
public:
    ServiceConnRetryHandler(STPSpecClass* endpoint, int32_t ms, ServiceRouter_Proxy* proxy);
    ServiceConnRetryHandler(STPSpecClass* endpoint, int32_t ms, STPTransport* transport);
    bool retryOp() override;

private:
    STPSpecClass* endpoint_;
};

// Completes the negotiations of accepted connections from the event loop.
class Negotiator final : public Idler {
public:
    explicit Negotiator(ServiceRouter_Proxy* proxy) : proxy_(proxy) {}
    ~Negotiator();
    Negotiator(const Negotiator&) = delete;
    Negotiator& operator=(const Negotiator&) = delete;

    // Sends the endpoint's negotiation request and watches it; false
    // (with a warning) when the request could not be sent.
    bool add(STPSpecClass* endpoint, int32_t peerPluginId, ServiceFactory* factory);
    void idle(IdleNotifier* notifier) override;
    bool runDuringNestedWait() override { return false; }
    bool isWaiting() const { return !entries_.empty(); }
    // Forgets the entries of a factory that goes.
    void forgetFactory(ServiceFactory* factory);

private:
    struct Entry {
        STPSpecClass* endpoint;
        int32_t peerPluginId;
        ServiceFactory* factory;
    };
    ServiceRouter_Proxy* proxy_;
    std::vector<Entry> entries_;
    bool registered_ = false;
};
