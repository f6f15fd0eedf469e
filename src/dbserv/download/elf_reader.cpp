// ELF header readers.
#include "dbserv/download/elf_reader.h"

#include <cstdio>

#include "dbserv/download/download.h"
#include "dbserv/download/program_headers.h"
#include "shared/os/os_file.h"

namespace {

// Machines whose 32-bit addresses are sign-extended to 64 bits.
bool sign_extends(uint16_t machine) {
    return machine == 8 || machine == 10 || machine == 51;
}

// The cast through int32_t copies bit 31 into the upper half: 0x80001000 becomes
// 0xFFFFFFFF80001000, while 0x00001000 keeps its value.
uint64_t sign_extend32(uint64_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

// Reads one entry of a standard size, then skips the rest of a larger one.
bool read_entry(int fd, uint8_t* bytes, uint32_t standard, uint32_t entsize) {
    uint32_t stride = ElfEntryStride(entsize, standard);
    // Refused before any byte is read, so the file position has not moved when the entry size is
    // too small.
    if (stride == 0) return false;
    if (DownloadReadFile(fd, bytes, standard) != standard) return false;
    if (stride > standard) {
        // Leaves the position at the start of the next entry, so a table can also be read in
        // sequence without seeking. With a standard size of 40 and an entry size of 48, 40 bytes
        // are read and 8 skipped.
        if (download_services().hostio_lseek(fd, stride - standard, SEEK_CUR) < 0) return false;
    }
    return true;
}

}  // namespace

uint16_t ReadU16(const uint8_t* p, bool big_endian) {
    return big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                      : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// Built from two 16-bit halves; the byte order decides which half comes first. The bytes 12 34 56
// 78 (hex) give 0x12345678 in big-endian order and 0x78563412 in little-endian order.
uint32_t ReadU32(const uint8_t* p, bool big_endian) {
    uint32_t hi = ReadU16(p + (big_endian ? 0 : 2), big_endian);
    uint32_t lo = ReadU16(p + (big_endian ? 2 : 0), big_endian);
    return hi << 16 | lo;
}

uint64_t ReadU64(const uint8_t* p, bool big_endian) {
    uint64_t hi = ReadU32(p + (big_endian ? 0 : 4), big_endian);
    uint64_t lo = ReadU32(p + (big_endian ? 4 : 0), big_endian);
    return hi << 32 | lo;
}

uint32_t ElfHeaderSize(int elf_class) {
    return elf_class == 64 ? 64 : 52;
}

uint32_t ElfSectionHeaderSize(int elf_class) {
    return elf_class == 64 ? 64 : 40;
}

uint32_t ElfProgramHeaderSize(int elf_class) {
    return elf_class == 64 ? 56 : 32;
}

// With a standard size of 56, a given size of 0 yields 56, 64 yields 64 and 32 yields 0. Callers
// must test for 0 before stepping, or every index would land on the first entry.
uint32_t ElfEntryStride(uint32_t given, uint32_t standard) {
    if (given == 0) return standard;
    return given < standard ? 0 : given;
}

// Byte 4 selects the class and byte 5 the byte order. Any class byte other than 2 is parsed with
// the 32-bit layout, which is why the caller has to check it first.
void ParseElfFileHeader(const uint8_t* b, ElfFileHeader* out) {
    bool big = b[5] == 2;
    bool is64 = b[4] == 2;
    out->big_endian = big;
    out->elf_class = is64 ? 64 : 32;
    out->machine = ReadU16(b + 18, big);
    if (is64) {
        out->entry = ReadU64(b + 24, big);
        out->phoff = ReadU64(b + 32, big);
        out->shoff = ReadU64(b + 40, big);
        out->flags = ReadU32(b + 48, big);
    } else {
        out->entry = ReadU32(b + 24, big);
        // Must follow the machine read above, since the machine decides whether the 32-bit entry
        // address is widened with its sign.
        if (sign_extends(out->machine)) out->entry = sign_extend32(out->entry);
        out->phoff = ReadU32(b + 28, big);
        out->shoff = ReadU32(b + 32, big);
        out->flags = ReadU32(b + 36, big);
    }
    // From here both classes hold the same run of five 16-bit fields. The start skips the header's
    // own size field, which sits between the flags and this run and is not kept.
    const uint8_t* tail = b + (is64 ? 54 : 42);
    out->phentsize = ReadU16(tail, big);
    out->phnum = ReadU16(tail + 2, big);
    out->shentsize = ReadU16(tail + 4, big);
    out->shnum = ReadU16(tail + 6, big);
    out->shstrndx = ReadU16(tail + 8, big);
}

void ParseElfSectionHeader(const uint8_t* b, bool big, int elf_class, uint16_t machine,
                           ElfSectionHeader* out) {
    out->name = ReadU32(b, big);
    out->type = ReadU32(b + 4, big);
    if (elf_class == 64) {
        out->flags = ReadU64(b + 8, big);
        out->addr = ReadU64(b + 16, big);
        out->offset = ReadU64(b + 24, big);
        out->size = ReadU64(b + 32, big);
        out->link = ReadU32(b + 40, big);
        out->entsize = ReadU64(b + 56, big);
    } else {
        out->flags = ReadU32(b + 8, big);
        out->addr = ReadU32(b + 12, big);
        // Same widening as for the entry address, so section addresses and the entry point of such
        // a machine stay comparable as 64-bit values.
        if (sign_extends(machine)) out->addr = sign_extend32(out->addr);
        out->offset = ReadU32(b + 16, big);
        out->size = ReadU32(b + 20, big);
        out->link = ReadU32(b + 24, big);
        out->entsize = ReadU32(b + 36, big);
    }
}

void ParseElfProgramHeader(const uint8_t* b, bool big, int elf_class, ProgramHeaderEntry* out) {
    out->type = ReadU32(b, big);
    if (elf_class == 64) {
        // The flags sit right after the type in the 64-bit layout but after the memory size in the
        // 32-bit one, so the two branches cannot share one field order.
        out->flags = ReadU32(b + 4, big);
        out->offset = ReadU64(b + 8, big);
        out->vaddr = ReadU64(b + 16, big);
        out->paddr = ReadU64(b + 24, big);
        out->filesz = ReadU64(b + 32, big);
        out->memsz = ReadU64(b + 40, big);
    } else {
        out->offset = ReadU32(b + 4, big);
        out->vaddr = ReadU32(b + 8, big);
        out->paddr = ReadU32(b + 12, big);
        out->filesz = ReadU32(b + 16, big);
        out->memsz = ReadU32(b + 20, big);
        out->flags = ReadU32(b + 24, big);
    }
}

int ReadElfHeader(int fd, dbprocess* process, ElfFileHeader* out) {
    uint8_t bytes[64] = {};
    // Only the 16 identification bytes are read at first, because the length of the rest depends
    // on the class found in them.
    if (!DownloadSeek(fd, 0) || DownloadReadFile(fd, bytes, 16) != 16) return 0;
    bool file_big = bytes[5] == 2;
    // A byte order value other than 2 counts as little endian here. The check comes before the
    // parse, so a mismatch leaves both the process and the output header untouched.
    if (file_big != ProcessIsBigEndian(process)) {
        download_message(
            "Attempting to load a %s Endian ELF file, but the probe is configured for a %s Endian "
            "target.\nCheck the probe and compiler settings and try again.",
            file_big ? "Big" : "Little", ProcessIsBigEndian(process) ? "Big" : "Little");
        return 0;
    }
    if (bytes[4] != 1 && bytes[4] != 2) {
        download_message("Unknown ELF class: %d.", static_cast<int>(bytes[4]));
        return 0;
    }
    uint32_t size = ElfHeaderSize(bytes[4] == 2 ? 64 : 32);
    // Continues where the first read stopped: 48 more bytes for a 64-bit file, 36 for a 32-bit
    // one.
    if (DownloadReadFile(fd, bytes + 16, size - 16) != size - 16) return 0;
    ParseElfFileHeader(bytes, out);
    uint32_t unit = ProcessUnitSize(process);
    // The header holds a byte address while the process keeps target units: with a unit of 2
    // bytes, entry 0x2000 is stored as 0x1000.
    process->entry_address = out->entry / unit;
    process->program_bits = static_cast<uint8_t>(out->elf_class);
    return 1;
}

bool ReadProgramElfMachine(dbprocess* process, const char* file, uint16_t* machine) {
    // The download note takes precedence over the file argument, and a null process simply means
    // there is no note to look up.
    const char* note = process ? FindDownloadNote(process) : nullptr;
    const char* path = note ? note : file;
    if (!path || !DownloadServicesInstalled()) return false;
    DownloadServices& services = download_services();
    const int fd = services.hostio_open(path, OS_O_RDONLY);
    if (fd < 0) return false;
    // The identification, the type and the machine.
    uint8_t bytes[20] = {};
    const bool read = DownloadReadFile(fd, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes);
    // Closed before the result is examined, so the handle is released on every path after a
    // successful open.
    services.hostio_close(fd);
    // Stricter than ReadElfHeader: the magic, the class and the byte order must all be valid
    // before the machine field is decoded. The output stays unwritten on failure.
    const bool elf = read && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
                     (bytes[4] == 1 || bytes[4] == 2) && (bytes[5] == 1 || bytes[5] == 2);
    if (!elf) return false;
    *machine = ReadU16(bytes + 18, bytes[5] == 2);
    return true;
}

bool ReadElfSectionHeader(int fd, bool big_endian, uint32_t entsize, int elf_class,
                          uint16_t machine, ElfSectionHeader* out) {
    // Large enough for the bigger class. A 32-bit entry fills only the first 40 bytes, and the
    // parser reads no further than that for its class.
    uint8_t bytes[64];
    uint32_t standard = ElfSectionHeaderSize(elf_class);
    if (!read_entry(fd, bytes, standard, entsize)) return false;
    ParseElfSectionHeader(bytes, big_endian, elf_class, machine, out);
    return true;
}

bool ReadElfProgramHeader(int fd, bool big_endian, uint32_t entsize, int elf_class,
                          ProgramHeaderEntry* out) {
    uint8_t bytes[56];
    uint32_t standard = ElfProgramHeaderSize(elf_class);
    if (!read_entry(fd, bytes, standard, entsize)) return false;
    ParseElfProgramHeader(bytes, big_endian, elf_class, out);
    return true;
}

bool SeekElfEntry(int fd, uint64_t table, uint32_t stride, uint32_t index) {
    // Widened before multiplying, so the product of two 32-bit values cannot overflow; only the
    // addition below can wrap.
    uint64_t step = static_cast<uint64_t>(stride) * index;
    if (table + step < table) return false;
    return DownloadSeek(fd, table + step);
}

int ReadProgramHeaders(int fd, dbprocess* process, uint64_t phoff, uint32_t phentsize,
                       uint32_t phnum, int elf_class) {
    if (phoff == 0) return 1;
    uint32_t stride = ElfEntryStride(phentsize, ElfProgramHeaderSize(elf_class));
    if (AllocProgramHeaders(phnum) == 0) {
        download_message("Program header map could not be allocated");
        return 0;
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        ProgramHeaderEntry entry{};
        // The stride is tested inside the loop, so a bad entry size is reported only when there is
        // at least one entry to read.
        if (stride == 0 || !SeekElfEntry(fd, phoff, stride, i)) {
            download_message("Could not seek to the program header");
            return 0;
        }
        if (!ReadElfProgramHeader(fd, ProcessIsBigEndian(process), phentsize, elf_class, &entry)) {
            download_message("Program header could not be read");
            return 0;
        }
        // Entries are registered one at a time under their file index, so a failure part way
        // leaves the earlier ones in the table.
        if (SetProgramHeader(i, entry) == 0) {
            download_message("Program header could not be registered");
            return 0;
        }
    }
    return 1;
}
