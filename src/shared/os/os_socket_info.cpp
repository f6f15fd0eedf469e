#include "shared/os/os_socket_info.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

// The kernel's state number of a listening TCP socket.
const unsigned kListenState = 0x0A;
// The tables are read whole; a machine with more sockets than this is not
// worth the memory.
const size_t kMostTableBytes = 64u << 20;

// The file's text, or false with errno set.
bool read_table(const char* path, std::string* text) {
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > kMostTableBytes) {
            ::close(fd);
            errno = EFBIG;
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Whether the local address of a table line (hex digits as the kernel
// prints them) takes connections to 127.0.0.1: the address itself or any
// address, in IPv4 or IPv6 (mapped) form.
bool takes_loopback(const char* hex) {
    static const char* const kAddresses[] = {
        "0100007F",                          // 127.0.0.1
        "00000000",                          // 0.0.0.0
        "00000000000000000000000000000000",  // ::
        "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
        "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
    };
    for (const char* a : kAddresses) {
        if (strcasecmp(hex, a) == 0) return true;
    }
    return false;
}

}  // namespace

int os_loopback_listener_uid_in(const char* const* tables, int count, uint16_t port, uint32_t* uid) {
    bool found = false;
    uint32_t owner = 0;
    for (int t = 0; t < count; ++t) {
        std::string text;
        if (!read_table(tables[t], &text)) {
            // A machine without IPv6 has no IPv6 table.
            if (errno == ENOENT) continue;
            os_note_failure("open");
            return -1;
        }
        size_t at = text.find('\n');  // the heading
        while (at != std::string::npos && at < text.size()) {
            const size_t end = text.find('\n', at + 1);
            const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            at = end;
            char local[40] = "";
            unsigned localPort = 0, state = 0, lineUid = 0;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid
            if (std::sscanf(line.c_str(), " %*u: %39[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u",
                            local, &localPort, &state, &lineUid) != 4) {
                continue;
            }
            if (state != kListenState || localPort != port || !takes_loopback(local)) continue;
            if (found && lineUid != owner) {
                errno = EPERM;
                os_note_failure("listener");
                return -1;
            }
            found = true;
            owner = lineUid;
        }
    }
    if (!found) {
        errno = ENOENT;
        os_note_failure("listener");
        return -1;
    }
    if (uid) *uid = owner;
    return 0;
}

int os_loopback_listener_uid(uint16_t port, uint32_t* uid) {
    static const char* const kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    return os_loopback_listener_uid_in(kTables, 2, port, uid);
}
