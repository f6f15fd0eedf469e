/*
 * Checks start-up and shutdown of a program: which path and name gen_init derives from argv, that
 * it takes a switch argument out, and which log lines gen_destruct writes. The cases run in gtest
 * exit-test children; start_child() gives each a fresh switch state and hooks that print to
 * standard error. The child makes its calls and ends itself, and the parent matches the exit code
 * and the full standard error against an anchored pattern. That text shows the order of the hook
 * calls and the shutdown steps, so a stray line fails a case too.
 */
#include "shared/gen_init.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/gen_dirlist.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_proc.h"
#include "support/temp_dir.h"

namespace {

// Start-up and shutdown happen once per process, so every test runs them
// in a child and reports through its exit code and standard error.

// Collects what goes wrong in the child; finish() ends it with code 0
// when nothing did, else prints the differences and ends with 1.
class ChildCheck {
public:
    // Mismatches are collected instead of ending the child at the first one, so a single run
    // reports them together.
    void equal(const std::string& what, const std::string& got, const std::string& expected) {
        if (got != expected) problems_ += what + ": got \"" + got + "\", expected \"" + expected + "\"\n";
    }
    [[noreturn]] void finish() {
        std::fputs(problems_.c_str(), stderr);
        // std::_Exit need not flush streams and runs no exit handlers. The text is therefore
        // flushed here, and a shutdown registered as an exit handler cannot add lines to what the
        // parent matches.
        std::fflush(stderr);
        std::_Exit(problems_.empty() ? 0 : 1);
    }

private:
    std::string problems_;
};

// Building a std::string from a null pointer is undefined, so null becomes a visible marker that
// can be compared like other text.
std::string text(const char* s) { return s ? s : "<NULL>"; }

// The shutdown's log lines and the hook calls, in order, on standard error.
// Exit handlers that earlier tests left in this process (the lock files')
// log on channels of their own, which are not shown.
void print_log_line(const char* channel, const char* line) {
    if (std::string(channel) == "indgeninit") std::fprintf(stderr, "%s> %s\n", channel, line);
}
void count_thread_log() { std::fputs("thread log\n", stderr); }
void count_dump() { std::fputs("dump\n", stderr); }

// A fresh switch state that finds no ".gsw" file.
void start_child() {
    gen_switch_reset("/nonexistent/prog");
    gen_log_string_hook = print_log_line;
    gen_init_thread_log_hook = count_thread_log;
    gen_init_dump_hook = count_dump;
}

// gen_init with argv0 (NULL: an empty argument vector), a switch argument
// and one more argument.
[[noreturn]] void start_and_check_name(const char* argv0, const std::string& path, const std::string& name) {
    start_child();
    // Without the log hook, a good run prints just the lines of the other two hooks, which is the
    // pattern the parent expects.
    gen_log_string_hook = nullptr;
    std::string arg0 = argv0 ? argv0 : "";
    std::string sw = "-QMKXSampleGSwitch";
    std::string other = "x";
    // The strings live in locals because argv needs writable characters that stay valid through
    // the checks. With a null argv0 the count is 0 and argv[0] is null, so the arguments behind it
    // are not part of the vector and are not checked.
    char* argv[] = {argv0 ? arg0.data() : nullptr, sw.data(), other.data(), nullptr};
    int argc = argv0 ? 3 : 0;
    gen_init(&argc, argv, 0, 0);
    ChildCheck check;
    check.equal("path", text(gen_progpath()), path);
    check.equal("name", text(gen_progname()), name);
    if (argv0) {
        // The switch is taken out of the vector: three arguments become two, "x" moves from index
        // 2 to 1, and the closing null moves from 3 to 2.
        check.equal("argc", std::to_string(argc), "2");
        check.equal("argv[1]", text(argv[1]), "x");
        check.equal("argv[2]", text(argv[2]), "<NULL>");
        check.equal("switch", std::to_string(gen_switch_lookup("SampleGSwitch")->value), "1");
    }
    check.finish();
}

// Two start-ups, then a normal exit.
[[noreturn]] void start_twice_and_exit() {
    start_child();
    std::string arg0 = "/opt/first.exe";
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    gen_init(&argc, argv, 0, 0);
    std::string again0 = "/opt/second";
    std::string sw = "-QMKXSampleGSwitch";
    char* again[] = {again0.data(), sw.data(), nullptr};
    int again_count = 2;
    gen_init(&again_count, again, 0, 0);
    ChildCheck check;
    check.equal("name", text(gen_progname()), "second");
    check.equal("argc", std::to_string(again_count), "2");
    check.equal("switch", std::to_string(gen_switch_lookup("SampleGSwitch")->value), "0");
    std::fflush(stderr);
    std::exit(0);  // the shutdown runs among the exit handlers, once
}

[[noreturn]] void start_with_view_paths_and_shut_down(const std::string& nodes) {
    start_child();
    // With the three hooks off, a good run leaves standard error empty, as the parent's "^$"
    // demands.
    gen_log_string_hook = nullptr;
    gen_init_thread_log_hook = nullptr;
    gen_init_dump_hook = nullptr;
    // The environment is settled before the reread and gen_init, so that the outcome depends on
    // the given nodes and not on variables inherited from the shell.
    setenv("NVPATH", nodes.c_str(), 1);
    unsetenv("QMK_VP_OFF");
    unsetenv("QMK_VP_SLOW");
    gen_viewpathing_reread();
    std::string arg0 = "/opt/srv";
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    gen_init(&argc, argv, 0, 2);
    ChildCheck check;
    check.equal("active after start-up", std::to_string(gen_viewpathing_active()), "1");
    // The semicolon separates two entries, hence 2. They are added before gen_destruct so that a
    // count of 0 afterwards shows that the shutdown emptied the list.
    check.equal("added", std::to_string(gen_dirlist_add("/a;/b", 0, 0)), "2");
    gen_destruct();
    check.equal("active after shutdown", std::to_string(gen_viewpathing_active()), "0");
    check.equal("entries after shutdown", std::to_string(gen_dirlist_get(nullptr, nullptr)), "0");
    check.finish();
}

TEST(GenInitTest, ProgramPathAndName) {
    char module[4096];
    ASSERT_NE(os_program_path(module, sizeof module), nullptr);
    const std::string module_path = module;
    // If no slash is found, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text
    // as the name.
    const std::string module_name = module_path.substr(module_path.rfind('/') + 1);
    struct Case {
        int line;
        const char* argv0;
        std::string path;
        std::string name;
    };
    // The name loses its directory and a final ".exe" in either letter case: "srv.EXE" gives
    // "srv", while "srv.exe.old" stays whole. Drive paths with backslashes count as absolute on
    // this platform too.
    const Case cases[] = {
        {__LINE__, "C:\\tools\\srv.EXE", "C:\\tools\\srv.EXE", "srv"},
        {__LINE__, "C:\\tools\\srv.bin", "C:\\tools\\srv.bin", "srv.bin"},
        {__LINE__, "/opt/tools/srv.exe", "/opt/tools/srv.exe", "srv"},
        {__LINE__, "/opt/tools/srv.exe.old", "/opt/tools/srv.exe.old", "srv.exe.old"},
        {__LINE__, "/opt/tools/srv", "/opt/tools/srv", "srv"},
        // Not absolute: the system's name for the running program.
        {__LINE__, "srv", module_path, module_name},
        {__LINE__, "bin/srv.exe", module_path, module_name},
        {__LINE__, nullptr, module_path, module_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(start_and_check_name(c.argv0, c.path, c.name), ::testing::ExitedWithCode(0),
                    "^thread log\ndump\n$");
    }
}

TEST(GenInitTest, SecondCallRefreshesTheNameOnlyAndShutdownLogsOnce) {
    // "dump" comes twice but "thread log" once: the second gen_init calls the dump hook again and
    // skips the thread log. The single set of gen_destruct lines shows that two start-ups still
    // lead to one shutdown.
    EXPECT_EXIT(start_twice_and_exit(),
        ::testing::ExitedWithCode(0),
        "^thread log\ndump\ndump\n"
        "indgeninit> gen_destruct: entered\n"
        "indgeninit> gen_destruct: calling WSACleanup\n"
        "indgeninit> gen_destruct: returned from WSACleanup\n"
        "indgeninit> gen_destruct: returning\n$");
}

TEST(GenInitTest, ShutdownRunsOnceAndWithoutStartUpSkipsTheSockets) {
    // With no start-up before it, the first gen_destruct goes from "entered" straight to
    // "returning". The second finds the shutdown already done and returns early.
    EXPECT_EXIT(
        {
            start_child();
            gen_destruct();
            gen_destruct();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^indgeninit> gen_destruct: entered\n"
        "indgeninit> gen_destruct: returning\n"
        "indgeninit> gen_destruct: entered\n"
        "indgeninit> gen_destruct: returning early\n$");
    // Here the explicit gen_destruct does the full shutdown, WSACleanup lines included. The
    // closing "entered" and "returning early" come from the exit handler that std::exit runs
    // afterwards.
    EXPECT_EXIT(
        {
            start_child();
            gen_init_from_path("/opt/tools/srv.exe", 0, 0);
            gen_destruct();
            ChildCheck check;
            check.equal("name", text(gen_progname()), "srv");
            check.equal("path", text(gen_progpath()), "/opt/tools/srv.exe");
            std::fflush(stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^thread log\ndump\n"
        "indgeninit> gen_destruct: entered\n"
        "indgeninit> gen_destruct: calling WSACleanup\n"
        "indgeninit> gen_destruct: returned from WSACleanup\n"
        "indgeninit> gen_destruct: returning\n"
        "indgeninit> gen_destruct: entered\n"
        "indgeninit> gen_destruct: returning early\n$");
}

TEST(GenInitTest, ViewPathsAreOnAfterStartUpAndOffAfterShutdown) {
    TempDir local;
    TempDir base;
    // NVPATH takes its nodes separated by colons. The child ends through std::_Exit, which
    // destroys no locals, so the TempDir destructors run in the parent alone, after the match.
    const std::string nodes = local.path() + ":" + base.path();
    EXPECT_EXIT(start_with_view_paths_and_shut_down(nodes),
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
