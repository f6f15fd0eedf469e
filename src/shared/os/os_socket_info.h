// Socket queries that complement os_socket.h: the descriptors are the same
// plain ints. Failures answer -1 with errno as the failing call left it
// and record the call's name for os_last_call. Any thread may call these.
#pragma once

#include <cstddef>

// The dotted IPv4 address a socket is bound to, written to out (at least
// 16 bytes); 0 on success.
int os_socket_address(int fd, char* out, size_t out_size);
// The dotted IPv4 address of a connected socket's peer, as above.
int os_socket_peer_address(int fd, char* out, size_t out_size);
// True when errno says a call on a non-blocking descriptor would have
// blocked.
bool os_errno_would_block();
