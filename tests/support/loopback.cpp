#include "support/loopback.h"

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"

LoopbackPair::LoopbackPair() {
    int listener = os_tcp_listen("127.0.0.1", 0, 1);
    if (listener < 0) return;
    const int32_t port = os_socket_port(listener);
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

bool send_all_bounded(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    for (int rounds = 0; done < size && rounds < 1000; ++rounds) {
        const int64_t n = os_send(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        os_pollfd p{fd, OS_POLL_OUT, 0};
        if (os_poll(&p, 1, 5000) <= 0) return false;
    }
    return done == size;
}
