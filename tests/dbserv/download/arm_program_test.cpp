// A real program from the ARM cross compiler: what the loader writes must
// be exactly what the file's loadable segments hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbserv/download/download.h"
#include "dbserv/download/program_args.h"
#include "fake_download_target.h"
#include "support/elf_image.h"
#include "support/temp_dir.h"

namespace {

#ifdef DOWNLOAD_ARM_ELF

TEST(ArmProgram, TargetMemoryMatchesTheSegments) {
    ElfImage image;
    std::string error;
    ASSERT_TRUE(elf_load_file(DOWNLOAD_ARM_ELF, &image, &error)) << error;

    FakeDownloadTarget target;
    target.set_program(DOWNLOAD_ARM_ELF);
    target.process.quiet_load = 1;
    ASSERT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 64)) << target.joined_messages();
    EXPECT_TRUE(target.messages.empty()) << target.joined_messages();

    for (const ElfSegment& segment : image.segments) {
        SCOPED_TRACE(segment.address);
        EXPECT_EQ(segment.bytes, target.memory_at(segment.address, segment.bytes.size()));
        if (segment.memory_size > segment.bytes.size()) {
            // The zero part of a segment is filled through the fill requests.
            uint64_t start = segment.address + segment.bytes.size();
            uint64_t end = segment.address + segment.memory_size - 1;
            uint64_t covered = start;
            for (const RecordedFill& fill : target.fills) {
                if (fill.start <= covered && fill.end >= covered) covered = fill.end + 1;
            }
            EXPECT_GT(covered, end);
        }
    }
    // No write lies outside the segments.
    for (const RecordedWrite& write : target.writes) {
        bool inside = false;
        for (const ElfSegment& segment : image.segments) {
            inside |= write.address >= segment.address &&
                      write.address + write.bytes.size() <= segment.address + segment.bytes.size();
        }
        EXPECT_TRUE(inside) << std::hex << write.address;
    }
    EXPECT_EQ(image.entry, target.process.entry_address);
    EXPECT_EQ(32, target.process.program_bits);
    EXPECT_NE(0u, target.process.bootargs_address);
    EXPECT_EQ(0x400u, target.process.bootargs_size);
    EXPECT_NE(DOWNLOAD_NO_ADDRESS, target.process.stack_address);

    // The arguments then go into the program's .bootargs block.
    target.process.arg_passing = 3;
    target.process.stack_align = 32;
    const char* const argv[] = {"arm_loadable.elf", "one", nullptr};
    const char* const envp[] = {"DBS=", nullptr};
    ASSERT_EQ(1, PlaceProgramArguments(&target.process, 2, argv, envp, 0, target.process.stack_address));
    const uint64_t base = target.process.bootargs_address;
    std::vector<uint8_t> block = target.memory_at(base, target.process.bootargs_size);
    EXPECT_EQ((std::vector<uint8_t>{0x42, 0x44, 0x4c, 0x45}),
              std::vector<uint8_t>(block.begin() + 4, block.begin() + 8));
    uint32_t crc = BootArgsChecksum(block.data() + 4, block.size() - 4);
    EXPECT_EQ(
        (std::vector<uint8_t>{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}),
        std::vector<uint8_t>(block.begin(), block.begin() + 4));
}

#endif

#ifdef DOWNLOAD_ARM_TABLES_ELF

// A compiled C program keeps its constructor tables and unwind index in
// sections that are neither PROGBITS nor NOBITS; the flat image binutils
// makes of the file is what the target must hold after the load.
TEST(ArmProgram, ConstructorTablesAndUnwindIndexLoadLikeTheFlatImage) {
    ElfImage image;
    std::string error;
    ASSERT_TRUE(elf_load_file(DOWNLOAD_ARM_TABLES_ELF, &image, &error)) << error;
    std::string flat = TempDir::read(DOWNLOAD_ARM_TABLES_BIN);
    ASSERT_NE("<missing>", flat);
    uint64_t base = ~uint64_t{0};
    for (const ElfSegment& segment : image.segments) {
        if (!segment.bytes.empty()) base = std::min(base, segment.address);
    }
    ASSERT_NE(~uint64_t{0}, base);

    FakeDownloadTarget target;
    target.set_program(DOWNLOAD_ARM_TABLES_ELF);
    target.process.quiet_load = 1;
    ASSERT_EQ(1, DownloadProgram(&target.process, DLF_ALL, 64)) << target.joined_messages();
    EXPECT_TRUE(target.messages.empty()) << target.joined_messages();

    // The memory the fake target starts with is zero, as are the gaps of
    // the flat image, so the two must agree byte for byte.
    std::vector<uint8_t> expected(flat.begin(), flat.end());
    EXPECT_EQ(expected, target.memory_at(base, expected.size()));
    for (const RecordedWrite& write : target.writes) {
        EXPECT_GE(write.address, base);
        EXPECT_LE(write.address + write.bytes.size(), base + expected.size())
            << std::hex << write.address;
    }
}

#endif

}  // namespace
