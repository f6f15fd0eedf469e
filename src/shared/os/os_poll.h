// Waiting on descriptors, and sleeping.
//
// os_pollfd has the layout of the system's poll record, so a caller's
// array goes to the kernel without copying. Every call retries on EINTR
// (with the time already waited taken off the timeout) and records the
// failing call's name for os_last_call. Any thread may call these.
#pragma once

#include <cstdint>

struct os_pollfd {
    int fd;            // a negative fd is skipped by the kernel
    int16_t events;    // OS_POLL_IN | OS_POLL_OUT | OS_POLL_PRI | OS_POLL_RDHUP wanted
    int16_t revents;   // what happened, including the error bits
};

enum : int16_t {
    OS_POLL_IN = 0x001,
    OS_POLL_PRI = 0x002,
    OS_POLL_OUT = 0x004,
    OS_POLL_ERR = 0x008,
    OS_POLL_HUP = 0x010,
    OS_POLL_NVAL = 0x020,
    // The peer closed the connection or shut down its sending side: asked
    // for alone, it tells of a close without a wait for readable data.
    OS_POLL_RDHUP = 0x2000,
};

// Waits until a descriptor is ready or timeout_ms have passed; a negative
// timeout waits without limit. Answers the number of records with
// revents set, 0 on time-out, -1 on failure.
int os_poll(os_pollfd* fds, uint32_t count, int32_t timeout_ms);

// Sleeps ms milliseconds (nothing for 0 or less).
void os_sleep_ms(int32_t ms);
