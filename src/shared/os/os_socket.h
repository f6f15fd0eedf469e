// IPv4 TCP sockets.
//
// Descriptors are plain ints owned by the caller, closed with os_close.
// Every call retries on EINTR, answers -1 on failure with errno as the
// failing call left it, and records the call's name for os_last_call.
// Sends never raise SIGPIPE: a vanished peer is an error return.
#pragma once

#include <cstddef>
#include <cstdint>

// A listening socket bound to the dotted address (NULL means 127.0.0.1)
// and port (0 picks a free port), with SO_REUSEADDR set.
int os_tcp_listen(const char* address, uint16_t port, int32_t backlog);
// The local port a socket is bound to, or -1.
int32_t os_socket_port(int fd);
// A connected socket (blocking connect) to host: dotted IPv4 or a name
// (NULL means "localhost").
int os_tcp_connect(const char* host, uint16_t port);
// The same in steps, for callers that report each step on its own.
// A new TCP stream socket (close-on-exec), or -1.
int os_tcp_socket();
// The IPv4 address (network byte order) of host: a dotted address as
// written, else the first address that name resolution finds. Answers 0,
// or the resolver's non-zero code, described by os_resolve_error_text.
int os_resolve_ipv4(const char* host, uint32_t* address);
const char* os_resolve_error_text(int code);
// Binds fd to the dotted address (NULL means any address) and port (0
// lets the system choose); 0 or -1.
int os_tcp_bind(int fd, const char* address, uint16_t port);
// Makes a bound socket listen; 0 or -1.
int os_tcp_listen_on(int fd, int32_t backlog);
// Whether the last failed call on this thread failed only because a
// non-blocking socket could not move data now.
bool os_would_block();
// Connects fd (blocking) to address (network byte order) and port; 0 or -1.
int os_tcp_connect_to(int fd, uint32_t address, uint16_t port);
// The next pending connection of a listening socket. timeout_ms < 0 waits
// without limit; a time-out answers -1 with ETIMEDOUT.
int os_tcp_accept(int fd, int32_t timeout_ms = -1);
// Turns Nagle's algorithm off so that small requests go out at once.
int os_tcp_set_nodelay(int fd);
// Closes a connected socket so that the peer sees the connection reset
// (no orderly close): what a program that dies with data unread does.
void os_tcp_close_reset(int fd);
// Sends all size bytes (blocking socket); answers size or -1.
int64_t os_tcp_send_all(int fd, const void* data, size_t size);
// Receives exactly size bytes (blocking socket); answers size, 0 when the
// peer closed before the first byte, or -1 (a close part-way is -1 with
// ECONNRESET).
int64_t os_tcp_recv_all(int fd, void* data, size_t size);
// Waits until fd is readable (or closed by its peer): 1 ready, 0 time-out,
// -1 error. timeout_ms < 0 waits without limit.
int os_wait_readable(int fd, int32_t timeout_ms);
// Shuts both directions down so that a thread blocked on fd wakes up.
int os_tcp_shutdown(int fd);
int os_set_nonblocking(int fd, bool on);
// Bounds every blocking receive on fd to timeout_ms (<= 0: no bound); a
// receive that waited that long fails with os_would_block() true.
int os_set_receive_timeout(int fd, int32_t timeout_ms);
// One send or receive; answers the bytes moved, 0 from os_recv at the
// peer's orderly close.
int64_t os_send(int fd, const void* data, size_t size);
int64_t os_recv(int fd, void* data, size_t size);
// One receive into two buffers: first is filled before any byte goes to
// second. Answers as os_recv.
int64_t os_recv2(int fd, void* first, size_t first_size, void* second, size_t second_size);
// Sends and receives urgent (out-of-band) data.
int64_t os_send_oob(int fd, const void* data, size_t size);
int64_t os_recv_oob(int fd, void* data, size_t size);
// Shuts down the sending direction, so that the peer reads end of stream.
int os_shutdown_send(int fd);
// Bytes sent on a connected socket that the peer has not yet acknowledged
// (queued or in flight); -1 on failure.
int64_t os_socket_unacknowledged(int fd);
