// Connected TCP socket pairs on 127.0.0.1 (a fresh port each), for tests
// that need real sockets. Both ends are closed by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>

struct LoopbackPair {
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return client >= 0 && server >= 0; }
    // Closes one end early (the peer then sees end of stream).
    void closeClient();
    void closeServer();

    int client = -1;
    int server = -1;
};

// Writes all size bytes to a non-blocking socket, waiting at most 5 s at a
// time for room; false when the socket fails or stays full.
bool send_all_bounded(int fd, const uint8_t* data, size_t size);
