// Socket queries that complement os_socket.h: the descriptors are the same
// plain ints. Failures answer -1 with errno as the failing call left it
// and record the call's name for os_last_call. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The dotted IPv4 address a socket is bound to, written to out (at least
// 16 bytes); 0 on success.
int os_socket_address(int fd, char* out, size_t out_size);
// The dotted IPv4 address of a connected socket's peer, as above.
int os_socket_peer_address(int fd, char* out, size_t out_size);
// True when errno says a call on a non-blocking descriptor would have
// blocked.
bool os_errno_would_block();

// The owner of the TCP socket that listens on 127.0.0.1 at port, as the
// kernel's socket tables tell it: every listening socket that takes
// connections to that address and port (bound to it or to any address,
// IPv4 or IPv6, but not an IPv6 socket with IPV6_V6ONLY set) is looked
// at. 0 with *uid set when all of them belong to one user; -1 with errno
// ENOENT when none listens, EPERM when they belong to different users, or
// the reason the tables could not be read.
int os_loopback_listener_uid(uint16_t port, uint32_t* uid);
// The same over the given table files (for tests), with the inodes of the
// IPv6 sockets that are v6-only.
int os_loopback_listener_uid_in(const char* const* tables, int count, uint16_t port, uint32_t* uid,
                                const std::vector<uint64_t>& v6only_inodes = {});
// The inodes of the IPv6 TCP sockets that listen on port with IPV6_V6ONLY
// set, from the kernel's socket diagnostics (which also show other users'
// sockets); 0 on success.
int os_v6only_listener_inodes(uint16_t port, std::vector<uint64_t>* inodes);
