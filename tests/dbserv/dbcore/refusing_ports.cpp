#include "refusing_ports.h"

namespace {

RefusingHostPort g_host;
RefusingRequestPort g_requests;
RefusingTracePort g_trace;

// Before the first test: core code that a test reaches without ports of
// its own finds the refusing ones.
const bool g_installed_at_start = (InstallRefusingPorts(), true);

}  // namespace

void InstallRefusingPorts() { dbserv_install_ports({&g_host, &g_requests, &g_trace}); }
