// Argument vectors of loaded programs with the plain and the general
// splitter, and host file access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbhostio.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/os/os_file.h"
#include "support/temp_dir.h"

namespace {

// Runs a command line through the splitter picked by the flag and returns the arguments as
// strings, the program name first, for the tests to compare with the expected lists. The count
// covers the program name, and a null pointer follows the last argument. Separately, the host file
// calls are tried on a file in a temporary directory, each step relying on what the one before
// left there.
std::vector<std::string> split(const char* text, bool better) {
    ScopedPorts env;
    dbserv_set_better_argument_parsing(better);
    // The splitter takes a writable buffer, so the literal is copied first.
    std::string buffer = text;
    char program[] = "prog";
    char** vector = nullptr;
    int32_t count = dbserv_split_arguments(program, buffer.data(), &vector);
    std::vector<std::string> out;
    EXPECT_NE(vector, nullptr);
    if (!vector) return out;
    // Copied into strings, as the vector is freed before the function returns.
    for (int32_t i = 0; i < count; ++i) out.push_back(vector[i]);
    EXPECT_EQ(vector[count], nullptr);
    gen_free_hook(vector);
    return out;
}

TEST(ProgramArgumentsTest, ThePlainSplitterQuotesOnlyAtTheStartOfAnArgument) {
    // A quote inside a word and a backslash are kept as they are, an unclosed quote runs to the
    // end of the text, and an empty pair of quotes still makes an argument.
    struct Case {
        int line;
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {__LINE__, "one 'two three' four", {"prog", "one", "two three", "four"}},
        {__LINE__, "  \t\n ", {"prog"}},
        {__LINE__, "", {"prog"}},
        {__LINE__, "a \"unterminated rest", {"prog", "a", "unterminated rest"}},
        {__LINE__, "it's x\\y", {"prog", "it's", "x\\y"}},
        {__LINE__, "\"\" b", {"prog", "", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.text, false), c.args);
    }
}

TEST(ProgramArgumentsTest, TheGeneralSplitterIsTheDefault) {
    ScopedPorts env;
    // Asked before split() runs, because split() sets the flag itself.
    EXPECT_TRUE(dbserv_better_argument_parsing());
    EXPECT_EQ(split("one \"two three\" four", true), (std::vector<std::string>{"prog", "one", "two three", "four"}));
}

TEST(HostIoTest, FilesReadWriteSeekAndTheirModificationTime) {
    TempDir dir;
    const std::string path = dir.at("profile.bin");
    int fd = hostio_creat(path.c_str(), 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hostio_write(fd, "abcdef", 6), 6);
    EXPECT_EQ(hostio_close(fd), 0);
    fd = hostio_open(path.c_str(), OS_O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hostio_lseek(fd, 4, 0), 4);
    char buffer[4] = {};
    // Only two of the six bytes are left after offset 4, so a read of four returns 2.
    EXPECT_EQ(hostio_read(fd, buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    hostio_close(fd);
    // Taken after the file was written and before the missing one is asked for, so it is an upper
    // bound for the first time and a lower bound for the second.
    const int64_t now = gen_time(nullptr);
    EXPECT_LE(static_cast<int64_t>(hostio_file_mtime(path.c_str())), now);
    // A missing file answers the current time.
    EXPECT_GE(static_cast<int64_t>(hostio_file_mtime(dir.at("missing").c_str())), now);
    char cwd[4096];
    EXPECT_NE(hostio_getcwd(cwd, sizeof cwd), nullptr);
    char host[256];
    EXPECT_EQ(hostio_gethostname(host, sizeof host), 0);
    EXPECT_NE(host[0], '\0');
}

}  // namespace
