// Process-wide variables of the host link that the server core and its
// requests read. They live below the server core so that the core can see
// them; the link's message handlers and the program's start-up are the
// only code meant to change them. Main thread only.
#pragma once

#include <cstdint>

class TCS_HostLink;

// The one live link to the front end: set by the program's start-up right
// after it creates the link, null before and after. The server core only
// passes it along.
extern TCS_HostLink* tcs_host_link;

// How deeply the link's ReadMemory and ReadBlock message handlers are
// nested: 1 inside a read that the front end asked for, 0 for reads the
// server makes for its own purposes, more for reads made from inside
// another request.
extern int32_t tcs_memory_request_depth;

// The front end's connectionMode of its GetServerInfo request (0 to 3; 2
// and 3 mean an attach); 0 until it asks.
extern uint32_t tcs_connection_mode;

// Raises tcs_memory_request_depth for its lifetime and puts the value it
// found back at its end: what the link's read handlers put around the
// request they call.
class TCS_MemoryRequestScope {
public:
    TCS_MemoryRequestScope() : saved(tcs_memory_request_depth) { ++tcs_memory_request_depth; }
    ~TCS_MemoryRequestScope() { tcs_memory_request_depth = saved; }
    TCS_MemoryRequestScope(const TCS_MemoryRequestScope&) = delete;
    TCS_MemoryRequestScope& operator=(const TCS_MemoryRequestScope&) = delete;

private:
    int32_t saved;
};
