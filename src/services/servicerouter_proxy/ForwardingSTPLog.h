// ForwardingSTPLog: a protocol log whose lines go to the service router
// as LogMessageEvent, each prefixed with the time, this program's name and
// process id, and the interface and ids of the endpoint that logged it.
//
// It must never be the router link's own log: its output is itself a
// message on that link. A line logged while a forwarded line is being sent
// is dropped rather than sent from inside the send. Main thread only.
#pragma once

#include "shared/stp_transport/STPLog.h"

class ServiceRouter_Proxy;

class ForwardingSTPLog : public STPLog {
public:
    // proxy is not owned; it must outlive the log.
    explicit ForwardingSTPLog(ServiceRouter_Proxy* proxy) : proxy_(proxy) {}

protected:
    void startHook(const STPLogOriginator* originator) override;
    void write(const char* line) override;

private:
    ServiceRouter_Proxy* proxy_;
    bool sending_ = false;
};
