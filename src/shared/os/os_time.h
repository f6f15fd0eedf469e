// Time values: {seconds, microseconds}, both signed 32-bit.
//
// A valid value has microseconds within -1000000..1000000 and, when both
// fields are non-zero, the same sign in both. Arithmetic refuses results
// outside that range with -1. Values are plain data owned by the caller;
// every function may be called from any thread.
#pragma once

#include <cstdint>

struct os_timeval {
    int32_t seconds;
    int32_t microseconds;
};

inline constexpr os_timeval OS_TIME_ZERO = {0, 0};

// A zeroed value from the library's allocate hook; release with os_free.
os_timeval* os_time_new();
void os_free(void* p);
os_timeval* os_time_clear(os_timeval* t);
// Monotonic time (CLOCK_MONOTONIC).
int os_time_now(os_timeval* t);
// Wall-clock time since 1970-01-01 (CLOCK_REALTIME).
int os_time_of_day(os_timeval* t);
int os_time_compare(const os_timeval* a, const os_timeval* b);
int os_time_sign(const os_timeval* t);
int os_time_copy(const os_timeval* source, os_timeval* destination);
int os_time_add(const os_timeval* a, const os_timeval* b, os_timeval* result);
int os_time_sub(const os_timeval* a, const os_timeval* b, os_timeval* result);
int os_time_mul(const os_timeval* a, const os_timeval* b, os_timeval* result);
int os_time_div(const os_timeval* a, const os_timeval* b, os_timeval* result);
int os_time_mul_int(const os_timeval* t, int32_t n, os_timeval* result);
int os_time_div_int(const os_timeval* t, int32_t n, os_timeval* result);
int os_time_to_seconds(const os_timeval* t, double* out);
int os_time_from_seconds(double value, os_timeval* t);
// A new text such as "2.000500 sec", "999 usec" or "1.500 msec"; the
// caller releases it through the library's release hook.
char* os_time_format(const os_timeval* t);

// Milliseconds of the monotonic clock, for timers and time limits.
int64_t os_monotonic_ms();
// Nanoseconds of processor time the calling thread has used.
int64_t os_thread_cpu_ns();
// Microseconds of the wall clock since 1970-01-01 (CLOCK_REALTIME), 64-bit.
int64_t os_realtime_us();
// Nanoseconds of the wall clock since 1970-01-01 (CLOCK_REALTIME).
int64_t os_realtime_ns();
// The processor's time-stamp counter (rdtsc on x86-64; elsewhere the
// monotonic clock in nanoseconds): a cheap, steadily rising count whose
// rate a reader derives from two (counter, wall time) pairs. No system
// call.
uint64_t os_cycle_counter();
