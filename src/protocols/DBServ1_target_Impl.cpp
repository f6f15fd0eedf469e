/*
 * Bundles the protocol's name, role, banner, field dictionary and message tables into one constant
 * that the constructor hands to the endpoint base, and supplies the default endpoint ids, 1 for
 * this end and 2 for the peer.
 */
#include "protocols/DBServ1_target_Impl.h"

namespace {

// Bit 0 clear: this end takes no message outside its received table.
constexpr uint32_t kNegotiationFlags = 0;

const STPSpecInterface kDBServ1Interface = {
    DBServ1_INTERFACE_NAME, DBServ1_ROLE,          DBServ1_BANNER,       kNegotiationFlags,  DBServ1_fields,
    DBServ1_FIELD_COUNT,    DBServ1_receive_table, DBServ1_RECEIVE_COUNT, DBServ1_send_table, DBServ1_SEND_COUNT,
};

}  // namespace

DBServ1_target_Impl::DBServ1_target_Impl() { setInterface(kDBServ1Interface); }

DBServ1_target_Impl::~DBServ1_target_Impl() = default;

void DBServ1_target_Impl::connectionDown() {}

int32_t DBServ1_target_Impl::defaultLocalId() { return 1; }

int32_t DBServ1_target_Impl::defaultRemoteId() { return 2; }
