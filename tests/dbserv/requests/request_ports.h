// The request layer behind the server core's request port, for a test:
// the host link and the trace service refuse unless the test gives its
// own, and for the object's lifetime the program loaders and the script
// commands run on the request layer's services, as in the program.
// Test thread only.
#pragma once

#include "dbserv/requests/dbreq_core_port.h"
#include "dbserv/requests/dbreq_services.h"
#include "refusing_ports.h"

class RequestPorts {
public:
    // The request layer (or the test's own requests) as the request port,
    // with the test's host link or a refusing one.
    void install(dbserv_host_port* host = nullptr, dbserv_request_port* own_requests = nullptr) {
        dbserv_install_ports({host ? host : &refusing_host_, own_requests ? own_requests : &requests,
                              &refusing_trace_});
    }

    dbreq_core_port requests;

private:
    RefusingHostPort refusing_host_;
    RefusingTracePort refusing_trace_;
    dbreq_installed_services services_;
};
