// The proxy's built-in clients: ZEBLO (datagrams between a local UDP
// socket and the agent) and UsageScope (the agent's data stream to one
// local TCP connection, one tool at a time).
//
// Everything the agent sends is outside input: a ZEBLO message shorter
// than its wrapper, or whose payload length exceeds the message, is
// dropped before any length arithmetic, and the agent's datagrams go only
// to loopback addresses or to senders that wrote to the socket before.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qipc-target-proxy/qipc_target_proxy.h"
#include "shared/gen_memory.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_socket_step.h"

namespace {

// Bridges two kinds of local socket to channel messages. ZEBLO wraps each received datagram into
// one message and unwraps the agent's messages back into datagrams; UsageScope passes the agent's
// bytes through a buffer to one accepted connection and tells the agent with a one-byte state
// whether a tool is connected. Both are tables of entries, and their state lies in one block from
// qipc_builtin_clients_new. That block embeds sockets the entries register, so it has to outlive
// their registration.
constexpr uint32_t kZebloBuffer = 2048;
// The largest datagram that fits behind the wrapper: the last wrapper field ends at byte 28 (4
// bytes at 24), and 2048 - 28 = 2020.
constexpr uint32_t kZebloPayload = 2020;
constexpr uint32_t kAnnouncementBytes = 60;  // at most 59 characters
constexpr uint32_t kSeenSenders = 16;
constexpr uint32_t kDatagramsPerPass = 64;
constexpr uint32_t kUsageBuffer = 4096;
constexpr uint8_t kNoPendingState = 255;

enum : uint8_t { kDatagram = 0, kAnnouncement = 1, kReopen = 2 };

struct Sender {
    uint32_t address;
    uint16_t port;
};

struct Zeblo {
    uint8_t buffer[kZebloBuffer];
    qipc_client* client;
    qipc_socket socket;
    uint16_t port;
    Sender seen[kSeenSenders];
    uint32_t seen_count;
    uint32_t seen_next;
};

struct UsageScope {
    qipc_socket listener;
    qipc_accept_spec accept;
    // Null while no tool is connected. The socket is a heap block made by qipc_socket_accept and
    // freed by usage_connection_free.
    qipc_socket* connection;
    qipc_client* client;
    uint8_t out[kUsageBuffer];
    uint32_t fill;
    // The state byte the channel refused, or kNoPendingState when there is nothing to repeat.
    uint8_t pending;
};

uint32_t be32(const uint8_t* p) { return qipc_get_be32(p); }

void put_be32(uint8_t* p, uint32_t v) { qipc_put_be32(p, v); }

Zeblo* zeblo_of(qipc_client* client) { return static_cast<Zeblo*>(client->state); }
UsageScope* usage_of(qipc_client* client) { return static_cast<UsageScope*>(client->state); }

// Splits the wait into the two fields that select_timeout_us adds up again.
void set_timeout(qipc_client* client, int32_t microseconds) {
    client->timeout_seconds = microseconds / 1000000;
    client->timeout_microseconds = microseconds % 1000000;
}

// --- ZEBLO ---

void remember_sender(Zeblo* z, uint32_t address, uint16_t port) {
    // A known sender keeps its slot. A new one takes the next, so the 17th different sender
    // overwrites the first, which is then refused unless it is a loopback address or writes again.
    for (uint32_t i = 0; i < z->seen_count; ++i) {
        if (z->seen[i].address == address && z->seen[i].port == port) return;
    }
    z->seen[z->seen_next] = {address, port};
    z->seen_next = (z->seen_next + 1) % kSeenSenders;
    if (z->seen_count < kSeenSenders) ++z->seen_count;
}

bool may_send_to(const Zeblo* z, uint32_t address, uint16_t port) {
    if ((address >> 24) == 127) return true;
    for (uint32_t i = 0; i < z->seen_count; ++i) {
        if (z->seen[i].address == address && z->seen[i].port == port) return true;
    }
    return false;
}

// Takes at most 64 datagrams, so a busy socket cannot hold up the channel and the other sockets.
int zeblo_read(qipc_proxy_control* c, qipc_socket* s) {
    auto* z = static_cast<Zeblo*>(s->user);
    for (uint32_t i = 0; i < kDatagramsPerPass; ++i) {
        uint32_t address = 0;
        uint16_t port = 0;
        // Received straight behind the room for the wrapper, which qipc_zeblo_encode fills
        // afterwards, so both go out as one message without another copy.
        int64_t n = os_datagram_receive(s->handle, z->buffer + QIPC_ZEBLO_WRAPPER_BYTES, kZebloPayload, &address, &port);
        // Nothing waiting, or an error the socket reports once (such as an
        // earlier datagram's unreachable peer): the socket stays.
        if (n < 0) return 0;
        // Traffic shortens the preferred wait from 500 ms to 4 ms; zeblo_open_forwarding sets it
        // back.
        set_timeout(z->client, 4000);
        remember_sender(z, address, port);
        qipc_zeblo_encode({kDatagram, address, port, static_cast<uint32_t>(n)}, z->buffer);
        qipc_client_send(c, z->client, z->buffer, QIPC_ZEBLO_WRAPPER_BYTES + static_cast<uint32_t>(n));
    }
    return 0;
}

constexpr qipc_socket_funcs kZebloSocket = {zeblo_read, nullptr, nullptr, nullptr, nullptr};

int zeblo_attach(qipc_proxy_control* c, qipc_client* client) {
    Zeblo* z = zeblo_of(client);
    z->client = client;
    z->socket.handle = -1;
    z->socket.funcs = &kZebloSocket;
    z->socket.user = z;
    z->port = static_cast<uint16_t>(c->zeblo_port ? c->zeblo_port : QIPC_ZEBLO_DEFAULT_PORT);
    set_timeout(client, 500000);
    return 0;
}

// Opens the socket on first use. A later call, from a kReopen message or a restarted channel,
// keeps the open socket and its port and goes on to the announcement.
void zeblo_open_forwarding(qipc_proxy_control* c, Zeblo* z) {
    set_timeout(z->client, 500000);
    if (z->socket.handle < 0) {
        const qipc_socket_spec spec = {2, QIPC_SOCKET_DATAGRAM, 17, z->port, 0, 0};
        if (qipc_socket_open(c, &spec, &z->socket) != 0) {
            qipc_proxy_report_error(c, "Failed to open ZEBLO forwarding socket: errno=%d\n", errno);
            return;
        }
        int32_t bound = os_socket_port(z->socket.handle);
        c->zeblo_bound_port.store(bound > 0 ? static_cast<uint32_t>(bound) : z->port);
    }
    uint32_t port = c->zeblo_bound_port.load();
    char text[kAnnouncementBytes];
    int n = std::snprintf(text, sizeof text, "%s:%d", c->forward_host ? c->forward_host : "localhost",
                          static_cast<int>(port));
    // snprintf answers the length it wanted, not what it stored: a 70-character text counts as the
    // 59 characters kept, and a negative result as an empty text.
    uint32_t length = n < 0 ? 0 : (static_cast<uint32_t>(n) < sizeof text ? static_cast<uint32_t>(n) : sizeof text - 1);
    // A non-zero answer from the host suppresses the announcement to the agent.
    if ((c->flags & QIPC_DESC_FLAG_FORWARD_ZEBLO) && c->callbacks->forward_request &&
        c->callbacks->forward_request(c->host, port, text) != 0) {
        return;
    }
    uint8_t message[QIPC_ZEBLO_WRAPPER_BYTES + kAnnouncementBytes];
    qipc_zeblo_encode({kAnnouncement, 0, 0, length}, message);
    std::memcpy(message + QIPC_ZEBLO_WRAPPER_BYTES, text, length);
    qipc_client_send(c, z->client, message, QIPC_ZEBLO_WRAPPER_BYTES + length);
}

void zeblo_established(qipc_proxy_control* c, qipc_client* client) {
    if (!(c->flags & QIPC_DESC_FLAG_NO_ZEBLO)) zeblo_open_forwarding(c, zeblo_of(client));
}

void* zeblo_receive_buffer(qipc_proxy_control*, qipc_client* client, uint32_t size) {
    return size <= kZebloBuffer ? zeblo_of(client)->buffer : nullptr;
}

// Answers 0 even for a message it drops, because a non-zero result makes the main loop stop
// receiving for that pass.
int zeblo_message(qipc_proxy_control* c, qipc_client* client, const uint8_t* data, uint32_t length) {
    Zeblo* z = zeblo_of(client);
    qipc_zeblo_wrapper w;
    if (!qipc_zeblo_decode(data, length, &w)) return 0;
    if (w.type == kDatagram) {
        if (z->socket.handle >= 0 && may_send_to(z, w.address, w.port)) {
            os_datagram_send(z->socket.handle, data + QIPC_ZEBLO_WRAPPER_BYTES, w.length, w.address, w.port);
        }
    } else if (w.type == kReopen) {
        zeblo_open_forwarding(c, z);
    }
    return 0;
}

void zeblo_end_of_pass(qipc_proxy_control*, qipc_client*) {}

constexpr qipc_client_funcs kZebloFuncs = {zeblo_attach, zeblo_established, zeblo_receive_buffer, zeblo_message,
                                           zeblo_end_of_pass, nullptr, nullptr};

// --- UsageScope ---

void usage_send_state(qipc_proxy_control* c, UsageScope* u, uint8_t value) {
    // Bytes left for an earlier connection must not reach the next one, so a state change discards
    // them.
    u->fill = 0;
    u->pending = qipc_client_send(c, u->client, &value, 1) == QIPC_OK ? kNoPendingState : value;
}

// Sends what the connection takes; 0, or 1 on a send error.
int usage_flush(qipc_proxy_control* c, qipc_socket* s) {
    auto* u = static_cast<UsageScope*>(s->user);
    uint32_t done = 0;
    while (done < u->fill) {
        int64_t n = os_send(s->handle, u->out + done, u->fill - done);
        if (n < 0) {
            if (os_errno_would_block()) break;
            return 1;
        }
        done += static_cast<uint32_t>(n);
    }
    // The unsent rest moves to the front: with 1000 bytes filled and 600 taken, fill becomes 400.
    // The ranges may overlap, hence memmove.
    std::memmove(u->out, u->out + done, u->fill - done);
    u->fill -= done;
    // The dispatcher clears want_write before it calls this, so it must be set again while bytes
    // remain.
    if (u->fill > 0) qipc_socket_want_write(c, s, true);
    return 0;
}

// Runs while the socket is still registered. The listener stays switched off; the agent's next
// empty message lets another tool in.
void usage_connection_closed(qipc_proxy_control* c, qipc_socket* s) {
    auto* u = static_cast<UsageScope*>(s->user);
    usage_send_state(c, u, 0);
    u->connection = nullptr;
}

void usage_connection_free(qipc_proxy_control*, qipc_socket* s) { gen_free_hook(s); }

// No read entry: any input or end of stream from the tool closes it.
constexpr qipc_socket_funcs kConnectionFuncs = {nullptr, usage_flush, nullptr, usage_connection_closed,
                                                usage_connection_free};
constexpr qipc_socket_funcs kListenerFuncs = {qipc_socket_accept, nullptr, nullptr, nullptr, nullptr};

int usage_accept(qipc_proxy_control* c, qipc_socket* s, qipc_client** client) {
    auto* u = static_cast<UsageScope*>(s->user);
    *client = nullptr;
    u->connection = s;
    qipc_socket_want_read(c, &u->listener, false);  // one tool at a time
    usage_send_state(c, u, 1);
    return 0;
}

void usage_established(qipc_proxy_control* c, qipc_client* client) {
    UsageScope* u = usage_of(client);
    u->client = client;
    // A newly established channel starts without a listener; the agent asks for one with an empty
    // message.
    if (u->listener.handle >= 0) qipc_socket_close(c, &u->listener);
    c->usagescope_bound_port.store(0);
    // Closing the connection already sends state 0 through usage_connection_closed, so the byte is
    // sent directly only when there is no connection.
    if (u->connection) qipc_socket_close(c, u->connection);
    else usage_send_state(c, u, 0);
}

void* usage_receive_buffer(qipc_proxy_control*, qipc_client* client, uint32_t size) {
    UsageScope* u = usage_of(client);
    return size + u->fill <= kUsageBuffer ? u->out + u->fill : nullptr;
}

// An empty message asks to listen, or to accept again after a tool has left; a longer one is data
// for the connected tool.
int usage_message(qipc_proxy_control* c, qipc_client* client, const uint8_t* data, uint32_t length) {
    UsageScope* u = usage_of(client);
    u->client = client;
    if (length == 0) {
        if (u->listener.handle >= 0) {
            qipc_socket_want_read(c, &u->listener, true);
            return 0;
        }
        u->listener.funcs = &kListenerFuncs;
        u->listener.user = &u->accept;
        u->accept = {u, &kConnectionFuncs, usage_accept};
        const qipc_socket_spec spec = {2, QIPC_SOCKET_STREAM, 6, static_cast<uint16_t>(c->usagescope_port), 0, 0};
        if (qipc_socket_open(c, &spec, &u->listener) != 0) {
            qipc_proxy_print(c, "Failed to open UsageScope forwarding socket: errno=%d\n", errno);
            return 1;
        }
        int32_t bound = os_socket_port(u->listener.handle);
        c->usagescope_bound_port.store(bound > 0 ? static_cast<uint32_t>(bound) : 0);
        return 0;
    }
    // The subtraction cannot wrap, as fill stays within the buffer: with fill at 4000, 96 bytes
    // fit and 97 are refused.
    if (!u->connection || length > kUsageBuffer - u->fill) return 1;
    std::memcpy(u->out + u->fill, data, length);
    u->fill += length;
    if (usage_flush(c, u->connection) != 0) qipc_socket_close(c, u->connection);
    return 0;
}

void usage_resend_state(qipc_proxy_control* c, qipc_client* client) {
    UsageScope* u = usage_of(client);
    if (u->pending != kNoPendingState) usage_send_state(c, u, u->pending);
}

constexpr qipc_client_funcs kUsageFuncs = {nullptr, usage_established, usage_receive_buffer, usage_message,
                                           nullptr, nullptr, usage_resend_state};

}  // namespace

struct qipc_builtin_clients {
    qipc_client clients[2];
    Zeblo zeblo;
    UsageScope usage;
};

qipc_builtin_clients* qipc_builtin_clients_new() {
    auto* b = static_cast<qipc_builtin_clients*>(gen_calloc_hook(1, sizeof(qipc_builtin_clients)));
    if (!b) return nullptr;
    b->clients[0] = {QIPC_PROTOCOL_ZEBLO, &kZebloFuncs, 0, 500000, &b->zeblo};
    b->clients[1] = {QIPC_PROTOCOL_USAGESCOPE, &kUsageFuncs, 1, 0, &b->usage};
    // Zero is a valid handle, so the cleared block needs -1 here: qipc_socket_open refuses any
    // other value, and the clients take handles from 0 up as open.
    b->zeblo.socket.handle = -1;
    b->usage.listener.handle = -1;
    b->usage.pending = kNoPendingState;
    b->usage.client = &b->clients[1];
    return b;
}

void qipc_builtin_clients_free(qipc_builtin_clients* b) { gen_free_hook(b); }

qipc_client* qipc_builtin_client(qipc_builtin_clients* b, size_t index) {
    return b && index < 2 ? &b->clients[index] : nullptr;
}

bool qipc_zeblo_decode(const uint8_t* message, uint32_t length, qipc_zeblo_wrapper* out) {
    // Must come first: it keeps the reads inside the message and the subtraction below from
    // wrapping.
    if (!message || length < QIPC_ZEBLO_WRAPPER_BYTES) return false;
    out->type = message[0];
    out->address = be32(message + 8);
    out->port = static_cast<uint16_t>((message[12] << 8) | message[13]);
    out->length = be32(message + 24);
    // Bytes beyond the stated payload are tolerated. The output fields are already filled in when
    // this answers false.
    return out->length <= length - QIPC_ZEBLO_WRAPPER_BYTES;
}

// Fields are big-endian, so port 0x1234 is stored as 0x12, 0x34. Only the wrapper's bytes are
// touched; zeblo_read relies on that, as its payload already lies behind them.
void qipc_zeblo_encode(const qipc_zeblo_wrapper& w, uint8_t* out) {
    std::memset(out, 0, QIPC_ZEBLO_WRAPPER_BYTES);
    out[0] = w.type;
    put_be32(out + 8, w.address);
    out[12] = static_cast<uint8_t>(w.port >> 8);
    out[13] = static_cast<uint8_t>(w.port);
    put_be32(out + 24, w.length);
}
