/*
 * Exercises character lengths, character boundaries, 16-bit string length and text reversal under
 * the "C" and "C.UTF-8" locales. The locale and the maximum character size cached beside it are
 * process-wide, so tests choose a locale through use() and the fixture returns to "C" afterwards.
 * Boundary rows go through gen_mb_boundary with all outputs and then through the single-answer
 * functions, which must agree. The death test sets the C library's locale directly to make it
 * disagree with the cache.
 */
#include "shared/gen_mbchar.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/gen_owned.h"

namespace {

// Switches the character type to a locale for one test and back.
class LocaleTest : public ::testing::Test {
protected:
    // Googletest runs this after a failed ASSERT too, so a test that stops early does not leave
    // UTF-8 set for the next one.
    void TearDown() override { gen_setlocale(LC_CTYPE, "C"); }
    bool use(const char* name) { return gen_setlocale(LC_CTYPE, name) != nullptr; }
};

// a, e-acute (2 bytes), euro sign (3), a 4-byte emoji, b: characters at
// offsets 0, 1, 3, 6 and 10, the terminator at 11.
const char kMixed[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";

TEST_F(LocaleTest, SetlocaleRefreshesTheCachedSize) {
    ASSERT_TRUE(use("C.UTF-8"));
    EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
    EXPECT_GT(gen_mb_cur_max(), 1);
    EXPECT_NE(gen_setlocale(LC_CTYPE, nullptr), nullptr);  // a query changes nothing
    EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
    EXPECT_EQ(gen_setlocale(LC_CTYPE, "no-such-locale"), nullptr);
    // After a refused name the cached size must read 8, until the next successful call replaces
    // it.
    EXPECT_EQ(gen_mb_cur_max(), 8);
    ASSERT_TRUE(use("C"));
    EXPECT_EQ(gen_mb_cur_max(), 1);
}

TEST_F(LocaleTest, CharacterLengths) {
    EXPECT_EQ(gen_is_high_bit(0x80), 1);
    // 0x17F has bit 8 set but bit 7 clear, so a value above one byte does not count as high by its
    // size.
    EXPECT_EQ(gen_is_high_bit(0x17F), 0);
    EXPECT_EQ(gen_mblen(nullptr), -1);
    EXPECT_EQ(gen_mblen(""), 0);
    EXPECT_EQ(gen_mblen("A"), 1);
    ASSERT_TRUE(use("C.UTF-8"));
    EXPECT_EQ(gen_mblen(kMixed + 1), 2);
    EXPECT_EQ(gen_mblen(kMixed + 3), 3);
    EXPECT_EQ(gen_mblen(kMixed + 6), 4);
    EXPECT_EQ(gen_mblen(kMixed + 7), 1);    // a stray continuation byte
    EXPECT_EQ(gen_mblen("\xE2\x82"), 1);  // cut short by the terminator
    ASSERT_TRUE(use("C"));
    // In "C" the lead byte 0xC3 is a character by itself, where UTF-8 gave 2.
    EXPECT_EQ(gen_mblen(kMixed + 1), 1);
}

TEST_F(LocaleTest, BoundariesInUtf8) {
    ASSERT_TRUE(use("C.UTF-8"));
    struct Case {
        int line;
        int position;
        int mode;
        int offset, count, length;
    };
    // Position 7 lies inside the emoji at 6: mode 0 answers the character before it (3), mode 1
    // its own start (6), mode 2 the next start (10). The count is the number of characters ahead
    // of the answered offset. Positions outside the text are clamped, and at the terminator the
    // length is 0.
    const Case cases[] = {
        {__LINE__, 0, 0, 0, 0, 1},   {__LINE__, 1, 0, 0, 0, 1},   {__LINE__, 2, 0, 0, 0, 1},
        {__LINE__, 3, 0, 1, 1, 2},   {__LINE__, 7, 0, 3, 2, 3},   {__LINE__, 8, 0, 3, 2, 3},
        {__LINE__, 10, 0, 6, 3, 4},  {__LINE__, 11, 0, 10, 4, 1}, {__LINE__, 20, 0, 11, 5, 0},
        {__LINE__, -5, 1, 0, 0, 1},  {__LINE__, 2, 1, 1, 1, 2},   {__LINE__, 4, 1, 3, 2, 3},
        {__LINE__, 7, 1, 6, 3, 4},   {__LINE__, 9, 1, 6, 3, 4},   {__LINE__, 10, 1, 10, 4, 1},
        {__LINE__, 11, 1, 11, 5, 0}, {__LINE__, 0, 2, 1, 1, 2},   {__LINE__, 2, 2, 3, 2, 3},
        {__LINE__, 7, 2, 10, 4, 1},  {__LINE__, 8, 2, 10, 4, 1},  {__LINE__, 10, 2, 11, 5, 0},
        {__LINE__, 30, 2, 11, 5, 0},
    };
    using Query = int (*)(const char*, int);
    // Indexed by the row's mode, so these arrays must keep the order floor, at, after.
    const Query offsets[] = {gen_mb_floor_offset, gen_mb_at_offset, gen_mb_after_offset};
    const Query counts[] = {gen_mb_floor_count, gen_mb_at_count, gen_mb_after_count};
    const Query lengths[] = {gen_mb_floor_charlen, gen_mb_at_charlen, gen_mb_after_charlen};
    using Pointer = const char* (*)(const char*, int);
    const Pointer pointers[] = {gen_mb_floor_ptr, gen_mb_at_ptr, gen_mb_after_ptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // All outputs at once (a walk from the start, since a count is
        // wanted) and each one alone (a walk from near the position).
        int offset = -1, count = -1, length = -1;
        const char* p = gen_mb_boundary(kMixed, c.position, c.mode, 0, &offset, &count, &length);
        EXPECT_EQ(p, kMixed + c.offset);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(offsets[c.mode](kMixed, c.position), c.offset);
        EXPECT_EQ(counts[c.mode](kMixed, c.position), c.count);
        EXPECT_EQ(lengths[c.mode](kMixed, c.position), c.length);
        EXPECT_EQ(pointers[c.mode](kMixed, c.position), kMixed + c.offset);
    }
}

TEST_F(LocaleTest, BoundariesInSingleByteText) {
    ASSERT_TRUE(use("C"));
    EXPECT_EQ(gen_mb_floor_offset("abc", 2), 1);
    EXPECT_EQ(gen_mb_at_offset("abc", 2), 2);
    EXPECT_EQ(gen_mb_after_offset("abc", 2), 3);
    EXPECT_EQ(gen_mb_floor_offset("abc", 10), 3);
    EXPECT_EQ(gen_mb_at_offset("abc", 10), 3);
    EXPECT_EQ(gen_mb_after_offset("abc", 10), 3);
    EXPECT_EQ(gen_mb_boundary(nullptr, 1, 0, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(gen_mb_at_ptr(nullptr, 1), nullptr);
    // A negative number marks null text, since 0 is a valid offset and count.
    EXPECT_EQ(gen_mb_at_offset(nullptr, 1), -268435456);
    EXPECT_EQ(gen_mb_after_count(nullptr, 1), -268435456);
}

TEST(LocaleDeathTest, CachedSizeTooSmall) {
    // The statement runs in a child process, so the mismatched locale does not reach the other
    // tests.
    EXPECT_EXIT(
        {
            gen_setlocale(LC_CTYPE, "C");          // cached size 1
            std::setlocale(LC_CTYPE, "C.UTF-8");  // behind the cache's back
            gen_mb_floor_offset(kMixed, 2);  // e-acute starts the walk
        },
        ::testing::ExitedWithCode(1), "MB_CUR_MAX=1 too small");
}

TEST_F(LocaleTest, WideLengthAndReverse) {
    const uint16_t wide[] = {0x41, 0xD83D, 0xDE00, 0};
    // Counts 16-bit units, so the surrogate pair adds two.
    EXPECT_EQ(gen_wcslen16(wide), 3u);
    EXPECT_EQ(gen_wcslen16(nullptr), 0u);
    EXPECT_EQ(take(gen_mbs_reverse(nullptr)), std::nullopt);
    EXPECT_EQ(take(gen_mbs_reverse("")), std::nullopt);
    ASSERT_TRUE(use("C.UTF-8"));
    // Characters change places while the bytes inside each one keep their order.
    EXPECT_EQ(take(gen_mbs_reverse(kMixed)), "b\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9" "a");
    EXPECT_EQ(take(gen_mbs_reverse("\xC3")), std::nullopt);  // does not convert
    ASSERT_TRUE(use("C"));
    EXPECT_EQ(take(gen_mbs_reverse("abc")), "cba");
}

}  // namespace
