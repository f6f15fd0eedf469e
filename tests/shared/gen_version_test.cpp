/*
 * Checks how a release text is turned into version numbers and into a long and a short version
 * string, and how platform names map to codes. The release text is shared by the whole process, so
 * the version tests use a fixture that puts the old one back. Setting a new text makes the next
 * query parse again.
 */
#include "shared/gen_version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test sets its own release text; the built-in one comes back after.
class VersionTest : public testing::Test {
protected:
    void SetUp() override { saved_ = gen_release_text(); }
    void TearDown() override { gen_set_release_text(saved_); }
    const char* saved_ = nullptr;
};

TEST_F(VersionTest, NumbersAndTexts) {
    struct Case {
        int line;
        const char* release;
        bool found;
        int32_t major, minor, patch;
        const char* long_text;
        const char* short_text;
    };
    // Without a usable number the version falls back to 7.0.0, and a major of 0, as in "Release
    // 0.9", counts as unusable. Numbers follow C prefixes, so "0x10.010.3" is 16, 8, 3. The short
    // form leaves out a patch of 0 for "build 3.4", but text starting with "Version " keeps its
    // own digits, as in "V8.1.0".
    const Case cases[] = {
        {__LINE__, "Version 7.2.1", true, 7, 2, 1, "Version 7.2.1", "V7.2.1"},
        {__LINE__, "version 8.1.0  \t", true, 8, 1, 0, "version 8.1.0  \t", "V8.1.0"},
        {__LINE__, nullptr, false, 7, 0, 0, "Version 7.0", "V7.0"},
        {__LINE__, "no digits", false, 7, 0, 0, "no digits", "V7.0"},
        {__LINE__, " \t", false, 7, 0, 0, "Version 7.0", "V7.0"},
        {__LINE__, "12", true, 12, 0, 0, "12", "V12.0"},
        {__LINE__, "Release 0.9", false, 7, 0, 0, "Release 0.9", "V7.0"},
        {__LINE__, "R 0x10.010.3", true, 16, 8, 3, "R 0x10.010.3", "V16.8.3"},
        {__LINE__, "build 3.4", true, 3, 4, 0, "build 3.4", "V3.4"},
        {__LINE__, "build 3.4.5 extra", true, 3, 4, 5, "build 3.4.5 extra", "V3.4.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gen_set_release_text(c.release);
        EXPECT_EQ(gen_version_parse(), c.found);
        // No row expects -5, so a value left unwritten would show, even where parsing fails.
        int32_t minor = -5, patch = -5;
        EXPECT_EQ(gen_version_numbers(&minor, &patch), c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(patch, c.patch);
        EXPECT_EQ(gen_version_major(), c.major);
        EXPECT_EQ(std::string(gen_version_string(0)), c.long_text);
        EXPECT_EQ(std::string(gen_version_string(1)), c.short_text);
    }
}

TEST_F(VersionTest, ParsedOnceAndKept) {
    gen_set_release_text("Version 7.2.1");
    EXPECT_TRUE(gen_version_parse());
    EXPECT_TRUE(gen_version_parse());
    EXPECT_EQ(gen_version_numbers(nullptr, nullptr), 7);
    // The short form of a "Version " text is cut to 120 characters.
    std::string long_text = "Version " + std::string(200, '9');
    gen_set_release_text(long_text.c_str());
    EXPECT_EQ(std::string(gen_version_string(1)), "V" + std::string(120, '9'));
}

TEST(PlatformTest, NamesAndCodes) {
    EXPECT_STREQ(gen_platform_name(68), "windows");
    EXPECT_STREQ(gen_platform_name(67), "linux");
    EXPECT_STREQ(gen_platform_name(24), "hppa");
    EXPECT_STREQ(gen_platform_name(0), "");
    EXPECT_STREQ(gen_platform_name(99), "Unknown");
    // Lookup is case-sensitive, and two names may share a code, as both solaris spellings do. The
    // empty name is a valid 0, while unknown names and NULL give -1.
    EXPECT_EQ(gen_platform_code("linux86"), 56);
    EXPECT_EQ(gen_platform_code("win32"), 55);
    EXPECT_EQ(gen_platform_code("solaris2"), 12);
    EXPECT_EQ(gen_platform_code("solaris"), 12);
    EXPECT_EQ(gen_platform_code(""), 0);
    EXPECT_EQ(gen_platform_code("macos"), -1);
    EXPECT_EQ(gen_platform_code("Linux"), -1);
    EXPECT_EQ(gen_platform_code(nullptr), -1);
}

}  // namespace
