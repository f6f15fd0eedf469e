/*
 * Runs the PC-sampling profile of a core's process from start to written file. StartProgramProfile
 * attaches a new profile to the process record and starts sampling on the core.
 * AddProfileCodeRanges needs that profile and gives it the code ranges to count in, taken from the
 * front end or, if that adds none, from the program's ELF sections. StopProgramProfile stops the
 * core, writes the file and detaches the profile, but only when the profile has ranges.
 */
#include "dbserv/dbcore/dbprogram_profile.h"

#include <cinttypes>
#include <cstdio>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbhostio.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/download/download.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/elf_reader.h"
#include "dbserv/download/program_headers.h"
#include "dbserv/profile/dbp_profile.h"
#include "shared/os/os_file.h"

namespace {

// Query kinds that ask the front end for a process's code ranges.
constexpr uint32_t kQueryCodeRanges32 = 10;
constexpr uint32_t kQueryCodeRanges64 = 18;
constexpr uint32_t kQueryAnswered = 1;

bool read_at(int fd, uint64_t offset, uint8_t* buffer, uint32_t n) {
    // A larger offset would turn negative in the signed cast below.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        hostio_lseek(fd, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) {
        return false;
    }
    uint32_t got = 0;
    while (got < n) {
        int64_t r = hostio_read(fd, buffer + got, n - got);
        // A read may deliver fewer bytes than asked for, hence the loop; the end of the file
        // before n bytes counts as failure, so callers never parse a partly filled header.
        if (r <= 0) return false;
        got += static_cast<uint32_t>(r);
    }
    return true;
}

// Opens the program (the process's file, else the profile's) and reads its
// ELF header; -1 when neither opens or it is no ELF file with section
// headers (the file is then closed).
int open_elf(dbprocess* process, ElfFileHeader* header) {
    int fd = process->program_name ? hostio_open(process->program_name, OS_O_RDONLY) : -1;
    // The profile's file is tried only if the first cannot be opened. A first file that opens but
    // is no usable ELF file ends the search.
    if (fd < 0) {
        const char* other = DBP_ProgramFile(process->profile);
        if (other && *other) fd = hostio_open(other, OS_O_RDONLY);
    }
    if (fd < 0) return -1;
    uint8_t bytes[64] = {};
    // The first 16 bytes have the same layout in both ELF classes. Byte 4 gives the class, 1 for
    // 32-bit and 2 for 64-bit, and with it the size of the rest of the header.
    bool ok = read_at(fd, 0, bytes, 16) && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
              bytes[3] == 'F' && (bytes[4] == 1 || bytes[4] == 2);
    if (ok) {
        const uint32_t size = ElfHeaderSize(bytes[4] == 2 ? 64 : 32);
        ok = read_at(fd, 16, bytes + 16, size - 16);
    }
    if (ok) {
        ParseElfFileHeader(bytes, header);
        ok = header->shoff != 0;
    }
    if (!ok) {
        hostio_close(fd);
        return -1;
    }
    return fd;
}

void skip_message(uint64_t start, uint64_t end, const char* why) {
    std::fprintf(stderr, "Profile code range 0x%08" PRIx64 "-0x%08" PRIx64 " from the debugger %s; range skipped\n",
                 start, end, why);
}

// The ranges the front end knows for the process; whether any was added.
bool ranges_from_front_end(dbprocess* process, bool wide) {
    QUERY_VALUE request{};
    request.type = wide ? kQueryCodeRanges64 : kQueryCodeRanges32;
    QUERY_VALUE reply{};
    dbserv_host_query(&reply, process->pid, request);
    bool added = false;
    // A wide group is start low, start high, end low, end high, flags and a word not read here; a
    // narrow one is start, end, flags and such a word. The wide words 0x1000, 1, 0x3000, 1, 1, 0
    // give 0x100001000 to 0x100003000, a size of 0x2000.
    const uint32_t group = wide ? 6 : 4;
    if (reply.type == kQueryAnswered && reply.iArgs) {
        // The bound leaves out an incomplete group at the end of the reply.
        for (uint32_t i = 0; i + group <= reply.numInt; i += group) {
            const uint32_t* g = reply.iArgs + i;
            const uint64_t start = wide ? (uint64_t{g[1]} << 32 | g[0]) : g[0];
            const uint64_t end = wide ? (uint64_t{g[3]} << 32 | g[2]) : g[1];
            const uint32_t flags = wide ? g[4] : g[2];
            // Empty ranges and those with flag bit 0 clear are passed over without a message,
            // unlike the malformed ones below.
            if (start == end || (flags & 1) == 0) continue;
            if (end < start) {
                skip_message(start, end, "ends before it starts");
                continue;
            }
            // The add calls take a 32-bit size, so a longer range would be cut short by the cast.
            if (end - start > UINT32_MAX) {
                skip_message(start, end, "is too large for a profile");
                continue;
            }
            // Comparing the count before and after shows whether the profile took the range. If it
            // took none of them, the caller falls back to the ELF sections.
            const uint32_t before = DBP_RangeCount(process->profile);
            if (wide) {
                DBP_AddRange64(process->pid, process->profile, start, static_cast<uint32_t>(end - start));
            } else {
                DBP_AddRange(process->pid, process->profile, static_cast<uint32_t>(start),
                             static_cast<uint32_t>(end - start));
            }
            added = added || DBP_RangeCount(process->profile) != before;
        }
    }
    dbserv_free_query_value(&reply);
    return added;
}

// The executable, read-only sections the loader loads; false when a
// section header cannot be read.
bool ranges_from_sections(dbprocess* process, int fd, const ElfFileHeader& header, uint32_t flags) {
    const uint32_t standard = ElfSectionHeaderSize(header.elf_class);
    // The distance between headers comes from the file's own entry size, while only the standard
    // size is read from each; a stride of 0 ends the scan as a failure.
    const uint32_t stride = ElfEntryStride(header.shentsize, standard);
    if (stride == 0) return false;
    const bool wide = header.elf_class == 64;
    const bool load_gnu = DebugSwitchOn(SW_LOAD_GNU);
    for (uint32_t i = 0; i < header.shnum; ++i) {
        uint8_t bytes[64];
        // The sum is smaller than shoff only if it wrapped past 64 bits, which would read a header
        // from the wrong place.
        if (header.shoff + uint64_t{i} * stride < header.shoff ||
            !read_at(fd, header.shoff + uint64_t{i} * stride, bytes, standard)) {
            return false;
        }
        ElfSectionHeader sh{};
        ParseElfSectionHeader(bytes, header.big_endian, header.elf_class, header.machine, &sh);
        if (!ElfSectionIsLoadable(sh, header.machine, g_server_settings.load_progbits, load_gnu)) continue;
        // Writable sections are left out even when executable.
        if ((sh.flags & SHF_EXEC_FLAG) == 0 || (sh.flags & SHF_WRITE_FLAG) != 0) continue;
        uint64_t address = sh.addr;
        // An answer of 0 means there is no load address for the section, so it gets no range;
        // otherwise address holds the translated one.
        if (TranslateLoadAddress(sh.addr, static_cast<int64_t>(sh.offset), flags, &address) == 0) continue;
        DBP_AddCodeRange(process->pid, process->profile, address, sh.size, wide);
    }
    return true;
}

}  // namespace

bool StartProgramProfile(dbcpu* core, const char* file, uint32_t rate) {
    if (!core || !core->process) return false;
    dbprocess* process = core->process;
    // The old profile goes first, unwritten. Without a file name that is all that happens, and it
    // counts as success.
    process->profile = DBP_FreeProfile(process->pid, process->profile);
    if (!file) return true;
    process->profile =
        DBP_NewProfile(process->pid, nullptr, file, BytesPerBucket(process), process->byte_order == 0 ? 1 : 0);
    DBP_SetSampleRate(process->profile, rate);
    // If the core refuses to start, the new profile stays attached to the process until the next
    // start or until the record is freed.
    return core->profile_start(file, rate) == dberr_none;
}

void StopProgramProfile(uint32_t pid) {
    dbcpu* core = FindCoreByPid(pid);
    // A profile without ranges is neither written nor freed here, and the core is not asked to
    // stop.
    if (!core || !core->process || !DBP_HasRanges(core->process->profile)) return;
    dbprocess* process = core->process;
    // The samples taken so far are written whether or not the core stopped.
    static_cast<void>(core->profile_stop());
    DBP_WriteFile(process->pid, process->profile, nullptr);
    process->profile = DBP_FreeProfile(process->pid, process->profile);
}

bool AddProfileCodeRanges(dbprocess* process, uint32_t flags) {
    if (!process || !process->profile) return false;
    ElfFileHeader header{};
    int fd = open_elf(process, &header);
    if (fd < 0) return false;
    // The first opening serves only to learn the address width for the query. The file is not held
    // open while the front end answers, and is opened again if its sections are needed.
    hostio_close(fd);
    if (ranges_from_front_end(process, header.elf_class == 64)) return true;
    fd = open_elf(process, &header);
    if (fd < 0) return false;
    const bool read = ranges_from_sections(process, fd, header, flags);
    // The close stands first in the condition so that the file is closed even after a failed read.
    return hostio_close(fd) == 0 && read;
}
