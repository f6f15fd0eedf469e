// What the program loaders need of the server core.
//
// The loaders (download driver, ELF, COFF and a.out loaders, program
// arguments) sit below the server core: they work on the core's process
// record (dbprocess) and reach the target, the front end, the process
// table and the CPU family's conventions only through the DownloadServices
// object installed with SetDownloadServices: in the program, the request
// layer's (its memory writes take the front end's checked request path).
//
// Everything here runs on the main thread, inside the handling of one
// front-end request or script command.
#pragma once

#include <cstdint>

#include "dbserv/process/dbprocess_record.h"

// Memory spaces handed with writes and fills: code space, data space; 0
// is the target's default space.
inline constexpr char DOWNLOAD_SPACE_CODE = ' ';
inline constexpr char DOWNLOAD_SPACE_DATA = '@';
inline constexpr char DOWNLOAD_SPACE_DEFAULT = 0;

inline constexpr uint64_t DOWNLOAD_NO_ADDRESS = DBPROCESS_NO_ADDRESS;

// The debug switches the loaders read; the services know their numbers.
enum class DownloadSwitch { align_4k, load_gnu };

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
    virtual dbprocess* find_process(uint32_t pid) = 0;
    // CPU-family queries.
    virtual bool stack_grows_up(dbprocess* process) = 0;
    virtual uint64_t align_stack(dbprocess* process, uint64_t address) = 0;
    virtual bool is_64bit_process(dbprocess* process) = 0;
    // Whether the family keeps data with the code (COFF ".data" then loads
    // at the text offset).
    virtual bool data_is_pic(dbprocess* process) = 0;
    // Whether the switch is on (1 on, 0 off).
    virtual int debug_switch(DownloadSwitch which) = 0;
    // The start-up option that loads PROGBITS sections without the
    // allocated flag.
    virtual bool load_progbits() = 0;

    // Memory requests; 1 for success, 0 for failure. Addresses in units,
    // counts in bytes (write_block, read_block) or units (fill).
    virtual int write_block(uint32_t pid, char space, uint64_t address, uint64_t count,
                            uint32_t width, const void* data) = 0;
    virtual int read_block(uint32_t pid, char space, uint64_t address, uint64_t count,
                           void* buffer) = 0;
    // Fills start through end (inclusive) with the byte.
    virtual int fill_memory_range(uint32_t pid, char space, uint64_t start, uint64_t end,
                                  uint8_t byte) = 0;
    // One value of width 1, 2, 4 or 8 bytes, in the target's byte order.
    virtual int write_memory(uint32_t pid, char space, uint64_t address, uint64_t value,
                             uint32_t width) = 0;
    virtual int write_register(uint32_t pid, int32_t number, uint32_t value) = 0;

    // Adds a code range [start, start + size) in units to the process's
    // PC-sampling profile (nothing without a profile).
    virtual void add_profile_range(dbprocess* process, uint64_t start, uint64_t size,
                                   bool is64) = 0;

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
// Whether services are installed.
bool DownloadServicesInstalled();

// Formats a text and hands it to print_message / print_output.
void download_message(const char* format, ...);
void download_output(const char* format, ...);
