/*
 * Gives the program loaders their view of the server: output, process questions, settings, and
 * target memory and registers. The memory and register calls answer 1 for success and 0 for
 * failure. Block transfers are cut into pieces that the 32-bit block requests can count; the first
 * piece that fails ends the transfer, and the pieces before it stay done. Nothing is kept here
 * between calls.
 */
#include "dbserv/requests/dbreq_download.h"

#include <algorithm>

#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_memory.h"

namespace {

// The block requests count in 32 bits; a longer load goes in pieces.
constexpr uint64_t kMaxPiece = 0x40000000;

}  // namespace

void dbreq_download_services::print_message(const char* text) { dbserv_print_message(text); }

void dbreq_download_services::print_output(const char* text) { dbserv_print_output(text); }

bool dbreq_download_services::poll_abort() { return dbserv_poll_abort(); }

dbprocess* dbreq_download_services::find_process(uint32_t pid) { return FindProcessByPid(pid); }

bool dbreq_download_services::stack_grows_up(dbprocess* process) { return StackGrowsUp(process); }

uint64_t dbreq_download_services::align_stack(dbprocess* process, uint64_t address) {
    return AlignStack(process, address);
}

bool dbreq_download_services::is_64bit_process(dbprocess* process) { return Is64BitProcess(process); }

bool dbreq_download_services::data_is_pic(dbprocess* process) {
    // The offsets are read before the call, so process must not be null.
    return DataIsPicBssIsPid(process, process->text_offset, process->data_offset);
}

int dbreq_download_services::debug_switch(DownloadSwitch which) {
    // Any value other than align_4k asks for SW_LOAD_GNU.
    return DebugSwitchOn(which == DownloadSwitch::align_4k ? SW_ALIGN_4K : SW_LOAD_GNU) ? 1 : 0;
}

bool dbreq_download_services::load_progbits() { return g_server_settings.load_progbits; }

int dbreq_download_services::write_block(uint32_t pid, char space, uint64_t address, uint64_t count, uint32_t,
                                          const void* data) {
    // The file's bytes are already in the target's order: element size 0
    // writes them as they are and never touches the buffer.
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    // A count of 0x90000000 goes out as 0x40000000, 0x40000000 and 0x10000000. A count of 0 sends
    // no request and answers 1.
    while (count > 0) {
        const uint64_t piece = std::min(count, kMaxPiece);
        if (WriteBlock(TCS_ID::fromPid(pid), space, address, static_cast<uint32_t>(piece), 0, bytes) !=
            dbreq_result::success)
            return 0;
        address += piece;
        bytes += piece;
        count -= piece;
    }
    return 1;
}

int dbreq_download_services::read_block(uint32_t pid, char space, uint64_t address, uint64_t count, void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Cut up as in write_block. The buffer must hold count bytes, and after a failure it holds the
    // pieces read so far.
    while (count > 0) {
        const uint64_t piece = std::min(count, kMaxPiece);
        if (ReadBlock(TCS_ID::fromPid(pid), space, address, static_cast<uint32_t>(piece), 0, bytes, 0) !=
            dbreq_result::success)
            return 0;
        address += piece;
        bytes += piece;
        count -= piece;
    }
    return 1;
}

int dbreq_download_services::fill_memory_range(uint32_t pid, char space, uint64_t start, uint64_t end,
                                               uint8_t byte) {
    return FillMemoryRange(pid, space, start, end, byte) == dbreq_result::success;
}

int dbreq_download_services::write_memory(uint32_t pid, char space, uint64_t address, uint64_t value,
                                          uint32_t width) {
    // More than 8 bytes would overrun the array below and shift by more than the value's 64 bits.
    if (width == 0 || width > 8) return 0;
    dbprocess* process = FindProcessByPid(pid);
    // A pid without a process counts as little endian.
    const bool big = process && ProcessIsBigEndian(process);
    uint8_t bytes[8] = {};
    for (uint32_t i = 0; i < width; ++i) {
        // The value 0x1234 with width 2 gives the bytes 12 34 on a big-endian target (shifts 8, 0)
        // and 34 12 on a little-endian one (shifts 0, 8). Bits above the width are dropped.
        const uint32_t shift = big ? 8 * (width - 1 - i) : 8 * i;
        bytes[i] = static_cast<uint8_t>(value >> shift);
    }
    return WriteBlock(TCS_ID::fromPid(pid), space, address, width, 0, bytes) == dbreq_result::success;
}

int dbreq_download_services::write_register(uint32_t pid, int32_t number, uint32_t value) {
    // The cast below keeps 16 bits: without this check 0x10005 would write register 5.
    if (number < 0 || number > 0xffff) return 0;
    return WriteRegister(pid, static_cast<uint16_t>(number), value) == dbreq_result::success;
}

void dbreq_download_services::add_profile_range(dbprocess* process, uint64_t start, uint64_t size, bool is64) {
    // Without a process the range is silently left out, and the load goes on.
    if (process) DBP_AddCodeRange(process->pid, process->profile, start, size, is64);
}
