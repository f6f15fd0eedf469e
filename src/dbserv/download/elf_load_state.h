// The state of one ELF download, shared by the loader's passes and the
// special-section handlers. Private to the ELF loader.
#pragma once

#include <cstdint>

#include "dbserv/download/elf_reader.h"

struct ElfLoadState {
    const char* program = nullptr;
    int fd1 = -1;
    int fd2 = -1;
    dbprocess* process = nullptr;
    uint32_t flags = 0;
    uint32_t block_size = 0;
    uint64_t unit = 1;
    bool quiet = false;
    ElfFileHeader header;
    uint32_t sh_stride = 0;
    // The section-name table with a NUL added at its end; null without names.
    uint8_t* names = nullptr;
    uint64_t names_size = 0;
    uint64_t total = 0;
    uint64_t done = 0;
    int64_t symtab_index = -1;
    bool barriertest = false;
    uint64_t agent_descriptor = 0;
};

// Acts on a section that carries information by its name. False when the
// load is to fail (after printing why).
bool ApplyElfSpecialSection(ElfLoadState& load, const ElfSectionHeader& sh, uint64_t address,
                            const char* name);
