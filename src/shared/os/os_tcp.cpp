#include "shared/os/os_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/os/os_io.h"
#include "shared/os/os_time.h"

namespace {

int fail(const char* call) {
    os_note_failure(call);
    return -1;
}

int close_keeping_errno(int fd, const char* call) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(call);
}

int new_stream_socket() {
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail("socket");
    }
}

}  // namespace

int os_tcp_listen(const char* host, uint16_t port, uint16_t* bound_port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host ? host : "127.0.0.1", &addr.sin_addr) != 1) {
        errno = EINVAL;
        return fail("inet_pton");
    }
    int fd = new_stream_socket();
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close_keeping_errno(fd, "bind");
    if (::listen(fd, 8) != 0) return close_keeping_errno(fd, "listen");
    if (bound_port) {
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return close_keeping_errno(fd, "getsockname");
        *bound_port = ntohs(got.sin_port);
    }
    return fd;
}

int os_tcp_accept(int listener, int32_t timeout_ms) {
    int ready = os_wait_readable(listener, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return fail("accept");
    }
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail("accept");
    }
}

int os_tcp_connect(const char* host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!host) host = "localhost";
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
            errno = EHOSTUNREACH;
            return fail("getaddrinfo");
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    int fd = new_stream_socket();
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) return close_keeping_errno(fd, "connect");
        // An interrupted connect goes on in the background; wait for it.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR) return close_keeping_errno(fd, "poll");
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            errno = err;
            return close_keeping_errno(fd, "connect");
        }
    }
    return fd;
}

int os_tcp_set_nodelay(int fd) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail("setsockopt");
    return 0;
}

int64_t os_tcp_send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("send");
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(size);
}

int64_t os_tcp_recv(int fd, void* data, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return fail("recv");
    }
}

int64_t os_tcp_recv_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = os_tcp_recv(fd, p + done, size - done);
        if (n < 0) return -1;
        if (n == 0) {
            if (done == 0) return 0;
            errno = ECONNRESET;
            return fail("recv");
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(size);
}

int os_wait_readable(int fd, int32_t timeout_ms) {
    int64_t deadline = timeout_ms < 0 ? 0 : os_monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            int64_t left = deadline - os_monotonic_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return fail("poll");
    }
}

int os_tcp_shutdown(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) return fail("shutdown");
    return 0;
}
