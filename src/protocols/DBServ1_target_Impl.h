// DBServ1_target_Impl: the endpoint of one front-end connection speaking
// the DBServ1 host protocol in the role "target". It carries the protocol's
// tables (received and sent messages, field dictionary) into the STP
// endpoint base, whose negotiation fills the peer's field ids and message
// ids, and declares one handler operation per received message, in the
// protocol's declaration order: the pure ones are implemented by the host
// link, the others answer with the reply as prepared when not overridden.
// The receive dispatcher (handleBinaryMessage) and one send operation per
// sent message are generated from the protocol's table
// (DBServ1_dispatch.cpp, DBServ1_send.cpp).
//
// Reference counted like every STP endpoint: create with new, give up with
// release(). Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_handlers.h"
#include "protocols/DBServ1_tables.h"
#include "shared/stp_transport/STPEndpointClass.h"

class DBServ1_target_Impl : public STPSpecClass {
public:
    DBServ1_target_Impl();
    ~DBServ1_target_Impl() override;

    void connectionDown() override;
    // The endpoint ids a transport gets when attached with ids 0.
    int32_t defaultLocalId() override;
    int32_t defaultRemoteId() override;

    // Decodes one message from the front end (id: its position in the
    // received table) into slots of its own frame, logs it, calls its
    // handler, and writes and logs the reply fields into reply (null when
    // none is wanted). Everything decoded or handed back is released here;
    // an id outside the table is logged and answered with an empty reply.
    void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override;

    // Send operations: the fields in signature order, a pointer per reply
    // field (set to its initial value first, filled when the reply comes),
    // the flag sync of a one-way message (true: written before return,
    // false: queued), then the retry handler (null: the endpoint's) and the
    // status (may be null), which receives why a send was refused or failed.
    // Arguments stay the caller's; what a reply record holds becomes the
    // caller's. See DBServ1_handlers.h.
#define DBSERV1_DECLARE_SEND(name, named) void send_##name named;
    DBServ1_SENDERS(DBSERV1_DECLARE_SEND)
#undef DBSERV1_DECLARE_SEND

    // Handlers: the request fields in signature order, then a pointer per
    // reply field (see DBServ1_handlers.h).
#define DBSERV1_HANDLER_BODY_1 = 0;
#define DBSERV1_HANDLER_BODY_0 {}
#define DBSERV1_DECLARE_HANDLER(name, pure, types, named) virtual void msg_##name types DBSERV1_HANDLER_BODY_##pure
    DBServ1_HANDLERS(DBSERV1_DECLARE_HANDLER)
#undef DBSERV1_DECLARE_HANDLER
#undef DBSERV1_HANDLER_BODY_0
#undef DBSERV1_HANDLER_BODY_1
};
