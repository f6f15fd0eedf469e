/*
 * Checks the process, environment, path-key, waiting, file-size and response-file helpers declared
 * in shared/indgen.h against the real operating system, with files kept in a TempDir. Quoting and
 * running are tested as a pair: what gen_quote_argument produces must survive the splitter inside
 * gen_run_command. The response-file tests form a second pair, in which gen_write_atatfile moves a
 * long argument vector into a file and gen_expand_atatfiles reads it back. They share a
 * process-wide temporary directory setting, so a fixture points it elsewhere before its own
 * directory goes. Strings, arrays and keys obtained from the helpers are released with
 * gen_free_hook.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "shared/indgen.h"
#include "support/env_var.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace {

TEST(ProcessTest, QuoteArgument) {
    struct Case {
        int line;
        const char* argument;
        const char* quoted;
    };
    const Case cases[] = {
        {__LINE__, "a b", "\"a b\""},
        {__LINE__, "a\"b", "\"a\\\"b\""},
        {__LINE__, "a\\\"b", "\"a\\\\\\\"b\""},
        {__LINE__, "a\\\\b", "\"a\\\\b\""},
        {__LINE__, "a\\", "\"a\\\\\""},
        {__LINE__, "", ""},
        {__LINE__, "plain", "\"plain\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(gen_quote_argument(c.argument)), c.quoted);
    }
}

TEST(ProcessTest, RunCommandUsesAnArgumentVector) {
    TempDir dir;
    std::string marker = dir.at("marker");
    // Quoted arguments round-trip through the command-line splitter.
    std::string script = "echo \"$1\" > " + marker + "; exit 3";
    char* quoted_script = gen_quote_argument(script.c_str());
    char* quoted_arg = gen_quote_argument("two \"words\\");
    // The word sh after the script becomes $0 of the inner shell, which makes the quoted argument
    // $1. Both quoted strings are copied into the line here, so they can be freed straight
    // afterwards.
    std::string line = std::string("/bin/sh -c ") + quoted_script + " sh " + quoted_arg;
    gen_free_hook(quoted_script);
    gen_free_hook(quoted_arg);
    // The child's own exit status comes back, here the 3 from "exit 3".
    EXPECT_EQ(gen_run_command(line.c_str(), "q"), 3);
    EXPECT_EQ(TempDir::read(marker), "two \"words\\\n");
    // No shell reads the line: ';' and '>' reach echo as arguments.
    std::string injected = dir.at("injected");
    std::string no_shell = "/bin/echo a; touch " + injected + " > " + dir.at("redirected");
    // echo takes everything after its name as plain words and succeeds, so the status is 0 and
    // neither file may appear.
    EXPECT_EQ(gen_run_command(no_shell.c_str(), "q"), 0);
    EXPECT_EQ(TempDir::read(injected), "<missing>");
    EXPECT_EQ(TempDir::read(dir.at("redirected")), "<missing>");
    EXPECT_EQ(gen_run_command_std("true"), 0);
    // The path is not quoted, so it splits at the blanks and the program looked for is "no" in the
    // temporary directory. A program that cannot be started, a blank line and a null line all give
    // -1, which stays distinct from an exit status.
    EXPECT_EQ(gen_run_command((dir.at("no such program")).c_str(), "q"), -1);
    EXPECT_EQ(gen_run_command("   ", "q"), -1);
    EXPECT_EQ(gen_run_command(nullptr, "q"), -1);
}

TEST(ProcessTest, ProcessAlive) {
    EXPECT_EQ(gen_process_alive(gen_getpid()), 1);
    EXPECT_EQ(gen_getpid(), static_cast<int>(getpid()));
    // This is far above the largest process id Linux hands out, so no process can have it.
    EXPECT_EQ(gen_process_alive(0x7FFFFFFF), 0);
    EXPECT_EQ(gen_process_alive(-1), 0);
    pid_t child = fork();
    // _exit ends the child at once, without running the exit handlers and stream flushes it
    // inherited from the test program.
    if (child == 0) _exit(0);
    int status = 0;
    // An ended child keeps its process id until it is waited for, so it must be reaped before the
    // id can count as dead.
    waitpid(child, &status, 0);
    EXPECT_EQ(gen_process_alive(child), 0);
}

TEST(ProcessTest, Environment) {
    EnvVar empty("DBS_TEST_EMPTY", "");
    EnvVar set("DBS_TEST_SET", "v");
    // A variable set to the empty string is treated like an unset one: the default is returned
    // here, and null by gen_getenv_nonempty.
    EXPECT_STREQ(gen_getenv_default("DBS_TEST_EMPTY", "def"), "def");
    EXPECT_STREQ(gen_getenv_default("DBS_TEST_SET", "def"), "v");
    EXPECT_EQ(gen_getenv_nonempty("DBS_TEST_EMPTY"), nullptr);
    EXPECT_EQ(gen_getenv_nonempty(""), nullptr);
    // A null value stores an empty string instead of removing the variable, so getenv still finds
    // it. The result is 1 on success and 0 for an empty or null name.
    EXPECT_EQ(gen_setenv("DBS_TEST_SET", nullptr), 1);
    EXPECT_STREQ(std::getenv("DBS_TEST_SET"), "");
    EXPECT_EQ(gen_setenv("DBS_TEST_SET", "w"), 1);
    EXPECT_STREQ(std::getenv("DBS_TEST_SET"), "w");
    EXPECT_EQ(gen_setenv("", "x"), 0);
    EXPECT_EQ(gen_setenv(nullptr, "x"), 0);
}

TEST(ProcessTest, PathKeys) {
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Relative names are keyed while the temporary directory is current. Neither x nor y exists,
    // so "x/../y" has to be reduced by its text alone to match the absolute path of y.
    GenPathKey* relative = gen_path_key_copy(gen_path_key("x/../y"));
    GenPathKey* absolute = gen_path_key_copy(gen_path_key2(dir.at("y").c_str()));
    GenPathKey* other = gen_path_key_copy(gen_path_key("z"));
    // The old directory is restored before the comparisons, so a failed expectation cannot leave
    // later tests in a directory that is about to be removed.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(gen_path_key_equal(relative, absolute), 1);
    EXPECT_EQ(gen_path_key_equal(relative, other), 0);
    EXPECT_EQ(gen_path_key_equal(relative, nullptr), 0);
    // h47 only sees the first 15 bytes.
    GenPathKey* a = gen_path_key_copy(gen_path_key("/0123456789abcdefA"));
    // The two names share their first 17 bytes and differ in the 18th. That is beyond the reach of
    // h47, so only h53 tells them apart.
    GenPathKey* b = gen_path_key_copy(gen_path_key("/0123456789abcdefB"));
    EXPECT_EQ(a->h47, b->h47);
    EXPECT_NE(a->h53, b->h53);
    for (GenPathKey* k : {relative, absolute, other, a, b}) gen_free_hook(k);
}

TEST(ProcessTest, WaitReadable) {
    // Entries of -1 are skipped. With nothing left to watch the call still reports the whole
    // limit, which is also the answer for a timeout.
    int none[] = {-1, -1};
    EXPECT_EQ(gen_wait_readable(20, 2, none), 20);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int watched[] = {-1, fds[0]};
    EXPECT_EQ(gen_wait_readable(30, 2, watched), 30);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The byte is already in the pipe, so the wait ends early. The result is at least 1 and below
    // the limit, which lets a caller tell readiness from a timeout.
    int waited = gen_wait_readable(5000, 2, watched);
    EXPECT_GE(waited, 1);
    EXPECT_LT(waited, 5000);
    close(fds[0]);
    close(fds[1]);
}

TEST(ProcessTest, TruncateAndSizes) {
    TempDir dir;
    std::string f = dir.write("f", "0123456789");
    EXPECT_EQ(gen_truncate(f.c_str(), 4, 0), 0);
    EXPECT_EQ(TempDir::read(f), "0123");
    EXPECT_EQ(gen_file_size(f.c_str()), 4);
    EXPECT_EQ(gen_truncate(dir.at("missing").c_str(), 4, 0), -1);
    int fd = open(f.c_str(), O_RDWR);
    // The size 0x100000000 needs 33 bits, and its low 32 bits are all zero. A size cut to 32 bits
    // would look like an empty file, so gen_file_size must answer -1. Extending with ftruncate
    // writes no data.
    ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0);
    EXPECT_EQ(gen_file_size(f.c_str()), -1);
    EXPECT_EQ(gen_ftruncate(fd, 2), 0);
    close(fd);
    EXPECT_EQ(gen_file_size(f.c_str()), 2);
    EXPECT_GT(gen_disk_free(dir.path().c_str()), 0);
    // Failure is reported differently here: a missing path gives 0 free space, while gen_truncate
    // gives -1 for one.
    EXPECT_EQ(gen_disk_free(dir.at("missing").c_str()), 0);
    EXPECT_GT(gen_physical_memory(), 0);
    EXPECT_GE(gen_processor_count(), 1);
    int64_t now = 0;
    EXPECT_EQ(gen_time_hook(&now), now);
    EXPECT_GT(now, 1600000000);
}

// Gives each response-file test its own directory and the path of it as a string. TearDown runs
// before the members are destroyed, so the temporary directory setting changes while dir_ still
// exists.
class AtatFileTest : public ::testing::Test {
protected:
    void SetUp() override { fallback_ = dir_.path(); }
    // The cached temporary directory must not outlive this test's directory.
    void TearDown() override { gen_tempdir("/tmp"); }
    TempDir dir_;
    std::string fallback_;
};

// The argument at index is replaced by the lines of the file. A first line of -remove_atatfile is
// not inserted but has the file deleted, empty lines and leading blanks are dropped, CR LF ends a
// line like LF, and a last line without a newline still counts.
TEST_F(AtatFileTest, ReadInsertsLinesAndRemovesMarkedFiles) {
    struct Case {
        int line;
        std::string content;
        std::vector<std::string> expected;
        // Position of the last inserted argument, 1 + inserted - 1 for a start at 1. Two lines
        // give 2 and no lines give 0, so a loop that next increments index lands on "tail" in each
        // case.
        int index;
        bool removed;
    };
    const Case cases[] = {
        {__LINE__, "-remove_atatfile\n-x\n\ny\n", {"prog", "-x", "y", "tail"}, 2, true},
        {__LINE__, "-x\r\n  y", {"prog", "-x", "y", "tail"}, 2, false},
        {__LINE__, "only", {"prog", "only", "tail"}, 1, false},
        {__LINE__, "-remove_atatfile\n", {"prog", "tail"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string path = dir_.write("args", c.content);
        std::string at = "@@" + path;
        char* vector[] = {const_cast<char*>("prog"), at.data(), const_cast<char*>("tail"), nullptr};
        int index = 1;
        int count = 3;
        char** result = gen_read_atatfile(path.c_str(), vector, &index, &count);
        ASSERT_NE(result, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) got.emplace_back(result[i]);
        // The new vector keeps its terminating null, which count does not include.
        EXPECT_EQ(result[count], nullptr);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(TempDir::read(path) == "<missing>", c.removed);
        gen_free_hook(result);
    }
    int index = 0, count = 0;
    EXPECT_EQ(gen_read_atatfile(dir_.at("missing").c_str(), nullptr, &index, &count), nullptr);
}

TEST_F(AtatFileTest, WriteThenExpandRoundTrips) {
    EnvVar tmp("TMP", fallback_.c_str());
    gen_tempdir(fallback_.c_str());
    std::vector<std::string> texts = {"prog", "-a", "two words", "@@not/expanded"};
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    // The four arguments hold 29 characters, well under 1000. The limit itself comes back and the
    // vector stays as it was.
    EXPECT_EQ(gen_write_atatfile(argv.data(), 1000), 1000);
    EXPECT_EQ(argv[1], texts[1].data());
    // With a limit of 10 the arguments go into a file. The vector shrinks to one "@@file" entry
    // followed by null, and the return value is that entry's pointer as an integer.
    intptr_t entry = gen_write_atatfile(argv.data(), 10);
    ASSERT_NE(entry, 10);
    char* at = argv[0];
    EXPECT_EQ(reinterpret_cast<char*>(entry), at);
    EXPECT_EQ(argv[1], nullptr);
    ASSERT_EQ(std::strncmp(at, "@@", 2), 0);
    std::string file = at + 2;
    EXPECT_EQ(file.rfind(fallback_ + "/qm_", 0), 0u) << file;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The arguments may be private, so only the owner can read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string prog = "prog";
    char* command[] = {prog.data(), at, nullptr};
    int new_argc = 0;
    char** expanded = gen_expand_atatfiles(command, 2, &new_argc);
    ASSERT_NE(expanded, command);
    std::vector<std::string> got;
    for (int i = 0; i < new_argc; ++i) got.emplace_back(expanded[i]);
    // The program name was written to the file too, hence the second "prog". The last argument
    // starts with "@@" but came out of the file, and it is not expanded again.
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "prog", "-a", "two words", "@@not/expanded"}));
    EXPECT_EQ(TempDir::read(file), "<missing>");
    gen_free_hook(expanded);
    // The entry string was allocated by the writer and is not released with the expanded array.
    gen_free_hook(at);

    char* plain[] = {prog.data(), const_cast<char*>("@@") , nullptr};
    // A bare "@@" names no file, so the caller's own vector comes back and there is nothing to
    // free. new_argc is still set: it was 5 before this call.
    EXPECT_EQ(gen_expand_atatfiles(plain, 2, &new_argc), plain);
    EXPECT_EQ(new_argc, 2);
}

TEST_F(AtatFileTest, WriterNeverFollowsAPlantedLink) {
    EnvVar tmp("TMP", fallback_.c_str());
    EnvVar builder("BUILDER_TEMPORARY_NAME", "planted");
    gen_tempdir(fallback_.c_str());
    std::string victim = dir_.at("victim");
    // A dangling link under the predictable first name: the name looks free,
    // but the exclusive create refuses it instead of writing through it.
    ASSERT_EQ(symlink(victim.c_str(), dir_.at("planted.tmp").c_str()), 0);
    std::vector<std::string> texts = {"prog", "-a"};
    std::vector<char*> argv = {texts[0].data(), texts[1].data(), nullptr};
    // The limit of 1 forces a file to be written. EXPECT_EXIT runs the call in a child process, so
    // its exit(1) does not end the test program, and the file system can still be checked
    // afterwards.
    EXPECT_EXIT(gen_write_atatfile(argv.data(), 1), ::testing::ExitedWithCode(1), "Can't open .*planted.tmp for writing");
    EXPECT_EQ(TempDir::read(victim), "<missing>");
}

}  // namespace
