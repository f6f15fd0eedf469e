// The probe run-mode proxy: one run of the link to the target agent of a
// debugged program.
//
// The proxy reads the agent's descriptor from target memory, opens the
// QIPC channel over the two windows it names, follows the handshake and
// serves the agent's protocols through clients: ZEBLO (datagrams between
// a local UDP socket and the agent) and UsageScope (the agent's data
// stream to one local TCP connection). Everything outside the proxy
// (target memory, the agent's interrupt, messages, the stop request) is
// reached through the host callbacks of the control block.
//
// One run happens on one thread (the host side's worker); nothing here is
// shared with other threads except through the host callbacks. Sockets
// bind 127.0.0.1 only. Everything the proxy keeps in target memory is
// big-endian; everything it reads there is outside input and is checked
// before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "probe/dynamic_array.h"
#include "probe/pb_value.h"
#include "probe/qipc_cache.h"
#include "probe/qipc_channel.h"

constexpr uint32_t QIPC_DESCRIPTOR_BYTES = 256;
constexpr uint32_t QIPC_DESCRIPTOR_INTERRUPT_BYTES = 127;
constexpr uint16_t QIPC_ZEBLO_DEFAULT_PORT = 2222;
constexpr uint16_t QIPC_USAGESCOPE_DEFAULT_PORT = 21484;
constexpr uint32_t QIPC_PROTOCOL_ZEBLO = 0x201;
constexpr uint32_t QIPC_PROTOCOL_USAGESCOPE = 0x202;
constexpr uint32_t QIPC_ZEBLO_WRAPPER_BYTES = 28;
constexpr uint32_t QIPC_PROXY_RECEIVE_BYTES = 16384;
constexpr uint32_t QIPC_PROXY_MAX_SOCKETS = 64;
constexpr uint32_t QIPC_PROXY_TRANSFER_BYTES = 0x3000;  // largest single target access

// Big-endian words in descriptors and messages.
inline uint32_t qipc_get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void qipc_put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Descriptor field offsets.
enum : uint32_t {
    QIPC_DESC_MAGIC = 0,
    QIPC_DESC_VERSION = 4,
    QIPC_DESC_READ_ADDRESS = 8,
    QIPC_DESC_WRITE_ADDRESS = 16,
    QIPC_DESC_READ_SIZE = 24,
    QIPC_DESC_WRITE_SIZE = 28,
    QIPC_DESC_INTERRUPT = 33,
    QIPC_DESC_FLAGS = 160,
    QIPC_DESC_CHECK = 252,
};

// Descriptor flags (version 2 and up).
enum : uint32_t {
    QIPC_DESC_FLAG_FORWARD_ZEBLO = 1,  // ask the host to forward the ZEBLO port
    QIPC_DESC_FLAG_NO_ZEBLO = 2,       // no ZEBLO forwarding when the channel comes up
};

enum qipc_proxy_state : uint32_t {
    QIPCTP_INIT = 1,
    QIPCTP_CONNECTING = 2,
    QIPCTP_RESET = 3,
    QIPCTP_ESTABLISHED = 4,
    QIPCTP_RUNNING = 5,
    QIPCTP_STOPPED = 6,
    QIPCTP_ERROR = 8,
    QIPCTP_ERROR_LOCAL = 9,
};

// Answers of qipc_read_target_descriptor.
enum : int32_t {
    QIPC_DESC_NEW = 1,
    QIPC_DESC_SAME = 0,
    QIPC_DESC_WAIT = 2,
    QIPC_DESC_READ_FAILED = -1,
    QIPC_DESC_NO_CHANNEL = -2,
};

// The host's entries; each takes the host context first and is called only
// when present. Texts are the callee's to copy.
struct qipc_host_callbacks {
    void (*error)(void* host, const char* text);
    void (*info)(void* host, const char* text);
    int (*check_stop)(void* host);  // 1 go on, 0 stop
    // address: one 64-bit element; buffer: 8-bit elements, count = bytes.
    int (*read)(void* host, const pb_value* address, pb_value* buffer);
    int (*write)(void* host, const pb_value* address, pb_value* buffer);
    int (*command)(void* host, char** commands);  // null-terminated list
    int (*forward_request)(void* host, uint32_t port, const char* text);
    int (*unused)(void* host, void*, void*, void*, void*);
    void (*unsupported_target)(void* host);
};

struct qipc_proxy_control;
struct qipc_client;
struct qipc_socket;

struct qipc_client_funcs {
    int (*attach)(qipc_proxy_control* control, qipc_client* client);
    void (*established)(qipc_proxy_control* control, qipc_client* client);
    void* (*receive_buffer)(qipc_proxy_control* control, qipc_client* client, uint32_t size);
    int (*message)(qipc_proxy_control* control, qipc_client* client, const uint8_t* data, uint32_t length);
    void (*end_of_pass)(qipc_proxy_control* control, qipc_client* client);
    void (*detach)(qipc_proxy_control* control, qipc_client* client);
    void (*resend_state)(qipc_proxy_control* control, qipc_client* client);
};

struct qipc_client {
    uint32_t protocol;
    const qipc_client_funcs* funcs;
    int32_t timeout_seconds;  // preferred select timeout; 0/0: none
    int32_t timeout_microseconds;
    void* state;
};

struct qipc_socket_funcs {
    int (*read)(qipc_proxy_control* control, qipc_socket* socket);
    int (*write)(qipc_proxy_control* control, qipc_socket* socket);
    int (*exception)(qipc_proxy_control* control, qipc_socket* socket);
    void (*closed)(qipc_proxy_control* control, qipc_socket* socket);
    void (*free)(qipc_proxy_control* control, qipc_socket* socket);
};

struct qipc_socket {
    int handle;  // -1 when closed
    const qipc_socket_funcs* funcs;
    void* user;
    // Kept by the proxy while the socket is registered.
    bool in_sets;  // false past the 64th socket: never polled
    bool want_read;
    bool want_write;
};

enum : int32_t {
    QIPC_SOCKET_STREAM = 1,
    QIPC_SOCKET_DATAGRAM = 2,
};

struct qipc_socket_spec {
    int32_t family;  // IPv4 only
    int32_t type;    // QIPC_SOCKET_STREAM or QIPC_SOCKET_DATAGRAM
    int32_t protocol;  // 6 TCP, 17 UDP (for messages)
    uint16_t port;     // 0: any free port
    uint32_t address;  // host order; always bound as 127.0.0.1
    int32_t backlog;
};

// User pointer of a listening socket.
struct qipc_accept_spec {
    void* user;
    const qipc_socket_funcs* funcs;
    // 0 on success; *client, when set, is registered.
    int (*accept)(qipc_proxy_control* control, qipc_socket* socket, qipc_client** client);
};

// One descriptor-poll time: monotonic seconds and microseconds.
struct qipc_time {
    int64_t seconds;
    int64_t microseconds;
};

struct qipc_proxy_control {
    void* host;
    const qipc_host_callbacks* callbacks;
    uint8_t address_storage[PB_VALUE_HEADER_BYTES + 8];
    pb_value* descriptor_address;  // in address_storage
    qipc_time poll_period;
    const char* forward_host;
    uint32_t zeblo_port;       // 0: 2222
    uint32_t usagescope_port;  // a port number; 0 picks a free one
    std::atomic<uint32_t> state;  // read by other threads for a look
    int32_t error;
    // The text of the last error reported (empty when none), for the
    // terminal's line when the run fails.
    char last_error[256];
    uint8_t descriptor[QIPC_DESCRIPTOR_BYTES];  // the accepted one
    uint8_t read_storage[PB_VALUE_HEADER_BYTES + QIPC_DESCRIPTOR_BYTES];
    pb_value* read_buffer;  // in read_storage
    uint32_t version;
    uint32_t flags;
    char** interrupt_commands;
    qipc_cache_host cache_host;
    qipc_cache* cache;
    qipc_channel* channel;
    bool restart_pass;
    qipc_time next_poll;
    dynamic_array clients;
    dynamic_array sockets;
    bool data_available;
    bool space_available;
    uint32_t sent_in_pass;
    // The ports the clients' sockets are bound to (0: not open); read by
    // other threads.
    std::atomic<uint32_t> zeblo_bound_port;
    std::atomic<uint32_t> usagescope_bound_port;
    uint8_t receive_buffer[QIPC_PROXY_RECEIVE_BYTES];
    uint8_t transfer_storage[PB_VALUE_HEADER_BYTES + QIPC_PROXY_TRANSFER_BYTES];
    pb_value* transfer;  // in transfer_storage
};

// Zeroes and prepares a control block; 0.
int32_t qipc_proxy_control_init(qipc_proxy_control* control);
// One run; answers the last client message result (0 when none).
int32_t qipc_proxy_main_loop(qipc_proxy_control* control);
void qipc_proxy_close(qipc_proxy_control* control);
int32_t qipc_read_target_descriptor(qipc_proxy_control* control);
int32_t qipc_proxy_report_error(qipc_proxy_control* control, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void qipc_proxy_print(qipc_proxy_control* control, const char* format, ...) __attribute__((format(printf, 2, 3)));
qipc_result qipc_client_send(qipc_proxy_control* control, qipc_client* client, const void* data, uint32_t length);
int32_t qipc_client_register(qipc_proxy_control* control, qipc_client* client);
void qipc_client_unregister(qipc_proxy_control* control, qipc_client* client);
int32_t qipc_socket_open(qipc_proxy_control* control, const qipc_socket_spec* spec, qipc_socket* socket);
int32_t qipc_socket_register(qipc_proxy_control* control, qipc_socket* socket);
void qipc_socket_unregister(qipc_proxy_control* control, qipc_socket* socket);
void qipc_socket_close(qipc_proxy_control* control, qipc_socket* socket);
int32_t qipc_socket_want_read(qipc_proxy_control* control, qipc_socket* socket, bool on);
int32_t qipc_socket_want_write(qipc_proxy_control* control, qipc_socket* socket, bool on);
// The read entry of a listening socket (its user pointer a qipc_accept_spec).
int qipc_socket_accept(qipc_proxy_control* control, qipc_socket* socket);
void qipc_proxy_request_pass(qipc_proxy_control* control);

// Descriptor checks, for the proxy and for tests: the djb2 check value of
// bytes 0-251, and whether 256 descriptor bytes name a usable channel
// (magic "jIPC", a matching check value, both windows at non-zero
// addresses, sizes multiples of 64 and at least 192, nothing wrapping).
uint32_t qipc_descriptor_check(const uint8_t* descriptor);
bool qipc_descriptor_valid(const uint8_t* descriptor);
// Builds the placeholder descriptor ("bDBG", version 2, flags 0).
void qipc_descriptor_placeholder(uint8_t* descriptor);

// The built-in clients (qipc_proxy_clients.cpp).
struct qipc_builtin_clients;
qipc_builtin_clients* qipc_builtin_clients_new();
void qipc_builtin_clients_free(qipc_builtin_clients* clients);
qipc_client* qipc_builtin_client(qipc_builtin_clients* clients, size_t index);  // null past the last

// A ZEBLO wrapper: the 28-byte header of every ZEBLO message.
struct qipc_zeblo_wrapper {
    uint8_t type;        // 0 datagram, 1 announcement, 2 reopen request
    uint32_t address;    // IPv4, host order
    uint16_t port;
    uint32_t length;     // payload bytes
};
// false when the message is shorter than the wrapper or the payload
// length exceeds what follows it.
bool qipc_zeblo_decode(const uint8_t* message, uint32_t length, qipc_zeblo_wrapper* out);
void qipc_zeblo_encode(const qipc_zeblo_wrapper& wrapper, uint8_t* out);
