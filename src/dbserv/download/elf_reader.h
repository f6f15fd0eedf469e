// Readers of ELF file, section and program headers (both classes, both
// byte orders), from a host file handle or from bytes in memory.
//
// Every field is read in the file's byte order. A header entry size of 0
// means the standard size, a smaller one is an error and the bytes beyond
// the standard size of a larger entry are skipped. The readers answer
// false for a short or failed read; nothing here allocates more than one
// entry. Main thread (the handle readers); the byte parsers are pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbserv/download/download_services.h"
#include "dbserv/download/program_headers.h"

inline constexpr uint32_t SHT_PROGBITS_TYPE = 1;
inline constexpr uint32_t SHT_SYMTAB_TYPE = 2;
inline constexpr uint32_t SHT_NOBITS_TYPE = 8;
inline constexpr uint32_t SHT_INIT_ARRAY_TYPE = 14;
inline constexpr uint32_t SHT_FINI_ARRAY_TYPE = 15;
inline constexpr uint32_t SHT_PREINIT_ARRAY_TYPE = 16;
inline constexpr uint32_t SHT_ARM_EXIDX_TYPE = 0x70000001;  // processor-specific: ARM only
inline constexpr uint16_t EM_ARM_MACHINE = 40;
inline constexpr uint16_t EM_AARCH64_MACHINE = 183;
inline constexpr uint64_t SHF_WRITE_FLAG = 0x1;
inline constexpr uint64_t SHF_ALLOC_FLAG = 0x2;
inline constexpr uint64_t SHF_EXEC_FLAG = 0x4;
inline constexpr uint64_t SHF_ABSOLUTE_FLAG = 0x400;

uint16_t ReadU16(const uint8_t* p, bool big_endian);
uint32_t ReadU32(const uint8_t* p, bool big_endian);
uint64_t ReadU64(const uint8_t* p, bool big_endian);

struct ElfFileHeader {
    int elf_class = 0;  // 32 or 64
    bool big_endian = false;
    uint16_t machine = 0;
    uint64_t entry = 0;  // bytes, sign-extended where the machine wants it
    uint64_t phoff = 0;
    uint64_t shoff = 0;
    uint32_t flags = 0;
    uint16_t phentsize = 0;  // as found; 0 means the standard size
    uint16_t phnum = 0;
    uint16_t shentsize = 0;
    uint16_t shnum = 0;
    uint16_t shstrndx = 0;
};

struct ElfSectionHeader {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entsize = 0;
};

// Standard entry sizes of a class (32 or 64).
uint32_t ElfHeaderSize(int elf_class);
uint32_t ElfSectionHeaderSize(int elf_class);
uint32_t ElfProgramHeaderSize(int elf_class);
// The entry size to step by: the standard one for 0; 0 when the given one
// is too small.
uint32_t ElfEntryStride(uint32_t given, uint32_t standard);

// Parses the header from its first ElfHeaderSize bytes; the identification
// bytes must already have been checked (class 1 or 2).
void ParseElfFileHeader(const uint8_t* bytes, ElfFileHeader* out);
void ParseElfSectionHeader(const uint8_t* bytes, bool big_endian, int elf_class, uint16_t machine,
                           ElfSectionHeader* out);
void ParseElfProgramHeader(const uint8_t* bytes, bool big_endian, int elf_class,
                           ProgramHeaderEntry* out);

// Reads the file header of an ELF program for a process: checks the byte
// order against the target's and the class (printing why it refuses),
// stores the entry address (in units) and the class in the process.
int ReadElfHeader(int fd, dbprocess* process, ElfFileHeader* out);
// The ELF machine of the program file that a download for the process
// opens (the process's download note, else file), from its file header;
// false when the file cannot be read (also without download services) or
// is no ELF file (nothing printed: the download says why).
bool ReadProgramElfMachine(dbprocess* process, const char* file, uint16_t* machine);
// One entry at the current position; false for a short read or an entry
// size below the standard one.
bool ReadElfSectionHeader(int fd, bool big_endian, uint32_t entsize, int elf_class,
                          uint16_t machine, ElfSectionHeader* out);
bool ReadElfProgramHeader(int fd, bool big_endian, uint32_t entsize, int elf_class,
                          ProgramHeaderEntry* out);
// Fills the program-header table (which must be active); succeeds at once
// when phoff is 0. Prints why it fails.
int ReadProgramHeaders(int fd, dbprocess* process, uint64_t phoff, uint32_t phentsize,
                       uint32_t phnum, int elf_class);
// Seeks to the section header of an index; false when the position does
// not fit in 64 bits or the seek fails.
bool SeekElfEntry(int fd, uint64_t table, uint32_t stride, uint32_t index);
