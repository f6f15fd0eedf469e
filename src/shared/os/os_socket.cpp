#include "shared/os/os_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/os/os_io.h"

namespace {

bool make_address(const char* address, uint16_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (!address || inet_pton(AF_INET, address, &out->sin_addr) != 1) {
        errno = EINVAL;
        os_note_failure("inet_pton");
        return false;
    }
    return true;
}

int fail(const char* call, int fd) {
    int saved = errno;
    os_note_failure(call);
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
}

int64_t transfer(const char* call, int64_t (*op)(int, void*, size_t, int), int fd, void* data,
                 size_t size, int flags) {
    for (;;) {
        int64_t n = op(fd, data, size, flags);
        if (n >= 0) return n;
        if (errno != EINTR) {
            os_note_failure(call);
            return -1;
        }
    }
}

int64_t do_send(int fd, void* data, size_t size, int flags) { return ::send(fd, data, size, flags); }
int64_t do_recv(int fd, void* data, size_t size, int flags) { return ::recv(fd, data, size, flags); }

}  // namespace

int os_tcp_listen(const char* address, uint16_t port, int32_t backlog) {
    sockaddr_in sa;
    if (!make_address(address, port, &sa)) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", -1);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", fd);
    if (::listen(fd, backlog) != 0) return fail("listen", fd);
    return fd;
}

int32_t os_socket_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname", -1);
    return ntohs(sa.sin_port);
}

int os_tcp_connect(const char* address, uint16_t port) {
    sockaddr_in sa;
    if (!make_address(address, port, &sa)) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", -1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (errno != EINTR) return fail("connect", fd);
    // An interrupted connect goes on in the background: wait for its end
    // and take its result from SO_ERROR.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return fail("poll", fd);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail("getsockopt", fd);
    if (err != 0) {
        errno = err;
        return fail("connect", fd);
    }
    return fd;
}

int os_tcp_accept(int fd) {
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return c;
        if (errno != EINTR) return fail("accept", -1);
    }
}

int os_set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail("fcntl", -1);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return fail("fcntl", -1);
    return 0;
}

int64_t os_send(int fd, const void* data, size_t size) {
    return transfer("send", do_send, fd, const_cast<void*>(data), size, MSG_NOSIGNAL);
}

int64_t os_recv(int fd, void* data, size_t size) { return transfer("recv", do_recv, fd, data, size, 0); }

int64_t os_send_oob(int fd, const void* data, size_t size) {
    return transfer("send", do_send, fd, const_cast<void*>(data), size, MSG_NOSIGNAL | MSG_OOB);
}

int64_t os_recv_oob(int fd, void* data, size_t size) { return transfer("recv", do_recv, fd, data, size, MSG_OOB); }

int os_shutdown_send(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return fail("shutdown", -1);
    return 0;
}
