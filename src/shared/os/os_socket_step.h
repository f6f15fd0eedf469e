// IPv4 sockets made step by step (create, bind, listen, accept without
// waiting) and UDP datagrams, for callers that serve several sockets from
// one poll loop and report each step on its own.
//
// Addresses are IPv4 in host byte order, ports in host order. Failures
// answer -1 with errno as the failing call left it and record the call's
// name for os_last_call; every call retries on EINTR. Descriptors are
// close-on-exec and owned by the caller (os_close).
#pragma once

#include <cstddef>
#include <cstdint>

// A new TCP (stream true) or UDP socket.
int os_socket_open(bool stream);
// Binds to address and port (0: a free port); stream sockets get
// SO_REUSEADDR first.
int os_socket_bind(int fd, uint32_t address, uint16_t port);
int os_socket_listen(int fd, int32_t backlog);
// The next pending connection, or -1 at once (errno EAGAIN when none).
int os_socket_accept_now(int fd);
// Makes fd non-blocking and starts its connection to address and port:
// 0 when it is made at once, 1 while it is under way (wait until fd is
// writable, then ask os_socket_connect_result), -1 on failure.
int os_socket_connect_start(int fd, uint32_t address, uint16_t port);
// The outcome of a connection that was under way: 0 made, -1 failed
// (errno the reason; EINPROGRESS while it is still under way).
int os_socket_connect_result(int fd);
// One datagram and its sender; answers its bytes (cut at size).
int64_t os_datagram_receive(int fd, void* data, size_t size, uint32_t* address, uint16_t* port);
int64_t os_datagram_send(int fd, const void* data, size_t size, uint32_t address, uint16_t port);
