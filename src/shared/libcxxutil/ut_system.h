// Millisecond clocks of the utility classes.
//
// ut_tick_ms is the clock of the event loop, the retry handlers and every
// time limit: a signed 32-bit millisecond count that wraps about every
// 49.7 days, so users only ever compare differences of two readings
// (int32_t)(b - a) computed in unsigned arithmetic (ut_tick_diff).
// ut_time_ms and ut_time_us are the wall clock counted from 1601-01-01
// (the scale the logs record), 64-bit.
//
// Both clocks read through replaceable hooks so that tests can drive time
// by hand; the hooks are set on the main thread before the clocks are
// used elsewhere. Any thread may read the clocks.
#pragma once

#include <cstdint>

// The tick source: milliseconds, any starting point, wrapping at 2^32.
using ut_tick_fn = uint32_t (*)();
// The wall clock in microseconds since 1601-01-01.
using ut_time_us_fn = int64_t (*)();

extern ut_tick_fn ut_tick_hook;
extern ut_time_us_fn ut_time_us_hook;

// The defaults of the two hooks: the monotonic clock and the system clock.
uint32_t ut_default_tick();
int64_t ut_default_time_us();

int32_t ut_tick_ms();
int64_t ut_time_ms();
int64_t ut_time_us();

// later - earlier as a signed 32-bit difference, right across the wrap.
inline int32_t ut_tick_diff(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}
// tick + ms, wrapping.
inline int32_t ut_tick_add(int32_t tick, int32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(tick) + static_cast<uint32_t>(ms));
}
