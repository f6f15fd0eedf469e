// The ELF loader against a fake target: the exact writes, fills, messages,
// process fields and hooks for small hand-built images.
#include "dbserv/download/elf_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/download/download.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/download/section_map.h"
#include "elf_builder.h"
#include "fake_download_target.h"
#include "support/temp_dir.h"

namespace {

// Ten bytes, so the builder pads before the next section and a loader that wrote the padding would
// be caught. With the 6 data bytes and the 0x40 of bss the loadable total is 80, the figure in the
// progress lines below.
const std::vector<uint8_t> kText = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
const std::vector<uint8_t> kData = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5};

// .text (10 bytes at 0x8000), .data (6 bytes at 0x10000), .bss (0x40
// bytes at 0x10100) and a comment section that is never loaded.
ElfBuilder program(bool is64, bool big_endian) {
    ElfBuilder elf;
    elf.is64 = is64;
    elf.big_endian = big_endian;
    elf.machine = is64 ? 183 : 40;
    // Tests refer to these by position: .text is 0, .data 1, .bss 2 and .comment 3, so the first
    // section a test adds is 4. Numbers inside the ELF file are one higher, because header 0 is
    // the null section.
    elf.sections = {
        {".text", T_PROGBITS, F_A | F_X, 0x8000, kText},
        {".data", T_PROGBITS, F_A | F_W, 0x10000, kData},
        {".bss", T_NOBITS, F_A | F_W, 0x10100, {}, 0x40},
        {".comment", T_PROGBITS, 0, 0, bytes_of("made by hand")},
    };
    return elf;
}

// Runs a complete DownloadProgram on an image written to a temporary file, so the loader is
// reached through the same driver that picks it by the first bytes. Tests with a table of cases do
// the same steps by hand, with a new fake target for each row.
class ElfLoaderTest : public ::testing::Test {
protected:
    // Takes the builder by reference because build stores the offsets it found in it.
    int load(ElfBuilder& elf, uint32_t flags = DLF_ALL, uint32_t block = 4096) {
        return load_image(elf.build(), flags, block);
    }
    // Separate from load for tests that patch the bytes after they were built.
    int load_image(const std::string& image, uint32_t flags = DLF_ALL, uint32_t block = 4096) {
        path_ = dir_.write("prog.elf", image);
        target_.set_program(path_.c_str());
        return DownloadProgram(&target_.process, flags, block);
    }
    // The line that DownloadProgram adds after the loader's own message when a download fails.
    std::string failed_text() const { return "debug server: download of \"" + path_ + "\" failed"; }

    TempDir dir_;
    std::string path_;
    FakeDownloadTarget target_;
};

TEST_F(ElfLoaderTest, WritesTextAndDataAndFillsBssInEveryClassAndByteOrder) {
    struct Case {
        int line;
        bool is64;
        bool big_endian;
    };
    const Case cases[] = {
        {__LINE__, false, false},
        {__LINE__, false, true},
        {__LINE__, true, false},
        {__LINE__, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(c.is64, c.big_endian);
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        // The target's byte order has to agree with the file's, or the loader refuses the image.
        target.process.byte_order = c.big_endian ? 1 : 0;
        ASSERT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 4096)) << target.joined_messages();

        ASSERT_EQ(2u, target.writes.size());
        EXPECT_EQ(' ', target.writes[0].space);
        EXPECT_EQ(0x8000u, target.writes[0].address);
        EXPECT_EQ(kText, target.writes[0].bytes);
        // The space tells code from data: a blank for the executable section, 0 for the writable
        // one and for the fill.
        EXPECT_EQ(0, target.writes[1].space);
        EXPECT_EQ(0x10000u, target.writes[1].address);
        EXPECT_EQ(kData, target.writes[1].bytes);
        ASSERT_EQ(1u, target.fills.size());
        EXPECT_EQ(0x10100u, target.fills[0].start);
        // The end of a fill is inclusive: 0x10100 + 0x40 - 1.
        EXPECT_EQ(0x1013fu, target.fills[0].end);
        EXPECT_EQ(0, target.fills[0].byte);
        EXPECT_EQ(0x8000u, target.process.entry_address);
        EXPECT_EQ(c.is64 ? 64 : 32, target.process.program_bits);
        // One range, because .text is the only executable section; its size is the 10 bytes of
        // contents, without padding.
        ASSERT_EQ(1u, target.profile_ranges.size());
        EXPECT_EQ(0x8000u, target.profile_ranges[0].start);
        EXPECT_EQ(10u, target.profile_ranges[0].size);
        EXPECT_EQ(c.is64, target.profile_ranges[0].is64);
        // Every chunk prints its line, and so does the end of every section.
        EXPECT_EQ(
            "Downloading program.  Please Wait...|\r0/80|\r10/80/.text|\r10/80/.text|"
            "\r16/80/.data|\r16/80/.data|\r16/80/.bss|\r80/80/.bss|\r|"
            "Download complete.                 ",
            target.joined_messages());
    }
}

// Bit 0x20 selects text, 0x40 data and 0x80 bss, and the opening message follows from the
// combination. With none of them set nothing is written, yet the download counts as a success.
TEST_F(ElfLoaderTest, FlagWordChoosesWhatIsWrittenAndFilled) {
    struct Case {
        int line;
        uint32_t flags;
        std::vector<uint64_t> written;  // addresses
        size_t fills;
        const char* first_message;
    };
    const Case cases[] = {
        {__LINE__, 0x20, {0x8000}, 0, "Downloading program text.  Please Wait..."},
        {__LINE__, 0x40, {0x10000}, 0, "Downloading program data.  Please Wait..."},
        {__LINE__, 0x80, {}, 1, "Downloading program bss.  Please Wait..."},
        {__LINE__, 0xc0, {0x10000}, 1, "Downloading program data and bss. Please Wait..."},
        {__LINE__, 0, {}, 0, "Skipping download.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(false, false);
        // Added to show that the stack address is set for each flag word: 0x20000 + 0x1000 gives
        // 0x21000 even when the download is skipped.
        elf.sections.push_back({".stack", T_NOBITS, F_A | F_W, 0x20000, {}, 0x1000});
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        ASSERT_EQ(1, DownloadProgram(&target.process, c.flags, 4096));
        std::vector<uint64_t> written;
        for (const RecordedWrite& w : target.writes) written.push_back(w.address);
        EXPECT_EQ(c.written, written);
        size_t real_fills = 0;
        // Counts just the fill at the address of .bss, since .stack is a NOBITS section as well
        // and may be filled along with it.
        for (const RecordedFill& f : target.fills) real_fills += f.start == 0x10100 ? 1 : 0;
        EXPECT_EQ(c.fills, real_fills);
        EXPECT_EQ(c.first_message, target.messages.at(0));
        // Special sections act whatever the flags say.
        EXPECT_EQ(0x21000u, target.process.stack_address);
    }
}

TEST_F(ElfLoaderTest, OffsetsMoveCodeAndDataUnlessAbsolute) {
    ElfBuilder elf = program(false, false);
    // The 0x400 flag marks the section as absolute, so it stays at 0x30000 although it is writable
    // data.
    elf.sections.push_back({".abs", T_PROGBITS, F_A | F_W | 0x400, 0x30000, {0xaa}});
    // The two offsets differ so that a mix-up would show. Code moves from 0x8000 to 0x108000 and
    // data from 0x10000 to 0x210000. Bss moves with the data, and the profile range moves with the
    // code.
    target_.process.text_offset = 0x100000;
    target_.process.data_offset = 0x200000;
    ASSERT_EQ(1, load(elf));
    ASSERT_EQ(3u, target_.writes.size());
    EXPECT_EQ(0x108000u, target_.writes[0].address);
    EXPECT_EQ(0x210000u, target_.writes[1].address);
    EXPECT_EQ(0x30000u, target_.writes[2].address);
    ASSERT_EQ(1u, target_.fills.size());
    EXPECT_EQ(0x210100u, target_.fills[0].start);
    EXPECT_EQ(0x108000u, target_.profile_ranges.at(0).start);
}

// A header is refused before anything is written. Where the reason is known it is printed first;
// the carriage return, the bad-format line and the failure line follow in each case, with
// quiet_load set too.
TEST_F(ElfLoaderTest, RefusedHeadersPrintWhyThenBadFormat) {
    struct Case {
        int line;
        bool file_big;
        bool target_big;
        uint8_t elf_class;
        bool zero_shoff;
        const char* why;  // null: only the bad-format lines
    };
    const Case cases[] = {
        {__LINE__, false, true, 1, false,
         "Attempting to load a Little Endian ELF file, but the probe is configured for a Big "
         "Endian target.\nCheck the probe and compiler settings and try again."},
        {__LINE__, true, false, 1, false,
         "Attempting to load a Big Endian ELF file, but the probe is configured for a Little "
         "Endian target.\nCheck the probe and compiler settings and try again."},
        {__LINE__, false, false, 3, false, "Unknown ELF class: 3."},
        {__LINE__, false, false, 1, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(false, c.file_big);
        std::string image = elf.build();
        // Byte 4 of the file is the ELF class. It is patched after the build because the builder
        // can produce only the two valid values.
        image[4] = static_cast<char>(c.elf_class);
        // Offset 32 is the place of e_shoff in the 32-bit header. A zero there means that the file
        // has no section headers.
        if (c.zero_shoff) put_le_be(image, 32, 0, 4, c.file_big);
        std::string path = dir.write("p.elf", image);
        target.set_program(path.c_str());
        target.process.byte_order = c.target_big ? 1 : 0;
        target.process.quiet_load = 1;
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        std::string expected = c.why != nullptr ? std::string(c.why) + "|" : "";
        expected += "\r|bad format ELF file|debug server: download of \"" + path + "\" failed";
        EXPECT_EQ(expected, target.joined_messages());
        EXPECT_TRUE(target.writes.empty());
    }
}

// The load offsets apply to some of these addresses and not to others. The stack takes the data
// offset: 0x40000 + 0x1000 + 0x20 is 0x41020. Both syscall addresses take the text offset of 0x10,
// even .ROM.syscall, which is neither executable nor writable. The profile, sdabase, qmifcc and
// bootargs addresses are stored as they stand in the file.
TEST_F(ElfLoaderTest, SpecialSectionsSetProcessFields) {
    ElfBuilder elf = program(false, false);
    elf.sections.push_back({".stack", T_NOBITS, F_A | F_W, 0x40000, {}, 0x1000});
    elf.sections.push_back({".syscall", T_PROGBITS, F_A | F_X, 0x9000, {0, 0, 0, 0}});
    elf.sections.push_back({".ROM.syscall", T_PROGBITS, F_A, 0x9100, {0, 0}});
    elf.sections.push_back({".profile", T_NOBITS, F_A | F_W, 0x41000, {}, 0x100});
    elf.sections.push_back({".sdabase", T_PROGBITS, 0, 0x42000, {}});
    elf.sections.push_back({".qmifcc", T_NOBITS, F_A | F_W, 0x43000, {}, 0x20});
    elf.sections.push_back({".bootargs", T_NOBITS, F_A | F_W, 0x44000, {}, 0x200});
    target_.process.text_offset = 0x10;
    target_.process.data_offset = 0x20;
    ASSERT_EQ(1, load(elf)) << target_.joined_messages();
    EXPECT_EQ(0x41020u, target_.process.stack_address);  // past the section: grows down
    EXPECT_EQ(0x9010u, target_.process.syscall_bp_address);
    EXPECT_EQ(0x9110u, GetRomSyscallAddress());
    EXPECT_EQ(0x41000u, target_.process.profile_address);
    EXPECT_EQ(0x42000u, target_.process.sda_base);
    EXPECT_EQ(0x43000u, target_.process.qmifcc_start);
    // One past the last byte, 0x43000 + 0x20, unlike the inclusive end of a fill.
    EXPECT_EQ(0x43020u, target_.process.qmifcc_end);
    EXPECT_EQ(0x44000u, target_.process.bootargs_address);
    EXPECT_EQ(0x200u, target_.process.bootargs_size);
}

// A stack that grows up starts at the low end of its section, so the section's size isn't added as
// it is for one that grows down.
TEST_F(ElfLoaderTest, StackOfUpwardGrowingFamilyPointsAtSectionStart) {
    ElfBuilder elf = program(false, false);
    elf.sections.push_back({".stack", T_NOBITS, F_A | F_W, 0x40000, {}, 0x1000});
    target_.grows_up = true;
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ(0x40000u, target_.process.stack_address);
}

// The section is in the file, but the flag keeps its address out of the process record. This image
// has no .ROM.syscall section either, so the ROM address reads as DOWNLOAD_NO_ADDRESS and not as a
// value left by another load.
TEST_F(ElfLoaderTest, BootargsAreIgnoredWhenTheFlagSaysSo) {
    ElfBuilder elf = program(false, false);
    elf.sections.push_back({".bootargs", T_NOBITS, F_A | F_W, 0x44000, {}, 0x200});
    ASSERT_EQ(1, load(elf, DLF_ALL | DLF_NO_BOOTARGS));
    EXPECT_EQ(0u, target_.process.bootargs_address);
    EXPECT_EQ(DOWNLOAD_NO_ADDRESS, GetRomSyscallAddress());
}

// What the hook below last received. The hook has no argument through which a test could pass its
// own storage.
uint64_t g_agent = 0;
dbprocess* g_agent_process = nullptr;
void record_agent(dbprocess* process, uint64_t address) {
    g_agent_process = process;
    g_agent = address;
}

TEST_F(ElfLoaderTest, AgentDescriptorGoesToTheHookAfterTheSectionsLoad) {
    ElfBuilder elf = program(false, false);
    // Both section names supply an agent address, and the hook is left with the one that comes
    // later in the file. The sections are read-only, so the text offset is added: 0x60000 + 0x100.
    elf.sections.push_back({".rqipcinfo", T_PROGBITS, F_A, 0x50000, {1, 2, 3, 4}});
    elf.sections.push_back({".qipctarget", T_PROGBITS, F_A, 0x60000, {1, 2, 3, 4}});
    target_.process.text_offset = 0x100;
    // Reset first, so that a hook that was never called can't pass with an old value.
    g_agent = 0;
    elf_loader_hooks().qipctarget = record_agent;
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ(&target_.process, g_agent_process);
    EXPECT_EQ(0x60100u, g_agent);  // the later section wins
}

// With a size of 0 the inclusive end of the fill would be 0x100ff, one below its start, so the
// section has to be left out altogether. The section map agrees: it counts one program section,
// one data section and no bss.
TEST_F(ElfLoaderTest, EmptyBssIsNeitherFilledNorRegistered) {
    ElfBuilder elf = program(false, false);
    // The section has no data either, so the builder really writes a size of 0.
    elf.sections[2].size = 0;
    ASSERT_EQ(1, load(elf, DLF_ALL | DLF_CHECK_PHDRS));
    EXPECT_TRUE(target_.fills.empty());
    const SectionMap* map = GetSectionListInfo();
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0, map->bss.count);
    EXPECT_EQ(1, map->program.count);
    EXPECT_EQ(1, map->data.count);
}

TEST_F(ElfLoaderTest, LoadProgbitsOptionWritesUnallocatedSections) {
    ElfBuilder elf = program(false, false);
    // With this option .comment is written although it isn't allocated. Its 12 bytes also join the
    // total, which goes from 80 to 92.
    target_.progbits = true;
    ASSERT_EQ(1, load(elf));
    ASSERT_EQ(3u, target_.writes.size());
    EXPECT_EQ(bytes_of("made by hand"), target_.writes[2].bytes);
    EXPECT_TRUE(target_.has_message("\r92/92/.comment"));
}

TEST_F(ElfLoaderTest, LoadListSkipsSectionsAndReportsMissingOnes) {
    ElfBuilder elf = program(false, false);
    // The entry is spelled in capitals and still matches .bss, so names are compared without
    // regard to case. A second argument of 0 means skip, and 1 in the next test means load.
    ASSERT_EQ(1, SetLoadListEntry(".BSS", 0, nullptr));
    // A name that matches no section doesn't fail the download; it is reported in the last
    // message.
    ASSERT_EQ(1, SetLoadListEntry(".nosuch", 0, nullptr));
    ASSERT_EQ(1, load(elf));
    EXPECT_TRUE(target_.fills.empty());
    EXPECT_TRUE(target_.has_message("  skipping '.bss' section"));
    EXPECT_EQ(
        "The section '.nosuch' which you specified in your load list was not found in the "
        "section map for the file '" +
            path_ + "'",
        target_.messages.back());
    // The skipped section's size is not counted as done.
    EXPECT_TRUE(target_.has_message("\r16/80/.bss"));
}

std::vector<uint64_t> g_own_writes;
// Records the address and reports success without passing the bytes on, so a section written
// through it must be missing from the fake target's own list.
int own_writer(uint32_t, char, uint64_t address, uint64_t, uint32_t, const void*) {
    g_own_writes.push_back(address);
    return 1;
}

TEST_F(ElfLoaderTest, LoadListEntryCallbackWritesItsSectionOnly) {
    ElfBuilder elf = program(false, false);
    g_own_writes.clear();
    ASSERT_EQ(1, SetLoadListEntry(".data", 1, own_writer));
    // Makes the loader announce the sections it loads, which the last check looks for.
    SetLoadListVerbose(true);
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ(std::vector<uint64_t>{0x10000}, g_own_writes);
    ASSERT_EQ(1u, target_.writes.size());
    EXPECT_EQ(0x8000u, target_.writes[0].address);
    EXPECT_TRUE(target_.has_message("  loading '.text' section"));
}

int g_properties_called = 0;
std::string g_properties;
// Joins the pairs as "name=value;", so that one string shows their order and the semicolons give
// their number.
int32_t record_property(dbprocess*, const char* name, const char* value) {
    ++g_properties_called;
    g_properties += std::string(name) + "=" + value + ";";
    return 0;  // the result is ignored
}

// The section is a run of "name=value" strings, each ended by a NUL, with extra NULs between them
// allowed. A name may have 32 characters and a value 64; one more of either is an error. So are a
// string without an equals sign and a last pair without its NUL. A bad pair fails the download and
// isn't handed to the callback.
TEST_F(ElfLoaderTest, LoaderSectionFeedsSetProperty) {
    const std::string long_name(33, 'n');
    const std::string long_value(65, 'v');
    struct Case {
        int line;
        std::string contents;
        int result;
        const char* properties;
    };
    const Case cases[] = {
        {__LINE__, std::string("A=1\0\0B=2\0", 9), 1, "A=1;B=2;"},
        {__LINE__, std::string("\0\0", 2), 1, ""},
        {__LINE__, std::string(32, 'n') + "=" + std::string(64, 'v') + '\0', 1, nullptr},
        {__LINE__, long_name + "=1" + '\0', 0, ""},
        {__LINE__, "a=" + long_value + '\0', 0, ""},
        {__LINE__, std::string("novalue\0", 8), 0, ""},
        {__LINE__, std::string("A=unterminated"), 0, ""},
        // A pair after a long run of NUL bytes is read whole.
        {__LINE__, std::string(200, '\0') + "Key=" + std::string(60, 'x') + '\0', 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(false, false);
        // The flags are 0, so the section is read for its properties although it isn't part of the
        // memory image.
        elf.sections.push_back({".loader", T_PROGBITS, 0, 0, bytes_of(c.contents)});
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        target.process.set_property = record_property;
        target.process.quiet_load = 1;
        g_properties_called = 0;
        g_properties.clear();
        EXPECT_EQ(c.result, DownloadProgram(&target.process, DLF_ALL, 4096));
        // A null entry marks the rows with very long pairs, where counting the calls is enough.
        if (c.properties != nullptr) {
            EXPECT_EQ(c.properties, g_properties);
        }
        if (c.result == 0) {
            EXPECT_TRUE(target.has_message("bad format ELF file"));
        } else {
            // The expected count comes from the joined text, one semicolon to a pair; the rows
            // marked null hold exactly one pair.
            EXPECT_EQ(c.properties == nullptr ? 1
                                              : static_cast<int>(std::count(
                                                    g_properties.begin(), g_properties.end(), ';')),
                      g_properties_called);
        }
    }
}

TEST_F(ElfLoaderTest, LoaderSectionWithoutSetPropertyIsIgnored) {
    ElfBuilder elf = program(false, false);
    // This text would be a format error if it were parsed. Without a set_property callback the
    // section is skipped unread, so the load succeeds and .text and .data are still written.
    elf.sections.push_back({".loader", T_PROGBITS, 0, 0, bytes_of("garbage without pairs")});
    ASSERT_EQ(1, load(elf));
    EXPECT_TRUE(target_.has_message("Debug server does not support target SetProperty"));
    EXPECT_TRUE(target_.has_message("The .loader section will be ignored"));
    EXPECT_EQ(2u, target_.writes.size());
}

// The segment maps virtual 0x8000 to physical 0x80008000, so .text, which starts at the segment's
// first byte, moves there under either of the two options. .data lies in no segment and keeps its
// own address.
TEST_F(ElfLoaderTest, PhysicalAddressOptionsTranslateThroughProgramHeaders) {
    struct Case {
        int line;
        uint32_t flags;
        uint64_t text_at;
    };
    const Case cases[] = {
        {__LINE__, DLF_ALL, 0x8000},
        {__LINE__, DLF_ALL | DLF_PHDR_PHYS_ADDRS, 0x80008000},
        {__LINE__, DLF_ALL | DLF_LOAD_PHYSICAL, 0x80008000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(false, false);
        TestSegment seg;
        seg.section = 0;
        seg.vaddr = 0x8000;
        seg.paddr = 0x80008000;
        // The builder takes offset and file size from the section, but the size in memory has to
        // be given here.
        seg.memsz = kText.size();
        elf.segments.push_back(seg);
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        ASSERT_EQ(1, DownloadProgram(&target.process, c.flags, 4096)) << target.joined_messages();
        EXPECT_EQ(c.text_at, target.writes.at(0).address);
        EXPECT_EQ(0x10000u, target.writes.at(1).address);  // outside every segment
    }
}

TEST_F(ElfLoaderTest, UncoveredSegmentsAreLoadedAfterTheSections) {
    ElfBuilder elf = program(false, false);
    // A segment no section covers: 4 file bytes and 12 more zero bytes.
    elf.sections.push_back({".extra", T_PROGBITS, 0, 0x70000, {0xe1, 0xe2, 0xe3, 0xe4}});
    // This segment repeats .text, which has already been written as a section. It must add no
    // write, or the count of 4 below would be exceeded.
    TestSegment covered;
    covered.section = 0;
    covered.vaddr = 0x8000;
    covered.memsz = kText.size();
    TestSegment extra;
    // .extra has no flags, so the section pass leaves it alone and its bytes reach the target
    // through this segment only.
    extra.section = 4;
    extra.vaddr = 0x70000;
    extra.memsz = 16;
    elf.segments = {covered, extra};
    ASSERT_EQ(1, load(elf, DLF_ALL | DLF_CHECK_PHDRS)) << target_.joined_messages();
    // The first two writes are .text and .data. The segment then gives its 4 file bytes and, at
    // 0x70004, the 16 - 4 = 12 zero bytes that memory has beyond the file. Those zeros arrive as a
    // write, not as a fill.
    ASSERT_EQ(4u, target_.writes.size());
    EXPECT_EQ(0x70000u, target_.writes[2].address);
    EXPECT_EQ((std::vector<uint8_t>{0xe1, 0xe2, 0xe3, 0xe4}), target_.writes[2].bytes);
    EXPECT_EQ(0x70004u, target_.writes[3].address);
    EXPECT_EQ(std::vector<uint8_t>(12, 0), target_.writes[3].bytes);
}

// With section writes turned off, .text arrives once, through its segment. .data isn't covered by
// a segment and is therefore not written.
TEST_F(ElfLoaderTest, OnlyProgramHeadersSkipsSectionWrites) {
    ElfBuilder elf = program(false, false);
    TestSegment text;
    text.section = 0;
    text.vaddr = 0x8000;
    text.memsz = kText.size();
    elf.segments = {text};
    ASSERT_EQ(1, load(elf, DLF_ALL | DLF_CHECK_PHDRS | DLF_ONLY_PHDRS));
    ASSERT_EQ(1u, target_.writes.size());
    EXPECT_EQ(0x8000u, target_.writes[0].address);
    EXPECT_EQ(kText, target_.writes[0].bytes);
}

int g_phdr_calls = 0;
// Answers 1 just for the expected class and addresses, so a wrong value shows up as a failed load.
int record_phdr(dbprocess*, int bits, uint64_t vaddr, uint64_t paddr) {
    ++g_phdr_calls;
    return bits == 32 && vaddr == 0x8000 && paddr == 0x9000 ? 1 : 0;
}

TEST_F(ElfLoaderTest, ProgramHeaderCallbackSeesEveryLoadSegment) {
    ElfBuilder elf = program(false, false);
    TestSegment text;
    text.section = 0;
    text.flags = 0x1;
    text.vaddr = 0x8000;
    text.paddr = 0x9000;
    // A segment of another type, which the callback must not see; the count of 1 below checks
    // that.
    TestSegment note;
    note.type = 4;
    elf.segments = {text, note};
    g_phdr_calls = 0;
    ASSERT_EQ(1, SetDownloadHooks(nullptr, nullptr, nullptr, nullptr, record_phdr));
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ(1, g_phdr_calls);
    // Changes the physical address, so the callback answers 0. That answer has to stop the load
    // and give its own message.
    elf.segments[0].paddr = 0x1234;
    EXPECT_EQ(0, load(elf));
    EXPECT_TRUE(target_.has_message("Program header callback failed"));
}

// Damaged files: each gives its message and the failure line, never a
// crash, a hang or a large allocation.
TEST_F(ElfLoaderTest, DamagedFilesFailClearly) {
    ElfBuilder base = program(false, false);
    const std::string good = base.build();
    // Set by build, so it has to be read after the image was made.
    const uint64_t shoff = base.shoff;
    // Section headers are 40 bytes in a 32-bit file, and header 0 is the null section, so .text
    // comes right after it.
    const uint64_t text_header = shoff + 40;  // section 1
    // Patches a copy of the good image, so each case is damaged in one place only.
    auto with = [&](uint64_t at, uint64_t value, int width) {
        std::string image = good;
        put_le_be(image, at, value, width, false);
        return image;
    };
    // Offset 28 holds e_phoff and offset 44 holds e_phnum in the 32-bit header.
    auto with_phdrs = [&](uint64_t phoff, uint64_t phnum) {
        std::string image = with(28, phoff, 4);
        put_le_be(image, 44, phnum, 2, false);
        return image;
    };
    ElfBuilder wide = program(true, false);
    std::string wrapping = wide.build();
    // Patches the address field, 16 bytes into the 64-byte header of .text. Starting at
    // 0xfffffffffffffff8, its 10 bytes would run past the top of the address space and end at 2.
    put_le_be(wrapping, wide.shoff + 64 + 16, 0xfffffffffffffff8ull, 8, false);
    struct Case {
        int line;
        std::string image;
        const char* message;  // expected somewhere before the failure line
    };
    const Case cases[] = {
        {__LINE__, good.substr(0, 30), "bad format ELF file"},
        {__LINE__, good.substr(0, shoff + 60), "bad format ELF file"},
        {__LINE__, with(32, 0xfffffff0, 4), "bad format ELF file"},  // e_shoff beyond the file
        {__LINE__, with(46, 20, 2), "bad format ELF file"},          // e_shentsize too small
        {__LINE__, with_phdrs(52, 0xffff), "Program header could not be read"},
        {__LINE__, with_phdrs(0x7ffffff0, 1), "Program header could not be read"},
        {__LINE__, with(text_header + 0, 0x7fffffff, 4),
         "Section name offset 0x7fffffff lies outside the section-name table"},
        {__LINE__, with(text_header + 16, 0xfffffff0, 4),
         "Download failed, error occured reading file"},  // contents beyond the file
        {__LINE__, with(text_header + 20, 0xffffffff, 4),
         "Download failed, error occured reading file"},  // size beyond the file
        {__LINE__, wrapping, "Section .text wraps around the end of the address space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        std::string path = dir.write("p.elf", c.image);
        target.set_program(path.c_str());
        EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
        EXPECT_TRUE(target.has_message(c.message)) << target.joined_messages();
        // The failure line has to be the last one, after whatever the loader said about the cause.
        EXPECT_EQ("debug server: download of \"" + path + "\" failed", target.messages.back());
    }
}

// Special sections are recognized by name, so without a name table .stack is an ordinary NOBITS
// section. Its 0x1000 bytes join the total, 80 + 4096 = 4176, and the stack address stays unset.
// The section map still lists the sections, under a substitute name.
TEST_F(ElfLoaderTest, WithoutSectionNamesNothingIsSpecialAndProgressHasNoNames) {
    ElfBuilder elf = program(false, false);
    elf.with_names = false;
    elf.sections.push_back({".stack", T_NOBITS, F_A | F_W, 0x40000, {}, 0x1000});
    ASSERT_EQ(1, load(elf, DLF_ALL | DLF_CHECK_PHDRS));
    EXPECT_EQ(DOWNLOAD_NO_ADDRESS, target_.process.stack_address);
    EXPECT_TRUE(target_.has_message("\r10/4176"));
    const SectionMap* map = GetSectionListInfo();
    ASSERT_NE(nullptr, map);
    EXPECT_STREQ("<noname>", map->program.head->name);
}

TEST_F(ElfLoaderTest, FillFailuresNameTheRangeUnlessTheUserAborted) {
    ElfBuilder elf = program(false, false);
    // The start of .bss, so the text and data writes succeed and the fill is the first call to
    // fail.
    target_.fail_address = 0x10100;
    target_.process.quiet_load = 1;
    EXPECT_EQ(0, load(elf));
    EXPECT_EQ("Download failed, block fill error 0x10100 - 0x1013f|" + failed_text(),
              target_.joined_messages());

    // A second target gets the same file with no failing address, so what stops it is the abort
    // alone. No range may be named then, and no fill may have been made.
    FakeDownloadTarget target;
    target.set_program(path_.c_str());
    target.process.quiet_load = 1;
    target.abort_at_poll = 3;  // after the text and data writes
    EXPECT_EQ(0, DownloadProgram(&target.process, DLF_ALL, 4096));
    EXPECT_EQ("Download failed, aborted by user request|" + failed_text(),
              target.joined_messages());
    EXPECT_TRUE(target.fills.empty());
}

// Type, section flags, machine, switch and download flags decide together. The init table follows
// the data bit and the read-only exidx table the text bit. With the switch on, one of the flags
// F_A or F_W is enough for a section to be written, whatever the download flags say; a section
// with neither is still left out.
TEST_F(ElfLoaderTest, TablesInsideSegmentsLoadByDefaultAndTheGnuSwitchAddsTheRest) {
    constexpr uint32_t kHash = 5;
    constexpr uint32_t kInit = 14;
    constexpr uint32_t kFini = 15;
    constexpr uint32_t kPreinit = 16;
    // This number lies in the range that ELF reserves for each processor, so it has to be read
    // together with the machine.
    constexpr uint32_t kExidx = 0x70000001;
    struct Case {
        int line;
        uint32_t type;
        uint64_t flags;  // of the extra section
        uint16_t machine;
        int load_gnu;
        uint32_t download_flags;
        bool written;
    };
    const Case cases[] = {
        {__LINE__, kInit, F_A | F_W, 40, 0, DLF_ALL, true},
        {__LINE__, kFini, F_A | F_W, 40, 0, DLF_ALL, true},
        {__LINE__, kPreinit, F_A | F_W, 183, 0, DLF_ALL, true},
        {__LINE__, kExidx, F_A, 40, 0, DLF_ALL, true},
        // The type means something else on other machines.
        {__LINE__, kExidx, F_A, 183, 0, DLF_ALL, false},
        // Not allocated: not part of the program image.
        {__LINE__, kInit, F_W, 40, 0, DLF_ALL, false},
        {__LINE__, kInit, 0, 40, 1, DLF_ALL, false},
        // The tables follow the text and data bits like PROGBITS...
        {__LINE__, kInit, F_A | F_W, 40, 0, DLF_TEXT | DLF_BSS, false},
        {__LINE__, kExidx, F_A, 40, 0, DLF_DATA | DLF_BSS, false},
        // ...except where the gnu switch takes them, which writes them always.
        {__LINE__, kInit, F_A | F_W, 40, 1, DLF_TEXT | DLF_BSS, true},
        {__LINE__, kInit, F_W, 40, 1, DLF_ALL, true},
        // The other types stay with the switch.
        {__LINE__, kHash, F_A, 40, 0, DLF_ALL, false},
        {__LINE__, kHash, F_A, 40, 1, DLF_ALL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        // Machine 183 goes with a 64-bit image here and 40 with a 32-bit one.
        ElfBuilder elf = program(c.machine == 183, false);
        elf.machine = c.machine;
        elf.sections.push_back({".extra", c.type, c.flags, 0x11000, {0x11, 0x22, 0x33, 0x44}});
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        target.switches[DownloadSwitch::load_gnu] = c.load_gnu;
        ASSERT_EQ(1, DownloadProgram(&target.process, c.download_flags, 4096))
            << target.joined_messages();
        bool written = false;
        // Looks for the address of .extra among the writes, since its position depends on what
        // else the flags let through.
        for (const RecordedWrite& w : target.writes) written |= w.address == 0x11000;
        EXPECT_EQ(c.written, written);
        if (c.written) {
            EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}),
                      target.memory_at(0x11000, 4));
        }
    }
}

TEST_F(ElfLoaderTest, EntryComesFromAFunctionDescriptor) {
    struct Case {
        int line;
        uint32_t eflags;
        uint64_t entry;
        uint64_t toc;
    };
    const Case cases[] = {
        {__LINE__, 0, 0x10000100, 0x20008000},
        {__LINE__, 2, 0x9008, 0},  // the entry is code, not a descriptor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        // The descriptor bytes below are written high byte first, which needs the big-endian image
        // made here.
        ElfBuilder elf = program(true, true);
        elf.machine = 21;
        elf.eflags = c.eflags;
        // Eight bytes into .opd, so the loader has to turn the address into a file offset and
        // can't simply read the start of the section.
        elf.entry = 0x9008;
        std::vector<uint8_t> opd(24, 0);
        // Two 8-byte numbers: the code address 0x10000100 and the value 0x20008000 that ends up in
        // toc_base. With eflags 2 neither is used: the entry stays 0x9008 and toc_base is 0.
        const uint8_t descriptor[] = {0, 0, 0, 0, 0x10, 0, 0x01, 0, 0, 0, 0, 0, 0x20, 0, 0x80, 0};
        std::copy(std::begin(descriptor), std::end(descriptor), opd.begin() + 8);
        elf.sections.push_back({".opd", T_PROGBITS, F_A | F_W, 0x9000, opd});
        TestSegment seg;
        // The .opd section. Without a segment around the entry the descriptor couldn't be found,
        // as the next test shows.
        seg.section = 4;
        seg.vaddr = 0x9000;
        seg.memsz = opd.size();
        elf.segments = {seg};
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        target.process.byte_order = (true) ? 1 : 0;
        ASSERT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 4096)) << target.joined_messages();
        EXPECT_EQ(c.entry, target.process.entry_address);
        EXPECT_EQ(c.toc, target.process.toc_base);
    }
}

TEST_F(ElfLoaderTest, DescriptorOutsideEverySegmentIsBadFormat) {
    ElfBuilder elf = program(true, false);
    elf.machine = 21;
    // The image has no segments, so this address can't be turned into a place in the file. The
    // load fails; it doesn't fall back to using the address itself as the entry.
    elf.entry = 0x123456;
    EXPECT_EQ(0, load(elf));
    EXPECT_TRUE(target_.has_message("bad format ELF file"));
}

TEST_F(ElfLoaderTest, ProgramRamSetsAMissingEntry) {
    ElfBuilder elf = program(false, false);
    elf.machine = 34;
    // An entry of 0 counts as missing, and the start of program_ram takes its place.
    elf.entry = 0;
    elf.sections.push_back({"program_ram", T_NOBITS, F_A | F_W, 0x30000, {}, 0x10});
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ(0x30000u, target_.process.entry_address);
}

uint64_t g_main_value = 0;
std::string g_barrier;
void record_main(uint64_t address, const char* name) {
    g_main_value = address;
    // The hook gets the name in small letters although the symbol table below spells it MAIN, so
    // the lookup ignores case.
    EXPECT_STREQ("main", name);
}
void record_barrier(uint64_t start, uint64_t end, const char* name) {
    g_barrier = std::string(name) + ":" + std::to_string(start) + "-" + std::to_string(end);
}

// In the 64-bit file the search finds MAIN, the third real symbol, at 0x8000 + 4 * 2 = 0x8008. In
// the 32-bit file it finds nothing: the main hook isn't called and a message says so, but the
// download succeeds and the barrier hook still gets its section.
TEST_F(ElfLoaderTest, BarrierTestLooksUpMainIn64BitFiles) {
    struct Case {
        int line;
        bool is64;
        uint64_t main_value;
        bool failure_message;
    };
    const Case cases[] = {
        {__LINE__, true, 0x8008, false},
        {__LINE__, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        TempDir dir;
        ElfBuilder elf = program(c.is64, false);
        elf.sections.push_back({".qmkbarriertest.one", T_PROGBITS, F_A, 0x7000, {1, 2, 3, 4}});
        elf.sections.push_back(
            {".strtab", T_STRTAB, 0, 0, bytes_of(std::string("\0func\0MAIN\0", 11))});
        const int sym_size = c.is64 ? 24 : 16;
        // "func", a damaged name far past the string table (skipped, not
        // read), then "MAIN".
        const uint32_t names[] = {0, 1, 0x7ffffff0, 6};
        // Four symbols, of which the first stays zero, as ELF requires.
        std::string symbols(4 * sym_size, '\0');
        for (int i = 1; i < 4; ++i) {
            put_le_be(symbols, i * sym_size, names[i], 4, false);
            // The value sits at offset 8 of a 64-bit symbol and at offset 4 of a 32-bit one.
            put_le_be(symbols, i * sym_size + (c.is64 ? 8 : 4), 0x8000 + 4 * (i - 1),
                      c.is64 ? 8 : 4, false);
        }
        TestSection symtab{".symtab", T_SYMTAB, 0, 0, bytes_of(symbols)};
        symtab.link = 6;  // .strtab: sections[5] is header 6
        symtab.entsize = sym_size;
        elf.sections.push_back(symtab);
        std::string path = dir.write("p.elf", elf.build());
        target.set_program(path.c_str());
        target.process.quiet_load = 1;
        elf_loader_hooks().main_address = record_main;
        elf_loader_hooks().barriertest = record_barrier;
        // Cleared for each row, so that the address found in the first can't pass for a result of
        // the second.
        g_main_value = 0;
        g_barrier.clear();
        ASSERT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 4096)) << target.joined_messages();
        EXPECT_EQ(c.main_value, g_main_value);
        // The end is exclusive: 0x7000 is 28672, and the 4 bytes of contents take it to 28676.
        EXPECT_EQ(".qmkbarriertest.one:28672-28676", g_barrier);
        EXPECT_EQ(c.failure_message,
                  target.has_message("Failed to find address of main; Disabling barriertest"));
    }
}

// An e_phoff of 0 means that there are no program headers, whatever e_phnum says. A loader that
// read three entries from offset 0 would take the contents of .data for the third one and write 4
// bytes at 0x50000.
TEST_F(ElfLoaderTest, FileWithoutProgramHeadersHasNoSegmentsToAdd) {
    ElfBuilder elf = program(false, false);
    // .data (at file offset 64, the third 32-byte entry from offset 0)
    // looks like a loadable program header.
    std::string fake_header;
    // In 32-bit order: type 1 (loadable), file offset 0, both addresses 0x50000, 4 bytes in the
    // file and in memory, then flags and alignment.
    const uint32_t fields[] = {1, 0, 0x50000, 0x50000, 4, 4, 0, 0};
    for (int i = 0; i < 8; ++i) put_le_be(fake_header, 4 * i, fields[i], 4, false);
    elf.sections[1].data = bytes_of(fake_header);
    std::string image = elf.build();
    // Guards the set-up: the 52-byte header and 10 bytes of text, padded to 64, put .data exactly
    // where a third entry would be. If the layout changed, the test would prove nothing.
    ASSERT_EQ(64u, elf.section_offsets[1]);
    put_le_be(image, 44, 3, 2, false);  // e_phnum 3 with e_phoff 0
    // Section writes are turned off by the last flag, so a write could come only from the false
    // header.
    ASSERT_EQ(1, load_image(image, DLF_ALL | DLF_CHECK_PHDRS | DLF_ONLY_PHDRS));
    EXPECT_TRUE(target_.writes.empty());
}

// Each pair leaves a line even under quiet_load. The nbuf figure fits the bytes still to be read:
// 4 for "B=2" and its NUL once the extra NUL is passed over, then 0.
TEST_F(ElfLoaderTest, LoaderSectionReportsEachPair) {
    ElfBuilder elf = program(false, false);
    elf.sections.push_back({".loader", T_PROGBITS, 0, 0, bytes_of(std::string("A=1\0\0B=2\0", 9))});
    target_.process.set_property = record_property;
    target_.process.quiet_load = 1;
    g_properties.clear();
    ASSERT_EQ(1, load(elf));
    EXPECT_EQ("len=0 nbuf=4(A) = (1)\n|len=0 nbuf=0(B) = (2)\n", target_.joined_messages());
}

}  // namespace
