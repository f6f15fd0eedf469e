// A small reader of little-endian ELF executables (32- and 64-bit), for
// the stand-in peers and the tests that load target programs into a
// simulated machine or look up their symbols.
//
// It keeps the loadable segments (address, file bytes, memory size) and
// the symbol table; it checks every offset and size against the file, so
// a damaged file is an error, never a read outside the buffer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ElfSegment {
    uint64_t address = 0;        // physical address: where the bytes are loaded
    std::vector<uint8_t> bytes;  // file contents
    uint64_t memory_size = 0;    // at least bytes.size(); the rest is zero
};

struct ElfImage {
    bool is64 = false;
    uint16_t machine = 0;  // 40 ARM, 183 AArch64
    uint64_t entry = 0;
    std::vector<ElfSegment> segments;
    std::map<std::string, uint64_t> symbols;  // name -> value (Thumb functions have bit 0 set)

    // Answers the value of a symbol, or ~0 when it is missing.
    uint64_t symbol(const std::string& name) const;
};

// Parses an image held in memory; false with a reason on a bad file.
bool elf_parse(const std::vector<uint8_t>& file, ElfImage* image, std::string* error);
// Reads and parses a file.
bool elf_load_file(const std::string& path, ElfImage* image, std::string* error);
