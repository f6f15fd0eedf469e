/*
 * Checks the generator behind gen_random, which keeps its state as a low and a high 16-bit half,
 * against the same formula in 64-bit arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "shared/gen_random.h"

namespace {

TEST(GenRandom, SeededSequenceIsFixed) {
    gen_random_seed(1);
    // From seed 1 the first value is 15016 * 1 + 1000999 = 1016015, already below the modulus.
    const int64_t expected[] = {1016015, 1054118064, 3002998, 454874417, 606130521};
    for (int64_t v : expected) EXPECT_EQ(gen_random(), v);
}

// The split arithmetic equals the plain formula on states at the edges of
// the range and on a long walk.
TEST(GenRandom, StepsMatchTheModularFormula) {
    const int64_t modulus = 2029052025;
    auto formula = [&](int64_t x) { return (15016 * x + 1000999) % modulus; };
    GenRandomState st;
    // The top bit of the seed is dropped, so the starting state is 0x7FFFFFFF, which is above the
    // modulus.
    gen_random_seed_split(0xFFFFFFFFu, &st);
    EXPECT_EQ(st.low, 0xFFFF);
    EXPECT_EQ(st.high, 0x7FFF);
    EXPECT_EQ(gen_random_next(&st), formula(0x7FFFFFFF));

    // 30960 is the high half of modulus - 1, so the last start pairs the largest high half with a
    // zero low half.
    const int64_t starts[] = {0, 1, 65535, 65536, modulus - 1, modulus - 65536, 30960LL * 65536};
    for (int64_t x : starts) {
        SCOPED_TRACE(x);
        GenRandomState s{static_cast<int32_t>(x & 0xFFFF), static_cast<int32_t>(x >> 16)};
        EXPECT_EQ(gen_random_next(&s), formula(x));
        EXPECT_EQ(static_cast<int64_t>(s.high) * 65536 + s.low, formula(x));
    }
    GenRandomState walk;
    gen_random_seed_split(12345, &walk);
    int64_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = formula(x);
        ASSERT_EQ(gen_random_next(&walk), x) << i;
    }
}

}  // namespace
