// The COFF loader.
#include "dbserv/download/coff_loader.h"

#include <cstring>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/elf_reader.h"
#include "dbserv/download/loadlist.h"

namespace {

constexpr uint32_t kFileHeaderSize = 20;
// The extended header has two more bytes, which push back everything that follows it.
constexpr uint32_t kExtendedHeaderSize = 22;
constexpr uint32_t kOptionalHeaderSize = 28;

// Section flags.
constexpr uint32_t STYP_NOLOAD_MASK = 0x1 | 0x8 | 0x10;
// Sections with either bit are filled with zeros in load_section; their file offset is not used.
constexpr uint32_t STYP_ZERO_FILL = 0x2 | 0x80;
constexpr uint32_t STYP_NOLOAD_PLAIN = 0x400;  // not for the extended header
constexpr uint32_t STYP_TEXT = 0x20;
constexpr uint32_t STYP_DATA = 0x40;
constexpr uint32_t STYP_BSS = 0x80;
// These bits have the same values as the download flags for text, data and bss, so loadable can
// combine section and request with a plain AND.
constexpr uint32_t STYP_LOADABLE = STYP_TEXT | STYP_DATA | STYP_BSS;

struct MagicRow {
    uint16_t read;  // first two bytes, read big-endian
    bool big_endian;
};

// Little-endian magics appear byte-swapped; the magic is then the two
// bytes the other way round.
const MagicRow kMagics[] = {
    {0x000A, false}, {0x0701, false}, {0x4401, false}, {0x4501, false}, {0x4601, false},
    {0x4701, false}, {0x4A01, false}, {0x4C01, false}, {0x4D01, false}, {0x6101, false},
    {0x6201, false}, {0x6486, false}, {0x6601, false}, {0x8501, false}, {0xC270, false},
    {0xC370, false}, {0xC371, false}, {0xC470, false}, {0x0088, true},  {0x0089, true},
    {0x0103, true},  {0x0150, true},  {0x0151, true},  {0x0152, true},  {0x0165, true},
    {0x016D, true},  {0x01C0, true},  {0x01C2, true},  {0x01C3, true},  {0x01C4, true},
    {0x02DF, true},  {0x0500, true},  {0x1133, true},  {0x71C2, true},  {0xC301, true},
    {0xC401, true},
};

bool name_is(const CoffSectionHeader& s, const char* name) {
    return std::strcmp(s.name, name) == 0;
}

// Prefix tests compare the first eight characters.
bool name_begins(const CoffSectionHeader& s, const char* prefix) {
    // The prefixes used in this loader are eight characters long, which fills the name field, so
    // for them this is a comparison of the whole name.
    return std::strncmp(s.name, prefix, std::strlen(prefix) < 8 ? std::strlen(prefix) : 8) == 0;
}

void bad_coff() {
    download_services().print_message("\r");
    download_services().print_message("bad COFF format file.               ");
}

// A section goes to the target only if its kind was asked for, it has a size and no flag forbids
// it. With download flags 0xC0 a text section (0x20) gives 0 and is skipped.
bool loadable(const CoffSectionHeader& s, uint16_t magic, uint32_t flags) {
    uint32_t never = STYP_NOLOAD_MASK | (magic != COFF_MAGIC_EXTENDED ? STYP_NOLOAD_PLAIN : 0);
    return (s.flags & flags & STYP_LOADABLE) != 0 && s.size != 0 && (s.flags & never) == 0;
}

// State shared by the steps of one load. The first pass over the headers sets total; load_section
// then advances done.
struct CoffLoad {
    int fd1;
    int fd2;
    dbprocess* process;
    uint32_t flags;
    uint32_t block_size;
    CoffFileHeader header;
    uint64_t total = 0;
    uint64_t done = 0;
};

// bad_format makes LoadCoffFile print the format message; failed ends the load without it, as the
// failing step does its own reporting.
enum class Step { ok, failed, bad_format };

// Handles one section in a fixed order: relocate its address, record what the process needs from
// it, then write or fill it. The recording does not depend on the download flags, so a load that
// skips a section's contents still updates the process.
Step load_section(CoffLoad& load, const CoffSectionHeader& s) {
    DownloadServices& services = download_services();
    dbprocess& p = *load.process;
    // This choice decides both the offset added and the memory space written. A .data section that
    // the services call position-independent moves with the text and goes to code space.
    bool text = name_is(s, ".text") || name_begins(s, ".syscall") || (s.flags & STYP_TEXT) != 0 ||
                (name_is(s, ".data") && services.data_is_pic(load.process));
    bool loader = name_is(s, ".loader");
    uint64_t address = s.paddr;
    if (text) {
        address += p.text_offset;
    } else if (!loader) {
        // The small-data base is stored as the file gives it, without the data offset.
        if (name_begins(s, ".sdabase")) {
            p.sda_base = s.paddr;
        } else if (name_is(s, ".data") || name_is(s, ".bss") || name_is(s, ".sdata") ||
                   name_is(s, ".sbss") || (s.flags & (STYP_DATA | STYP_BSS)) != 0) {
            address += p.data_offset;
        }
    }
    // Contents are read through the second handle, which leaves the first one to the section
    // headers. A refused section ends the load as a bad format.
    if (loader && !ApplyLoaderSection(load.fd2, load.process, s.offset, s.size)) {
        return Step::bad_format;
    }
    // Both tests come after the relocation, so the process gets the address in the target and not
    // the one in the file.
    if (name_begins(s, ".syscall")) p.syscall_bp_address = address;
    if (name_begins(s, ".profile")) p.profile_address = address;
    // Tests the flag and not the text variable, so position-independent .data does not become a
    // profile range on that account.
    if (s.flags & STYP_TEXT) services.add_profile_range(load.process, address, s.size, false);

    if (loadable(s, load.header.magic, load.flags)) {
        if (DownloadAborted()) return Step::failed;
        DownloadWriteFn writer = nullptr;
        // The load list can refuse a section or name a writer of its own. That writer serves this
        // section only, and a null one keeps the current writer.
        if (LoadListAllows(s.name, &writer)) {
            ScopedDownloadWriter scoped(writer);
            char space = text ? DOWNLOAD_SPACE_CODE : DOWNLOAD_SPACE_DATA;
            bool quiet = p.quiet_load != 0;
            if (s.flags & STYP_ZERO_FILL) {
                // The end is inclusive: 0x200 bytes at 0x1000 end at 0x11FF. loadable has ruled
                // out size 0, which would put the end before the start.
                uint64_t end = address + s.size - 1;
                if (!DownloadFill(p.pid, load.done, load.total, space, address, end, 0, quiet,
                                  s.name)) {
                    DownloadFillFailed(address, end);
                    return Step::failed;
                }
            } else {
                if (!DownloadSeek(load.fd2, s.offset)) return Step::bad_format;
                if (!DownloadWrite(load.fd2, p.pid, load.done, load.total, space, address, s.size,
                                   load.block_size, quiet, nullptr)) {
                    return Step::failed;
                }
            }
            load.done += s.size;
        }
    }
    // The initial stack pointer is the low end for a stack that grows up, otherwise the high end:
    // 0x1000 bytes at 0x8000 give 0x9000.
    if (name_is(s, ".stack")) {
        p.stack_address = services.stack_grows_up(load.process) ? address : address + s.size;
    }
    if (p.quiet_load == 0) DownloadProgress(load.done, load.total, nullptr);
    return Step::ok;
}

Step load_coff(CoffLoad& load) {
    dbprocess& p = *load.process;
    uint32_t entry = 0;
    if (!ReadCoffFileHeader(load.fd1, load.process, &load.header)) return Step::bad_format;
    if (!ReadCoffOptionalHeader(load.fd1, load.header.big_endian, &entry)) return Step::bad_format;
    p.entry_address = entry;
    // Section headers are in the file's byte order, which equals the
    // target's once the header was accepted.
    const bool big = load.header.big_endian;
    // One seek is enough for this pass, as each header read leaves the handle at the next header.
    // The total has to be complete before the first progress line.
    if (!DownloadSeek(load.fd1, load.header.first_section)) return Step::bad_format;
    for (uint32_t i = 0; i < load.header.sections; ++i) {
        CoffSectionHeader s;
        if (!ReadCoffSectionHeader(load.fd1, load.header.magic, big, &s)) return Step::bad_format;
        if ((s.flags & load.flags & STYP_LOADABLE) != 0 && (s.flags & 0x2) == 0)
            load.total += s.size;
    }
    if (p.quiet_load == 0) DownloadProgress(0, load.total, nullptr);
    // Must agree with the size that ReadCoffSectionHeader reads, or the seeks land inside a
    // header.
    uint32_t entry_size = load.header.magic == COFF_MAGIC_EXTENDED ? 48 : 40;
    for (uint32_t i = 0; i < load.header.sections; ++i) {
        CoffSectionHeader s;
        if (!SeekElfEntry(load.fd1, load.header.first_section, entry_size, i) ||
            !ReadCoffSectionHeader(load.fd1, load.header.magic, big, &s)) {
            return Step::bad_format;
        }
        // The first section that does not succeed ends the load; sections written before it stay
        // in the target.
        Step step = load_section(load, s);
        if (step != Step::ok) return step;
    }
    if (p.quiet_load == 0) {
        download_services().print_message("\r");
        download_services().print_message("Download complete.                  ");
    }
    return Step::ok;
}

}  // namespace

// The extended magic is tested ahead of the table, in both byte orders. For a swapped row the
// bytes are exchanged: 0x4C01 gives 0x014C. An unmatched value leaves known false.
CoffMagic CoffClassifyMagic(uint16_t first_two) {
    CoffMagic result;
    if (first_two == 0x00C2 || first_two == 0xC200) {
        result.known = true;
        result.big_endian = first_two == 0x00C2;
        result.magic = COFF_MAGIC_EXTENDED;
        return result;
    }
    for (const MagicRow& row : kMagics) {
        if (row.read != first_two) continue;
        result.known = true;
        result.big_endian = row.big_endian;
        result.magic =
            row.big_endian ? first_two : static_cast<uint16_t>(first_two << 8 | first_two >> 8);
        return result;
    }
    return result;
}

int ReadCoffFileHeader(int fd, dbprocess* process, CoffFileHeader* out) {
    uint8_t bytes[kExtendedHeaderSize] = {};
    if (!DownloadSeek(fd, 0) || DownloadReadFile(fd, bytes, kFileHeaderSize) != kFileHeaderSize) {
        return 0;
    }
    CoffMagic magic = CoffClassifyMagic(ReadU16(bytes, true));
    if (!magic.known) return 0;
    bool big = magic.big_endian;
    if (magic.magic == COFF_MAGIC_EXTENDED) {
        // In the extended format these flags overrule the order suggested by the magic, and 0x200
        // wins if both are set. The flags themselves are read in the magic's order.
        uint16_t flags = ReadU16(bytes + 18, big);
        if (flags & 0x200) {
            big = true;
        } else if (flags & 0x100) {
            big = false;
        }
    }
    if (big != ProcessIsBigEndian(process)) {
        // The orders differ here, so the file's order is the opposite of the target's.
        download_message("File %s-endian, inconsistent with target.",
                         ProcessIsBigEndian(process) ? "little" : "big");
        return 0;
    }
    uint32_t size = kFileHeaderSize;
    // Reading the two extra bytes also leaves the handle at the optional header, where
    // ReadCoffOptionalHeader carries on without a seek.
    if (magic.magic == COFF_MAGIC_EXTENDED) {
        if (DownloadReadFile(fd, bytes + kFileHeaderSize, 2) != 2) return 0;
        size = kExtendedHeaderSize;
    }
    out->magic = magic.magic;
    out->big_endian = big;
    out->sections = ReadU16(bytes + 2, big);
    // Section headers follow the optional header, whose size is at offset 16: 28 bytes of it give
    // 48, or 50 in the extended format.
    out->first_section = size + ReadU16(bytes + 16, big);
    return 1;
}

// Reads from where the handle stands, so it has to follow ReadCoffFileHeader directly.
int ReadCoffOptionalHeader(int fd, bool big_endian, uint32_t* entry) {
    uint8_t bytes[kOptionalHeaderSize];
    if (DownloadReadFile(fd, bytes, kOptionalHeaderSize) != kOptionalHeaderSize) return 0;
    *entry = ReadU32(bytes + 16, big_endian);
    return 1;
}

int ReadCoffSectionHeader(int fd, uint16_t magic, bool big_endian, CoffSectionHeader* out) {
    uint8_t bytes[48];
    uint32_t size = magic == COFF_MAGIC_EXTENDED ? 48 : 40;
    if (DownloadReadFile(fd, bytes, size) != size) return 0;
    // A name of eight characters has no terminator in the file; the ninth byte supplies it for the
    // string comparisons.
    std::memcpy(out->name, bytes, 8);
    out->name[8] = '\0';
    out->paddr = ReadU32(bytes + 8, big_endian);
    out->vaddr = ReadU32(bytes + 12, big_endian);
    out->size = ReadU32(bytes + 16, big_endian);
    out->offset = ReadU32(bytes + 20, big_endian);
    // The longer header has its flags four bytes further on.
    out->flags = ReadU32(bytes + (magic == COFF_MAGIC_EXTENDED ? 40 : 36), big_endian);
    return 1;
}

int LoadCoffFile(int fd1, int fd2, dbprocess* process, uint32_t flags, uint32_t block_size) {
    CoffLoad load{fd1, fd2, process, flags, block_size, {}};
    Step step = load_coff(load);
    if (step == Step::bad_format) bad_coff();
    return step == Step::ok ? 1 : 0;
}
