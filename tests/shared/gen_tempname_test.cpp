/*
 * Checks the choice of the temporary directory and the names, directories and files made in it.
 * The fixture points TMP at a private directory, and the tests predict names from the process id
 * and a running counter. That counter is shared by the whole process, so a test first reads it
 * from a generated name and then computes the ones that follow. Name collisions are provoked by
 * creating the predicted file or directory beforehand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/indgen.h"
#include "support/env_var.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace {

// The base-32 text of value for the given shifts.
std::string base32(uint32_t value, std::initializer_list<int> shifts, bool strip_zeros) {
    // Takes the shifts from high to low, one digit of five bits for each. With shifts 15, 10, 5, 0
    // the value 33 gives 0, 0, 1, 1, and stripping leaves "11".
    std::string out;
    for (int shift : shifts) {
        char digit = "0123456789abcdefghijklmnopqrstuv"[(value >> shift) & 31];
        // Only leading zeros are dropped, and the digit at shift 0 is kept, so a value of 0 still
        // gives "0".
        if (strip_zeros && out.empty() && digit == '0' && shift != 0) continue;
        out += digit;
    }
    return out;
}

// A private temporary directory that the tests select with TMP.
class TempNameTest : public ::testing::Test {
protected:
    // dir_ is declared first and so exists before tmp_ asks for its path. The other variables are
    // cleared because they could change the directory or the name.
    TempNameTest() : tmp_("TMP", dir_.path().c_str()), temp_("TEMP", nullptr), tmpdir_("TMPDIR", nullptr),
                     builder_("BUILDER_TEMPORARY_NAME", nullptr) {
        // Passing a fallback makes the function choose again; a null argument would answer the
        // directory cached by an earlier test.
        gen_tempdir(dir_.path().c_str());
    }
    ~TempNameTest() override { gen_tempdir("/tmp"); }
    // Counter digits of a "qm_" name: after the seven process-id digits.
    static uint32_t counter_of(const std::string& name) {
        // "qm_" and seven digits make ten characters, so the counter runs from index 10 up to the
        // dot. A name ending in "11.tmp" after them gives 33.
        std::string base = name.substr(name.rfind('/') + 1);
        std::string digits = base.substr(10, base.find('.') - 10);
        return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 32));
    }
    TempDir dir_;
    EnvVar tmp_, temp_, tmpdir_, builder_;
};

TEST_F(TempNameTest, DirectoryPrecedence) {
    TempDir other;
    std::string fallback = other.path();
    EXPECT_EQ(std::string(gen_tempdir(nullptr)), dir_.path());
    {
        // A TMP that names no existing directory is passed over, and TEMP is used ahead of the
        // fallback. Both variables return to the fixture's settings at the end of the block.
        EnvVar tmp("TMP", dir_.at("missing").c_str());
        EnvVar temp("TEMP", other.path().c_str());
        EXPECT_EQ(std::string(gen_tempdir(fallback.c_str())), other.path());
    }
    {
        // An empty TMP counts as not set, which leaves the fallback to decide.
        EnvVar tmp("TMP", "");
        EXPECT_EQ(std::string(gen_tempdir(fallback.c_str())), fallback);
        // Later calls without a fallback keep the cached answer.
        EXPECT_EQ(std::string(gen_tempdir(nullptr)), fallback);
        EXPECT_EQ(std::string(gen_tempdir_hook(nullptr)), fallback);
        // With no usable variable and a missing fallback, the answer is "/tmp".
        EXPECT_EQ(std::string(gen_tempdir(dir_.at("missing").c_str())), "/tmp");
    }
}

TEST_F(TempNameTest, NamesFromProcessIdAndCounter) {
    // Zeros are kept here because the process id fills a fixed seven digits, while the counter is
    // written without leading zeros.
    const std::string stem = dir_.path() + "/qm_" + base32(static_cast<uint32_t>(getpid()), {30, 25, 20, 15, 10, 5, 0}, false);
    char* first = gen_tempname_simple(nullptr, nullptr, "tmp");
    // A suffix with or without its dot gives the same ending, as the two expected names show.
    char* second = gen_tempname_simple(nullptr, nullptr, ".tmp");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string a = first, b = second;
    std::free(first);
    std::free(second);
    uint32_t n = counter_of(a);
    EXPECT_EQ(a, stem + base32(n, {15, 10, 5, 0}, true) + ".tmp");
    EXPECT_EQ(b, stem + base32(n + 1, {15, 10, 5, 0}, true) + ".tmp");
    // A taken name is skipped.
    std::string taken = stem + base32(n + 2, {15, 10, 5, 0}, true) + ".tmp";
    dir_.write(taken.substr(taken.rfind('/') + 1), "");
    char buffer[512];
    ASSERT_EQ(gen_tempname_simple(nullptr, buffer, "tmp"), buffer);
    // Number n + 2 exists as a file, so the counter moves on to n + 3.
    EXPECT_EQ(std::string(buffer), stem + base32(n + 3, {15, 10, 5, 0}, true) + ".tmp");
    EXPECT_EQ(base32(33, {15, 10, 5, 0}, true), "11");
}

TEST_F(TempNameTest, SecondNameCollisionMovesOnlyIt) {
    char out1[512], out2[512];
    char* probe = gen_tempname_simple(nullptr, nullptr, "a");
    uint32_t n = counter_of(probe);
    // The last underscore belongs to "qm_", so adding 8 keeps it and the seven process-id digits.
    // The counter and suffix of the second name are then put after them.
    std::string next2 = std::string(probe).substr(0, std::string(probe).rfind('_') + 8) +
                        base32(n + 1, {15, 10, 5, 0}, true) + ".b";
    std::free(probe);
    dir_.write(next2.substr(next2.rfind('/') + 1), "");
    ASSERT_EQ(gen_tempname(nullptr, out1, "a", out2, "b", nullptr, nullptr), out1);
    // The first name keeps n + 1, since only the ".b" file with that number exists; the second
    // moves to n + 2.
    EXPECT_EQ(counter_of(out1), n + 1);
    EXPECT_EQ(counter_of(out2), n + 2);
}

TEST_F(TempNameTest, BuilderName) {
    EnvVar builder("BUILDER_TEMPORARY_NAME", "build");
    char out[512];
    ASSERT_NE(gen_tempname_simple(nullptr, out, "tmp"), nullptr);
    EXPECT_EQ(std::string(out), dir_.at("build.tmp"));
    // The builder's name is used as long as no such file exists. Once it does, another name with
    // the same directory and suffix must come back.
    dir_.write("build.tmp", "");
    ASSERT_NE(gen_tempname_simple(nullptr, out, "tmp"), nullptr);
    std::string name = out;
    EXPECT_EQ(name.rfind(dir_.path() + "/", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_NE(name, dir_.at("build.tmp"));
}

TEST_F(TempNameTest, NameBesidePathAndPair) {
    TempDir other;
    // The name is placed in the directory of the given path; x.c itself does not exist.
    char* beside = gen_tempname_in(other.at("x.c").c_str(), "o");
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(std::string(beside).rfind(other.path() + "/qm_", 0), 0u);
    std::free(beside);
    char out[512];
    ASSERT_EQ(gen_tempname_pair(nullptr, out, "x", other.path().c_str(), "y"), out);
    EXPECT_EQ(std::string(out).rfind(dir_.path() + "/qm_", 0), 0u);
}

TEST_F(TempNameTest, TemporaryDirectories) {
    char id[8];
    // The low 16 bits of the process id as four hex digits: 70000 is 0x11170 and gives "1170".
    std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(getpid()) & 0xFFFF);
    std::string first = dir_.path() + "/qm" + id + "aa";
    EXPECT_EQ(take_string(gen_temp_dirname(nullptr)), first);
    // gen_temp_dirname answers a name without creating it, so the test makes the directory itself
    // to force the step from "aa" to "ab".
    mkdir(first.c_str(), 0700);
    EXPECT_EQ(take_string(gen_temp_dirname(nullptr)), dir_.path() + "/qm" + id + "ab");
    // With a umask of 0 the system trims no mode bits, so the 0700 seen below comes from the
    // function although 0777 was asked for. The mask is put back before an assertion can leave the
    // test.
    mode_t saved = umask(0);
    char* made = gen_make_temp_dir(nullptr, 0777);
    umask(saved);
    ASSERT_NE(made, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(made, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    gen_free_hook(made);
}

TEST_F(TempNameTest, TemporaryFilesArePrivate) {
    std::string pattern = dir_.at("fileXXXXXX");
    // The pattern is rewritten in place with the name chosen, so it must be a writable buffer.
    int fd = gen_create_temp_file(pattern.data());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pattern.find("XXXXXX"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
    std::string stream_pattern = dir_.at("streamXXXXXX");
    FILE* stream = gen_create_temp_stream(stream_pattern.data(), "w+");
    ASSERT_NE(stream, nullptr);
    std::fputs("x", stream);
    std::fclose(stream);
    // The stream was closed first, so its data is flushed, and the pattern now holds the real file
    // name.
    EXPECT_EQ(TempDir::read(stream_pattern), "x");
    std::string bad = dir_.at("no/fileXXXXXX");
    EXPECT_EQ(gen_create_temp_file(bad.data()), -1);
}

}  // namespace
