/*
 * Checks the readers declared in indgen.h that split streams and files into lines and words or
 * tell archives and ELF files by their first bytes. Stream tests feed a fixed string through
 * stream_of, while path tests write small files into a TempDir. The line and word readers share
 * one protocol: the caller starts with a NULL buffer and size 0, passes both to each call so the
 * reader can grow them, and frees the buffer at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "shared/indgen.h"
#include "support/capture_stderr.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace {

// A read stream over the given bytes.
FILE* stream_of(const std::string& bytes) {
    // The C library opens a tmpfile in binary update mode, so carriage returns survive, and
    // removes it on close. Switching from writing to reading needs the rewind, which also puts the
    // position back at byte 0.
    FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

// Reads until the answer is NULL. One buffer serves all calls, so each line is copied into the
// vector before the next read can overwrite it, and the buffer is freed once, after the loop.
std::vector<std::string> all_lines(const std::string& bytes) {
    FILE* stream = stream_of(bytes);
    char* buffer = nullptr;
    int32_t size = 0;
    std::vector<std::string> lines;
    while (char* line = gen_read_line(stream, &buffer, &size)) lines.emplace_back(line);
    std::fclose(stream);
    gen_free_hook(buffer);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(TextFileTest, ReadLineAcceptsEveryLineEnd) {
    struct Case {
        int line;
        std::string bytes;
        Lines expected;
    };
    // A lone "\r", a lone "\n" and the pair "\r\n" each end one line. So "\r\r\n" is two empty
    // lines: the first "\r" ends one and the pair ends the other. Text without a line end still
    // counts as a line.
    const Case cases[] = {
        {__LINE__, "a\rb\n", {"a", "b"}},
        {__LINE__, "a\r\n", {"a"}},
        {__LINE__, "a\nlast", {"a", "last"}},
        {__LINE__, "\n\nx\n", {"", "", "x"}},
        {__LINE__, "a\r", {"a"}},
        {__LINE__, "", {}},
        {__LINE__, "\r\r\n", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(all_lines(c.bytes), c.expected);
    }
}

TEST(TextFileTest, ReadLineGrowsItsBuffer) {
    FILE* stream = stream_of(std::string(300, 'x') + "\n\n");
    char* buffer = nullptr;
    int32_t size = 0;
    ASSERT_NE(gen_read_line(stream, &buffer, &size), nullptr);
    // This is 256 more than the 248 bytes an empty line gets below, which could not hold 300
    // characters and a terminator.
    EXPECT_EQ(size, 504);
    EXPECT_EQ(std::string(buffer), std::string(300, 'x'));
    ASSERT_NE(gen_read_line(stream, &buffer, &size), nullptr);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(gen_read_line(stream, &buffer, &size), nullptr);
    gen_free_hook(buffer);
    std::fclose(stream);
    // An empty first line into no buffer still answers a buffer.
    stream = stream_of("\n");
    buffer = nullptr;
    size = 0;
    ASSERT_NE(gen_read_line(stream, &buffer, &size), nullptr);
    EXPECT_EQ(size, 248);
    gen_free_hook(buffer);
    std::fclose(stream);
}

TEST(TextFileTest, ContentLinesAndWords) {
    FILE* stream = stream_of("  x # c\n\n   \t\n# only\n y\t\n");
    char* buffer = nullptr;
    int32_t size = 0;
    // With both flags set, blank and comment lines are skipped and surrounding blanks are cut, so
    // five lines yield "x" and "y". With both clear, further down, "#" and empty lines come back
    // as they are.
    EXPECT_STREQ(gen_read_content_line(stream, &buffer, &size, 1, 1), "x");
    EXPECT_STREQ(gen_read_content_line(stream, &buffer, &size, 1, 1), "y");
    EXPECT_EQ(gen_read_content_line(stream, &buffer, &size, 1, 1), nullptr);
    std::fclose(stream);
    stream = stream_of("a#b\n\n");
    EXPECT_STREQ(gen_read_content_line(stream, &buffer, &size, 0, 0), "a#b");
    EXPECT_STREQ(gen_read_content_line(stream, &buffer, &size, 0, 0), "");
    std::fclose(stream);
    gen_free_hook(buffer);

    stream = stream_of("  ab\ncd");
    buffer = nullptr;
    size = 0;
    EXPECT_STREQ(gen_read_word(stream, &buffer, &size), "ab");
    EXPECT_EQ(size, 250);
    // The reader has already consumed the newline after "ab". The peeked byte must go back, or the
    // next word would be "d".
    EXPECT_EQ(std::fgetc(stream), 'c');
    std::ungetc('c', stream);
    EXPECT_STREQ(gen_read_word(stream, &buffer, &size), "cd");
    EXPECT_EQ(gen_read_word(stream, &buffer, &size), nullptr);
    gen_free_hook(buffer);
    std::fclose(stream);
}

TEST(TextFileTest, LongLineKeepsItsNewline) {
    std::string longest(5000, 'q');
    FILE* stream = stream_of(longest + "\nnext");
    EXPECT_EQ(take_string(gen_read_long_line(stream)), longest + "\n");
    EXPECT_EQ(take_string(gen_read_long_line(stream)), "next");
    // The end of the stream gives an empty string; NULL is the answer for a NULL stream.
    EXPECT_EQ(take_string(gen_read_long_line(stream)), "");
    std::fclose(stream);
    EXPECT_EQ(gen_read_long_line(nullptr), nullptr);
}

TEST(TextFileTest, WholeFiles) {
    TempDir dir;
    std::string path = dir.write("f", "one two\nthree\n");
    char buffer[5] = {};
    EXPECT_EQ(gen_read_file_bytes(path.c_str(), buffer, 4), 4);
    EXPECT_STREQ(buffer, "one ");
    EXPECT_LT(gen_read_file_bytes(dir.at("missing").c_str(), buffer, 4), 0);
    char* text = nullptr;
    int64_t length = -1;
    ASSERT_EQ(gen_load_file(path.c_str(), &text, &length), 0);
    EXPECT_EQ(length, 14);
    EXPECT_EQ(take_string(text), "one two\nthree\n");
    // A failed load overwrites both outputs, so the earlier text has to be released before this
    // call.
    EXPECT_EQ(gen_load_file(dir.at("missing").c_str(), &text, &length), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(take_string(gen_read_text_file(path.c_str())), "one two\nthree\n");
    std::string empty = dir.write("empty", "");
    // The call ends the process, so EXPECT_EXIT runs it in a child. An existing but empty file
    // gets the "Cannot open" message.
    EXPECT_EXIT(gen_read_text_file(empty.c_str()), ::testing::ExitedWithCode(1), "Cannot open file '" + empty + "'");
    EXPECT_EQ(gen_count_lines(path.c_str()), 2);
    dir.write("g", "a\nb");
    EXPECT_EQ(gen_count_lines(dir.at("g").c_str()), 2);
    EXPECT_EQ(gen_count_lines(empty.c_str()), 0);
    EXPECT_EQ(gen_count_lines(dir.at("missing").c_str()), 0);
}

TEST(TextFileTest, FirstLine) {
    TempDir dir;
    dir.write("only_newline", "\n");
    dir.write("crlf", "value\r\nrest\n");
    dir.write("empty", "");
    const std::string d = dir.path();
    EXPECT_EQ(take_string(gen_first_line_of(d.c_str(), "only_newline", nullptr, "def")), "");
    EXPECT_EQ(take_string(gen_first_line_of(d.c_str(), nullptr, "crlf", "def")), "value");
    // A file with no bytes has no first line and gives the default, while the lone newline above
    // is an empty first line and gives "".
    EXPECT_EQ(take_string(gen_first_line_of(d.c_str(), "empty", nullptr, "def")), "def");
    EXPECT_EQ(take_string(gen_first_line_of(d.c_str(), "missing", nullptr, nullptr)), "<NULL>");
    // With both names NULL, the first argument is itself the path of the file.
    EXPECT_EQ(take_string(gen_first_line_of(dir.at("crlf").c_str(), nullptr, nullptr, "def")), "value");
    mkdir(dir.at("sub").c_str(), 0700);
    dir.write("sub/f", "deep");
    EXPECT_EQ(take_string(gen_first_line_of(d.c_str(), "sub", "f", nullptr)), "deep");
}

TEST(TextFileTest, Words) {
    int count = -1;
    char** words = gen_split_words("  a\tbc ", &count);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "bc");
    EXPECT_EQ(words[2], nullptr);
    gen_free_strings(words, count);
    // Blank text gives an array holding just the closing NULL, which still has to be freed. Empty
    // text gives no array.
    words = gen_split_words(" \t ", &count);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words[0], nullptr);
    gen_free_strings(words, count);
    EXPECT_EQ(gen_split_words("", &count), nullptr);
    TempDir dir;
    std::string path = dir.write("w", "x y\nz");
    words = gen_file_words(path.c_str(), &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[2], "z");
    gen_free_strings(words, count);
    EXPECT_EQ(gen_file_words(dir.at("missing").c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(TextFileTest, AppendAndCopyToStream) {
    TempDir dir;
    std::string path = dir.at("log");
    EXPECT_EQ(gen_file_appendf(path.c_str(), "%s=%d\n", "a", 1), 0);
    EXPECT_EQ(gen_file_appendf(path.c_str(), "%I64x\n", int64_t{255}), 0);
    EXPECT_EQ(TempDir::read(path), "a=1\nff\n");
    EXPECT_EQ(gen_file_appendf(dir.at("no/log").c_str(), "x"), -1);

    std::string crlf = dir.write("crlf", "a\r\nb\rc\r");
    FILE* out = std::tmpfile();
    // Both copies land in the same stream, one after the other. The first keeps the bytes; the
    // second turns "\r\n" into "\n" but leaves a lone "\r", giving "a\nb\rc\r".
    EXPECT_EQ(gen_copy_to_stream(crlf.c_str(), out), 0);
    EXPECT_EQ(gen_copy_text_to_stream(crlf.c_str(), out), 0);
    EXPECT_EQ(gen_copy_to_stream(dir.at("missing").c_str(), out), -1);
    std::rewind(out);
    char buffer[64] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), "a\r\nb\rc\ra\nb\rc\r");
}

TEST(TextFileTest, ArchiveKinds) {
    struct Case {
        int line;
        std::string head;
        int kind;
    };
    const Case cases[] = {
        {__LINE__, "!<arch>\nrest", 2},     {__LINE__, "<aiaff>\n", 3},  {__LINE__, "!<elfa>\n", 4},
        {__LINE__, "!<arch64>\n", 5},       {__LINE__, "!<arXX", 0},     {__LINE__, "PK\3\4", 1},
        {__LINE__, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Two leading bytes show that the check starts at the current position, not at the start
        // of the file, and puts the position back.
        FILE* stream = stream_of("xy" + c.head);
        std::fseek(stream, 2, SEEK_SET);
        EXPECT_EQ(gen_archive_kind(stream, "lib.a"), c.kind);
        EXPECT_EQ(std::ftell(stream), 2);
        std::fclose(stream);
    }
    FILE* stream = stream_of("!<arch>\r\n");
    CaptureStderr capture;
    EXPECT_EQ(gen_archive_kind(stream, nullptr), 6);
    std::string text = capture.text();
    std::fclose(stream);
    EXPECT_NE(text.find("error: archive file '<unknown>' has had carriage-returns (\\r)\n\tinserted before"),
              std::string::npos)
        << text;
    EXPECT_EQ(gen_archive_kind(nullptr, nullptr), 1);
}

TEST(TextFileTest, ElfStream) {
    // The literal is split because a hex escape would swallow the "E" as another digit.
    FILE* stream = stream_of("\x7f" "ELF....");
    EXPECT_EQ(gen_is_elf_stream(stream), 1);
    EXPECT_EQ(std::ftell(stream), 0);
    std::fclose(stream);
    stream = stream_of("\x7f" "EL");
    EXPECT_EQ(gen_is_elf_stream(stream), 0);
    std::fclose(stream);
    EXPECT_EQ(gen_is_elf_stream(nullptr), 0);
}

}  // namespace
