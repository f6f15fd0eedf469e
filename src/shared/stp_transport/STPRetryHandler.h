// The retry handlers of STP waits, and the event-loop adapter of a
// transport.
//
// An STPRetryHandler bounds a blocking STP wait and drives its transport
// while it waits: each wait step services the transport once, and the
// retry test gives up as soon as the transport is gone or has failed, so a
// wait never outlasts its connection. It does not own its transport.
//
// STPSocketListener lets the global event loop service a transport when no
// blocking wait is in progress; it holds a reference on the transport and
// is deleted by its owner. Both are used on the event-loop thread only.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/RetryHandler.h"

class STPTransport;

class STPRetryHandler : public RetryHandler {
public:
    // No time limit.
    explicit STPRetryHandler(STPTransport* transport);
    // limit: -1 = 15000 ms; 1..1000000 = that many times 15000 ms; above
    // 1000000 = limit - 1000000 ms.
    STPRetryHandler(STPTransport* transport, int limit);

    bool retryOp() override;
    // One service of the transport (at most 10000 ms, and never past the
    // time limit); without a transport a pause of 50 ms.
    void waitStep() override;

    STPTransport* getTransport() const { return transport; }
    void setTransport(STPTransport* t) { transport = t; }

protected:
    STPTransport* transport;
};

// Gives up after exactly ms milliseconds (ms >= 1).
class TimeoutSTPRetryHandler : public STPRetryHandler {
public:
    TimeoutSTPRetryHandler(STPTransport* transport, int32_t ms);
};

class STPSocketListener : public SocketListener {
public:
    // Takes a reference and registers with the global event loop.
    explicit STPSocketListener(STPTransport* transport);
    // Unregisters and releases the transport.
    ~STPSocketListener() override;
    STPSocketListener(const STPSocketListener&) = delete;
    STPSocketListener& operator=(const STPSocketListener&) = delete;

    STPTransport* getTransport() const { return transport; }

    bool hasSocket() override;
    ut_socket_t getSocket() override;
    bool wantsRead() override;
    bool wantsWrite() override;
    bool wantsHangUp() override;
    bool hasPendingWork() override;
    bool isClosed() override;
    void handleRead() override;
    void handleWrite() override;
    void doPendingWork() override;
    // Stops being polled; the owner still deletes the listener.
    void handleClosed() override;

protected:
    STPTransport* transport;
};
