#include "shared/os/os_socket_info.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shared/os/os_io.h"

int os_socket_address(int fd, char* out, size_t out_size) {
    if (!out || out_size < INET_ADDRSTRLEN) {
        errno = EINVAL;
        os_note_failure("getsockname");
        return -1;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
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
