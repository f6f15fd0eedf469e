// The daemon's commands: decoding a request payload and building the
// reply payload.
//
// Every integer is little-endian. A request payload starts with the
// 32-bit command code; a reply payload has the status at byte 0 (0
// success), five bytes that carry nothing, and the command's data from
// byte 6. Commands whose reply fields a client copies whatever the status
// get those fields (zero) on failure too. Called on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modeld {

class Machine;

// The daemon's own error codes, sent in the status byte.
enum : uint8_t {
    kStatusOk = 0,
    kStatusUnknownCommand = 1,
    kStatusBadLength = 2,
    kStatusNoSuchCore = 3,
    kStatusBadAddress = 4,   // unknown memory space or unmapped address
    kStatusBadRegister = 5,
    kStatusCoreRunning = 6,
    kStatusNoSuchBreakpoint = 7,
    kStatusEngineFailure = 8,
    kStatusBadWidth = 9,
};

inline constexpr size_t kReplyDataOffset = 6;
inline constexpr uint32_t kDaemonVersion = 2;
inline constexpr uint32_t kDaemonVersionSeparateCores = 1;

// The command a number or a name ("halt", "status", ...) stands for;
// false for one the daemon does not have.
bool command_code(const std::string& text, uint32_t* code);
// Every command as "NUMBER NAME", separated by ", ".
std::string command_names();

// Answers one request. The reply vector is cleared first.
void handle_request(Machine& machine, const uint8_t* payload, size_t size, std::vector<uint8_t>* reply);

}  // namespace modeld
