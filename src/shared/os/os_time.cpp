/*
 * Reads the system clocks and does arithmetic on pairs of seconds and microseconds. Addition works
 * on integers and subtraction adds the negated operand, while multiplying or dividing two values
 * goes through a double number of seconds and back. The functions at the end return one 64-bit
 * count instead of a pair and have no way to report a clock failure.
 */
#include "shared/os/os_time.h"

#include <cmath>
#include <ctime>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif


namespace {

constexpr int32_t kMicro = 1000000;

bool micro_in_range(const os_timeval* t) {
    return t->microseconds >= -kMicro && t->microseconds <= kMicro;
}

bool signs_agree(const os_timeval* t) {
    return !(t->seconds > 0 && t->microseconds < 0) && !(t->seconds < 0 && t->microseconds > 0);
}

int from_timespec(const timespec& ts, os_timeval* t) {
    t->seconds = static_cast<int32_t>(ts.tv_sec);
    t->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

}  // namespace


os_timeval* os_time_clear(os_timeval* t) {
    if (t) *t = OS_TIME_ZERO;
    return t;
}

int os_time_now(os_timeval* t) {
    if (!t) return -1;
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return from_timespec(ts, t);
}

int os_time_of_day(os_timeval* t) {
    if (!t) return -1;
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    return from_timespec(ts, t);
}

int os_time_compare(const os_timeval* a, const os_timeval* b) {
    if (!a || !b) return -1;
    // Seconds decide first and nothing is normalised, so {1, 1000000} compares below {2, 0}. The
    // -1 for a NULL argument looks the same as "less".
    if (a->seconds != b->seconds) return a->seconds > b->seconds ? 1 : -1;
    if (a->microseconds != b->microseconds) return a->microseconds > b->microseconds ? 1 : -1;
    return 0;
}

int os_time_sign(const os_timeval* t) {
    if (!t) return -1;
    return os_time_compare(t, &OS_TIME_ZERO);
}

int os_time_copy(const os_timeval* source, os_timeval* destination) {
    if (!source || !destination) return -1;
    *destination = *source;
    return 0;
}

int os_time_add(const os_timeval* a, const os_timeval* b, os_timeval* result) {
    if (!a || !b || !result) return -1;
    if (!micro_in_range(a) || !micro_in_range(b)) return -1;
    int64_t micro = static_cast<int64_t>(a->microseconds) + b->microseconds;
    // Seconds wrap like the 32-bit sum they are; the overflow test below
    // looks at that wrapped value.
    int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(a->seconds) + static_cast<uint32_t>(b->seconds));
    // The carry starts beyond one million, so a sum of exactly 1000000 stays in the microseconds.
    // {1, 600000} plus {2, 700000} is first 3 and 1300000, then 4 and 300000.
    if (micro > kMicro) {
        micro -= kMicro;
        seconds = static_cast<int32_t>(static_cast<uint32_t>(seconds) + 1u);
    } else if (micro < -kMicro) {
        micro += kMicro;
        seconds = static_cast<int32_t>(static_cast<uint32_t>(seconds) - 1u);
    }
    // Kept before the signs are aligned, as that step moves seconds by one towards zero. {5, 0}
    // plus {-3, -200000} arrives here as 2 and -200000 and leaves as {1, 800000}.
    int32_t checked = seconds;
    if (seconds > 0 && micro < 0) {
        micro += kMicro;
        seconds -= 1;
    } else if (seconds < 0 && micro > 0) {
        micro -= kMicro;
        seconds += 1;
    }
    result->seconds = seconds;
    result->microseconds = static_cast<int32_t>(micro);
    // Two operands of one sign whose sum has the other sign have wrapped: 2147483647 plus 1 gives
    // -2147483648. The caller gets -1, but result has been written by then.
    if ((checked > 0 && a->seconds < 0 && b->seconds < 0) || (checked < 0 && a->seconds > 0 && b->seconds > 0)) {
        return -1;
    }
    return 0;
}

int os_time_sub(const os_timeval* a, const os_timeval* b, os_timeval* result) {
    if (!a || !b || !result) return -1;
    if (b->seconds == INT32_MIN) return -1;  // its negation does not exist
    // Negating both fields keeps their signs in agreement. {5, 100000} minus {3, 200000} becomes 2
    // and -100000, which os_time_add settles as {1, 900000}.
    os_timeval negated = {-b->seconds, -b->microseconds};
    return os_time_add(a, &negated, result);
}

int os_time_to_seconds(const os_timeval* t, double* out) {
    if (!t || !out) return -1;
    *out = t->seconds + t->microseconds / 1000000.0;
    return 0;
}

int os_time_from_seconds(double value, os_timeval* t) {
    if (!t) return -1;
    // The first test is written in the negative so that NaN, which fails every ordered comparison,
    // is refused too.
    if (!(value >= -2147483648.0) || value > 2147483647.0) return -1;
    t->seconds = static_cast<int32_t>(value);
    // Both conversions cut towards zero, so the fields share a sign: -1.5 becomes {-1, -500000}.
    t->microseconds = static_cast<int32_t>((value - t->seconds) * 1000000.0);
    return 0;
}

namespace {

int time_arith(const os_timeval* a, const os_timeval* b, os_timeval* result, bool multiply) {
    if (!a || !b || !result) return -1;
    if (!micro_in_range(a) || !micro_in_range(b) || !signs_agree(a) || !signs_agree(b)) return -1;
    double x = 0;
    double y = 0;
    os_time_to_seconds(a, &x);
    os_time_to_seconds(b, &y);
    // A zero divisor needs no test of its own: the quotient is then infinite or NaN, and
    // os_time_from_seconds refuses both.
    return os_time_from_seconds(multiply ? x * y : x / y, result);
}

}  // namespace

int os_time_mul(const os_timeval* a, const os_timeval* b, os_timeval* result) {
    return time_arith(a, b, result, true);
}

int os_time_div(const os_timeval* a, const os_timeval* b, os_timeval* result) {
    return time_arith(a, b, result, false);
}

int os_time_mul_int(const os_timeval* t, int32_t n, os_timeval* result) {
    if (n == 0) return -1;
    // The integer travels as whole seconds, so {1, 500000} times 3 is computed as 1.5 * 3.0 and
    // comes back as {4, 500000}.
    os_timeval factor = {n, 0};
    return os_time_mul(t, &factor, result);
}

int os_time_div_int(const os_timeval* t, int32_t n, os_timeval* result) {
    if (!t || !result || n == 0) return -1;
    // Widened so that INT32_MIN / -1 cannot trap.
    int64_t seconds = static_cast<int64_t>(t->seconds) / n;
    // Seconds left over by the division move into the microseconds: {5, 300000} by 2 gives 2
    // seconds and 150000 + 1 * 500000 = 650000 microseconds.
    int64_t micro = static_cast<int64_t>(t->microseconds) / n +
                    (static_cast<int64_t>(t->seconds) % n) * (1000000 / static_cast<int64_t>(n));
    result->seconds = static_cast<int32_t>(seconds);
    result->microseconds = static_cast<int32_t>(micro);
    return 0;
}


int64_t os_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The part below a millisecond is dropped: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t os_thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t os_realtime_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t os_realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t os_cycle_counter() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}
