/*
 * Keeps one process-wide copy of the port pointers; each accessor passes its pointer through a
 * shared check that prints the port's name and aborts on null, so callers get a reference and need
 * no test.
 */
#include "dbserv/dbcore/dbserv_ports.h"

#include <cstdio>
#include <cstdlib>

namespace {

dbserv_ports g_ports;

template <typename Port>
Port& installed(Port* port, const char* name) {
    // Not through the message hooks: those may ask the host-link port.
    if (!port) {
        std::fprintf(stderr, "The server's %s port is not installed.\n", name);
        std::abort();
    }
    return *port;
}

}  // namespace

void dbserv_install_ports(const dbserv_ports& ports) { g_ports = ports; }

dbserv_host_port& dbserv_host() { return installed(g_ports.host, "host-link"); }
dbserv_request_port& dbserv_requests() { return installed(g_ports.requests, "request"); }
dbserv_trace_port& dbserv_trace() { return installed(g_ports.trace, "trace"); }
