#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_socket_step.h"
#include "shared/os/os_time.h"
#include "support/temp_dir.h"

// For an IPv6 listener, which the program itself never makes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits at most 5 s for fd to become writable.
void pollfd_wait_writable(int fd) {
    os_pollfd p{fd, OS_POLL_OUT, 0};
    ASSERT_EQ(os_poll(&p, 1, 5000), 1);
}

// A connected pair over loopback: a listener on a free port, a client and
// the accepted end.
struct Pair {
    int listener = -1, client = -1, server = -1;
    uint16_t port = 0;
    Pair() {
        listener = os_tcp_listen(nullptr, 0, 4);
        port = listener >= 0 ? static_cast<uint16_t>(os_socket_port(listener)) : 0;
        client = listener >= 0 ? os_tcp_connect("127.0.0.1", port) : -1;
        server = client >= 0 ? os_tcp_accept(listener, 5000) : -1;
    }
    ~Pair() {
        for (int fd : {listener, client, server}) {
            if (fd >= 0) os_close(fd);
        }
    }
};

TEST(OsSocketTest, LoopbackPairCarriesDataBothWays) {
    Pair p;
    ASSERT_GE(p.server, 0);
    EXPECT_NE(p.port, 0);
    EXPECT_EQ(os_tcp_set_nodelay(p.client), 0);
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    ASSERT_EQ(os_tcp_send_all(p.client, big.data(), big.size()), static_cast<int64_t>(big.size()));
    std::string got(big.size(), '\0');
    ASSERT_EQ(os_tcp_recv_all(p.server, got.data(), got.size()), static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, big);
    ASSERT_EQ(os_tcp_send_all(p.server, "ok", 2), 2);
    char back[2];
    ASSERT_EQ(os_tcp_recv_all(p.client, back, 2), 2);
    EXPECT_EQ(std::memcmp(back, "ok", 2), 0);
}

// One receive into two places fills the first before the second, takes
// no more than both hold, and reads the peer's close as 0.
TEST(OsSocketTest, OneReceiveFillsTwoPlacesInTurn) {
    Pair p;
    ASSERT_GE(p.server, 0);
    struct Row {
        int line;
        std::string sent;
        size_t first_size, second_size;
        std::string first, second;  // what each place holds after
    };
    const Row rows[] = {
        {__LINE__, "abcdefgh", 3, 10, "abc", "defgh....."},
        {__LINE__, "ab", 3, 10, "ab.", ".........."},
        {__LINE__, "abcdefgh", 3, 2, "abc", "de"},
        {__LINE__, "abcdefgh", 0, 4, "", "abcd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_EQ(os_tcp_send_all(p.client, row.sent.data(), row.sent.size()),
                  static_cast<int64_t>(row.sent.size()));
        ASSERT_EQ(os_wait_readable(p.server, 5000), 1);
        // The whole of a small send is there once it is readable.
        std::string first(row.first_size, '.'), second(row.second_size, '.');
        const int64_t got = os_recv2(p.server, first.data(), first.size(), second.data(), second.size());
        EXPECT_EQ(got, static_cast<int64_t>(std::min(row.sent.size(), row.first_size + row.second_size)));
        EXPECT_EQ(first, row.first);
        EXPECT_EQ(second, row.second);
        // What did not fit waits for the next receive.
        std::string rest(row.sent.size() - static_cast<size_t>(got), '\0');
        EXPECT_EQ(os_tcp_recv_all(p.server, rest.data(), rest.size()), static_cast<int64_t>(rest.size()));
        EXPECT_EQ(rest, row.sent.substr(static_cast<size_t>(got)));
    }
    ASSERT_EQ(os_tcp_shutdown(p.client), 0);
    char a[2], b[2];
    EXPECT_EQ(os_recv2(p.server, a, sizeof a, b, sizeof b), 0);
}

TEST(OsSocketTest, ClosesAndTimeOutsAreReportedAsSuch) {
    Pair p;
    ASSERT_GE(p.server, 0);
    // Nothing to read: the wait times out.
    int64_t before = os_monotonic_ms();
    EXPECT_EQ(os_wait_readable(p.server, 30), 0);
    EXPECT_GE(os_monotonic_ms() - before, 25);
    // No one connects: accept times out with ETIMEDOUT.
    EXPECT_EQ(os_tcp_accept(p.listener, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_STREQ(os_last_call(), "accept");
    // A close before the first byte reads as 0; part-way through as -1.
    ASSERT_EQ(os_tcp_send_all(p.client, "abc", 3), 3);
    ASSERT_EQ(os_tcp_shutdown(p.client), 0);
    char buf[8];
    EXPECT_EQ(os_tcp_recv_all(p.server, buf, 8), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(os_wait_readable(p.server, 1000), 1);
    EXPECT_EQ(os_tcp_recv_all(p.server, buf, 1), 0);
    // Sending to a peer that has gone is an error, not a signal.
    os_close(p.server);
    p.server = -1;
    int64_t rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = os_tcp_send_all(p.client, buf, sizeof buf);
    EXPECT_EQ(rc, -1);
}

TEST(OsSocketTest, BadAddressesAreRefused) {
    EXPECT_EQ(os_tcp_listen("not-an-address", 0, 4), -1);
    EXPECT_EQ(os_tcp_connect("", 1), -1);  // no name lookup leaves the machine
    // A port nobody listens on.
    int listener = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(listener, 0);
    auto port = static_cast<uint16_t>(os_socket_port(listener));
    os_close(listener);
    EXPECT_EQ(os_tcp_connect("127.0.0.1", port), -1);
    EXPECT_STREQ(os_last_call(), "connect");
}

}  // namespace

TEST(OsSocketTest, BindAndListenInStepsAndWouldBlock) {
    const int fd = os_tcp_socket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_tcp_bind(fd, "127.0.0.1", 0), 0);
    ASSERT_EQ(os_tcp_listen_on(fd, 1), 0);
    const int32_t port = os_socket_port(fd);
    ASSERT_GT(port, 0);
    const int client = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_GE(client, 0);
    const int server = os_tcp_accept(fd, 5000);
    ASSERT_GE(server, 0);
    // Nothing to read on a non-blocking socket: a failure that only says
    // "not now".
    ASSERT_EQ(os_set_nonblocking(server, true), 0);
    char byte;
    EXPECT_EQ(os_recv(server, &byte, 1), -1);
    EXPECT_TRUE(os_would_block());
    const int other = os_tcp_socket();
    EXPECT_EQ(os_tcp_bind(other, "not-an-address", 0), -1);
    EXPECT_FALSE(os_would_block());
    for (int f : {server, client, fd, other}) os_close(f);
}

namespace {

// Connections made without waiting: to a listener (made at once or under
// way, then made) and to a port nobody listens on (refused).
TEST(OsSocketTest, ConnectionsStartedWithoutWaiting) {
    const int listener = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(listener, 0);
    const auto port = static_cast<uint16_t>(os_socket_port(listener));
    const int fd = os_socket_open(true);
    ASSERT_GE(fd, 0);
    const int started = os_socket_connect_start(fd, 0x7f000001, port);
    ASSERT_GE(started, 0);
    if (started == 1) {
        pollfd_wait_writable(fd);
    }
    EXPECT_EQ(os_socket_connect_result(fd), 0);
    const int server = os_tcp_accept(listener, 5000);
    EXPECT_GE(server, 0);
    for (int f : {server, fd, listener}) {
        if (f >= 0) os_close(f);
    }

    const int closed = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(closed, 0);
    const auto gone = static_cast<uint16_t>(os_socket_port(closed));
    os_close(closed);
    const int refused = os_socket_open(true);
    const int how = os_socket_connect_start(refused, 0x7f000001, gone);
    if (how == 1) {
        pollfd_wait_writable(refused);
        EXPECT_EQ(os_socket_connect_result(refused), -1);
    } else {
        EXPECT_EQ(how, -1);
    }
    EXPECT_EQ(errno, ECONNREFUSED);
    os_close(refused);
}

// The owner of a loopback listener, from the kernel's tables and from
// tables written here (heading, then one line per socket).
TEST(OsSocketTest, OwnerOfALoopbackListener) {
    const int listener = os_tcp_listen("127.0.0.1", 0, 4);
    ASSERT_GE(listener, 0);
    const auto port = static_cast<uint16_t>(os_socket_port(listener));
    uint32_t uid = 12345;
    ASSERT_EQ(os_loopback_listener_uid(port, &uid), 0);
    EXPECT_EQ(uid, os_geteuid());
    os_close(listener);
    EXPECT_EQ(os_loopback_listener_uid(port, &uid), -1);
    EXPECT_EQ(errno, ENOENT);

    TempDir dir;
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                                "timeout inode\n";
    auto line = [](const std::string& local, const char* remote, const char* state, unsigned uid,
                   unsigned inode = 1234) {
        return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
               std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string tcp4 = dir.write(
        "tcp", heading + line("0100007F:1F90", "00000000:0000", "0A", 1000) +
                   // An established connection from that port: not a listener.
                   line("0100007F:1F90", "0100007F:A000", "01", 0) +
                   // Another machine's address only.
                   line("0500000A:1F92", "00000000:0000", "0A", 1000) + line("00000000:1F91", "00000000:0000", "0A", 0) +
                   line("0100007F:1F95", "00000000:0000", "0A", 1000) + "garbage line\n");
    const std::string tcp6 =
        dir.write("tcp6", heading + line("00000000000000000000000000000000:1F91", "00000000000000000000000000000000:0000",
                                         "0A", 1000) +
                              line("0000000000000000FFFF00000100007F:1F93", "00000000000000000000000000000000:0000",
                                   "0A", 77) +
                              // Another user's on every IPv6 address, v6-only (inode 4321) or not.
                              line("00000000000000000000000000000000:1F95", "00000000000000000000000000000000:0000",
                                   "0A", 77, 4321) +
                              line("00000000000000000000000000000000:1F96", "00000000000000000000000000000000:0000",
                                   "0A", 77, 4321));
    const std::string missing = dir.at("no-such-table");
    const char* tables[] = {tcp4.c_str(), tcp6.c_str(), missing.c_str()};
    const std::vector<uint64_t> none, v6only{4321};
    const struct {
        int line;
        uint16_t port;
        const std::vector<uint64_t>* v6only;
        int answer;
        uint32_t uid;
        int error;
    } rows[] = {
        {__LINE__, 0x1F90, &none, 0, 1000, 0},
        {__LINE__, 0x1F91, &none, -1, 0, EPERM},  // two users: any address in each table
        {__LINE__, 0x1F92, &none, -1, 0, ENOENT},
        {__LINE__, 0x1F93, &none, 0, 77, 0},
        {__LINE__, 0x1F94, &none, -1, 0, ENOENT},
        // A v6-only socket takes no connection to 127.0.0.1.
        {__LINE__, 0x1F95, &none, -1, 0, EPERM},
        {__LINE__, 0x1F95, &v6only, 0, 1000, 0},
        {__LINE__, 0x1F96, &v6only, -1, 0, ENOENT},
        {__LINE__, 0x1F96, &none, 0, 77, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uid = 12345;
        errno = 0;
        EXPECT_EQ(os_loopback_listener_uid_in(tables, 3, row.port, &uid, *row.v6only), row.answer);
        if (row.answer == 0) {
            EXPECT_EQ(uid, row.uid);
        } else {
            EXPECT_EQ(errno, row.error);
        }
    }
}

// A listener on every IPv6 address at a free port, v6-only or taking IPv4
// connections too; -1 when the machine has no IPv6.
int listen_on_every_ipv6_address(bool v6only, uint16_t* port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int only = v6only ? 1 : 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    socklen_t len = sizeof sa;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin6_port);
    return fd;
}

// The kernel's own view: a v6-only listener on every IPv6 address takes no
// connection to 127.0.0.1 and leaves that port to its IPv4 listener (or to
// nobody); one that is not v6-only takes it.
TEST(OsSocketTest, AV6OnlyListenerDoesNotTakeTheLoopbackPort) {
    // A v6-only listener on another port, which no answer names.
    uint16_t elsewhere = 0;
    const int other = listen_on_every_ipv6_address(true, &elsewhere);
    if (other < 0) GTEST_SKIP() << "no IPv6 here";
    for (bool v6only : {true, false}) {
        SCOPED_TRACE(v6only);
        uint16_t port = 0;
        const int listener = listen_on_every_ipv6_address(v6only, &port);
        if (listener < 0) GTEST_SKIP() << "no IPv6 here";
        std::vector<uint64_t> inodes;
        ASSERT_EQ(os_v6only_listener_inodes(port, &inodes), 0);
        EXPECT_EQ(inodes.size(), v6only ? 1u : 0u);
        uint32_t uid = 12345;
        errno = 0;
        EXPECT_EQ(os_loopback_listener_uid(port, &uid), v6only ? -1 : 0);
        if (v6only) {
            EXPECT_EQ(errno, ENOENT);
        } else {
            EXPECT_EQ(uid, os_geteuid());
        }
        os_close(listener);
    }
    os_close(other);
}

}  // namespace
