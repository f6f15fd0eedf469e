/*
 * Connects a client through a short-lived listener; if a step fails, ok() sees a negative
 * descriptor.
 */
#include "support/loopback.h"

#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"

LoopbackPair::LoopbackPair() {
    int listener = os_tcp_listen("127.0.0.1", 0, 1);
    if (listener < 0) return;
    const int32_t port = os_socket_port(listener);
    // The kernel queues the finished connection on the listener, so one thread can connect before
    // it accepts.
    if (port > 0) client = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
    if (client >= 0) server = os_tcp_accept(listener);
    os_close(listener);
}

LoopbackPair::~LoopbackPair() {
    closeClient();
    closeServer();
}

void LoopbackPair::closeClient() {
    if (client >= 0) os_close(client);
    client = -1;
}

void LoopbackPair::closeServer() {
    if (server >= 0) os_close(server);
    server = -1;
}
