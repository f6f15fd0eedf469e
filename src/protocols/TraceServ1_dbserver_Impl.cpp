/*
 * Describes the TraceServ1 protocol to the endpoint base through one constant of names, field
 * dictionary and message tables, set in the constructor, and supplies default endpoint ids, 1
 * local and 2 remote; a lost connection needs no work at this level.
 */
#include "protocols/TraceServ1_dbserver_Impl.h"

namespace {

// Bit 0 clear: this end takes no message outside its received table.
constexpr uint32_t kNegotiationFlags = 0;

const STPSpecInterface kTraceServ1Interface = {
    TraceServ1_INTERFACE_NAME, TraceServ1_ROLE,        TraceServ1_BANNER,        kNegotiationFlags,
    TraceServ1_fields,         TraceServ1_FIELD_COUNT, TraceServ1_receive_table, TraceServ1_RECEIVE_COUNT,
    TraceServ1_send_table,     TraceServ1_SEND_COUNT,
};

}  // namespace

TraceServ1_dbserver_Impl::TraceServ1_dbserver_Impl() { setInterface(kTraceServ1Interface); }

TraceServ1_dbserver_Impl::~TraceServ1_dbserver_Impl() = default;

void TraceServ1_dbserver_Impl::connectionDown() {}

int32_t TraceServ1_dbserver_Impl::defaultLocalId() { return 1; }

int32_t TraceServ1_dbserver_Impl::defaultRemoteId() { return 2; }
