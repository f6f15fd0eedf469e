// A bare byte relay, the floor of "one process in between" for the
// through-server benchmark: it listens on a free loopback port (printed as
// "listening on 127.0.0.1:PORT"), takes one connection, connects to
// 127.0.0.1:UPSTREAM and forwards whatever arrives on either side to the
// other, parsing nothing. It ends when either side closes, or when nobody
// connects within 10 s, so it cannot outlive the benchmark that started
// it.
//
// Usage: bench-relay UPSTREAM
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"

namespace {

constexpr int32_t kAcceptMs = 10000;

int fail(const std::string& why) {
    const std::string line = "bench-relay: " + why + "\n";
    os_write_all(2, line.data(), line.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long upstream = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || upstream == 0 || upstream > 0xffff) return fail("usage: bench-relay UPSTREAM");

    const int listener = os_tcp_listen("127.0.0.1", 0, 1);
    if (listener < 0) return fail("cannot listen");
    const std::string line = "listening on 127.0.0.1:" + std::to_string(os_socket_port(listener)) + "\n";
    os_write_all(1, line.data(), line.size());
    const int client = os_tcp_accept(listener, kAcceptMs);
    os_close(listener);
    if (client < 0) return fail("nobody connected");
    const int server = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(upstream));
    if (server < 0) {
        os_close(client);
        return fail("cannot connect to port " + std::to_string(upstream));
    }
    os_tcp_set_nodelay(client);
    os_tcp_set_nodelay(server);

    // Both sockets block; a receive takes what is there (the poll said
    // something is), a send moves all of it on.
    std::vector<uint8_t> buffer(256 * 1024);
    int code = 0;
    for (bool open = true; open;) {
        os_pollfd fds[2] = {{client, OS_POLL_IN, 0}, {server, OS_POLL_IN, 0}};
        if (os_poll(fds, 2, -1) < 0) {
            code = fail("poll failed");
            break;
        }
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) continue;
            const int64_t n = os_recv(fds[i].fd, buffer.data(), buffer.size());
            const int to = fds[1 - i].fd;
            open = n > 0 && os_tcp_send_all(to, buffer.data(), static_cast<size_t>(n)) == n;
        }
    }
    os_close(client);
    os_close(server);
    return code;
}
