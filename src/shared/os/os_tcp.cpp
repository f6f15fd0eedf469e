/*
 * Sets options on TCP descriptors, shuts them down, and turns host names and bound addresses into
 * dotted text. The functions share no state of their own; failures are noted by call name. The two
 * that write text refuse a buffer shorter than INET_ADDRSTRLEN before they do anything else.
 */
#include "shared/os/os_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "shared/os/os_io.h"

namespace {

// Switches on an option whose value is an int flag. errno is put back after the note, so that
// noting cannot change what the caller sees.
int set_int_option(int fd, int level, int name, const char* call) {
    int one = 1;
    if (::setsockopt(fd, level, name, &one, sizeof one) != 0) {
        int saved = errno;
        os_note_failure(call);
        errno = saved;
        return -1;
    }
    return 0;
}

}  // namespace

int os_tcp_set_nodelay(int fd) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, "setsockopt"); }

int os_set_reuseaddr(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt"); }

// The descriptor stays open and still has to be closed by its owner.
int os_shutdown_both(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) {
        int saved = errno;
        os_note_failure("shutdown");
        errno = saved;
        return -1;
    }
    return 0;
}

int os_resolve_ipv4(const char* host, char* out, size_t out_size) {
    if (!host || !out || out_size < INET_ADDRSTRLEN) {
        errno = EINVAL;
        os_note_failure("getaddrinfo");
        return -1;
    }
    in_addr dotted{};
    // An address already in dotted form needs no resolver, so it works without name service.
    if (::inet_pton(AF_INET, host, &dotted) == 1) {
        ::inet_ntop(AF_INET, &dotted, out, static_cast<socklen_t>(out_size));
        return 0;
    }
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc;
    do {
        rc = ::getaddrinfo(host, nullptr, &hints, &found);
    } while (rc == EAI_SYSTEM && errno == EINTR);
    if (rc != 0 || !found) {
        // getaddrinfo sets errno only with EAI_SYSTEM; its other codes, such as an unknown name,
        // all become ENOENT.
        if (rc != EAI_SYSTEM) errno = ENOENT;
        os_note_failure("getaddrinfo");
        return -1;
    }
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, out, static_cast<socklen_t>(out_size));
    ::freeaddrinfo(found);
    return 0;
}

int os_socket_address(int fd, char* out, size_t out_size) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (!out || out_size < INET_ADDRSTRLEN) {
        errno = EINVAL;
        os_note_failure("getsockname");
        return -1;
    }
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        int saved = errno;
        os_note_failure("getsockname");
        errno = saved;
        return -1;
    }
    ::inet_ntop(AF_INET, &sa.sin_addr, out, static_cast<socklen_t>(out_size));
    return 0;
}

bool os_errno_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
