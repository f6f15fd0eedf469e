/*
 * Takes one reading of the real-time clock and splits it into local hour, minute, second and
 * microseconds, so that all fields belong to the same instant.
 */
#include "shared/os/os_localtime.h"

#include <ctime>

#include "shared/os/os_io.h"

int os_local_time_of_day(os_local_clock* out) {
    *out = {0, 0, 0, 0};
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        os_note_failure("clock_gettime");
        return -1;
    }
    tm local;
    if (!localtime_r(&now.tv_sec, &local)) {
        os_note_failure("localtime_r");
        return -1;
    }
    *out = {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int32_t>(now.tv_nsec / 1000)};
    return 0;
}
