// The local time of day, for time stamps in logs. Any thread.
#pragma once

#include <cstdint>

struct os_local_clock {
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t microsecond;
};

// The wall clock in the local time zone; 0 on success, -1 (errno kept and
// the failing call noted) when the clock or the zone cannot be read, with
// *out zeroed.
int os_local_time_of_day(os_local_clock* out);
