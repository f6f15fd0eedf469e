// The socket operations of STPTransport: connecting, listening,
// accepting and closing, with the texts their failures report.
#include <cerrno>
#include <cstring>

#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

void report(STPStatus* status, int32_t code, const char* text) {
    if (status) status->set(code, text);
}

// Settings every connected STP socket gets: non-blocking, small packets
// sent at once. Close-on-exec is set when the socket is made.
void tune_connected(stp_socket_t fd) {
    os_set_nonblocking(fd, true);
    os_tcp_set_nodelay(fd);
}

bool valid_port(int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace

stp_socket_t STPTransport::connectToServer(const char* host, int32_t port, STPStatus* status) {
    report(status, STP_OK, "");
    if (!host) {
        report(status, STP_ERR_FAILURE, "[connectToServer]: Unable to resolve host");
        return -1;
    }
    stp_socket_t fd = valid_port(port) ? os_tcp_connect(host, static_cast<uint16_t>(port)) : -1;
    if (fd < 0) {
        const int err = valid_port(port) ? errno : EINVAL;
        if (valid_port(port) && std::strcmp(os_last_call(), "getaddrinfo") == 0) {
            report(status, STP_ERR_FAILURE, "[connectToServer]: Unable to resolve host");
            return -1;
        }
        const char* text = "[ConnectToServer]: connection failed";
        if (err == EADDRINUSE) text = "[ConnectToServer]: address in use";
        if (err == ECONNREFUSED) text = "[ConnectToServer]: connection refused";
        report(status, STP_ERR_FAILURE, text);
        return -1;
    }
    tune_connected(fd);
    return fd;
}

stp_socket_t STPTransport::getListenSocket(int32_t port, bool loopbackOnly, STPStatus* status) {
    report(status, STP_OK, "");
    if (!valid_port(port)) {
        report(status, STP_ERR_FAILURE, "[STPTransport::getListenSocket]: Could not bind to port.");
        return -1;
    }
    // An STP peer can read and write target memory: the whole network gets
    // to see the socket only when the caller says so.
    const char* address = loopbackOnly ? "127.0.0.1" : "0.0.0.0";
    stp_socket_t fd = os_tcp_listen(address, static_cast<uint16_t>(port), 5);
    if (fd < 0) {
        const char* call = os_last_call();
        const char* text = "[STPTransport::getListenSocket]: Could not create listen socket";
        if (call[0] == 'b') text = "[STPTransport::getListenSocket]: Could not bind to port.";
        if (call[0] == 'l') text = "[STPTransport::getListenSocket]: Could not listen on socket";
        report(status, STP_ERR_FAILURE, text);
        return -1;
    }
    // Non-blocking, so that an accept after a client gave up again cannot
    // hang the event loop.
    os_set_nonblocking(fd, true);
    os_tcp_set_nodelay(fd);
    return fd;
}

stp_socket_t STPTransport::getListenSocket(int32_t* port, bool loopbackOnly, STPStatus* status) {
    stp_socket_t fd = getListenSocket(0, loopbackOnly, status);
    if (fd < 0) return -1;
    int32_t bound = os_socket_port(fd);
    if (bound < 0) {
        closeSocket(fd, true);
        report(status, STP_ERR_FAILURE, "[STPTransport::getListenSocket] Failed to getsockname.");
        return -1;
    }
    if (port) *port = bound;
    return fd;
}

stp_socket_t STPTransport::acceptClient(stp_socket_t listening, bool closeListening, STPStatus* status) {
    report(status, STP_OK, "");
    stp_socket_t fd = os_tcp_accept(listening);
    if (closeListening) closeSocket(listening, true);
    if (fd < 0) {
        report(status, STP_ERR_FAILURE, "[acceptClient]: Could not accept");
        return -1;
    }
    tune_connected(fd);
    return fd;
}

void STPTransport::closeSocket(stp_socket_t socket, bool skipShutdown) {
    if (socket < 0) return;
    if (!skipShutdown && os_tcp_shutdown(socket) != 0) {
        const int err = errno;
        // The connection is gone already: nothing worth saying.
        const bool expected =
            err == EINVAL || err == ENETRESET || err == ECONNABORTED || err == ECONNRESET || err == ENOTCONN;
        if (!expected) gen_message_code(GEN_MSG_PLAIN, "shutdown of socket %d failed with error: %d\n", socket, err);
    }
    if (os_close(socket) != 0) {
        gen_message_code(GEN_MSG_PLAIN, "close of socket %d failed with error: %d\n", socket, errno);
    }
}
