/*
 * Keeps a transport serviced both during a blocking wait and between waits. In a wait, waitStep
 * runs one round of transport work and retryOp decides whether to go on, asking the base class
 * first and then the transport's state. Outside a wait, the global loop queries a registered
 * listener, which passes the questions and events on to its transport.
 */
#include "shared/stp_transport/STPRetryHandler.h"

#include <algorithm>

#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_poll.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

constexpr int32_t kIdlePauseMs = 50;

}  // namespace

STPRetryHandler::STPRetryHandler(STPTransport* t) : RetryHandler(), transport(t) {}

STPRetryHandler::STPRetryHandler(STPTransport* t, int limitArgument) : RetryHandler(limitArgument), transport(t) {}

bool STPRetryHandler::retryOp() {
    if (!RetryHandler::retryOp()) return false;
    if (!transport || transport->isDisconnected()) {
        ut_log_string("retryOp", "bool STPRetryHandler::retryOp(): Transport dead");
        return false;
    }
    if (!transport->getStatus()->ok()) {
        ut_log_stringf("retryOp", "bool STPRetryHandler::retryOp(): Transport error: %s",
                       transport->getStatus()->message);
        return false;
    }
    return true;
}

void STPRetryHandler::waitStep() {
    if (!transport) {
        os_sleep_ms(kIdlePauseMs);
        return;
    }
    int32_t ms = STPTransport::kServiceWaitMs;
    // A step never sleeps past the time limit, so a short limit is kept.
    if (limit != -1) {
        // With a limit of 15000 and 12000 ms gone, the step waits at most 3000 ms. Once the limit
        // has passed, left is negative and the clamp makes it 0.
        const int32_t left = limit - ut_tick_diff(ut_tick_ms(), start_);
        ms = std::clamp(left, 0, ms);
    }
    transport->serviceOnce(ms, nullptr);
}

// The offset selects the millisecond form of the limit: 250 becomes 1000250. An ms of 0 would fall
// into the range counted in units of 15000 ms.
TimeoutSTPRetryHandler::TimeoutSTPRetryHandler(STPTransport* t, int32_t ms) : STPRetryHandler(t, ms + 1000000) {}

STPSocketListener::STPSocketListener(STPTransport* t) : transport(t) {
    transport->addRef();
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->addSocketListener(this);
}

STPSocketListener::~STPSocketListener() {
    // Unregistering comes before the release, since the loop's calls go straight to the transport
    // and need it alive.
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeSocketListener(this);
    transport->release();
}

bool STPSocketListener::hasSocket() { return !transport->isDisconnected() && !transport->isSharedMode(); }
ut_socket_t STPSocketListener::getSocket() { return transport->getSocket(); }
bool STPSocketListener::wantsRead() { return transport->wantsRead(); }
bool STPSocketListener::wantsWrite() { return transport->wantsWrite(); }
bool STPSocketListener::wantsHangUp() { return transport->wantsHangUp(); }
bool STPSocketListener::hasPendingWork() { return transport->hasPendingWork(); }
bool STPSocketListener::isClosed() { return transport->isDisconnected(); }
void STPSocketListener::handleRead() { transport->handleRead(nullptr); }
void STPSocketListener::handleWrite() { transport->handleWrite(nullptr); }
void STPSocketListener::doPendingWork() { transport->parsePackets(nullptr); }

void STPSocketListener::handleClosed() {
    // The transport reference stays held until the destructor, which asks for the removal again.
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeSocketListener(this);
}
