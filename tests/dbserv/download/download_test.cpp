// The download driver: format choice, file errors, hooks and notes, and
// the chunking of writes and fills.
#include "dbserv/download/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/download/download_options.h"
#include "elf_builder.h"
#include "fake_download_target.h"
#include "support/temp_dir.h"

namespace {

// Holds one fake target, one temporary directory and one open file for a test. Tests that walk a
// table build a fresh FakeDownloadTarget for each row, so that records, switches and messages of
// one row can't reach the next. DownloadWrite and DownloadFill take no target, so these tests rely
// on the fake built last being the one that serves and records the calls.
class DownloadTest : public ::testing::Test {
protected:
    // A file of the given bytes, opened for reading through the services.
    int open_file(const std::string& content) {
        path_ = dir_.write("data.bin", content);
        // fd_ has room for a single descriptor, the one TearDown closes, so a test should call
        // this once.
        fd_ = target_.hostio_open(path_.c_str(), 0);
        return fd_;
    }
    void TearDown() override {
        // A negative fd_ means that no file was opened, or that the open failed, and leaves
        // nothing to close.
        if (fd_ >= 0) target_.hostio_close(fd_);
    }

    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    FakeDownloadTarget target_;
};

// A chunk ends early when that brings the next one onto a boundary. From 0x1001 with alignment 16
// the first chunk is 15 bytes, up to 0x1010; two full blocks follow and 10000 - 15 - 8192 leaves
// 1793. With the 4k switch the first chunk is 4095 bytes, up to 0x2000. With 1024-byte blocks
// three full chunks reach 0x1c01, and the fourth is cut to 1023 to end at 0x2000.
TEST_F(DownloadTest, WriteChunksFollowAlignmentAndTheFourKSwitch) {
    struct Case {
        int line;
        uint64_t alignment;
        int align_4k;
        uint32_t block;
        std::vector<uint64_t> sizes;
    };
    const Case cases[] = {
        {__LINE__, 16, 0, 4096, {15, 4096, 4096, 1793}},
        {__LINE__, 1, 1, 4096, {4095, 4096, 1809}},
        {__LINE__, 1, 0, 4096, {4096, 4096, 1808}},
        // An alignment as large as the block leaves the chunks alone.
        {__LINE__, 4096, 0, 4096, {4096, 4096, 1808}},
        // The 4k rule never makes a chunk larger than the block.
        {__LINE__, 1, 1, 1024, {1024, 1024, 1024, 1023, 1024, 1024, 1024, 1024, 1024, 785}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        std::string path = dir.write("d", std::string(10000, 'x'));
        int fd = target.hostio_open(path.c_str(), 0);
        ASSERT_GE(fd, 0);
        target.process.download_alignment = c.alignment;
        target.switches[DownloadSwitch::align_4k] = c.align_4k;
        // The byte count equals the file's size, so the last chunk is whatever remains. The true
        // argument keeps progress lines from being printed.
        EXPECT_EQ(1, DownloadWrite(fd, 1, 0, 10000, ' ', 0x1001, 10000, c.block, true, nullptr));
        EXPECT_EQ(c.sizes, target.write_sizes());
        // The chunks must join without gap or overlap: each address is the previous one plus the
        // bytes written there. Adding plain byte counts is right here because one address stands
        // for one byte in these rows.
        uint64_t at = 0x1001;
        for (const RecordedWrite& w : target.writes) {
            EXPECT_EQ(at, w.address);
            at += w.bytes.size();
        }
        target.hostio_close(fd);
    }
}

// Addresses advance in units while progress counts bytes. With two bytes to the unit, a 4-byte
// chunk moves the address by 2, giving 0x40, 0x42 and 0x44. The byte count starts from the 100
// passed in as already done and goes to 104, 108 and, after the 2-byte remainder, 110 of 200.
TEST_F(DownloadTest, WriteAdvancesInAddressUnitsAndPrintsProgress) {
    ASSERT_GE(open_file("abcdefghij"), 0);
    target_.process.address_unit = 2;
    ASSERT_EQ(1, DownloadWrite(fd_, 1, 100, 200, '@', 0x40, 10, 4, false, ".sec"));
    ASSERT_EQ(3u, target_.writes.size());
    EXPECT_EQ(0x40u, target_.writes[0].address);
    EXPECT_EQ(0x42u, target_.writes[1].address);
    EXPECT_EQ(0x44u, target_.writes[2].address);
    EXPECT_EQ('@', target_.writes[2].space);
    EXPECT_EQ("\r104/200/.sec|\r108/200/.sec|\r110/200/.sec", target_.joined_messages());
}

// Both failures print even though progress is turned off, and the carriage return comes first as a
// message of its own. The range in the write error is inclusive: 0x1000 bytes from 0x1000 end at
// 0x1fff.
TEST_F(DownloadTest, WriteFailuresPrintCarriageReturnThenWhy) {
    ASSERT_GE(open_file(std::string(0x2000, 'y')), 0);
    target_.fail_address = 0x1000;
    EXPECT_EQ(0, DownloadWrite(fd_, 1, 0, 0, ' ', 0x1000, 0x1000, 0x1000, true, nullptr));
    EXPECT_EQ("\r|Download failed, error during write 0x1000 - 0x1fff", target_.joined_messages());

    // Clearing the messages leaves fail_address armed, but a write that starts at 0x5000 and goes
    // up doesn't meet 0x1000. This second failure therefore comes from the file: 0x10000 bytes are
    // asked of one that holds 0x2000.
    target_.messages.clear();
    EXPECT_EQ(0, DownloadWrite(fd_, 1, 0, 0, ' ', 0x5000, 0x10000, 0x1000, true, nullptr));
    EXPECT_EQ("\r|Download failed, error occured reading file", target_.joined_messages());
}

// A fill is cut into steps of 0x8000, and the end of one call is repeated as the start of the
// next: 0x1000 to 0x9000, then 0x9000 to 0x10fff. The last end is the inclusive end that was asked
// for. A range whose end lies below its start makes no call and still counts as success.
TEST_F(DownloadTest, FillSplitsIntoSharedEndChunks) {
    struct Case {
        int line;
        uint64_t start;
        uint64_t end;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
    };
    const Case cases[] = {
        {__LINE__, 0x1000, 0x1000 + 0xffff, {{0x1000, 0x9000}, {0x9000, 0x10fff}}},
        {__LINE__, 0x1000, 0x103f, {{0x1000, 0x103f}}},
        // One unit: filled, not skipped.
        {__LINE__, 0x2000, 0x2000, {{0x2000, 0x2000}}},
        {__LINE__, 0x2001, 0x2000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        EXPECT_EQ(1, DownloadFill(1, 0, 0, '@', c.start, c.end, 0, true, nullptr));
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        // Reduces the records to plain pairs, so that order, number and bounds are compared in one
        // step.
        for (const RecordedFill& f : target.fills) calls.emplace_back(f.start, f.end);
        EXPECT_EQ(c.calls, calls);
    }
}

// An abort outlives the call that noticed it. The first fill stops after one chunk, and the second
// returns 0 without printing the message again. DownloadProgram starts with the state cleared,
// which is why the last part can load a file and then read DownloadAborted as 0.
TEST_F(DownloadTest, AbortIsReportedOnceAndEndsTheDownload) {
    target_.abort_at_poll = 1;
    EXPECT_EQ(0, DownloadFill(1, 0, 0, '@', 0, 0x20000, 0, true, nullptr));
    EXPECT_EQ(1u, target_.fills.size());
    EXPECT_EQ(1, DownloadAborted());
    EXPECT_EQ(0, DownloadFill(1, 0, 0, '@', 0, 0x20000, 0, true, nullptr));
    EXPECT_EQ("Download failed, aborted by user request", target_.joined_messages());
    // The abort ends that download only: the next one loads.
    target_.abort_at_poll = 0;
    target_.messages.clear();
    // An image without sections or segments is enough here: it loads with nothing to write, and
    // with quiet_load set it leaves the message list empty.
    target_.set_program(dir_.write("p", ElfBuilder().build()));
    target_.process.quiet_load = 1;
    EXPECT_EQ(1, DownloadProgram(&target_.process, DLF_ALL, 4096));
    EXPECT_EQ(0, DownloadAborted());
    EXPECT_EQ("", target_.joined_messages());
}

// A request served in one of a download's abort polls that ends, replaces
// or resets the program (the front end's terminate, detach or reset) stops
// the download within a chunk, however much is left of it, without the
// user's abort message: the process is that request's now.
TEST_F(DownloadTest, AProgramChangedDuringItsDownloadStopsItAtOnce) {
    // The sizes make an early stop plain to see. A quarter MiB of text in 4096-byte blocks is 64
    // writes, and 32 MiB of bss in steps of 0x8000 is 1024 fills, so a loader that ran on would go
    // far past the limit of 2 checked below.
    constexpr uint64_t kMiB = 1 << 20;
    const struct {
        int line;
        TestSection section;
    } rows[] = {
        {__LINE__, {".text", T_PROGBITS, F_A | F_X, 0x8000, std::vector<uint8_t>(kMiB / 4, 0x11)}},
        {__LINE__, {".bss", T_NOBITS, F_A | F_W, 0x8000, {}, 32 * kMiB}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf;
        elf.sections = {row.section};
        target.set_program(dir.write("big.elf", elf.build()));
        target.process.quiet_load = 1;
        target.change_program_at_poll = 1;
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        EXPECT_LE(target.writes.size() + target.fills.size(), 2u);
        // The return value alone can't tell this stop from a user abort, since both give 0; the
        // missing message does.
        EXPECT_FALSE(target.has_message("Download failed, aborted by user request")) << target.joined_messages();
        // The next download of the program loads it whole.
        target.writes.clear();
        // The counts have to start from zero again, or the calls of the stopped run would be added
        // to those of the full one.
        target.fills.clear();
        target.change_program_at_poll = 0;
        EXPECT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 4096)) << target.joined_messages();
        EXPECT_GT(target.writes.size() + target.fills.size(), 2u);
    }
}

// An error line naming the file is followed by the line that says the download failed, and both
// come out under quiet_load. Three bytes are too few even though they begin like an ELF file. A
// directory gives the same message as a missing file.
TEST_F(DownloadTest, SmallOrMissingFilesFailWithTheProgramName) {
    struct Case {
        int line;
        bool create;
        std::string content;
        std::string why;
    };
    const Case cases[] = {
        {__LINE__, true,
         "\x7f"
         "EL",
         "debug server: program file \"%s\" is too small"},
        {__LINE__, true, "", "debug server: program file \"%s\" is too small"},
        {__LINE__, false, "", "debug server: can't open program file \"%s\""},
        {__LINE__, false, "/", "debug server: can't open program file \"%s\""},  // a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        // For the rows that create nothing, content serves as a selector: empty picks a path that
        // doesn't exist, anything else picks the directory itself.
        std::string path = c.create            ? dir.write("p", c.content)
                           : c.content.empty() ? dir.at("missing")
                                               : dir.path();
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        std::string why = c.why;
        // The two characters of the placeholder are replaced by the path, which isn't known until
        // the temporary directory exists.
        why.replace(why.find("%s"), 2, path);
        EXPECT_EQ(why + "|debug server: download of \"" + path + "\" failed",
                  target.joined_messages());
    }
}

// The leading bytes alone decide which loader runs, and each row is recognized by an error text of
// that loader. Starts with NUL bytes pass an explicit length, because a string built from the bare
// literal would end at the first NUL.
TEST_F(DownloadTest, FirstBytesChooseTheLoader) {
    struct Case {
        int line;
        std::string start;
        std::string message;
    };
    const Case cases[] = {
        {__LINE__,
         std::string("\x7f"
                     "ELF",
                     4),
         "bad format ELF file"},
        {__LINE__, std::string("\x07\x01\x00\x00", 4),
         "Download failed, error occured reading file"},
        {__LINE__, std::string("\x01\x03\x01\x09", 4), "[Bsd_Init] bad magic"},
        {__LINE__, "garbage!", "debug server: program file \"@PATH@\" is not an ELF, COFF or a.out file"},
        {__LINE__, "#!/bin/sh\n", "debug server: program file \"@PATH@\" is not an ELF, COFF or a.out file"},
        // A COFF magic (0x01C0, big-endian) with a header that is not one.
        {__LINE__, std::string("\x01\xc0\x00\x00", 4), "bad COFF format file.               "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        // The 28 filler bytes make the file long enough to get past the size check, while 0xff
        // gives the chosen loader nothing valid to work with.
        std::string path = dir.write("p", c.start + std::string(28, '\xff'));
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        std::string message = c.message;
        // The rows can't hold the real path, so @PATH@, six characters long, stands in for it
        // until here.
        if (const size_t at = message.find("@PATH@"); at != std::string::npos) message.replace(at, 6, path);
        EXPECT_TRUE(target.has_message(message)) << target.joined_messages();
    }
}

// The hooks below are free functions without a context argument for the test, so their call counts
// and the answers they give live at file level.
int g_pre_calls = 0;
int g_post_calls = 0;
bool g_pre_answer = true;
bool g_post_answer = true;
bool pre_hook(dbprocess*, const char*) {
    ++g_pre_calls;
    return g_pre_answer;
}
bool post_hook(dbprocess*) {
    ++g_post_calls;
    return g_post_answer;
}

// A pre hook that returns false ends the download with 0 before the file is loaded, and then the
// post hook isn't called. Once the pre hook agrees, the post hook runs even after a failed load.
// Its false turns a good load into a failure, but its true can't rescue a bad one.
TEST_F(DownloadTest, HooksRunAroundTheDownload) {
    struct Case {
        int line;
        bool pre;
        bool post;
        bool garbage;  // the loader fails
        int result;
        int post_calls;
    };
    const Case cases[] = {
        {__LINE__, true, true, false, 1, 1},
        {__LINE__, true, false, false, 0, 1},
        {__LINE__, false, true, false, 0, 0},  // stops silently
        {__LINE__, true, true, true, 0, 1},    // post hooks run, result ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf;
        std::string path = dir.write("p", c.garbage ? std::string("\x7f"
                                                                  "ELF",
                                                                  4)
                                                    : elf.build());
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        // The counters are shared by the rows, so each row has to begin from zero.
        g_pre_calls = g_post_calls = 0;
        g_pre_answer = c.pre;
        g_post_answer = c.post;
        ASSERT_EQ(1, SetDownloadHooks(pre_hook, post_hook, nullptr, nullptr, nullptr));
        EXPECT_EQ(c.result, DownloadProgram(&target.process, DLF_ALL, 4096));
        EXPECT_EQ(1, g_pre_calls);
        EXPECT_EQ(c.post_calls, g_post_calls);
        if (!c.pre) {
            EXPECT_TRUE(target.messages.empty());
        }
    }
}

// A later note replaces an earlier one, so the file opened is the two-byte one. The result is the
// "too small" message and not "can't open", which proves that the note was followed, while the
// text still names the program's own path.
TEST_F(DownloadTest, NotesOpenAnotherFileButMessagesNameTheProgram) {
    std::string small = dir_.write("small", "ab");
    target_.set_program("/nonexistent/program.elf");
    target_.process.quiet_load = 1;
    ASSERT_EQ(1, SetDownloadNote(&target_.process, "/nonexistent/other"));
    ASSERT_EQ(1, SetDownloadNote(&target_.process, small.c_str()));
    EXPECT_STREQ(small.c_str(), FindDownloadNote(&target_.process));
    EXPECT_EQ(0, DownloadProgram(&target_.process, DLF_ALL, 4096));
    EXPECT_EQ(
        "debug server: program file \"/nonexistent/program.elf\" is too small|"
        "debug server: download of \"/nonexistent/program.elf\" failed",
        target_.joined_messages());
    ClearDownloadNotes();
    EXPECT_EQ(nullptr, FindDownloadNote(&target_.process));
}

// The mask keeps the low 28 bits and the second value supplies the base: 0xf0001234 becomes 0x1234
// and then 0x20001234. For a fill, both ends are mapped, so the inclusive end 0xf00000ff becomes
// 0x200000ff.
TEST_F(DownloadTest, DefaultCallbacksApplyTheAddressMask) {
    SetDownloadAddressMask(0x0fffffff, 0x20000000);
    uint8_t byte = 7;
    ASSERT_EQ(1, DownloadWriteBlock(1, ' ', 0xf0001234, 1, 1, &byte));
    ASSERT_EQ(1, DownloadFillBlock(1, '@', 0xf0000000, 0xf00000ff, 0));
    EXPECT_EQ(0x20001234u, target_.writes.at(0).address);
    EXPECT_EQ(0x20000000u, target_.fills.at(0).start);
    EXPECT_EQ(0x200000ffu, target_.fills.at(0).end);
}

// A refused value returns 0 and leaves the record at the 1 that InitProcessRecord gave it. Zero is
// refused along with values such as 3 that have more than one bit set.
TEST_F(DownloadTest, AlignmentMustBeAPowerOfTwo) {
    struct Case {
        int line;
        uint64_t value;
        int result;
        uint64_t kept;
    };
    const Case cases[] = {
        {__LINE__, 0, 0, 1},
        {__LINE__, 3, 0, 1},
        {__LINE__, 1, 1, 1},
        {__LINE__, 64, 1, 64},
        {__LINE__, 0x80000000ull, 1, 0x80000000ull},
        // The record keeps 32 bits: a larger alignment is refused, not
        // truncated to 0.
        {__LINE__, 0x100000000ull, 0, 1},
        {__LINE__, 0x8000000000000000ull, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbprocess process;
        InitProcessRecord(&process);
        EXPECT_EQ(c.result, SetDownloadAlignment(&process, c.value));
        EXPECT_EQ(c.kept, process.download_alignment);
    }
}

// Without a program, or with the unknown kind 3, the call returns 0 and prints nothing. Kind 0 is
// valid and gets as far as its opening message before the missing file makes it fail, so the
// message tells the two kinds of failure apart.
TEST_F(DownloadTest, KindsNeedAProgramFile) {
    EXPECT_EQ(0, DownloadProgramKind(&target_.process, 0, 4096));
    target_.set_program("/nonexistent/p");
    EXPECT_EQ(0, DownloadProgramKind(&target_.process, 3, 4096));
    EXPECT_TRUE(target_.messages.empty());
    EXPECT_EQ(0, DownloadProgramKind(&target_.process, 0, 4096));
    EXPECT_EQ("Downloading program text.  Please Wait...", target_.messages.at(0));
}

// Each row applies one option to a start word. The first two show the default to be 0x60: removing
// text (0x20) leaves 0x40, and adding bss (0x80) gives 0xe0. "-noload" clears 0x8000 as well,
// while "-loadall" keeps it. "-load_only_pheaders" sets two bits, 0x80000 and 0x10000, and
// "-no_load_check_phdrs" takes back just the second.
TEST(DownloadFlagOptions, SetAndClearTheirBits) {
    struct Case {
        int line;
        uint32_t before;
        const char* option;
        bool known;
        uint32_t after;
    };
    const Case cases[] = {
        {__LINE__, DOWNLOAD_FLAGS_DEFAULT, "-notext", true, 0x40},
        {__LINE__, DOWNLOAD_FLAGS_DEFAULT, "-bss", true, 0xe0},
        {__LINE__, 0x8060, "-noload", true, 0},
        {__LINE__, 0x8000, "-loadall", true, 0x80e0},
        {__LINE__, 0x60, "-no_bootargs", true, 0x8060},
        {__LINE__, 0x8060, "-bootargs", true, 0x60},
        {__LINE__, 0x60, "-load_only_pheaders", true, 0x90060},
        {__LINE__, 0x90060, "-no_load_check_phdrs", true, 0x80060},
        {__LINE__, 0x60, "-use_pheader_phys_addrs", true, 0x20060},
        {__LINE__, 0x40060, "-no_load_physical", true, 0x60},
        {__LINE__, 0x60, "-load_pheader_translate", true, 0x100060},
        {__LINE__, 0x60, "-TEXT", false, 0x60},
        {__LINE__, 0x60, "-load_progbits", false, 0x60},
        {__LINE__, 0x60, nullptr, false, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t word = c.before;
        EXPECT_EQ(c.known, ApplyDownloadFlagOption(c.option, &word));
        // Checked for the refused options too: an unknown, wrongly cased or null option must leave
        // the word as it was.
        EXPECT_EQ(c.after, word);
    }
}

}  // namespace
