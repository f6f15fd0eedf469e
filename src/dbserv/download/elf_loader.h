// The ELF loader: writes the loadable sections of an ELF executable (32 or
// 64 bits, either byte order) into the target for one process, picks out
// the sections that carry information for the debug server by name, and
// hands their addresses to hooks that other parts of the server install.
//
// Main thread only. The hooks are process-wide; each is null until
// installed and a null hook is skipped.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"
#include "dbserv/download/elf_reader.h"

struct ElfLoaderHooks {
    void (*pre_walk)() = nullptr;
    // Section contents (owned by the loader for the call).
    void (*qmkvoltag)(const uint8_t* contents, uint64_t size) = nullptr;
    void (*note_renesas)(const uint8_t* contents, uint64_t size) = nullptr;
    void (*riscv_attributes)(const uint8_t* contents, uint64_t size) = nullptr;
    // Address (in bytes, after translation) and size of a buffer section.
    void (*tracebuf)(uint64_t address, uint64_t size) = nullptr;
    void (*traceconfigspace)(uint64_t address, uint64_t size) = nullptr;
    void (*qmk_etr_buffer)(uint64_t address, uint64_t size) = nullptr;
    void (*barriertest)(uint64_t start, uint64_t end, const char* name) = nullptr;
    void (*main_address)(uint64_t address, const char* name) = nullptr;
    void (*qmdcz)(const char* name, uint64_t address, uint64_t size) = nullptr;
    void (*dbsockemu)(uint32_t pid, uint64_t address) = nullptr;
    // The target agent's descriptor (in units), once the sections are loaded.
    void (*qipctarget)(dbprocess* process, uint64_t address) = nullptr;
};

// The installed hooks; set fields directly at start-up.
ElfLoaderHooks& elf_loader_hooks();

// Loads an ELF file: headers through fd1, section contents through fd2.
// 1 on success, 0 on failure (after printing why).
int LoadElfFile(const char* program, int fd1, int fd2, dbprocess* process, uint32_t flags,
                uint32_t block_size);

// Feeds the name=value pairs of a ".loader" section to the target's
// SetProperty operation. 1 on success.
int ApplyLoaderSection(int fd, dbprocess* process, uint64_t offset, uint64_t size);

// Loads the program-header segments that no registered section covers
// (all PT_LOAD segments when only is set). 1 on success.
int LoadProgramHeaderSegments(int fd, dbprocess* process, uint64_t phoff, uint32_t phentsize,
                              uint32_t phnum, uint32_t block_size, int elf_class, bool only);

// Finds "main" in the symbol table (64-bit files with 24-byte symbols)
// and hands its value to the main-address hook. 1 when found.
int FindMainSymbol(int fd, bool big_endian, uint32_t shentsize, int elf_class, uint16_t machine,
                   uint32_t symtab_index, uint64_t shoff);

// Whether a section of this type is one of the tables that toolchains
// place inside loadable segments (constructor and destructor tables, and
// on ARM the unwind index); allocated ones load by default.
bool IsProgramTableSection(uint32_t type, uint16_t machine);

// Whether the load_gnu rule loads a section of this type and flags.
bool IsGnuLoadSection(uint32_t type, uint64_t flags);

// Whether the loader loads (writes or fills) a section: non-empty
// allocated PROGBITS and NOBITS sections (PROGBITS also without the
// allocated flag when load_progbits is set), non-empty allocated program
// tables, and with load_gnu the sections of that rule.
bool ElfSectionIsLoadable(const ElfSectionHeader& sh, uint16_t machine, bool load_progbits, bool load_gnu);

// Reads size bytes at offset into a new buffer (gen_calloc, one spare NUL
// byte at the end); null when the range lies outside the file or the read
// is short. The caller frees it with gen_free_hook.
uint8_t* ReadFileRange(int fd, uint64_t offset, uint64_t size);
