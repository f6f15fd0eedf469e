// The program loaders' services answered by the server itself: their
// target memory and register writes take the front end's checked request
// path (the same one the front end's own writes take), process lookup
// goes to the process table, the per-family questions to the family
// tables, the abort poll to the server's event loop and host link.
//
// The program installs one of these at start-up (src/app), so every
// download (LoadUserProgram, the script commands
// that load) runs on them. Main thread only.
#pragma once

#include "dbserv/download/download_services.h"

class dbreq_download_services : public DownloadServices {
public:
    void print_message(const char* text) override;
    void print_output(const char* text) override;
    bool poll_abort() override;
    dbprocess* find_process(uint32_t pid) override;
    bool stack_grows_up(dbprocess* process) override;
    uint64_t align_stack(dbprocess* process, uint64_t address) override;
    bool is_64bit_process(dbprocess* process) override;
    bool data_is_pic(dbprocess* process) override;
    int debug_switch(DownloadSwitch which) override;
    bool load_progbits() override;
    int write_block(uint32_t pid, char space, uint64_t address, uint64_t count, uint32_t width,
                    const void* data) override;
    int read_block(uint32_t pid, char space, uint64_t address, uint64_t count, void* buffer) override;
    int fill_memory_range(uint32_t pid, char space, uint64_t start, uint64_t end, uint8_t byte) override;
    int write_memory(uint32_t pid, char space, uint64_t address, uint64_t value, uint32_t width) override;
    int write_register(uint32_t pid, int32_t number, uint32_t value) override;
    void add_profile_range(dbprocess* process, uint64_t start, uint64_t size, bool is64) override;
};
