/*
 * Exercises the processor tables: lookups by number, name and core, the reading of processor
 * files, name lists, fallback chains, id packing and the parser for single definition lines. The
 * fixture points the process-wide tables at a temporary directory, and a test puts its files there
 * before the first lookup that can miss, because a miss among the built-in rows is what makes the
 * files be read. Most tests then run a table of cases, whose stored source line names the failing
 * row. Definitions that contradict each other end the program, so those lookups run in a child
 * process.
 */
#include "shared/cpumapping/cpumap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class CpuMap : public ::testing::Test {
protected:
    // The tables outlive a test, so rows read from an earlier test's files are dropped before the
    // new directory is set.
    void SetUp() override {
        cpumap_reset();
        cpumap_set_directory(root_.path().c_str());
    }
    // Runs before root_ is destroyed, so the tables do not keep pointing at a directory that is
    // about to be removed.
    void TearDown() override {
        cpumap_reset();
        cpumap_set_directory(nullptr);
    }
    // A processor file of the architecture (name below its cpumapping
    // directory).
    void put(const char* arch, const std::string& name, const std::string& content) const {
        // The name may hold a subdirectory, as in "CVS/cpus_cvs.txt", which is why the parent of
        // the whole path is created and not just the cpumapping directory.
        const std::string relative = std::string(arch) + "/cpumapping/" + name;
        fs::create_directories(fs::path(root_.at(relative)).parent_path());
        root_.write(relative, content);
    }

    TempDir root_;
};

// The text for null has to equal what view_string gives for null, since rows that expect nullptr
// compare the two.
std::string name_of(const CpuRecord* r) { return r ? r->shortname : "<NULL>"; }

// Takes ownership of a null-terminated array. The names are copied first, then the array alone is
// freed and not the strings it points to. A null array and an empty one both give an empty vector.
std::vector<std::string> names_of(const char** array) {
    std::vector<std::string> names;
    if (!array) return names;
    for (const char** p = array; *p; ++p) names.emplace_back(*p);
    gen_free_hook(array);
    return names;
}

// The arm64 lookups here must all hit built-in rows: a single miss would read the bad file and end
// the test program.
TEST_F(CpuMap, BuiltInRowsAreFoundWithoutReadingTheFiles) {
    // Reading this file would end the program: it conflicts with a row.
    put("arm64", "cpus_bad.txt", "CPUCORE(64, cortexa53, \"Something else\", 64, 1)\n");
    struct Case {
        int line;
        const CpuRecord* got;
        const char* expected;
    };
    // The lookups run while this array is being filled, before the loop starts, so a lookup that
    // ends the program does so without a row trace. Names match in either case: "CORTEXA53" finds
    // cortexa53.
    const Case cases[] = {
        {__LINE__, cpumap_by_proc(CPU_ARCH_ARM64, 64), "cortexa53"},
        {__LINE__, cpumap_by_name(CPU_ARCH_ARM64, "CORTEXA53"), "cortexa53"},
        {__LINE__, cpumap_by_core(CPU_ARCH_ARM64, 67), "cortexa73"},
        {__LINE__, cpumap_by_name(CPU_ARCH_ARM, "cortexr5"), "cortexr5"},
        {__LINE__, cpumap_by_proc(CPU_ARCH_ARM, 2), "arm7tm"},
        {__LINE__, cpumap_by_proc(CPU_ARCH_PPC, 180), "core_ppc405"},
        {__LINE__, cpumap_by_proc(CPU_ARCH_COLDFIRE, 0), "68000"},
        {__LINE__, cpumap_by_name(CPU_ARCH_86, "pentium"), "Pentium"},
        {__LINE__, cpumap_by_proc(CPU_ARCH_RISCV, 1), "rv64"},
        {__LINE__, cpumap_lookup(CPU_ARCH_ARM, -1, 0, nullptr), nullptr},
        {__LINE__, cpumap_lookup(CPU_ARCH_ARM, -5, 0, nullptr), nullptr},
        {__LINE__, cpumap_by_core(CPU_ARCH_ARM, -1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(name_of(c.got), view_string(c.expected));
    }
    EXPECT_EQ(view_string(cpumap_longname(CPU_ARCH_ARM, 44)), "Cortex-R5");
    EXPECT_EQ(cpumap_by_proc(CPU_ARCH_ARM64, 64)->core_num, 64);
    // Fallbacks form a chain that ends with -1: on arm64, processor 64 falls back to 1, and 1 has
    // nothing below it.
    EXPECT_EQ(cpumap_fallback_proc(CPU_ARCH_ARM64, 64), 1);
    EXPECT_EQ(cpumap_fallback_proc(CPU_ARCH_ARM64, 1), -1);
    EXPECT_EQ(cpumap_fallback_proc(CPU_ARCH_86, 2), 1);
    EXPECT_EQ(cpumap_builtin_core_of(CPU_ARCH_ARM, 45), 27);
    EXPECT_EQ(cpumap_builtin_core_of(CPU_ARCH_COLDFIRE, 0), 0);
    EXPECT_EQ(cpumap_core_proc_in_list(CPU_ARCH_ARM, "cortexr5f, cortexr5"), 44);
    EXPECT_EQ(cpumap_core_proc_in_list(CPU_ARCH_ARM, nullptr), -1);
}

// The files define two cores' worth of mappings: soc_a (900) sits on built-in core 64, while soc_b
// (903) sits on the new core 70 of my_core (0x385, which is 901), and that core falls back to core
// 64. The line with broken-name is no definition and is skipped without ending the program.
TEST_F(CpuMap, ProcessorFilesAddRowsWhenALookupMisses) {
    put("arm64", "cpus_extra.txt",
        "# processors of the board\n"
        "CPUENUM(900, soc_a, \"SoC \\\"A\\\"\", 64)   // the first\n"
        "CPUCORE ( 0x385 , my_core , \"My core\" , 70 , 64 )\n"
        "CPUENUM(903, soc_b, \"SoC B\", 70)\n"
        "\n"
        "CPUENUM(904, broken-name, \"x\", 64)\n");
    // The same definition again in another file is accepted.
    put("arm64", "cpus_again.txt", "CPUENUM(900, soc_a, \"SoC \\\"A\\\"\", 64)\n");
    // Not processor files: wrong names, a directory, a version-control one.
    put("arm64", "cpus_x.txt.bak", "CPUENUM(950, bak, \"bak\", 64)\n");
    put("arm64", "other.txt", "CPUENUM(951, other, \"other\", 64)\n");
    put("arm64", "CVS/cpus_cvs.txt", "CPUENUM(952, cvs, \"cvs\", 64)\n");
    fs::create_directories(root_.at("arm64/cpumapping/cpus_dir.txt"));

    // This name is not built in, so the lookup reads the files; the checks below rely on the rows
    // it adds.
    const CpuRecord* soc = cpumap_by_name(CPU_ARCH_ARM64, "SOC_A");
    ASSERT_NE(soc, nullptr);
    EXPECT_EQ(soc->proc_num, 900);
    EXPECT_EQ(std::string(soc->longname), "SoC \"A\"");
    EXPECT_EQ(soc->builtin, 0);
    // Both my_core and soc_b carry core number 70. A search by core has to answer the row that
    // defines the core, 901, and not 903.
    EXPECT_EQ(cpumap_by_core(CPU_ARCH_ARM64, 70)->proc_num, 901);
    // Resolving to a built-in processor follows the fallbacks: 903 is on core 70, which is not
    // built in, so its next core 64 is taken, and that is processor 64, cortexa53.
    EXPECT_EQ(cpumap_builtin_proc_of(CPU_ARCH_ARM64, 903), 64);
    EXPECT_EQ(cpumap_builtin_core_of(CPU_ARCH_ARM64, 903), 64);
    EXPECT_EQ(view_string(cpumap_builtin_name_of(CPU_ARCH_ARM64, "soc_b")), "cortexa53");
    EXPECT_EQ(cpumap_proc_in_list(CPU_ARCH_ARM64, "nosuch, soc_b"), 903);
    EXPECT_EQ(cpumap_builtin_proc_in_list(CPU_ARCH_ARM64, "nosuch, soc_b"), 64);
    EXPECT_EQ(view_string(cpumap_name_in_list(CPU_ARCH_ARM64, "soc_b", 1)), "cortexa53");
    EXPECT_EQ(cpumap_proc_in_list(CPU_ARCH_ARM64, "nosuch"), -1);
    // "broken" is the name that would be left if the parser stopped at the hyphen of broken-name
    // and still accepted the line.
    for (const char* absent : {"broken", "bak", "other", "cvs"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(cpumap_by_name(CPU_ARCH_ARM64, absent), nullptr);
    }

    std::vector<int> custom;
    // Starting from -1, each call answers the next higher number that came from a file, and a
    // negative answer ends the walk. 904 is missing because its line was not accepted.
    for (int p = cpumap_next_custom_proc(CPU_ARCH_ARM64, -1); p >= 0; p = cpumap_next_custom_proc(CPU_ARCH_ARM64, p)) {
        custom.push_back(p);
    }
    EXPECT_EQ(custom, (std::vector<int>{900, 901, 903}));
    EXPECT_EQ(view_string(cpumap_next_custom_name(CPU_ARCH_ARM64, nullptr)), "soc_a");
    // The walk by name follows the order of the numbers: my_core is 901, so soc_b, 903, comes
    // next. An unknown starting name gives null and does not restart the walk.
    EXPECT_EQ(view_string(cpumap_next_custom_name(CPU_ARCH_ARM64, "my_core")), "soc_b");
    EXPECT_EQ(cpumap_next_custom_name(CPU_ARCH_ARM64, "soc_b"), nullptr);
    EXPECT_EQ(cpumap_next_custom_name(CPU_ARCH_ARM64, "nosuch"), nullptr);
}

// The walk goes up through the built-in numbers 2 to 45. Only when nothing follows 45 are the
// files read, and the search then goes on to 60 instead of ending.
TEST_F(CpuMap, EnumerationReadsTheFilesOnReachingTheEnd) {
    put("arm", "cpus_a.txt", "CPUENUM(60, late, \"Late\", 27)\n");
    std::vector<int> seen;
    for (const CpuRecord* r = cpumap_next(CPU_ARCH_ARM, -1); r; r = cpumap_next(CPU_ARCH_ARM, r->proc_num)) {
        seen.push_back(r->proc_num);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 31, 41, 44, 45, 60}));
    // No number can follow the largest int, and adding one to it to search onwards would overflow.
    EXPECT_EQ(cpumap_next(CPU_ARCH_ARM, 0x7fffffff), nullptr);
}

// Both file rows sit on core 27, whose built-in processor is 44. The list lookup refuses old_soc
// because 12 is invalid on arm and answers 44 instead, but gives new_soc its own number, 50. The
// built-in variant passes over 50 as well and answers 44.
TEST_F(CpuMap, NameListsPassOverInvalidAndFileDefinedProcessors) {
    // Processor 12 is one that consumers must not be given on arm.
    put("arm", "cpus_a.txt", "CPUENUM(12, old_soc, \"Old\", 27)\nCPUENUM(50, new_soc, \"New\", 27)\n");
    EXPECT_EQ(is_invalid_cpu_builtin(CPU_ARCH_ARM, 12), 1);
    EXPECT_EQ(is_invalid_cpu_builtin(CPU_ARCH_ARM, 31), 0);
    EXPECT_EQ(is_invalid_cpu_builtin(CPU_ARCH_MIPS, 79), 1);
    // Validity belongs to the pair of architecture and number: 12 is refused on arm but not on
    // arm64.
    EXPECT_EQ(is_invalid_cpu_builtin(CPU_ARCH_ARM64, 12), 0);
    EXPECT_EQ(cpumap_proc_in_list(CPU_ARCH_ARM, "old_soc"), 44);
    EXPECT_EQ(cpumap_proc_in_list(CPU_ARCH_ARM, "new_soc"), 50);
    EXPECT_EQ(cpumap_builtin_proc_in_list(CPU_ARCH_ARM, "new_soc"), 44);
    EXPECT_EQ(cpumap_proc_in_list(CPU_ARCH_RISCV, "rv64"), 1);
}

// A chain starts with the matched core and goes down through its fallbacks, as in cortexr5,
// armv7r, armv4t. Unknown names in the list are skipped. The flag cannot be told from the chain:
// "arm7tm" alone gives 1, while "nosuch, arm7tm" gives the same chain with 0.
TEST_F(CpuMap, LegacyCoresAndTheirFallbackChains) {
    struct Case {
        int line;
        int arch;
        const char* names;
        std::vector<std::string> expected;
        int expected_final;
    };
    const Case cases[] = {
        {__LINE__, CPU_ARCH_ARM, "arm7tm", {"arm7tm", "armv4t"}, 1},
        {__LINE__, CPU_ARCH_ARM, "ARM7TM", {"arm7tm", "armv4t"}, 1},
        {__LINE__, CPU_ARCH_ARM, "nosuch, arm7tm", {"arm7tm", "armv4t"}, 0},
        {__LINE__, CPU_ARCH_ARM, "cortexr5", {"cortexr5", "armv7r", "armv4t"}, 0},
        {__LINE__, CPU_ARCH_ARM, "cortexr5f", {"cortexr5", "armv7r", "armv4t"}, 1},
        {__LINE__, CPU_ARCH_ARM64, "cortexa72", {"cortexa72", "armv8a"}, 0},
        {__LINE__, CPU_ARCH_ARM64, "nosuch", {}, 1},
        {__LINE__, CPU_ARCH_COLDFIRE, "68000", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row expects 0 or 1, so -1 shows up as a failure if the call leaves the flag
        // unwritten.
        int final_flag = -1;
        EXPECT_EQ(names_of(core_is_legacy_builtin_proc(c.arch, c.names, &final_flag)), c.expected);
        EXPECT_EQ(final_flag, c.expected_final);
    }
}

// The second number is split: its low four bits go to the bottom and the next four to bit 16. The
// first goes to bit 8, cut to eight bits, and the third to bit 4, cut to four. So {3, 300, 5},
// with 300 being 0x12C, gives 0x02035C. When the first number is 16, second numbers from 255 up
// are replaced before the split: 255 by 0xEF, 273 by 0xC8, 285 by 0xC1 and 300 by 0xBF, whereas
// 200 and 254 are packed as they are.
TEST(CpuMapPacking, ProcessorIdsPackIndexCoprocessorAndFamily) {
    struct Case {
        int line;
        CpuProcessorId id;
        uint32_t expected;
    };
    const Case cases[] = {
        {__LINE__, {16, 300, 0}, 0x0B100F},
        {__LINE__, {16, 200, 0}, 0x0C1008},
        {__LINE__, {16, 254, 1}, 0x0F101E},
        {__LINE__, {16, 255, 0}, 0x0E100F},
        {__LINE__, {16, 273, 2}, 0x0C1028},
        {__LINE__, {16, 285, 0}, 0x0C1001},
        {__LINE__, {3, 300, 5}, 0x02035C},
        {__LINE__, {0x1FF, 0x12, 0x1F}, 0x01FFF2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(compat_processor_id_family16(&c.id), c.expected);
    }
}

// Numbers may be decimal, hexadecimal or octal (017 is 15), without a sign and no larger than
// 2147483647. BASE stands for 0 as a core but is refused as the processor number. CPUCORE needs a
// fifth field, the next core, and whatever follows the closing parenthesis is ignored.
TEST(CpuMapParse, DefinitionLinesAndLinesThatAreNone) {
    struct Case {
        int line;
        const char* text;
        int ok;
        CpuDefinition expected;  // names compared below
        const char* shortname;
        const char* longname;
    };
    const Case cases[] = {
        {__LINE__, "CPUENUM(1, a, \"A\", BASE)", 1, {1, nullptr, nullptr, 0, 0, 0}, "a", "A"},
        {__LINE__, "\tCPUCORE ( 0x10,b_2,\"B \\\\ 2\",017,3 ) tail ( ,", 1, {16, nullptr, nullptr, 15, 3, 1}, "b_2",
         "B \\ 2"},
        {__LINE__, "CPUENUM(2147483647, a, \"\", 0)", 1, {2147483647, nullptr, nullptr, 0, 0, 0}, "a", ""},
        {__LINE__, "CPUENUM(2147483648, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(-1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(+1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1x, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(BASE, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "cpuenum(1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM 1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a-b, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, \"a\", \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a, A, 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a, \"A, 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a, \"A\\\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a, \"A\", 0", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM(1, a, \"A\",, 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUCORE(1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
        {__LINE__, "CPUENUM", 0, {}, nullptr, nullptr},
        {__LINE__, "", 0, {}, nullptr, nullptr},
        {__LINE__, "// CPUENUM(1, a, \"A\", 0)", 0, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CpuDefinition d{};
        ASSERT_EQ(cpumap_parse_line(c.text, &d), c.ok);
        if (!c.ok) {
            // A refused line leaves no name behind, so there is nothing to free on this path.
            EXPECT_EQ(d.shortname, nullptr);
            continue;
        }
        EXPECT_EQ(d.proc_num, c.expected.proc_num);
        EXPECT_EQ(d.core_num, c.expected.core_num);
        EXPECT_EQ(d.next_core, c.expected.next_core);
        EXPECT_EQ(d.is_core, c.expected.is_core);
        EXPECT_EQ(view_string(d.shortname), c.shortname);
        EXPECT_EQ(view_string(d.longname), c.longname);
        // The parsed names belong to the definition and are released with it, once the comparisons
        // are done.
        cpumap_definition_free(&d);
    }
    CpuDefinition d{};
    EXPECT_EQ(cpumap_parse_line(nullptr, &d), 0);
}

using CpuMapDeathTest = CpuMap;

// EXPECT_EXIT runs each lookup in a child process, so the exit and the rows read there do not
// reach this one.
TEST_F(CpuMapDeathTest, InconsistentDefinitionsEndTheProgramWithTheReason) {
    struct Case {
        int line;
        const char* file;
        const char* lookup;
        const char* message;
    };
    // Two million fits an int, so those lines parse, and the limit on ids is what rejects them.
    // The row "twin" clashes through its core number, 64, although its processor number is free.
    const Case cases[] = {
        {__LINE__, "CPUCORE(900, solo, \"Solo\", 70, BASE)\n", "solo", "Processor \"solo\" must map to a core"},
        {__LINE__, "CPUENUM(900, lost, \"Lost\", 99)\n", "lost", "Processor \"lost\" maps to core 99, but no such core exists"},
        {__LINE__, "CPUENUM(900, one, \"One\", 64)\nCPUENUM(900, two, \"Two\", 64)\n", "two",
         "CPU definition conflict for CPU one"},
        {__LINE__, "CPUCORE(900, twin, \"Twin\", 64, 1)\n", "twin", "CPU definition conflict for CPU cortexa53"},
        {__LINE__, "CPUENUM(2000000, huge, \"Huge\", 64)\n", "huge", "Processor ID too large"},
        {__LINE__, "CPUCORE(900, big, \"Big\", 2000000, 64)\n", "big", "Core ID too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cpumap_reset();
        // Every row overwrites the same file, so only its own definitions are there to be read.
        put("arm64", "cpus_case.txt", c.file);
        EXPECT_EXIT(cpumap_by_name(CPU_ARCH_ARM64, c.lookup), ::testing::ExitedWithCode(1), c.message);
    }
    // Here the architecture number is at fault, not a file: an unknown one ends the program
    // instead of answering null.
    EXPECT_EXIT(cpumap_by_proc(8, 1), ::testing::ExitedWithCode(1), "Could not find CPUs for the requested architecture.");
}

}  // namespace
