// STP transport against plain TCP over loopback, in the same run: request
// and reply round trips of a small payload, and streaming of 64 KiB
// messages. Both clients talk to the same raw-socket peer thread, which
// answers every packet that wants a reply with one of the same size, so
// the difference is the transport's own cost on the client side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        int64_t n = os_send(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        int64_t n = os_recv(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The far end: reads packets and answers those with flag 0x1 by a reply
// of the same length (in-reply-to = their serial). Blocking socket.
void peer_loop(int fd) {
    std::vector<uint8_t> packet(1 << 20);
    for (;;) {
        if (!recv_all(fd, packet.data(), 8)) break;
        const uint32_t header = load32(packet.data());
        const uint32_t body = load32(packet.data() + 4);
        const size_t total = (header + body + 3) & ~size_t{3};
        if (header < 32 || total > packet.size()) break;
        if (!recv_all(fd, packet.data() + 8, total - 8)) break;
        const uint32_t flags = header > 32 ? load32(packet.data() + 32) : 0;
        if (!(flags & STP_FLAG_REPLY_WANTED)) continue;
        const uint32_t serial = load32(packet.data() + 16);
        store32(packet.data() + 20, serial);
        store32(packet.data() + 24, static_cast<uint32_t>(STP_TYPE_REPLY));
        store32(packet.data() + 28, static_cast<uint32_t>(STP_MESSAGE_ID_NONE));
        store32(packet.data() + 32, 0);
        if (!send_all(fd, packet.data(), total)) break;
    }
}

// A loopback connection: client end for the benchmark, peer thread on the
// other end. Both ends have no-delay set.
struct Link {
    Link() {
        int listener = os_tcp_listen("127.0.0.1", 0, 1);
        const int32_t port = os_socket_port(listener);
        client = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
        server = os_tcp_accept(listener);
        os_close(listener);
        os_tcp_set_nodelay(client);
        os_tcp_set_nodelay(server);
        peer = std::thread(peer_loop, server);
    }
    ~Link() {
        if (client >= 0) os_close(client);
        peer.join();
        os_close(server);
    }
    int client = -1;
    int server = -1;
    std::thread peer;
};

// A packet of the given body size wanting (or not) a reply, as the raw
// client sends it.
std::vector<uint8_t> raw_request(size_t body, uint32_t flags) {
    std::vector<uint8_t> p(44 + body, 0);
    const uint32_t words[] = {44, static_cast<uint32_t>(body), 1, 2, 2, 0, STP_TYPE_BINARY, 5, flags, 0, 1};
    for (int i = 0; i < 11; ++i) store32(p.data() + 4 * i, words[i]);
    return p;
}

void BM_RawRoundTrip(benchmark::State& state) {
    Link link;
    std::vector<uint8_t> request = raw_request(static_cast<size_t>(state.range(0)), STP_FLAG_REPLY_WANTED);
    std::vector<uint8_t> reply(request.size());
    for (auto _ : state) {
        if (!send_all(link.client, request.data(), request.size()) ||
            !recv_all(link.client, reply.data(), reply.size())) {
            state.SkipWithError("raw link failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StpRoundTrip(benchmark::State& state) {
    Link link;
    os_set_nonblocking(link.client, true);
    STPTransport* transport = new STPTransport();
    transport->bindFD(link.client, nullptr);
    link.client = -1;
    const int32_t body = static_cast<int32_t>(state.range(0)) - 4;  // the zero word ends the body
    for (auto _ : state) {
        STPMessage* m = STPTransport::newMessage(1, 2, STP_TYPE_BINARY, 5, STP_FLAG_REPLY_WANTED);
        m->bytes.setWriteOffset(44 + body);
        const int32_t serial = transport->sendMessage(m, nullptr, nullptr);
        delete m;
        STPMessage* reply = transport->awaitResponse(serial, nullptr, nullptr, nullptr);
        if (!reply) {
            state.SkipWithError(transport->getStatus()->message);
            break;
        }
        delete reply;
    }
    state.SetItemsProcessed(state.iterations());
    transport->release();
}

void BM_RawStream(benchmark::State& state) {
    Link link;
    std::vector<uint8_t> packet = raw_request(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) {
        if (!send_all(link.client, packet.data(), packet.size())) {
            state.SkipWithError("raw link failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
}

void BM_StpStream(benchmark::State& state) {
    Link link;
    os_set_nonblocking(link.client, true);
    STPTransport* transport = new STPTransport();
    transport->bindFD(link.client, nullptr);
    link.client = -1;
    const int32_t body = static_cast<int32_t>(state.range(0)) - 4;
    for (auto _ : state) {
        STPMessage* m = STPTransport::newMessage(1, 2, STP_TYPE_BINARY, 5, STP_FLAG_NO_REPLY_AWAITED);
        m->bytes.setWriteOffset(44 + body);
        if (transport->sendMessage(m, nullptr, nullptr) == 0) state.SkipWithError(transport->getStatus()->message);
        delete m;
    }
    state.SetBytesProcessed(state.iterations() * (44 + static_cast<int64_t>(state.range(0))));
    transport->release();
}

BENCHMARK(BM_RawRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(BM_StpRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawStream)->Arg(65536)->UseRealTime();
BENCHMARK(BM_StpStream)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
