// A bare byte relay, the floor of "one process in between" for the
// through-server benchmark: it listens on a free loopback port (printed as
// "listening on 127.0.0.1:PORT"), takes one connection, connects to
// 127.0.0.1:UPSTREAM and forwards whatever arrives on either side to the
// other, parsing nothing. It ends when either side closes, or when nobody
// connects within 10 s, so it cannot outlive the benchmark that started
// it.
//
// Three forms: by default one thread polls both sockets and forwards what
// the poll found; with --threads each direction has a thread of its own
// that blocks in its receive and sends on at once (no poll at all); with
// --splice each direction's thread moves the bytes through a pipe inside
// the kernel (splice), so that they never reach the relay's memory.
//
// Usage: bench-relay [--threads | --splice] UPSTREAM
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_thread.h"

namespace {

constexpr int32_t kAcceptMs = 10000;
constexpr size_t kBufferBytes = 256 * 1024;

int fail(const std::string& why);

// One direction of the threaded form: receive, send on, until either side
// ends; then both sockets are shut down so that the other direction's
// receive returns too.
struct Direction {
    int from;
    int to;
    bool failed = false;
};

void forward(void* raw) {
    auto* d = static_cast<Direction*>(raw);
    std::vector<uint8_t> buffer(kBufferBytes);
    for (;;) {
        const int64_t n = os_recv(d->from, buffer.data(), buffer.size());
        if (n <= 0) {
            d->failed = n < 0;
            break;
        }
        if (os_tcp_send_all(d->to, buffer.data(), static_cast<size_t>(n)) != n) {
            d->failed = true;
            break;
        }
    }
    os_tcp_shutdown(d->from);
    os_tcp_shutdown(d->to);
}

// The same through a pipe of its own: socket to pipe, pipe to socket,
// until the pipe is empty again.
void splice_forward(void* raw) {
    auto* d = static_cast<Direction*>(raw);
    int pipe[2] = {-1, -1};
    d->failed = os_pipe(pipe) != 0;
    while (!d->failed) {
        const int64_t n = os_splice(d->from, pipe[1], kBufferBytes);
        if (n <= 0) {
            d->failed = n < 0;
            break;
        }
        for (int64_t left = n; left > 0 && !d->failed;) {
            const int64_t moved = os_splice(pipe[0], d->to, static_cast<size_t>(left));
            if (moved <= 0) d->failed = true;
            left -= moved;
        }
    }
    for (int fd : pipe) {
        if (fd >= 0) os_close(fd);
    }
    os_tcp_shutdown(d->from);
    os_tcp_shutdown(d->to);
}

int relay_threads(int client, int server, void (*each)(void*)) {
    Direction up{client, server};
    Direction down{server, client};
    os_thread other = os_thread_create(each, &down);
    if (!other) return fail("cannot start a thread");
    each(&up);
    os_thread_join(other);
    return up.failed || down.failed ? 1 : 0;
}

int relay_poll(int client, int server) {
    // Both sockets block; a receive takes what is there (the poll said
    // something is), a send moves all of it on.
    std::vector<uint8_t> buffer(kBufferBytes);
    for (bool open = true; open;) {
        os_pollfd fds[2] = {{client, OS_POLL_IN, 0}, {server, OS_POLL_IN, 0}};
        if (os_poll(fds, 2, -1) < 0) return fail("poll failed");
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) continue;
            const int64_t n = os_recv(fds[i].fd, buffer.data(), buffer.size());
            const int to = fds[1 - i].fd;
            open = n > 0 && os_tcp_send_all(to, buffer.data(), static_cast<size_t>(n)) == n;
        }
    }
    return 0;
}

int fail(const std::string& why) {
    const std::string line = "bench-relay: " + why + "\n";
    os_write_all(2, line.data(), line.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string form = argc == 3 ? argv[1] : "";
    const bool threads = form == "--threads";
    const bool spliced = form == "--splice";
    const char* port = argc == 2 ? argv[1] : (threads || spliced ? argv[2] : "");
    char* end = nullptr;
    const unsigned long upstream = std::strtoul(port, &end, 10);
    if (*port == '\0' || *end != '\0' || upstream == 0 || upstream > 0xffff)
        return fail("usage: bench-relay [--threads | --splice] UPSTREAM");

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
    const int code = threads   ? relay_threads(client, server, forward)
                     : spliced ? relay_threads(client, server, splice_forward)
                               : relay_poll(client, server);
    os_close(client);
    os_close(server);
    return code;
}
