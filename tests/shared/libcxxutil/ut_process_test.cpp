/*
 * Runs the process functions against real children, mostly a helper program whose first argument
 * picks its behaviour, and checks exit codes, output and pipe ends. A child stays waitable after
 * it ends until ut_wait_any_process collects it, so a test that holds a pid collects it once,
 * directly or through reap. Children that sleep for 20 seconds stand for processes that do not end
 * in time; the tests kill them instead of waiting. ProcessTest supplies a directory per test for
 * output files and working directories.
 */
#include "shared/libcxxutil/ut_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shared/gen_memory.h"
#include "support/capture_stderr.h"

namespace {

namespace fs = std::filesystem;

// Path of the helper, supplied by the build. Most commands below insert it without quotes, so it
// must not contain a blank.
const char* const kHelper = UT_CHILD_HELPER;

// A file that cannot be opened reads as an empty string, so an expected empty output also matches
// a file that was not created.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private directory whose name holds a blank, removed afterwards.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test name and pid keep apart tests and runs that go on at the same time.
        dir_ = fs::temp_directory_path() / (std::string("ut process ") +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                            " " + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Signal 0 delivers nothing and only checks the pid. A child that has ended but was not collected
// still counts as existing.
bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Collects a child that a test left waitable.
void reap(int pid) {
    int code = 0;
    // Waits at most 10 seconds. A time-out answers 0 and a child already collected answers -1;
    // either fails the test.
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, &pid, 1), pid);
}

TEST_F(ProcessTest, ShellCommandsWithDirectoryPrefixAndQuotedProgram) {
    const fs::path out = dir_ / "out.txt";
    const std::string helper = kHelper;
    struct Case {
        int line;
        std::string command;
        int code;           // ut_run_to_file's answer
        std::string output; // what the child wrote
    };
    // The "cd DIR ;" prefix is taken off before the program is started, with or without blanks
    // around it. A closing quote ends the program name, so "glued" does not reach the helper as an
    // argument. Commands that start nothing answer 0, just like a successful run. The expected
    // directories are canonical because the child reports its path with symbolic links resolved.
    const Case cases[] = {
        {__LINE__, "cd '" + dir_.string() + "' ; " + helper + " pwd", 0, fs::canonical(dir_).string()},
        {__LINE__, "  cd \"" + dir_.string() + "\";" + helper + " pwd", 0, fs::canonical(dir_).string()},
        {__LINE__, "'" + helper + "' argv 'a b' c", 0, "a b\nc\n"},
        {__LINE__, "\"" + helper + "\"glued argv x", 0, "x\n"},
        {__LINE__, helper + " exit 9", 9, ""},
        {__LINE__, "cd " + dir_.string(), 0, ""},         // no ';': nothing started
        {__LINE__, "cd " + dir_.string() + " ;  ", 0, ""}, // nothing after ';'
        {__LINE__, "\"" + helper + " argv", 0, ""},       // unterminated quote
        {__LINE__, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Otherwise output from the case before could pass for this one's.
        fs::remove(out);
        EXPECT_EQ(ut_run_to_file(c.command.c_str(), out.c_str()), c.code);
        EXPECT_EQ(read_file(out), c.output);
    }
    // An output file that cannot be created gives -1, which differs from the helper's exit code 0.
    EXPECT_EQ(ut_run_to_file((helper + " exit 0").c_str(), (dir_ / "missing" / "x").c_str()), -1);
}

TEST_F(ProcessTest, RunToFileReplacesWhatTheFileHeld) {
    const fs::path out = dir_ / "out.txt";
    std::ofstream(out) << "old contents that are longer than the new ones\n";
    EXPECT_EQ(ut_run_to_file((std::string(kHelper) + " argv new").c_str(), out.c_str()), 0);
    EXPECT_EQ(read_file(out), "new\n");
}

TEST_F(ProcessTest, WaitForChildWarnsAndKillsOrLeavesTheChildRunning) {
    int pid = -1;
    ASSERT_TRUE(ut_run_shell_command((std::string(kHelper) + " sleep 20000").c_str(), &pid, -1, -1, -1));
    {
        CaptureStderr err;
        // With the kill argument false the time-out answers false and leaves the child alone; the
        // second wait passes true, kills it and answers true.
        EXPECT_FALSE(ut_wait_for_child(pid, "sleeper", 50, true, false, nullptr));
        EXPECT_NE(err.text().find("sleeper (handle=" + std::to_string(pid) + ") took more than 50 msecs to shut down\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(process_exists(pid));

    // Static because the callback is a plain function pointer, and a lambda that captures does not
    // convert to one.
    static int killed_pid;
    killed_pid = 0;
    {
        CaptureStderr err;
        EXPECT_TRUE(ut_wait_for_child(pid, "sleeper", 50, true, true, [](int p, const char*) { killed_pid = p; }));
        EXPECT_NE(err.text().find("took more than 50 msecs to shut down, terminating process\n"), std::string::npos);
    }
    EXPECT_EQ(killed_pid, pid);
    int code = 0;
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, &pid, 1), pid);
    // A child ended by a signal reports 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(code, 128 + SIGKILL);
}

TEST_F(ProcessTest, WaitForChildrenMarksThoseThatEnded) {
    UTWaitChild children[2] = {{-1, nullptr, false}, {-1, nullptr, false}};
    ASSERT_TRUE(ut_run_shell_command((std::string(kHelper) + " exit 0").c_str(), &children[0].pid, -1, -1, -1));
    ASSERT_TRUE(ut_run_shell_command((std::string(kHelper) + " sleep 20000").c_str(), &children[1].pid, -1, -1, -1));
    // The first has ended before the call; the second outlives the limit.
    ASSERT_TRUE(ut_wait_for_child(children[0].pid, "quick", 10000, false, false, nullptr));
    // False because one child outlasts the 100 ms; the exited flags tell which one did not.
    EXPECT_FALSE(ut_wait_for_children(2, children, 100, false, false));
    EXPECT_TRUE(children[0].exited);
    EXPECT_FALSE(children[1].exited);
    // The ended child stays waitable for its owner.
    reap(children[0].pid);
    EXPECT_TRUE(ut_terminate_process(children[1].pid));
    reap(children[1].pid);
    // Pid 0 has to be refused: to kill() it means the caller's whole process group, this test
    // included.
    EXPECT_FALSE(ut_terminate_process(0));
}

TEST_F(ProcessTest, WaitAnyProcessTimesOutAndReportsTheOneThatEnded) {
    int pids[2] = {-1, -1};
    ASSERT_TRUE(ut_run_shell_command((std::string(kHelper) + " sleep 20000").c_str(), &pids[0], -1, -1, -1));
    int code = -1;
    // 0 means that time ran out with the child still running, whereas -1 below means that no
    // listed child is left to wait for, as with an empty list.
    EXPECT_EQ(ut_wait_any_process(&code, false, 30, pids, 1), 0);
    ASSERT_TRUE(ut_run_shell_command((std::string(kHelper) + " exit 4").c_str(), &pids[1], -1, -1, -1));
    EXPECT_EQ(ut_wait_any_process(&code, false, 10000, pids, 2), pids[1]);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(ut_wait_any_process(&code, false, 0, pids + 1, 1), -1);  // already collected
    ut_terminate_process(pids[0]);
    EXPECT_EQ(ut_wait_any_process(&code, true, 10000, pids, 1), pids[0]);
    EXPECT_EQ(ut_wait_any_process(&code, false, 0, nullptr, 0), -1);
}

TEST_F(ProcessTest, DetachedOutputIsAppendedAndTheLifetimePipeEndsWithTheChild) {
    const fs::path log = dir_ / "log.txt";
    std::ofstream(log) << "before\n";
    int pid = -1;
    UTPipeEnd* lifetime = nullptr;
    ASSERT_TRUE(ut_run_detached_to_file((std::string(kHelper) + " pwd").c_str(), &pid, &lifetime, true, true,
                                        log.c_str(), false, dir_.c_str()));
    ASSERT_NE(lifetime, nullptr);
    char buffer[16];
    int n = -1;
    // Blocks until the child has gone: its stdin was the pipe's write end.
    EXPECT_FALSE(lifetime->read(&n, buffer, sizeof buffer));
    EXPECT_FALSE(lifetime->isOpen());
    delete lifetime;
    reap(pid);
    // Read only after the child is gone, so its output is complete; the helper prints the
    // directory without a line feed.
    EXPECT_EQ(read_file(log), "before\n" + fs::canonical(dir_).string());
    EXPECT_FALSE(ut_run_detached_to_file("/nonexistent/x", &pid, nullptr, true, true, log.c_str(), false, nullptr));
}

TEST_F(ProcessTest, PipeEndsReadWriteAndSeeTheOtherSideGo) {
    int w = -1;
    int r = -1;
    ASSERT_TRUE(ut_create_pipe(&w, &r));
    // On the heap so that delete can close the write end in the middle of the test.
    auto* writer = new UTPipeEnd(w, false);
    UTPipeEnd reader(r, false);
    EXPECT_FALSE(reader.hasData());
    int n = 0;
    EXPECT_TRUE(writer->write(&n, "hello", 5));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(reader.hasData());
    // Room for three characters and the NUL, so "hello" takes two reads: "hel", then "lo".
    char buffer[4];
    EXPECT_TRUE(reader.read(&n, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), "hel");  // at most size - 1, NUL-terminated
    // Two bytes are still unread here; they must be delivered before the end of data shows.
    delete writer;
    EXPECT_TRUE(reader.read(&n, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), "lo");
    EXPECT_TRUE(reader.hasData());  // the end of data is there to read
    EXPECT_FALSE(reader.read(&n, buffer, sizeof buffer));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_FALSE(reader.read(&n, buffer, sizeof buffer));

    ASSERT_TRUE(ut_create_pipe(&w, &r));
    UTPipeEnd lone_writer(w, false);
    {
        // Leaving this block closes the only read end; with it open, the one-byte write would
        // simply land in the pipe's buffer.
        UTPipeEnd gone(r, false);
    }
    // The reader has gone: a failure, not a SIGPIPE.
    EXPECT_FALSE(lone_writer.write(&n, "x", 1));
    EXPECT_FALSE(lone_writer.isOpen());
}

TEST_F(ProcessTest, SpawnedChildGetsTheGivenDescriptorsAndDirectory) {
    const fs::path out = dir_ / "spawn.txt";
    std::ofstream(out).close();
    int pid = -1;
    EXPECT_FALSE(ut_spawn_program("/nonexistent/program", &pid, -1, -1, -1));
    EXPECT_EQ(pid, -1);
    // The count passed with this array is 2, without the closing null.
    const char* argv[] = {kHelper, "pwd", nullptr};
    UTPipeEnd* out_end = nullptr;
    ASSERT_TRUE(ut_spawn_redirected(argv, 2, dir_.c_str(), &pid, nullptr, &out_end, nullptr, false, false, nullptr,
                                    nullptr));
    std::string text;
    char buffer[256];
    // Receives the bytes read without the NUL, so each round appends exactly n characters.
    int n = 0;
    while (out_end->read(&n, buffer, sizeof buffer)) text.append(buffer, static_cast<size_t>(n));
    delete out_end;
    reap(pid);
    EXPECT_EQ(text, fs::canonical(dir_).string());
    // A child's handle here is its process id, so the conversion returns the same number.
    EXPECT_EQ(ut_get_process_id(pid), pid);
}

}  // namespace
