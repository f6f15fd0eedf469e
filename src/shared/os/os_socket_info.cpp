#include "shared/os/os_socket_info.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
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

// Fails with errno kept, after noting the call.
int fail_closing(const char* call, int fd) {
    const int saved = errno;
    os_note_failure(call);
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
}

// The v6-only listeners on port among one answer of the socket
// diagnostics: 1 when the dump has ended, 0 when more answers follow, -1
// (errno set) when the kernel refused.
int take_v6only(const uint8_t* data, size_t size, uint16_t port, std::vector<uint64_t>* inodes) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
        if (h->nlmsg_type == NLMSG_DONE) return 1;
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EPROTO;
            return -1;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != kListenState || ntohs(m->id.idiag_sport) != port) continue;
        auto attributes = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
        for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
            if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1 &&
                *static_cast<const uint8_t*>(RTA_DATA(a)) != 0) {
                inodes->push_back(m->idiag_inode);
            }
        }
    }
    return 0;
}

}  // namespace

int os_v6only_listener_inodes(uint16_t port, std::vector<uint64_t>* inodes) {
    inodes->clear();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return fail_closing("socket", -1);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << kListenState;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask)) return fail_closing("sendto", fd);
    // Every listener of the machine may come: as much as the tables.
    alignas(nlmsghdr) uint8_t buffer[32768];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EPROTO;
            return fail_closing("recv", fd);
        }
        total += static_cast<size_t>(n);
        const int ended = take_v6only(buffer, static_cast<size_t>(n), port, inodes);
        if (ended < 0) return fail_closing("sock_diag", fd);
        if (ended > 0) break;
        if (total > kMostTableBytes) {
            errno = EFBIG;
            return fail_closing("sock_diag", fd);
        }
    }
    ::close(fd);
    return 0;
}

int os_loopback_listener_uid_in(const char* const* tables, int count, uint16_t port, uint32_t* uid,
                                const std::vector<uint64_t>& v6only_inodes) {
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
            unsigned long long inode = 0;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(line.c_str(),
                            " %*u: %39[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u %*d %llu", local,
                            &localPort, &state, &lineUid, &inode) != 5) {
                continue;
            }
            if (state != kListenState || localPort != port || !takes_loopback(local)) continue;
            // An IPv6 socket with IPV6_V6ONLY set takes no IPv4 connection,
            // whatever address it is bound to.
            if (std::strlen(local) == 32 &&
                std::find(v6only_inodes.begin(), v6only_inodes.end(), inode) != v6only_inodes.end()) {
                continue;
            }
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
    // Without the diagnostics every IPv6 listener on any address counts as
    // taking 127.0.0.1 too: the check then errs on the side of refusing.
    std::vector<uint64_t> v6only;
    if (os_v6only_listener_inodes(port, &v6only) != 0) v6only.clear();
    return os_loopback_listener_uid_in(kTables, 2, port, uid, v6only);
}
