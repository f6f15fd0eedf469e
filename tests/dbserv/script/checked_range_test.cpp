/*
 * Exercises the list of checked address ranges both through the script commands and through the
 * functions beneath them. Commands go through the script glue to the fake services, whose recorded
 * output is compared word for word, while the direct calls examine the stored list or reach
 * addresses above 32 bits. The list is global, so the base fixture empties it before and after
 * each test. Within a test the calls build on one another and their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_services.h"

namespace {

class CheckedRanges : public ScriptGlueTest {
protected:
    // The base fixture resets the glue and installs the fake services, so the commands are
    // registered after it, on the glue the test will use.
    void SetUp() override {
        ScriptGlueTest::SetUp();
        RegisterCheckedRangeCommands();
    }
    // start:length of every range, in list order.
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const CheckedRange* r = GetCheckedRanges(); r; r = r->next) {
            // A range stores the offset of its last byte, one less than its length, so 1 is added
            // back. The numbers come out in decimal: start 0x1000 with last offset 0xff reads
            // "4096:256".
            out.push_back(std::to_string(r->start) + ":" + std::to_string(r->last_offset + 1));
        }
        return out;
    }
};

// The ranges are set in the order 0x1000, 0x800, 0x2000 and come back sorted by start. Setting
// 0x1000 again with 0x200 changes that entry's length to 512 and adds no second one; words after
// the length are ignored.
TEST_F(CheckedRanges, ListStaysSortedAndSameStartReplacesTheLength) {
    EXPECT_EQ(run("setrange 0x1000 0x100"), "Checked address range 0x1000 to 0x10ff set.\n");
    EXPECT_EQ(run("setrange 0x800 0x10"), "Checked address range 0x800 to 0x80f set.\n");
    EXPECT_EQ(run("setrange 0x2000 1"), "Checked address range 0x2000 to 0x2000 set.\n");
    EXPECT_EQ(run("setrange 0x1000 0x200 ignored words"), "Checked address range 0x1000 to 0x11ff set.\n");
    EXPECT_EQ(ranges(), (std::vector<std::string>{"2048:16", "4096:512", "8192:1"}));
    EXPECT_EQ(run("listrange"),
              "Checked address ranges set:\n"
              "Address = 0x800 length = 0x10 (10) bytes\n"
              "Address = 0x1000 length = 0x200 (200) bytes\n"
              "Address = 0x2000 length = 0x1 (1) bytes\n");
}

// A range starting below 4 GB ends there at the latest: 0xffffff00 with length 0x1000 keeps 0x100
// bytes. One starting at 0x100000000 keeps its full length. At the top of 64 bits only two of the
// 16 bytes fit, so the last offset is 1, and address 0 stays unchecked because nothing wraps
// round.
TEST_F(CheckedRanges, LengthsAreCutAtTheTopOfTheirSpace) {
    EXPECT_EQ(run("setrange 0xFFFFFF00 0x1000"), "Checked address range 0xffffff00 to 0xffffffff set.\n");
    ASSERT_EQ(AddCheckedRange(0x100000000ull, 0x1000), 1);
    EXPECT_EQ(FindCheckedRange(0x100000000ull)->last_offset, 0xfffu);
    ASSERT_EQ(AddCheckedRange(~0ull - 1, 16), 1);
    EXPECT_EQ(FindCheckedRange(~0ull - 1)->last_offset, 1u);
    EXPECT_EQ(IsAddressChecked(~0ull), 1);
    EXPECT_EQ(IsAddressChecked(0), 0);
}

// The rows run in order against the one range 0x1000 to 0x10ff, which the delrange near the end
// removes so that listrange finds nothing. Deleting needs the exact start, so 0x1010 is refused
// although it lies inside. A block counts as checked if it touches a range: 4 bytes from 0xffd
// reach 0x1000, while 4 from 0xffc stop at 0xfff.
TEST_F(CheckedRanges, CommandFailuresAndMessages) {
    ASSERT_EQ(line("setrange 0x1000 0x100"), 0);
    const struct {
        int line;
        const char* text;
        int32_t rc;
        const char* output;
    } cases[] = {
        {__LINE__, "setrange 0x1000 0", 1, "Unable to set checked address range 0x1000 to 0xfff.\nError: General Error\n"},
        {__LINE__, "setrange 0x1000", 1, "Usage: setrange <addr> <length>\nError: General Error\n"},
        {__LINE__, "setrange main 4", 1, "Unable to parse address.\nError: General Error\n"},
        {__LINE__, "setrange 4 len", 1, "Unable to parse length.\nError: General Error\n"},
        {__LINE__, "delrange", 1, "Usage: delrange <addr>\nError: General Error\n"},
        {__LINE__, "delrange x", 1, "Unable to parse address.\nError: General Error\n"},
        {__LINE__, "delrange 0x1010", 1, "Unable to delete checked address range at 0x1010.\nError: General Error\n"},
        {__LINE__, "checkrange", 1, "Usage: checkrange <addr> [<length>]\nError: General Error\n"},
        {__LINE__, "checkrange x", 0, "Unable to parse address"},
        {__LINE__, "checkrange 0x1000 y", 0, "Unable to parse length"},
        {__LINE__, "checkrange 0x10ff", 0, "Address 0x000010ff is checked.\n"},
        {__LINE__, "checkrange 0x1100", 0, "Address 0x00001100 is not checked.\n"},
        {__LINE__, "checkrange 0xffd 4", 0, "Address range 0x00000ffd to 0x00001000 is checked.\n"},
        {__LINE__, "checkrange 0xffc 4", 0, "Address range 0x00000ffc to 0x00000fff not is checked.\n"},
        {__LINE__, "delrange 0x1000", 0, "Checked address range from 0x1000 deleted.\n"},
        {__LINE__, "listrange", 0, "No checked address ranges set.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output) << c.text;
    }
}

// Empties the list once by command and once by the function, with a new range added between so
// that the second has something to free.
TEST_F(CheckedRanges, DeleteAllAndShutdownEmptyTheList) {
    ASSERT_EQ(line("setrange 1 1"), 0);
    ASSERT_EQ(line("setrange 5 1"), 0);
    EXPECT_EQ(HaveCheckedRanges(), 1);
    EXPECT_EQ(run("delrangeall"), "All checked address ranges deleted.\n");
    EXPECT_EQ(HaveCheckedRanges(), 0);
    AddCheckedRange(9, 9);
    EXPECT_EQ(FreeCheckedRanges(), 1);
    EXPECT_EQ(GetCheckedRanges(), nullptr);
    EXPECT_EQ(DeleteCheckedRange(9), 0);
}

// The ranges cover 0x1000 to 0x10ff, 0x2000 to 0x3fff and, inside the latter, 0x3000 to 0x300f.
// Address 0x3500 is past the short range but within the long one, so a search may not stop at the
// nearest start below. From 0x1100, 0xf00 bytes end at 0x1fff and miss, and one more byte hits.
// The last row would wrap round to 0xfffb and cover all three if its end were not cut.
TEST_F(CheckedRanges, AddressAndBlockTests) {
    AddCheckedRange(0x1000, 0x100);
    AddCheckedRange(0x3000, 0x10);
    // A long range starting below a short one that it covers.
    AddCheckedRange(0x2000, 0x2000);
    const struct {
        int line;
        uint64_t address;
        uint32_t length;  // 0: a single address
        int32_t checked;
    } cases[] = {
        {__LINE__, 0xfff, 0, 0},       {__LINE__, 0x1000, 0, 1},      {__LINE__, 0x10ff, 0, 1},
        {__LINE__, 0x1100, 0, 0},      {__LINE__, 0x3500, 0, 1},      {__LINE__, 0x4000, 0, 0},
        {__LINE__, 0xffd, 4, 1},       {__LINE__, 0xffc, 4, 0},       {__LINE__, 0x10fc, 8, 1},
        {__LINE__, 0x1100, 0xf00, 0},  {__LINE__, 0x1100, 0xf01, 1},  {__LINE__, 0x3008, 1, 1},
        {__LINE__, 0x3fff, 2, 1},      {__LINE__, 0x4000, 0x100, 0},  {__LINE__, ~0ull - 2, 0xffff, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.length == 0) {
            EXPECT_EQ(IsAddressChecked(c.address), c.checked);
            // A single address must get the same answer as a block of one byte.
            EXPECT_EQ(IsRangeChecked(c.address, 1), c.checked);
        } else {
            EXPECT_EQ(IsRangeChecked(c.address, c.length), c.checked);
        }
    }
}

}  // namespace
