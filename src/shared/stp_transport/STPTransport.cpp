// STPTransport: life cycle, the registry of transports, making and
// dropping a connection, and the shared-buffer mode.
#include "shared/stp_transport/STPTransport.h"

#include <algorithm>
#include <map>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/stp_delivery_state.h"

namespace {

// Transports by id, for the poll function of shared-buffer links, with a
// one-entry cache; allocated with the first transport, freed with the last.
struct Registry {
    std::map<int32_t, STPTransport*> byId;
    int32_t nextId = 1;
    // Means nothing while cached is null. The destructor clears both together when the cached
    // transport goes, because a later lookup would otherwise return a dangling pointer.
    int32_t cachedId = 0;
    STPTransport* cached = nullptr;
};
Registry* g_registry = nullptr;
// The ids are never reused, even after the registry was freed.
int32_t g_lastId = 0;

// Repeated polls of one transport hit the cache and skip the map search. A failed lookup leaves
// the cache as it was.
STPTransport* find_registered(int32_t id) {
    if (!g_registry) return nullptr;
    if (g_registry->cached && g_registry->cachedId == id) return g_registry->cached;
    auto it = g_registry->byId.find(id);
    if (it == g_registry->byId.end()) return nullptr;
    g_registry->cachedId = id;
    g_registry->cached = it->second;
    return it->second;
}

// Goes by id instead of pointer, so a callback kept after its transport was deleted finds nothing
// and answers 0. An answer of 1 says only that the transport exists; a read failure shows in its
// own status.
int32_t poll_transport(int32_t id) {
    STPTransport* t = find_registered(id);
    if (!t) return 0;
    t->handleRead(nullptr);
    return 1;
}

uint8_t* alloc_storage(int32_t size) { return static_cast<uint8_t*>(gen_calloc_hook(1, static_cast<uint64_t>(size))); }

}  // namespace

// A size of zero or less selects kDefaultBufferSize. The size is also remembered as the one both
// buffers return to whenever the connection is reset.
STPTransport::STPTransport(int32_t initialBufferSize) {
    status_.clear();
    const int32_t size = initialBufferSize > 0 ? initialBufferSize : kDefaultBufferSize;
    writeInitialSize_ = size;
    readInitialSize_ = size;
    allocBuffers();
    if (!g_registry) g_registry = new Registry;
    id_ = ++g_lastId;
    g_registry->byId[id_] = this;
    stp_delivery().living.push_back(this);
}

// Runs only through release, which sets destroying_ first, so a Hold taken by anything called from
// here neither counts nor deletes a second time.
STPTransport::~STPTransport() {
    disconnect(nullptr);
    if (listening_ && ownsListenSocket_) {
        closeSocket(listenSocket_, true);
        listening_ = false;
        listenSocket_ = -1;
    }
    g_registry->byId.erase(id_);
    if (g_registry->cached == this) {
        g_registry->cached = nullptr;
        g_registry->cachedId = 0;
    }
    // The last transport takes the registry with it, and the next constructor makes a new one.
    // g_lastId lives outside it, so after ids 1 and 2 are gone the next transport is 3.
    if (g_registry->byId.empty()) {
        delete g_registry;
        g_registry = nullptr;
        stp_delivery_release_contexts();
    }
    // Needed even after the disconnect above, since resetConnection allocates fresh buffers for a
    // next connection.
    freeBuffers();
    for (auto* list : {&replies_, &unclaimed_, &delayed_}) {
        for (STPMessage* m : *list) delete m;
        list->clear();
    }
    delayedBytes_ = 0;
    auto& living = stp_delivery().living;
    living.erase(std::remove(living.begin(), living.end(), this), living.end());
}

void STPTransport::addRef() {
    if (!destroying_) ++refCount_;
}

// With a Hold active the count is 2: a handler's release takes it to 1, and the end of the Hold
// takes it to 0 and deletes.
void STPTransport::release() {
    if (destroying_) return;
    if (--refCount_ <= 0) {
        destroying_ = true;
        delete this;
    }
}

void STPTransport::setStatus(int32_t code, const char* text, STPStatus* out) {
    status_.set(code, text);
    status_.copyTo(out);
}

// A recorded loss is sticky: each operation that starts here reports it again until connect or
// bindFD clears lost_. Any other old failure is forgotten.
void STPTransport::beginOperation() {
    if (lost_.ok()) {
        status_.clear();
    } else {
        lost_.copyTo(&status_);
    }
}

void STPTransport::loseConnection(int32_t code, const char* text) {
    // Must come first: disconnect begins by overwriting status_, so a reason set before it would
    // be gone. lost_ is written last, from the finished status.
    disconnect(nullptr);
    status_.set(code, text);
    status_.copyTo(&lost_);
}

// ---- Buffers ----

void STPTransport::allocBuffers() {
    // Does not free earlier storage, so callers run freeBuffers first unless there is none yet, as
    // in the constructor.
    writeCapacity_ = writeInitialSize_;
    writeStorage_ = alloc_storage(writeCapacity_);
    writeOffset_ = writeLength_ = 0;
    readCapacity_ = readInitialSize_;
    readStorage_ = alloc_storage(readCapacity_);
    readOffset_ = readLength_ = 0;
    needMoreData_ = false;
}

void STPTransport::freeBuffers() {
    gen_free_hook(writeStorage_);
    gen_free_hook(readStorage_);
    writeStorage_ = nullptr;
    readStorage_ = nullptr;
    writeCapacity_ = readCapacity_ = 0;
}

// ---- Making a connection ----

bool STPTransport::connect(const char* host, int32_t port, STPStatus* status) {
    if (connected_) {
        setStatus(STP_ERR_MISUSE, "[connect]: Already connected", status);
        return false;
    }
    if (listening_) {
        setStatus(STP_ERR_MISUSE, "[connect]: Already listening as server", status);
        return false;
    }
    // Cleared before the attempt, so if it fails, later operations no longer report the loss of
    // the previous connection.
    lost_.clear();
    socket_ = connectToServer(host, port, &status_);
    if (socket_ >= 0) connected_ = true;
    finish(status);
    return connected_;
}

void STPTransport::listen(int32_t port, RetryHandler* handler, STPStatus* status, bool loopbackOnly) {
    if (connected_) {
        setStatus(STP_ERR_MISUSE, "[listen]: Already connected", status);
        return;
    }
    if (listening_) {
        setStatus(STP_ERR_MISUSE, "[listen]: Already listening as server", status);
        return;
    }
    stp_socket_t s = getListenSocket(port, loopbackOnly, &status_);
    if (s >= 0) {
        listenOnFD(s, true, handler, status);
        // Still listening here means the wait ended without a client, so the socket stays open for
        // a later tryAccept and the destructor has to close it. After an accept, listening_ is
        // false and the socket is already closed.
        if (listening_ && listenSocket_ == s) ownsListenSocket_ = true;
        return;
    }
    finish(status);
}

void STPTransport::startListenOnFD(stp_socket_t socket, STPStatus* status) {
    if (connected_) {
        setStatus(STP_ERR_MISUSE, "[startListenOnFD]: Already connected", status);
        return;
    }
    if (listening_) {
        setStatus(STP_ERR_MISUSE, "[startListenOnFD]: Already listening as server", status);
        return;
    }
    listening_ = true;
    listenSocket_ = socket;
    // A flag left from an earlier listening socket would make tryAccept accept on this one before
    // any client was signalled.
    acceptPending_ = false;
    setStatus(STP_OK, "", status);
}

bool STPTransport::tryAccept(bool closeListeningSocket, STPStatus* status) {
    if (connected_) {
        setStatus(STP_ERR_MISUSE, "[tryAccept]: Already connected", status);
        return false;
    }
    if (!listening_) {
        setStatus(STP_ERR_MISUSE, "[tryAccept]: Not listening as server", status);
        return false;
    }
    // No client yet is not an error: the answer is false with the status unchanged, which
    // listenOnFD takes as a reason to keep waiting.
    if (!acceptPending_) {
        finish(status);
        return false;
    }
    stp_socket_t client = acceptClient(listenSocket_, closeListeningSocket, &status_);
    acceptPending_ = false;
    // Has to precede bindFD, which refuses while listening_ is set. Listening ends even when the
    // accept failed.
    listening_ = false;
    // A listening socket that stays open belongs to whoever handed it in.
    if (closeListeningSocket) listenSocket_ = -1;
    bool accepted = false;
    if (client >= 0) {
        bindFD(client, &status_);
        accepted = status_.ok();
        if (!accepted) closeSocket(client, false);
    }
    finish(status);
    return accepted;
}

// Without a handler this waits until a client comes or a step fails; with one, retryOp also ends
// it. A timeout leaves listening_ set, so the wait can be resumed through tryAccept.
void STPTransport::listenOnFD(stp_socket_t socket, bool closeListeningSocket, RetryHandler* handler,
                              STPStatus* status) {
    startListenOnFD(socket, &status_);
    if (!status_.ok()) {
        finish(status);
        return;
    }
    Hold hold(this);
    if (handler) handler->start();
    bool accepted = false;
    for (;;) {
        waitStep(handler);
        if (status_.ok()) accepted = tryAccept(closeListeningSocket, &status_);
        if (accepted || !status_.ok()) break;
        if (handler && !handler->retryOp()) break;
    }
    if (handler) handler->end();
    if (!accepted && status_.ok()) status_.set(STP_ERR_TIMEOUT, "[listenOnFD]: timed out waiting for client");
    finish(status);
}

// On success the transport owns the socket and disconnect closes it. On refusal it stays with the
// caller, which is why tryAccept closes the client itself.
void STPTransport::bindFD(stp_socket_t socket, STPStatus* status) {
    if (connected_) {
        setStatus(STP_ERR_MISUSE, "[bindFD]: Already bound", status);
        return;
    }
    if (listening_) {
        setStatus(STP_ERR_MISUSE, "[bindFD]: Already listening", status);
        return;
    }
    socket_ = socket;
    connected_ = true;
    lost_.clear();
    setStatus(STP_OK, "", status);
}

void STPTransport::disconnect(STPStatus* status) {
    beginOperation();
    if (connected_) {
        // Must happen before resetConnection, which forgets the descriptor without closing it. A
        // shared link has no socket to close.
        if (!shared_ && socket_ >= 0) closeSocket(socket_, false);
        resetConnection();
    }
    finish(status);
}

void STPTransport::resetConnection() {
    // Freeing and allocating again drops queued and unparsed bytes and brings grown buffers back
    // to their initial size. awaited_ is left alone, since each awaitResponse still on the stack
    // removes its own serial.
    freeBuffers();
    allocBuffers();
    clearResponses();
    requested_.clear();
    serialCounter_ = 1;
    socket_ = -1;
    connected_ = false;
    shared_ = false;
    peerWriteOffset_ = peerWriteLength_ = peerWriteCapacity_ = nullptr;
    peerWriteStorage_ = nullptr;
    notify_ = nullptr;
}

stp_socket_t STPTransport::getSocket() const {
    if (connected_ && !shared_) return socket_;
    if (listening_) return listenSocket_;
    return -1;
}

bool STPTransport::wantsRead() const {
    if (shared_) return peerWriteLength_ && *peerWriteLength_ != 0;
    // A listening transport is not disconnected, so it wants reading too; a waiting client shows
    // up as readability of the listening socket.
    return !isDisconnected() && !receivingPaused();
}

// ---- Shared-buffer mode ----

void STPTransport::getWriteBuffer(int32_t** offset, int32_t** length, int32_t** capacity, uint8_t*** storage) {
    // Hands out the addresses of the fields, not their values, because the storage can be replaced
    // while the link is up. They are valid only as long as this transport lives.
    if (offset) *offset = &writeOffset_;
    if (length) *length = &writeLength_;
    if (capacity) *capacity = &writeCapacity_;
    if (storage) *storage = &writeStorage_;
}

bool STPTransport::attachSharedBuffers(STPTransport* transport, int32_t* peerOffset, int32_t* peerLength,
                                       int32_t* peerCapacity, uint8_t** peerStorage, STPNotifyFn notify,
                                       int32_t notifyArgument) {
    if (!transport) return false;
    // The link counts as connected with no socket: wantsWrite stays false, and wantsRead looks at
    // the peer's length through the pointer stored here.
    transport->shared_ = true;
    transport->connected_ = true;
    transport->peerWriteOffset_ = peerOffset;
    transport->peerWriteLength_ = peerLength;
    transport->peerWriteCapacity_ = peerCapacity;
    transport->peerWriteStorage_ = peerStorage;
    transport->notify_ = notify;
    transport->notifyArgument_ = notifyArgument;
    return true;
}

bool STPTransport::getPollCallback(STPPollFn* function, int32_t* id) const {
    if (find_registered(id_) != this) return false;
    if (function) *function = poll_transport;
    if (id) *id = id_;
    return true;
}

// Counts a transport under destruction too, since leaving the living list is the destructor's last
// step.
int32_t STPTransport::livingTransportCount() { return static_cast<int32_t>(stp_delivery().living.size()); }
