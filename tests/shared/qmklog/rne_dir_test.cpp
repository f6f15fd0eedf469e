/*
 * Checks which directories are accepted for log dumps and where a log goes when no directory is
 * given. The first test runs the directory checks on a table of real paths: new, existing, linked
 * and unusable ones. The fixture tests point the temporary-directory hook at a directory of their
 * own, so the default directory is created, found again or replaced by a link there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/gen_tempname.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_dir.h"
#include "support/temp_dir.h"

namespace {

// Uses lstat, so for a link it reports the link itself and not its target.
uint32_t mode_of(const std::string& path) {
    os_file_status st{};
    EXPECT_EQ(os_lstat(path.c_str(), &st), 0) << path;
    return st.mode;
}

TEST(RneDirTest, ADumpDirectoryIsPrivateAndOwnedByTheUser) {
    TempDir dir;
    const std::string made = dir.at("made");
    const std::string owned = dir.at("owned");
    ASSERT_EQ(os_mkdir(owned.c_str(), 0755), 0);
    const std::string file = dir.write("file", "x");
    const std::string link = dir.at("link");
    std::filesystem::create_directory_symlink(owned, link);
    const std::string missing_parent = dir.at("no/such");
    const uint32_t me = os_geteuid();

    struct Row {
        int line;
        std::string path;
        uint32_t owner;
        bool follow_link;
        int expected;
    };
    const Row rows[] = {
        {__LINE__, made, me, false, 0},
        {__LINE__, owned, me, false, 0},           // existing: its mode is the user's choice
        {__LINE__, owned, me + 1, false, -1},      // another user's directory
        {__LINE__, file, me, false, -1},           // not a directory
        {__LINE__, link, me, true, 0},             // a link the user named
        {__LINE__, link, me, false, -1},           // a link planted in a shared place
        {__LINE__, missing_parent, me, false, -1},
        {__LINE__, "", me, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // rne_private_directory takes no owner, so the row for another owner calls the ownership
        // check directly. Using me + 1 as the expected owner tests a mismatch without a second
        // account.
        if (row.owner == me) {
            EXPECT_EQ(rne_private_directory(row.path.c_str(), row.follow_link), row.expected);
        } else {
            EXPECT_EQ(rne_directory_owned_by(row.path.c_str(), row.owner, row.follow_link), row.expected);
        }
    }
    EXPECT_EQ(mode_of(made) & 0777, 0700u);
    EXPECT_EQ(rne_private_directory(nullptr, true), -1);
}

class DefaultDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = gen_tempdir_hook;
        temp_ = dir_.path();
        // The hook is a plain function pointer, so its lambda cannot capture; that is why temp_ is
        // static. It is filled first, because the returned pointer refers to its characters.
        gen_tempdir_hook = [](const char*) { return temp_.c_str(); };
    }
    void TearDown() override { gen_tempdir_hook = saved_; }

    TempDir dir_;
    static inline std::string temp_;

private:
    gen_tempdir_fn saved_ = nullptr;
};

TEST_F(DefaultDirTest, TheDefaultDirectoryIsPerUserAndPrivate) {
    char out[ORVEL_PATH_SIZE];
    ASSERT_EQ(rne_default_directory(out, sizeof out), 0);
    const std::string path = out;
    EXPECT_EQ(path.rfind(temp_ + "/QMK_RNE_", 0), 0u) << path;
    EXPECT_EQ(mode_of(path) & (OS_S_IFMT | 0777), OS_S_IFDIR | 0700u);
    // Found again as it is.
    ASSERT_EQ(rne_default_directory(out, sizeof out), 0);
    EXPECT_EQ(path, out);
    // Too small a buffer gives no directory.
    char tiny[8];
    // The fixed part "/QMK_RNE_" alone has nine characters, so no such path fits in 8 bytes.
    EXPECT_EQ(rne_default_directory(tiny, sizeof tiny), -1);
}

TEST_F(DefaultDirTest, APlantedLinkInPlaceOfTheDefaultDirectoryIsRefused) {
    char out[ORVEL_PATH_SIZE];
    ASSERT_EQ(rne_default_directory(out, sizeof out), 0);
    const std::string path = out;
    // The first call was needed to learn the path. The directory is now swapped for a link of the
    // same name, whose target belongs to the same user, so the refusal comes from the link and not
    // from the owner.
    std::filesystem::remove(path);
    const std::string elsewhere = dir_.at("elsewhere");
    ASSERT_EQ(os_mkdir(elsewhere.c_str(), 0777), 0);
    std::filesystem::create_directory_symlink(elsewhere, path);
    EXPECT_EQ(rne_default_directory(out, sizeof out), -1);

    // A log written with no directory goes nowhere rather than through it.
    ORVEL_LogInt("c", 1);
    ORVEL_WriteRNEFile(nullptr, ORVEL_GetThreadLog(), os_getpid());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(DefaultDirTest, ALogWrittenWithoutADirectoryGoesToTheDefaultOne) {
    ORVEL_LogInt("c", 1);
    // Called before rne_default_directory, so the write has to set up the default directory
    // itself. The file is then expected there under the process id and the log's thread id.
    ORVEL_WriteRNEFile(nullptr, ORVEL_GetThreadLog(), os_getpid());
    char out[ORVEL_PATH_SIZE];
    ASSERT_EQ(rne_default_directory(out, sizeof out), 0);
    const std::string name =
        std::string(out) + "/" + std::to_string(os_getpid()) + "_" + std::to_string(ORVEL_BlockOf(ORVEL_GetThreadLog())->thread_id) + ".rne";
    EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;
}

}  // namespace
