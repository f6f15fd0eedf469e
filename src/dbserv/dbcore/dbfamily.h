// What the application binary interface of each CPU family decides: the
// register numbers of pc, stack pointer and base registers, how main()
// gets its arguments, stack alignment and direction, 64-bit registers and
// addresses, and the bucket width of PC-sampling profiles.
//
// InitRemoteCpu writes a family's values into a core's process record at
// core initialisation; the predicates answer from the process's CPU family.
// A family a predicate does not know prints that predicate's internal-error
// text as a user message and answers the safe default. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/process/dbprocess_record.h"

// CPU families (major types) named in the server.
enum : uint32_t {
    DBFAMILY_M68K = 3,
    DBFAMILY_X86 = 4,
    DBFAMILY_SPARC = 6,
    DBFAMILY_MIPS = 10,
    DBFAMILY_POWERPC = 16,
    DBFAMILY_ARM = 24,
    DBFAMILY_PIC30 = 48,
    DBFAMILY_ARM64 = 50,
    DBFAMILY_RISCV = 52,
};

// How main() receives its arguments (dbprocess::arg_passing).
enum : uint32_t {
    DBARGS_STACK_ARGC_ARGV_ENVP = 1,
    DBARGS_STACK_ARGC = 2,
    DBARGS_REGISTERS = 3,
    DBARGS_NONE = 4,
};

void InitRemoteCpu(dbprocess* process);
bool StackGrowsUp(dbprocess* process);
uint64_t AlignStack(dbprocess* process, uint64_t address);
// The program runs with 64-bit addresses (x86 fills stack_align on the
// first call).
bool Is64BitProcess(dbprocess* process);
bool targhas64bitregs(dbprocess* process);
bool IsCpuFamily48(dbprocess* process);
// 1, 2, 4 or 8; 0 for an unknown family.
uint32_t BytesPerBucket(dbprocess* process);
bool DataIsPicBssIsPid(dbprocess* process, uint64_t first, uint64_t second);
// The address as given.
uint32_t TranslateMemAccess(void* loader_value, uint32_t address);
uint64_t TranslateMemAddress(void* loader_value, uint64_t address);

// The argument setter InitRemoteCpu installs for the process's family;
// null for a family that has none or is unknown (no message).
dbprocess_arguments_fn FamilyArgumentSetter(const dbprocess* process);

// The argument setters of the families that pass arguments in registers;
// 1 success, 0 at the first failed register write.
int32_t ArmSetArguments(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t* sp);
int32_t Arm64SetArguments(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t* sp);
