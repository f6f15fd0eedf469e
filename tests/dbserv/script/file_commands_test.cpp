/*
 * Runs the script commands that open, write, read and close files against real files in a
 * temporary directory. A line such as fd = open <path> leaves the descriptor in the script
 * variable fd, which the later lines name. Checks look at the number a command gives back and,
 * once the file is closed, at the bytes on disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_services.h"
#include "support/temp_dir.h"

namespace {

class FileCommands : public ScriptGlueTest {
protected:
    std::string open_line(const std::string& name) { return "fd = open " + dir_.at(name); }
    TempDir dir_;
};

TEST_F(FileCommands, WriteThenReadBackLinesAndWords) {
    ASSERT_EQ(line(open_line("data.bin").c_str()), 0);
    // Runs of blanks and tabs between words are written as one blank: 5 + 1 + 4 + 1 + 5 = 16
    // characters.
    EXPECT_EQ(result_of("fprint fd hello   wide\tworld"), 16);
    EXPECT_EQ(result_of("fprint fd \\n"), 2);  // the text as the interpreter hands it over
    EXPECT_EQ(result_of("fprintb fd 0x01020304"), 4);
    EXPECT_EQ(result_of("close fd"), 0);
    std::string content = TempDir::read(dir_.at("data.bin"));
    uint32_t word = 0x01020304;
    std::string expected = "hello wide world\\n" + std::string(reinterpret_cast<const char*>(&word), 4);
    EXPECT_EQ(content, expected);

    dir_.write("lines.txt", "first line\nsecond\nABCD");
    ASSERT_EQ(line(open_line("lines.txt").c_str()), 0);
    // The count includes the newline, 10 + 1, and the variable keeps it, so print, which adds its
    // own, shows two.
    EXPECT_EQ(result_of("fread fd one"), 11);
    EXPECT_EQ(run("print $one"), "first line\n\n");
    EXPECT_EQ(result_of("fread fd two"), 7);
    EXPECT_EQ(result_of("freadb fd word"), 4);
    // The first byte read lands in the lowest bits, giving 0x44434241 for ABCD.
    EXPECT_EQ(result_of("v = word"), static_cast<int32_t>('A' | 'B' << 8 | 'C' << 16 | 'D' << 24));
    // At end of file both reads answer 0 and still set their variable, to empty text or to 0.
    EXPECT_EQ(result_of("fread fd three"), 0);
    EXPECT_EQ(run("print $three"), "\n");
    EXPECT_EQ(result_of("freadb fd short"), 0);
    EXPECT_EQ(result_of("v = short"), 0);
    EXPECT_EQ(result_of("close fd"), 0);
}

TEST_F(FileCommands, OpenKeepsExistingContent) {
    dir_.write("keep.txt", "abcdef");
    ASSERT_EQ(line(open_line("keep.txt").c_str()), 0);
    // Writing starts at offset 0 of the untruncated file, so two characters replace ab.
    EXPECT_EQ(result_of("fprint fd XY"), 2);
    EXPECT_EQ(result_of("close fd"), 0);
    EXPECT_EQ(TempDir::read(dir_.at("keep.txt")), "XYcdef");
}

TEST_F(FileCommands, BadDescriptorsAndVariables) {
    EXPECT_EQ(run("open", DBS_ERR_GENERAL), "Usage: open <file>\nError: General Error\n");
    EXPECT_EQ(result_of(("fd = open " + dir_.at("no/such/dir/f")).c_str()), -1);
    // Descriptors that open did not hand out are never touched (here the
    // standard error stream), and closing twice fails.
    ASSERT_EQ(line("other = 2"), 0);
    EXPECT_EQ(result_of("fprint other text"), -1);
    EXPECT_EQ(result_of("fprintb other 5"), -1);
    EXPECT_EQ(result_of("fread other v"), -1);
    EXPECT_EQ(result_of("freadb other v"), -1);
    EXPECT_EQ(result_of("close other"), -1);
    ASSERT_EQ(line(open_line("twice.txt").c_str()), 0);
    EXPECT_EQ(result_of("close fd"), 0);
    EXPECT_EQ(result_of("close fd"), -1);
    // A variable that does not hold an integer fails silently.
    const char* silent[] = {"close", "close text", "fprint text x", "fread nothing v", "freadb text v",
                            "fprintb text 1"};
    // The quotes make this a string even though it looks like a number.
    ASSERT_EQ(line("text = \"3\""), 0);
    for (const char* text : silent) EXPECT_EQ(run(text, DBS_ERR_GENERAL), "Error: General Error\n") << text;
}

}  // namespace
