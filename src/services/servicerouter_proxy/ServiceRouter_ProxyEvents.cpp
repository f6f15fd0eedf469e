// The router's messages about service connections and about this plug-in
// as a process. Until this program accepts service connections, every
// connection request is refused, so that the asking plug-in is answered
// at once; the other messages change nothing.
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"

void ServiceRouter_Proxy::msg_ConnectionRequestedEvent(uint32_t, uint32_t, uint32_t serviceRN, uint32_t remoteRN,
                                                       ServiceRouterStringList, bool, uint32_t, const char*) {
    ConnectionAcceptedEvent(serviceRN, remoteRN, false, false, nullptr, nullptr);
}

void ServiceRouter_Proxy::msg_ConnectionDroppedEvent(uint32_t, uint32_t) {}
void ServiceRouter_Proxy::msg_ConnectionReplyEvent(const char*, uint32_t, bool, bool, bool, uint32_t, uint32_t,
                                                   uint32_t, const char*, uint32_t, const char*) {}
void ServiceRouter_Proxy::msg_PluginIdForServiceReplyEvent(uint32_t, const char*, uint32_t, bool) {}
void ServiceRouter_Proxy::msg_RNBlockReservedEvent(ServiceRouterU32Array) {}
void ServiceRouter_Proxy::msg_PluginConnectedEvent(uint32_t, uint32_t, const char*) {}
void ServiceRouter_Proxy::msg_ForwardedRequestValueOfNameOnPlugin(uint32_t, uint32_t, const char*) {}
void ServiceRouter_Proxy::msg_ValueOfNameOnPluginEvent(uint32_t, const char*, const char*) {}
void ServiceRouter_Proxy::msg_RequestLogDump(const char*, bool, const char*, const char*, uint64_t) {}
void ServiceRouter_Proxy::msg_StartPlugin(ServiceRouterStringList, uint32_t, const char*, ServiceRouterStringList) {}
void ServiceRouter_Proxy::msg_StartLogging(bool) {}
void ServiceRouter_Proxy::msg_ShutdownNowEvent(const char*) {}
