// Shared-library services: loading from the plug-in directory, the
// library's entry points, and the in-process transport pair.
#include "services/servicerouter_proxy/SharedObjectConnection.h"

#include <cstring>
#include <map>

#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_shlib.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPEndpointClass.h"
#include "shared/stp_transport/STPStatus.h"

namespace {

// Made on first use; never destroyed, so that a connection deleted late
// in the process's end still finds it.
std::map<int32_t, SharedObjectConnection*>& registry() {
    static auto* connections = new std::map<int32_t, SharedObjectConnection*>();
    return *connections;
}

// Incremented before use, so the first connection gets 1 and 0 can mean "no id yet", which the
// destructor relies on.
int32_t g_last_connection_id = 0;

const int32_t kTransportBufferSize = 0x8000;
// The endpoint's ids on the in-process link.
const int32_t kLocalId = 1;
const int32_t kRemoteId = 2;

// The length test has to come first: for "a" and ".so" it is 1 against 3, and s + n - t would
// point before the string.
bool ends_with(const char* s, const char* tail) {
    const size_t n = std::strlen(s), t = std::strlen(tail);
    return n >= t && std::strcmp(s + n - t, tail) == 0;
}

}  // namespace

char* sharedServiceDirectory() {
    const char* install = gen_getinstalldir(2);
    return install ? gen_path_join(install, "plugins") : nullptr;
}

// The name is judged before anything is built, and the reason goes to *why as a fixed text that
// must not be freed. On success the path is a new string and *why is null.
char* sharedServicePath(const char* name, const char** why) {
    const char* refused = nullptr;
    if (!name || !*name) {
        refused = "no library name";
    } else if (std::strchr(name, '/') || std::strchr(name, '\\')) {
        refused = "a library name must not name a directory";
    } else if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        refused = "a library name must not name a directory";
    }
    // The directory is fetched only for an accepted name, so the refusal branch below has no
    // string to release.
    char* dir = refused ? nullptr : sharedServiceDirectory();
    if (!refused && !dir) refused = "the installation directory is unknown";
    if (refused) {
        if (why) *why = refused;
        return nullptr;
    }
    std::string file = name;
    // "foo.dll" becomes "foo.so" and "foo" becomes "foo.so". Only the very end counts, and case
    // matters: "foo.so.1" becomes "foo.so.1.so".
    if (ends_with(name, ".dll")) {
        file.replace(file.size() - 4, 4, ".so");
    } else if (!ends_with(name, ".so")) {
        file += ".so";
    }
    char* path = gen_path_join(dir, file.c_str());
    gen_free(dir);
    if (why) *why = nullptr;
    return path;
}

// Both callbacks carry an id instead of a pointer, so a call that comes after the connection was
// deleted finds nothing here and does no harm.
SharedObjectConnection* SharedObjectConnection::find(int32_t connectionId) {
    auto it = registry().find(connectionId);
    return it == registry().end() ? nullptr : it->second;
}

int32_t SharedObjectConnection::driveConnection(int32_t connectionId) {
    SharedObjectConnection* connection = find(connectionId);
    STPTransport* transport = connection ? connection->transport_ : nullptr;
    // In shared mode "has something for us" is the peer's buffer holding
    // bytes; the reference keeps the transport while handlers run.
    if (transport && transport->wantsRead()) {
        transport->addRef();
        // A handler may delete the connection, so neither it nor its fields are used after this
        // call; only the transport, held by the added reference, is.
        transport->handleRead(nullptr);
        transport->release();
    }
    return 0;
}

void SharedObjectConnection::notifyLibrary(int32_t connectionId) {
    SharedObjectConnection* connection = find(connectionId);
    if (connection && connection->libraryPoll_) connection->libraryPoll_(connection->libraryPollId_);
}

SharedObjectConnection::~SharedObjectConnection() {
    if (connectionId_ != 0) {
        // Leaving the registry comes first, so that callbacks made during the library's shutdown
        // no longer reach this half-destroyed object.
        auto it = registry().find(connectionId_);
        if (it != registry().end() && it->second == this) registry().erase(it);
    }
    // The library is told before the transport is released, because it holds pointers to that
    // transport's write buffer.
    if (shutdownService_) shutdownService_(serviceHandle_);
    if (endpoint_) {
        // The endpoint is detached only if it still uses this transport; one it was given in the
        // meantime stays. The release matches the addRef in open.
        if (endpoint_->getTransport() == transport_) endpoint_->setTransport(nullptr, 0, 0, 0);
        endpoint_->release();
    }
    if (transport_) transport_->release();
}

// The steps build on each other: library, entry points, transport, buffer exchange, negotiation. A
// failure returns at once without undoing the earlier steps, since the destructor releases
// whatever was reached.
bool SharedObjectConnection::open(const char* libraryName, const char* serviceName, STPSpecClass* endpoint) {
    if (!endpoint) return false;
    endpoint->addRef();
    endpoint_ = endpoint;

    const char* why = nullptr;
    char* path = sharedServicePath(libraryName, &why);
    if (!path) {
        gen_error("Shared library service \"%s\" refused: %s.\n", libraryName ? libraryName : "", why);
        return false;
    }
    library_ = qmk_open_shared_library(path, nullptr);
    if (!library_) {
        gen_error("Unable to load shared library service %s: %s\n", path, qmk_get_shared_library_error());
        gen_free(path);
        return false;
    }
    // Holds the full path from here on, not the name passed in; this is also what the library
    // receives in initializeService.
    libraryName_ = path;
    gen_free(path);

    // Pairs each exported name with the member that receives its address and the message for its
    // absence. A new entry point has to be added here, or its member stays null.
    struct Entry {
        const char* name;
        void** slot;
        const char* error;
    };
    const Entry entries[] = {
        {"initializeService", reinterpret_cast<void**>(&initializeService_),
         "Failed to get pointer to initialize function.\n"},
        {"shutdownService", reinterpret_cast<void**>(&shutdownService_),
         "Failed to get pointer to shutdownService function.\n"},
        {"negotiate", reinterpret_cast<void**>(&negotiate_), "Failed to get pointer to negotiate function.\n"},
        {"driveIdle", reinterpret_cast<void**>(&driveIdle_), "Failed to get pointer to driveIdle function.\n"},
    };
    // All four must be present: the first one missing ends the open, even driveIdle, which is
    // looked up but not called.
    for (const Entry& e : entries) {
        *e.slot = qmk_get_shared_library_func_ptr(library_, e.name);
        if (!*e.slot) {
            gen_error("%s", e.error);
            return false;
        }
    }

    transport_ = new STPTransport(kTransportBufferSize);
    connectionId_ = ++g_last_connection_id;
    int32_t *offset = nullptr, *length = nullptr, *capacity = nullptr;
    uint8_t** storage = nullptr;
    // These are pointers to the transport's own bookkeeping and not copies, so the library sees
    // each later change to the buffer without being told the values.
    transport_->getWriteBuffer(&offset, &length, &capacity, &storage);
    STPPollFn poll = nullptr;
    int32_t pollId = 0;
    if (!transport_->getPollCallback(&poll, &pollId)) return false;

    int32_t *peerOffset = nullptr, *peerLength = nullptr, *peerCapacity = nullptr;
    uint8_t** peerStorage = nullptr;
    // The argument order differs from the transport's: here it is storage, length, capacity,
    // offset, while getWriteBuffer and attachSharedBuffers take offset, length, capacity, storage.
    // Three of them have the same type, so the compiler would not notice a mix-up.
    serviceHandle_ = initializeService_(serviceName, storage, length, capacity, offset, poll, pollId, &peerStorage,
                                        &peerLength, &peerCapacity, &peerOffset, &libraryPoll_, &libraryPollId_,
                                        driveConnection, connectionId_, libraryName_.c_str());
    // Registered only after the library's initialization, so a driver call made during it finds no
    // connection and does nothing. It happens before the handle is checked; on failure the
    // destructor takes the entry out again.
    registry()[connectionId_] = this;
    if (serviceHandle_ == -1) {
        gen_error("Unable to get handle to shared object transport.\n");
        return false;
    }
    // The library must have filled in all four pointers. Its poll function is not required here,
    // because notifyLibrary skips a null one.
    if (!peerOffset || !peerLength || !peerCapacity || !peerStorage ||
        !STPTransport::attachSharedBuffers(transport_, peerOffset, peerLength, peerCapacity, peerStorage,
                                           notifyLibrary, connectionId_)) {
        gen_error("Unable to initialize loopback pair.\n");
        return false;
    }
    // The endpoint needs its transport before the negotiation, whose messages already travel over
    // it.
    endpoint_->setTransport(transport_, kLocalId, kRemoteId, 0);

    STPStatus status;
    // Both sides share one thread, so the order matters: this side writes its part first,
    // negotiate_ then lets the library do its own, and only then does awaitTags look for the
    // answer. Waiting any earlier would be waiting for something the library had no chance to
    // write.
    endpoint_->sendNegotiate(false, nullptr, &status);
    if (!status.ok()) {
        gen_warning("failed to negotiate - %s\n", status.message);
        return false;
    }
    if (!negotiate_(serviceHandle_)) return false;
    // The same status object serves the second step, so it is cleared to keep that check about
    // awaitTags alone.
    status.clear();
    endpoint_->awaitTags(nullptr, &status);
    if (!status.ok()) {
        gen_warning("failed to negotiate - %s\n", status.message);
        return false;
    }
    return true;
}
