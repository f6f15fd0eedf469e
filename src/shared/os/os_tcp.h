// Blocking TCP sockets over IPv4 for simple request/reply peers.
//
// For code that talks over one connection at a time and waits for each
// answer: the model-daemon link and the stand-in peers. Descriptors are
// plain ints owned by the caller and closed with os_close (os_io.h).
// Every call retries on EINTR; a failure answers -1 with errno kept and
// the failing call's name recorded (os_last_call). Sends never raise
// SIGPIPE: a peer that went away is an error return. Any thread may call
// these functions; one descriptor is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Listens on host (dotted IPv4; NULL means 127.0.0.1) and port (0 picks a
// free port). Answers the descriptor and stores the bound port.
int os_tcp_listen(const char* host, uint16_t port, uint16_t* bound_port);
// Waits for a connection on a listening descriptor; answers the new one.
// timeout_ms < 0 waits without limit; a time-out answers -1 with ETIMEDOUT.
int os_tcp_accept(int listener, int32_t timeout_ms);
// Connects to host (dotted IPv4 or a name) and port; answers the descriptor.
int os_tcp_connect(const char* host, uint16_t port);
// Turns Nagle's algorithm off so that small requests go out at once.
int os_tcp_set_nodelay(int fd);
// Sends all size bytes; answers size or -1.
int64_t os_tcp_send_all(int fd, const void* data, size_t size);
// One receive of at most size bytes; 0 when the peer closed.
int64_t os_tcp_recv(int fd, void* data, size_t size);
// Receives exactly size bytes; answers size, 0 when the peer closed before
// the first byte, or -1 (a close part-way is -1 with ECONNRESET).
int64_t os_tcp_recv_all(int fd, void* data, size_t size);
// Waits until fd is readable (or closed by its peer): 1 ready, 0 time-out,
// -1 error. timeout_ms < 0 waits without limit.
int os_wait_readable(int fd, int32_t timeout_ms);
// Shuts both directions down so that a thread blocked on fd wakes up.
int os_tcp_shutdown(int fd);
