// TraceServ1_dbserver_Impl: this server's endpoint of the connection to the
// trace server, speaking the TraceServ1 protocol in the role "dbserver". It
// carries the protocol's tables into the STP endpoint base, whose
// negotiation fills the trace server's field ids and message ids, and
// declares one handler operation per received message, in the protocol's
// declaration order: the trace service implements the pure ones, the
// others (TraceSetIncrementalRetrieve, TraceAbortDownload) do nothing
// unless overridden. The receive dispatcher (handleBinaryMessage) and one
// send operation per sent message are generated from the protocol's table
// (TraceServ1_dispatch.cpp, TraceServ1_send.cpp).
//
// Handlers get the request fields, then one pointer per reply field to a
// slot holding its initial value (0, false, null, an empty record). What
// the dispatcher hands in or back is released after the reply: a handler
// that keeps a text or record copies it, and the opcode buffer of
// TraceGetOpcodes and the arrays of TraceVMGetRegisters must come from
// gen_calloc_hook (or gen_malloc), as the dispatcher frees them with
// gen_free_hook. TraceGetOpcodes' buffer holds at least `length` bytes; a
// handler that hands back none answers length 0.
//
// Reference counted like every STP endpoint: create with new, give up with
// release(). Main thread only.
#pragma once

#include <cstdint>

#include "protocols/TraceServ1_handlers.h"
#include "protocols/TraceServ1_tables.h"
#include "shared/stp_transport/STPEndpointClass.h"

class TraceServ1_dbserver_Impl : public STPSpecClass {
public:
    TraceServ1_dbserver_Impl();
    ~TraceServ1_dbserver_Impl() override;

    void connectionDown() override;
    // The endpoint ids a transport gets when attached with ids 0.
    int32_t defaultLocalId() override;
    int32_t defaultRemoteId() override;

    // Decodes one message from the trace server (id: its position in the
    // received table), logs it, calls its handler, and writes and logs the
    // reply fields into reply (null when none is wanted). An id outside the
    // table is logged and answered with an empty reply.
    void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override;

    // Send operations: the fields in signature order, a pointer per reply
    // field (set to 0 first, filled when the reply comes), the flag sync of
    // a one-way message (true: written before return, false: queued), then
    // the retry handler (null: the endpoint's) and the status (may be null),
    // which receives why a send was refused or failed. See
    // TraceServ1_handlers.h.
#define TRACESERV1_DECLARE_SEND(name, named) void send_##name named;
    TraceServ1_SENDERS(TRACESERV1_DECLARE_SEND)
#undef TRACESERV1_DECLARE_SEND

#define TRACESERV1_HANDLER_BODY_1 = 0;
#define TRACESERV1_HANDLER_BODY_0 \
    {}
#define TRACESERV1_DECLARE_HANDLER(name, pure, types, named) \
    virtual void msg_##name types TRACESERV1_HANDLER_BODY_##pure
        TraceServ1_HANDLERS(TRACESERV1_DECLARE_HANDLER)
#undef TRACESERV1_DECLARE_HANDLER
#undef TRACESERV1_HANDLER_BODY_0
#undef TRACESERV1_HANDLER_BODY_1
};
