/*
 * Wraps IPv4 TCP sockets: listening, connecting, accepting, moving data and closing. os_tcp_listen
 * and os_tcp_connect do a whole setup in one call, while os_tcp_socket, os_tcp_bind,
 * os_tcp_listen_on and os_tcp_connect_to offer the steps singly. Single transfers restart after
 * EINTR, and the send_all and recv_all loops build on them to move an exact count. The local fail
 * records the call, closes a descriptor if given one, and keeps errno for the caller.
 */
#include "shared/os/os_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shared/os/os_io.h"
#include "shared/os/os_time.h"

namespace {

bool make_address(const char* address, uint16_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // Only dotted addresses pass; names need os_resolve_ipv4. inet_pton answers 0 for bad text
    // without setting errno, so EINVAL is set here.
    if (inet_pton(AF_INET, address ? address : "127.0.0.1", &out->sin_addr) != 1) {
        errno = EINVAL;
        os_note_failure("inet_pton");
        return false;
    }
    return true;
}

int fail(const char* call, int fd) {
    int saved = errno;
    os_note_failure(call);
    // Callers pass fd only when they created it themselves; for a descriptor owned by the outside
    // caller they pass -1, and it stays open.
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
}

// One retry loop for both directions. op takes a plain void*, so the senders cast const away;
// do_send only reads the data.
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
    // Must come before bind, which is where the option counts: it lets a restarted server take its
    // port while old connections linger in TIME_WAIT.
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

int os_tcp_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? fail("socket", -1) : fd;
}

int os_tcp_bind(int fd, const char* address, uint16_t port) {
    sockaddr_in sa{};
    if (address) {
        if (!make_address(address, port, &sa)) return -1;
    } else {
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", -1);
    return 0;
}

int os_tcp_listen_on(int fd, int32_t backlog) {
    if (::listen(fd, backlog) != 0) return fail("listen", -1);
    return 0;
}

// Reads errno, so call it straight after the failure, before anything else can change it.
bool os_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int os_resolve_ipv4(const char* host, uint32_t* address) {
    in_addr a{};
    // A dotted address is settled here without asking the resolver.
    if (::inet_pton(AF_INET, host, &a) == 1) {
        *address = a.s_addr;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    // Success with an empty list is turned into an error code, so found can be dereferenced below.
    if (rc == 0 && !found) rc = EAI_NONAME;
    if (rc != 0) {
        os_note_failure("getaddrinfo");
        return rc;
    }
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return 0;
}

const char* os_resolve_error_text(int code) { return ::gai_strerror(code); }

int os_tcp_connect_to(int fd, uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Already in network byte order, as os_resolve_ipv4 delivers it; only the port is converted.
    sa.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) return fail("connect", -1);
    // An interrupted connect goes on in the background: wait for its end
    // and take its result from SO_ERROR.
    pollfd p{fd, POLLOUT, 0};
    // Calling connect again would report EALREADY or EISCONN instead of the outcome. POLLOUT comes
    // up on success and on failure alike, so SO_ERROR has to decide.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return fail("poll", -1);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail("getsockopt", -1);
    if (err != 0) {
        errno = err;
        return fail("connect", -1);
    }
    return 0;
}

int os_tcp_connect(const char* host, uint16_t port) {
    uint32_t address = 0;
    if (os_resolve_ipv4(host ? host : "localhost", &address) != 0) {
        // The resolver's code is not an errno value, so one fixed errno stands for every lookup
        // failure.
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = os_tcp_socket();
    if (fd < 0) return -1;
    if (os_tcp_connect_to(fd, address, port) != 0) {
        int saved = errno;  // the failing step's call stays recorded
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int os_tcp_accept(int fd, int32_t timeout_ms) {
    if (timeout_ms >= 0) {
        // The time limit covers only this wait. A negative timeout goes straight to accept4, which
        // waits itself on a blocking socket.
        int ready = os_wait_readable(fd, timeout_ms);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return fail("accept", -1);
        }
    }
    for (;;) {
        // The listening socket's flags are not inherited on Linux, so close-on-exec is asked for
        // on each new connection.
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return c;
        if (errno != EINTR) return fail("accept", -1);
    }
}

int os_set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail("fcntl", -1);
    // Changes one bit of the flags just read; writing O_NONBLOCK alone would clear the other
    // status flags.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return fail("fcntl", -1);
    return 0;
}

int os_set_receive_timeout(int fd, int32_t timeout_ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. Zero or less leaves tv all zero, which the kernel takes
    // as no limit.
    if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail("setsockopt", -1);
    return 0;
}

int64_t os_send(int fd, const void* data, size_t size) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    return transfer("send", do_send, fd, const_cast<void*>(data), size, MSG_NOSIGNAL);
}

int64_t os_recv(int fd, void* data, size_t size) { return transfer("recv", do_recv, fd, data, size, 0); }

int64_t os_recv2(int fd, void* first, size_t first_size, void* second, size_t second_size) {
    // The kernel fills the parts in order: with sizes 4 and 100, an answer of 60 means 4 bytes in
    // first and 56 in second.
    iovec parts[2] = {{first, first_size}, {second, second_size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n >= 0) return n;
        if (errno != EINTR) {
            os_note_failure("recvmsg");
            return -1;
        }
    }
}

int64_t os_send_oob(int fd, const void* data, size_t size) {
    return transfer("send", do_send, fd, const_cast<void*>(data), size, MSG_NOSIGNAL | MSG_OOB);
}

int64_t os_recv_oob(int fd, void* data, size_t size) { return transfer("recv", do_recv, fd, data, size, MSG_OOB); }

int os_shutdown_send(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return fail("shutdown", -1);
    return 0;
}

int64_t os_socket_unacknowledged(int fd) {
    int queued = 0;
    // SIOCOUTQ counts bytes in the send queue, including those not sent yet; it reaches 0 once the
    // peer's TCP has acknowledged everything, which does not mean that its program has read it.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return fail("ioctl", -1);
    return queued;
}

int os_tcp_set_nodelay(int fd) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail("setsockopt", -1);
    return 0;
}

void os_tcp_close_reset(int fd) {
    struct linger now {};
    // Lingering with a time of zero makes close drop unsent data and send a reset.
    now.l_onoff = 1;
    now.l_linger = 0;
    // fail serves here only to record the call; the descriptor is closed either way.
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now) != 0) fail("setsockopt", -1);
    os_close(fd);
}

int64_t os_tcp_send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    // send may take only part: of 1000 bytes, 600 may go first and the next round offers the other
    // 400. After -1, the caller cannot tell how much was sent.
    while (done < size) {
        int64_t n = os_send(fd, p + done, size - done);
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(size);
}

int64_t os_tcp_recv_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = os_recv(fd, p + done, size - done);
        if (n < 0) return -1;
        // End of stream before the first byte is a clean end and gives 0; after it, the message is
        // cut short and becomes ECONNRESET. A size of 0 also answers 0, without touching the
        // socket.
        if (n == 0) {
            if (done == 0) return 0;
            errno = ECONNRESET;
            return fail("recv", -1);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(size);
}

int os_wait_readable(int fd, int32_t timeout_ms) {
    // A fixed deadline keeps repeated signals from stretching the wait: each retry polls only for
    // what is left. With a timeout of 0, poll still looks once.
    int64_t deadline = timeout_ms < 0 ? 0 : os_monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            int64_t left = deadline - os_monotonic_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, wait);
        // Errors and hang-ups also count as ready; the next receive or accept reports them.
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return fail("poll", -1);
    }
}

int os_tcp_shutdown(int fd) {
    // The descriptor stays open and its owner still has to close it, so its number cannot be
    // reused under a thread that is still waking up.
    if (::shutdown(fd, SHUT_RDWR) != 0) return fail("shutdown", -1);
    return 0;
}
