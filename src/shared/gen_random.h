// The library's pseudo-random generator: a linear congruential generator,
// x' = (15016 x + 1000999) mod 2029052025, kept in two halves so that no
// step leaves signed 32-bit arithmetic. The process-wide state is seeded
// from the clock on first use and is not locked: draw from it on one
// thread. A caller may keep a state of its own and step it the same way.
#pragma once

#include <cstdint>

// x = high * 65536 + low; between steps x lies in 0..2029052024.
struct GenRandomState {
    int32_t low;
    int32_t high;
};

// low = seed & 0xFFFF, high = (seed >> 16) & 0x7FFF (the top bit is dropped).
GenRandomState* gen_random_seed_split(uint32_t seed, GenRandomState* st);
// One step; the new value.
int gen_random_next(GenRandomState* st);
void gen_random_seed(int seed);
// Seeds from the current time in seconds.
void gen_random_seed_time();
// The next value of the process-wide state (seeded from the time the
// first time), in 0..2029052024.
int64_t gen_random();
