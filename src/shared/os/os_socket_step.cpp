/*
 * Wraps the IPv4 socket calls one to one, so that a poll loop decides when each step runs. A
 * server goes through open, bind, listen and accept; a client starts a connection, polls, then
 * asks for the result; datagrams need only an open socket. No state is kept between calls beyond
 * the descriptor itself and errno, which the caller reads after a -1.
 */
#include "shared/os/os_socket_step.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"

namespace {

sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

int failed(const char* call) {
    os_note_failure(call);
    return -1;
}

}  // namespace

int os_socket_open(bool stream) {
    int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    return fd < 0 ? failed("socket") : fd;
}

int os_socket_bind(int fd, uint32_t address, uint16_t port) {
    int type = 0;
    socklen_t length = sizeof type;
    // When the type cannot be read the option is skipped, and bind decides whether the descriptor
    // is usable.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed("setsockopt");
    }
    sockaddr_in sa = ipv4(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : failed("bind");
}

int os_socket_listen(int fd, int32_t backlog) {
    return ::listen(fd, backlog) == 0 ? 0 : failed("listen");
}

int os_socket_connect_start(int fd, uint32_t address, uint16_t port) {
    if (os_set_nonblocking(fd, true) != 0) return -1;
    sockaddr_in sa = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    // Interrupted, the connection goes on by itself, as after EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) return 1;
    return failed("connect");
}

// Reading SO_ERROR also clears it, so the reason of a failed connection is given once; keep errno
// from that answer.
int os_socket_connect_result(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failed("getsockopt");
    if (error == 0) {
        // Not writable yet: no error recorded, but no peer either.
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return 0;
        // ENOTCONN means the handshake has not ended, so the caller is told to go on polling.
        error = errno == ENOTCONN ? EINPROGRESS : errno;
    }
    errno = error;
    return failed("connect");
}

// Comes back without waiting only if the listener is already non-blocking, which nothing here
// sets.
int os_socket_accept_now(int fd) {
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return c;
        if (errno != EINTR) return failed("accept");
    }
}

// The sender is stored on success only, and both pointers must be valid. An answer of 0 is an
// empty datagram, not an end of stream.
int64_t os_datagram_receive(int fd, void* data, size_t size, uint32_t* address, uint16_t* port) {
    for (;;) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        ssize_t n = ::recvfrom(fd, data, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
        if (n >= 0) {
            *address = ntohl(sa.sin_addr.s_addr);
            *port = ntohs(sa.sin_port);
            return n;
        }
        if (errno != EINTR) return failed("recvfrom");
    }
}

int64_t os_datagram_send(int fd, const void* data, size_t size, uint32_t address, uint16_t port) {
    sockaddr_in sa = ipv4(address, port);
    for (;;) {
        ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return n;
        if (errno != EINTR) return failed("sendto");
    }
}
