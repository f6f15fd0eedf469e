// IPv4 TCP sockets.
//
// Descriptors are plain ints owned by the caller, closed with os_close.
// Every call retries on EINTR, answers -1 on failure with errno as the
// failing call left it, and records the call's name for os_last_call.
// Sends never raise SIGPIPE: a vanished peer is an error return.
#pragma once

#include <cstddef>
#include <cstdint>

// A listening socket bound to the dotted address and port (0 picks a free
// port), with SO_REUSEADDR set.
int os_tcp_listen(const char* address, uint16_t port, int32_t backlog);
// The local port a socket is bound to, or -1.
int32_t os_socket_port(int fd);
// A connected socket (blocking connect).
int os_tcp_connect(const char* address, uint16_t port);
// The next pending connection of a listening socket.
int os_tcp_accept(int fd);
int os_set_nonblocking(int fd, bool on);
// One send or receive; answers the bytes moved, 0 from os_recv at the
// peer's orderly close.
int64_t os_send(int fd, const void* data, size_t size);
int64_t os_recv(int fd, void* data, size_t size);
// Sends and receives urgent (out-of-band) data.
int64_t os_send_oob(int fd, const void* data, size_t size);
int64_t os_recv_oob(int fd, void* data, size_t size);
// Shuts down the sending direction, so that the peer reads end of stream.
int os_shutdown_send(int fd);
