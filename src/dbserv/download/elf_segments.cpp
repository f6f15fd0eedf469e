// Program-header segments that no section covered, and the search for
// "main" in the symbol table.
#include <cstdio>
#include <vector>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/elf_reader.h"
#include "dbserv/download/program_headers.h"
#include "dbserv/download/section_map.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

// Brings an ELF file's loadable segments into target memory and, separately, looks up the symbol
// "main" in a 64-bit symbol table. The segment loader reads each table entry from the file, leaves
// out those a mapped section already accounts for unless only segments are wanted, then copies the
// file-backed bytes and zero-fills the remainder. The symbol search hands the address it finds to
// a loader hook. Its result 0 covers both a missing symbol and a table that could not be read.
constexpr uint32_t kSymbolSize64 = 24;

// One section must start exactly at the segment's address and be at least as large. A segment at
// 0x1000 with memsz 0x300 is covered by a section of 0x400 there, but not by two adjoining
// sections of 0x180.
bool covered_by(const SectionMapList& list, const ProgramHeaderEntry& e) {
    for (const SectionMapEntry* s = list.head; s != nullptr; s = s->next) {
        if (s->address == e.vaddr && s->size >= e.memsz) return true;
    }
    return false;
}

// Writes count zero bytes at an address, a block at a time.
bool write_zeros(uint32_t pid, uint64_t address, uint64_t count, uint32_t block_size,
                 uint64_t unit) {
    std::vector<uint8_t> zeros(block_size);
    while (count > 0) {
        uint64_t n = count < block_size ? count : block_size;
        if (DownloadWriteBlock(pid, DOWNLOAD_SPACE_DEFAULT, address, n, 1, zeros.data()) == 0) {
            return false;
        }
        // The count is in bytes but the address in target units: with 2-byte units a 4096-byte
        // block moves the address by 2048.
        address += n / unit;
        count -= n;
        // Polled only while bytes remain, so a stop request cannot turn a finished fill into a
        // failure.
        if (count > 0 && DownloadAborted()) return false;
    }
    return true;
}

}  // namespace

int LoadProgramHeaderSegments(int fd, dbprocess* process, uint64_t phoff, uint32_t phentsize,
                              uint32_t phnum, uint32_t block_size, int elf_class, bool only) {
    // A zero block size would make write_zeros take pieces of 0 bytes and never finish.
    if (block_size == 0) block_size = 4096;
    // Without a program-header table there is no segment (offset 0 would
    // read the file header as one).
    if (phoff == 0) return 1;
    uint64_t unit = ProcessUnitSize(process);
    uint32_t stride = ElfEntryStride(phentsize, ElfProgramHeaderSize(elf_class));
    if (stride == 0) return 0;
    uint64_t total = 0;
    uint64_t done = 0;
    // The total comes from the stored program-header table, not from the file, so that table must
    // be filled before the call. Otherwise DownloadWrite is given a total of 0.
    if (only) {
        for (uint32_t i = 0; i < GetProgramHeaderCount(); ++i) {
            const ProgramHeaderEntry* e = GetProgramHeader(i);
            if (e->type == PT_LOAD_TYPE) total += e->memsz;
        }
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        ProgramHeaderEntry e{};
        if (!SeekElfEntry(fd, phoff, stride, i) ||
            !ReadElfProgramHeader(fd, ProcessIsBigEndian(process), phentsize, elf_class, &e)) {
            return 0;
        }
        if (e.type != PT_LOAD_TYPE) continue;
        if (!only) {
            const SectionMap* map = GetSectionListInfo();
            if (map == nullptr) return 0;
            if (covered_by(map->program, e) || covered_by(map->data, e) ||
                covered_by(map->bss, e)) {
                continue;
            }
        }
        char name[40];
        std::snprintf(name, sizeof name, "Program Header #%u", i);
        if (e.filesz != 0) {
            if (!DownloadSeek(fd, e.offset) ||
                !DownloadWrite(fd, process->pid, done, total, DOWNLOAD_SPACE_DEFAULT, e.vaddr,
                               e.filesz, block_size, true, only ? name : nullptr)) {
                return 0;
            }
        }
        // With 1-byte units, vaddr 0x1000, filesz 0x200 and memsz 0x500, this clears 0x300 bytes
        // from 0x1200. The comparison also keeps the unsigned subtraction from wrapping when
        // filesz exceeds memsz.
        if (e.filesz < e.memsz && !write_zeros(process->pid, e.vaddr + e.filesz / unit,
                                               e.memsz - e.filesz, block_size, unit)) {
            return 0;
        }
        if (only) done += e.memsz;
    }
    return 1;
}

int FindMainSymbol(int fd, bool big_endian, uint32_t shentsize, int elf_class, uint16_t machine,
                   uint32_t symtab_index, uint64_t shoff) {
    uint32_t stride = ElfEntryStride(shentsize, ElfSectionHeaderSize(elf_class));
    if (elf_class != 64 || stride == 0) return 0;
    ElfSectionHeader symtab{};
    ElfSectionHeader strtab{};
    // The order matters: symtab.link, which selects the string table's header, is valid only once
    // the symbol table's own header has been read.
    if (!SeekElfEntry(fd, shoff, stride, symtab_index) ||
        !ReadElfSectionHeader(fd, big_endian, shentsize, elf_class, machine, &symtab) ||
        symtab.entsize != kSymbolSize64 || !SeekElfEntry(fd, shoff, stride, symtab.link) ||
        !ReadElfSectionHeader(fd, big_endian, shentsize, elf_class, machine, &strtab)) {
        return 0;
    }
    GenOwnedPtr<uint8_t[]> strings(ReadFileRange(fd, strtab.offset, strtab.size));
    if (strings == nullptr) return 0;
    int found = 0;
    uint64_t count = symtab.size / kSymbolSize64;
    if (DownloadSeek(fd, symtab.offset)) {
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t symbol[kSymbolSize64];
            if (DownloadReadFile(fd, symbol, kSymbolSize64) != kSymbolSize64) break;
            uint32_t name = ReadU32(symbol, big_endian);
            // A name offset past the string table would point outside the buffer, so that symbol
            // is passed over.
            if (name >= strtab.size) continue;
            if (gen_strequal(reinterpret_cast<const char*>(strings.get()) + name, "main")) {
                if (elf_loader_hooks().main_address != nullptr) {
                    // In a 64-bit symbol record the value follows 8 bytes of name index, info,
                    // other and section index.
                    elf_loader_hooks().main_address(ReadU64(symbol + 8, big_endian), "main");
                }
                found = 1;
                break;
            }
        }
    }
    return found;
}
