// Program files from an untrusted host: DownloadProgram on arbitrary bytes
// (ELF of both classes and byte orders, a.out, COFF), held in memory, into
// a target that accepts everything. Each input is loaded with several flag
// words, so that the physical-address options, the section map, the
// program-header segments and the special-section hooks all see it; a
// ".bootargs" block it declares then receives program arguments.
// Nothing may crash, hang or allocate without bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/program_args.h"
#include "dbserv/download/section_map.h"

namespace {

// Target operations a single download may make before the harness asks it
// to stop, as a user would (a huge bss is legal and takes a while).
constexpr int kOperationBudget = 200;

class MemoryTarget : public DownloadServices {
public:
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t position[2] = {0, 0};
    int operations = 0;
    bool big_endian = false;

    void print_message(const char*) override {}
    void print_output(const char*) override {}
    bool poll_abort() override { return ++operations > kOperationBudget; }
    dbprocess* find_process(uint32_t) override { return nullptr; }
    bool stack_grows_up(dbprocess*) override { return false; }
    uint64_t align_stack(dbprocess*, uint64_t address) override { return address; }
    bool is_64bit_process(dbprocess*) override { return false; }
    bool data_is_pic(dbprocess*) override { return false; }
    int debug_switch(DownloadSwitch which) override { return gnu && which == DownloadSwitch::load_gnu; }
    bool load_progbits() override { return gnu; }
    int write_block(uint32_t, char, uint64_t, uint64_t, uint32_t, const void* bytes) override {
        ++operations;
        return bytes != nullptr;
    }
    int read_block(uint32_t, char, uint64_t, uint64_t count, void* buffer) override {
        std::memset(buffer, 0, count);
        return 1;
    }
    int fill_memory_range(uint32_t, char, uint64_t, uint64_t, uint8_t) override {
        ++operations;
        return 1;
    }
    int write_memory(uint32_t, char, uint64_t, uint64_t, uint32_t) override { return 1; }
    int write_register(uint32_t, int32_t, uint32_t) override { return 1; }
    void add_profile_range(dbprocess*, uint64_t, uint64_t, bool) override {}

    int hostio_open(const char*, int) override {
        position[0] = position[1] = 0;
        return opened++ == 0 ? 3 : 4;
    }
    int64_t hostio_read(int fd, void* buffer, uint64_t n) override {
        int64_t& at = position[fd - 3];
        if (at >= static_cast<int64_t>(size)) return 0;
        uint64_t left = size - static_cast<uint64_t>(at);
        if (n > left) n = left;
        std::memcpy(buffer, data + at, n);
        at += static_cast<int64_t>(n);
        return static_cast<int64_t>(n);
    }
    int64_t hostio_lseek(int fd, int64_t offset, int whence) override {
        int64_t& at = position[fd - 3];
        int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? at
                                            : static_cast<int64_t>(size);
        if (offset > INT64_MAX - base || base + offset < 0) return -1;
        at = base + offset;
        return at;
    }
    int hostio_close(int) override {
        --opened;
        return 0;
    }

    int opened = 0;
    bool gnu = false;
};

int32_t set_property(dbprocess*, const char* name, const char* value) {
    return name != nullptr && value != nullptr;
}
void contents(const uint8_t* bytes, uint64_t n) {
    if (n > 0 && bytes == nullptr) std::abort();
}
void range(uint64_t, uint64_t) {}
void barrier(uint64_t, uint64_t, const char*) {}
void main_address(uint64_t, const char*) {}
void cz(const char*, uint64_t, uint64_t) {}
void sockemu(uint32_t, uint64_t) {}
void agent(dbprocess*, uint64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kFlagWords[] = {
        DLF_ALL,
        DLF_ALL | DLF_CHECK_PHDRS | DLF_LOAD_PHYSICAL,
        DLF_ALL | DLF_CHECK_PHDRS | DLF_ONLY_PHDRS | DLF_PHDR_TRANSLATE,
        DLF_TEXT | DLF_PHDR_PHYS_ADDRS,
    };
    MemoryTarget target;
    target.data = data;
    target.size = size;
    SetDownloadServices(&target);
    ElfLoaderHooks& hooks = elf_loader_hooks();
    hooks.qmkvoltag = hooks.note_renesas = hooks.riscv_attributes = contents;
    hooks.tracebuf = hooks.traceconfigspace = hooks.qmk_etr_buffer = range;
    hooks.barriertest = barrier;
    hooks.main_address = main_address;
    hooks.qmdcz = cz;
    hooks.dbsockemu = sockemu;
    hooks.qipctarget = agent;

    for (int i = 0; i < 4; ++i) {
        dbprocess process;
        InitProcessRecord(&process);
        process.pid = 1;
        process.cpu_major = 24;
        char program[] = "fuzz.elf";
        process.program_name = program;
        process.quiet_load = i != 0 ? 1 : 0;
        // The ELF byte-order byte decides the target's order, except in the
        // last run, which takes the other order (COFF and a.out files).
        process.byte_order = (size > 5 && data[5] == 2) != (i == 3) ? 1 : 0;
        process.set_property = set_property;
        target.gnu = i == 3;
        target.operations = 0;
        if (DownloadProgram(&process, kFlagWords[i], 256) && process.bootargs_size != 0) {
            // The arguments then go into the file's ".bootargs" block.
            static const char* const argv[] = {"fuzz.elf", "argument", nullptr};
            static const char* const envp[] = {"DBS=", nullptr};
            process.arg_passing = DBPROCESS_ARGS_REGISTERS;
            process.stack_align = 32;
            target.operations = 0;
            PlaceProgramArguments(&process, 2, argv, envp, 0, 0x100000);
        }
        EndSectionList();
        if (target.opened != 0) std::abort();
    }
    SetDownloadServices(nullptr);
    return 0;
}
