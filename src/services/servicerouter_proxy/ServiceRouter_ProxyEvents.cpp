// The router's messages about this plug-in as a process; they change
// nothing yet.
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"

void ServiceRouter_Proxy::msg_PluginIdForServiceReplyEvent(uint32_t, const char*, uint32_t, bool) {}
void ServiceRouter_Proxy::msg_PluginConnectedEvent(uint32_t, uint32_t, const char*) {}
void ServiceRouter_Proxy::msg_RequestLogDump(const char*, bool, const char*, const char*, uint64_t) {}
void ServiceRouter_Proxy::msg_StartPlugin(ServiceRouterStringList, uint32_t, const char*, ServiceRouterStringList) {}
void ServiceRouter_Proxy::msg_StartLogging(bool) {}
void ServiceRouter_Proxy::msg_ShutdownNowEvent(const char*) {}
