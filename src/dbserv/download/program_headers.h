// The program-header table of the ELF file being loaded, and the load
// address translation through it.
//
// The table exists from BeginProgramHeaders to EndProgramHeaders, within
// one ELF download; it is process-wide and main-thread only.
#pragma once

#include <cstdint>

inline constexpr uint32_t PT_LOAD_TYPE = 1;

struct ProgramHeaderEntry {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;  // file offset
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

// 0 when the table is already active.
int BeginProgramHeaders();
// Creates count zeroed entries; 0 when the table is not active.
int AllocProgramHeaders(uint32_t count);
// 0 for an index at or above the count.
int SetProgramHeader(uint32_t index, const ProgramHeaderEntry& entry);
uint32_t GetProgramHeaderCount();
// Null for an index at or above the count.
const ProgramHeaderEntry* GetProgramHeader(uint32_t index);
void EndProgramHeaders();
bool ProgramHeadersActive();

// Applies the physical-address options of the flag word to an address
// (file offset -1: none known). 1, or 0 when an option is set and the table
// is not active.
int TranslateLoadAddress(uint64_t address, int64_t file_offset, uint32_t flags, uint64_t* out);
