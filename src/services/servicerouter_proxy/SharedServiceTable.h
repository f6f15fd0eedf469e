// SharedServiceTable: the serving side of shared-library services, for a
// build of this program's services as a library that another program
// loads (SharedObjectConnection is the loading side). Each handle is one
// connection: an in-process transport that reads the loading side's write
// buffer, and the endpoint that one of this program's globally registered
// factories made for it.
//
// The loading side hands over its write buffer, the function to call
// after writing into ours, and a driver function that makes it read what
// we wrote. HostFuncListener drives the loading side from every step of
// the global event loop and reads what it wrote: it has no descriptor, so
// while a handle exists the loop never sleeps.
//
// Nothing in this program creates a table. Main thread only.
#pragma once

#include <cstdint>
#include <map>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPTransport.h"

class STPSpecClass;

// The loading side's driver: makes it read, given its id.
using SharedServiceDriverFn = int32_t (*)(int32_t callerId);

// Drives the loading side of one handle from the global event loop, and
// reads what it wrote. Holds a reference on the transport.
class HostFuncListener : public SocketListener {
public:
    HostFuncListener(SharedServiceDriverFn driver, int32_t callerId, STPTransport* transport);
    ~HostFuncListener() override;
    HostFuncListener(const HostFuncListener&) = delete;
    HostFuncListener& operator=(const HostFuncListener&) = delete;

    STPTransport* getTransport() const { return transport_; }

    bool hasSocket() override { return false; }
    ut_socket_t getSocket() override { return -1; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    // Drives the loading side, then reads what it wrote.
    void handleRead() override;
    void handleWrite() override {}
    void doPendingWork() override {}
    void handleClosed() override {}

private:
    SharedServiceDriverFn driver_;
    int32_t callerId_;
    STPTransport* transport_;
};

class SharedServiceTable {
public:
    SharedServiceTable() = default;
    // Ends every handle.
    ~SharedServiceTable();
    SharedServiceTable(const SharedServiceTable&) = delete;
    SharedServiceTable& operator=(const SharedServiceTable&) = delete;

    // The serving side of initializeService: serves serviceName through the
    // globally registered factory of that name, reading the caller's write
    // buffer (storage, length, capacity, offset; poll(pollId) is called
    // after this side has written) and handing this side's through the
    // out-pointers. Answers the new handle (1, 2, ...), or -1 when there is
    // no such factory, it refuses, or a pointer is missing.
    int32_t initialize(const char* serviceName, uint8_t** storage, int32_t* length, int32_t* capacity,
                       int32_t* offset, STPPollFn poll, int32_t pollId, uint8_t*** outStorage, int32_t** outLength,
                       int32_t** outCapacity, int32_t** outOffset, STPPollFn* outPoll, int32_t* outPollId,
                       SharedServiceDriverFn driver, int32_t callerId);
    // Ends the handle's connection; false when there is no such handle.
    bool shutdown(int32_t handle);
    // The handle's endpoint and transport, or null for an unknown handle.
    STPSpecClass* getEndpoint(int32_t handle) const;
    STPTransport* getTransport(int32_t handle) const;
    // Reads what the caller wrote; then, when what this side wrote is still
    // unread, drives the caller and answers what its driver answered. 0
    // when the caller was not driven, -1 for an unknown handle.
    int32_t drive(int32_t handle);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        STPSpecClass* endpoint;
        HostFuncListener* listener;
        SharedServiceDriverFn driver;
        int32_t callerId;
        // This side's key for the caller's poll function.
        int32_t notifyKey;
    };
    static void release(const Entry& entry);

    int32_t count_ = 0;
    std::map<int32_t, Entry> entries_;
};
