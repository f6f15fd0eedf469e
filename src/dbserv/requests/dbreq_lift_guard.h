// SwbpLiftGuard: while freeze mode holds the target, the server's software
// breakpoints stay planted in target memory, and a memory read that the
// front end makes would show the breakpoint instructions instead of the
// program. The memory-read requests hold this guard around their read:
// when the read comes directly from the front end (the host link's read
// depth is exactly 1) and the target is held, it lifts the breakpoints of
// the read's memory space (and of '?') for the read and plants them again
// when it goes. Reads the server makes for itself are never changed.
//
// Lives on the stack of a request. Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

class SwbpLiftGuard {
public:
    // space 0: the core's default code space. The entity id, address,
    // count and size describe the read; the guard does not use them.
    SwbpLiftGuard(uint32_t pid, const TCS_ID& id, int32_t space, uint64_t address, uint32_t count,
                  uint32_t size);
    ~SwbpLiftGuard();
    SwbpLiftGuard(const SwbpLiftGuard&) = delete;
    SwbpLiftGuard& operator=(const SwbpLiftGuard&) = delete;

    bool lifted() const { return lifted_; }

private:
    uint32_t space_ = 0;
    bool active_ = false;
    bool lifted_ = false;
    bool regions_ = false;
};

// The target's answer to "RMT_SupportsAnyTaskSWBP": -1 until it is first
// needed, then 0 or 1. Reset puts it back to -1 (for tests).
int32_t SwbpLiftSupportAnswer();
void SwbpLiftReset();
