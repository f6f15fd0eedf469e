// The daemon's TCP side: one connection at a time, one reply per request.
//
// Frames are a start byte 0x01, a 32-bit little-endian payload length and
// the payload; a bare byte 0x02 ends the session, after which the next
// connection is served. A frame that cannot be read (another start byte,
// a length beyond the limit) ends the session without a reply, since the
// stream cannot be trusted after it. Faults can be injected into the
// replies of chosen commands so that a client's error paths can be
// exercised. Runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modeld {

class Machine;

enum class FaultKind {
    BadStart,   // the reply's start byte is not 0x01
    CloseMid,   // the connection closes part-way through the reply
    Oversize,   // the reply carries 64 bytes more than the command's data
    Status,     // the reply's status byte is the given value
};

struct Fault {
    FaultKind kind;
    uint32_t command;
    uint8_t status;  // for FaultKind::Status
    // How many replies to the command it shapes, from the daemon's start;
    // 0: every one.
    uint32_t times = 0;
    mutable uint32_t used = 0;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::vector<Fault> faults;
};

inline constexpr uint32_t kMaxRequestPayload = (16u << 20) + 64;

// Listens, prints "listening on HOST:PORT" on standard output once ready,
// and serves until the process ends. Answers 1 when it cannot listen.
int serve(Machine& machine, const ServerConfig& config);

}  // namespace modeld
