/*
 * Runs the file layer against real files: opening and creating, streams, status records, memory
 * mappings, copying and checked reads and writes. Results are compared with what plain system
 * calls report, such as stat for permission bits and fcntl for the close-on-exec flag. Failure
 * cases look at the return value, errno and what is left on disk. Process-wide state that a test
 * changes, such as the umask, is put back when its guard goes out of scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/indgen.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Sets the umask for one test.
class Umask {
public:
    // umask() sets the new mask and returns the old one, so a single call both applies and saves.
    // There is no call that reads the mask without setting it.
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    // Running in the destructor restores the mask even when an ASSERT leaves the test early.
    ~Umask() { umask(saved_); }

private:
    mode_t saved_;
};

TEST(FileTest, NullArgumentsFailWithoutTouchingErrno) {
    // An arbitrary value that no call here should replace: a null argument is answered with a
    // failure value before any system call could set errno.
    errno = 1234;
    EXPECT_EQ(gen_raw_open(nullptr, OS_O_RDONLY, 0), -1);
    EXPECT_EQ(gen_raw_creat(nullptr, 0600), -1);
    EXPECT_EQ(gen_raw_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(gen_raw_fopen("x", nullptr), nullptr);
    EXPECT_EQ(gen_raw_stat(nullptr, nullptr), -1);
    EXPECT_EQ(gen_raw_fstat(-1, nullptr), -1);
    EXPECT_EQ(gen_raw_unlink(nullptr), -1);
    EXPECT_EQ(gen_raw_access(nullptr, 0), -1);
    EXPECT_EQ(gen_open(nullptr, OS_O_RDONLY, 0), -1);
    EXPECT_EQ(errno, 1234);
    // Closing a null stream counts as success, unlike the failures above.
    EXPECT_EQ(gen_fclose(nullptr), 0);
    EXPECT_EQ(gen_unsupported2(nullptr, nullptr), -1);
}

TEST(FileTest, OpenedFilesAreNotInheritedAndNotWorldWritable) {
    TempDir dir;
    // With an empty mask the kernel removes no permission bits, so a bit missing below was taken
    // away by the function under test.
    Umask mask(0);
    int fd = gen_raw_creat(dir.at("a").c_str(), 0666);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd));
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(dir.at("a").c_str(), &st), 0);
    // 0666 was asked for and the write bit for others is gone, which leaves 0664.
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    FILE* stream = gen_raw_fopen(dir.at("b").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(stream)));
    // Inheritable is the opposite of close-on-exec, so setting 1 must clear the flag and 0 must
    // set it again.
    gen_set_handle_inheritable(stream, 1);
    EXPECT_FALSE(close_on_exec(fileno(stream)));
    gen_set_handle_inheritable(stream, 0);
    EXPECT_TRUE(close_on_exec(fileno(stream)));
    EXPECT_EQ(gen_fclose(stream), 0);
    ASSERT_EQ(stat(dir.at("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);

    // The view-path create keeps the owner's read and write bits only.
    fd = gen_creat(dir.at("c").c_str(), 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(stat(dir.at("c").c_str(), &st), 0);
    // 0777 reduced to the owner's read and write bits is 0600, so the execute bit goes too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileTest, StreamModes) {
    TempDir dir;
    std::string path = dir.write("f", "abc");
    FILE* stream = gen_fopen(path.c_str(), "a+");
    ASSERT_NE(stream, nullptr);
    std::fputs("d", stream);
    EXPECT_EQ(gen_fclose(stream), 0);
    EXPECT_EQ(TempDir::read(path), "abcd");
    // The "t" for text mode is accepted, and the size still reads as 4, the "abc" from the start
    // plus the appended "d".
    stream = gen_fopen(path.c_str(), "rt");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(gen_fseek64(stream, 0, SEEK_END), 0);
    EXPECT_EQ(gen_ftell64(stream), 4);
    // Reopening with "wb" cuts the file to zero length. The old stream is given up in the call, so
    // only the returned pointer may be closed.
    stream = gen_freopen(path.c_str(), "wb", stream);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(gen_fclose(stream), 0);
    EXPECT_EQ(TempDir::read(path), "");
    EXPECT_EQ(gen_raw_fopen(path.c_str(), "q"), nullptr);
    // EINVAL for a bad mode and ENOENT for a missing file let a caller tell the two failures
    // apart.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gen_raw_fopen(dir.at("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileTest, SizesBeyondThirtyTwoBits) {
    TempDir dir;
    struct Case {
        int line;
        int64_t size;
        int raw_rc;
    };
    // The raw calls accept sizes that fit 32 unsigned bits. 0xFFFFFFFF is the largest of these,
    // and one byte more must fail with ERANGE.
    const Case cases[] = {
        {__LINE__, 0xFFFFFFFFll, 0},
        {__LINE__, 0x100000000ll, -1},
        {__LINE__, 0x100000005ll, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string path = dir.at("sparse");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending by ftruncate gives a file of over 4 GiB without writing its data.
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        GenStat st;
        // A successful call need not clear errno, so it is reset to keep a value from an earlier
        // call out of the check.
        errno = 0;
        EXPECT_EQ(gen_raw_stat(path.c_str(), &st), c.raw_rc);
        if (c.raw_rc != 0) {
            EXPECT_EQ(errno, ERANGE);
        }
        errno = 0;
        EXPECT_EQ(gen_raw_fstat(fd, &st), c.raw_rc);
        if (c.raw_rc != 0) {
            EXPECT_EQ(errno, ERANGE);
        }
        EXPECT_EQ(gen_stat_record(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size64, static_cast<uint64_t>(c.size));
        // The narrow field holds the low 32 bits as a signed number: 0xFFFFFFFF reads as -1 and
        // 0x100000005 as 5. Code that needs the true size must read st_size64.
        EXPECT_EQ(st.st_size, static_cast<int32_t>(static_cast<uint32_t>(c.size)));
        EXPECT_EQ(st.st_mode & OS_S_IFMT, OS_S_IFREG);
        EXPECT_EQ(st.st_spare1 | st.st_spare2, 0u);
        EXPECT_EQ(st.st_spare3, 0u);
        EXPECT_EQ(gen_file_size64(path.c_str()), c.size);
        EXPECT_EQ(gen_lseek64(fd, 0, SEEK_END), c.size);
        close(fd);
    }
    EXPECT_EQ(gen_file_size64(dir.at("missing").c_str()), -1);
}

TEST(FileTest, StatNeverOpensAFifo) {
    TempDir dir;
    std::string fifo = dir.at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    GenStat st;
    // Opening a FIFO without a writer would block; the status must not.
    EXPECT_EQ(gen_stat_record(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & OS_S_IFMT, static_cast<uint32_t>(S_IFIFO));
    EXPECT_EQ(st.st_size64, 0u);
    EXPECT_EQ(gen_stat_record(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & OS_S_IFMT, OS_S_IFDIR);
    EXPECT_EQ(gen_stat_record(dir.at("missing").c_str(), &st), -1);
    // The record still held the directory's data from the call above, so a zero mode shows that a
    // failed status clears it.
    EXPECT_EQ(st.st_mode, 0u);
}

class MappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_.resize(100000);
        // The letters repeat every 26 bytes, so a view that starts at a wrong offset shows
        // different text unless it is off by a multiple of 26.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
        path_ = dir_.write("data", content_);
    }
    TempDir dir_;
    std::string content_;
    std::string path_;
};

TEST_F(MappingTest, LeadAlignsToGranularity) {
    const uint64_t granularity = gen_map_granularity();
    struct Case {
        int line;
        uint64_t offset;
        uint64_t length;
    };
    const Case cases[] = {
        {__LINE__, 0, 100},
        {__LINE__, 70000, 100},
        {__LINE__, granularity, 1},
        {__LINE__, 99999, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GenMapping* mapping = nullptr;
        // The arguments after the path are length, offset, read-only and copy-on-write.
        auto* view = static_cast<char*>(gen_map_file(path_.c_str(), c.length, c.offset, 1, 0, &mapping));
        ASSERT_NE(view, nullptr);
        ASSERT_NE(mapping, nullptr);
        // The system maps from multiples of the granularity only, so the mapping starts earlier
        // and the view skips the lead. With a granularity of 4096, offset 70000 starts at 69632
        // and has a lead of 368, so 100 requested bytes map 468.
        uint64_t lead = c.offset % granularity;
        EXPECT_EQ(mapping->length, c.length + lead);
        EXPECT_EQ(view, static_cast<char*>(mapping->base) + lead);
        EXPECT_EQ(std::string(view, c.length), content_.substr(c.offset, c.length));
        // The mapping record is what gets unmapped, not the view, because the view may lie past
        // the base.
        EXPECT_EQ(gen_unmap_file(mapping), 0);
    }
    EXPECT_EQ(gen_unmap_file(nullptr), -1);
}

TEST_F(MappingTest, WritableMappingBeyondEndExtendsTheFile) {
    GenMapping* mapping = nullptr;
    // The offset equals the file size, so nothing of the requested range exists yet. A writable
    // mapping grows the file to 100000 + 10 bytes.
    auto* view = static_cast<char*>(gen_map_file(path_.c_str(), 10, 100000, 0, 0, &mapping));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "0123456789", 10);
    EXPECT_EQ(gen_unmap_file(mapping), 0);
    EXPECT_EQ(gen_file_size64(path_.c_str()), 100010);
    EXPECT_EQ(TempDir::read(path_).substr(100000), "0123456789");
}

TEST_F(MappingTest, ReadOnlyMappingBeyondEndFails) {
    GenMapping* mapping = reinterpret_cast<GenMapping*>(1);
    // Bytes 99995 to 100004 reach five past the end, and a read-only mapping may not grow the
    // file. The made-up start value shows that the mapping pointer is set to null on failure.
    EXPECT_EQ(gen_map_file(path_.c_str(), 10, 99995, 1, 0, &mapping), nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(gen_file_size64(path_.c_str()), 100000);
    EXPECT_EQ(gen_map_file(dir_.at("missing").c_str(), 10, 0, 1, 0, &mapping), nullptr);
    EXPECT_EQ(gen_map_handle(-1, 10, 0, 1, 0, &mapping), nullptr);
}

TEST_F(MappingTest, CopyOnWriteLeavesTheFileAlone) {
    GenMapping* mapping = nullptr;
    // With copy-on-write set the view can be written although read-only is set too, and the
    // changes stay private to the mapping.
    auto* view = static_cast<char*>(gen_map_file(path_.c_str(), 4, 0, 1, 1, &mapping));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "ZZZZ", 4);
    EXPECT_EQ(std::string(view, 4), "ZZZZ");
    EXPECT_EQ(gen_unmap_file(mapping), 0);
    EXPECT_EQ(TempDir::read(path_).substr(0, 4), "abcd");
}

TEST(FileCopyTest, CopiesContentAndMode) {
    TempDir dir;
    std::string big(20000, 'q');
    std::string source = dir.write("src", big);
    chmod(source.c_str(), 0750);
    EXPECT_EQ(gen_copy_file(source.c_str(), dir.at("dst").c_str()), 0);
    EXPECT_EQ(TempDir::read(dir.at("dst")), big);
    struct stat st {};
    ASSERT_EQ(stat(dir.at("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(FileCopyTest, FailuresLeaveNoDestination) {
    TempDir dir;
    std::string source = dir.write("src", "keep me");
    EXPECT_EQ(gen_copy_file(dir.at("missing").c_str(), dir.at("dst").c_str()), -1);
    // The parent directory "no" does not exist, so the target cannot be created.
    EXPECT_EQ(gen_copy_file(source.c_str(), dir.at("no/dst").c_str()), -1);
    // A directory source fails on its first read; the target goes again.
    EXPECT_EQ(gen_copy_file(dir.path().c_str(), dir.at("dst").c_str()), -1);
    EXPECT_EQ(TempDir::read(dir.at("dst")), "<missing>");
    // Copying a file onto itself must not empty it.
    EXPECT_EQ(gen_copy_file(source.c_str(), source.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    // The content is compared as well, since opening the target for writing could have emptied the
    // file before the failure was noticed.
    EXPECT_EQ(TempDir::read(source), "keep me");
}

TEST(FileCopyTest, FailedWriteKeepsADeviceTarget) {
    TempDir dir;
    std::string source = dir.write("src", "data");
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Every write to /dev/full fails with ENOSPC. The target is reached
    // through a link, so that even a wrong clean-up could only remove the
    // link; the clean-up must remove regular files only.
    std::string link = dir.at("full");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    EXPECT_EQ(gen_copy_file(source.c_str(), link.c_str()), -1);
    // errno must still tell of the failed write after the clean-up has run.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(gen_is_link(link.c_str()));
}

TEST(FileCheckedIoTest, Messages) {
    TempDir dir;
    std::string path = dir.write("empty", "");
    FILE* stream = gen_fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    char buffer[8];
    // The messages go to standard error, so the capture has to be in place before the first call.
    CaptureStderr capture;
    EXPECT_EQ(gen_safe_fread64("f", nullptr, 1, 1, stream), -1);
    // The file is empty and the stream is open for reading, so this read and the write below both
    // fail and answer 0. The messages say "fatal", yet the calls return. Without a name the
    // message says "file".
    EXPECT_EQ(gen_safe_fread64("f", buffer, 1, 8, stream), 0);
    EXPECT_EQ(gen_safe_fread64(nullptr, buffer, 1, 8, stream), 0);
    EXPECT_EQ(gen_safe_fwrite64("f", "x", 1, 1, stream), 0);
    std::string text = capture.text();
    gen_fclose(stream);
    EXPECT_NE(text.find("error: internal: null buffer passed to gen_safe_fread64"), std::string::npos) << text;
    EXPECT_NE(text.find("fatal: Error reading from 'f'"), std::string::npos) << text;
    EXPECT_NE(text.find("fatal: Error reading from file"), std::string::npos) << text;
    EXPECT_NE(text.find("fatal: Error writing to 'f'"), std::string::npos) << text;
}

}  // namespace
