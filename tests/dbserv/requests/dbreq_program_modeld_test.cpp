// LoadUserProgram through the real download driver and ELF loader into
// cores of modeld-sim: the program's bytes in target memory, the pc at its
// entry, and main()'s arguments placed below the stack pointer and handed
// over in the registers of the ARM and AArch64 conventions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "elf_builder.h"
#include "request_modeld_fixture.h"
#include "support/temp_dir.h"
#include "simbridge_test_support.h"

namespace {

// Loads ELF programs into two simulated cores with LoadUserProgram and judges each load by what
// can be read back afterwards: target memory, registers, process status and program name. The pid
// goes in as the wanted core, or 0 for the server's choice, and comes back as the core that took
// the program. read_pointer and read_string go through the request layer too, and together they
// follow a vector such as argv in the pointer width of its core. Each load gets kStack as its
// stack address, and the arguments are expected below it.
constexpr uint64_t kStack = 0x80000;

class ProgramModeldTest : public RequestModeldFixture {
protected:
    void SetUp() override {
        RequestModeldFixture::SetUp();
        // The base SetUp may have given up with a fatal failure, which ends only that function;
        // target_ must not be used then.
        if (HasFatalFailure()) return;
        for (uint32_t pid : {1u, 2u}) SetProcessStatus(target_.core(pid)->process, StatHalted);
    }
    // A target word of the core's pointer width (little-endian cores).
    uint64_t read_pointer(uint32_t pid, uint64_t address, uint32_t width) {
        uint8_t bytes[8] = {};
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(pid), '@', address, width, 1, bytes, 0), dbreq_result::success);
        uint64_t value = 0;
        // Byte i goes to bits 8 * i and up, so the bytes 00 00 08 00 give 0x80000. With a width of
        // 4 the upper half stays zero, and the value compares directly with a 64-bit address.
        for (uint32_t i = 0; i < width; ++i) value |= uint64_t{bytes[i]} << (8 * i);
        return value;
    }
    std::string read_string(uint32_t pid, uint64_t address) {
        const char* text = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ReadCString(TCS_ID::fromPid(pid), '@', address, &text, &length), dbreq_result::success);
        // EXPECT goes on after a failed read, so text can still be null here, and a std::string
        // must not be built from a null pointer.
        return text ? std::string(text, length) : std::string();
    }
};

TEST_F(ProgramModeldTest, LoadPlacesTheProgramItsEntryAndItsArguments) {
    struct Row {
        int line;
        uint32_t pid;
        std::string file;
        const ElfImage* image;
        // Bytes per pointer, and so the distance between two entries of argv.
        uint32_t pointer;
        const char* argc_reg;
        const char* argv_reg;
        const char* sp_reg;
    };
    const std::string dir = modeld_test::target_program_dir();
    const Row rows[] = {
        {__LINE__, 1, dir + "/arm_program.elf", &simbridge_test::arm_program(), 4, "r0", "r1", "sp"},
        {__LINE__, 2, dir + "/aarch64_program.elf", &simbridge_test::aarch64_program(), 8, "x0", "x1", "sp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbcpu_simbridge* core = target_.core(row.pid);
        uint32_t pid = row.pid;
        // The quotes keep "two words" together as one argument; with the file name in front that
        // makes the argc of 3 checked below.
        ASSERT_EQ(LoadUserProgram(row.file.c_str(), "alpha \"two words\"", kStack, &pid, 0, 0,
                                  DBLOAD_NO_SETUP_SCRIPT, nullptr),
                  dbreq_result::success);
        EXPECT_EQ(pid, row.pid);
        EXPECT_EQ(core->process->status->status, StatExecDone);
        EXPECT_STREQ(core->process->program_name, row.file.c_str());
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), row.image->entry);

        // The code at the entry point is the file's.
        for (const ElfSegment& segment : row.image->segments) {
            const uint64_t entry = row.image->entry;
            // Segments that do not hold all 16 bytes from the entry on are passed over; otherwise
            // the comparison would read outside the segment's bytes.
            if (entry < segment.address || entry + 16 > segment.address + segment.bytes.size()) continue;
            uint8_t back[16] = {};
            ASSERT_EQ(ReadBlock(TCS_ID::fromPid(row.pid), '@', entry, 16, 1, back, 0), dbreq_result::success);
            EXPECT_EQ(std::memcmp(back, segment.bytes.data() + (entry - segment.address), 16), 0);
        }

        EXPECT_EQ(simbridge_test::read_reg(core, row.argc_reg), 3u);
        const uint64_t argv = simbridge_test::read_reg(core, row.argv_reg);
        const uint64_t sp = simbridge_test::read_reg(core, row.sp_reg);
        EXPECT_LT(argv, kStack);
        // The stack grows downwards, so with sp at or below argv the program's own pushes stay
        // clear of the vector.
        EXPECT_LE(sp, argv);
        EXPECT_EQ(sp % 8, 0u);
        const std::vector<std::string> want = {row.file, "alpha", "two words"};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(read_string(row.pid, read_pointer(row.pid, argv + i * row.pointer, row.pointer)), want[i]);
        }
        // The entry after the last argument must be null: it is at argv + 12 with 4-byte pointers
        // and at argv + 24 with 8-byte ones.
        EXPECT_EQ(read_pointer(row.pid, argv + want.size() * row.pointer, row.pointer), 0u);
    }
}

// A program goes only to a core that can run it: one for another kind of
// core is refused before anything is written, with a message that names
// both kinds (and the cores that can run it); with pid 0 the server takes
// a core that can, from whichever core is current.
TEST_F(ProgramModeldTest, AProgramForAnotherKindOfCoreIsRefusedBeforeAnythingIsWritten) {
    const std::string dir = modeld_test::target_program_dir();
    const std::string arm = dir + "/arm_program.elf";
    const std::string a64 = dir + "/aarch64_program.elf";
    // An x86-64 program whose bytes would load anywhere in the RAM.
    constexpr uint64_t kX86Text = 0x60000;
    ElfBuilder x86;
    x86.is64 = true;
    // The ELF machine number of x86-64, a kind that neither core can run.
    x86.machine = 62;
    x86.entry = kX86Text;
    // The 64 bytes cover the 16 marks set before each load and differ from them, so that even a
    // partial write would show.
    x86.sections.push_back({".text", T_PROGBITS, F_A | F_X, kX86Text, std::vector<uint8_t>(64, 0x90)});
    TempDir temp;
    const std::string host = temp.write("host.elf", x86.build());
    const std::string r5 = "core 1 (Cortex-R5, 32-bit ARM)";
    const std::string a53 = "core 2 (Cortex-A53, AArch64)";
    struct Row {
        int line;
        std::string file;
        uint64_t text;  // where its code goes
        uint32_t pid;
        uint32_t current;  // the current core's pid
        uint32_t loaded;   // 0: refused
        // The whole text of the one message expected from a refusal; rows that load leave it
        // empty, and it is not compared there.
        std::string message;
    };
    const Row rows[] = {
        {__LINE__, arm, simbridge_test::arm_program().entry, 1, 2, 1, ""},
        {__LINE__, a64, simbridge_test::aarch64_program().entry, 2, 1, 2, ""},
        {__LINE__, arm, simbridge_test::arm_program().entry, 2, 2, 0,
         "a 32-bit ARM program cannot run on " + a53 + "; " + r5 + " can run it"},
        {__LINE__, a64, simbridge_test::aarch64_program().entry, 1, 1, 0,
         "an AArch64 program cannot run on " + r5 + "; " + a53 + " can run it"},
        {__LINE__, arm, simbridge_test::arm_program().entry, 0, 2, 1, ""},
        {__LINE__, arm, simbridge_test::arm_program().entry, 0, 1, 1, ""},
        {__LINE__, a64, simbridge_test::aarch64_program().entry, 0, 1, 2, ""},
        {__LINE__, a64, simbridge_test::aarch64_program().entry, 0, 2, 2, ""},
        {__LINE__, host, kX86Text, 1, 1, 0, "an x86-64 program cannot run on " + r5},
        {__LINE__, host, kX86Text, 2, 1, 0, "an x86-64 program cannot run on " + a53},
        {__LINE__, host, kX86Text, 0, 2, 0, "an x86-64 program cannot run on any core of the target: " + r5 + ", " + a53},
    };
    // Laid over the place of the code before each load. Marks still there afterwards show that
    // nothing was written, marks gone show that the program arrived.
    std::vector<uint8_t> marks(16, 0xa5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The rows run on the same cores, so a refused load must leave what earlier rows left, not
        // a blank state. The name is copied because a load may replace the string behind the
        // pointer.
        std::vector<std::pair<std::string, int32_t>> cores;  // program name and status of pid 1 and 2
        for (uint32_t each : {1u, 2u}) {
            const dbprocess* process = target_.core(each)->process;
            // A process without a program has a null name, which is taken as an empty string here
            // and in the comparison after the load.
            cores.emplace_back(process->program_name ? process->program_name : "", process->status->status);
        }
        // Bit 0 of an entry address can be the Thumb mark and not part of the place in memory, so
        // it is cleared. The marks are written and read through core 1 even where core 2 takes the
        // program; this relies on both cores seeing the same memory there.
        ASSERT_EQ(WriteBlock(TCS_ID::fromPid(1), '@', row.text & ~uint64_t{1}, marks.size(), 1, marks.data()),
                  dbreq_result::success);
        // With pid 0 the current core may be one that cannot run the program: the ARM program with
        // core 2 current must still end up on core 1.
        g_dbserv->current_core = target_.core(row.current);
        // Messages pile up over the rows, so the count is taken right before the load and a
        // refusal must add exactly one.
        const size_t before = cadi_test::messages().size();
        uint32_t pid = row.pid;
        const dbreq_result result =
            LoadUserProgram(row.file.c_str(), nullptr, kStack, &pid, 0, 0, DBLOAD_NO_SETUP_SCRIPT, nullptr);
        // Copied before the memory is read back, so that a message from that read could not be
        // taken for one of the load.
        const std::vector<std::string> said = cadi_test::messages();
        std::vector<uint8_t> back(marks.size());
        ASSERT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', row.text & ~uint64_t{1}, back.size(), 1, back.data(), 0),
                  dbreq_result::success);
        if (row.loaded != 0) {
            EXPECT_EQ(result, dbreq_result::success);
            // With pid 0 passed in, this is where the server's choice shows: the load has stored
            // the chosen core's pid.
            EXPECT_EQ(pid, row.loaded);
            EXPECT_EQ(target_.core(row.loaded)->process->status->status, StatExecDone);
            EXPECT_NE(back, marks);
            continue;
        }
        EXPECT_EQ(result, dbreq_result::failure);
        ASSERT_EQ(said.size(), before + 1);
        EXPECT_EQ(said.back(), row.message);
        EXPECT_EQ(back, marks);
        for (uint32_t each : {1u, 2u}) {
            const dbprocess* process = target_.core(each)->process;
            EXPECT_EQ(process->program_name ? process->program_name : "", cores[each - 1].first);
            EXPECT_EQ(process->status->status, cores[each - 1].second);
        }
    }
}

// Memory below the stack holds what an earlier program left there. The
// program's start-up walks argv and its environment up to their null
// pointers: each must end right after its last entry, whatever was there
// before the load.
TEST_F(ProgramModeldTest, ArgumentsAndEnvironmentEndWithANullPointerOverWhatMemoryHeld) {
    struct Row {
        int line;
        uint32_t pid;
        std::string file;
        uint32_t pointer;
        const char* argc_reg;
        const char* argv_reg;
        // Holds main()'s third argument, the environment vector.
        const char* envp_reg;
    };
    const std::string dir = modeld_test::target_program_dir();
    const Row rows[] = {
        {__LINE__, 1, dir + "/arm_program.elf", 4, "r0", "r1", "r2"},
        {__LINE__, 2, dir + "/aarch64_program.elf", 8, "x0", "x1", "x2"},
    };
    constexpr uint32_t kLeftBytes = 4096;
    // Bounds the walk if the null pointer is missing, since the filled memory holds no zero that
    // would end it. It is well above the 3 arguments expected, so a vector that runs on shows up
    // as extra entries.
    constexpr int kMostEntries = 16;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<uint8_t> left(kLeftBytes, 0xa5);
        ASSERT_EQ(WriteBlock(TCS_ID::fromPid(row.pid), '@', kStack - kLeftBytes, kLeftBytes, 1, left.data()),
                  dbreq_result::success);
        // Makes sure the fill is in place right below the stack address, as a zero there could
        // pass for the terminator under test. The shift cuts the pattern to the pointer width: 64
        // - 32 leaves 0xa5a5a5a5 for 4 bytes, and 64 - 64 leaves all 8 bytes.
        ASSERT_EQ(read_pointer(row.pid, kStack - row.pointer, row.pointer), 0xa5a5a5a5a5a5a5a5u >> (64 - 8 * row.pointer));
        uint32_t pid = row.pid;
        ASSERT_EQ(LoadUserProgram(row.file.c_str(), "alpha \"two words\"", kStack, &pid, 0, 0,
                                  DBLOAD_NO_SETUP_SCRIPT, nullptr),
                  dbreq_result::success);
        dbcpu_simbridge* core = target_.core(row.pid);
        // What a start-up sees: the vectors up to their null pointers.
        auto walk = [&](uint64_t vector) {
            std::vector<std::string> entries;
            for (int i = 0; i < kMostEntries; ++i) {
                const uint64_t at = read_pointer(row.pid, vector + static_cast<uint64_t>(i) * row.pointer, row.pointer);
                if (at == 0) break;
                // A pointer outside the filled area, such as a leftover 0xa5a5a5a5, is not
                // followed. The fixed text takes its place, so the comparison fails with a
                // readable entry and no stray address is read.
                entries.push_back(at < kStack - kLeftBytes || at >= kStack ? "<outside the arguments>"
                                                                         : read_string(row.pid, at));
            }
            return entries;
        };
        EXPECT_EQ(simbridge_test::read_reg(core, row.argc_reg), 3u);
        EXPECT_EQ(walk(simbridge_test::read_reg(core, row.argv_reg)),
                  (std::vector<std::string>{row.file, "alpha", "two words"}));
        // The environment has a single entry, and the null pointer must come directly after it.
        EXPECT_EQ(walk(simbridge_test::read_reg(core, row.envp_reg)), (std::vector<std::string>{"DBS="}));
    }
}

TEST_F(ProgramModeldTest, AFileThatIsNoProgramFailsTheLoadAndForgetsItsName) {
    uint32_t pid = 1;
    const std::string missing = modeld_test::target_program_dir() + "/no_such_program.elf";
    EXPECT_EQ(LoadUserProgram(missing.c_str(), nullptr, kStack, &pid, 0, 0, DBLOAD_NO_SETUP_SCRIPT, nullptr),
              dbreq_result::failure);
    // A name left behind would make the process look as if it held a program that was never
    // loaded.
    EXPECT_EQ(target_.core(1)->process->program_name, nullptr);
    EXPECT_NE(target_.core(1)->process->status->status, StatExecDone);
}

}  // namespace
