// LoadElfFile: the file header, the program headers, the two passes over
// the section headers, and the program-header callback.
#include "dbserv/download/elf_loader.h"

#include "dbserv/download/download.h"
#include "dbserv/download/elf_load_state.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/download/program_headers.h"
#include "dbserv/download/section_map.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

// Loads an ELF program into one process's target memory by walking its section headers twice.
// LoadElfFile fills an ElfLoadState, and load_elf runs the steps on it in order: file header,
// program headers, entry address, section names, two passes, then an optional segment load and the
// callback. The first pass adds up the sizes, acts on special sections and notes the symbol table
// before the second writes or fills any section. Both passes read the headers afresh, and what the
// first one learned reaches the second through the state. Headers are read through fd1 and section
// contents through fd2.
constexpr uint16_t kMachinePpc64 = 21;

// write and fill exclude each other. An accepted section can have neither when the flag word
// leaves its category out; second_pass still checks its name and range then, and may add its
// profile range.
struct SectionPlan {
    bool accepted = false;  // passes the loadable-section test
    bool write = false;
    bool fill = false;
};

// load_progbits widens the test for PROGBITS alone; a NOBITS section without the allocated flag
// stays out either way.
bool allocated(const ElfSectionHeader& sh, bool load_progbits) {
    return (sh.flags & SHF_ALLOC_FLAG) != 0 || (sh.type == SHT_PROGBITS_TYPE && load_progbits);
}

// What the second pass does with a section. honour_only applies the
// program-headers-only bit (the first pass counts without it).
SectionPlan plan_section(const ElfSectionHeader& sh, uint16_t machine, uint32_t flags,
                         bool honour_only) {
    DownloadServices& services = download_services();
    SectionPlan plan;
    bool load_gnu = services.debug_switch(DownloadSwitch::load_gnu) != 0;
    plan.accepted = ElfSectionIsLoadable(sh, machine, services.load_progbits(), load_gnu);
    if (!plan.accepted) return plan;
    bool gnu = load_gnu && IsGnuLoadSection(sh.type, sh.flags);
    bool table = IsProgramTableSection(sh.type, machine) && (sh.flags & SHF_ALLOC_FLAG) != 0;
    // With DLF_ONLY_PHDRS the section bytes are held back here, because LoadProgramHeaderSegments
    // is told at the end of load_elf to take over. Bss fills are not held back.
    bool only = honour_only && (flags & DLF_ONLY_PHDRS) != 0;
    if (sh.type == SHT_NOBITS_TYPE) {
        plan.fill = (flags & DLF_BSS) != 0;
    } else if (sh.type == SHT_PROGBITS_TYPE || (table && !gnu)) {
        // The write flag alone separates data from text, so read-only constants follow DLF_TEXT.
        // With the word 0x60 both kinds are written but bss is not filled.
        bool data = (sh.flags & SHF_WRITE_FLAG) != 0;
        plan.write = !only && (flags & (data ? DLF_DATA : DLF_TEXT)) != 0;
    } else {
        // Just the sections accepted through load_gnu get here, and they are written whatever
        // DLF_TEXT and DLF_DATA say.
        plan.write = !only;
    }
    return plan;
}

void bad_format() {
    download_services().print_message("\r");
    download_services().print_message("bad format ELF file");
}

// The name of a section, or null without names; *bad when the name offset
// lies outside the table.
const char* section_name(const ElfLoadState& load, const ElfSectionHeader& sh, bool* bad) {
    *bad = false;
    if (load.names == nullptr) return nullptr;
    // The largest valid offset is names_size - 1. The NUL that ReadFileRange leaves behind the
    // table ends even a name that runs up to its last byte.
    if (sh.name >= load.names_size) {
        download_message("Section name offset 0x%x lies outside the section-name table", sh.name);
        *bad = true;
        return nullptr;
    }
    return reinterpret_cast<const char*>(load.names) + sh.name;
}

// Seeks before each read, so callers may ask for any index in any order and need not care where
// earlier reads left fd1.
bool read_section(ElfLoadState& load, uint32_t index, ElfSectionHeader* sh) {
    return SeekElfEntry(load.fd1, load.header.shoff, load.sh_stride, index) &&
           ReadElfSectionHeader(load.fd1, load.header.big_endian, load.header.shentsize,
                                load.header.elf_class, load.header.machine, sh);
}

// Names are optional. When the header cannot be read, the table is empty or its range lies outside
// the file, load.names stays null and the load goes on with unnamed sections, for which
// ApplyElfSpecialSection is not called.
void read_names(ElfLoadState& load) {
    ElfSectionHeader names{};
    if (!read_section(load, load.header.shstrndx, &names) || names.size == 0) return;
    load.names = ReadFileRange(load.fd2, names.offset, names.size);
    if (load.names != nullptr) load.names_size = names.size;
}

bool register_section(const ElfLoadState& load, const ElfSectionHeader& sh, uint64_t address,
                      const char* name) {
    const dbprocess& p = *load.process;
    bool absolute = (sh.flags & SHF_ABSOLUTE_FLAG) != 0;
    bool exec = (sh.flags & SHF_EXEC_FLAG) != 0;
    int kind = exec ? SECTION_KIND_CODE : SECTION_KIND_OTHER;
    uint64_t size = sh.size / load.unit;
    if (name == nullptr) name = "<noname>";
    // The execute flag is tested before the type, so an executable section is listed as text even
    // when it is writable or NOBITS.
    if (exec) {
        uint64_t at = (address + (absolute ? 0 : p.text_offset)) / load.unit;
        if (AddTextSection(sh.type, kind, at, size, name)) return true;
        download_message("Unable to register program section");
    } else if (sh.type == SHT_PROGBITS_TYPE) {
        uint64_t offset = (sh.flags & SHF_WRITE_FLAG) ? p.data_offset : p.text_offset;
        uint64_t at = (address + (absolute ? 0 : offset)) / load.unit;
        if (AddDataSection(sh.type, kind, at, size, name)) return true;
        download_message("Unable to register data section");
    } else if (sh.type == SHT_NOBITS_TYPE) {
        uint64_t at = (address + (absolute ? 0 : p.data_offset)) / load.unit;
        if (AddBssSection(sh.type, kind, at, size, name)) return true;
        download_message("Unable to register bss section");
    } else {
        if (AddOtherSection(sh.type, kind, (address + p.data_offset) / load.unit, size, name)) {
            return true;
        }
        download_message("Unable to register info section");
    }
    return false;
}

// failed means the reason has already been printed; bad_format makes load_elf print the format
// message. Mixing them up would lose that message or print it twice.
enum class PassResult { ok, failed, bad_format };

// Visits every section, loadable or not, since special sections count by name alone. A bad header,
// name offset or registration ends the load here, before second_pass has written anything.
PassResult first_pass(ElfLoadState& load) {
    for (uint32_t i = 0; i < load.header.shnum; ++i) {
        ElfSectionHeader sh{};
        if (!read_section(load, i, &sh)) return PassResult::bad_format;
        uint64_t address = sh.addr;
        if ((load.flags & DLF_LOAD_PHYSICAL) == 0 &&
            TranslateLoadAddress(sh.addr, static_cast<int64_t>(sh.offset), load.flags, &address) ==
                0) {
            download_message("Unable to compute the load address");
            return PassResult::failed;
        }
        bool bad = false;
        const char* name = section_name(load, sh, &bad);
        if (bad) return PassResult::bad_format;
        if (name != nullptr && !ApplyElfSpecialSection(load, sh, address, name)) {
            return PassResult::bad_format;
        }
        SectionPlan plan = plan_section(sh, load.header.machine, load.flags, false);
        // Counted without DLF_ONLY_PHDRS and without asking the load list, so load.done can end
        // below load.total.
        if (plan.write || plan.fill) load.total += sh.size;
        // With several symbol tables the last one wins; without one the index stays -1, which
        // load_elf tests before using it.
        if (sh.type == SHT_SYMTAB_TYPE) load.symtab_index = i;
        if (SectionListActive() && sh.size != 0 &&
            allocated(sh, download_services().load_progbits()) &&
            !register_section(load, sh, address, name)) {
            return PassResult::failed;
        }
    }
    return PassResult::ok;
}

// Writes or fills one section; false when the load is to fail.
bool load_section(ElfLoadState& load, const ElfSectionHeader& sh, const SectionPlan& plan,
                  char space, uint64_t address, const char* name) {
    // The unsigned sum wraps past 64 bits: address 0xfffffffffffff000 with size 0x2000 gives
    // 0x1000, which is below the address. This runs before the plan is looked at, so a section
    // that the flags leave out can fail the load too.
    if (address + sh.size < address) {
        download_message("Section %s wraps around the end of the address space",
                         name != nullptr ? name : "<noname>");
        bad_format();
        return false;
    }
    uint32_t pid = load.process->pid;
    if (plan.write) {
        DownloadWriteFn writer = nullptr;
        // A section the load list refuses is skipped and still counts as success; load.done does
        // not grow for it.
        if (!LoadListAllows(name, &writer)) return true;
        // Must stay alive across DownloadWrite: its destructor puts the former callback back on
        // every way out, so one section's writer cannot leak into the next.
        ScopedDownloadWriter scoped(writer);
        if (!DownloadSeek(load.fd2, sh.offset)) {
            bad_format();
            return false;
        }
        if (!DownloadWrite(load.fd2, pid, load.done, load.total, space, address / load.unit,
                           sh.size, load.block_size, load.quiet, name)) {
            return false;
        }
        load.done += sh.size;
    } else if (plan.fill) {
        // Polled once before the fill starts; the false answer ends second_pass, and with it the
        // load.
        if (DownloadAborted()) return false;
        DownloadWriteFn writer = nullptr;
        if (!LoadListAllows(name, &writer)) return true;
        // address and size are in bytes, the fill takes inclusive units. With unit 2, address
        // 0x1000 and size 0x40, start is 0x800, end is 0x820 and the fill runs through 0x81f. For
        // end 0 the subtraction would wrap to the highest address, hence the early return.
        uint64_t end = (address + sh.size) / load.unit;
        if (end == 0) return true;  // less than one unit at address 0
        if (!DownloadFill(pid, load.done, load.total, space, address / load.unit, end - 1, 0,
                          load.quiet, name)) {
            DownloadFillFailed(address, address + sh.size - 1);
            return false;
        }
        load.done += sh.size;
    }
    return true;
}

PassResult second_pass(ElfLoadState& load) {
    const dbprocess& p = *load.process;
    for (uint32_t i = 0; i < load.header.shnum; ++i) {
        ElfSectionHeader sh{};
        if (!read_section(load, i, &sh)) return PassResult::bad_format;
        uint64_t address = sh.addr;
        if (TranslateLoadAddress(sh.addr, static_cast<int64_t>(sh.offset), load.flags, &address) ==
            0) {
            download_message("Unable to compute the load address");
            return PassResult::failed;
        }
        SectionPlan plan = plan_section(sh, load.header.machine, load.flags, true);
        // Skipped before the name lookup, so no progress line appears for a section that is not
        // loadable.
        if (!plan.accepted) continue;
        bool bad = false;
        const char* name = section_name(load, sh, &bad);
        if (bad) return PassResult::bad_format;
        bool exec = (sh.flags & SHF_EXEC_FLAG) != 0;
        bool absolute = (sh.flags & SHF_ABSOLUTE_FLAG) != 0;
        char space = exec ? DOWNLOAD_SPACE_CODE : DOWNLOAD_SPACE_DEFAULT;
        if (sh.flags & SHF_WRITE_FLAG) {
            if (!absolute) address += p.data_offset * load.unit;
        } else {
            if (!absolute) address += p.text_offset * load.unit;
            if (exec) {
                // Added before load_section and without looking at the plan, so code that the
                // flags or the load list keep from being written still joins the profile.
                download_services().add_profile_range(load.process, address / load.unit,
                                                      sh.size / load.unit,
                                                      load.header.elf_class == 64);
            }
        }
        if (!load_section(load, sh, plan, space, address, name)) return PassResult::failed;
        if (!load.quiet) DownloadProgress(load.done, load.total, name);
    }
    return PassResult::ok;
}

// Steps before the section walk: function descriptors and the entry's
// translation. False when the file is bad.
bool fix_entry(ElfLoadState& load) {
    dbprocess* process = load.process;
    uint64_t entry = load.header.entry;
    // On 64-bit PowerPC the header's entry points to a function descriptor unless the ELF flags
    // are 2, the ABI version without descriptors. The descriptor starts with the code address,
    // followed by the TOC base, 8 bytes each.
    if (load.header.machine == kMachinePpc64 && load.header.flags != 2) {
        const ProgramHeaderEntry* hit = nullptr;
        for (uint32_t i = 0; i < GetProgramHeaderCount() && hit == nullptr; ++i) {
            const ProgramHeaderEntry* e = GetProgramHeader(i);
            // Subtracting instead of adding vaddr and filesz keeps the test free of overflow.
            if (e->vaddr <= entry && entry - e->vaddr < e->filesz) hit = e;
        }
        if (hit == nullptr) return false;
        // Turns the descriptor's address into a file position: entry 0x10020100 in a segment with
        // vaddr 0x10010000 and offset 0x10000 gives 0x20100. A sum that wraps is smaller than
        // hit->offset and is refused below.
        uint64_t at = hit->offset + (entry - hit->vaddr);
        uint8_t descriptor[16];
        if (at < hit->offset || !DownloadSeek(load.fd2, at) ||
            DownloadReadFile(load.fd2, descriptor, 16) != 16) {
            return false;
        }
        entry = ReadU64(descriptor, load.header.big_endian);
        process->entry_address = entry / load.unit;
        process->toc_base = ReadU64(descriptor + 8, load.header.big_endian);
    }
    if (load.flags & (DLF_LOAD_PHYSICAL | DLF_PHDR_TRANSLATE)) {
        uint64_t translated = entry;
        TranslateLoadAddress(entry, -1, load.flags, &translated);
        // Zero is accepted as an entry under DLF_PHDR_TRANSLATE. Under DLF_LOAD_PHYSICAL alone it
        // means no usable physical address: the bits are dropped from load.flags, which both
        // passes read afterwards, and entry_address keeps its value. This must therefore run
        // before the passes.
        if (translated != 0 || (load.flags & DLF_PHDR_TRANSLATE)) {
            process->entry_address = translated / load.unit;
        } else {
            load.flags &= ~(DLF_LOAD_PHYSICAL | DLF_PHDR_TRANSLATE);
        }
    }
    return true;
}

int call_program_header_callback(ElfLoadState& load) {
    DownloadProgramHeaderFn callback = CurrentProgramHeaderCallback();
    // No callback counts as success, and the header map is not needed then.
    if (callback == nullptr) return 1;
    if (!ProgramHeadersActive()) {
        download_message("Program header map not initialized");
        return 0;
    }
    for (uint32_t i = 0; i < GetProgramHeaderCount(); ++i) {
        const ProgramHeaderEntry* e = GetProgramHeader(i);
        if (e == nullptr) {
            download_message("Could not get a program header");
            return 0;
        }
        // Other header types are passed over. The first callback that answers 0 ends the loop and
        // fails the load, although the sections are already in target memory by then.
        if (e->type != PT_LOAD_TYPE) continue;
        if (callback(load.process, (e->flags & 0x1) ? 32 : 64, e->vaddr, e->paddr) == 0) {
            download_message("Program header callback failed");
            return 0;
        }
    }
    return 1;
}

// A program that asks for a dynamic loader (a PT_INTERP header) was built
// for Linux: a bare core has neither that loader nor Linux's system calls,
// so such a program fails at one of its first instructions. Said at its
// load, where the reason can still be seen.
void tell_if_built_for_linux() {
    constexpr uint32_t kInterpreterHeader = 3;
    // Advice only: the load's result does not change, and one message is enough, so the first
    // match returns.
    for (uint32_t i = 0; ProgramHeadersActive() && i < GetProgramHeaderCount(); ++i) {
        const ProgramHeaderEntry* e = GetProgramHeader(i);
        if (e == nullptr || e->type != kInterpreterHeader) continue;
        download_message("The program looks built for Linux (it asks for a dynamic loader): a bare core has no "
                         "loader and no Linux system calls, so it will stop at one of its first instructions. "
                         "Build it as a static program with its own start-up (README, \"Writing a target "
                         "program\").");
        return;
    }
}

int load_elf(ElfLoadState& load) {
    DownloadServices& services = download_services();
    if (!ReadElfHeader(load.fd1, load.process, &load.header) || load.header.shoff == 0) {
        bad_format();
        return 0;
    }
    const ElfFileHeader& h = load.header;
    load.sh_stride = ElfEntryStride(h.shentsize, ElfSectionHeaderSize(h.elf_class));
    if (load.sh_stride == 0) {
        bad_format();
        return 0;
    }
    // Has to come before fix_entry and the passes, which search these headers to place the entry
    // and may need them to translate addresses.
    if (!ReadProgramHeaders(load.fd1, load.process, h.phoff, h.phentsize, h.phnum, h.elf_class)) {
        bad_format();
        return 0;
    }
    if (!fix_entry(load)) {
        bad_format();
        return 0;
    }
    if (!SeekElfEntry(load.fd1, h.shoff, load.sh_stride, h.shstrndx)) {
        bad_format();
        return 0;
    }
    read_names(load);
    if (elf_loader_hooks().pre_walk != nullptr) elf_loader_hooks().pre_walk();

    PassResult result = first_pass(load);
    // Needs the symbol table index from first_pass. The test for a negative index comes first, so
    // -1 is never cast to a section number. Not finding main prints a message and the load goes
    // on.
    if (result == PassResult::ok && load.barriertest &&
        elf_loader_hooks().main_address != nullptr &&
        (load.symtab_index < 0 ||
         FindMainSymbol(load.fd1, h.big_endian, h.shentsize, h.elf_class, h.machine,
                        static_cast<uint32_t>(load.symtab_index), h.shoff) == 0)) {
        download_message("Failed to find address of main; Disabling barriertest");
    }
    if (result == PassResult::ok) {
        if (!load.quiet) DownloadProgress(0, load.total, nullptr);
        result = second_pass(load);
    }
    if (result != PassResult::ok) {
        if (result == PassResult::bad_format) bad_format();
        return 0;
    }
    // Called after second_pass, so the hook runs when the sections chosen for loading have been
    // handled.
    if (load.agent_descriptor != 0 && elf_loader_hooks().qipctarget != nullptr) {
        elf_loader_hooks().qipctarget(load.process, load.agent_descriptor);
    }
    if (!load.quiet) {
        services.print_message("\r");
        // The trailing blanks cover the rest of a longer progress line.
        services.print_message("Download complete.                 ");
    }
    tell_if_built_for_linux();
    // Runs after the section loads, so a failure here answers 0 even though the completion message
    // has been printed.
    if ((load.flags & DLF_CHECK_PHDRS) &&
        !LoadProgramHeaderSegments(load.fd1, load.process, h.phoff, h.phentsize, h.phnum,
                                   load.block_size, h.elf_class,
                                   (load.flags & DLF_ONLY_PHDRS) != 0)) {
        return 0;
    }
    return call_program_header_callback(load);
}

}  // namespace

// One set of hooks for the whole process, built on the first call. It is handed out by reference,
// so a caller installs a hook by assigning to a member; load_elf tests pre_walk and qipctarget for
// null before calling them.
ElfLoaderHooks& elf_loader_hooks() {
    static ElfLoaderHooks hooks;
    return hooks;
}

// The ARM unwind index type lies in the processor-specific number range, where other machines give
// the same number another meaning, so it counts only together with the ARM machine number.
bool IsProgramTableSection(uint32_t type, uint16_t machine) {
    return type == SHT_INIT_ARRAY_TYPE || type == SHT_FINI_ARRAY_TYPE ||
           type == SHT_PREINIT_ARRAY_TYPE ||
           (type == SHT_ARM_EXIDX_TYPE && machine == EM_ARM_MACHINE);
}

// Either of the two low flag bits, write or allocated, is enough. Types 14 and 15 are the init and
// fini arrays, which IsProgramTableSection knows too; plan_section therefore tests for both.
bool IsGnuLoadSection(uint32_t type, uint64_t flags) {
    bool listed = type == 5 || type == 9 || type == 11 || type == 14 || type == 15;
    return listed && (flags & 0x3) != 0;
}

// Three independent ways in. The first two refuse empty sections, while the load_gnu way does not
// look at the size.
bool ElfSectionIsLoadable(const ElfSectionHeader& sh, uint16_t machine, bool load_progbits, bool load_gnu) {
    bool basic = (sh.type == SHT_PROGBITS_TYPE || sh.type == SHT_NOBITS_TYPE) &&
                 allocated(sh, load_progbits) && sh.size != 0;
    // Allocated tables the linker puts inside the loadable segments load
    // like PROGBITS: without them constructors and unwinding would run from
    // whatever the target memory held before.
    bool table = IsProgramTableSection(sh.type, machine) && (sh.flags & SHF_ALLOC_FLAG) != 0 &&
                 sh.size != 0;
    return basic || table || (load_gnu && IsGnuLoadSection(sh.type, sh.flags));
}

uint8_t* ReadFileRange(int fd, uint64_t offset, uint64_t size) {
    int64_t file_size = DownloadFileSize(fd);
    // Compares against what is left after offset, as offset + size could overflow. In a file of
    // 0x1000 bytes, offset 0xff0 leaves 0x10, so size 0x20 answers null. The check also keeps a
    // corrupt size from causing a huge allocation.
    if (file_size < 0 || offset > static_cast<uint64_t>(file_size) ||
        size > static_cast<uint64_t>(file_size) - offset) {
        return nullptr;
    }
    // The extra zeroed byte ends the data with a NUL. A short read frees the buffer on return; on
    // success release hands it to the caller, who must free it.
    GenOwnedPtr<uint8_t[]> buffer(static_cast<uint8_t*>(gen_calloc(size + 1, 1)));
    if (!DownloadSeek(fd, offset) || DownloadReadFile(fd, buffer.get(), size) != static_cast<int64_t>(size)) {
        return nullptr;
    }
    return buffer.release();
}

int LoadElfFile(const char* program, int fd1, int fd2, dbprocess* process, uint32_t flags,
                uint32_t block_size) {
    // Comes before load_elf because first_pass registers sections only while SectionListActive
    // answers true.
    if (flags & DLF_CHECK_PHDRS) BeginSectionList();
    if (BeginProgramHeaders() == 0) {
        download_message("Program header map could not be initialized");
        return 0;
    }
    ElfLoadState load;
    load.program = program;
    load.fd1 = fd1;
    load.fd2 = fd2;
    load.process = process;
    load.flags = flags;
    load.block_size = block_size;
    load.unit = ProcessUnitSize(process);
    load.quiet = process->quiet_load != 0;
    // load_elf has many early returns and frees nothing itself; the name table and the program
    // header map are released here for success and failure alike.
    int ok = load_elf(load);
    gen_free_and_clear(&load.names);
    EndProgramHeaders();
    return ok;
}
