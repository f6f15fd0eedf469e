// The COFF loader: writes the sections of a COFF program (with the 0xC2
// extended-header variant) into the target for one process, recognising a
// few sections by name.
//
// Main thread only; headers are read through the first handle, section
// contents through the second.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"

inline constexpr uint16_t COFF_MAGIC_EXTENDED = 0x00C2;

struct CoffMagic {
    bool known = false;
    bool big_endian = false;
    uint16_t magic = 0;  // put right for byte-swapped forms
};

// Classifies the first two file bytes read as a big-endian number.
CoffMagic CoffClassifyMagic(uint16_t first_two);

struct CoffFileHeader {
    uint16_t magic = 0;
    uint16_t sections = 0;
    bool big_endian = false;
    uint64_t first_section = 0;  // file offset of the first section header
};

struct CoffSectionHeader {
    char name[9] = {};  // NUL-padded to 8, always terminated
    uint32_t paddr = 0;
    uint32_t vaddr = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t flags = 0;
};

// 1 on success; prints the byte-order message when the file does not suit
// the target.
int ReadCoffFileHeader(int fd, dbprocess* process, CoffFileHeader* out);
int ReadCoffOptionalHeader(int fd, bool big_endian, uint32_t* entry);
int ReadCoffSectionHeader(int fd, uint16_t magic, bool big_endian, CoffSectionHeader* out);

// 1 on success, 0 on failure (after printing why).
int LoadCoffFile(int fd1, int fd2, dbprocess* process, uint32_t flags, uint32_t block_size);
