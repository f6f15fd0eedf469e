// Socket options and name lookup for long-lived TCP connections.
//
// Complements os_socket.h: the descriptors are the same plain ints. Every
// call retries on EINTR, answers -1 on failure with errno as the failing
// call left it, and records the call's name for os_last_call. Any thread
// may call these.
#pragma once

#include <cstddef>

// Sends small writes at once (TCP_NODELAY).
int os_tcp_set_nodelay(int fd);
// Sets SO_REUSEADDR.
int os_set_reuseaddr(int fd);
// Shuts down both directions.
int os_shutdown_both(int fd);
// Looks up the host's first IPv4 address and writes it in dotted form
// (at most 16 bytes with the NUL) to out. A dotted address is copied
// as it is. 0 on success; -1 when the name cannot be resolved.
int os_resolve_ipv4(const char* host, char* out, size_t out_size);
// The dotted IPv4 address a socket is bound to, written to out (at least
// 16 bytes); 0 on success.
int os_socket_address(int fd, char* out, size_t out_size);
// The readiness of a non-blocking descriptor: true when errno says the
// call would have blocked.
bool os_errno_would_block();
