// ServiceRouter_plugin_Impl: this program's endpoint of the connection to
// the service router, speaking the ServiceRouter protocol in the role
// "plugin". It carries the protocol's tables into the STP endpoint base,
// whose negotiation fills the router's field ids and message ids, and
// declares one pure handler operation per received message, in the
// protocol's declaration order; the service router proxy derives from it
// and implements them. The receive dispatcher (handleBinaryMessage) and one
// send operation per sent message are generated from the protocol's table
// (ServiceRouter_dispatch.cpp, ServiceRouter_send.cpp).
//
// Every received message is one-way: a handler answers, if at all, by
// sending. Texts and lists handed to a handler belong to the dispatcher and
// are released when the handler returns; a handler that keeps one copies it.
//
// Reference counted like every STP endpoint: create with new, give up with
// release(). Main thread only.
#pragma once

#include <cstdint>

#include "protocols/ServiceRouter_handlers.h"
#include "protocols/ServiceRouter_tables.h"
#include "shared/stp_transport/STPEndpointClass.h"

class ServiceRouter_plugin_Impl : public STPSpecClass {
public:
    ServiceRouter_plugin_Impl();
    ~ServiceRouter_plugin_Impl() override;

    void connectionDown() override;
    // The endpoint ids a transport gets when attached with ids 0.
    int32_t defaultLocalId() override;
    int32_t defaultRemoteId() override;

    // Decodes one message from the router (id: its position in the
    // received table), logs it and calls its handler; an id outside the
    // table is only logged.
    void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override;

    // Send operations: the fields in signature order, a pointer per reply
    // field (set to its initial value first, filled when the reply comes),
    // the flag sync of a one-way message (true: written before return,
    // false: queued), then the retry handler (null: the endpoint's) and the
    // status (may be null), which receives why a send was refused or failed.
    // Path fields (working_dir) go out in their absolute form. Arguments
    // stay the caller's; a reply's text or list becomes the caller's. See
    // ServiceRouter_handlers.h.
#define SERVICEROUTER_DECLARE_SEND(name, named) void send_##name named;
    ServiceRouter_SENDERS(SERVICEROUTER_DECLARE_SEND)
#undef SERVICEROUTER_DECLARE_SEND

    // Handlers: the message's fields in signature order (see
    // ServiceRouter_handlers.h).
#define SERVICEROUTER_DECLARE_HANDLER(name, pure, types, named) virtual void msg_##name types = 0;
        ServiceRouter_HANDLERS(SERVICEROUTER_DECLARE_HANDLER)
#undef SERVICEROUTER_DECLARE_HANDLER
};

// Puts a one-byte flag back to the value it had when the guard was made
// (nothing for a null address).
class FlagRestorer {
public:
    explicit FlagRestorer(uint8_t* flag) : flag_(flag), value_(flag ? *flag : 0) {}
    ~FlagRestorer() {
        if (flag_) *flag_ = value_;
    }
    FlagRestorer(const FlagRestorer&) = delete;
    FlagRestorer& operator=(const FlagRestorer&) = delete;

private:
    uint8_t* flag_;
    uint8_t value_;
};

// The trace-dump step of a log dump the router asks for: this program
// keeps no trace to dump, so it does nothing and answers 0.
int writeTraceDump(const char* reason, const char* traceFileName);
