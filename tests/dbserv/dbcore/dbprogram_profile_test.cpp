// A program's profile as the core starts, stops and fills it: the fresh
// profile and the core's own profiling, the .dbp file written when it
// stops, and the code ranges from the front end or from the ELF file.
#include "dbserv/dbcore/dbprogram_profile.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/download/elf_builder.h"
#include "dbserv/profile/dbp_profile.h"
#include "known_names_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// Drives a profile through its life on a fake core: StartProgramProfile creates it and starts the
// core, AddProfileCodeRanges gives it address ranges, and StopProgramProfile writes it out and
// frees it. Ranges are asked of the front end first, here a test peer with a prepared answer, and
// come from the program's ELF sections when that yields none. What the core was told is read from
// target_calls, and ranges are read back into this type for comparison. The server pointer and run
// directory are global, so the fixture puts them back after each test.
struct Range {
    uint64_t start;
    uint32_t length;
    bool operator==(const Range& o) const { return start == o.start && length == o.length; }
};

// Lets a failed comparison show ranges in hexadecimal; the closing std::dec keeps later numbers on
// the same stream decimal.
std::ostream& operator<<(std::ostream& out, const Range& r) {
    return out << "{0x" << std::hex << r.start << ", 0x" << r.length << std::dec << "}";
}

std::vector<Range> ranges_of(const DBP_Profile* p) {
    std::vector<Range> out;
    for (uint32_t i = 0; i < DBP_RangeCount(p); ++i) {
        Range r{};
        DBP_RangeCounts(p, i, nullptr, &r.start, &r.length);
        out.push_back(r);
    }
    return out;
}

// An ARM core (two bytes per bucket) behind a front end that answers the
// code-range query with the integers a test sets (none: it does not know).
class ProgramProfileTest : public FrontEndLink {
protected:
    void SetUp() override {
        FrontEndLink::SetUp();
        DBP_Reset();
        server.name = "sim";
        server.cpu_names = {"a"};
        // The core and process looked up below come from this connection, so SetUp stops here if
        // it fails.
        ASSERT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        core = static_cast<FakeCpu*>(FindCoreByPid(1));
        process = core->process;
        SetProcessCpuType(process, {24, 64, 0});
        process->byte_order = 0;
        saved_run_dir_ = tcs_kept_run_directory;
        // A heap copy, since TearDown frees it before putting the saved pointer back.
        tcs_kept_run_directory = gen_strdup(dir.path().c_str());
    }
    void TearDown() override {
        // The profile and the program name go first, while the process record is still in reach;
        // the base class is torn down last, in reverse of SetUp.
        process->profile = DBP_FreeProfile(process->pid, process->profile);
        gen_free_hook(process->program_name);
        // Cleared so that the freed name cannot be released a second time with the record.
        process->program_name = nullptr;
        g_dbserv = nullptr;
        gen_free_hook(tcs_kept_run_directory);
        tcs_kept_run_directory = saved_run_dir_;
        DBP_Reset();
        FrontEndLink::TearDown();
    }
    void addHandlers() override {
        StpTestPeer* far = peer.get();
        peer->onMessage("Query", [this, far](StpPeerFields& request, StpPeerFields* reply) {
            const uint64_t saved = request.enter("req");
            const uint32_t type = static_cast<uint32_t>(request.getInt32("type"));
            request.leave(saved);
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(type);
            const int32_t mark = reply->beginRecord("val");
            // Type 5 goes out when a test has set no integers, type 1 when the reply carries some.
            reply->putInt32("type", answer_.empty() ? 5 : 1);
            reply->putInt32("opt", 0);
            reply->putInt32("numInt", static_cast<int32_t>(answer_.size()));
            reply->message()->putBytes(far->ownFieldId("iArgs"), answer_.data(),
                                       static_cast<uint32_t>(answer_.size()), 4);
            reply->putListCount("numStr", 0);
            reply->end(mark);
        });
    }
    void answer(std::vector<uint32_t> ints) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(ints);
    }
    // Returns a copy made under the lock, so the caller can compare it without sharing the vector
    // with the query handler.
    std::vector<uint32_t> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // A program with code, read-only data, writable data and bss; the file
    // becomes the process's program.
    void program(bool is64) {
        ElfBuilder elf;
        elf.is64 = is64;
        // Puts the 64-bit program's sections above 4 GiB, so that an address cut to 32 bits would
        // show in the ranges.
        const uint64_t high = is64 ? 0x40'0000'0000ull : 0;
        // Only .text and .init are loaded, executable and not writable. The others fail at least
        // one condition: .rodata is not executable, .ramcode is writable, .comment is not loaded,
        // and .data and .bss are writable data.
        elf.sections = {
            {".text", T_PROGBITS, F_A | F_X, high + 0x8000, std::vector<uint8_t>(0x40, 1)},
            {".rodata", T_PROGBITS, F_A, high + 0x9000, std::vector<uint8_t>(8, 2)},
            {".data", T_PROGBITS, F_A | F_W, high + 0xa000, std::vector<uint8_t>(8, 3)},
            {".ramcode", T_PROGBITS, F_A | F_W | F_X, high + 0xb000, std::vector<uint8_t>(8, 4)},
            {".bss", T_NOBITS, F_A | F_W, high + 0xc000, {}, 0x100},
            {".init", T_PROGBITS, F_A | F_X, high + 0xd000, std::vector<uint8_t>(6, 5)},
            {".comment", T_PROGBITS, F_X, 0, std::vector<uint8_t>(4, 6)},
        };
        // A test may call this more than once, so the earlier name is released first.
        gen_free_hook(process->program_name);
        process->program_name = gen_strdup(dir.write("prog.elf", elf.build()).c_str());
    }

    FakeServer server;
    FakeCpu* core = nullptr;
    dbprocess* process = nullptr;
    TempDir dir;

private:
    char* saved_run_dir_ = nullptr;
    // Guards answer_ and asked_, which both the test body and the query handler use.
    std::mutex mutex_;
    std::vector<uint32_t> answer_;
    std::vector<uint32_t> asked_;
};

TEST_F(ProgramProfileTest, StartingMakesAFreshProfileAndStartsTheCore) {
    struct Row {
        int line;
        const char* file;
        dberr core_answer;
        bool result;
        bool profile;
    };
    const Row rows[] = {
        {__LINE__, "a/b/prog.elf", dberr_none, true, true},
        {__LINE__, "prog.elf", dberr_not_supported, false, true},  // the core could not start
        {__LINE__, nullptr, dberr_none, true, false},     // no file: only the old one goes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Gives each row an old profile to replace, so a null pointer afterwards shows that it was
        // dropped. When the core refuses, the call reports false but the new profile stays.
        process->profile = DBP_NewProfile(process->pid, process->profile, "old.elf", 2, 1);
        core->profile_answer = row.core_answer;
        core->target_calls.clear();
        EXPECT_EQ(row.result, StartProgramProfile(core, row.file, 7));
        ASSERT_EQ(row.profile, process->profile != nullptr);
        if (!row.profile) {
            EXPECT_TRUE(core->target_calls.empty());
            continue;
        }
        EXPECT_STREQ(row.file, DBP_ProgramFile(process->profile));
        EXPECT_EQ(7u, DBP_GetSampleRate(process->profile));
        EXPECT_EQ(std::vector<std::string>{std::string("profile_start ") + row.file + " 7"}, core->target_calls);
    }
}

TEST_F(ProgramProfileTest, StoppingWritesTheFileAndFreesTheProfile) {
    StopProgramProfile(1);  // no profile: nothing happens
    EXPECT_TRUE(core->target_calls.empty());
    ASSERT_TRUE(StartProgramProfile(core, "/elsewhere/demo.axf", 10));
    // 16 bytes at 2 bytes per bucket make 8 counts, which are the 8 * 4 bytes at the end of the
    // file's size below.
    DBP_AddRange(1, process->profile, 0x8000, 0x10);
    DBP_SampleOnePC(process->profile, 0x8006, 1);
    core->target_calls.clear();
    StopProgramProfile(0);  // pid 0: the current core
    EXPECT_EQ(std::vector<std::string>{"profile_stop"}, core->target_calls);
    EXPECT_EQ(nullptr, process->profile);
    // The file takes the program's base name and lands in the kept run directory, not in
    // /elsewhere.
    const std::string written = TempDir::read(dir.at("demo.dbp"));
    ASSERT_EQ(56u + 28 + 765 + 8 * 4, written.size());
    // The offset passes three 4-byte counts and ends on the last byte of the fourth, as (0x8006 -
    // 0x8000) / 2 is 3. A 1 there means the counts are stored high byte first.
    EXPECT_EQ(1, written[56 + 28 + 765 + 3 * 4 + 3]);  // pc 0x8006: bucket 3 of 2 bytes
}

TEST_F(ProgramProfileTest, CodeRangesFromTheProgramsExecutableReadOnlySections) {
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64);
        program(is64);
        ASSERT_TRUE(StartProgramProfile(core, process->program_name, 1));
        // No answer was set, so the peer replies with type 5 and the ELF file has to supply the
        // ranges.
        EXPECT_TRUE(AddProfileCodeRanges(process, 0));
        const uint64_t high = is64 ? 0x40'0000'0000ull : 0;
        EXPECT_EQ((std::vector<Range>{{high + 0x8000, 0x40}, {high + 0xd000, 6}}), ranges_of(process->profile));
        EXPECT_EQ(is64 ? 64u : 32u, DBP_AddressWidth(process->profile));
    }
    // One query per program: type 10 for the 32-bit one, then 18 for the 64-bit one.
    EXPECT_EQ((std::vector<uint32_t>{10, 18}), asked());
}

TEST_F(ProgramProfileTest, CodeRangesFromTheFrontEndAndBadOnesSkipped) {
    program(false);
    struct Row {
        int line;
        // Groups of four words: start, end, flags and one that is 0 here. The end is exclusive, so
        // 0x100, 0x180, 1, 0 is a range at 0x100 of length 0x80.
        std::vector<uint32_t> ints;
        std::vector<Range> ranges;
        std::string message;
    };
    const Row rows[] = {
        {__LINE__, {0x100, 0x180, 1, 0, 0x400, 0x402, 3, 0}, {{0x100, 0x80}, {0x400, 2}}, ""},
        // Flag bit 0 clear, an empty range, a trailing half group: not taken.
        {__LINE__, {0x100, 0x180, 2, 0, 0x200, 0x200, 1, 0, 0x300, 0x310, 1, 0, 0x900}, {{0x300, 0x10}}, ""},
        {__LINE__,
         {0x2000, 0x1000, 1, 0, 0x300, 0x310, 1, 0},
         {{0x300, 0x10}},
         "Profile code range 0x00002000-0x00001000 from the debugger ends before it starts; range skipped\n"},
        // Too many counts for one range: skipped, and no range from the front
        // end means the file's sections are used.
        {__LINE__, {0x0, 0xfffffff0, 1, 0}, {{0x8000, 0x40}, {0xd000, 6}}, "range skipped\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        answer(row.ints);
        // Starts over with a new profile, so the ranges of the row before do not remain in it.
        ASSERT_TRUE(StartProgramProfile(core, process->program_name, 1));
        // Opened after the start, so the text holds only what adding the ranges prints.
        CaptureStderr err;
        EXPECT_TRUE(AddProfileCodeRanges(process, 0));
        const std::string text = err.text();
        EXPECT_EQ(row.ranges, ranges_of(process->profile));
        if (row.message.empty()) {
            EXPECT_EQ("", text);
        } else {
            EXPECT_NE(std::string::npos, text.find(row.message)) << text;
        }
    }
}

TEST_F(ProgramProfileTest, SixtyFourBitRangesFromTheFrontEnd) {
    program(true);
    // Addresses take two words here, low word first, so a group has six: 0x1000 and 0x40 make the
    // start 0x40'0000'1000, and 0x1100 and 0x40 the end, 0x100 bytes later.
    answer({0x1000, 0x40, 0x1100, 0x40, 1, 0,     // 0x40'0000'1000 .. 0x40'0000'1100
            0x0, 0x0, 0x0, 0x2, 1, 0,             // 8 GiB long: skipped
            0x10, 0x1, 0x0, 0x1, 1, 0});          // ends before it starts: skipped
    ASSERT_TRUE(StartProgramProfile(core, process->program_name, 1));
    CaptureStderr err;
    EXPECT_TRUE(AddProfileCodeRanges(process, 0));
    const std::string text = err.text();
    // One good range is enough to keep the ELF sections out, although the program has them.
    EXPECT_EQ((std::vector<Range>{{0x40'0000'1000ull, 0x100}}), ranges_of(process->profile));
    EXPECT_NE(std::string::npos, text.find("is too large for a profile")) << text;
    EXPECT_NE(std::string::npos, text.find("ends before it starts")) << text;
}

TEST_F(ProgramProfileTest, NoRangesWithoutAnElfProgram) {
    EXPECT_FALSE(AddProfileCodeRanges(process, 0));  // no profile
    // Gives the process a profile whose own file is not ELF. The program name is then pointed at a
    // file that does not exist, so neither source can supply ranges.
    ASSERT_TRUE(StartProgramProfile(core, dir.write("notes.txt", "plain text, no program").c_str(), 1));
    process->program_name = gen_strdup(dir.at("missing.elf").c_str());
    EXPECT_FALSE(AddProfileCodeRanges(process, 0));  // falls back to the profile's file: no ELF
    EXPECT_EQ(0u, DBP_RangeCount(process->profile));
}

TEST_F(ProgramProfileTest, EnablingAfterTheLoadAddsTheRangesAndTheSavedRate) {
    program(false);
    // Set before enabling, as the new profile takes its rate from here; the 9 passed to the hook
    // does not become the rate.
    process->profile_rate = 250;
    EXPECT_EQ(dbreq_result::success, SetProfileEnabledHook(TCS_ID::fromPid(1), process->program_name, 1, 9));
    ASSERT_NE(nullptr, process->profile);
    // These are .text and .init from the ELF file, as the peer has no integers to answer with.
    EXPECT_EQ(2u, DBP_RangeCount(process->profile));
    EXPECT_EQ(250u, DBP_GetSampleRate(process->profile));
    core->target_calls.clear();
    EXPECT_EQ(dbreq_result::success, SetProfileEnabledHook(TCS_ID::fromPid(1), process->program_name, 0, 9));
    EXPECT_EQ(std::vector<std::string>{"profile_stop"}, core->target_calls);
}

}  // namespace
