// The BSD a.out loader: text, data and bss of an OMAGIC, NMAGIC or ZMAGIC
// program, read through one handle.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"

struct BsdHeader {
    bool big_endian = false;
    uint32_t magic = 0;  // low 16 bits of the first word
    uint32_t a_text = 0;
    uint32_t a_data = 0;
    uint32_t a_bss = 0;
    uint32_t a_syms = 0;
    uint32_t a_entry = 0;
    uint32_t a_trsize = 0;
    uint32_t a_drsize = 0;
    // The layout.
    uint64_t text_address = 0;
    uint64_t data_address = 0;
    uint64_t bss_address = 0;
    uint64_t text_offset = 0;  // in the file
    uint64_t data_offset = 0;
    uint64_t text_reloc_offset = 0;
    uint64_t data_reloc_offset = 0;
    uint64_t symbol_offset = 0;
    uint64_t string_offset = 0;
};

// The byte order of the header by the file's first four bytes: 1 big, 0
// little (also for a file that matches no known machine), -1 when the
// bytes cannot be read.
int LookupAoutMachine(int fd);
// Reads the header at base and lays out the segments; prints "[Bsd_Init]
// bad magic" for an unknown magic. 1 on success.
int ReadBsdHeader(int fd, BsdHeader* out, uint64_t base);

// 1 on success, 0 on failure (after printing why).
int LoadAoutFile(int fd, dbprocess* process, uint32_t flags, uint32_t block_size);
