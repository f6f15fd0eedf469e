// Builds small ELF images (either class, either byte order) for the loader
// tests: a file header, program headers, section contents, a section-name
// table and the section headers, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestSection {
    std::string name;
    uint32_t type = 1;  // PROGBITS
    uint64_t flags = 0x2;
    uint64_t addr = 0;
    std::vector<uint8_t> data;  // file contents (PROGBITS and the like)
    uint64_t size = 0;          // NOBITS size; 0: the size of data
    uint32_t link = 0;
    uint64_t entsize = 0;
};

struct TestSegment {
    uint32_t type = 1;  // PT_LOAD
    uint32_t flags = 0;
    int section = -1;  // index into sections: takes offset and file size from it
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

struct ElfBuilder {
    bool is64 = false;
    bool big_endian = false;
    uint16_t machine = 40;
    uint64_t entry = 0x8000;
    uint32_t eflags = 0;
    std::vector<TestSection> sections;
    std::vector<TestSegment> segments;
    bool with_names = true;

    // The image; section_offsets receives each section's file offset.
    std::string build();
    std::vector<uint64_t> section_offsets;
    uint64_t shoff = 0;
    uint64_t phoff = 0;
};

// Section-type and flag shorthands.
inline constexpr uint32_t T_PROGBITS = 1;
inline constexpr uint32_t T_SYMTAB = 2;
inline constexpr uint32_t T_STRTAB = 3;
inline constexpr uint32_t T_NOBITS = 8;
inline constexpr uint64_t F_W = 0x1;
inline constexpr uint64_t F_A = 0x2;
inline constexpr uint64_t F_X = 0x4;

std::vector<uint8_t> bytes_of(const std::string& text);
// Writes a value at an offset of a buffer in a byte order.
void put_le_be(std::string& image, uint64_t at, uint64_t value, int width, bool big_endian);
