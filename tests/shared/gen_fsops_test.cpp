/*
 * Google Test cases that run the gen_ file system helpers on real files and pin down their return
 * codes, errno handling, mode bits and messages. Each test starts with a fresh FsTest fixture, so
 * files do not carry over between tests. A test lays out its files through dir_, make_dir() and
 * plain POSIX calls, calls a helper, then often checks the outcome by separate means such as
 * exists(), mode_of() or TempDir::read(). Steps inside a test build on the state left by earlier
 * ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/indgen.h"
#include "support/take_string.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace {

// Uses lstat so that a symbolic link counts by itself, whatever it points to. The tree removal
// test relies on this to see that the link is gone while its target remains.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Follows links and masks off the file type, so S_IFREG | 0644 comes back as 0644. If stat fails,
// the zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class FsTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string at(const char* name) const { return dir_.at(name); }
    // The parent must already exist, so nested trees are made from the top down. A failed
    // ASSERT_EQ leaves only this helper, and the calling test goes on.
    void make_dir(const char* name) const { ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0); }
};

TEST_F(FsTest, IsDir) {
    dir_.write("file", "x");
    make_dir("sub");
    ASSERT_EQ(symlink(at("sub").c_str(), at("link").c_str()), 0);
    struct Case {
        int line;
        std::string path;
        int expected;
    };
    // A trailing slash or a link to a directory still gives 1. A missing path is a plain 0,
    // whereas an empty path is an error, -1, the same as null below.
    const Case cases[] = {
        {__LINE__, at("sub"), 1},    {__LINE__, at("sub/"), 1},   {__LINE__, at("file"), 0},
        {__LINE__, at("missing"), 0}, {__LINE__, at("link"), 1},  {__LINE__, "", -1},
        {__LINE__, "/", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_isdir(c.path.c_str()), c.expected);
    }
    EXPECT_EQ(gen_isdir(nullptr), -1);
    EXPECT_EQ(gen_isdir_in(dir_.path().c_str(), "sub"), 1);
    EXPECT_EQ(gen_is_link(at("link").c_str()), 1);
    EXPECT_EQ(gen_is_link(at("sub").c_str()), 0);
    char target[256] = {};
    // The result is the length of the stored link text, which is exactly the path passed to
    // symlink above.
    EXPECT_EQ(gen_readlink(at("link").c_str(), target, sizeof target), static_cast<int>(at("sub").size()));
    EXPECT_EQ(gen_readlink(at("sub").c_str(), target, sizeof target), -1);
}

TEST_F(FsTest, ExistsKeepsErrnoAndExecutableTest) {
    std::string tool = dir_.write("tool", "#!/bin/sh\n");
    std::string data = dir_.write("data", "");
    chmod(tool.c_str(), 0700);
    // An arbitrary marker: looking up a missing path normally sets errno to ENOENT, so finding 77
    // afterwards shows that gen_exists leaves the caller's errno intact.
    errno = 77;
    EXPECT_EQ(gen_exists(at("missing").c_str()), 0);
    EXPECT_EQ(gen_exists(data.c_str()), 1);
    EXPECT_EQ(errno, 77);
    EXPECT_EQ(gen_executable_exists(tool.c_str()), 1);
    EXPECT_EQ(gen_executable_exists(data.c_str()), 0);
    // A directory has execute bits too, yet it must not pass as an executable. It gives 0, while a
    // path that cannot be found gives -1.
    EXPECT_EQ(gen_executable_exists(dir_.path().c_str()), 0);
    EXPECT_EQ(gen_executable_exists(at("missing").c_str()), -1);
    EXPECT_EQ(gen_executable_exists(""), -1);
}

TEST_F(FsTest, MkdirAndParents) {
    // The umask belongs to the whole process. Fixing it at 022 makes 0777 come out as 0755 below,
    // and the old value is restored at the end. The checks between are EXPECT, not ASSERT, so a
    // failure cannot skip that restore.
    mode_t saved = umask(022);
    dir_.write("file", "");
    EXPECT_EQ(gen_mkdir(at("d").c_str(), 0777), 0);
    EXPECT_EQ(mode_of(at("d")), 0755u);
    // An existing directory counts as success, but a regular file of that name does not.
    EXPECT_EQ(gen_mkdir(at("d").c_str(), 0777), 0);
    EXPECT_EQ(gen_mkdir(at("file").c_str(), 0777), -1);
    EXPECT_EQ(gen_mkdir(at("e/").c_str(), 0700), 0);
    EXPECT_EQ(gen_isdir(at("e").c_str()), 1);
    // Parent x does not exist, and gen_mkdir creates one level only; gen_mkdir_p below creates the
    // whole chain.
    EXPECT_EQ(gen_mkdir(at("x/y").c_str(), 0700), -1);
    EXPECT_EQ(gen_mkdir_p(at("a/b/c").c_str(), 0700), 0);
    EXPECT_EQ(gen_isdir(at("a/b/c").c_str()), 1);
    // This variant reports the other way round: 1 is success and 0 is failure. A null path also
    // counts as success.
    EXPECT_EQ(gen_mkdir_p_ok(at("p/q/r").c_str(), 0700), 1);
    EXPECT_EQ(gen_isdir(at("p/q/r").c_str()), 1);
    EXPECT_EQ(gen_mkdir_p_ok(at("p/q/r").c_str(), 0700), 1);
    EXPECT_EQ(gen_mkdir_p_ok(at("file/q").c_str(), 0700), 0);
    EXPECT_EQ(gen_mkdir_p_ok(nullptr, 0700), 1);
    umask(saved);
}

// An existing private directory keeps its bits and reports them; what is
// not the user's own directory is refused with EPERM.
TEST_F(FsTest, PrivateDirectoryKeepsAndReportsItsBits) {
    make_dir("own");
    ASSERT_EQ(chmod(at("own").c_str(), 0750), 0);
    const std::string file = dir_.write("file", "");
    ASSERT_EQ(symlink(at("own").c_str(), at("link").c_str()), 0);
    const uint32_t me = geteuid();
    uint32_t mode = 0;
    EXPECT_EQ(gen_private_dir(at("own").c_str(), false), 0);
    EXPECT_EQ(gen_dir_owned_by(at("own").c_str(), me, false, &mode), 0);
    EXPECT_EQ(mode, 0750u);
    // With the third argument true, a link to an owned directory is accepted; the table below
    // passes false, and the same link is refused.
    EXPECT_EQ(gen_dir_owned_by(at("link").c_str(), me, true, &mode), 0);
    struct Row {
        int line;
        std::string path;
        uint32_t owner;
    };
    // One row for each reason to refuse: not a directory, a link, and an owner other than the one
    // asked for.
    const Row refused[] = {
        {__LINE__, file, me},
        {__LINE__, at("link"), me},
        {__LINE__, at("own"), me + 1},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.line);
        // Both values are reset for each row, so EPERM must come from this call, and a mode still
        // at 1 shows that a refusal does not write the output.
        errno = 0;
        mode = 1;
        EXPECT_EQ(gen_dir_owned_by(row.path.c_str(), row.owner, false, &mode), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(mode, 1u);
    }
}

TEST_F(FsTest, RemoveFile) {
    std::string ro = dir_.write("ro", "x");
    chmod(ro.c_str(), 0444);
    make_dir("d");
    // Removing a file needs write permission on its directory, not on the file, so mode 0444 is no
    // obstacle.
    EXPECT_EQ(gen_remove_file(ro.c_str()), 0);
    EXPECT_FALSE(exists(ro));
    EXPECT_EQ(gen_remove_file(at("d").c_str()), -1);
    EXPECT_TRUE(exists(at("d")));
    EXPECT_EQ(gen_remove_file(at("missing").c_str()), -1);
    EXPECT_EQ(gen_remove_file(""), -1);
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinks) {
    // A second directory outside the tree, reached only through links. Its file must still hold
    // "p" after each removal.
    TempDir outside;
    std::string precious = outside.write("precious", "p");
    make_dir("t");
    make_dir("t/sub");
    dir_.write("t/sub/f", "1");
    dir_.write("t/g", "2");
    make_dir("t/CVS");
    ASSERT_EQ(symlink(outside.path().c_str(), at("t/outdir").c_str()), 0);
    ASSERT_EQ(symlink(precious.c_str(), at("t/sub/outfile").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), at("toplink").c_str()), 0);

    // The two calls treat a link at the top differently: emptying refuses it, while removing
    // deletes the link itself and leaves its target alone.
    EXPECT_EQ(gen_empty_tree(at("toplink").c_str()), -1);
    EXPECT_EQ(gen_remove_tree(at("toplink").c_str()), 0);
    EXPECT_FALSE(exists(at("toplink")));
    EXPECT_EQ(TempDir::read(precious), "p");

    // Emptying keeps the top directory, so the removal that follows still has something to delete;
    // a second removal then fails with -1.
    EXPECT_EQ(gen_empty_tree(at("t").c_str()), 0);
    EXPECT_TRUE(exists(at("t")));
    EXPECT_EQ(gen_dir_is_empty(at("t").c_str()), 1);
    EXPECT_EQ(gen_remove_tree(at("t").c_str()), 0);
    EXPECT_FALSE(exists(at("t")));
    EXPECT_EQ(TempDir::read(precious), "p");
    EXPECT_EQ(gen_remove_tree(at("t").c_str()), -1);
}

TEST_F(FsTest, RemoveFilesFilters) {
    make_dir("d");
    make_dir("d/sub");
    dir_.write("d/a.c", "");
    dir_.write("d/b.o", "");
    dir_.write("d/c.O", "");
    dir_.write("d/sub/x.o", "");
    // The extension is given without its dot and matched without regard to case, so b.o and c.O
    // both go. Subdirectories are not entered, so sub/x.o stays.
    EXPECT_EQ(gen_remove_files_with_extension(at("d").c_str(), "o"), 0);
    EXPECT_TRUE(exists(at("d/a.c")));
    EXPECT_FALSE(exists(at("d/b.o")));
    EXPECT_FALSE(exists(at("d/c.O")));
    EXPECT_TRUE(exists(at("d/sub/x.o")));
    dir_.write("d/k", "");
    dir_.write("d/z", "");
    // Files to keep are named by full path, and null slots are skipped. Here only k survives among
    // the plain files.
    EXPECT_EQ(gen_remove_files_except(at("d").c_str(), nullptr, at("d/k").c_str(), nullptr), 0);
    EXPECT_TRUE(exists(at("d/k")));
    EXPECT_FALSE(exists(at("d/a.c")));
    EXPECT_FALSE(exists(at("d/z")));
    EXPECT_EQ(gen_remove_files(at("d").c_str()), 0);
    EXPECT_FALSE(exists(at("d/k")));
    EXPECT_TRUE(exists(at("d/sub/x.o")));
}

TEST_F(FsTest, RenameAndMove) {
    std::string a = dir_.write("a", "A");
    std::string b = dir_.write("b", "B");
    make_dir("d");
    EXPECT_EQ(gen_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(TempDir::read(b), "A");
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(gen_rename(b.c_str(), at("d").c_str()), -1);
    // POSIX rename would accept a directory as source, but this helper is expected to refuse one.
    EXPECT_EQ(gen_rename(at("d").c_str(), at("e").c_str()), -1);
    // A failed rename leaves the target as it was.
    EXPECT_EQ(gen_rename(at("missing").c_str(), b.c_str()), -1);
    EXPECT_EQ(TempDir::read(b), "A");
    // This puts b into d, which is why the "*" move at the end is also expected to carry b into t.
    EXPECT_EQ(gen_move_file(b.c_str(), at("d/b").c_str()), 0);
    EXPECT_EQ(TempDir::read(at("d/b")), "A");
    dir_.write("d/x.txt", "x");
    dir_.write("d/y.dat", "y");
    make_dir("t");
    // The last argument is an extension filter, so y.dat stays behind until "*" selects every
    // file.
    EXPECT_EQ(gen_move_files(at("d").c_str(), at("t").c_str(), "txt"), 0);
    EXPECT_TRUE(exists(at("t/x.txt")));
    EXPECT_TRUE(exists(at("d/y.dat")));
    EXPECT_EQ(gen_move_files(at("d").c_str(), at("t").c_str(), "*"), 0);
    EXPECT_TRUE(exists(at("t/y.dat")));
    EXPECT_TRUE(exists(at("t/b")));
}

TEST_F(FsTest, CopyPlainAndOver) {
    std::string src = dir_.write("src", "content");
    EXPECT_EQ(gen_copy_file_plain(src.c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(TempDir::read(at("dst")), "content");
    // A read-only target cannot be created again by a non-root user; the
    // overwriting copy removes it first.
    chmod(at("dst").c_str(), 0444);
    dir_.write("src", "changed");
    EXPECT_EQ(gen_copy_file_over(src.c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(TempDir::read(at("dst")), "changed");
    errno = 0;
    EXPECT_EQ(gen_copy_file_over(at("missing").c_str(), at("dst").c_str()), -1);
    EXPECT_NE(errno, 0);
}

TEST_F(FsTest, CompareFiles) {
    std::string big(20000, 'x');
    std::string big2 = big;
    // Both strings have 20000 bytes, so size cannot tell them apart. The difference at 15000 lies
    // deep in the data, and a comparison that stopped early would miss it.
    big2[15000] = 'y';
    struct Case {
        int line;
        std::string a;
        std::string b;
        int expected;
    };
    const Case cases[] = {
        {__LINE__, "", "", 0},
        {__LINE__, "abc", "abcd", 1},
        {__LINE__, "abc", "abd", 1},
        {__LINE__, big, big, 0},
        {__LINE__, big, big2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string a = dir_.write("a", c.a);
        std::string b = dir_.write("b", c.b);
        EXPECT_EQ(gen_compare_files(a.c_str(), b.c_str()), c.expected);
    }
    CaptureStderr capture;
    EXPECT_EQ(gen_compare_files(at("a").c_str(), at("missing").c_str()), -1);
    std::string text = capture.text();
    EXPECT_NE(text.find("error: Could not open file: " + at("missing")), std::string::npos) << text;
}

TEST_F(FsTest, FindFileInTree) {
    TempDir outside;
    outside.write("needle", "");
    make_dir("a");
    make_dir("a/b");
    dir_.write("a/b/needle", "");
    // The link leads to another file called needle, so a search that followed it could return a
    // path other than a/b/needle.
    ASSERT_EQ(symlink(outside.path().c_str(), at("a/0link").c_str()), 0);
    // The last argument switches on the descent into subdirectories; with 0 only the top level is
    // searched, where there is no needle.
    EXPECT_EQ(take_string(gen_find_file_in_tree(dir_.path().c_str(), "needle", 0, 0)), "<NULL>");
    EXPECT_EQ(take_string(gen_find_file_in_tree(dir_.path().c_str(), "needle", 0, 1)), at("a/b/needle"));
    // Only a single file name can match: a name with a slash finds nothing, though a/b/needle
    // exists, and neither does the name of a directory.
    EXPECT_EQ(take_string(gen_find_file_in_tree(dir_.path().c_str(), "b/needle", 0, 1)), "<NULL>");
    EXPECT_EQ(take_string(gen_find_file_in_tree(dir_.path().c_str(), "a", 0, 1)), "<NULL>");
    // Only the link leads to the other copy: the search stays in the tree.
    unlink(at("a/b/needle").c_str());
    EXPECT_EQ(take_string(gen_find_file_in_tree(dir_.path().c_str(), "needle", 0, 1)), "<NULL>");
}

TEST_F(FsTest, PermissionBits) {
    struct Case {
        int line;
        uint32_t (*change)(const char*, uint32_t);
        uint32_t base;
        mode_t expected;
    };
    // A base of 0 means starting from the file's current mode, here 0644: removing write gives
    // 0444. Any other base replaces it: adding read to 0200 gives 0640, whatever the file had.
    const Case cases[] = {
        {__LINE__, gen_chmod_no_read, 0, 0200},      {__LINE__, gen_chmod_no_write, 0, 0444},
        {__LINE__, gen_chmod_add_read, 0200, 0640},  {__LINE__, gen_chmod_add_write, 0, 0664},
        {__LINE__, gen_chmod_add_readwrite, 0400, 0660}, {__LINE__, gen_chmod_owner_write, 0666, 0644},
    };
    std::string f = dir_.write("f", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The previous row changed the mode, so each row starts again from 0644. The return value
        // checked next is the mode before the change, with file type bits.
        chmod(f.c_str(), 0644);
        EXPECT_EQ(c.change(f.c_str(), c.base), static_cast<uint32_t>(S_IFREG | 0644));
        EXPECT_EQ(mode_of(f), c.expected);
    }
    chmod(f.c_str(), 0640);
    EXPECT_EQ(gen_make_executable(f.c_str()), static_cast<uint32_t>(S_IFREG | 0640));
    // Execute is added only where read is set: 6 becomes 7, 4 becomes 5, and 0 stays 0.
    EXPECT_EQ(mode_of(f), 0750u);
    std::string g = dir_.write("g", "");
    chmod(g.c_str(), 0600);
    // The target comes first and the source second, so g takes the mode of f.
    gen_copy_file_mode(g.c_str(), f.c_str());
    EXPECT_EQ(mode_of(g), 0750u);
    EXPECT_EQ(gen_copy_file_mode(g.c_str(), at("missing").c_str()), 0u);
    uint32_t mode = 0;
    // For a missing file the return value is 0, but the output still receives a usable default of
    // 0664.
    EXPECT_EQ(gen_file_mode(at("missing").c_str(), &mode), 0u);
    EXPECT_EQ(mode, 0664u);
}

TEST_F(FsTest, TimesAndExclusiveCreate) {
    std::string a = dir_.write("a", "");
    std::string b = dir_.write("b", "");
    // Access time comes first, then modification time, as the stat checks below confirm.
    EXPECT_EQ(gen_set_file_times(a.c_str(), 1000, 2000, 0), 0);
    EXPECT_EQ(gen_is_newer(b.c_str(), a.c_str()), 1);
    EXPECT_EQ(gen_is_newer(a.c_str(), b.c_str()), 0);
    // The two sides differ when a file is missing: no first file is an error, while no second file
    // makes the first one newer.
    EXPECT_EQ(gen_is_newer(at("missing").c_str(), b.c_str()), -1);
    EXPECT_EQ(gen_is_newer(a.c_str(), at("missing").c_str()), 1);
    EXPECT_EQ(gen_modified_after(a.c_str(), 1999), 1);
    // The comparison is strict, so a time equal to the limit does not count as after it.
    EXPECT_EQ(gen_modified_after(a.c_str(), 2000), 0);
    EXPECT_EQ(gen_copy_file_times(a.c_str(), b.c_str()), 0);
    GenStat st;
    ASSERT_EQ(gen_stat_record(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(st.st_atime, 1000);
    // The file already exists, and the call still succeeds. It also refreshes the modification
    // time, which was 2000 just before.
    EXPECT_EQ(gen_create_exclusive(b.c_str()), 0);
    ASSERT_EQ(gen_stat_record(b.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 2000);
    EXPECT_EQ(gen_create_exclusive(at("new").c_str()), 0);
    EXPECT_TRUE(exists(at("new")));
    EXPECT_EQ(gen_create_exclusive(at("no/new").c_str()), -1);
}

TEST_F(FsTest, SameFile) {
    std::string a = dir_.write("a", "");
    ASSERT_EQ(link(a.c_str(), at("hard").c_str()), 0);
    dir_.write("b", "");
    EXPECT_EQ(gen_same_file(a.c_str(), at("hard").c_str()), 1);
    EXPECT_EQ(gen_same_file(a.c_str(), at("b").c_str()), 0);
    // Neither path exists, so there are no inodes to compare. The cleaned-up names decide: x/..
    // cancels out and the trailing slash is dropped.
    EXPECT_EQ(gen_same_file(at("x/../missing").c_str(), at("missing/").c_str()), 1);
    EXPECT_EQ(gen_same_file(at("missing").c_str(), at("Missing").c_str()), 0);
    EXPECT_EQ(gen_same_file(nullptr, nullptr), 1);
    EXPECT_EQ(gen_same_file(a.c_str(), nullptr), 0);
    // The quick form does not recognise a hard link, unlike gen_same_file above.
    EXPECT_EQ(gen_same_file_quick(a.c_str(), at("hard").c_str()), 0);
    EXPECT_EQ(gen_same_file_b(a.c_str(), a.c_str()), 1);
}

TEST_F(FsTest, ReadAndWriteCutOversizedCounts) {
    std::string f = dir_.write("f", "0123456789");
    int fd = open(f.c_str(), O_RDONLY);
    char buffer[16] = {};
    CaptureStderr capture;
    // The count is 4294967301, whose low 32 bits are 5. The file has ten bytes, so getting 5 shows
    // that the count was cut, not that the data ran out. The zeroed buffer supplies the terminator
    // for the string check.
    EXPECT_EQ(gen_read(fd, buffer, (1ull << 32) + 5), 5);
    std::string text = capture.text();
    close(fd);
    EXPECT_EQ(std::string(buffer), "01234");
    EXPECT_NE(text.find("error: gen_read(): count exceeds unsigned 32-bit range"), std::string::npos) << text;
}

TEST_F(FsTest, CheckedStreamMessages) {
    std::string f = dir_.write("f", "");
    FILE* stream = gen_fopen(f.c_str(), "rb");
    char buffer[4];
    CaptureStderr capture;
    EXPECT_EQ(gen_safe_fread("f", nullptr, 1, 1, stream), -1);
    // The file is empty, so no items are read. Despite the "fatal:" text expected below, the
    // process must carry on.
    EXPECT_EQ(gen_safe_fread("f", buffer, 1, 4, stream), 0);
    EXPECT_EQ(gen_safe_fclose("n", "config", stream), 0);
    // With a description the message reads "file config 'n'"; with null in its place, the bare
    // name follows without quotes.
    EXPECT_EQ(gen_safe_fclose("n", "config", nullptr), -1);
    EXPECT_EQ(gen_safe_fclose("n", nullptr, nullptr), -1);
    std::string text = capture.text();
    EXPECT_NE(text.find("error: internal: null buffer passed to gen_safe_fread\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fatal: Error reading from 'f'"), std::string::npos) << text;
    EXPECT_NE(text.find("error: Attempt to close NULL file config 'n'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error: Attempt to close NULL file n\n"), std::string::npos) << text;
}

TEST_F(FsTest, FopenOrDie) {
    std::string f = dir_.write("f", "ab");
    FILE* stream = gen_fopen_or_die(f.c_str(), "log", "a");
    ASSERT_NE(stream, nullptr);
    // The file already holds two bytes, so a stream opened for appending must report position 2
    // before anything is written.
    EXPECT_EQ(gen_ftell64(stream), 2);
    gen_fclose(stream);
    std::string d = dir_.path();
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test. On Linux,
    // fopen can open a directory for reading and fail only at the first read, but here the refusal
    // must come at opening.
    EXPECT_EXIT(gen_fopen_or_die(d.c_str(), "config", "rb"), ::testing::ExitedWithCode(1),
                "Unable to open config '" + d + "' for input: Is a directory");
    EXPECT_EXIT(gen_fopen_or_die(d.c_str(), nullptr, "w"), ::testing::ExitedWithCode(1),
                "Unable to open " + d + " for output: Is a directory");
    std::string missing = at("no/such");
    EXPECT_EXIT(gen_fopen_or_die(missing.c_str(), nullptr, "r"), ::testing::ExitedWithCode(1),
                "for input: No such file or directory");
    stream = gen_fopen(f.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EXIT(gen_safe_fseek("x", stream, -5, SEEK_SET), ::testing::ExitedWithCode(1), "seek failed to -5 in 'x'");
    // This variant prints the offset in hexadecimal, where the one above prints signed decimal,
    // and a null name becomes "file". The failed seeks happened in child processes, so the stream
    // is still open here for the valid seek.
    EXPECT_EXIT(gen_safe_fseek64(nullptr, stream, ~0ull, SEEK_SET), ::testing::ExitedWithCode(1),
                "seek failed to 0xffffffffffffffff in file");
    EXPECT_EQ(gen_safe_fseek64(nullptr, stream, 1, SEEK_SET), 0);
    gen_fclose(stream);
}

}  // namespace
