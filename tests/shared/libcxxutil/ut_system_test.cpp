/*
 * Checks tick arithmetic across the 32-bit wrap, the replaceable source behind the tick, and a
 * wall clock that counts from 1601. The tick hook is a global shared by the whole process, so the
 * test that swaps it restores the saved one before it compares real ticks.
 */
#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_time.h"

namespace {

TEST(TickTest, DifferencesHoldAcrossTheWrap) {
    struct Row {
        int line;
        uint32_t earlier;
        uint32_t later;
        int32_t diff;
    } rows[] = {
        {__LINE__, 1000, 1500, 500},
        {__LINE__, 0xFFFFFF00u, 0x00000100u, 512},
        {__LINE__, 0x7FFFFFFFu, 0x80000000u, 1},  // signed overflow point
        {__LINE__, 0x00000100u, 0xFFFFFF00u, -512},
        {__LINE__, 5, 5, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The casts keep the bit pattern: 0xFFFFFF00 becomes -256 and 0x00000100 stays 256, so the
        // expected difference is 256 + 256 = 512.
        const int32_t a = static_cast<int32_t>(row.earlier);
        const int32_t b = static_cast<int32_t>(row.later);
        EXPECT_EQ(ut_tick_diff(b, a), row.diff);
        EXPECT_EQ(ut_tick_add(a, row.diff), b);
    }
}

TEST(TickTest, TickFollowsTheHook) {
    const ut_tick_fn saved = ut_tick_hook;
    ut_tick_hook = [] { return 0xFFFFFFFFu; };
    EXPECT_EQ(ut_tick_ms(), -1);
    ut_tick_hook = saved;
    const int32_t a = ut_tick_ms();
    const int32_t b = ut_tick_ms();
    EXPECT_GE(ut_tick_diff(b, a), 0);
}

TEST(WallClockTest, CountsFrom1601) {
    // 1970-01-01 lies 11644473600 s after 1601-01-01.
    const int64_t unixMs = os_realtime_us() / 1000;
    const int64_t ms = ut_time_ms();
    EXPECT_NEAR(static_cast<double>(ms - unixMs), 11644473600000.0, 5000.0);
    EXPECT_NEAR(static_cast<double>(ut_time_us() / 1000 - ms), 0.0, 5000.0);
}

}  // namespace
