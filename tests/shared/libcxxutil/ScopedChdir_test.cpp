/*
 * Checks that a ScopedChdir moves the process into a directory for the length of a C++ scope and
 * moves it back at the end. The fixture enters a temporary directory, records its resolved path in
 * home_, and the cases compare the real working directory with that path inside and after the
 * scope. The working directory belongs to the whole process, so the fixture puts the starting one
 * back after each case. A last test covers the constructors of UTNumberedName.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/libcxxutil/ScopedChdir.h"
#include "shared/os/os_file.h"
#include "support/temp_dir.h"

namespace {

std::string cwd() {
    char buffer[4097];
    return os_getcwd(buffer, sizeof buffer) ? buffer : "<unknown>";
}

class ScopedChdirTest : public ::testing::Test {
protected:
    // Every case starts in a directory of its own, so relative names are safe.
    void SetUp() override {
        start_ = cwd();
        ASSERT_EQ(os_chdir(tmp_.path().c_str()), 0);
        home_ = cwd();  // the temporary path with links resolved
    }
    // Runs before the members are destroyed, so the process has already left the directory when
    // tmp_ goes.
    void TearDown() override { os_chdir(start_.c_str()); }

    TempDir tmp_;
    std::string start_;
    std::string home_;
};

TEST_F(ScopedChdirTest, CasesOfChangingAndRestoring) {
    struct Row {
        int line;
        const char* dir;
        bool create;
        bool failed;
        const char* landsIn;  // relative to the test's directory; NULL: unchanged
    } rows[] = {
        {__LINE__, nullptr, false, false, nullptr},
        {__LINE__, "missing", false, true, nullptr},
        {__LINE__, "made/deeper/still", true, false, "made/deeper/still"},
        {__LINE__, "a/./b/../c", true, false, "a/c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        {
            // A null dir changes nothing and is no failure, while "missing" without create fails
            // and leaves the process where it was.
            ScopedChdir scope(row.dir, row.create);
            EXPECT_EQ(scope.failed(), row.failed);
            EXPECT_EQ(std::string(scope.savedDirectory()), home_);
            EXPECT_EQ(cwd(), row.landsIn ? home_ + "/" + row.landsIn : home_);
        }
        EXPECT_EQ(cwd(), home_);
    }
}

TEST_F(ScopedChdirTest, LaterChangesKeepTheFirstSavedDirectory) {
    {
        ScopedChdir scope;
        EXPECT_FALSE(scope.failed());
        scope.change("one", true);
        scope.change("two", true);  // relative to "one"
        EXPECT_EQ(cwd(), home_ + "/one/two");
        // The path names nothing and create is false, so this change fails and the process stays
        // in one/two.
        scope.change((home_ + "/nowhere").c_str(), false);
        EXPECT_TRUE(scope.failed());
        EXPECT_EQ(cwd(), home_ + "/one/two");
    }
    EXPECT_EQ(cwd(), home_);
}

TEST(UTNumberedNameTest, Constructors) {
    UTNumberedName empty;
    EXPECT_EQ(empty.number, 0);
    EXPECT_TRUE(empty.name == SharedString());
    UTNumberedName fromText("core", 3);
    EXPECT_EQ(fromText.number, 3);
    EXPECT_STREQ(fromText.name.c_str(), "core");
    UTNumberedName fromShared(SharedString("dsp"), 7);
    EXPECT_STREQ(fromShared.name.c_str(), "dsp");
    EXPECT_EQ(fromShared.first + fromShared.second, 0);
}

}  // namespace
