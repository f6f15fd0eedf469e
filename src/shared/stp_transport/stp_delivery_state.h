// The process-wide delivery state of STP, shared by every transport of
// the event-loop thread: message depth, send-flush depth, exclusive waits,
// the stack of delivery contexts and the list of living transports.
// Private to the transport's own files.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/stp_transport/STPTransport.h"

struct STPDeliveryState {
    int32_t messageDepth = 0;
    int32_t sendFlushDepth = 0;
    int32_t exclusiveWaits = 0;
    // Innermost context last.
    std::vector<STPContext> stack;
    // Used while the stack is empty; its depth and flags stay 0.
    STPContext outermost{};
    uint16_t sequenceCounter = 0;
    std::vector<STPTransport*> living;
    // Grows whenever something that decides whether a held-back message
    // may be delivered changes: the depths, the contexts, a transport's
    // listeners or queued replies, a listener's own rule. A transport that
    // found none of its held-back messages deliverable need not look
    // again until it grows.
    uint64_t generation = 1;
};

STPDeliveryState& stp_delivery();
// Marks the delivery conditions as changed.
inline void stp_delivery_changed() { ++stp_delivery().generation; }
// Frees the context stack with its storage (the last transport is gone).
void stp_delivery_release_contexts();
