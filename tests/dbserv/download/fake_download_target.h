// A fake server core for the loader tests: one process, a sparse target
// memory, and a record of every write, fill, message and profile range the
// loaders issue. Installing it also resets the loaders' process-wide state
// (hooks, load list, notes, address mask, section map).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbserv/download/download_services.h"

struct RecordedWrite {
    uint32_t pid;
    char space;
    uint64_t address;
    std::vector<uint8_t> bytes;
};

struct RecordedFill {
    uint32_t pid;
    char space;
    uint64_t start;
    uint64_t end;  // inclusive
    uint8_t byte;
};

struct RecordedRange {
    uint64_t start;
    uint64_t size;
    bool is64;
};

class FakeDownloadTarget : public DownloadServices {
public:
    FakeDownloadTarget();
    ~FakeDownloadTarget() override;

    void print_message(const char* text) override { messages.emplace_back(text); }
    void print_output(const char* text) override { output += text; }
    bool poll_abort() override;
    dbprocess* find_process(uint32_t pid) override;
    bool stack_grows_up(dbprocess*) override { return grows_up; }
    uint64_t align_stack(dbprocess* process, uint64_t address) override;
    bool is_64bit_process(dbprocess*) override { return is64; }
    bool data_is_pic(dbprocess*) override { return data_pic; }
    int debug_switch(DownloadSwitch which) override;
    bool load_progbits() override { return progbits; }
    int write_block(uint32_t pid, char space, uint64_t address, uint64_t count, uint32_t width,
                    const void* data) override;
    int read_block(uint32_t pid, char space, uint64_t address, uint64_t count,
                   void* buffer) override;
    int fill_memory_range(uint32_t pid, char space, uint64_t start, uint64_t end,
                          uint8_t byte) override;
    int write_memory(uint32_t pid, char space, uint64_t address, uint64_t value,
                     uint32_t width) override;
    int write_register(uint32_t pid, int32_t number, uint32_t value) override;
    void add_profile_range(dbprocess* process, uint64_t start, uint64_t size,
                           bool is64_range) override;

    // All messages joined with '|' (makes expectations on order easy).
    std::string joined_messages() const;
    bool has_message(const std::string& text) const;
    // The chunk sizes of the recorded writes.
    std::vector<uint64_t> write_sizes() const;
    // Bytes of target memory (0 where nothing was written).
    std::vector<uint8_t> memory_at(uint64_t address, uint64_t count) const;

    // The program file to load (a copy the record owns).
    void set_program(const std::string& path);

    // pid 1, little-endian, CPU family ARM (24); the other fields as the
    // process table makes them.
    dbprocess process;
    std::vector<std::string> messages;
    std::string output;
    std::vector<RecordedWrite> writes;
    std::vector<RecordedFill> fills;
    std::vector<RecordedRange> profile_ranges;
    std::vector<std::pair<int32_t, uint32_t>> registers;
    std::map<uint64_t, uint8_t> memory;  // by byte address (unit size 1)
    std::map<DownloadSwitch, int> switches;

    bool grows_up = false;
    bool is64 = false;
    bool data_pic = false;
    bool progbits = false;
    // poll_abort answers true from this poll on (counted from 1); 0 never.
    int abort_at_poll = 0;
    // A request served in this poll (counted from 1) ends, replaces or
    // resets the program, as a terminate from the front end does; 0 never.
    int change_program_at_poll = 0;
    int polls = 0;
    // A write or fill whose address is this fails.
    uint64_t fail_address = ~static_cast<uint64_t>(0);

private:
    DownloadServices* previous_ = nullptr;
};
