/*
 * Stands in for the server core behind the loaders, answering their service calls from plain
 * fields and recording what they send. Block writes land both in a list, which keeps order and
 * chunk sizes, and in a byte map that reads are served from. Construction clears the loaders'
 * global state before installing the object; destruction clears it again and then reinstates the
 * previous services, so nested instances must be destroyed in reverse order.
 */
#include "fake_download_target.h"

#include <cstring>

#include "dbserv/download/download.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/download/section_map.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

void reset_loader_state() {
    FreeDownloadHooks();
    FreeLoadList();
    SetLoadListVerbose(false);
    ClearDownloadNotes();
    SetDownloadAddressMask(~static_cast<uint64_t>(0), 0);
    EndSectionList();
    elf_loader_hooks() = ElfLoaderHooks{};
}

}  // namespace

FakeDownloadTarget::FakeDownloadTarget() {
    InitProcessRecord(&process);
    process.pid = 1;
    process.byte_order = 0;
    process.cpu_major = 24;
    reset_loader_state();
    previous_ = SetDownloadServices(this);
}

FakeDownloadTarget::~FakeDownloadTarget() {
    gen_free_hook(process.program_name);
    reset_loader_state();
    SetDownloadServices(previous_);
}

void FakeDownloadTarget::set_program(const std::string& path) {
    gen_free_hook(process.program_name);
    process.program_name = gen_strdup(path.c_str());
}

// With abort_at_poll at 3, polls 1 and 2 return false and every later one true, while the serial
// is bumped only on the one matching poll.
bool FakeDownloadTarget::poll_abort() {
    ++polls;
    if (polls == change_program_at_poll) ++process.program_serial;
    return abort_at_poll != 0 && polls >= abort_at_poll;
}

dbprocess* FakeDownloadTarget::find_process(uint32_t pid) {
    return pid == process.pid ? &process : nullptr;
}

uint64_t FakeDownloadTarget::align_stack(dbprocess* p, uint64_t address) {
    // Zero must be caught here, since the mask below would then turn every address into 0.
    if (p->stack_align == 0 || p->stack_align == DBPROCESS_UNSET) return address;
    // Rounds down and needs a power of two: alignment 8 takes 0x1007 to 0x1000.
    return address & ~(uint64_t{p->stack_align} - 1);
}

int FakeDownloadTarget::debug_switch(DownloadSwitch which) {
    auto it = switches.find(which);
    return it == switches.end() ? 0 : it->second;
}

int FakeDownloadTarget::write_block(uint32_t pid, char space, uint64_t address, uint64_t count,
                                    uint32_t, const void* data) {
    // Only the start address is compared, so a block that merely spans fail_address succeeds. A
    // failed write leaves no record and no bytes.
    if (address == fail_address) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    writes.push_back({pid, space, address, std::vector<uint8_t>(bytes, bytes + count)});
    for (uint64_t i = 0; i < count; ++i) memory[address + i] = bytes[i];
    return 1;
}

int FakeDownloadTarget::read_block(uint32_t, char, uint64_t address, uint64_t count, void* buffer) {
    std::vector<uint8_t> bytes = memory_at(address, count);
    std::memcpy(buffer, bytes.data(), count);
    return 1;
}

int FakeDownloadTarget::fill_memory_range(uint32_t pid, char space, uint64_t start, uint64_t end,
                                          uint8_t byte) {
    if (start == fail_address) return 0;
    // Fills are only logged; the byte map is untouched, so memory_at does not show them.
    fills.push_back({pid, space, start, end, byte});
    return 1;
}

int FakeDownloadTarget::write_memory(uint32_t pid, char space, uint64_t address, uint64_t value,
                                     uint32_t width) {
    // The buffer limits width to 8 bytes.
    uint8_t bytes[8];
    for (uint32_t i = 0; i < width; ++i) {
        // For value 0x11223344 and width 4, big-endian shifts run 24, 16, 8, 0 and store 11 first;
        // little-endian stores 44 first.
        uint32_t shift = ProcessIsBigEndian(&process) ? 8 * (width - 1 - i) : 8 * i;
        bytes[i] = static_cast<uint8_t>(value >> shift);
    }
    // Going through write_block makes fail_address and the write log apply here too.
    return write_block(pid, space, address, width, width, bytes);
}

int FakeDownloadTarget::write_register(uint32_t, int32_t number, uint32_t value) {
    registers.emplace_back(number, value);
    return 1;
}

void FakeDownloadTarget::add_profile_range(dbprocess*, uint64_t start, uint64_t size,
                                           bool is64_range) {
    profile_ranges.push_back({start, size, is64_range});
}

std::string FakeDownloadTarget::joined_messages() const {
    std::string all;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i != 0) all += '|';
        all += messages[i];
    }
    return all;
}

bool FakeDownloadTarget::has_message(const std::string& text) const {
    for (const std::string& m : messages) {
        if (m == text) return true;
    }
    return false;
}

std::vector<uint64_t> FakeDownloadTarget::write_sizes() const {
    std::vector<uint64_t> sizes;
    for (const RecordedWrite& w : writes) sizes.push_back(w.bytes.size());
    return sizes;
}

std::vector<uint8_t> FakeDownloadTarget::memory_at(uint64_t address, uint64_t count) const {
    // Bytes start at zero, which is what unwritten addresses keep.
    std::vector<uint8_t> bytes(count);
    for (uint64_t i = 0; i < count; ++i) {
        auto it = memory.find(address + i);
        if (it != memory.end()) bytes[i] = it->second;
    }
    return bytes;
}
