// The serving side of shared-library services: the table of handles and
// the listener that drives the loading side.
#include "services/servicerouter_proxy/SharedServiceTable.h"

#include <cassert>
#include <cstring>
#include <map>

#include "services/servicerouter_proxy/ServiceFactory.h"
#include "shared/stp_transport/STPEndpointClass.h"

namespace {

const int32_t kTransportBufferSize = 0x8000;
// The ids of the served endpoint: the loading side's are the other way
// round.
const int32_t kServiceId = 2;
const int32_t kCallerId = 1;

// A null poll is allowed: notify_caller then does nothing for that key. pollId is handed back to
// the function unchanged.
struct CallerPoll {
    STPPollFn poll;
    int32_t pollId;
};

// The loading sides' poll functions, by this side's transport id: the
// transport's notification carries only a number.
std::map<int32_t, CallerPoll>& caller_polls() {
    // The map is allocated once and never deleted, so a table destroyed during program exit can
    // still erase its keys from it.
    static auto* polls = new std::map<int32_t, CallerPoll>();
    return *polls;
}

// A key without an entry is ignored, so a notification that arrives after release() has erased the
// key never reaches the caller.
void notify_caller(int32_t key) {
    auto it = caller_polls().find(key);
    if (it != caller_polls().end() && it->second.poll) it->second.poll(it->second.pollId);
}

// The comparison is exact and case-sensitive, and the first registered factory wins when two share
// a name.
ServiceFactory* factory_named(const char* name) {
    for (ServiceFactory* f : ServiceFactory::globalFactories()) {
        if (std::strcmp(f->getName(), name) == 0) return f;
    }
    return nullptr;
}

}  // namespace

HostFuncListener::HostFuncListener(SharedServiceDriverFn driver, int32_t callerId, STPTransport* transport)
    : driver_(driver), callerId_(callerId), transport_(transport) {
    // The listener's own reference keeps the transport alive even when the endpoint lets go of it
    // first, which is the order release() uses.
    transport_->addRef();
    IdleNotifier::getGlobal()->addSocketListener(this);
}

HostFuncListener::~HostFuncListener() {
    // The global loop may already be gone when the listener is destroyed; then there is nothing to
    // unregister from.
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeSocketListener(this);
    transport_->release();
}

void HostFuncListener::handleRead() {
    // The driver may end the handle, and with it this listener.
    STPTransport* transport = transport_;
    // If the driver ends the handle, the endpoint and the listener both let go of the transport.
    // This reference keeps it valid for the lines below, and the local pointer is used because no
    // member may be touched once driver_ has returned.
    transport->addRef();
    if (driver_) driver_(callerId_);
    if (transport->wantsRead()) transport->handleRead(nullptr);
    transport->release();
}

SharedServiceTable::~SharedServiceTable() {
    // The entries move to a local map first, so entries_ is already empty while endpoints are torn
    // down. A call that comes back into the table then finds no handle and cannot release one
    // twice.
    std::map<int32_t, Entry> entries;
    entries.swap(entries_);
    for (const auto& [handle, entry] : entries) release(entry);
}

// The order matters. Erasing the key first stops notifications to the caller while the endpoint
// goes away, and the listener goes last because its reference holds the transport until the
// endpoint has been released. The entry must already be out of entries_.
void SharedServiceTable::release(const Entry& entry) {
    caller_polls().erase(entry.notifyKey);
    entry.endpoint->release();
    delete entry.listener;
}

int32_t SharedServiceTable::initialize(const char* serviceName, uint8_t** storage, int32_t* length,
                                       int32_t* capacity, int32_t* offset, STPPollFn poll, int32_t pollId,
                                       uint8_t*** outStorage, int32_t** outLength, int32_t** outCapacity,
                                       int32_t** outOffset, STPPollFn* outPoll, int32_t* outPollId,
                                       SharedServiceDriverFn driver, int32_t callerId) {
    if (ServiceFactory::globalFactories().empty()) return -1;
    if (!serviceName || !storage || !length || !capacity || !offset || !outStorage || !outLength || !outCapacity ||
        !outOffset || !outPoll || !outPollId) {
        return -1;
    }
    auto* transport = new STPTransport(kTransportBufferSize);
    const int32_t key = transport->getId();
    // The entry has to exist before attachSharedBuffers is given notify_caller and the key, or a
    // notification during the setup would find no function to call.
    caller_polls()[key] = CallerPoll{poll, pollId};
    STPSpecClass* endpoint = nullptr;
    if (STPTransport::attachSharedBuffers(transport, offset, length, capacity, storage, notify_caller, key)) {
        // The caller's out-pointers are filled before a factory has accepted the connection, so
        // their contents mean nothing when the answer is -1.
        transport->getWriteBuffer(outOffset, outLength, outCapacity, outStorage);
        ServiceFactory* factory = transport->getPollCallback(outPoll, outPollId) ? factory_named(serviceName) : nullptr;
        if (factory) endpoint = factory->createIfAllowed(transport, kServiceId, kCallerId);
    }
    // Every failure after the transport was made ends here: buffers not attached, no poll
    // callback, no factory of that name, or a factory that refused. The key and the creator's
    // reference are undone together.
    if (!endpoint) {
        caller_polls().erase(key);
        transport->release();
        return -1;
    }
    // The number is taken only after success, so failed calls leave no gap: the first handle is 1,
    // the next 2. A handle that was shut down is not given out again.
    const int32_t handle = ++count_;
    auto* listener = new HostFuncListener(driver, callerId, transport);
    // The table takes its reference before the factory's is dropped, so the endpoint's count goes
    // 1, 2, 1 and never touches 0.
    endpoint->addRef();
    entries_[handle] = Entry{endpoint, listener, driver, callerId, key};
    endpoint->release();   // the factory's
    transport->release();  // the creator's: the endpoint and the listener hold it
    assert(endpoint->getRefCount() == 1 && "conn->getNumRefs() == 1");
    // The transport's count was 3 with the creator, the endpoint and the listener; dropping the
    // creator's leaves 2.
    assert(transport->getRefCount() == 2 && "t->getRefCount() == 2");
    return handle;
}

bool SharedServiceTable::shutdown(int32_t handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return false;
    // The entry is copied because erase() invalidates the iterator, and it is erased before the
    // release so that a nested shutdown of the same handle answers false.
    const Entry entry = it->second;
    entries_.erase(it);
    release(entry);
    return true;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it beyond the handle's
// end must take its own.
STPSpecClass* SharedServiceTable::getEndpoint(int32_t handle) const {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.endpoint;
}

STPTransport* SharedServiceTable::getTransport(int32_t handle) const {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.listener->getTransport();
}

int32_t SharedServiceTable::drive(int32_t handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return -1;
    // Reading may run code that ends this handle, so the entry is copied and the transport
    // referenced first. After handleRead only the copy's driver and callerId are used, not its
    // listener or endpoint.
    const Entry entry = it->second;
    STPTransport* transport = entry.listener->getTransport();
    transport->addRef();
    // In shared mode what waits for this side is the caller's buffer
    // holding bytes.
    if (transport->wantsRead()) transport->handleRead(nullptr);
    // Asked after the read, so that replies written while reading count as well.
    const bool unread = transport->hasPendingOutput();
    transport->release();
    return unread && entry.driver ? entry.driver(entry.callerId) : 0;
}
