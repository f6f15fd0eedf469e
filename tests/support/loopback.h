// Connected TCP socket pairs on 127.0.0.1 (a fresh port each), for tests
// that need real sockets. Both ends are closed by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>

// send_all_bounded lives with the STP peer, which tools use too.
#include "stppeer/peer_socket.h"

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
