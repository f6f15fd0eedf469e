/*
 * Reads both clocks through their hooks; the default wall clock shifts the system time to the 1601
 * scale, so 1970-01-01 comes out of ut_time_ms as 11644473600000.
 */
#include "shared/libcxxutil/ut_system.h"

#include "shared/os/os_time.h"

namespace {
// Microseconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochOffsetUs = 11644473600LL * 1000000LL;
}  // namespace

ut_tick_fn ut_tick_hook = ut_default_tick;
ut_time_us_fn ut_time_us_hook = ut_default_time_us;

uint32_t ut_default_tick() { return static_cast<uint32_t>(os_monotonic_ms()); }

int64_t ut_default_time_us() { return os_realtime_us() + kEpochOffsetUs; }

int32_t ut_tick_ms() { return static_cast<int32_t>(ut_tick_hook()); }

int64_t ut_time_ms() { return ut_time_us_hook() / 1000; }

int64_t ut_time_us() { return ut_time_us_hook(); }
