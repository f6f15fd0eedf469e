// SharedObjectConnection: the client side of a service that lives in a
// shared library instead of another program. The library is loaded into
// this process and the two sides talk STP through an in-process pair of
// transports: each side writes into its own transport's write buffer, the
// other side reads that buffer directly, and each tells the other through
// a callback when it has written.
//
// Libraries are loaded only from the installation's plug-in directory
// (sharedServiceDirectory) and only by a plain file name: the router names
// the library, and a name with a directory in it could load any code on
// the machine. A library stays loaded for the life of the process.
//
// The library exports, as C functions:
//   int32_t initializeService(const char* serviceName,
//       uint8_t** storage, int32_t* length, int32_t* capacity, int32_t* offset,
//       STPPollFn poll, int32_t pollId,
//       uint8_t*** outStorage, int32_t** outLength, int32_t** outCapacity, int32_t** outOffset,
//       STPPollFn* outPoll, int32_t* outPollId,
//       int32_t (*driver)(int32_t), int32_t connectionId, const char* libraryName);
//     answers a service handle, or -1. The first group is this side's write
//     buffer (which the library reads) and the function the library calls
//     with pollId after it has written; through the out-pointers the
//     library hands over its own write buffer and the function this side
//     calls after writing. driver(connectionId) makes this side read what
//     the library wrote.
//   bool negotiate(int32_t handle);       the library's side of negotiation
//   void shutdownService(int32_t handle); the connection goes
//   int32_t driveIdle(int32_t handle);    required; not called from here
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "shared/stp_transport/STPTransport.h"

class STPSpecClass;

// The directory shared-library services are loaded from: "plugins" below
// the installation directory (new string, gen_free), or null when the
// installation directory is unknown.
char* sharedServiceDirectory();
// The file a shared-library service of this name loads from: the plug-in
// directory joined to the name with ".so" (a name ending in ".so" is
// taken as it is, one ending in ".dll" has that replaced). Null, with
// *why set, when the name is refused: empty, holding '/', or "." or "..".
char* sharedServicePath(const char* name, const char** why);

class SharedObjectConnection {
public:
    using InitializeFn = int32_t (*)(const char*, uint8_t**, int32_t*, int32_t*, int32_t*, STPPollFn, int32_t,
                                     uint8_t***, int32_t**, int32_t**, int32_t**, STPPollFn*, int32_t*,
                                     int32_t (*)(int32_t), int32_t, const char*);
    using NegotiateFn = bool (*)(int32_t);
    using ShutdownFn = void (*)(int32_t);
    using DriveIdleFn = int32_t (*)(int32_t);

    SharedObjectConnection() = default;
    // Forgets the connection, tells the library (when it was reached) and
    // releases the endpoint and the transport.
    virtual ~SharedObjectConnection();
    SharedObjectConnection(const SharedObjectConnection&) = delete;
    SharedObjectConnection& operator=(const SharedObjectConnection&) = delete;

    // Loads the library, attaches the endpoint to the in-process transport
    // and negotiates. False (after a message) on any failure; the caller
    // then deletes the object.
    bool open(const char* libraryName, const char* serviceName, STPSpecClass* endpoint);

    int32_t getConnectionId() const { return connectionId_; }
    int32_t getServiceHandle() const { return serviceHandle_; }
    const std::string& getLibraryName() const { return libraryName_; }
    STPTransport* getTransport() const { return transport_; }

    // The callback the library calls to make this side read: 0 always.
    static int32_t driveConnection(int32_t connectionId);
    // The open connection with this id, or null.
    static SharedObjectConnection* find(int32_t connectionId);

private:
    // The transport's notification of the library after this side wrote.
    static void notifyLibrary(int32_t connectionId);

    STPTransport* transport_ = nullptr;
    STPSpecClass* endpoint_ = nullptr;
    std::string libraryName_;
    void* library_ = nullptr;
    int32_t serviceHandle_ = -1;
    int32_t connectionId_ = 0;
    InitializeFn initializeService_ = nullptr;
    NegotiateFn negotiate_ = nullptr;
    ShutdownFn shutdownService_ = nullptr;
    DriveIdleFn driveIdle_ = nullptr;
    // The library's notification function and its argument.
    STPPollFn libraryPoll_ = nullptr;
    int32_t libraryPollId_ = 0;
};
