/*
 * Checks the profile module from both ends: samples are fed into address ranges divided into
 * buckets, then the counts are read back through the API or decoded from the big-endian file. A
 * profile needs ranges and a non-zero sample rate before samples count, so tests set those up
 * first. The module and the run directory are global state, which the fixture resets and restores
 * around each test. Profiles made per process id and the process-independent tables set up by
 * DBPInit share DBPWriteProfileBuffers as a way to the file.
 */
#include "dbserv/profile/dbp_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// A file that cannot be opened gives an empty vector, which the word readers below turn into
// failed comparisons.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes are in big-endian order. Past the end it returns a marker that the expected values do
// not use, so a short file fails a check instead of being read out of bounds.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0xdeadbeef;
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Returns 32 bits so that the marker for a short file cannot equal a real 16-bit count.
uint32_t be16(const std::vector<uint8_t>& b, size_t at) {
    if (at + 2 > b.size()) return 0xdeadbeef;
    return uint32_t{b[at]} << 8 | b[at + 1];
}

// The low word comes first although each word is big-endian: 0x1'2345'0000 is stored as 23 45 00
// 00, then 00 00 00 01.
uint64_t low_first64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t{be32(b, at)} | uint64_t{be32(b, at + 4)} << 32;
}

// Each test starts from a clean module and writes its files into its own
// directory, through the run directory that the profile writers honour.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        DBP_Reset();
        saved_run_dir_ = tcs_kept_run_directory;
        // A heap copy, because TearDown releases whatever the global points to at that time. A
        // test that changes the directory must free the old copy and install another one made the
        // same way.
        tcs_kept_run_directory = gen_strdup(dir_.path().c_str());
    }
    void TearDown() override {
        // The profiles go before the module is reset. The saved pointer is put back last, so the
        // fixture frees its own string and not the one it found.
        for (auto& [pid, p] : made_) DBP_FreeProfile(pid, p);
        DBP_Reset();
        gen_free_hook(tcs_kept_run_directory);
        tcs_kept_run_directory = saved_run_dir_;
    }
    // The bucket is in bytes, and a rate of 0 leaves the profile inactive. The profile is
    // remembered for TearDown, so a test must not free it; tests that call DBP_NewProfile
    // themselves free their own.
    DBP_Profile* make(uint32_t pid, uint32_t bucket, uint32_t rate, const char* program = "/some/where/prog.elf") {
        DBP_Profile* p = DBP_NewProfile(pid, nullptr, program, bucket, 1);
        DBP_SetSampleRate(p, rate);
        made_.push_back({pid, p});
        return p;
    }

    TempDir dir_;
    char* saved_run_dir_ = nullptr;
    // The pid is kept next to the profile because DBP_FreeProfile takes both.
    std::vector<std::pair<uint32_t, DBP_Profile*>> made_;
};

TEST_F(ProfileTest, SamplesCountInTheBucketOfTheFirstRangeThatHoldsThem) {
    struct Row {
        int line;
        uint32_t bucket;
        uint32_t pc;
        int32_t weight;
        int range;  // -1: out of range
        uint32_t index;
    };
    // The index is (pc - start) / bucket, rounded down: 0x1009 with 4-byte buckets gives 9 / 4 =
    // 2. A range excludes its end, so 0x100a belongs to range 1, and 0x1010 with 2-byte buckets is
    // 6 / 2 = 3 there.
    const Row rows[] = {
        {__LINE__, 4, 0x1000, 1, 0, 0},  {__LINE__, 4, 0x1008, 1, 0, 2},   {__LINE__, 4, 0x1009, 1, 0, 2},
        {__LINE__, 4, 0x100a, 1, 1, 0},  {__LINE__, 4, 0x0fff, 1, -1, 0},  {__LINE__, 2, 0x1003, 5, 0, 1},
        {__LINE__, 3, 0x1008, 1, 0, 2},  {__LINE__, 1, 0x1009, 2, 0, 9},   {__LINE__, 2, 0x2000, 1, 2, 0},
        {__LINE__, 2, 0x1010, 1, 1, 3},  {__LINE__, 4, 0x3000, 1, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        DBP_Reset();
        DBP_Profile* p = DBP_NewProfile(1, nullptr, "p.elf", row.bucket, 1);
        DBP_SetSampleRate(p, 100);
        DBP_AddRange(1, p, 0x1000, 10);      // ceil(10 / bucket) counts
        DBP_AddRange(1, p, 0x100a, 0x20);    // right after it
        DBP_AddRange(1, p, 0x2000, 4);
        DBP_AddRange(1, p, 0x1000, 0x1000);  // overlaps: never reached first
        uint32_t n = 0;
        DBP_RangeCounts(p, 0, &n, nullptr, nullptr);
        // The last bucket may be partly used, so the count rounds up: 10 bytes need 3 buckets of 4
        // but 10 of 1.
        EXPECT_EQ((10 + row.bucket - 1) / row.bucket, n);
        DBP_SampleOnePC(p, row.pc, row.weight);
        if (row.range < 0) {
            // The total grows by the sample's weight, not by one per call.
            EXPECT_EQ(uint32_t(row.weight), DBP_OutOfRangeTotal(p));
            EXPECT_EQ(0u, DBP_InRangeTotal(p));
        } else {
            const uint32_t* counts = DBP_RangeCounts(p, row.range, &n, nullptr, nullptr);
            // These two stop the test before counts is indexed through a null pointer or past its
            // end.
            ASSERT_NE(nullptr, counts);
            ASSERT_LT(row.index, n);
            EXPECT_EQ(uint32_t(row.weight), counts[row.index]);
            EXPECT_EQ(uint32_t(row.weight), DBP_InRangeTotal(p));
        }
        DBP_FreeProfile(1, p);
    }
}

TEST_F(ProfileTest, InactiveProfilesNegativeWeightsAndOverflowingCounts) {
    // Ranges alone do not make a profile active; the rate must be non-zero as well.
    DBP_Profile* p = make(1, 4, 0);
    DBP_AddRange(1, p, 0x1000, 16);
    EXPECT_TRUE(DBP_HasRanges(p));
    EXPECT_FALSE(DBP_IsActive(p));
    DBP_SampleOnePC(p, 0x1000, 1);  // rate 0: not sampling
    EXPECT_EQ(0u, DBP_InRangeTotal(p) + DBP_OutOfRangeTotal(p));
    // Flags 3 ask for both actions, yet an inactive profile is treated as nothing to write.
    EXPECT_EQ(0, DBPWriteProfileBuffers(1, 3));

    DBP_SetSampleRate(p, 10);
    {
        CaptureStderr err;
        DBP_SampleOnePC(p, 0x1000, -3);
        EXPECT_EQ("DBP_SampleOnePC(0x00001000, -3): negative weight\n", err.text());
    }
    EXPECT_EQ(0u, DBP_InRangeTotal(p) + DBP_OutOfRangeTotal(p));

    DBP_SampleOnePC(p, 0x1004, 0x7ffffffe);
    DBP_SampleOnePC(p, 0x1004, 1);  // reaches 0x7fffffff
    DBP_SampleOnePC(p, 0x1004, 1);  // would overflow: out of range instead
    // The pointer is used again after DBP_ClearBuffers, which therefore has to zero the counts in
    // place and not replace the array.
    const uint32_t* counts = DBP_RangeCounts(p, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(0x7fffffffu, counts[1]);
    EXPECT_EQ(0x7fffffffu, DBP_InRangeTotal(p));
    EXPECT_EQ(1u, DBP_OutOfRangeTotal(p));

    DBP_ClearBuffers(p);
    EXPECT_EQ(0u, counts[1]);
    EXPECT_EQ(0u, DBP_InRangeTotal(p) + DBP_OutOfRangeTotal(p));
}

TEST_F(ProfileTest, AddingA64BitRangeDropsThe32BitOnes) {
    DBP_Profile* p = make(1, 2, 1);
    DBP_AddRange(1, p, 0x1000, 0x10);
    DBP_AddRange(1, p, 0x2000, 0x10);
    EXPECT_EQ(32u, DBP_AddressWidth(p));
    // The first 64-bit range switches the profile over and discards both earlier ranges, leaving a
    // range count of 1.
    DBP_AddRange64(1, p, 0x1'0000'0000ull, 0x20);
    EXPECT_EQ(64u, DBP_AddressWidth(p));
    ASSERT_EQ(1u, DBP_RangeCount(p));
    DBP_AddRange(1, p, 0x3000, 0x10);  // no 32-bit table any more
    EXPECT_EQ(1u, DBP_RangeCount(p));
    // Offsets 2 and 3 share bucket 1 of two bytes. 0x2000 lay in a range that was dropped, so it
    // now counts as out of range.
    const uint64_t pcs[] = {0x1'0000'0002ull, 0x1'0000'0003ull, 0x2000};
    DBP_SamplePCs64(p, pcs, 3);
    EXPECT_EQ(2u, DBP_RangeCounts(p, 0, nullptr, nullptr, nullptr)[1]);
    EXPECT_EQ(1u, DBP_OutOfRangeTotal(p));
}

TEST_F(ProfileTest, UnreasonableRangesAreSkippedWithAMessage) {
    DBP_Profile* p = make(1, 1, 1);
    CaptureStderr err;
    // With one-byte buckets the length is also the number of counts, so this would need about four
    // thousand million of them.
    DBP_AddRange(1, p, 0x1000, 0xffffffffu);
    DBP_AddRange64(1, p, 0x8000'0000'0000ull, 0xfffffff0u);
    const std::string text = err.text();
    EXPECT_NE(std::string::npos, text.find("Profile range at 0x00001000 of 0xffffffff bytes")) << text;
    EXPECT_NE(std::string::npos, text.find("range skipped")) << text;
    EXPECT_EQ(0u, DBP_RangeCount(p));
    DBP_AddRange64(1, p, 0x8000, 0x100);  // a sound range still goes in
    EXPECT_EQ(1u, DBP_RangeCount(p));
}

TEST_F(ProfileTest, TheRangesOfAProfileHoldABoundedNumberOfCounts) {
    DBP_SetMaxCounts(100);
    DBP_Profile* p = make(1, 2, 1);
    struct Row {
        int line;
        uint32_t length;
        uint32_t ranges_after;
    };
    // The limit covers the sum over the ranges, at two bytes per count: 60 + 41 = 101 is refused,
    // 60 + 40 = 100 fits. The refused range uses up nothing. The last row's single byte still
    // rounds up to one count, which makes 101.
    const Row rows[] = {
        {__LINE__, 120, 1},  // 60 counts
        {__LINE__, 82, 1},   // 41 more: too many
        {__LINE__, 80, 2},   // 40 more: exactly the limit
        {__LINE__, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        CaptureStderr err;
        DBP_AddRange(1, p, 0x1000, row.length);
        EXPECT_EQ(row.ranges_after, DBP_RangeCount(p));
        const bool refused = err.text().find("range skipped") != std::string::npos;
        // The message must appear for the second and fourth rows and stay away for the other two.
        EXPECT_EQ(refused, row.line != rows[0].line && row.line != rows[2].line);
    }
}

TEST_F(ProfileTest, TimeIsTheInRangeTotalOverTheRateAsFixedPoint) {
    DBP_Profile* p = make(1, 2, 300);
    uint32_t whole = 0, fraction = 0;
    // 1000 / 300 is 3 with 100 left over, and 100 / 300 in units of 2^-32 is 0x55555555, rounded
    // down.
    DBP_TimeToFixed(p, 1000, &whole, &fraction);
    EXPECT_EQ(3u, whole);
    EXPECT_EQ(0x55555555u, fraction);
    // Without a rate there is nothing to divide by, so the count itself comes back as the whole
    // part.
    DBP_SetSampleRate(p, 0);
    DBP_TimeToFixed(p, 7, &whole, &fraction);
    EXPECT_EQ(7u, whole);
    EXPECT_EQ(0u, fraction);
}

// The layout of the file for each version: header words, range records,
// the strings, the counter-set block and where every count lands.
TEST_F(ProfileTest, FileHeaderRecordsAndCountPositions) {
    struct Row {
        int line;
        bool wide;       // 64-bit ranges: version 4
        bool sets;       // a counter set: version 3 (or 4)
        int ranges;      // 1 or 2
        uint32_t version;
        uint32_t first;  // offset of the first count
    };
    // The offsets add up the parts in file order: 56 header bytes, 28 per range record (36 when
    // wide), 765 for the strings. Wide files put a 4-byte address width before the records. The
    // 8-byte counter-set block comes with version 3 and up, even without a set; a set adds 72
    // bytes and one range record. The first row gives 56 + 28 + 765 = 849.
    const Row rows[] = {
        {__LINE__, false, false, 1, 2, 56 + 28 + 765},
        {__LINE__, false, false, 2, 2, 56 + 2 * 28 + 765},
        {__LINE__, false, true, 1, 3, 56 + 28 + 765 + 8 + 72 + 28},
        {__LINE__, false, true, 2, 3, 56 + 2 * 28 + 765 + 8 + 72 + 28},
        {__LINE__, true, false, 1, 4, 56 + 4 + 36 + 765 + 8},
        {__LINE__, true, false, 2, 4, 56 + 4 + 2 * 36 + 765 + 8},
        {__LINE__, true, true, 2, 4, 56 + 4 + 2 * 36 + 765 + 8 + 72 + 36},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        DBP_Reset();
        const std::string program = dir_.write("prog.elf", "x");
        DBP_Profile* p = DBP_NewProfile(7, nullptr, program.c_str(), 2, 1);
        DBP_SetSampleRate(p, 4);
        // The wide base needs more than 32 bits, so a lost high word would show in the decoded
        // addresses.
        const uint64_t base = row.wide ? 0x1'2345'0000ull : 0x8000;
        // Both lengths are multiples of the 2-byte bucket, which keeps length / 2 exact further
        // down.
        const uint32_t length[2] = {10, 6};  // 5 and 3 counts
        for (int i = 0; i < row.ranges; ++i) {
            if (row.wide) {
                DBP_AddRange64(7, p, base + 0x100 * i, length[i]);
            } else {
                DBP_AddRange(7, p, static_cast<uint32_t>(base + 0x100 * i), length[i]);
            }
        }
        DBP_CounterSet* set = nullptr;
        if (row.sets) {
            set = DBP_AddCounterSet(p, 9, "cache misses", 4);
            DBP_AddCounterRange64(p, set, base, 8);  // 2 counts
            // The set has its own 4-byte buckets: 5 / 4 = 1, so the 11 goes to its second count
            // and the first stays 0.
            DBP_AddAddressCount64(p, set, base + 5, 11);
        }
        for (int i = 0; i < 3; ++i) DBP_SampleOnePC64(p, base + 8, 1);        // range 0, bucket 4
        if (row.ranges == 2) DBP_SampleOnePC64(p, base + 0x100 + 2, 1);       // range 1, bucket 1
        ASSERT_EQ(1, DBP_WriteFile(7, p, nullptr));
        const auto b = read_file(dir_.at("prog.dbp"));

        const uint32_t r = row.wide ? 36 : 28;
        EXPECT_EQ(0u, be32(b, 0));
        EXPECT_EQ(uint32_t(row.ranges), be32(b, 12));
        EXPECT_EQ(0u, be32(b, 20));
        EXPECT_EQ(row.version, be32(b, 28));
        EXPECT_EQ(row.first, be32(b, 32));
        EXPECT_EQ(be32(b, 36), be32(b, 40));
        EXPECT_EQ(1u, be32(b, 44));
        // Four samples at 4 per second are exactly one second. Three give 0 whole seconds and 3/4,
        // stored as 0xc0000000.
        const uint32_t samples = row.ranges == 2 ? 4 : 3;
        EXPECT_EQ(samples / 4, be32(b, 48));                             // seconds at 4 per second
        EXPECT_EQ(uint32_t((uint64_t{samples % 4} << 32) / 4), be32(b, 52));
        size_t at = 56;
        if (row.wide) {
            EXPECT_EQ(64u, be32(b, at));
            at += 4;
        }
        // Follows where the next range's counts should start. The first range takes 5 * 4 = 20
        // bytes, so the second one's record must point 20 bytes further on.
        uint32_t count_at = row.first;
        for (int i = 0; i < row.ranges; ++i, at += r) {
            SCOPED_TRACE(i);
            const uint64_t start = base + 0x100 * i;
            size_t f = at;
            if (row.wide) {
                EXPECT_EQ(start, low_first64(b, f));
                EXPECT_EQ(start + length[i], low_first64(b, f + 8));
                f += 16;
            } else {
                EXPECT_EQ(start, be32(b, f));
                EXPECT_EQ(start + length[i], be32(b, f + 4));
                f += 8;
            }
            EXPECT_EQ(4u, be32(b, f));      // count width
            EXPECT_EQ(2u, be32(b, f + 4));  // bucket size
            EXPECT_EQ(count_at, be32(b, f + 8));
            // The time per sample is fixed point again: a quarter of 2^32 is 0x40000000.
            EXPECT_EQ(0u, be32(b, f + 12));  // 1 / 4 seconds per sample
            EXPECT_EQ(0x40000000u, be32(b, f + 16));
            count_at += 4 * (length[i] / 2);
        }
        EXPECT_EQ(0, std::memcmp(b.data() + at, program.c_str(), program.size()));
        EXPECT_EQ(0, b[at + program.size()]);
        // The string area has a fixed size, whatever the length of the program name.
        at += 765;
        // The block depends on the version and not on the set: a wide profile without sets still
        // has it, with both words zero.
        if (row.version >= 3) {
            EXPECT_EQ(row.sets ? 1u : 0u, be32(b, at));
            EXPECT_EQ(row.sets ? 1u : 0u, be32(b, at + 4));
            at += 8;
            if (row.sets) {
                EXPECT_EQ(1u, be32(b, at));
                // Thirteen bytes take in the terminating zero as well as the 12 characters.
                EXPECT_EQ(0, std::memcmp(b.data() + at + 8, "cache misses", 13));
                at += 72;
                // Steps over the record's start and end addresses, which take 16 bytes when wide
                // and 8 otherwise.
                const size_t f = at + (row.wide ? 16 : 8);
                EXPECT_EQ(4u, be32(b, f));
                EXPECT_EQ(4u, be32(b, f + 4));
                EXPECT_EQ(count_at, be32(b, f + 8));  // after the ranges' counts
                at += r;
            }
        }
        // Having walked over the parts one by one, the position must meet the offset stated in the
        // header, so there is no gap before the counts.
        EXPECT_EQ(row.first, at);
        EXPECT_EQ(3u, be32(b, row.first + 4 * 4));
        if (row.ranges == 2) {
            // Skips the 5 counts of range 0 and then one count of range 1.
            EXPECT_EQ(1u, be32(b, row.first + 5 * 4 + 4));
        }
        size_t end = count_at;
        if (row.sets) {
            EXPECT_EQ(0u, be32(b, count_at));
            EXPECT_EQ(11u, be32(b, count_at + 4));
            end += 8;
        }
        // Nothing may follow the last count.
        EXPECT_EQ(end, b.size());
        DBP_FreeProfile(7, p);
    }
}

TEST_F(ProfileTest, SixteenBitCountsSaturateInTheFileAndInMemory) {
    DBPSet32BitCounts(0);
    DBP_Profile* p = make(2, 2, 1);
    DBP_AddRange(2, p, 0x8000, 6);
    // 70000 does not fit in 16 bits and stops at 0xffff, while 0xfffe below shows that a value
    // just under the limit is kept as it is.
    DBP_SampleOnePC(p, 0x8000, 70000);
    DBP_SampleOnePC(p, 0x8002, 0xfffe);
    DBP_SampleOnePC(p, 0x8004, 3);
    ASSERT_EQ(1, DBP_WriteFile(2, p, "out.x"));  // base name kept as given
    const auto b = read_file(dir_.at("out.x"));
    const uint32_t first = be32(b, 32);
    EXPECT_EQ(56u + 28 + 765, first);
    EXPECT_EQ(2u, be32(b, 56 + 8));  // count width
    EXPECT_EQ(0xffffu, be16(b, first));
    EXPECT_EQ(0xfffeu, be16(b, first + 2));
    EXPECT_EQ(3u, be16(b, first + 4));
    // Three counts of two bytes each end the file.
    EXPECT_EQ(first + 6, b.size());
    EXPECT_EQ(0xffffu, DBP_RangeCounts(p, 0, nullptr, nullptr, nullptr)[0]);
}

TEST_F(ProfileTest, TheFileIsWrittenWholeOrNotAtAll) {
    DBP_Profile* p = make(3, 2, 1, "prog.axf");
    DBP_AddRange(3, p, 0x8000, 8);
    // A run directory that does not exist: reported, nothing written.
    gen_free_hook(tcs_kept_run_directory);
    tcs_kept_run_directory = gen_strdup(dir_.at("missing").c_str());
    {
        CaptureStderr err;
        EXPECT_EQ(0, DBP_WriteFile(3, p, nullptr));
        EXPECT_EQ("Unable to open " + dir_.at("missing") + "/prog.dbp for writing\n", err.text());
    }
    // A directory in the way of the file: the rename fails, the temporary
    // file goes again and the directory is left alone.
    gen_free_hook(tcs_kept_run_directory);
    tcs_kept_run_directory = gen_strdup(dir_.path().c_str());
    ASSERT_EQ(0, os_mkdir(dir_.at("prog.dbp").c_str(), 0700));
    // Gives the directory some content, so the failed write has something it must not remove.
    dir_.write("prog.dbp/keep", "k");
    {
        CaptureStderr err;
        EXPECT_EQ(0, DBP_WriteFile(3, p, nullptr));
        EXPECT_EQ("Unable to write .dbp file\n", err.text());
    }
    os_dir_cell* d = os_dir_open(dir_.path().c_str(), true);
    ASSERT_NE(nullptr, d);
    std::vector<std::string> names;
    const char* name = nullptr;
    bool is_dir = false;
    while (os_dir_read(d, &name, &is_dir) > 0) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.push_back(name);
    }
    os_dir_close(d);
    // One name left means the temporary file is gone and prog.dbp still stands.
    EXPECT_EQ(std::vector<std::string>{"prog.dbp"}, names);
}

TEST_F(ProfileTest, WriteProfileBuffersWritesAndClearsTheProfileOfThePid) {
    EXPECT_EQ(0, DBPWriteProfileBuffers(4, 2));  // nothing made yet
    // The directories in the program name are dropped: the file appears as c.dbp in the run
    // directory.
    DBP_Profile* p = make(4, 2, 10, "a/b/c.elf");
    DBP_AddRange(4, p, 0x100, 4);
    DBP_SampleOnePC(p, 0x100, 5);
    struct Row {
        int line;
        uint32_t pid;
        uint32_t flags;
        int result;
        bool file;
        uint32_t count_after;
    };
    // Bit 2 of the flags writes the file and bit 1 clears the counts. 0x100 has neither in its low
    // byte, so the call succeeds without doing anything. The rows share one profile and depend on
    // their order: the 5 has to survive until the last one clears it.
    const Row rows[] = {
        {__LINE__, 5, 3, 0, false, 5},      // no profile for that pid
        {__LINE__, 4, 0x100, 1, false, 5},  // only the low byte counts
        {__LINE__, 4, 2, 1, true, 5},
        {__LINE__, 4, 1, 1, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Removes the file of an earlier row, so that finding one afterwards proves this call
        // wrote it.
        os_unlink(dir_.at("c.dbp").c_str());
        EXPECT_EQ(row.result, DBPWriteProfileBuffers(row.pid, row.flags));
        os_file_status st{};
        EXPECT_EQ(row.file, os_stat(dir_.at("c.dbp").c_str(), &st) == 0);
        EXPECT_EQ(row.count_after, DBP_RangeCounts(p, 0, nullptr, nullptr, nullptr)[0]);
    }
    // The pid still has a profile, but with no rate it is inactive and the answer is 0 again.
    DBP_SetSampleRate(p, 0);
    EXPECT_EQ(0, DBPWriteProfileBuffers(4, 2));
}

TEST_F(ProfileTest, ProcessIndependentTablesWriteBucketRecords) {
    EXPECT_EQ(0, DBPWriteProfileBuffers(1, 2));
    {
        CaptureStderr err;
        // A bucket size of 3 is refused and leaves no tables behind, so the next call starts
        // afresh.
        DBPInit("tables.out", 3, 10, 1);
        EXPECT_EQ("DBPInit: unexpected bytes per bucket: 3\n", err.text());
    }
    EXPECT_FALSE(DBPHasTables());
    // The size of the number is the bucket size; the sign asks for address/count records in the
    // file.
    DBPInit("tables.out", -4, 10, 1);
    ASSERT_TRUE(DBPHasTables());
    DBPAddRange(0x4000, 12);  // 3 buckets of 4
    // Offset 5 in 4-byte buckets is bucket 1, so the weight shows up in the second record and the
    // second count.
    DBPSampleOnePC(0x4005, 2);
    DBPSampleOnePC(0x9000, 1);  // outside: dropped
    EXPECT_EQ(1, DBPWriteProfileBuffers(1, 2));
    const auto b = read_file(dir_.at("tables.dbp"));
    EXPECT_EQ(2u, be32(b, 28));
    EXPECT_EQ(3u, be32(b, 20));  // address/count records
    EXPECT_EQ(1u, be32(b, 44));  // negative bytes per bucket: flag 1
    // Each record is a 4-byte address and a 4-byte count. The three of them sit between the
    // strings and the plain counts.
    const uint32_t first = 56 + 28 + 765 + 3 * 8;
    EXPECT_EQ(first, be32(b, 32));
    const size_t records = 56 + 28 + 765;
    EXPECT_EQ(0x4004u, be32(b, records + 8));
    EXPECT_EQ(2u, be32(b, records + 12));
    // The bucket's total appears twice, in its record and in the count array.
    EXPECT_EQ(2u, be32(b, first + 4));
    EXPECT_EQ(first + 12, b.size());

    DBPUse64BitRanges();
    DBPAddRange(0x1'0000'0000ull, 8);
    // The 32-bit range is gone from this file: 8 bytes in 4-byte buckets leave two records, now 12
    // bytes each for the wider address.
    EXPECT_EQ(1, DBPWriteFile());
    const auto w = read_file(dir_.at("tables.dbp"));
    EXPECT_EQ(4u, be32(w, 28));
    const uint32_t first64 = 56 + 4 + 36 + 765 + 2 * 12 + 8;
    EXPECT_EQ(first64, be32(w, 32));
    // The second record holds the start of the second bucket, 4 bytes into the range.
    EXPECT_EQ(0x1'0000'0004ull, low_first64(w, 56 + 4 + 36 + 765 + 12));
    EXPECT_EQ(first64 + 8, w.size());
}

}  // namespace
