/*
 * Runs a small helper program through UTCommand and checks what comes back: collected output, exit
 * status, signals, environment, working directory and arguments. A typical case configures the
 * command, calls start, feeds and closes stdin if it has a pipe, calls wait and then reads the
 * buffers or the status. Collecting and merging are chosen before start, and the exit status may
 * be asked for only once the child has ended. The last test covers the one-call wrappers
 * ut_run_capture and ut_run_capture_string.
 */
#include "shared/libcxxutil/UTCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shared/libcxxutil/SharedString.h"
#include "support/gen_owned.h"

namespace {

const char* const kHelper = UT_CHILD_HELPER;

std::string stdout_of(const UTCommand& c) {
    int n = 0;
    // The length comes back apart from the pointer, so the string keeps zero bytes and needs no
    // terminator.
    const uint8_t* p = c.getStdoutData(&n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string stderr_of(const UTCommand& c) {
    int n = 0;
    const uint8_t* p = c.getStderrData(&n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// A command running the helper with the given mode and argument.
struct HelperCommand : UTCommand {
    // Starts from an empty command and adds the words one by one: the program is word 0, the mode
    // 1 and the argument 2. The calls to insertArg and replaceArg further down rely on this
    // numbering.
    HelperCommand(const char* mode, const char* arg = nullptr) : UTCommand(nullptr) {
        appendArg(kHelper);
        appendArg(mode);
        if (arg) appendArg(arg);
    }
};

TEST(UTCommand, BothStreamsFarBeyondThePipeSizeAreCollectedWhole) {
    // 1 MB on each stream, alternating: a parent that read only one
    // stream at a time would leave the child blocked on the other.
    const int size = 1 << 20;
    HelperCommand c("flood", std::to_string(size).c_str());
    c.setCollectStdout(true);
    c.setCollectStderr(true);
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.wait(20000));
    EXPECT_FALSE(c.isExecuting());
    EXPECT_EQ(c.getExitStatus(), 0);
    const std::string out = stdout_of(c);
    const std::string err = stderr_of(c);
    ASSERT_EQ(out.size(), static_cast<size_t>(size));
    ASSERT_EQ(err.size(), static_cast<size_t>(size));
    // A byte of the other stream in here would mean that the two pipes were mixed up.
    EXPECT_EQ(out.find_first_not_of("o\n"), std::string::npos);
    EXPECT_EQ(err.find_first_not_of("e\n"), std::string::npos);
}

TEST(UTCommand, MergedStderrArrivesInTheStdoutBuffer) {
    HelperCommand c("flood", "20000");
    c.setCollectStdout(true);
    c.setCollectStderr(true);
    c.setMergeStderr(true);  // turns stderr collection off
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.getStderrPipe(), nullptr);
    const std::string out = stdout_of(c);
    EXPECT_EQ(out.size(), 40000u);
    EXPECT_NE(out.find('o'), std::string::npos);
    EXPECT_NE(out.find('e'), std::string::npos);
}

TEST(UTCommand, ExitStatusesAreReported) {
    struct Case {
        int line;
        const char* code;
        int expected;
    };
    const Case cases[] = {{__LINE__, "0", 0}, {__LINE__, "3", 3}, {__LINE__, "255", 255}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        HelperCommand c("exit", k.code);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.wait(10000));
        EXPECT_EQ(c.getExitStatus(), k.expected);
        EXPECT_FALSE(c.wasSignalled());
        EXPECT_EQ(c.getPid(true), -1);
    }
}

TEST(UTCommand, WaitTimesOutThenKillEndsTheChild) {
    HelperCommand c("sleep", "20000");
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_GT(c.getPid(true), 0);
    const auto before = std::chrono::steady_clock::now();
    // Both waits must give up long before the child ends, and giving up must leave it running.
    EXPECT_FALSE(c.wait(0));
    EXPECT_FALSE(c.wait(100));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(c.isExecuting());
    EXPECT_TRUE(c.kill());
    EXPECT_TRUE(c.wait(10000));
    // Nothing is left to kill once wait has seen the end of the child, and its process id may by
    // then be in use again.
    EXPECT_FALSE(c.kill());
    EXPECT_TRUE(c.wasSignalled());
    // Signal 9 is SIGKILL, and the status follows the shell's rule of 128 plus the signal, here
    // 137.
    EXPECT_EQ(c.getExitStatus(), 128 + 9);
}

TEST(UTCommand, ExtraEnvironmentComesBeforeTheInheritedVariable) {
    ::setenv("UT_CMD_TEST_VAR", "inherited", 1);
    HelperCommand c("env", "UT_CMD_TEST_VAR");
    c.addEnvironment("UT_CMD_TEST_VAR", "extra");
    c.addEnvironment("UT_CMD_OTHER", "x");
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    // Both entries reach the child with the added one in front, so a lookup from the start of the
    // environment finds "extra". The helper was asked for one name, so UT_CMD_OTHER does not
    // appear.
    EXPECT_EQ(stdout_of(c), "UT_CMD_TEST_VAR=extra\nUT_CMD_TEST_VAR=inherited\n");
    ::unsetenv("UT_CMD_TEST_VAR");
}

TEST(UTCommand, StdinBytesReachTheChildUnchanged) {
    HelperCommand c("cat");
    c.setStdinPipe(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.writeStdinString("a\nb\r\n"));
    // The child copies until its input ends, so without this it would keep reading and the wait
    // would run out.
    c.closeStdin();
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(stdout_of(c), "a\nb\r\n");
}

TEST(UTCommand, LargeStdinWhileTheChildEchoesDoesNotDeadlock) {
    // The child writes back everything it reads; its stdout fills while
    // the parent is still writing, so the write must drain the output.
    std::string data;
    // Numbered lines make a lost, repeated or reordered piece show up in the comparison.
    for (int i = 0; data.size() < (1u << 20); ++i) data += "line " + std::to_string(i) + "\n";
    HelperCommand c("cat");
    c.setStdinPipe(true);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.writeStdin(data.data(), static_cast<int>(data.size())));
    c.closeStdin();
    ASSERT_TRUE(c.wait(20000));
    EXPECT_EQ(stdout_of(c), data);
}

TEST(UTCommand, WritingToAChildThatHasEndedFails) {
    HelperCommand c("exit", "0");
    c.setStdinPipe(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    std::string data(1 << 17, 'x');
    // Nobody reads the pipe any more. Such a write normally raises SIGPIPE, which would end the
    // test process, so the failure has to come back as false.
    EXPECT_FALSE(c.writeStdin(data.data(), static_cast<int>(data.size())));
}

TEST(UTCommand, WorkingDirectoryIsTheChildsOnly) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ut cmd dir";
    std::filesystem::create_directories(dir);
    const std::filesystem::path parent = std::filesystem::current_path();
    HelperCommand c("pwd");
    c.setWorkingDirectory(dir.c_str());
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(std::filesystem::current_path(), parent);
    ASSERT_TRUE(c.wait(10000));
    // Both sides are resolved, since the temporary directory may be reached through a link and the
    // two spellings could differ.
    EXPECT_EQ(std::filesystem::canonical(stdout_of(c)), std::filesystem::canonical(dir));
    std::filesystem::remove(dir);
}

TEST(UTCommand, LinesAreReadAsTheyArriveAndTheLastOneWithFlush) {
    HelperCommand c("lines");
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(take(c.readStdoutLine(10000)), "one");
    EXPECT_EQ(take(c.readStdoutLine(10000)), "two");
    // The unfinished line stays buffered when this read returns null, so the flushing read after
    // it can still hand it out.
    EXPECT_EQ(take(c.readStdoutLine(-1)), std::nullopt);  // "three" has no line end
    EXPECT_EQ(take(c.readStdoutLineFlush(1000)), "three");
    EXPECT_EQ(take(c.readStdoutLineFlush(0)), std::nullopt);
}

TEST(UTCommand, ArgumentsReachTheChildAsWordsWithoutAShell) {
    HelperCommand c("argv");
    c.appendArg("two words");
    c.appendArg("$HOME;`x`&|*");
    // Index 2 is the first word after the mode, so the new word goes in front of "two words" and
    // is then replaced in place.
    c.insertArg("first", 2);
    c.replaceArg("FIRST", 2);
    c.setCollectStdout(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(stdout_of(c), "FIRST\ntwo words\n$HOME;`x`&|*\n");
}

TEST(UTCommand, SkipArgv0CharRunsTheProgramWithoutItsFirstCharacter) {
    std::string marked = std::string("@") + kHelper;
    // The null entry at the end is what lets the count be given as -1. The first entry points into
    // marked, which must therefore outlive the array.
    const char* argv[] = {marked.c_str(), "exit", "7", nullptr};
    UTCommand c(argv, -1);
    c.setSkipArgv0Char(true);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait(10000));
    EXPECT_EQ(c.getExitStatus(), 7);
}

TEST(UTCommand, AProgramThatDoesNotExistDoesNotStart) {
    UTCommand c("/nonexistent/program arg");
    EXPECT_FALSE(c.start());
    EXPECT_FALSE(c.isExecuting());
    EXPECT_EQ(c.getPid(false), -1);
    UTCommand empty(static_cast<const char*>(nullptr));
    EXPECT_FALSE(empty.start());
}

TEST(UTCommand, CollectionSwitchesExcludeEachOther) {
    UTCommand c("x");
    c.setMergeStderr(true);
    c.setCollectStderr(true);  // turns merging off
    // An empty buffer gives "" while no buffer gives null, and that difference shows which switch
    // won.
    EXPECT_EQ(take(c.copyStderr(nullptr)), "");
    c.setMergeStderr(true);  // deletes the stderr buffer
    EXPECT_EQ(take(c.copyStderr(nullptr)), std::nullopt);
}

TEST(UTCommandDeathTest, ExitStatusWhileRunningIsAnAssertion) {
    // This style runs the test binary anew for the dying child instead of only forking, which
    // matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HelperCommand c("sleep", "300");
            c.start();
            c.getExitStatus();
        },
        "!_is_executing");
}

TEST(UtRunCapture, CapturesBothStreamsAndTheStatus) {
    std::string line = std::string(kHelper) + " flood 300";
    char* out = nullptr;
    char* err = nullptr;
    int out_n = 0;
    int err_n = 0;
    int status = -1;
    ASSERT_TRUE(ut_run_capture(line.c_str(), &out, &err, &out_n, &err_n, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out_n, 300);
    EXPECT_EQ(err_n, 300);
    EXPECT_EQ(take(out).value_or("").substr(0, 3), "ooo");
    EXPECT_EQ(take(err).value_or("").substr(0, 3), "eee");

    SharedString s;
    bool had_stderr = false;
    line = std::string(kHelper) + " argv hello";
    ASSERT_TRUE(ut_run_capture_string(&s, line.c_str(), true, true, &had_stderr, &status));
    // The argv mode writes its words to stdout alone, so the flag must come back false.
    EXPECT_FALSE(had_stderr);
    EXPECT_STREQ(s.c_str(), "hello\n");
    EXPECT_FALSE(ut_run_capture("/nonexistent/x", &out, nullptr, nullptr, nullptr, &status));
}

}  // namespace
