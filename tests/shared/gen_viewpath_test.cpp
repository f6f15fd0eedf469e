/*
 * Checks path compaction and view paths, where a list of directory trees is read as one: a file is
 * looked up in the local node first and then in the base node behind it. Changes never reach the
 * base; the file is copied to the local node or the call fails. The state is process-wide, so the
 * fixture switches it on before each test and off after it. Mode 0 is off, 1 copies before a
 * write-only open, and 2 skips that copy.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/indgen.h"
#include "support/capture_stderr.h"
#include "support/env_var.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace {

TEST(ViewPathCompactTest, Compath) {
    struct Case {
        int line;
        const char* input;
        const char* expected;
    };
    // A ".." removes the name before it, and stays when there is none: in "a/../../b" the first
    // cancels "a" and the second is left, giving "../b". It also stays after the root. A path with
    // nothing left becomes ".".
    const Case cases[] = {
        {__LINE__, "a/./b//../c/", "a/c"}, {__LINE__, "../../x", "../../x"}, {__LINE__, "a/..", "."},
        {__LINE__, "/..", "/.."},          {__LINE__, "", "."},              {__LINE__, "/", "/"},
        {__LINE__, "/a/b/../../..", "/.."}, {__LINE__, "a/../../b", "../b"}, {__LINE__, "./", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buffer = c.input;
        // The result can be longer than the input, as "" becomes ".", so the buffer needs spare
        // room.
        buffer.resize(buffer.size() + 2);
        V_compath(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.expected);
        // V2_compath accepts absolute paths only and ends the process on others, as the last check
        // shows.
        if (c.input[0] == '/') {
            buffer = c.input;
            V2_compath(buffer.data());
            EXPECT_STREQ(buffer.c_str(), c.expected);
        }
    }
    // With 130 components the path is over the limit: it is reported and left as it was.
    std::string deep;
    for (int i = 0; i < 130; ++i) deep += "d/";
    std::string copy = deep;
    CaptureStderr capture;
    V_compath(copy.data());
    EXPECT_EQ(copy, deep);
    EXPECT_NE(capture.text().find("[V_compath]: too many directory components for \""), std::string::npos);
    EXPECT_EXIT(V2_compath(std::string("rel").data()), ::testing::ExitedWithCode(1),
                "INTERNAL ERROR: libvp: chdir: compath2: \\(1\\) \\[rel\\] not absolute path");
}

TEST(ViewPathOffTest, PlainBehaviourWithoutNodes) {
    EXPECT_EQ(gen_viewpathing_active(), 0);
    TempDir dir;
    // errno is cleared first so that the value checked must come from this call.
    errno = 0;
    EXPECT_EQ(gen_open(dir.at("missing").c_str(), OS_O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(take_string(vp_resolve_open("^/x", 0)), "^/x");
    EXPECT_EQ(vp_local_relative("/a"), nullptr);
    CaptureStderr capture;
    EXPECT_EQ(gen_getviewpathnodes(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(capture.text().find("[gen_getviewpathnodes]: not implemented"), std::string::npos);
}

// Two nodes: the local node receives every write, the base node is a
// read-only layer behind it. View paths go on for each test.
class ViewPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_.write("a.c", "");
        mkdir(base_.at("src").c_str(), 0755);
        mkdir(base_.at("inc").c_str(), 0750);
        src_ = base_.write("src/a.c", "base content");
        // The base file is read-only, so a later test can see that its local copy is made
        // writable.
        chmod(src_.c_str(), 0444);
        local_src_ = local_.at("src/a.c");
        std::string list = local_.path() + ":" + base_.path();
        // These variables must be set while the two calls below read the node list, so all of it
        // happens inside SetUp. The local node comes first in the list.
        EnvVar nvpath("NVPATH", list.c_str());
        EnvVar off("QMK_VP_OFF", nullptr);
        EnvVar slow("QMK_VP_SLOW", nullptr);
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        // Once switched off, as TearDown does, view paths do not read the node list again by
        // themselves, so a reread has to come before switching on.
        gen_viewpathing_reread();
        gen_viewpathing(2);
        ASSERT_EQ(gen_viewpathing_active(), 1);
    }
    void TearDown() override {
        gen_viewpathing(0);
        EXPECT_EQ(gen_viewpathing_active(), 0);
        EXPECT_EQ(chdir(saved_cwd_), 0);
        // The plain chdir above bypasses the library, so the directory it remembers has to be
        // dropped. All this runs before the TempDir members are destroyed.
        gen_forget_cwd();
    }
    static std::string read_stream(FILE* stream) {
        char buffer[64] = {};
        size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
        return std::string(buffer, n);
    }
    TempDir local_;
    TempDir base_;
    std::string src_;
    std::string local_src_;
    char saved_cwd_[4096];
};

TEST_F(ViewPathTest, ReadsComeFromTheFirstNodeThatHasTheFile) {
    // The local node is still empty, so this path exists there in name alone and the 12 bytes come
    // from the base.
    FILE* stream = gen_fopen(local_src_.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_stream(stream), "base content");
    std::fclose(stream);
    int fd = gen_open(local_src_.c_str(), OS_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    GenStat st;
    ASSERT_EQ(gen_stat(local_src_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size64, 12u);
    EXPECT_EQ(gen_access(local_src_.c_str(), OS_R_OK), 0);
    // Writing would copy the file first, so a write test passes.
    EXPECT_EQ(gen_access(local_src_.c_str(), OS_W_OK), 0);
    EXPECT_EQ(TempDir::read(local_src_), "<missing>");
    errno = 0;
    EXPECT_EQ(gen_access(local_.at("src/none").c_str(), OS_F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gen_fopen(local_.at("src/none").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(take_string(vp_local_relative(local_src_.c_str())), "src/a.c");
    EXPECT_EQ(take_string(vp_local_relative(local_.path().c_str())), ".");
    EXPECT_EQ(take_string(gen_vp_to_local(src_.c_str())), local_src_);
    EXPECT_EQ(take_string(gen_vp_next_version(local_src_.c_str())), src_);
}

TEST_F(ViewPathTest, ChangesCopyIntoTheLocalNodeFirst) {
    errno = 0;
    // The file exists only in the base, which may not be changed, so the removal is refused.
    EXPECT_EQ(gen_unlink(local_src_.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    FILE* stream = gen_fopen(local_src_.c_str(), "r+");
    ASSERT_NE(stream, nullptr);
    std::fputs("LOCAL", stream);
    std::fclose(stream);
    // Opening with "r+" copied the file first; the five letters then replaced "base " and left
    // "content".
    EXPECT_EQ(TempDir::read(local_src_), "LOCALcontent");
    EXPECT_EQ(TempDir::read(src_), "base content");
    struct stat st {};
    ASSERT_EQ(stat(local_src_.c_str(), &st), 0);
    // The copy of a 0444 file gains write permission for its owner, giving 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(gen_unlink(local_src_.c_str()), 0);
    GenStat gst;
    // With the local copy gone, the base file shows through again.
    EXPECT_EQ(gen_stat(local_src_.c_str(), &gst), 0);
    EXPECT_EQ(gst.st_size64, 12u);
}

TEST_F(ViewPathTest, WriteOnlyOpensDependOnTheMode) {
    // FAST: a write-only open goes straight to the local path.
    int fd = gen_open(local_src_.c_str(), OS_O_WRONLY | OS_O_CREAT, 0600);
    // The local src directory does not exist yet, and this kind of open does not make it.
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(mkdir(local_.at("src").c_str(), 0700), 0);
    FILE* stream = gen_fopen(local_src_.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    EXPECT_EQ(TempDir::read(local_src_), "");
    // The local file is removed directly so that the slow mode again finds it only in the base.
    ASSERT_EQ(unlink(local_src_.c_str()), 0);
    // SLOW: the file is copied first.
    gen_viewpathing(1);
    fd = gen_open(local_src_.c_str(), OS_O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(TempDir::read(local_src_), "base content");
}

TEST_F(ViewPathTest, CaretNamesTheLocalNode) {
    local_.write("x", "in local");
    // Leaving for the root directory shows that "^" does not depend on the current directory.
    ASSERT_EQ(chdir("/"), 0);
    FILE* stream = gen_fopen("^/x", "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_stream(stream), "in local");
    std::fclose(stream);
    EXPECT_EQ(gen_access("^", OS_F_OK), 0);
    EXPECT_EQ(take_string(vp_resolve_open("^/src/a.c", 0)), src_);
}

TEST_F(ViewPathTest, CreatAndChdirMakeLocalDirectories) {
    // A missing local directory is made with 0777 and the umask.
    mode_t saved = umask(027);
    int fd = gen_creat(local_.at("inc/new.h").c_str(), 0666);
    // The umask is restored before the assertion, which would otherwise return early and leave it
    // changed for later tests.
    umask(saved);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(local_.at("inc").c_str(), &st), 0);
    // 0777 without the bits of 027 is 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat(local_.at("inc/new.h").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The directory src exists only in the base, so the call makes it in the local node and enters
    // it there.
    EXPECT_EQ(gen_chdir(local_.at("src").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), local_.at("src"));
    // A relative name now resolves against the view-path current directory.
    EXPECT_EQ(take_string(vp_local_relative("a.c")), "src/a.c");
    FILE* stream = gen_fopen("a.c", "r");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    errno = 0;
    EXPECT_EQ(gen_chdir(local_.at("nowhere").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // This name is a plain file in the base, hence ENOTDIR and not ENOENT.
    EXPECT_EQ(gen_chdir(local_.at("a.c").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(gen_chdir(""), -1);
}

TEST_F(ViewPathTest, IllegalOptionSwitchesOff) {
    CaptureStderr capture;
    gen_viewpathing(3);
    EXPECT_NE(capture.text().find("error: Illegal viewpath option passed to gen_viewpathing"), std::string::npos);
    EXPECT_EQ(gen_viewpathing_active(), 0);
    // Off stays off: the node list is not read again.
    gen_viewpathing(2);
    EXPECT_EQ(gen_viewpathing_active(), 0);
    // The file is in the base alone, so with view paths off it is not found.
    EXPECT_EQ(gen_fopen(local_src_.c_str(), "r"), nullptr);
}

}  // namespace
