// Program arguments: after a download, places argc, argv and envp in
// target memory (in the program's ".bootargs" block when it has one, else
// on the stack) and sets the initial stack pointer, following the CPU
// family's argument convention kept in the process record.
//
// Main thread only. Every write goes to the data space ('@'); addresses
// are in target address units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbserv/download/download_services.h"

// The ".bootargs" block header.
inline constexpr uint32_t BOOTARGS_MAGIC = 0x454C4442;
inline constexpr uint32_t BOOTARGS_VERSION = 1;
inline constexpr uint64_t BOOTARGS_HEADER_SIZE = 88;

// Places the arguments and sets the stack pointer by the convention that
// the per-family set-up (InitRemoteCpu, in the server core) wrote into the
// record; 1 on success, 0 on failure (after printing why, for the internal
// errors and the .bootargs checks). argv[0] is the program's name; envp is
// null-terminated.
int PlaceProgramArguments(dbprocess* process, int argc, const char* const* argv,
                          const char* const* envp, uint32_t flags, uint64_t stack_address);

// One value in the target's byte order; 1 on success.
int WriteTarget16(dbprocess* process, char space, uint64_t address, uint64_t value);
int WriteTarget32(dbprocess* process, char space, uint64_t address, uint64_t value);
// Two 32-bit words, the more significant first on big-endian targets.
int WriteTarget64(dbprocess* process, char space, uint64_t address, uint64_t value);
// A pointer of the process's pointer size.
int WriteTargetPointer(dbprocess* process, char space, uint64_t address, uint64_t value);
// A NUL-terminated string, one character per address unit.
int WriteTargetString(dbprocess* process, char space, uint64_t address, const char* text);
// Writes count pointers at vector (then a null pointer), each pointing at
// its string, the strings placed from *strings on; *strings ends past the
// last one. 1 on success.
int WriteArgumentVector(dbprocess* process, uint64_t vector, uint64_t* strings, int count,
                        const char* const* texts);

// The pointer size in address units.
uint64_t TargetPointerUnits(dbprocess* process);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value all ones, most
// significant bit first, no final inversion); crc continues an earlier
// call (start with BOOTARGS_CRC_INIT).
inline constexpr uint32_t BOOTARGS_CRC_INIT = 0xffffffff;
uint32_t BootArgsChecksum(const uint8_t* buffer, size_t size, uint32_t crc = BOOTARGS_CRC_INIT);
