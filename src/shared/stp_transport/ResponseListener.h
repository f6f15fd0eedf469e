// ResponseListener: how a transport hands received packets to an endpoint.
//
// An endpoint registers itself with STPTransport::addListener for the key
// (peer's id, own id, message type). The transport calls deliver for every
// packet with that key, on the event-loop thread, possibly from inside a
// nested wait. The message stays the transport's: a listener that wants
// to keep it past the call copies what it needs.
#pragma once

#include <cstdint>

class STPMessage;

class ResponseListener {
public:
    virtual ~ResponseListener() = default;
    // True: the listener took the message (handled it, or queued it on its
    // own). False: it cannot take it yet; the transport keeps it in its
    // delayed list and offers it again when the delivery rule lets it
    // through. exclusive is true when this listener is the only one for
    // the key and the packet is no awaited reply.
    virtual bool deliver(STPMessage* message, bool exclusive) = 0;
    // Whether the listener takes the message now. False leaves it in the
    // transport's delayed list, offered again once the listener takes it
    // (a listener that holds messages back for a while); meanwhile the
    // message is no pending work of the transport. A listener that starts
    // taking what it refused says so (STPTransport::deliveryConditionsChanged):
    // until then the transport does not ask again.
    virtual bool takesNow(const STPMessage* message) {
        (void)message;
        return true;
    }
    // The listener's name, for log lines.
    virtual const char* getName() { return ""; }
    // Whether the listener knows the message of that type and id.
    virtual bool knowsMessage(int32_t type, int32_t messageId) {
        (void)type;
        (void)messageId;
        return true;
    }
};
