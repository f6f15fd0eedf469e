/*
 * Checks how a front end and a desktop opener are started, by pointing the library at small shell
 * scripts that write down the arguments they get. write_recorder puts such a script in a directory
 * of its own, the call under test runs it, and recorded reads its "args" file back for an exact
 * comparison. An opener stays set after the call that set it, so the tests that set one use the
 * DesktopOpener fixture, which clears it again. The Desktop tests start no script and look at
 * returned texts, errno and error messages.
 */
#include "shared/libcxxutil/ut_frontend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/env_var.h"
#include "support/gen_owned.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A stand-in program that records each argument it gets as "[arg]" lines
// in the file "args" beside it (written whole, then renamed into place)
// and exits with the given status.
std::string write_recorder(const TempDir& dir, const std::string& subdir, int status) {
    fs::create_directories(dir.at(subdir));
    // The loop begins with $0, so each recording starts with the script's own path; run with -a,
    // it holds the path line and then "[-a]".
    const std::string path = dir.write(subdir + "/prog",
                                       "#!/bin/sh\n"
                                       "out=\"$(dirname \"$0\")/args\"\n"
                                       "for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out.tmp\"\n"
                                       "mv \"$out.tmp\" \"$out\"\n"
                                       "exit " +
                                           std::to_string(status) + "\n");
    // Execute permission is what sets this script apart from the plain file that
    // AProgramThatCannotRunIsNotStarted expects to be refused.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The recorded arguments, once the stand-in has written them (bounded).
std::string recorded(const std::string& program) {
    const std::string file = (fs::path(program).parent_path() / "args").string();
    // A launch may return before the script has run, hence the polling, for about 10 seconds at
    // most (1000 times 10 ms). Waiting for the name to exist is enough because the rename makes
    // the file appear complete.
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TempDir::read(file);
}

class DesktopOpener : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, and before tmp_ is destroyed, so no later test inherits an
    // opener path in a removed directory.
    void TearDown() override { ut_set_desktop_opener(nullptr); }
    TempDir tmp_;
};

TEST(FrontEnd, StartsTheConfiguredProgramWithOptionsAndPidAsSeparateWords) {
    TempDir tmp;
    struct Case {
        int line;
        const char* options;
        std::string expected_middle;
    };
    // Null options stand for three default words, while an empty string adds none. In the last row
    // either kind of quote groups a word and is dropped, the other kind inside it stays, and a
    // backslash outside quotes is kept.
    const Case cases[] = {
        {__LINE__, nullptr, "[-sr_private]\n[-nosplash]\n[-P]\n"},
        {__LINE__, "", ""},
        {__LINE__, "-x \"two words\" 'say \"hi\"' a\\b", "[-x]\n[two words]\n[say \"hi\"]\n[a\\b]\n"},
    };
    // Numbers the directories: in a shared one, recorded could return the file of the case before.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A directory name with a blank and a quote reaches the child whole.
        const std::string program = write_recorder(tmp, "front end's " + std::to_string(n++), 0);
        ASSERT_TRUE(ut_launch_front_end_on_pid(1, program.c_str(), c.options));
        EXPECT_EQ(recorded(program), "[" + program + "]\n" + c.expected_middle + "[1]\n");
    }
}

TEST(FrontEnd, WithoutAPathTheVariableNamesTheProgram) {
    TempDir tmp;
    const std::string program = write_recorder(tmp, "fe", 0);
    // The null path below makes the launcher fall back to this variable.
    EnvVar variable(ut_front_end_variable(), program.c_str());
    ASSERT_TRUE(ut_launch_front_end_on_pid(4242, nullptr, "-a"));
    EXPECT_EQ(recorded(program), "[" + program + "]\n[-a]\n[4242]\n");
}

TEST(FrontEnd, AProgramThatCannotRunIsNotStarted) {
    TempDir tmp;
    const std::string not_executable = tmp.write("plain", "#!/bin/sh\nexit 0\n");
    struct Case {
        int line;
        std::string program;
    };
    const Case cases[] = {
        {__LINE__, tmp.path()},
        {__LINE__, tmp.at("missing")},
        {__LINE__, not_executable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_FALSE(ut_launch_front_end_on_pid(1, c.program.c_str(), nullptr));
    }
}

TEST_F(DesktopOpener, TheTargetIsOneArgumentAndADashTargetCannotBeAnOption) {
    struct Case {
        int line;
        const char* target;
        const char* expected;
    };
    // Blanks, semicolons and substitutions must arrive as literal text in one word, so no shell
    // may read the target. "--help" becomes "./--help", which names the same file but cannot be
    // parsed as an option.
    const Case cases[] = {
        {__LINE__, "/tmp/a file; rm -rf x", "[/tmp/a file; rm -rf x]\n"},
        {__LINE__, "$(touch pwned) `id`", "[$(touch pwned) `id`]\n"},
        {__LINE__, "--help", "[./--help]\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string opener = write_recorder(tmp_, "o" + std::to_string(n++), 0);
        ut_set_desktop_opener(opener.c_str());
        EXPECT_TRUE(ut_shell_open(c.target));
        EXPECT_EQ(recorded(opener), "[" + opener + "]\n" + c.expected);
    }
}

TEST_F(DesktopOpener, AnOpenerThatFailsOrCannotStartIsReported) {
    // This opener does start, so the false answers come from its exit status 4; the missing opener
    // further down fails at the start itself.
    ut_set_desktop_opener(write_recorder(tmp_, "fails", 4).c_str());
    EXPECT_FALSE(ut_shell_open("doc.txt"));
    char* error = nullptr;
    EXPECT_FALSE(ut_open_url("https://example.invalid/", &error));
    EXPECT_NE(take(error).value_or("").find("exit status 4"), std::string::npos);

    ut_set_desktop_opener(tmp_.at("no such opener").c_str());
    EXPECT_FALSE(ut_shell_open("doc.txt"));
    EXPECT_FALSE(ut_open_url("https://example.invalid/", &error));
    EXPECT_NE(take(error).value_or("").find("Could not start"), std::string::npos);
}

TEST_F(DesktopOpener, AUrlGoesToTheOpenerUnchanged) {
    const std::string opener = write_recorder(tmp_, "url", 0);
    ut_set_desktop_opener(opener.c_str());
    // A non-null junk value, so that the null check below proves that success clears the pointer.
    char* error = reinterpret_cast<char*>(1);
    const char* url = "https://example.invalid/a b?q=\"x\"&r='y'";
    EXPECT_TRUE(ut_open_url(url, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(recorded(opener), "[" + opener + "]\n[" + url + "]\n");
}

TEST_F(DesktopOpener, UrlsThatAreNoUrlsAreRefusedWithoutStartingAnything) {
    const std::string opener = write_recorder(tmp_, "never", 0);
    ut_set_desktop_opener(opener.c_str());
    // The cast gives the list one element type; a bare nullptr beside the literals would not
    // compile.
    for (const char* url : {static_cast<const char*>(nullptr), "", "-x", "--version"}) {
        SCOPED_TRACE(url ? url : "NULL");
        char* error = nullptr;
        EXPECT_FALSE(ut_open_url(url, &error));
        EXPECT_TRUE(take(error).has_value());
    }
    // ut_open_url waits for its opener's exit status, so a script started by mistake would have
    // left its file by now.
    EXPECT_FALSE(fs::exists(fs::path(opener).parent_path() / "args"));
}

TEST(Desktop, OperationsOfAnotherPlatformAnswerNotSupported) {
    char* error = nullptr;
    // Cleared before a call so that ENOTSUP cannot be left over from an earlier one.
    errno = 0;
    EXPECT_EQ(ut_html_browser_command(nullptr, &error), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(take(error), opt("Error: Could not read Windows registry to find the default HTML browser."));

    errno = 0;
    EXPECT_EQ(ut_browser_command_for("https://example.invalid/", &error), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_TRUE(take(error).has_value());
    EXPECT_EQ(ut_html_browser_command(nullptr, nullptr), nullptr);

    errno = 0;
    EXPECT_EQ(ut_cmd_shell_command("dir"), nullptr);
    EXPECT_EQ(errno, ENOTSUP);

    char* shell_command = reinterpret_cast<char*>(1);
    errno = 0;
    EXPECT_EQ(ut_write_cmd_script("echo hi\n", &shell_command), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(shell_command, nullptr);
}

TEST(Desktop, TheUrlIsPutIntoABrowserCommand) {
    // Only the first %1 is replaced. Without a placeholder the URL is appended after a blank, and
    // an empty URL adds not even the blank. A null URL acts like an empty one, but a null command
    // gives null.
    expect_texts({
        {__LINE__, take(ut_put_url_in_command("browser \"%1\" --new %1", "u")), "browser \"u\" --new %1"},
        {__LINE__, take(ut_put_url_in_command("browser", "u")), "browser u"},
        {__LINE__, take(ut_put_url_in_command("browser", "")), "browser"},
        {__LINE__, take(ut_put_url_in_command("%1", nullptr)), ""},
        {__LINE__, take(ut_put_url_in_command(nullptr, "u")), nullptr},
    });
}

TEST(Desktop, CommandLineLengthLimit) {
    EXPECT_FALSE(ut_cmdline_too_long(nullptr));
    // The limit lies between these two: 31999 characters still fit, 32000 are too many.
    EXPECT_FALSE(ut_cmdline_too_long(std::string(31999, 'x').c_str()));
    EXPECT_TRUE(ut_cmdline_too_long(std::string(32000, 'x').c_str()));
}

}  // namespace
