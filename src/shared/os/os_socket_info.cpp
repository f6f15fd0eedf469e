#include "shared/os/os_socket_info.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shared/os/os_io.h"

namespace {

int address_of(int fd, bool peer, char* out, size_t out_size) {
    const char* call = peer ? "getpeername" : "getsockname";
    if (!out || out_size < INET_ADDRSTRLEN) {
        errno = EINVAL;
        os_note_failure(call);
        return -1;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc != 0 || sa.sin_family != AF_INET) {
        int saved = rc != 0 ? errno : EAFNOSUPPORT;
        os_note_failure(call);
        errno = saved;
        return -1;
    }
    ::inet_ntop(AF_INET, &sa.sin_addr, out, static_cast<socklen_t>(out_size));
    return 0;
}

}  // namespace

int os_socket_address(int fd, char* out, size_t out_size) { return address_of(fd, false, out, out_size); }

int os_socket_peer_address(int fd, char* out, size_t out_size) { return address_of(fd, true, out, out_size); }

bool os_errno_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
