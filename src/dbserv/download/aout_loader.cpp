// The BSD a.out loader.
#include "dbserv/download/aout_loader.h"

#include <cstring>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_reader.h"

namespace {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t OMAGIC = 0x107;
constexpr uint32_t NMAGIC = 0x108;
constexpr uint32_t ZMAGIC = 0x10B;
constexpr uint64_t kSegmentRound = 0x20000;
constexpr uint64_t kSymbolSize = 12;

// The start bytes are kept in file order, so they are compared before the byte order is known.
struct MachineRow {
    uint8_t start[4];
    bool big_endian;
};

const MachineRow kMachines[] = {
    {{0x07, 0x01, 0x00, 0x00}, false}, {{0x07, 0x01, 0x64, 0x00}, false},
    {{0x01, 0x02, 0x01, 0x07}, true},  {{0x01, 0x02, 0x01, 0x08}, true},
    {{0x01, 0x02, 0x01, 0x0B}, true},  {{0x80, 0x02, 0x01, 0x07}, true},
    {{0x00, 0x02, 0x01, 0x07}, true},  {{0x01, 0x03, 0x01, 0x07}, true},
    {{0x01, 0x03, 0x01, 0x0B}, true},  {{0x81, 0x03, 0x01, 0x07}, true},
    {{0x81, 0x03, 0x01, 0x0B}, true},  {{0x00, 0x00, 0x01, 0x07}, true},
};

// Rounds up to a multiple of 0x20000: 0x20001 gives 0x40000, while 0 and 0x20000 stay as they are.
uint64_t round_segment(uint64_t value) {
    return (value + kSegmentRound - 1) / kSegmentRound * kSegmentRound;
}

// Lays out the segments and tables by magic; false for an unknown magic.
bool bsd_init(BsdHeader* h, uint64_t base) {
    // The header holds no load address, so the text base is the entry rounded down to 0x20000:
    // entry 0x20020 gives 0x20000.
    h->text_address = h->a_entry & 0xFFFE0000u;
    switch (h->magic) {
        case OMAGIC:
            // Data follows text directly, both in memory and in the file.
            h->data_address = h->text_address + h->a_text;
            h->text_offset = base + kHeaderSize;
            h->data_offset = h->text_offset + h->a_text;
            break;
        case NMAGIC:
            // Only the memory address is rounded; in the file the data still follows the text
            // without a gap.
            h->data_address = h->text_address + round_segment(h->a_text);
            h->text_offset = base + kHeaderSize;
            h->data_offset = h->text_offset + h->a_text;
            break;
        case ZMAGIC:
            // Text starts at the header itself, so the header is loaded as part of it, and the
            // file is padded in the same way as memory.
            h->data_address = h->text_address + round_segment(h->a_text);
            h->text_offset = base;
            h->data_offset = base + round_segment(h->a_text);
            break;
        default:
            return false;
    }
    h->bss_address = h->data_address + h->a_data;
    h->text_reloc_offset = h->data_offset + h->a_data;
    h->data_reloc_offset = h->text_reloc_offset + h->a_trsize;
    h->symbol_offset = h->data_reloc_offset + h->a_drsize;
    // The division drops a partial last symbol: an a_syms of 30 counts as 24 bytes.
    h->string_offset = h->symbol_offset + h->a_syms / kSymbolSize * kSymbolSize;
    return true;
}

}  // namespace

int LookupAoutMachine(int fd) {
    uint8_t start[4];
    if (!DownloadSeek(fd, 0) || DownloadReadFile(fd, start, 4) != 4) return -1;
    for (const MachineRow& row : kMachines) {
        if (std::memcmp(row.start, start, 4) == 0) return row.big_endian ? 1 : 0;
    }
    return 0;
}

int ReadBsdHeader(int fd, BsdHeader* out, uint64_t base) {
    // The lookup reads at the start of the file and moves the handle, so the seek to base has to
    // come after it.
    int order = LookupAoutMachine(fd);
    uint8_t bytes[kHeaderSize];
    if (order < 0 || !DownloadSeek(fd, base) ||
        DownloadReadFile(fd, bytes, kHeaderSize) != kHeaderSize) {
        return 0;
    }
    bool big = order == 1;
    out->big_endian = big;
    // The upper half holds other fields: the big-endian bytes 01 02 01 07 read as 0x01020107,
    // which leaves 0x0107.
    out->magic = ReadU32(bytes, big) & 0xffff;
    out->a_text = ReadU32(bytes + 4, big);
    out->a_data = ReadU32(bytes + 8, big);
    out->a_bss = ReadU32(bytes + 12, big);
    out->a_syms = ReadU32(bytes + 16, big);
    out->a_entry = ReadU32(bytes + 20, big);
    out->a_trsize = ReadU32(bytes + 24, big);
    out->a_drsize = ReadU32(bytes + 28, big);
    if (!bsd_init(out, base)) {
        download_services().print_message("[Bsd_Init] bad magic");
        return 0;
    }
    return 1;
}

int LoadAoutFile(int fd, dbprocess* process, uint32_t flags, uint32_t block_size) {
    BsdHeader h;
    if (!ReadBsdHeader(fd, &h, 0)) return 0;
    process->entry_address = h.a_entry;
    // Progress is measured against text and data only, as bss has no bytes in the file.
    const uint64_t total = static_cast<uint64_t>(h.a_text) + h.a_data;
    const bool quiet = process->quiet_load != 0;
    // The bits 0x20, 0x40 and 0x80 ask for text, data and bss. Since a part may be left out, text
    // and data each seek to their own offset instead of relying on where the handle stands.
    if (flags & 0x20) {
        if (!DownloadSeek(fd, h.text_offset) ||
            !DownloadWrite(fd, process->pid, 0, total, DOWNLOAD_SPACE_CODE, h.text_address,
                           h.a_text, block_size, quiet, nullptr)) {
            return 0;
        }
    }
    if (flags & 0x40) {
        if (!DownloadSeek(fd, h.data_offset) ||
            !DownloadWrite(fd, process->pid, h.a_text, total, DOWNLOAD_SPACE_DATA, h.data_address,
                           h.a_data, block_size, quiet, nullptr)) {
            return 0;
        }
    }
    // The fill takes an inclusive end: 0x100 bytes at 0x40000 end at 0x400FF. An empty bss has to
    // be skipped, because its end would fall before its start.
    if ((flags & 0x80) && h.a_bss != 0) {
        uint64_t end = h.bss_address + h.a_bss - 1;
        if (!DownloadFill(process->pid, h.a_text, total, DOWNLOAD_SPACE_DATA, h.bss_address, end, 0,
                          quiet, nullptr)) {
            // The latch tells an abort from a real fill error, so that an aborted load is not also
            // reported as one.
            if (!DownloadAbortLatched()) {
                download_message("Download failed, block fill error %#I64x - %#I64x", h.bss_address,
                                 end);
            }
            return 0;
        }
    }
    return 1;
}
