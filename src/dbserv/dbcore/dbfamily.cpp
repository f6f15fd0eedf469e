/*
 * Supplies what depends on the CPU family when a program is set up: stack alignment, argument
 * passing, register numbers and the function that places argc, argv and envp. InitRemoteCpu copies
 * a family's table row into the process and then corrects the values that also depend on the minor
 * type, coprocessor type or byte order. The setters run later through process->set_arguments and
 * write target registers or memory by way of dbserv_requests, answering 1 or 0. The remaining
 * functions answer questions about the family, and several of them print an internal error and
 * fall back to a default for a number they do not list.
 */
#include "dbserv/dbcore/dbfamily.h"

#include <cstdio>
#include <initializer_list>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "protocols/DBServ1_custom.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

constexpr int16_t kKeep = -2;  // the register number stays as it is
// Unlike kKeep this is a real value: set_reg stores -1 in the process.
constexpr int16_t kNone = -1;
// Marks a stack alignment still to be settled; for family 4 Is64BitProcess replaces it with 8 or
// 4.
constexpr uint32_t kUnset = 0xffffffffu;

uint32_t family(const dbprocess* process) { return GetCpuMajorType(process); }

bool in(uint32_t value, std::initializer_list<uint32_t> list) {
    for (uint32_t v : list) {
        if (v == value) return true;
    }
    return false;
}

void internal_error(const char* what) {
    char text[96];
    std::snprintf(text, sizeof text, "Internal Error: %s() not defined for target", what);
    dbserv_print_message(text);
}

bool write_register(dbprocess* process, uint32_t number, uint32_t value) {
    return dbserv_requests().request_write_register(process->pid, number, value);
}

// Writes the registers in order; 0 at the first failure, else 1.
int32_t write_registers(dbprocess* process, std::initializer_list<std::pair<uint32_t, uint32_t>> writes) {
    for (const auto& [number, value] : writes) {
        if (!write_register(process, number, value)) return 0;
    }
    return 1;
}

uint32_t low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t high(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
// The upper word of a 32-bit address after sign extension: 0x80001000 gives 0xffffffff, 0x00401000
// gives 0.
uint32_t sign_word(uint64_t value) { return (value & 0x80000000u) ? 0xffffffffu : 0u; }

// The register numbers are template arguments so that each table row can name a plain function of
// the common setter type. Only the low 32 bits of argv and envp are passed, and the stack pointer
// is left alone.
template <uint32_t A, uint32_t B, uint32_t C>
int32_t three_registers(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    return write_registers(process, {{A, static_cast<uint32_t>(argc)}, {B, low(argv)}, {C, low(envp)}});
}

// No argument reaches the program here: the setter only makes room for one 4-byte word and writes
// it to the stack. *sp has already moved when the write is tried, so it stays lowered after a
// failure.
int32_t m68k_setter(dbprocess* process, int32_t, uint64_t, uint64_t, uint64_t* sp) {
    *sp -= 4;
    MVALUE zero{};
    zero.size = 4;
    return dbserv_requests().request_write_memory(process->pid, '@', *sp, zero) ? 1 : 0;
}

// Register 30 is cleared first, and the 64 bytes of stack are taken only if that worked.
int32_t sparc_setter(dbprocess* process, int32_t, uint64_t, uint64_t, uint64_t* sp) {
    if (!write_register(process, 30, 0)) return 0;
    *sp -= 64;
    return 1;
}

bool is_64bit_powerpc(const dbprocess* process) {
    uint32_t minor = GetCpuMinorType(process);
    return in(minor, {74, 121, 172, 173, 200, 224, 226, 246, 254}) || (minor >= 272 && minor <= 276);
}

// With wide numbering a register takes two numbers, one for each 32-bit half, so register 29
// becomes 58 and 59. InitRemoteCpu and targhas64bitregs both rely on this answer.
bool mips_wide_numbering(const dbprocess* process) {
    uint32_t minor = GetCpuMinorType(process);
    return minor == 41 || minor == 2 || (GetCpuCoprocType(process) & 1) != 0;
}

// With 32-bit registers the arguments go to 4, 5 and 6. Otherwise each is written as two halves:
// with byte_order 0 the low halves go to 8, 10 and 12 and the high halves to 9, 11 and 13; with
// another byte order the two numbers of each pair change places. A program that is not 64-bit gets
// its addresses sign-extended into the high halves.
int32_t mips_setter(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    if (!targhas64bitregs(process)) return three_registers<4, 5, 6>(process, argc, argv, envp, nullptr);
    const bool little = process->byte_order == 0;
    const uint32_t base = little ? 8 : 9;
    const uint32_t step_plus = little ? base + 1 : base - 1;  // base + step
    const bool wide = Is64BitProcess(process);
    return write_registers(process, {
                                        {base, static_cast<uint32_t>(argc)},
                                        {step_plus, argc < 0 ? 0xffffffffu : 0u},
                                        {base + 2, low(argv)},
                                        {step_plus + 2, wide ? high(argv) : sign_word(argv)},
                                        {base + 4, low(envp)},
                                        {step_plus + 4, wide ? high(envp) : sign_word(envp)},
                                    });
}

// With 64-bit registers the high halves have numbers of their own, 630 to 632, beside 3 to 5 for
// the low ones. The stack pointer is lowered by 8 only after all the writes succeeded.
int32_t powerpc_setter(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t* sp) {
    int32_t ok;
    if (!targhas64bitregs(process)) {
        ok = three_registers<3, 4, 5>(process, argc, argv, envp, nullptr);
    } else {
        ok = write_registers(process, {{3, static_cast<uint32_t>(argc)},
                                       {630, 0},
                                       {4, low(argv)},
                                       {631, high(argv)},
                                       {5, low(envp)},
                                       {632, high(envp)}});
    }
    if (ok) *sp -= 8;
    return ok;
}

// Each argument takes an even and an odd register, and the odd one is set to 0.
int32_t firepath_setter(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    return write_registers(process,
                           {{0, static_cast<uint32_t>(argc)}, {1, 0}, {2, low(argv)}, {3, 0}, {4, low(envp)}, {5, 0}});
}

// For minor types 1 and 4 register numbers are doubled, so 28, 12 and 13 become 56, 24 and 26.
uint32_t firefly_factor(const dbprocess* process) {
    uint32_t minor = GetCpuMinorType(process);
    return minor == 1 || minor == 4 ? 2 : 1;
}

int32_t firefly_setter(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    const uint32_t d = firefly_factor(process);
    return write_registers(process, {{28 * d, static_cast<uint32_t>(argc)}, {12 * d, low(argv)}, {13 * d, low(envp)}});
}

// Minor type 1 uses doubled numbers with a high half beside each low one: registers 10, 11 and 12
// become the pairs 20/21, 22/23 and 24/25.
int32_t riscv_setter(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    if (GetCpuMinorType(process) != 1) return three_registers<10, 11, 12>(process, argc, argv, envp, nullptr);
    return write_registers(process, {{20, static_cast<uint32_t>(argc)},
                                     {21, 0},
                                     {22, low(argv)},
                                     {23, high(argv)},
                                     {24, low(envp)},
                                     {25, high(envp)}});
}

// One family's values; kKeep leaves a register number as it is.
struct family_row {
    uint32_t family;
    uint32_t stack_align;  // kUnset: left as it is
    uint32_t arg_passing;
    dbprocess_arguments_fn setter;
    int16_t pc_reg, sp_reg, pic_reg, pid_reg;
};

// A family may appear only once, because find_row takes the first match. A null setter means that
// the family has no way to pass arguments. The rows with a remark are starting values that
// InitRemoteCpu corrects for some or all minor types.
const family_row kFamilies[] = {
    {3, 4, 1, m68k_setter, 17, 15, kNone, 13},
    {4, kUnset, 1, nullptr, 36, 48, kNone, kNone},
    {6, 8, 2, sparc_setter, kKeep, kKeep, kKeep, kKeep},
    {8, 8, 3, three_registers<6, 7, 8>, 32, 3, kKeep, 4},
    {10, 16, 3, mips_setter, kKeep, kKeep, kKeep, kKeep},  // numbers below
    {14, 4, 3, three_registers<6, 7, 8>, 32, 3, kKeep, 4},
    {16, 8, 3, powerpc_setter, 96, 1, kNone, 13},  // alignment below
    {17, 4, 3, three_registers<4, 5, 6>, 22, 15, kNone, 17},
    {21, 4, 3, three_registers<4, 5, 6>, kKeep, kKeep, kKeep, kKeep},
    {24, 32, 3, ArmSetArguments, 15, 13, 15, 9},
    {25, 8, 3, three_registers<4, 20, 21>, 34, 26, kKeep, 16},
    {32, 4, 3, three_registers<4, 20, 21>, kKeep, kKeep, kKeep, kKeep},
    {33, 8, 3, firepath_setter, kKeep, kKeep, kKeep, kKeep},
    {36, 4, 3, three_registers<0, 1, 2>, 16, 14, kNone, 11},
    {37, 4, 3, three_registers<1, 2, 3>, 16, 15, kKeep, kKeep},
    {38, 4, 3, nullptr, kKeep, kKeep, kKeep, 13},
    {39, 4, 3, nullptr, 70, 28, kKeep, kKeep},
    {41, 4, 3, nullptr, 64, 47, kKeep, kKeep},
    {46, 8, 3, firefly_setter, 33, 0, kKeep, 3},  // doubled below
    {47, 4, 3, nullptr, 18, kKeep, kKeep, kKeep},
    {48, 2, 3, nullptr, 25, 15, kKeep, kKeep},
    {49, 4, 3, nullptr, 13, 15, kKeep, kKeep},
    {50, 32, 3, Arm64SetArguments, 192, 62, kKeep, kKeep},
    {52, 16, 3, riscv_setter, 33, 2, kKeep, 3},  // doubled below
};

const family_row* find_row(uint32_t fam) {
    for (const family_row& r : kFamilies) {
        if (r.family == fam) return &r;
    }
    return nullptr;
}

void set_reg(int16_t& field, int16_t value) {
    if (value != kKeep) field = value;
}

}  // namespace

// Register 11 is cleared along with the three arguments.
int32_t ArmSetArguments(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    return write_registers(process, {{0, static_cast<uint32_t>(argc)}, {1, low(argv)}, {2, low(envp)}, {11, 0}});
}

int32_t Arm64SetArguments(dbprocess* process, int32_t argc, uint64_t argv, uint64_t envp, uint64_t*) {
    return write_registers(process, {{0, static_cast<uint32_t>(argc)},
                                     {1, 0},
                                     {2, low(argv)},
                                     {3, high(argv)},
                                     {4, low(envp)},
                                     {5, high(envp)}});
}

// Null for a null process, an unknown family or a row without a setter, so the result must be
// tested before it is called.
dbprocess_arguments_fn FamilyArgumentSetter(const dbprocess* process) {
    const family_row* row = process ? find_row(family(process)) : nullptr;
    return row ? row->setter : nullptr;
}

// A family without a row gets an alignment of 64 and no argument passing, and the function returns
// early: its register numbers and status channel stay as they were.
void InitRemoteCpu(dbprocess* process) {
    if (!process) return;
    process->set_arguments = nullptr;
    process->stack_align = kUnset;
    process->arg_passing = 0;
    const uint32_t fam = family(process);
    const family_row* row = find_row(fam);
    if (!row) {
        internal_error("InitRemoteCpu");
        process->stack_align = 64;
        process->arg_passing = DBARGS_NONE;
        return;
    }
    process->stack_align = row->stack_align;
    process->arg_passing = row->arg_passing;
    process->set_arguments = row->setter;
    set_reg(process->pc_reg, row->pc_reg);
    set_reg(process->sp_reg, row->sp_reg);
    set_reg(process->pic_reg, row->pic_reg);
    set_reg(process->pid_reg, row->pid_reg);
    const uint32_t minor = GetCpuMinorType(process);
    if (fam == 10) {
        // The index is 0 for plain numbering, 1 for wide numbering with byte_order 0 and 2 for
        // wide numbering otherwise. The stack pointer is thus 29, 58 or 59, which fits the halves
        // that mips_setter writes.
        const int16_t pick = !mips_wide_numbering(process) ? 0 : (process->byte_order == 0 ? 1 : 2);
        static const int16_t pc[] = {96, 192, 193}, sp[] = {29, 58, 59}, pic[] = {23, 46, 47}, pid[] = {28, 56, 57};
        process->pc_reg = pc[pick];
        process->sp_reg = sp[pick];
        process->pic_reg = pic[pick];
        process->pid_reg = pid[pick];
    } else if (fam == 16 && in(minor, {18, 27, 28, 34})) {
        process->stack_align = 16;
    } else if ((fam == 46 && (minor == 1 || minor == 4)) || (fam == 52 && minor == 1)) {
        if (fam == 46) process->stack_align = 16;
        // These are the table's numbers doubled: pc 33 becomes 66, pid 3 becomes 6, and sp becomes
        // 4 from 2 for family 52 but stays 0 for family 46.
        process->pc_reg = 66;
        process->sp_reg = fam == 46 ? 0 : 4;
        process->pid_reg = 6;
    }
    // The process takes over the text; a pid of 0x2a gives "STATUS__PID 0x0000002a__Task". If the
    // allocation fails, a null pointer is handed over instead.
    char* channel = static_cast<char*>(gen_calloc_hook(1, 128));
    if (channel) std::snprintf(channel, 128, "STATUS__PID 0x%08x__Task", process->pid);
    gen_replace_owned(&process->status_channel, channel);
}

bool StackGrowsUp(dbprocess* process) {
    const uint32_t fam = family(process);
    if (in(fam, {37, 39, 41, 48})) return true;
    if (in(fam, {3, 4, 6, 8, 10, 14, 16, 17, 21, 24, 25, 32, 33, 36, 38, 46, 47, 49, 50, 52})) return false;
    internal_error("StackGrowsUp");
    return false;
}

// Rounds in the direction in which the stack grows: with an alignment of 8, 0x1005 becomes 0x1000
// on a stack that grows down and 0x1008 on one that grows up. The alignment must be a power of two
// and no longer kUnset, so for family 4 Is64BitProcess has to run first.
uint64_t AlignStack(dbprocess* process, uint64_t address) {
    const uint64_t mask = static_cast<uint64_t>(static_cast<uint32_t>(process->stack_align) - 1u);
    if (StackGrowsUp(process)) return (address + mask) & ~mask;
    return address & ~mask;
}

// This is more than a query: for family 4 the first call also settles stack_align from the
// program's bits, and later calls leave it alone.
bool Is64BitProcess(dbprocess* process) {
    const bool bits64 = process->program_bits == 64;
    switch (family(process)) {
        case 4:
            if (process->stack_align == kUnset) process->stack_align = bits64 ? 8 : 4;
            return bits64;
        case 52:
            return bits64;
        case 10:
            return bits64 && targhas64bitregs(process);
        case 16:
            return is_64bit_powerpc(process) && bits64;
        case 46:
            return GetCpuMinorType(process) == 1 && bits64;
        case 50:
            return true;
        default:
            return false;
    }
}

// Asks about the registers, not the program: family 10 can answer true here while Is64BitProcess
// says false for a 32-bit program. Family 16 needs both a 64-bit minor type and a 64-bit program.
bool targhas64bitregs(dbprocess* process) {
    const uint32_t fam = family(process);
    if (in(fam, {3, 6, 8, 14, 17, 21, 24, 25, 32, 33, 36, 38, 46, 47, 48, 49})) return false;
    switch (fam) {
        case 4:
        case 52:
            return process->program_bits == 64;
        case 10:
            return mips_wide_numbering(process);
        case 16:
            return is_64bit_powerpc(process) && process->program_bits == 64;
        case 50:
            return true;
        default:
            internal_error("targhas64bitregs");
            return false;
    }
}

bool IsCpuFamily48(dbprocess* process) { return family(process) == DBFAMILY_PIC30; }

// A family in none of the lists gives 0 after the message, so a caller must not divide by the
// result unchecked.
uint32_t BytesPerBucket(dbprocess* process) {
    const uint32_t fam = family(process);
    if (in(fam, {3, 8, 10, 14, 16, 17, 21, 24, 25, 32, 36, 38, 39, 41, 48, 52})) return 2;
    if (in(fam, {4, 46})) return 1;
    if (in(fam, {6, 33})) return 8;
    if (in(fam, {37, 47, 50})) return 4;
    internal_error("BytesPerBucket");
    return 0;
}

// Only family 3 looks at the two values, and answers true when they differ.
bool DataIsPicBssIsPid(dbprocess* process, uint64_t first, uint64_t second) {
    const uint32_t fam = family(process);
    if (fam == 3) return first != second;
    if (in(fam, {4, 6, 8, 10, 16, 17, 21, 24, 25, 32, 33, 36, 37, 38, 39, 41, 46, 47, 48, 49, 52})) return false;
    internal_error("DataIsPicBssIsPid");
    return false;
}

// Both translations return the address unchanged and ignore their first argument.
uint32_t TranslateMemAccess(void*, uint32_t address) { return address; }
uint64_t TranslateMemAddress(void*, uint64_t address) { return address; }
