// What the random sessions put on each core: the target programs it may
// load (by the core's kind and by which of its kind it is, so that the
// programs of all cores lie apart in the shared RAM), the scratch block
// of RAM that only the session writes, and the symbols it sets
// breakpoints at. Test thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "random_session.h"

namespace random_session {

inline const std::string kR5 = "ARM_Cortex-R5";
inline const std::string kA53 = "ARM_Cortex-A53";

enum class ProgramKind {
    Demo,   // greets on the console, exits
    Work,   // calls work(n) main's first argument times (0: for good), exits
    Lines,  // writes main's first argument lines to the console, exits with 40 + its second
};

struct Program {
    std::string file;  // in the build's target directory
    ProgramKind kind;
};

// The programs a core may load: the first core of its kind has the demo,
// the work loop and the console lines, the second its own work loop and
// console lines, elsewhere in RAM. From the third generation on, the first
// core of its kind also has console lines with a long stretch of work
// after each line (a front end that answers a line's call meets the core
// running).
inline std::vector<Program> core_programs(const Plan& plan, uint32_t pid) {
    const std::string& name = plan.cores[pid - 1];
    const std::string arch = name == kA53 ? "a53" : "r5";
    bool second = false;
    for (uint32_t p = 1; p < pid; ++p) second = second || plan.cores[p - 1] == name;
    if (second) return {{"work2_" + arch + ".elf", ProgramKind::Work}, {"lines2_" + arch + ".elf", ProgramKind::Lines}};
    std::vector<Program> programs{{"demo_" + arch + ".elf", ProgramKind::Demo},
                                  {"work_" + arch + ".elf", ProgramKind::Work},
                                  {"lines_" + arch + ".elf", ProgramKind::Lines}};
    if (plan.combination.generation >= 3) programs.push_back({"slowlines_" + arch + ".elf", ProgramKind::Lines});
    return programs;
}

// A block of RAM that no program uses, one per core.
constexpr uint64_t kScratchBytes = 64;
inline uint64_t scratch_address(uint32_t pid) { return 0x3800000 + 0x100 * pid; }
// Where in the core's slot it is parked (past the block the session writes).
constexpr uint64_t kParkOffset = 0x80;

// Registers r1..rN (x1..xN on an A53) are written and written back.
constexpr uint64_t kScratchRegisters = 12;

inline const std::vector<std::string> kBreakpointSymbols{"main", "work", "__dosyscall"};

}  // namespace random_session
