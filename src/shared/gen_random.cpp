/*
 * Steps the shared state or a caller's own through gen_random_next. gen_random draws from the
 * shared one and seeds it from the clock unless a seed was set before, so an explicit
 * gen_random_seed gives a repeatable sequence.
 */
#include "shared/gen_random.h"

#include "shared/os/os_time.h"

namespace {

GenRandomState g_state;
uint32_t g_seeded = 0;

// 30960 * 65536 + 57465 is the modulus.
constexpr int32_t MOD_HIGH = 30960;
constexpr int32_t MOD_LOW = 57465;

// Seconds since 1970 of the wall clock.
int64_t now_seconds() {
    os_timeval t = OS_TIME_ZERO;
    os_time_of_day(&t);
    return t.seconds;
}

}  // namespace

GenRandomState* gen_random_seed_split(uint32_t seed, GenRandomState* st) {
    st->low = static_cast<int32_t>(seed & 0xFFFF);
    st->high = static_cast<int32_t>((seed >> 16) & 0x7FFF);
    return st;
}

int gen_random_next(GenRandomState* st) {
    int32_t low = st->low * 15016 + 1000999;
    int32_t high = st->high * 15016 + (low >> 16);
    low &= 0xFFFF;
    // Dividing the high half alone may leave low negative, which the loop mends. From high 3, low
    // 0 the product gives high 45063, low 17959; q is 1, leaving 14103 and -39506, and one borrow
    // makes 14102 and 26030, the value 924214702.
    int32_t q = high / MOD_HIGH;
    high -= q * MOD_HIGH;
    low -= q * MOD_LOW;
    for (;;) {
        if (low < 0) {
            int32_t borrow = ((-low) >> 16) + 1;
            high -= borrow;
            low += borrow * 65536;
        } else if (low >= 65536) {
            high += low >> 16;
            low &= 0xFFFF;
        } else if (high < 0) {
            high += MOD_HIGH;
            low += MOD_LOW;
        } else if (high > MOD_HIGH) {
            high -= MOD_HIGH;
            low -= MOD_LOW;
        } else {
            break;
        }
    }
    st->low = low;
    st->high = high;
    return high * 65536 + low;
}

void gen_random_seed(int seed) {
    gen_random_seed_split(static_cast<uint32_t>(seed), &g_state);
    g_seeded = 1;
}

void gen_random_seed_time() {
    gen_random_seed(static_cast<int>(static_cast<uint32_t>(now_seconds())));
    g_seeded = 1;
}

int64_t gen_random() {
    if (!g_seeded) {
        g_seeded = 1;
        gen_random_seed_time();
    }
    return gen_random_next(&g_state);
}
