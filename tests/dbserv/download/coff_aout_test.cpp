// The COFF and a.out loaders against the fake target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/download/aout_loader.h"
#include "dbserv/download/coff_loader.h"
#include "dbserv/download/download.h"
#include "elf_builder.h"
#include "fake_download_target.h"
#include "support/temp_dir.h"

namespace {

// One section for coff_image. A size with empty data describes a section that takes memory but has
// no bytes in the file, such as .bss with 0x100.
struct CoffSection {
    std::string name;
    uint32_t paddr;
    uint32_t flags;
    std::string data;  // contents; size is data.size() unless size is set
    uint32_t size = 0;
};

// A COFF file: header, 28-byte optional header, section headers, contents.
std::string coff_image(uint16_t magic_bytes, bool big, const std::vector<CoffSection>& sections,
                       uint32_t entry = 0x1000, bool extended = false, uint16_t header_flags = 0) {
    // The extended form has two more bytes in the file header and eight more in each section
    // header, so later offsets are computed from these two values.
    const uint32_t header = extended ? 22 : 20;
    const uint32_t entry_size = extended ? 48 : 40;
    std::string image;
    // Written high byte first whatever big says: 0x4C01 gives the bytes 4C 01. The flag orders
    // only the other fields, so a caller must pass one that suits the magic.
    put_le_be(image, 0, magic_bytes, 2, true);  // as found in the file
    put_le_be(image, 2, sections.size(), 2, big);
    put_le_be(image, 16, 28, 2, big);
    put_le_be(image, 18, header_flags, 2, big);
    if (extended) put_le_be(image, 20, 0, 2, big);
    // The entry point lies 16 bytes into the optional header, at offset 36 in the plain form and
    // 38 in the extended one.
    put_le_be(image, header + 16, entry, 4, big);
    const uint64_t headers_end = header + 28 + entry_size * sections.size();
    // Growing the image to the end of the headers first makes its size the offset of the next
    // contents. With one plain section that is 20 + 28 + 40 = 88.
    image.resize(headers_end, '\0');
    for (size_t i = 0; i < sections.size(); ++i) {
        const CoffSection& s = sections[i];
        uint64_t at = header + 28 + entry_size * i;
        // Overwrites in place without shifting. The name field has eight bytes, which .syscall
        // fills exactly; the tail of a longer name would be overwritten by the address that
        // follows.
        image.replace(at, s.name.size(), s.name);
        // The same address goes into both address fields, so the tests cannot tell which of them
        // the loader uses.
        put_le_be(image, at + 8, s.paddr, 4, big);
        put_le_be(image, at + 12, s.paddr, 4, big);
        put_le_be(image, at + 16, s.size != 0 ? s.size : s.data.size(), 4, big);
        // Must come before the contents are appended, while the image size is still this section's
        // offset. A section without data gets the offset at which the next contents start.
        put_le_be(image, at + 20, image.size(), 4, big);
        put_le_be(image, at + (extended ? 40 : 36), s.flags, 4, big);
        image += s.data;
    }
    return image;
}

class LoaderTest : public ::testing::Test {
protected:
    // Writes the image to a file and loads it, returning 1 on success and 0 on failure. The target
    // is shared by all calls in a test, so its writes, fills and messages add up.
    int download(const std::string& image, uint32_t flags = DLF_ALL) {
        path_ = dir_.write("prog", image);
        target_.set_program(path_.c_str());
        return DownloadProgram(&target_.process, flags, 4096);
    }

    TempDir dir_;
    // A member rather than a local, so that the pointer given to set_program stays valid after
    // download returns, until the next call assigns a new path.
    std::string path_;
    FakeDownloadTarget target_;
};

TEST(CoffMagic, ClassifiesByteOrderAndPutsSwappedMagicsRight) {
    struct Case {
        int line;
        // The first two bytes of the file, taken high byte first. A little-endian file therefore
        // shows its magic swapped: 0x4C01 is known as 0x014C, while 0x01C0 is already right and
        // means big-endian.
        uint16_t read;
        bool known;
        bool big;
        uint16_t magic;
    };
    const Case cases[] = {
        {__LINE__, 0x4C01, true, false, 0x014C}, {__LINE__, 0x6486, true, false, 0x8664},
        {__LINE__, 0xC270, true, false, 0x70C2}, {__LINE__, 0x01C0, true, true, 0x01C0},
        {__LINE__, 0x71C2, true, true, 0x71C2},  {__LINE__, 0x00C2, true, true, 0x00C2},
        {__LINE__, 0xC200, true, false, 0x00C2}, {__LINE__, 0x1234, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CoffMagic m = CoffClassifyMagic(c.read);
        EXPECT_EQ(c.known, m.known);
        // For an unknown magic only the known flag is checked; the other two columns of that row
        // are fillers.
        if (c.known) {
            EXPECT_EQ(c.big, m.big_endian);
            EXPECT_EQ(c.magic, m.magic);
        }
    }
}

TEST_F(LoaderTest, CoffSectionsAreWrittenFilledAndNamed) {
    // Two different offsets show which one each section gets: .text moves from 0x1000 to 0x1100,
    // .data from 0x2000 to 0x2200.
    target_.process.text_offset = 0x100;
    target_.process.data_offset = 0x200;
    std::vector<CoffSection> sections = {
        {".text", 0x1000, 0x20, "CODE"},         {".data", 0x2000, 0x40, "DATA!!"},
        {".bss", 0x3000, 0x80, "", 0x100},       {".syscall", 0x4000, 0x0, ""},
        {".stack", 0x5000, 0x0, "", 0x800},      {".sdabase", 0x6000, 0x0, ""},
        {".notext", 0x7000, 0x20 | 0x400, "XX"},  // never loaded, but counted
    };
    ASSERT_EQ(1, download(coff_image(0x4C01, false, sections, 0x1234)))
        << target_.joined_messages();
    ASSERT_EQ(2u, target_.writes.size());
    // The space tells the kinds apart: a blank for text, '@' for data.
    EXPECT_EQ(' ', target_.writes[0].space);
    EXPECT_EQ(0x1100u, target_.writes[0].address);
    EXPECT_EQ(bytes_of("CODE"), target_.writes[0].bytes);
    EXPECT_EQ('@', target_.writes[1].space);
    EXPECT_EQ(0x2200u, target_.writes[1].address);
    ASSERT_EQ(1u, target_.fills.size());
    // .bss moves with the data offset, 0x3000 + 0x200. The end is inclusive, so 0x100 bytes reach
    // 0x32ff.
    EXPECT_EQ(0x3200u, target_.fills[0].start);
    EXPECT_EQ(0x32ffu, target_.fills[0].end);
    // The entry address is taken as the file gives it, without the text offset. The stack and
    // .sdabase addresses are not moved either.
    EXPECT_EQ(0x1234u, target_.process.entry_address);
    EXPECT_EQ(0x4100u, target_.process.syscall_bp_address);   // a text section by name
    EXPECT_EQ(0x5800u, target_.process.stack_address);  // grows down: past the section
    EXPECT_EQ(0x6000u, target_.process.sda_base);
    // Two ranges are recorded, though only one text section is written; the first is .text at its
    // moved address.
    ASSERT_EQ(2u, target_.profile_ranges.size());
    EXPECT_EQ(0x1100u, target_.profile_ranges[0].start);
    EXPECT_EQ(4u, target_.profile_ranges[0].size);
    EXPECT_EQ("\r0/268", target_.messages.at(1));  // 4 + 6 + 0x100, and the unloaded 2
    EXPECT_EQ("Download complete.                  ", target_.messages.back());
}

TEST_F(LoaderTest, CoffByteOrderMustSuitTheTarget) {
    struct Case {
        int line;
        uint16_t magic;  // the first two bytes
        // Has to agree with the magic or, in the extended form, with the header flags where they
        // are set: 0x200 goes with big-endian and 0x100 with little-endian.
        bool file_big;   // the order the rest of the file is in
        bool target_big;
        uint16_t header_flags;
        bool extended;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {__LINE__, 0x01C0, true, false, 0, false, "File big-endian, inconsistent with target."},
        {__LINE__, 0x4C01, false, true, 0, false, "File little-endian, inconsistent with target."},
        {__LINE__, 0x01C0, true, true, 0, false, nullptr},
        // The extended header: the magic's order unless the header flags say.
        {__LINE__, 0x00C2, true, true, 0, true, nullptr},
        {__LINE__, 0x00C2, true, false, 0, true, "File big-endian, inconsistent with target."},
        {__LINE__, 0x00C2, true, true, 0x200, true, nullptr},
        {__LINE__, 0xC200, false, false, 0x100, true, nullptr},
        {__LINE__, 0xC200, false, true, 0x100, true,
         "File little-endian, inconsistent with target."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new target and directory for each row, so that the counts of writes and the joined
        // messages belong to this row alone.
        FakeDownloadTarget target;
        TempDir dir;
        std::string image = coff_image(c.magic, c.file_big, {{".text", 0x1000, 0x20, "ab"}}, 0x10,
                                       c.extended, c.header_flags);
        std::string path = dir.write("p", image);
        target.set_program(path.c_str());
        target.process.byte_order = c.target_big ? 1 : 0;
        target.process.quiet_load = 1;
        int result = DownloadProgram(&target.process, DLF_ALL, 4096);
        if (c.message == nullptr) {
            EXPECT_EQ(1, result) << target.joined_messages();
            ASSERT_EQ(1u, target.writes.size());
            EXPECT_EQ(bytes_of("ab"), target.writes[0].bytes);
            EXPECT_EQ(0x1000u, target.writes[0].address);
        } else {
            EXPECT_EQ(0, result);
            // The whole message sequence is compared, joined with '|': the reason, a carriage
            // return, the format error and the closing line with the path. A change in wording or
            // order of any of them fails here.
            EXPECT_EQ(std::string(c.message) +
                          "|\r|bad COFF format file.               |debug server: download of \"" +
                          path + "\" failed",
                      target.joined_messages());
        }
    }
}

TEST_F(LoaderTest, DamagedCoffFilesFailAsBadFormat) {
    // The intact file is 92 bytes: 20 of header, 28 of optional header, 40 of section header and 4
    // of contents. Cutting it at 30 ends inside the optional header, at 60 inside the section
    // header.
    std::string good = coff_image(0x4C01, false, {{".text", 0x1000, 0x20, "abcd"}});
    struct Case {
        int line;
        std::string image;
        const char* message;
    };
    std::string many = good;
    put_le_be(many, 2, 0xffff, 2, false);  // section count far beyond the file
    std::string far = good;
    // Offset 68 is the contents offset in the first section header. The headers stay well formed,
    // so this row fails with the read error and not as a bad format.
    put_le_be(far, 20 + 28 + 20, 0xfffffff0, 4, false);  // contents beyond the file
    const Case cases[] = {
        // No COFF magic at all: no program.
        {__LINE__, "garbage!", "debug server: program file \"@PATH@\" is not an ELF, COFF or a.out file"},
        {__LINE__, good.substr(0, 30), "bad COFF format file.               "},
        {__LINE__, good.substr(0, 60), "bad COFF format file.               "},
        {__LINE__, many, "bad COFF format file.               "},
        {__LINE__, far, "Download failed, error occured reading file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        std::string path = dir.write("p", c.image);
        target.set_program(path.c_str());
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        std::string message = c.message;
        // The path is known only once the file is written, so the table carries a six-character
        // mark that is replaced here. Rows without the mark are compared as they are.
        if (const size_t at = message.find("@PATH@"); at != std::string::npos) message.replace(at, 6, path);
        EXPECT_TRUE(target.has_message(message)) << target.joined_messages();
    }
}

// An a.out header in a byte order; the first word is the magic with the
// machine in its upper half.
std::string aout_image(uint32_t first_word, bool big, uint32_t text, uint32_t data, uint32_t bss,
                       uint32_t entry) {
    // A 32-byte header, then the text filled with 't' and the data with 'd', so a write shows by
    // its bytes which part it came from. The bss size is only declared and adds no bytes.
    std::string image;
    put_le_be(image, 0, first_word, 4, big);
    put_le_be(image, 4, text, 4, big);
    put_le_be(image, 8, data, 4, big);
    put_le_be(image, 12, bss, 4, big);
    put_le_be(image, 20, entry, 4, big);
    // Pads the header to its full length; the words not set above stay zero. Text then starts at
    // offset 32 and data at 32 + text.
    image.resize(32, '\0');
    for (uint32_t i = 0; i < text; ++i) image += static_cast<char>('t');
    for (uint32_t i = 0; i < data; ++i) image += static_cast<char>('d');
    return image;
}

TEST_F(LoaderTest, AoutSegmentsByMagic) {
    struct Case {
        int line;
        uint32_t first_word;
        bool big;
        uint32_t flags;
        // With 8 bytes of text at 0x40000, OMAGIC data follows directly at 0x40008, while NMAGIC
        // rounds that up to 0x60000.
        uint64_t data_address;
        size_t writes;
        size_t fills;
    };
    const Case cases[] = {
        // 00 02 01 07: big-endian OMAGIC.
        {__LINE__, 0x00020107, true, DLF_ALL, 0x40000 + 8, 2, 1},
        // 07 01 00 00: little-endian OMAGIC.
        {__LINE__, 0x00000107, false, DLF_ALL, 0x40000 + 8, 2, 1},
        // NMAGIC: data at the next 0x20000 boundary.
        {__LINE__, 0x01020108, true, DLF_ALL, 0x60000, 2, 1},
        // Without text the data still comes from after the text in the file.
        {__LINE__, 0x00020107, true, DLF_DATA, 0x40000 + 8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        std::string path = dir.write("p", aout_image(c.first_word, c.big, 8, 4, 0x20, 0x41234));
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        ASSERT_EQ(1, DownloadProgram(&target.process, c.flags, 4096)) << target.joined_messages();
        ASSERT_EQ(c.writes, target.writes.size());
        // Only rows that load the text have two writes, and the text must come first. The data is
        // the last write in either case, so the checks after this block hold for all rows.
        if (c.writes == 2) {
            EXPECT_EQ(0x40000u, target.writes[0].address);
            EXPECT_EQ(' ', target.writes[0].space);
            EXPECT_EQ(bytes_of("tttttttt"), target.writes[0].bytes);
        }
        EXPECT_EQ(c.data_address, target.writes.back().address);
        EXPECT_EQ('@', target.writes.back().space);
        EXPECT_EQ(bytes_of("dddd"), target.writes.back().bytes);
        ASSERT_EQ(c.fills, target.fills.size());
        if (c.fills == 1) {
            // The bss begins right after the 4 data bytes and its end is inclusive: for data at
            // 0x40008, the 0x20 bytes run from 0x4000c to 0x4002b.
            EXPECT_EQ(c.data_address + 4, target.fills[0].start);
            EXPECT_EQ(c.data_address + 4 + 0x1f, target.fills[0].end);
        }
        // Holds for the data-only row as well: the entry address is set even when no text is
        // loaded.
        EXPECT_EQ(0x41234u, target.process.entry_address);
    }
}

TEST_F(LoaderTest, AoutWithoutBssMakesNoFillAndBadMagicFails) {
    // The last two arguments are bss and entry. With a bss of zero no fill may be requested at
    // all, not even an empty one.
    ASSERT_EQ(1, download(aout_image(0x00000107, false, 4, 4, 0, 0)));
    EXPECT_TRUE(target_.fills.empty());
    // 01 03 01 09: an a.out start with an unknown magic.
    EXPECT_EQ(0, download(aout_image(0x01030109, true, 4, 4, 0, 0)));
    EXPECT_TRUE(target_.has_message("[Bsd_Init] bad magic"));
    // The full file is 32 + 4 + 4 = 40 bytes. Cutting it at 36 keeps the header and all the text
    // but loses the data, so the load fails on reading and not on the magic.
    EXPECT_EQ(0, download(aout_image(0x00000107, false, 4, 4, 0, 0).substr(0, 36)));
    // Messages from all three downloads pile up in the one target, so each failure is looked up by
    // a text of its own.
    EXPECT_TRUE(target_.has_message("Download failed, error occured reading file"));
}

}  // namespace
