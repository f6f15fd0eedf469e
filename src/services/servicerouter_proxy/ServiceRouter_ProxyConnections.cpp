// Service connections: offering this program's services (routing numbers,
// accepting and negotiating), requesting other plug-ins' services,
// dropping and disconnecting, and the died listeners.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/SharedObjectConnection.h"
#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/qmklog/qmklog.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// A string list over texts that stay the caller's.
ServiceRouterStringList borrowed_list(std::vector<const char*>* texts) {
    // The list points into the vector's own array, so the vector must neither grow nor go out of
    // scope while the call that was given the list runs. The const_cast only fits the field's
    // type.
    return ServiceRouterStringList{static_cast<uint32_t>(texts->size()), const_cast<char**>(texts->data())};
}

// Keeps an endpoint alive for a scope: handlers told of its end may drop
// the last other reference.
class EndpointHold {
public:
    // The reference is taken before the body of the scope runs and given back on each way out of
    // it. The endpoint must not be null.
    explicit EndpointHold(STPSpecClass* e) : endpoint_(e) { endpoint_->addRef(); }
    ~EndpointHold() { endpoint_->release(); }
    EndpointHold(const EndpointHold&) = delete;
    EndpointHold& operator=(const EndpointHold&) = delete;

private:
    STPSpecClass* endpoint_;
};

}  // namespace

// ---- Records and helpers ----

ConnectionDiedListener::ConnectionDiedListener(STPSpecClass* endpoint) : endpoint_(endpoint) {
    // The listener holds a reference of its own, given back in the destructor, so getEndpoint can
    // still be compared after other holders have let go. A null endpoint is allowed.
    if (endpoint_) endpoint_->addRef();
}

ConnectionDiedListener::~ConnectionDiedListener() {
    if (endpoint_) endpoint_->release();
}

void ConnectionDiedListener::connectionDied(STPSpecClass*) {}
// With false the listener stays registered after its endpoint has died, until
// removeConnectionDiedListener takes it out.
bool ConnectionDiedListener::removeWhenDied() { return false; }

// Both texts are copied, so the caller's may go at once. A null stays null, and a resolver without
// a name matches nothing.
NameValueResolver::NameValueResolver(const char* name, const char* value, bool active)
    : active_(active), name_(name ? gen_strdup(name) : nullptr), value_(value ? gen_strdup(value) : nullptr) {}

NameValueResolver::~NameValueResolver() {
    gen_free(name_);
    gen_free(value_);
}

const char* NameValueResolver::name() { return name_; }

bool NameValueResolver::matches(const char* name) { return name && name_ && std::strcmp(name, name_) == 0; }

// The result points at the resolver's own copy and is valid only as long as the resolver lives.
const char* NameValueResolver::value(const char* name) { return matches(name) ? value_ : nullptr; }

// The record takes over one endpoint reference, the shared-object connection and one listener
// reference without adding any. Callers therefore call addRef on the endpoint before they build
// the record.
ServiceConnection::ServiceConnection(STPSpecClass* endpoint_, int32_t peerPluginId_, bool sharedLibrary_,
                                     bool accepted_, SharedObjectConnection* sharedObject_,
                                     DirectConnect_STPSocketListener* listener_)
    : endpoint(endpoint_), peerPluginId(peerPluginId_), sharedLibrary(sharedLibrary_), accepted(accepted_),
      sharedObject(sharedObject_), listener(listener_) {}

ServiceConnection::~ServiceConnection() {
    if (endpoint) endpoint->release();
    if (sharedObject) deleteSharedObjectConnection(sharedObject);
    if (listener) {
        // Releasing the listener alone would not end a direct transport that others still refer
        // to, so it is disconnected first.
        if (STPTransport* transport = listener->getTransport()) transport->disconnect(nullptr);
        listener->release();
    }
}

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* endpoint, int32_t ms, ServiceRouter_Proxy* proxy)
    : STPRetryHandler(proxy ? proxy->getTransport() : nullptr, ms + 1000000), endpoint_(endpoint) {}

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* endpoint, int32_t ms, STPTransport* transport)
    : STPRetryHandler(transport, ms + 1000000), endpoint_(endpoint) {}

bool ServiceConnRetryHandler::retryOp() {
    // A dead endpoint cannot answer any more, so the wait ends here at once. Otherwise the base
    // handler decides as usual.
    if (endpoint_ && endpoint_->isConnectionDown()) {
        QMKLog_LogString("retryOp", "bool ServiceConnRetryHandler::retryOp(): Connection down");
        return false;
    }
    return STPRetryHandler::retryOp();
}

Negotiator::~Negotiator() {
    // The event loop holds a bare pointer to this object while registered_ is true, so it has to
    // come off the loop before its memory goes.
    if (registered_) {
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeIdler(this);
    }
}

// Sends the opening negotiate message and leaves the rest to idle(), which polls the entry until
// the endpoint is negotiated or down. False means no entry was kept, and the caller still has the
// creation reference to release.
bool Negotiator::add(STPSpecClass* endpoint, int32_t peerPluginId, ServiceFactory* factory) {
    if (!registered_) {
        // Without a global loop registered_ stays false, and the next add() tries again.
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
            loop->addIdler(this);
            registered_ = true;
        }
    }
    STPStatus status;
    endpoint->sendNegotiate(false, nullptr, &status);
    if (!status.ok()) {
        gen_warning("failed to negotiate - %s\n", status.message);
    } else {
        entries_.push_back(Entry{endpoint, peerPluginId, factory});
    }
    // When the very first send fails there is no entry to poll, so the registration made above is
    // undone.
    if (entries_.empty() && registered_) {
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeIdler(this);
        registered_ = false;
    }
    return status.ok();
}

void Negotiator::idle(IdleNotifier*) {
    // Handlers run from here may add entries; visit a snapshot.
    std::vector<Entry> visit;
    // The swap leaves entries_ empty, so an add() from a handler pushes into a different vector
    // and cannot invalidate the loop below.
    visit.swap(entries_);
    std::vector<Entry> waiting;
    for (const Entry& e : visit) {
        // Both outcomes end the wait. acceptedNegotiationEnded looks at the endpoint itself to
        // tell a dead connection from a negotiated one.
        if (e.endpoint->isConnectionDown() || e.endpoint->isNegotiated()) {
            proxy_->acceptedNegotiationEnded(e.endpoint, e.factory);
        } else {
            waiting.push_back(e);
        }
    }
    // Entries still waiting keep their place ahead of those added meanwhile: with A, B, C in the
    // snapshot, B finished and D added by its handler, the list becomes A, C, D.
    waiting.insert(waiting.end(), entries_.begin(), entries_.end());
    entries_.swap(waiting);
    if (entries_.empty() && registered_) {
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeIdler(this);
        registered_ = false;
    }
}

// The entry itself stays, so the endpoint's negotiation is still brought to its end.
// acceptedNegotiationEnded copes with a null factory.
void Negotiator::forgetFactory(ServiceFactory* factory) {
    for (Entry& e : entries_) {
        if (e.factory == factory) e.factory = nullptr;
    }
}

// ---- Offering services ----

ServiceFactory* ServiceRouter_Proxy::factoryFor(int32_t rn) const {
    auto it = factoriesByRN_.find(rn);
    return it == factoriesByRN_.end() ? nullptr : it->second;
}

// Offering a service needs a routing number from the router. With the link up, the name is
// registered and the factory queues in waitingForRN_ until msg_RNBlockReservedEvent brings a
// number. Without it, the factory queues in waitingForLink_, and before startup is done true means
// no more than that it is queued.
bool ServiceRouter_Proxy::registerFactory(ServiceFactory* factory, RetryHandler* retry) {
    connectAtStartup_ = true;
    if (!connected_) {
        waitingForLink_.push_back(factory);
        return startupDone_ ? connectToRouter(retry) : true;
    }
    // The list only borrows the name, so this vector has to live until RegisterServiceList
    // returns.
    std::vector<const char*> names{factory->getName()};
    STPStatus status;
    RegisterServiceList(borrowed_list(&names), false, retry, &status);
    if (!status.ok()) return false;
    waitingForRN_.push_back(factory);
    return true;
}

// Numbers are handed out in the order in which factories registered. With A and B waiting and 7,
// 8, 9 arriving, A gets 7, B gets 8, and 9 becomes a spare or goes back to the router.
void ServiceRouter_Proxy::msg_RNBlockReservedEvent(ServiceRouterU32Array rn_list) {
    for (uint32_t i = 0; i < rn_list.count; ++i) {
        const auto rn = static_cast<int32_t>(rn_list.data[i]);
        if (waitingForRN_.empty()) {
            // A block far beyond what this program offers goes back.
            if (spareRNs_.size() < kMaxSpareRoutingNumbers) {
                spareRNs_.push_back(rn);
            } else {
                ReleaseRN(static_cast<uint32_t>(rn), false, nullptr, nullptr);
            }
            continue;
        }
        // This map is how serveConnectionRequest later finds the factory for the number a request
        // names.
        factoriesByRN_[rn] = waitingForRN_.front();
        // The same set also holds the local numbers of connections this program requested, which
        // completeConnection adds.
        rnsInUse_.insert(rn);
        waitingForRN_.erase(waitingForRN_.begin());
    }
}

void ServiceRouter_Proxy::refuseConnection(uint32_t serviceRN, uint32_t remoteRN) {
    // A refusal is the same message as an acceptance, with the accepted flag false.
    ConnectionAcceptedEvent(serviceRN, remoteRN, false, false, nullptr, nullptr);
}

void ServiceRouter_Proxy::msg_ConnectionRequestedEvent(uint32_t requesting_plugin_id, uint32_t,
                                                       uint32_t serviceRN, uint32_t remoteRN,
                                                       ServiceRouterStringList name_value_pairs, bool direct_connect,
                                                       uint32_t direct_connect_port, const char* direct_connect_addr) {
    // The request is copied out of the message, as a direct connection takes it along by move and
    // serves it apart from this call.
    ConnectionRequest request;
    request.requester = static_cast<int32_t>(requesting_plugin_id);
    request.serviceRN = serviceRN;
    request.remoteRN = remoteRN;
    // The id arrives unsigned, so 4294967295 becomes -1 here. Such a requester is refused before a
    // factory is asked.
    if (request.requester == -1) return refuseConnection(serviceRN, remoteRN);
    // Names and values alternate. Testing i + 1 drops a name without a value: a count of 5 gives
    // the pairs (0,1) and (2,3) and ignores item 4, and a count of 0 gives none.
    for (uint32_t i = 0; i + 1 < name_value_pairs.count; i += 2) {
        const char* name = name_value_pairs.data[i];
        const char* value = name_value_pairs.data[i + 1];
        if (name && value) request.pairs.emplace_back(name, value);
    }
    if (!direct_connect) return serveConnectionRequest(request, getTransport(), nullptr);

    startDirectConnection(std::move(request), static_cast<int32_t>(direct_connect_port), direct_connect_addr);
}

// Answers a request over the given transport, which is the router link or a direct one. The
// listener's reference passes to this method: it is released on refusal and otherwise goes into
// the record.
void ServiceRouter_Proxy::serveConnectionRequest(const ConnectionRequest& request, STPTransport* transport,
                                                 DirectConnect_STPSocketListener* listener) {
    const uint32_t serviceRN = request.serviceRN;
    const uint32_t remoteRN = request.remoteRN;
    ServiceFactory* factory = factoryFor(static_cast<int32_t>(serviceRN));
    // An unknown routing number, a missing transport and a factory that says no all end as the
    // same refusal.
    STPSpecClass* endpoint = factory && transport ? factory->createIfAllowed(transport, static_cast<int32_t>(serviceRN),
                                                                             static_cast<int32_t>(remoteRN))
                                                  : nullptr;
    if (!endpoint) {
        if (listener) {
            // The direct transport already exists at this point, so a refusal has to close it as
            // well as let go of the listener.
            listener->getTransport()->disconnect(nullptr);
            listener->release();
        }
        return refuseConnection(serviceRN, remoteRN);
    }
    if (proxyLog_) endpoint->setLog(proxyLog_);
    // The acceptance goes out before any negotiating, since the requesting side sets up its
    // endpoint only once it has the reply, as completeConnection does.
    ConnectionAcceptedEvent(serviceRN, remoteRN, true, false, nullptr, nullptr);
    endpoint->addRef();  // the record's own
    // The record stays in pending_ until acceptedNegotiationEnded moves or deletes it. The flags
    // say that it is no shared library and that this side accepted the connection, which later
    // decides who gives the routing number back.
    pending_.push_back(new ServiceConnection(endpoint, request.requester, false, true, nullptr, listener));

    // The pairs are kept under the requester's plug-in id, so values from different plug-ins stay
    // apart.
    for (const auto& [name, value] : request.pairs) cacheValue(request.requester, name.c_str(), value.c_str());

    // The requester is this very plug-in, so there is no remote side to wait for: the negotiation
    // is settled on the spot and the negotiator is left out.
    if (request.requester == pluginId_) {
        endpoint->negotiateLocal(nullptr);
        acceptedNegotiationEnded(endpoint, factory);
        return;
    }
    // Created on the first accepted connection that needs it and deleted in deleteConnections.
    if (!negotiator_) negotiator_ = new Negotiator(this);
    // The record waits for the drop; the creation reference would have
    // nobody left to release it.
    if (!negotiator_->add(endpoint, request.requester, factory)) endpoint->release();
}

// Ends the pending phase for local and polled negotiations alike. The record is null if
// msg_ConnectionDroppedEvent took it first; that path has then already told the factory that the
// instance ended, so it is not told twice.
void ServiceRouter_Proxy::acceptedNegotiationEnded(STPSpecClass* endpoint, ServiceFactory* factory) {
    ServiceConnection* record = unlinkRecord(&pending_, endpoint);
    const bool down = endpoint->isConnectionDown();
    // The endpoint outlives the creation reference until the end of this.
    EndpointHold hold(endpoint);
    // The factory is called for a dead connection too. While it runs the record is in neither
    // list, so a disconnectService from the handler finds no record and leaves the cleanup to the
    // test below.
    if (factory) factory->connectionEstablished(endpoint);
    if (record) {
        // Asked a second time because the handler may have closed the connection. Such a record
        // must not enter established_ or be counted.
        if (down || endpoint->isConnectionDown()) {
            if (factory) factory->noteInstanceEnded();
            deleteRecord(record);
        } else {
            established_.push_back(record);
            ++establishedServiceCount_;
        }
    }
    endpoint->release();  // the creation reference
    // Set for a failed negotiation as well as for a good one.
    hadServiceConnection_ = true;
}

// ---- Requesting a connection ----

bool ServiceRouter_Proxy::connectToService(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                           bool* wasAccepted, RetryHandler* retry, const char* workingDir,
                                           bool localOnly, bool noReuse, bool clientStart, bool directConnect,
                                           char** errorText) {
    // The -1 stands where connectToServiceOnPlugin passes a plug-in id: no particular provider is
    // asked for.
    return requestService(serviceName, endpoint, -1, wasFound, wasAccepted, retry, workingDir, localOnly, noReuse,
                          clientStart, directConnect, errorText);
}

bool ServiceRouter_Proxy::connectToServiceOnPlugin(const char* serviceName, STPSpecClass* endpoint,
                                                   int32_t providingPluginId, RetryHandler* retry,
                                                   bool directConnect, char** errorText) {
    bool found = false;
    bool accepted = false;
    // Found and accepted are collected locally and folded into the one result. The caller learns
    // more only through errorText.
    const bool ok = requestService(serviceName, endpoint, providingPluginId, &found, &accepted, retry, nullptr, false,
                                   false, false, directConnect, errorText);
    return ok && found && accepted;
}

// Sends the request and waits for the reply that carries its cookie. A text in errorText is the
// caller's to free; it stays null when the failure comes before the wait or while the accepted
// connection is being set up.
bool ServiceRouter_Proxy::requestService(const char* serviceName, STPSpecClass* endpoint, int32_t providingPluginId,
                                         bool* wasFound, bool* wasAccepted, RetryHandler* retry,
                                         const char* workingDir, bool localOnly, bool noReuse, bool clientStart,
                                         bool directConnect, char** errorText) {
    if (wasFound) *wasFound = false;
    if (wasAccepted) *wasAccepted = false;
    if (errorText) *errorText = nullptr;
    // A direct connection needs a retry handler, and waitForConnectionReply insists on the same.
    if (!serviceName || !endpoint || (directConnect && !retry)) return false;
    if (!ensureConnected(retry) || !getTransport()) return false;
    // Cookies only count up, so a cookie below nextConnectionCookie_ has been issued already. The
    // stale tests on replies rest on this.
    const int32_t cookie = nextConnectionCookie_++;
    // Waited for from before the send until the wait ends: a reply under
    // a cookie of the past that nobody waits for is not kept.
    awaitedConnectionCookies_.insert(cookie);
    // The destructor covers each return below. The cookie must be erased before the sweep, or a
    // late reply to this request would still count as awaited and stay in replies_.
    struct Forget {
        ServiceRouter_Proxy* proxy;
        int32_t cookie;
        ~Forget() {
            proxy->awaitedConnectionCookies_.erase(cookie);
            proxy->dropStaleReplies();
        }
    } forget{this, cookie};

    DirectConnect_STPSocketListener* listener = nullptr;
    // Without a direct connection the port is sent as -1, which is 4294967295 once unsigned.
    int32_t port = -1;
    if (directConnect) {
        STPStatus status;
        // Loopback only: the peer plug-in runs on this machine.
        const stp_socket_t socket = STPTransport::getListenSocket(&port, true, &status);
        if (socket < 0) return false;
        auto* direct = new STPTransport(kDirectConnectBufferSize);
        direct->startListenOnFD(socket, &status);
        if (!status.ok()) {
            // The transport could not start listening, so the socket is closed here and the
            // transport's only reference dropped.
            STPTransport::closeSocket(socket, true);
            direct->release();
            return false;
        }
        listener = new DirectConnect_STPSocketListener(direct, this);
        // From here on the transport is reached through the listener alone.
        direct->release();
    }

    // Names and values are laid out in turn, the layout msg_ConnectionRequestedEvent reads on the
    // providing side. The texts remain the resolvers' own.
    std::vector<const char*> pairs;
    for (NameValueResolver* r : resolvers_) {
        if (!r->isActive()) continue;
        pairs.push_back(r->name());
        pairs.push_back(r->value(r->name()));
    }
    STPStatus status;
    RequestServiceConnection(serviceName, static_cast<uint32_t>(providingPluginId), borrowed_list(&pairs), workingDir,
                             localOnly, static_cast<uint32_t>(cookie), noReuse, clientStart, directConnect,
                             static_cast<uint32_t>(port), false, retry, &status);
    if (!status.ok()) {
        // No reply is expected after a failed send, so the listener goes at once.
        if (listener) listener->release();
        return false;
    }
    // The listener's reference is handed on: the callee releases it on failure or puts it into the
    // record.
    return waitForConnectionReply(serviceName, endpoint, wasFound, wasAccepted, cookie, retry, listener, errorText);
}

// Only stores the reply, for waitForConnectionReply to find. Texts are copied, and a null text
// becomes an empty one.
void ServiceRouter_Proxy::msg_ConnectionReplyEvent(const char* serviceName, uint32_t localRN, bool wasFound,
                                                   bool is_shared_object, bool wasAccepted, uint32_t serviceRN,
                                                   uint32_t plugin_id, uint32_t plugin_pid,
                                                   const char* shared_object_name, uint32_t client_cookie,
                                                   const char* error_msg) {
    auto* reply = new ConnectionReply();
    reply->serviceName = serviceName ? serviceName : "";
    reply->localRN = static_cast<int32_t>(localRN);
    reply->wasFound = wasFound;
    reply->isSharedObject = is_shared_object;
    reply->wasAccepted = wasAccepted;
    reply->serviceRN = static_cast<int32_t>(serviceRN);
    reply->pluginId = static_cast<int32_t>(plugin_id);
    reply->pluginPid = static_cast<int32_t>(plugin_pid);
    reply->sharedObjectName = shared_object_name ? shared_object_name : "";
    reply->clientCookie = static_cast<int32_t>(client_cookie);
    reply->errorMsg = error_msg ? error_msg : "";
    const int32_t cookie = reply->clientCookie;
    // With 8 as the next cookie and 7 awaited, a reply for 5 is abandoned, one for 7 is kept for
    // its waiter, and one for 9 is kept as not yet asked for.
    if (awaitedConnectionCookies_.count(cookie) == 0 && cookie < nextConnectionCookie_) {
        // Its request has given up (or never was): nobody will take it.
        abandonReply(*reply);
        delete reply;
        return;
    }
    replies_.push_back(reply);
    // Replies to requests not made yet are kept, but only so many.
    while (replies_.size() > kMaxUnclaimedReplies) {
        // New replies are added at the back, so the first match is the oldest. Awaited replies are
        // never sacrificed; if only those are left, the list may stay above the limit.
        auto it = std::find_if(replies_.begin(), replies_.end(), [this](const ConnectionReply* r) {
            return awaitedConnectionCookies_.count(r->clientCookie) == 0;
        });
        if (it == replies_.end()) break;
        ConnectionReply* oldest = *it;
        replies_.erase(it);
        abandonReply(*oldest);
        delete oldest;
    }
}

void ServiceRouter_Proxy::abandonReply(const ConnectionReply& reply) {
    // A service not found, a refusal or a shared object leaves no routed connection to undo.
    if (!reply.wasFound || !reply.wasAccepted || reply.isSharedObject) return;
    // The provider has taken the connection: it goes again, and so does the
    // routing number the router gave this side for it.
    DropServiceConnection(static_cast<uint32_t>(reply.localRN), static_cast<uint32_t>(reply.serviceRN), false, nullptr,
                          nullptr);
    releaseRoutingNumber(reply.localRN, nullptr);
}

// Removes replies whose cookie has been issued but is no longer awaited. They are unlinked first
// and abandoned afterwards, so no message is sent while replies_ is being walked.
void ServiceRouter_Proxy::dropStaleReplies() {
    std::vector<ConnectionReply*> stale;
    for (auto it = replies_.begin(); it != replies_.end();) {
        ConnectionReply* r = *it;
        if (r->clientCookie < nextConnectionCookie_ && awaitedConnectionCookies_.count(r->clientCookie) == 0) {
            stale.push_back(r);
            it = replies_.erase(it);
        } else {
            ++it;
        }
    }
    for (ConnectionReply* r : stale) {
        abandonReply(*r);
        delete r;
    }
}

// Waits until the matching reply is in replies_, the transport is gone or the retry handler gives
// up, then finishes the connection. It owns the listener reference from its first line and passes
// it to completeConnection once a usable reply is there.
bool ServiceRouter_Proxy::waitForConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                                 bool* wasAccepted, int32_t cookie, RetryHandler* retry,
                                                 DirectConnect_STPSocketListener* listener, char** errorText) {
    if (wasFound) *wasFound = false;
    if (wasAccepted) *wasAccepted = false;
    // With a listener the transport to watch is the direct one. The router link must exist all the
    // same, because the reply comes over it.
    STPTransport* connection = listener ? listener->getTransport() : getTransport();
    if ((listener && !retry) || !connection || !getTransport()) {
        if (listener) listener->release();
        return false;
    }
    const std::string name = serviceName;
    auto find = [&]() -> ConnectionReply* {
        for (ConnectionReply* r : replies_) {
            // Cookie and service name must both fit, so a reply with the right cookie but another
            // name is passed over.
            if (r->serviceName == name && r->clientCookie == cookie) return r;
        }
        return nullptr;
    };
    waitForRouter(
        [&] {
            if (find()) return true;
            // The direct transport may go while the router's stays.
            return connection->isDisconnected();
        },
        retry);
    // The wait does not tell why it ended, so the reply is looked up again. If it came, it counts
    // even when the transport has died since.
    ConnectionReply* reply = find();
    if (!reply) {
        if (errorText) {
            const STPTransport* router = getTransport();
            // Causes are tested from the router link inwards; a time-out is what remains when none
            // of them holds.
            const char* why = !router || router->isDisconnected() ? "Transport died while waiting for connection."
                              : connection->isDisconnected() ? "Connection transport died while waiting for connection."
                              : isConnectionDown()           ? "Connection was marked down while waiting for connection."
                                                             : "Timed out while waiting for connection.";
            *errorText = gen_strdup(why);
        }
        if (listener) listener->release();
        return false;
    }
    // The reply leaves the list before it is used, so the sweep at the end of requestService
    // cannot abandon the connection being set up or free the reply twice.
    replies_.erase(std::find(replies_.begin(), replies_.end(), reply));
    std::unique_ptr<ConnectionReply> owned(reply);
    if (wasFound) *wasFound = reply->wasFound;
    if (wasAccepted) *wasAccepted = reply->wasAccepted;
    // A shared-object reply goes on even without the accepted flag, since the service is opened in
    // this process.
    if (reply->wasFound && (reply->wasAccepted || reply->isSharedObject)) {
        // The log is set first so that it is in place during the negotiation. It is taken off
        // again below if that fails.
        if (proxyLog_) endpoint->setLog(proxyLog_);
        if (completeConnection(*reply, serviceName, endpoint, retry, listener)) return true;
        // No record holds the endpoint: it does not keep a log of the proxy.
        if (isProxyLog(endpoint->getSendLog())) endpoint->setLog(nullptr);
        return false;
    }
    if (errorText) *errorText = gen_strdup(reply->errorMsg.c_str());
    if (listener) listener->release();
    return false;
}

// Turns a usable reply into an established record. The listener's reference ends here in each
// case: released, or owned by the record.
bool ServiceRouter_Proxy::completeConnection(const ConnectionReply& reply, const char* serviceName,
                                             STPSpecClass* endpoint, RetryHandler* retry,
                                             DirectConnect_STPSocketListener* listener) {
    if (reply.isSharedObject) {
        // A shared object needs no transport to a peer, so the direct listener is not used.
        if (listener) listener->release();
        ServiceConnection* record = nullptr;
        if (!openSharedObjectService(reply, serviceName, endpoint, &record) || !record) {
            gen_error("Unable to setup connection to shared object service.\n");
            return false;
        }
        established_.push_back(record);
        return true;
    }
    // The router gave this side the number with the reply. It is noted here, and
    // releaseRoutingNumber takes it out again.
    rnsInUse_.insert(reply.localRN);
    STPTransport* transport = getTransport();
    if (listener) {
        if (listener->getTransport()->isListening()) {
            // The peer never came: the virtual connection over the link serves.
            listener->release();
            listener = nullptr;
        } else {
            transport = listener->getTransport();
        }
    }
    endpoint->setTransport(transport, reply.localRN, reply.serviceRN, 0);
    STPStatus status;
    // If the provider's number is one of this program's own, both ends are in this process and the
    // negotiation is settled locally.
    if (isRoutingNumberInUse(reply.serviceRN)) {
        endpoint->negotiateLocal(retry);
    } else {
        endpoint->negotiate(retry, &status);
    }
    if (!status.ok()) {
        // A failed negotiation leaves nothing behind: the endpoint leaves
        // the link and its routing number goes back to the router.
        endpoint->setTransport(nullptr, 0, 0, 0);
        releaseRoutingNumber(reply.localRN, nullptr);
        if (listener) listener->release();
        return false;
    }
    endpoint->addRef();  // the record's own
    // The accepted flag is false because this side asked for the connection, so its local routing
    // number must go back to the router when the connection ends.
    established_.push_back(new ServiceConnection(endpoint, reply.pluginId, false, false, nullptr, listener));
    return true;
}

// ---- Shared-library services ----
// A reply that names a shared-object service (reply.sharedObjectName) is
// opened here: on success *record is a new established record {endpoint,
// -1, shared library, not accepted, the shared-object connection, no
// listener}.
bool ServiceRouter_Proxy::openSharedObjectService(const ConnectionReply& reply, const char* serviceName,
                                                  STPSpecClass* endpoint, ServiceConnection** record) {
    *record = nullptr;
    auto* connection = new SharedObjectConnection();
    // Until the open succeeds nothing else owns the connection object, so a failure deletes it
    // here. Afterwards the record's destructor does.
    if (!connection->open(reply.sharedObjectName.c_str(), serviceName, endpoint)) {
        delete connection;
        return false;
    }
    endpoint->addRef();  // the record's own
    *record = new ServiceConnection(endpoint, -1, true, false, connection, nullptr);
    return true;
}

void deleteSharedObjectConnection(SharedObjectConnection* connection) { delete connection; }

// ---- Ending connections ----

void ServiceRouter_Proxy::releaseRoutingNumber(int32_t rn, RetryHandler* retry) {
    rnsInUse_.erase(rn);
    ReleaseRN(static_cast<uint32_t>(rn), false, retry, nullptr);
}

// Takes the record out of the list without deleting it: the caller owns the result. Null means the
// endpoint has no record there.
ServiceConnection* ServiceRouter_Proxy::unlinkRecord(std::vector<ServiceConnection*>* list, STPSpecClass* endpoint) {
    for (auto it = list->begin(); it != list->end(); ++it) {
        if ((*it)->endpoint == endpoint) {
            ServiceConnection* record = *it;
            list->erase(it);
            return record;
        }
    }
    return nullptr;
}

// The router reports that a connection has ended. The record is found by its pair of ids, as one
// service number can serve several remote ones. An unknown pair is ignored, for instance when
// disconnectService has already removed the record.
void ServiceRouter_Proxy::msg_ConnectionDroppedEvent(uint32_t serviceRN, uint32_t remoteRN) {
    ServiceConnection* record = nullptr;
    bool wasEstablished = false;
    for (auto* list : {&established_, &pending_}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            STPSpecClass* e = (*it)->endpoint;
            if (e->getLocalId() == static_cast<int32_t>(serviceRN) && e->getRemoteId() == static_cast<int32_t>(remoteRN)) {
                record = *it;
                wasEstablished = list == &established_;
                list->erase(it);
                // The erase has made the iterator invalid, so the loop must be left at once.
                break;
            }
        }
        if (record) break;
    }
    if (!record) return;
    STPSpecClass* endpoint = record->endpoint;
    EndpointHold hold(endpoint);
    // A requested connection gives back its own number. An accepted one uses the factory's number,
    // which goes on serving others, so only the instance is signed off.
    if (!record->accepted) {
        releaseRoutingNumber(endpoint->getLocalId(), nullptr);
    } else {
        // Pending records were never counted, so only an established one lowers the count.
        if (wasEstablished) --establishedServiceCount_;
        if (ServiceFactory* factory = factoryFor(endpoint->getLocalId())) factory->noteInstanceEnded();
    }
    // Marked down before the listeners are told, so they already see the endpoint as dead. The
    // record goes last.
    endpoint->markConnectionDown();
    notifyConnectionDied(endpoint);
    deleteRecord(record);
}

bool ServiceRouter_Proxy::disconnectService(STPSpecClass* endpoint, RetryHandler* retry, bool force) {
    if (!endpoint) return false;
    // Without force, an endpoint with work still pending is left as it is and the caller gets
    // false.
    if (!force && endpoint->getPendingDepth() > 0) return false;
    EndpointHold hold(endpoint);
    endpoint->markConnectionDown();
    DropServiceConnection(static_cast<uint32_t>(endpoint->getLocalId()), static_cast<uint32_t>(endpoint->getRemoteId()),
                          true, retry, nullptr);
    // Only established_ is searched. A connection still being negotiated is now marked down, so
    // the negotiator's next pass ends it and deletes its record.
    ServiceConnection* record = unlinkRecord(&established_, endpoint);
    if (record && !record->accepted) releaseRoutingNumber(endpoint->getLocalId(), retry);
    // Listeners are told even if no record was found, and the method still returns true.
    notifyConnectionDied(endpoint);
    if (record && record->accepted) {
        --establishedServiceCount_;
        if (ServiceFactory* factory = factoryFor(endpoint->getLocalId())) factory->noteInstanceEnded();
    }
    if (record) deleteRecord(record);
    return true;
}

void ServiceRouter_Proxy::addConnectionDiedListener(ConnectionDiedListener* listener) {
    if (listener) diedListeners_.push_back(listener);
}

void ServiceRouter_Proxy::removeConnectionDiedListener(ConnectionDiedListener* listener) {
    auto it = std::find(diedListeners_.begin(), diedListeners_.end(), listener);
    // One registration goes per call, so a listener added twice stays registered once. An unknown
    // one is ignored.
    if (it != diedListeners_.end()) diedListeners_.erase(it);
}

void ServiceRouter_Proxy::notifyConnectionDied(STPSpecClass* endpoint) {
    // A listener may add or remove listeners while it is told.
    const std::vector<ConnectionDiedListener*> listeners = diedListeners_;
    std::vector<ConnectionDiedListener*> done;
    for (ConnectionDiedListener* l : listeners) {
        // A listener removed by an earlier one may already be deleted. Only its pointer value is
        // compared here, so it is skipped without being touched.
        if (std::find(diedListeners_.begin(), diedListeners_.end(), l) == diedListeners_.end()) continue;
        l->connectionDied(endpoint);
        // Listeners hear of the end of other endpoints too; their own endpoint matters only for
        // the automatic removal. Removal waits until all have been told.
        if (l->getEndpoint() == endpoint && l->removeWhenDied()) done.push_back(l);
    }
    for (ConnectionDiedListener* l : done) removeConnectionDiedListener(l);
}

void ServiceRouter_Proxy::deleteRecord(ServiceConnection* record) {
    // The endpoint may outlive its record through other references, so it must not keep a log that
    // belongs to the proxy. This has to come before the delete, which may drop the last reference.
    if (record->endpoint && isProxyLog(record->endpoint->getSendLog())) record->endpoint->setLog(nullptr);
    delete record;
}

void ServiceRouter_Proxy::deleteConnections() {
    // The negotiator goes first, so that its idle() cannot run again for the pending endpoints
    // ended below.
    delete negotiator_;
    negotiator_ = nullptr;
    abandonDirectAttempts();
    // Pending ones first: their connections end with the proxy, and the
    // endpoints, which may live on, know it.
    for (auto* list : {&pending_, &established_}) {
        std::vector<ServiceConnection*> records;
        // The member list is emptied before the first record is deleted, so code reached from a
        // release finds no half-deleted records in it.
        records.swap(*list);
        for (ServiceConnection* r : records) {
            // Endpoints are only marked down: no drop message is sent and the died listeners are
            // not called.
            if (r->endpoint) r->endpoint->markConnectionDown();
            deleteRecord(r);
        }
    }
    // Unclaimed replies are simply deleted, without the drop and the number release that
    // abandonReply would send.
    for (ConnectionReply* r : replies_) delete r;
    replies_.clear();
    for (NameValueResolver* r : resolvers_) delete r;
    resolvers_.clear();
}

