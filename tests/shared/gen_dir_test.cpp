/*
 * Checks directory iteration, the empty-directory test and whole-directory listing against real
 * entries made in a temporary directory. The iterator cases follow one order: open, set the file
 * and directory filters, drain with names(), close. The system gives entries in no fixed order, so
 * results are sorted before comparison, and the expected lists stand in byte order with capitals
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shared/indgen.h"
#include "support/temp_dir.h"

namespace {

// Every name gen_dir_next returns, sorted (the system's order is not).
std::vector<std::string> names(GenDirIter* iter) {
    std::vector<std::string> out;
    while (const char* name = gen_dir_next(iter)) {
        // The trailing slash records is_dir for the entry, so a case checks its type together with
        // its name.
        out.push_back(std::string(name) + (iter->is_dir ? "/" : ""));
        // ".." names the parent; every other entry lies in the directory.
        if (std::string(name) != "..") {
            EXPECT_EQ(std::string(iter->full_path).rfind(std::string(iter->path), 0), 0u) << iter->full_path;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("a.c", "");
        dir_.write("B.C", "");
        dir_.write("a.cpp", "");
        mkdir(dir_.at("sub.c").c_str(), 0700);
        mkdir(dir_.at("CVS").c_str(), 0700);
        // The link points at a directory, yet it is expected without a slash and drops out with
        // the files when skip_files is 1.
        symlink(dir_.at("sub.c").c_str(), dir_.at("link").c_str());
    }
    TempDir dir_;
};

TEST_F(DirTest, Filters) {
    struct Case {
        int line;
        uint8_t skip_files;
        const char* extension;
        uint8_t skip_dirs;
        uint8_t skip_dots;
        uint8_t skip_vcs;
        Names expected;
    };
    // ".c" also accepts "B.C", so extensions compare without case, and "cpp" shows that the
    // leading dot may be left out.
    const std::vector<Case> cases = {
        {__LINE__, 0, nullptr, 0, 1, 0, {"B.C", "CVS/", "a.c", "a.cpp", "link", "sub.c/"}},
        {__LINE__, 0, ".c", 0, 1, 1, {"B.C", "a.c", "sub.c/"}},
        {__LINE__, 1, nullptr, 0, 0, 1, {"../", "./", "sub.c/"}},
        {__LINE__, 0, "cpp", 1, 1, 0, {"a.cpp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GenDirIter iter;
        ASSERT_EQ(gen_dir_open(&iter, dir_.path().c_str()), 1);
        gen_dir_set_file_filter(&iter, c.skip_files, c.extension);
        gen_dir_set_dir_filter(&iter, c.skip_dirs, c.skip_dots, c.skip_vcs);
        EXPECT_EQ(names(&iter), c.expected);
        EXPECT_EQ(gen_dir_next(&iter), nullptr);
        // Asking again after the end must keep answering null.
        EXPECT_EQ(gen_dir_next(&iter), nullptr);
        gen_dir_close(&iter);
        EXPECT_EQ(iter.path, nullptr);
    }
}

TEST_F(DirTest, OpenRefusesFilesAndReadsTheCurrentDirectoryForEmpty) {
    GenDirIter iter;
    EXPECT_EQ(gen_dir_open(&iter, dir_.at("a.c").c_str()), 0);
    EXPECT_EQ(gen_dir_open(&iter, nullptr), 0);
    EXPECT_EQ(gen_dir_open(&iter, dir_.at("missing").c_str()), 0);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The current directory belongs to the whole process, hence the saved path that is put back at
    // the end.
    ASSERT_EQ(chdir(dir_.at("sub.c").c_str()), 0);
    dir_.write("sub.c/inner", "");
    ASSERT_EQ(gen_dir_open(&iter, ""), 1);
    EXPECT_EQ(names(&iter), Names{"inner"});
    gen_dir_close(&iter);
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(DirTest, EmptinessIgnoresOnlyTheDots) {
    mkdir(dir_.at("e").c_str(), 0700);
    EXPECT_EQ(gen_dir_is_empty(dir_.at("e").c_str()), 1);
    mkdir(dir_.at("e/.svn").c_str(), 0700);
    // ".svn" starts with a dot but is an entry like others, so the directory now counts as filled.
    EXPECT_EQ(gen_dir_is_empty(dir_.at("e").c_str()), 0);
    EXPECT_EQ(gen_dir_is_empty(dir_.at("a.c").c_str()), 0);
}

TEST(DirListTest, ListsDotsAndGrows) {
    TempDir dir;
    mkdir(dir.at("d").c_str(), 0700);
    dir.write("d/one", "");
    dir.write("d/two", "");
    char** list = nullptr;
    std::string d = dir.at("d");
    ASSERT_EQ(gen_list_directory(d.c_str(), &list), 4);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got(list, list + 4);
    EXPECT_EQ(list[4], nullptr);
    std::sort(got.begin(), got.end());
    // Entries come back as resolved paths: ".." gives the parent and "." the directory itself.
    EXPECT_EQ(got, (Names{dir.path(), d, d + "/one", d + "/two"}));
    for (int i = 0; i < 4; ++i) gen_free_hook(list[i]);
    gen_free_hook(list);

    for (int i = 0; i < 70; ++i) dir.write("d/f" + std::to_string(i), "");
    // 70 new files, the two from before and the two dots make 74. A null list pointer asks for the
    // count alone.
    EXPECT_EQ(gen_list_directory(d.c_str(), nullptr), 74);
    ASSERT_EQ(gen_list_directory(d.c_str(), &list), 74);
    EXPECT_EQ(list[74], nullptr);
    for (int i = 0; i < 74; ++i) {
        ASSERT_NE(list[i], nullptr);
        gen_free_hook(list[i]);
    }
    gen_free_hook(list);

    // The non-null start value shows that a failed call sets the list to null.
    list = reinterpret_cast<char**>(1);
    EXPECT_EQ(gen_list_directory(dir.at("d/one").c_str(), &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(gen_list_directory(nullptr, nullptr), 0);
}

}  // namespace
