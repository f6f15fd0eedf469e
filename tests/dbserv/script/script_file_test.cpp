/*
 * Runs script files through the script command and through RunSetupScript. Each test writes small
 * files into a temporary directory, runs them and compares the output, including the closing
 * message that tells whether the script completed or was aborted. The lines of a file go one by
 * one through the services' direct command path, which the fake records together with the pid.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_services.h"
#include "support/temp_dir.h"

namespace {

class ScriptFiles : public ScriptGlueTest {
protected:
    void SetUp() override {
        ScriptGlueTest::SetUp();
        // A known pid gives the recorded lines a fixed 5: prefix and avoids the warning about a
        // missing pid.
        SetScriptPid(5);
    }
    std::string script_line(const std::string& path) { return "script " + path; }
    TempDir dir_;
};

TEST_F(ScriptFiles, AbortReportsTheFailingLineCountingCommentsAndBlanks) {
    std::string path = dir_.write("three.txt", "print one\n# a comment\npid zz\nprint never\n");
    std::string out = run(script_line(path).c_str(), DBS_ERR_GENERAL);
    EXPECT_EQ(out, "one\nIllegal use of pid command!\nError: General Error\nCommand 'pid zz' failed.\n"
                   "ABORTED execution of script '" + path + "' on line #3.\nError: General Error\n");
    EXPECT_FALSE(IsScriptFileRunning());
    // Each line ran as a DirectCommand for the script pid; the comment did not.
    EXPECT_EQ(fake_.direct_lines, (std::vector<std::string>{"5:print one", "5:pid zz"}));
}

TEST_F(ScriptFiles, LinesLoseTheirLineEndsAndEchoShowsThem) {
    // The first line is not echoed, because echo is still off when it is read. Blank lines are not
    // shown, and the last line runs without a line end. The loop's lines are echoed once as they
    // are read, then its body prints 3, 2 and 1.
    std::string path = dir_.write("crlf.txt", "echo on\r\n\r\n\nx = 3\r\nwhile x > 0\nprint $x\nx = x - 1\nendwhile");
    std::string out = run(script_line(path).c_str());
    EXPECT_EQ(out, "x = 3\nwhile x > 0\nprint $x\nx = x - 1\nendwhile\n3\n2\n1\n"
                   "execution of script '" + path + "' complete.\n");
    // The setting outlives the script that changed it.
    EXPECT_TRUE(GetScriptEcho());
}

TEST_F(ScriptFiles, FileNameWordsAreChecked) {
    EXPECT_EQ(run("script", DBS_ERR_GENERAL), "no script filename specified.\nError: General Error\n");
    EXPECT_EQ(run("script a.txt b.txt", DBS_ERR_GENERAL), "Extra text 'b.txt' after command\nError: General Error\n");
}

TEST_F(ScriptFiles, RelativeNamesAreLookedForNextToTheProgram) {
    std::string path = dir_.write("beside.txt", "print found\n");
    // Only the directory part of this path is used for the lookup; program.elf itself is not
    // created.
    std::string program = dir_.at("program.elf");
    SetScriptProgramPath(program.c_str());
    EXPECT_EQ(run("script beside.txt"), "found\nexecution of script '" + path + "' complete.\n");

    std::string out = run("script missing_script.txt", DBS_ERR_GENERAL);
    std::string expected = "cmd_script: could not open script 'missing_script.txt'.\n"
                           "cmd_script: could not open script at '" + dir_.at("missing_script.txt") + "'.\n";
    // rfind with position 0 tests for a prefix. Further text may follow the two messages, so only
    // the start and the error line are checked.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_NE(out.find("Error: General Error\n"), std::string::npos);

    // An absolute name is tried as it is, and only that.
    std::string absolute = dir_.at("absent.txt");
    EXPECT_EQ(run(script_line(absolute).c_str(), DBS_ERR_GENERAL),
              "cmd_script: could not open script '" + absolute + "'.\nError: General Error\n");
}

TEST_F(ScriptFiles, SetupScriptRunsWhenSet) {
    // Having no setup script counts as success and prints nothing.
    EXPECT_EQ(RunSetupScript(), 1);
    EXPECT_EQ(take_output(), "");
    // The blank in the name checks that the path is passed on whole and not split into words.
    std::string good = dir_.write("setup file.txt", "print setting up\n");
    fake_.set_setup_script(good.c_str());
    EXPECT_EQ(RunSetupScript(), 1);
    EXPECT_EQ(take_output(),
              "script " + good + " (setup)\nsetting up\nexecution of script '" + good + "' complete.\n");
    std::string bad = dir_.write("bad.txt", "nosuchcommand\n");
    fake_.set_setup_script(bad.c_str());
    EXPECT_EQ(RunSetupScript(), 0);
    EXPECT_NE(take_output().find("ABORTED execution of script '" + bad + "' on line #1.\n"), std::string::npos);
}

TEST_F(ScriptFiles, ScriptThatRunsItselfStopsAtTheNestingLimit) {
    std::string path = dir_.at("self.txt");
    // The file holds its own full path, so every run starts another until the shared nesting limit
    // refuses one.
    dir_.write("self.txt", "script " + path + "\n");
    std::string out = run(script_line(path).c_str(), DBS_ERR_GENERAL);
    EXPECT_NE(out.find("Only 5 levels of nested target/t/time/quiet/nofail commands allowed.\n"), std::string::npos);
    // The failure has to unwind all the levels and leave no script marked as running.
    EXPECT_FALSE(IsScriptFileRunning());
}

}  // namespace
