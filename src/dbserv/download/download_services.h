// What the program loaders need of the server core.
//
// The loaders (download driver, ELF, COFF and a.out loaders, program
// arguments) sit below the server core: they reach the target, the front
// end, the process table and the host files only through the
// DownloadServices object that the core installs at start-up with
// SetDownloadServices. DownloadProcess is the part of the core's process
// record that the loaders read and set; the core's record derives from it,
// so the hooks and the core pass the same pointer back and forth.
//
// Everything here runs on the main thread, inside the handling of one
// front-end request or script command.
#pragma once

#include <cstdint>

// Memory spaces handed with writes and fills: code space, data space; 0
// is the target's default space.
inline constexpr char DOWNLOAD_SPACE_CODE = ' ';
inline constexpr char DOWNLOAD_SPACE_DATA = '@';
inline constexpr char DOWNLOAD_SPACE_DEFAULT = 0;

inline constexpr uint64_t DOWNLOAD_NO_ADDRESS = ~static_cast<uint64_t>(0);

struct DownloadProcess;

// Places argc, argv and envp where the program's start-up code finds them
// (registers, usually); may move the stack address. True on success.
using SetMainArgumentsFn = bool (*)(DownloadProcess* process, int64_t argc, uint64_t argv,
                                    uint64_t envp, uint64_t* stack_address);
// Sets the program's initial stack pointer. True on success.
using SetStackPointerFn = bool (*)(DownloadProcess* process, uint64_t value);
// Hands one name=value pair of a ".loader" section to the target.
using SetPropertyFn = int (*)(DownloadProcess* process, const char* name, const char* value);

struct DownloadProcess {
    int32_t pid = 0;
    // The program file; owned by the core's record.
    const char* program_file = nullptr;
    // Added to code and data load addresses (in address units).
    uint64_t text_offset = 0;
    uint64_t data_offset = 0;
    bool big_endian = false;
    // Bytes per target address unit: addresses handed to memory requests
    // are in units, lengths in bytes.
    uint32_t unit_size = 1;
    // No "Downloading" text and no progress lines.
    bool quiet = false;
    uint64_t download_alignment = 1;

    // Set by the loaders (addresses in units).
    uint64_t entry = 0;
    uint64_t toc = 0;
    uint64_t stack_address = DOWNLOAD_NO_ADDRESS;
    uint64_t syscall_area = DOWNLOAD_NO_ADDRESS;
    uint64_t profile_area = 0;
    uint64_t sda_base = 0;
    uint64_t bootargs_address = 0;
    uint64_t bootargs_size = 0;  // bytes
    uint64_t qmifcc_start = 0;
    uint64_t qmifcc_end = 0;
    int32_t elf_class = 0;  // 32 or 64 after an ELF download

    // Filled by the CPU family's set-up; read when the arguments are placed.
    // Convention: 0 none, 1 argc/argv/envp words on the stack, 2 argc on
    // the stack, 3 registers through set_main_arguments, 4 no arguments.
    int32_t argument_convention = 0;
    uint64_t stack_alignment = DOWNLOAD_NO_ADDRESS;  // bytes; all ones: undefined
    int32_t stack_pointer_register = 0;
    SetMainArgumentsFn set_main_arguments = nullptr;
    SetStackPointerFn set_stack_pointer = nullptr;
    SetPropertyFn set_property = nullptr;
};

// Handler of a simple script command: the rest of the line (null when
// empty); 1 for success.
using DownloadSimpleCommandFn = int (*)(const char* rest);

class DownloadServices {
public:
    virtual ~DownloadServices() = default;

    // A user message / command output to the front end.
    virtual void print_message(const char* text) = 0;
    virtual void print_output(const char* text) = 0;
    // Runs one pass of the event loop; true when the front end asked to
    // abort the current operation.
    virtual bool poll_abort() = 0;

    // The process record of a pid, or null.
    virtual DownloadProcess* find_process(int32_t pid) = 0;
    // CPU-family queries.
    virtual bool stack_grows_up(DownloadProcess* process) = 0;
    virtual uint64_t align_stack(DownloadProcess* process, uint64_t address) = 0;
    virtual bool is_64bit_process(DownloadProcess* process) = 0;
    virtual int32_t cpu_major_type(DownloadProcess* process) = 0;
    // Whether the family keeps data with the code (COFF ".data" then loads
    // at the text offset).
    virtual bool data_is_pic(DownloadProcess* process) = 0;
    // A debug switch by number (1 on, 0 off).
    virtual int debug_switch(int number) = 0;
    // The start-up option that loads PROGBITS sections without the
    // allocated flag.
    virtual bool load_progbits() = 0;

    // Memory requests; 1 for success, 0 for failure. Addresses in units,
    // counts in bytes (write_block, read_block) or units (fill).
    virtual int write_block(int32_t pid, char space, uint64_t address, uint64_t count,
                            uint32_t width, const void* data) = 0;
    virtual int read_block(int32_t pid, char space, uint64_t address, uint64_t count,
                           void* buffer) = 0;
    // Fills start through end (inclusive) with the byte.
    virtual int fill_memory_range(int32_t pid, char space, uint64_t start, uint64_t end,
                                  uint8_t byte) = 0;
    // One value of width 1, 2, 4 or 8 bytes, in the target's byte order.
    virtual int write_memory(int32_t pid, char space, uint64_t address, uint64_t value,
                             uint32_t width) = 0;
    virtual int write_register(int32_t pid, int32_t number, uint32_t value) = 0;

    // Adds a code range [start, start + size) in units to the process's
    // PC-sampling profile (nothing without a profile).
    virtual void add_profile_range(DownloadProcess* process, uint64_t start, uint64_t size,
                                   bool is64) = 0;

    // Registers a simple script command; 1 for success.
    virtual int register_simple_command(const char* name, DownloadSimpleCommandFn handler,
                                        const char* description, const char* details,
                                        const char* group) = 0;

    // Host files, with the platform's usual results (handle or -1, bytes
    // moved, new position). The defaults use the local file system and open
    // only regular files for reading.
    virtual int hostio_open(const char* path, int flags);
    virtual int64_t hostio_read(int fd, void* buffer, uint64_t n);
    virtual int64_t hostio_lseek(int fd, int64_t offset, int whence);
    virtual int hostio_close(int fd);
};

// Installs the core's services (not owned); null removes them. Answers
// the services installed before.
DownloadServices* SetDownloadServices(DownloadServices* services);
// The installed services; the loaders are never called without them.
DownloadServices& download_services();

// Formats a text and hands it to print_message / print_output.
void download_message(const char* format, ...);
void download_output(const char* format, ...);
