// Program arguments and the ".bootargs" block.
#include "dbserv/download/program_args.h"

#include <cstring>
#include <vector>

namespace {

// Lays out argc, argv and envp in target memory and then sets the stack pointer.
// PlaceProgramArguments sizes the whole area first, picks its place, and fills it through the
// WriteTarget functions, which deal with pointer size, byte order and address units. For a
// ".bootargs" block the order is fixed: zero the section, write vectors and strings, write the
// header, and checksum last, since the checksum covers all the rest. Sizes passed to the block
// services are in bytes while addresses advance in target units, so the two must not be mixed.
constexpr uint32_t kCpuFamily10 = 10;
constexpr uint32_t kCpuFamily48 = 48;
// The section is zeroed and read back for its checksum this many bytes at
// a time: its size comes from the program file.
constexpr uint64_t kBootArgsChunk = 4096;

uint64_t unit_of(const dbprocess* process) {
    return ProcessUnitSize(process);
}

// The 64-bit test comes first, so the CPU family matters only for other processes.
uint64_t pointer_bytes(dbprocess* process) {
    DownloadServices& services = download_services();
    if (services.is_64bit_process(process)) return 8;
    if (GetCpuMajorType(process) == kCpuFamily48) return 2;
    return 4;
}

// Bytes to units, never less than one unit.
uint64_t units(const dbprocess* process, uint64_t bytes) {
    // A 2-byte pointer on a target with 4-byte units gives 2 / 4 = 0, which is raised to 1 so that
    // consecutive items never share an address.
    uint64_t n = bytes / unit_of(process);
    return n != 0 ? n : 1;
}

uint64_t round_up(uint64_t value, uint64_t alignment) {
    // 45 with alignment 16 gives 60 / 16 * 16 = 48, and 48 stays 48. The alignment must not be 0.
    return (value + alignment - 1) / alignment * alignment;
}

int write_value(dbprocess* process, char space, uint64_t address, uint64_t value,
                uint32_t width) {
    return download_services().write_memory(process->pid, space, address, value, width);
}

bool set_stack_pointer(dbprocess* process, uint64_t stack) {
    // The process's own setter takes precedence. The register fallback passes only the low 32
    // bits, so wider stack addresses depend on set_sp.
    if (process->set_sp != nullptr) return process->set_sp(process, stack) != 0;
    return download_services().write_register(process->pid, process->sp_reg,
                                              static_cast<uint32_t>(stack)) != 0;
}

// Zeroes the whole ".bootargs" section. Its size comes from the program
// file, so a request from the front end to stop is honoured between pieces.
bool zero_section(dbprocess* process, uint64_t address, uint64_t size) {
    std::vector<uint8_t> zeros(kBootArgsChunk);
    while (size > 0) {
        uint64_t n = size < kBootArgsChunk ? size : kBootArgsChunk;
        if (download_services().write_block(process->pid, DOWNLOAD_SPACE_DATA, address, n, 1,
                                            zeros.data()) == 0) {
            return false;
        }
        address += units(process, n);
        size -= n;
        if (size > 0 && download_services().poll_abort()) return false;
    }
    return true;
}

// Reads the section back and writes the checksum of everything after its
// first word at its start.
bool write_checksum(dbprocess* process, uint64_t address, uint64_t size) {
    // Reads back what the target holds instead of summing local data, so all other writes to the
    // section must be done before this call.
    std::vector<uint8_t> chunk(kBootArgsChunk);
    uint32_t crc = BOOTARGS_CRC_INIT;
    // Header offsets count address units but the buffer counts bytes: with 2-byte units the first
    // 4 units are 8 bytes.
    uint64_t skip = 4 * unit_of(process);  // the checksum field itself
    uint64_t at = address;
    for (uint64_t left = size; left > 0;) {
        uint64_t n = left < kBootArgsChunk ? left : kBootArgsChunk;
        if (download_services().read_block(process->pid, DOWNLOAD_SPACE_DATA, at, n,
                                           chunk.data()) == 0) {
            return false;
        }
        // With 1-byte units the first chunk starts at byte 4 and skip drops to 0, so later chunks
        // are summed whole. A piece shorter than skip adds nothing to the checksum.
        uint64_t from = skip < n ? skip : n;
        crc = BootArgsChecksum(chunk.data() + from, n - from, crc);
        skip -= from;
        at += units(process, n);
        left -= n;
        if (left > 0 && download_services().poll_abort()) return false;
    }
    return WriteTarget32(process, DOWNLOAD_SPACE_DATA, address, crc) != 0;
}

// The header values that vary from run to run; argv and envp are target addresses, not host
// pointers.
struct BootArgsHeader {
    uint32_t flags;
    uint64_t argc;
    uint64_t argv;
    uint64_t envc;
    uint64_t envp;
};

// Leaves the word at base + 0 to write_checksum. The last field starts at 80 and takes 8, which
// ends the header at BOOTARGS_HEADER_SIZE, 88. The first failed write stops the rest.
bool write_header(dbprocess* process, uint64_t base, const BootArgsHeader& h) {
    const char s = DOWNLOAD_SPACE_DATA;
    return WriteTarget32(process, s, base + 4, BOOTARGS_MAGIC) &&
           WriteTarget32(process, s, base + 8, BOOTARGS_VERSION) &&
           WriteTarget32(process, s, base + 12, h.flags) &&
           WriteTarget64(process, s, base + 16, 0) && WriteTarget64(process, s, base + 24, 0) &&
           WriteTarget64(process, s, base + 32, h.argc) &&
           WriteTarget64(process, s, base + 40, h.argv) &&
           WriteTarget64(process, s, base + 48, h.envc) &&
           WriteTarget64(process, s, base + 56, h.envp) &&
           WriteTarget64(process, s, base + 64, 0) && WriteTarget64(process, s, base + 72, 0) &&
           WriteTarget64(process, s, base + 80, 0);
}

// A null array counts as empty, so a caller may pass no environment at all.
int count_strings(const char* const* texts) {
    int n = 0;
    while (texts != nullptr && texts[n] != nullptr) ++n;
    return n;
}

}  // namespace

uint64_t TargetPointerUnits(dbprocess* process) {
    return units(process, pointer_bytes(process));
}

// The running value is the only state, so summing a buffer in pieces gives the same result as one
// call, and a size of 0 returns crc unchanged.
uint32_t BootArgsChecksum(const uint8_t* buffer, size_t size, uint32_t crc) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(buffer[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

int WriteTarget16(dbprocess* process, char space, uint64_t address, uint64_t value) {
    return write_value(process, space, address, value & 0xffff, 2);
}

int WriteTarget32(dbprocess* process, char space, uint64_t address, uint64_t value) {
    return write_value(process, space, address, value & 0xffffffff, 4);
}

int WriteTarget64(dbprocess* process, char space, uint64_t address, uint64_t value) {
    uint64_t low = value & 0xffffffff;
    uint64_t high = value >> 32;
    DownloadServices& services = download_services();
    // A 32-bit process of this family gets its addresses sign-extended: 0x80001000 is stored as
    // 0xffffffff80001000, whatever the upper half of value was.
    if (!services.is_64bit_process(process) && GetCpuMajorType(process) == kCpuFamily10 &&
        (low & 0x80000000u) != 0) {
        high = 0xffffffff;
    }
    uint64_t second = address + units(process, 4);
    bool big = ProcessIsBigEndian(process);
    // On a big-endian target 0x1122334455667788 puts 0x11223344 at address and 0x55667788 after
    // it. If the second write fails, the first has already reached the target.
    return WriteTarget32(process, space, address, big ? high : low) &&
           WriteTarget32(process, space, second, big ? low : high);
}

int WriteTargetPointer(dbprocess* process, char space, uint64_t address, uint64_t value) {
    switch (pointer_bytes(process)) {
        case 8:
            return WriteTarget64(process, space, address, value);
        case 2:
            return WriteTarget16(process, space, address, value);
        default:
            return WriteTarget32(process, space, address, value);
    }
}

int WriteTargetString(dbprocess* process, char space, uint64_t address, const char* text) {
    uint64_t unit = unit_of(process);
    size_t length = std::strlen(text) + 1;
    std::vector<uint8_t> bytes(length * unit, 0);
    // Each character fills one unit, in its least significant byte. With 2-byte units "Hi" becomes
    // 48 00 69 00 00 00 on a little-endian target and 00 48 00 69 00 00 on a big-endian one.
    size_t within = ProcessIsBigEndian(process) ? unit - 1 : 0;
    for (size_t i = 0; i < length; ++i) bytes[i * unit + within] = static_cast<uint8_t>(text[i]);
    return download_services().write_block(process->pid, space, address, bytes.size(), 1,
                                           bytes.data());
}

int WriteArgumentVector(dbprocess* process, uint64_t vector, uint64_t* strings, int count,
                        const char* const* texts) {
    uint64_t p = TargetPointerUnits(process);
    for (int i = 0; i < count; ++i) {
        // The pointer is taken before *strings moves on. The cursor then advances by the length
        // plus the NUL, one unit per character, matching what WriteTargetString lays down.
        if (!WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, vector + i * p, *strings) ||
            !WriteTargetString(process, DOWNLOAD_SPACE_DATA, *strings, texts[i])) {
            return 0;
        }
        *strings += std::strlen(texts[i]) + 1;
    }
    return WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, vector + count * p, 0);
}

int PlaceProgramArguments(dbprocess* process, int argc, const char* const* argv,
                  const char* const* envp, uint32_t flags, uint64_t stack_address) {
    DownloadServices& services = download_services();
    const uint64_t p = TargetPointerUnits(process);
    uint64_t stack = services.align_stack(process, stack_address);
    const uint64_t alignment = process->stack_align;
    const uint32_t convention = process->arg_passing;
    // Stops here before round_up and the remainder tests below would divide by an alignment of 0.
    if (process->stack_align == DBPROCESS_UNSET || alignment == 0 || convention == 0) {
        services.print_message("debug server: Internal Error -- InitRemoteCpu goofed.");
        return 0;
    }
    // Both conventions store words below the stack pointer by subtracting from it, which suits
    // only a stack that grows down.
    if ((convention == DBPROCESS_ARGS_STACK || convention == DBPROCESS_ARGS_ARGC) &&
        services.stack_grows_up(process)) {
        services.print_message("debug server: Internal Error -- unsupported args abi.");
        return 0;
    }
    // No arguments are written in this case. The mask needs a power-of-two alignment: 0x1237 with
    // alignment 8 becomes 0x1230.
    if (convention == DBPROCESS_ARGS_NONE) return set_stack_pointer(process, stack & ~(alignment - 1)) ? 1 : 0;

    // A negative count would turn into a huge unsigned number in the size computation.
    if (argc < 0) argc = 0;
    const int envc = count_strings(envp);
    uint64_t strings_size = 0;
    for (int i = 0; i < argc; ++i) strings_size += std::strlen(argv[i]) + 1;
    for (int i = 0; i < envc; ++i) strings_size += std::strlen(envp[i]) + 1;
    // For "a.out" and "x" with no environment, p = 4 and alignment 16: strings take 6 + 2 = 8, the
    // pointers with their two terminating nulls take 4 * 4 = 16, and 24 rounds up to 32.
    const uint64_t size =
        round_up(strings_size + (static_cast<uint64_t>(argc) + 1 + envc + 1) * p, alignment);

    const bool bootargs = process->bootargs_address != 0 && process->bootargs_size != 0;
    const uint64_t ba_address = process->bootargs_address;
    const uint64_t ba_size = process->bootargs_size;
    uint64_t area;
    if (bootargs) {
        if (ba_address % alignment != 0 || ba_size % alignment != 0) {
            services.print_message("debug server: .bootargs is misaligned\n");
            return 0;
        }
        // Unsigned addition wraps, so an end below the start means the section crosses the top of
        // the address space.
        if (ba_address + ba_size / unit_of(process) < ba_address) {
            services.print_message(
                "debug server: .bootargs runs past the end of the address space.");
            return 0;
        }
        // Must pass before the area is placed, because the area is measured back from the
        // section's end and could otherwise overlap the header.
        if (size + BOOTARGS_HEADER_SIZE > ba_size) {
            services.print_message("debug server: .bootargs is too small.");
            return 0;
        }
        // Clears the whole section, so it has to come before any vector, string or header is
        // written.
        if (!zero_section(process, ba_address, ba_size)) return 0;
        // With 1-byte units, a 256-byte section and an area of 32, the vectors start at offset
        // 224. The stack itself is left alone.
        area = ba_address + ba_size / unit_of(process) - size;
    } else if (services.stack_grows_up(process)) {
        // On an upward-growing stack the area starts at the old pointer, which then moves past it;
        // otherwise the pointer drops first and the area starts at its new position.
        area = stack;
        stack += size;
    } else {
        stack -= size;
        area = stack;
    }

    const uint64_t argv_at = area;
    // The area holds argv, a null, envp, a null, then all strings. From 0x1000 with argc 2, no
    // environment and p = 4, envp lies at 0x100c and the strings start at 0x1010.
    const uint64_t envp_at = area + (static_cast<uint64_t>(argc) + 1) * p;
    uint64_t strings = envp_at + (static_cast<uint64_t>(envc) + 1) * p;
    // Both calls share the strings cursor, so the environment's text continues where the argument
    // text ended.
    if (!WriteArgumentVector(process, argv_at, &strings, argc, argv) ||
        !WriteArgumentVector(process, envp_at, &strings, envc, envp)) {
        return 0;
    }
    if (bootargs) {
        BootArgsHeader header{flags, static_cast<uint64_t>(argc), argv_at,
                              static_cast<uint64_t>(envc), envp_at};
        if (!write_header(process, ba_address, header) ||
            !write_checksum(process, ba_address, ba_size)) {
            return 0;
        }
    }
    if (convention == DBPROCESS_ARGS_STACK) {
        // Room for three pointers is taken before aligning, so that argc sits exactly at the
        // resulting stack pointer, with argv and envp right above it.
        stack = services.align_stack(process, stack - 3 * p);
        if (!WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, stack, static_cast<uint64_t>(argc)) ||
            !WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, stack + p, argv_at) ||
            !WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, stack + 2 * p, envp_at)) {
            return 0;
        }
    } else if (convention == DBPROCESS_ARGS_ARGC) {
        stack = services.align_stack(process, stack - p);
        if (!WriteTargetPointer(process, DOWNLOAD_SPACE_DATA, stack, static_cast<uint64_t>(argc))) {
            return 0;
        }
    }
    // Runs before the stack pointer is set because it receives the address of stack and may change
    // it.
    if (process->set_arguments != nullptr &&
        process->set_arguments(process, argc, argv_at, envp_at, &stack) == 0) {
        return 0;
    }
    return set_stack_pointer(process, stack) ? 1 : 0;
}
