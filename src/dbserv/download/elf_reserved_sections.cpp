// Sections that carry information for the debug server, recognised by
// name during the ELF loader's first pass, and the ".loader" section.
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_load_state.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/program_headers.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

// What a handler sees of one section.
struct Special {
    ElfLoadState& load;
    const ElfSectionHeader& sh;
    uint64_t address;  // translated, in bytes
    const char* name;

    dbprocess& process() const { return *load.process; }
    bool absolute() const { return (sh.flags & SHF_ABSOLUTE_FLAG) != 0; }
    uint64_t units() const { return address / load.unit; }
    // Section address in target units, moved by the text offset unless the section is flagged
    // absolute. With address 0x2000, unit 2 and text offset 0x100 the result is 0x1100, or 0x1000
    // when absolute.
    uint64_t plus_text() const { return units() + (absolute() ? 0 : process().text_offset); }
    uint64_t plus_data() const { return units() + (absolute() ? 0 : process().data_offset); }
};

using Handler = bool (*)(const Special& s);

// Hands the section's contents to a hook; a section outside the file
// fails the load.
bool contents_to(const Special& s, void (*hook)(const uint8_t*, uint64_t)) {
    // Tested before the read, so without a hook the section is not fetched and a bad range cannot
    // fail the load.
    if (hook == nullptr) return true;
    GenOwnedPtr<uint8_t[]> contents(ReadFileRange(s.load.fd2, s.sh.offset, s.sh.size));
    if (contents == nullptr) {
        download_message("Section %s lies outside the file", s.name);
        return false;
    }
    // The buffer is released when this function returns; a hook that needs the bytes later has to
    // copy them.
    hook(contents.get(), s.sh.size);
    return true;
}

bool range_to(const Special& s, void (*hook)(uint64_t, uint64_t)) {
    if (hook != nullptr) hook(s.address, s.sh.size);
    return true;
}

bool on_stack(const Special& s) {
    if (s.sh.size == 0) return true;
    uint64_t stack = s.plus_data();
    // A stack that grows down starts at the high end of its section. For 0x400 bytes at 0x8000
    // with a unit of 1 and no offset, that gives 0x8400; one that grows up starts at 0x8000.
    if (!download_services().stack_grows_up(s.load.process)) stack += s.sh.size / s.load.unit;
    s.process().stack_address = stack;
    return true;
}

bool on_syscall(const Special& s) {
    // An empty section leaves the address already in the process alone.
    if (s.sh.size != 0) s.process().syscall_bp_address = s.plus_text();
    return true;
}

bool on_rom_syscall(const Special& s) {
    if (s.sh.size != 0) SetRomSyscallAddress(s.plus_text());
    return true;
}

bool on_profile(const Special& s) {
    if (s.sh.size != 0) s.process().profile_address = s.units();
    return true;
}

bool on_loader(const Special& s) {
    // The one handler that can fail because of what the section says: a malformed pair stops the
    // load, not just the property setup.
    return ApplyLoaderSection(s.load.fd2, s.load.process, s.sh.offset, s.sh.size) != 0;
}

bool on_sdabase(const Special& s) {
    // No size test here: the section serves only as a marker for an address, so an empty one still
    // counts.
    s.process().sda_base = s.units();
    return true;
}

bool on_dbsockemu(const Special& s) {
    if (s.sh.size != 0 && elf_loader_hooks().dbsockemu != nullptr) {
        elf_loader_hooks().dbsockemu(s.process().pid, s.address);
    }
    return true;
}

bool on_program_ram(const Special& s) {
    uint16_t machine = s.load.header.machine;
    // Relies on ReadElfHeader having stored the entry address already; a nonzero one is kept.
    if ((machine == 31 || machine == 34 || machine == 106) && s.process().entry_address == 0) {
        s.process().entry_address = s.address;
    }
    return true;
}

bool on_qmkvoltag(const Special& s) {
    return contents_to(s, elf_loader_hooks().qmkvoltag);
}

bool on_barriertest(const Special& s) {
    if (elf_loader_hooks().barriertest != nullptr) {
        // The end is exclusive. Since this row matches by prefix, several sections can arrive
        // here, and the full name lets the hook tell them apart.
        elf_loader_hooks().barriertest(s.address, s.address + s.sh.size, s.name);
    }
    // Recorded even when no hook is installed.
    s.load.barriertest = true;
    return true;
}

bool on_tracebuf(const Special& s) {
    return range_to(s, elf_loader_hooks().tracebuf);
}

bool on_traceconfigspace(const Special& s) {
    return range_to(s, elf_loader_hooks().traceconfigspace);
}

bool on_etr_buffer(const Special& s) {
    return range_to(s, elf_loader_hooks().qmk_etr_buffer);
}

bool on_note_renesas(const Special& s) {
    return contents_to(s, elf_loader_hooks().note_renesas);
}

bool on_riscv_attributes(const Special& s) {
    return contents_to(s, elf_loader_hooks().riscv_attributes);
}

bool on_agent_descriptor(const Special& s) {
    if (s.sh.size == 0) return true;
    uint64_t address = s.address;
    if (s.load.flags & DLF_LOAD_PHYSICAL) {
        // Physical loading repeats the translation from the untranslated section address with the
        // load flags. The variable starts out as the address already computed, so that value
        // stands if the call stores nothing.
        TranslateLoadAddress(s.sh.addr, static_cast<int64_t>(s.sh.offset), s.load.flags, &address);
    }
    // A copy with the new address, so that plus_text applies the unit division and text offset to
    // it rather than to the original.
    Special translated{s.load, s.sh, address, s.name};
    // Only recorded in the load state at this point, because the qipctarget hook is due once the
    // sections are loaded.
    s.load.agent_descriptor = translated.plus_text();
    return true;
}

bool on_bootargs(const Special& s) {
    // Boot arguments count only if their section can reach the target: an allocated one, or an
    // unallocated PROGBITS one when load_progbits is on. DLF_NO_BOOTARGS suppresses them
    // altogether.
    bool loadable = (s.sh.flags & SHF_ALLOC_FLAG) != 0 ||
                    (s.sh.type == SHT_PROGBITS_TYPE && download_services().load_progbits());
    if (s.sh.size != 0 && loadable && (s.load.flags & DLF_NO_BOOTARGS) == 0) {
        s.process().bootargs_address = s.units();
        // The size stays in bytes although the address beside it is in units.
        s.process().bootargs_size = s.sh.size;
    }
    return true;
}

bool on_qmdcz(const Special& s) {
    // Serves two rows of the table, so the name is passed on to distinguish them. Empty sections
    // are reported too.
    if (elf_loader_hooks().qmdcz != nullptr) {
        elf_loader_hooks().qmdcz(s.name, s.address, s.sh.size);
    }
    return true;
}

bool on_qmifcc(const Special& s) {
    if (s.sh.size != 0) {
        s.process().qmifcc_start = s.units();
        s.process().qmifcc_end = s.units() + s.sh.size;
    }
    return true;
}

// A row that matches by prefix would hide any longer name placed after it, because the search
// stops at the first match.
struct SpecialRow {
    const char* name;
    bool prefix;  // the name begins with this text
    Handler handler;
};

// Names compare exactly; the first matching row applies.
const SpecialRow kSpecialSections[] = {
    {".stack", false, on_stack},
    {".syscall", false, on_syscall},
    {".ROM.syscall", false, on_rom_syscall},
    {".profile", false, on_profile},
    {".loader", false, on_loader},
    {".sdabase", false, on_sdabase},
    {".dbsockemu", false, on_dbsockemu},
    {"program_ram", false, on_program_ram},
    {".qmkvoltag", false, on_qmkvoltag},
    {".qmkbarriertest", true, on_barriertest},
    {".tracebuf", false, on_tracebuf},
    {".traceconfigspace", false, on_traceconfigspace},
    {".qmk_etr_buffer", false, on_etr_buffer},
    {".note.renesas", false, on_note_renesas},
    {".riscv.attributes", false, on_riscv_attributes},
    {".rqipcinfo", false, on_agent_descriptor},
    {".qipctarget", false, on_agent_descriptor},
    {".bootargs", false, on_bootargs},
    {".qmdcz", false, on_qmdcz},
    {".qmmcdcz", false, on_qmdcz},
    {".qmifcc", false, on_qmifcc},
};

// The longest name and value a ".loader" pair may have, and the amount the
// reader keeps buffered (always enough for one whole pair).
constexpr size_t kLoaderNameMax = 32;
constexpr size_t kLoaderValueMax = 64;
// A maximal pair takes 32 name bytes, the equals sign, 64 value bytes and the closing NUL, 98 in
// all, which fits in 120. Raising either limit means checking this sum again.
constexpr uint64_t kLoaderChunk = 120;

}  // namespace

bool ApplyElfSpecialSection(ElfLoadState& load, const ElfSectionHeader& sh, uint64_t address,
                            const char* name) {
    for (const SpecialRow& row : kSpecialSections) {
        bool match =
            row.prefix ? gen_strprefix(name, row.name) != 0 : std::strcmp(name, row.name) == 0;
        // The handler's answer becomes the result, so false means the section was recognised but
        // could not be handled. An unknown name ends in true.
        if (match) return row.handler(Special{load, sh, address, name});
    }
    return true;
}

int ApplyLoaderSection(int fd, dbprocess* process, uint64_t offset, uint64_t size) {
    // A target without the operation is no error: the section is skipped with a message and the
    // load goes on.
    if (process->set_property == nullptr) {
        download_services().print_message("Debug server does not support target SetProperty");
        download_services().print_message("The .loader section will be ignored");
        return 1;
    }
    if (!DownloadSeek(fd, offset)) return 0;
    std::vector<uint8_t> buffer;
    uint64_t unread = size;
    for (;;) {
        // Refills only when the buffer is low, so it never holds more than 119 + 120 bytes
        // whatever the section size.
        if (buffer.size() < kLoaderChunk && unread > 0) {
            uint64_t n = unread < kLoaderChunk ? unread : kLoaderChunk;
            size_t at = buffer.size();
            buffer.resize(at + n);
            if (DownloadReadFile(fd, buffer.data() + at, n) != static_cast<int64_t>(n)) return 0;
            unread -= n;
        }
        size_t start = 0;
        while (start < buffer.size() && buffer[start] == 0) ++start;
        // Drops NUL padding in front of the next name; otherwise the name scan would stop at once
        // on a NUL and reject the section.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        // Keep a whole pair in view before parsing.
        if (buffer.size() < kLoaderChunk && unread > 0) continue;
        // Nothing is left either in the buffer or unread, which is the normal end. An empty
        // section, or one of NULs only, also succeeds here.
        if (buffer.empty()) return 1;
        size_t name_end = 0;
        while (name_end < buffer.size() && buffer[name_end] != '=' && buffer[name_end] != 0) {
            ++name_end;
        }
        // Fails on a name over 32 bytes, on a NUL before any equals sign and on data that runs
        // out. For "clk=10" plus its NUL, the name ends at 3 and the value spans 4 to 6.
        if (name_end > kLoaderNameMax || name_end >= buffer.size() || buffer[name_end] != '=') {
            return 0;
        }
        size_t value_start = name_end + 1;
        size_t value_end = value_start;
        while (value_end < buffer.size() && buffer[value_end] != 0) ++value_end;
        // The closing NUL is required even for the last pair. Only a NUL ends the value, so
        // further equals signs belong to it.
        if (value_end - value_start > kLoaderValueMax || value_end >= buffer.size()) return 0;
        std::string name(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(name_end));
        std::string value(buffer.begin() + static_cast<std::ptrdiff_t>(value_start),
                          buffer.begin() + static_cast<std::ptrdiff_t>(value_end));
        size_t consumed = value_end;
        while (consumed < buffer.size() && buffer[consumed] == 0) ++consumed;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        download_message("len=%I64u nbuf=%d(%s) = (%s)\n", unread, static_cast<int>(buffer.size()),
                         name.c_str(), value.c_str());
        // Each pair is applied as soon as it is parsed, so those before a malformed one have
        // already taken effect when the function returns 0.
        process->set_property(process, name.c_str(), value.c_str());
    }
}
