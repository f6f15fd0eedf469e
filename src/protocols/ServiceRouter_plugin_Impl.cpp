/*
 * Describes the ServiceRouter protocol to the endpoint base through one constant, set in the
 * constructor, and supplies default endpoint ids, 1 local and 2 remote.
 */
#include "protocols/ServiceRouter_plugin_Impl.h"

namespace {

// Bit 0 clear: this end takes no message outside its received table.
constexpr uint32_t kNegotiationFlags = 0;

// Each table is paired with its own count, which must stay together when entries change.
const STPSpecInterface kServiceRouterInterface = {
    ServiceRouter_INTERFACE_NAME, ServiceRouter_ROLE,        ServiceRouter_BANNER,        kNegotiationFlags,
    ServiceRouter_fields,         ServiceRouter_FIELD_COUNT, ServiceRouter_receive_table, ServiceRouter_RECEIVE_COUNT,
    ServiceRouter_send_table,     ServiceRouter_SEND_COUNT,
};

}  // namespace

ServiceRouter_plugin_Impl::ServiceRouter_plugin_Impl() { setInterface(kServiceRouterInterface); }

ServiceRouter_plugin_Impl::~ServiceRouter_plugin_Impl() = default;

void ServiceRouter_plugin_Impl::connectionDown() {}

int32_t ServiceRouter_plugin_Impl::defaultLocalId() { return 1; }

int32_t ServiceRouter_plugin_Impl::defaultRemoteId() { return 2; }

// Both arguments are ignored, so callers may pass null for either.
int writeTraceDump(const char* reason, const char* traceFileName) {
    (void)reason;
    (void)traceFileName;
    return 0;
}
