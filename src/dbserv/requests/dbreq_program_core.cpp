#include "dbserv/requests/dbreq_program_core.h"

#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/download/elf_reader.h"

namespace {

// The kinds of core whose programs are known here: the ELF machine each
// runs, and how the user names the core's architecture.
struct CoreKind {
    uint32_t family;
    uint16_t machine;
    const char* architecture;
};
constexpr CoreKind kCoreKinds[] = {
    {DBFAMILY_ARM, EM_ARM_MACHINE, "32-bit ARM"},
    {DBFAMILY_ARM64, EM_AARCH64_MACHINE, "AArch64"},
};

// How the user names a program by its ELF machine.
struct ProgramKind {
    uint16_t machine;
    const char* name;
};
constexpr ProgramKind kProgramKinds[] = {
    {3, "an x86 program"},           {8, "a MIPS program"},
    {20, "a PowerPC program"},       {21, "a 64-bit PowerPC program"},
    {EM_ARM_MACHINE, "a 32-bit ARM program"}, {62, "an x86-64 program"},
    {EM_AARCH64_MACHINE, "an AArch64 program"}, {243, "a RISC-V program"},
};

const CoreKind* kind_of(dbcpu* core) {
    for (const CoreKind& kind : kCoreKinds) {
        if (core->process && GetCpuMajorType(core->process) == kind.family) return &kind;
    }
    return nullptr;
}

std::string program_name(uint16_t machine) {
    for (const ProgramKind& kind : kProgramKinds) {
        if (kind.machine == machine) return kind.name;
    }
    return "a program for ELF machine " + std::to_string(machine);
}

// A core of an unknown kind is not refused anything.
bool runs(dbcpu* core, uint16_t machine) {
    const CoreKind* kind = kind_of(core);
    return !kind || kind->machine == machine;
}

// "core 2 (Cortex-A53, AArch64)": the core by its pid, as the front end
// lists it.
std::string core_text(dbcpu* core) {
    const CoreKind* kind = kind_of(core);
    std::string text = "core " + std::to_string(core->process->pid) + " (" +
                       (core->display_name ? core->display_name : "unnamed");
    return text + (kind ? std::string(", ") + kind->architecture : std::string()) + ")";
}

// The usable cores that can, or cannot, run the machine's programs.
std::string cores_text(uint16_t machine, bool can) {
    std::string text;
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (core->disabled || !core->process || runs(core, machine) != can) continue;
        text += (text.empty() ? "" : ", ") + core_text(core);
    }
    return text;
}

}  // namespace

dbcpu* CoreThatCanRunProgram(const char* file, uint32_t pid, dbcpu* chosen) {
    uint16_t machine = 0;
    if (!chosen || !kind_of(chosen) || !ReadProgramElfMachine(chosen->process, file, &machine) ||
        runs(chosen, machine)) {
        return chosen;
    }
    const std::string program = program_name(machine);
    if (pid != 0) {
        const std::string others = cores_text(machine, true);
        dbserv_print_message((program + " cannot run on " + core_text(chosen) +
                              (others.empty() ? "" : "; " + others + " can run it"))
                                 .c_str());
        return nullptr;
    }
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (!core->disabled && core->process && runs(core, machine)) return core;
    }
    dbserv_print_message((program + " cannot run on any core of the target: " + cores_text(machine, false)).c_str());
    return nullptr;
}
