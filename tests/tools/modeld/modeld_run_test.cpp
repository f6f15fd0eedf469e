// The stand-in's run control on real ARM and AArch64 programs: run, halt,
// step, breakpoints, status words, reset, faults, lock-step mode, and the
// injected reply faults.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/elf_image.h"
#include "tools/modeld/modeld_client.h"

namespace modeld_test {
namespace {

// Event-word bits and run states as the stand-in reports them.
constexpr uint32_t kEvBreak = 0x1, kEvHalt = 0x2, kEvStep = 0x4, kEvFault = 0x8, kEvLockstep = 0x10;
constexpr uint32_t kRunning = 1, kHalted = 2;
constexpr uint64_t kCpsrThumb = 0x20;

// Instruction addresses and sizes from an objdump listing.
std::map<uint64_t, uint32_t> read_listing(const std::string& path) {
    std::map<uint64_t, uint32_t> out;
    std::ifstream in(path);
    std::string line;
    const std::regex row(R"(^\s+([0-9a-f]+):\t([0-9a-f ]+?)\s*\t)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        std::string hex = m[2];
        uint32_t digits = 0;
        for (char ch : hex) digits += ch != ' ';
        out[std::stoull(m[1], nullptr, 16)] = digits / 2;
    }
    return out;
}

struct Program {
    ElfImage elf;
    std::map<uint64_t, uint32_t> listing;
    uint64_t sym(const char* name) const { return elf.symbol(name) & ~uint64_t{1}; }
};

const Program& program(bool is64) {
    static Program programs[2];
    static bool loaded[2] = {false, false};
    Program& p = programs[is64];
    if (!loaded[is64]) {
        std::string base = target_program_dir() + (is64 ? "/aarch64_program" : "/arm_program");
        std::string error;
        EXPECT_TRUE(elf_load_file(base + ".elf", &p.elf, &error)) << error;
        p.listing = read_listing(base + ".lst");
        EXPECT_FALSE(p.listing.empty());
        loaded[is64] = true;
    }
    return p;
}

class ModeldRunTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args) {
        std::string error;
        ASSERT_TRUE(stand_in_.start(args, &error)) << error;
        ASSERT_TRUE(c_.connect(stand_in_.port()));
        ASSERT_TRUE(c_.load_elf(0, program(false).elf));
        ASSERT_TRUE(c_.load_elf(0, program(true).elf));
    }
    bool is64(uint32_t core) {
        std::vector<CpuEntry> cpus;
        c_.cpu_list(&cpus);
        return core < cpus.size() && cpus[core].name != "ARM_Cortex-R5";
    }
    std::string pc_name(uint32_t core) { return is64(core) ? "PC" : "R15"; }
    std::string reg(uint32_t core, int n) { return (is64(core) ? "X" : "R") + std::to_string(n); }
    uint64_t read(uint32_t core, const std::string& name) {
        uint64_t v = ~uint64_t{0};
        EXPECT_TRUE(c_.read_named(core, name, &v)) << name;
        return v;
    }
    uint64_t pc(uint32_t core) { return read(core, pc_name(core)); }
    void set_pc(uint32_t core, uint64_t address) {
        ASSERT_TRUE(c_.write_named(core, pc_name(core), address));
        if (!is64(core)) {
            uint64_t cpsr = read(core, "CPSR");
            ASSERT_TRUE(c_.write_named(core, "CPSR", cpsr & ~kCpsrThumb));
        }
    }
    // Polls until the core is halted; answers the stop word and every
    // event bit seen on the way.
    bool wait_halted(uint32_t core, uint32_t* stop, uint32_t* events, int32_t timeout_ms = 5000) {
        *events = 0;
        for (int waited = 0; waited < timeout_ms; ++waited) {
            uint32_t state = 0, ev = 0;
            if (c_.status(core, &state, stop, &ev) != 0) return false;
            *events |= ev;
            if (state == kHalted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    uint32_t state_of(uint32_t core) {
        uint32_t state = 0, stop = 0, ev = 0;
        c_.status(core, &state, &stop, &ev);
        return state;
    }
    // Steps once and checks the step's own status words.
    void step_once(uint32_t core) {
        ASSERT_EQ(c_.step(core), 0);
        uint32_t state = 0, stop = 9, ev = 0;
        ASSERT_EQ(c_.status(core, &state, &stop, &ev), 0);
        EXPECT_EQ(state, kHalted);
        EXPECT_EQ(stop, 0u);
        EXPECT_EQ(ev, kEvStep);
    }

    StandIn stand_in_;
    Client c_;
};


// One row per core kind: the position of a core of that kind.
struct KindCase {
    int line;
    uint32_t core;
};
const KindCase kKinds[] = {{__LINE__, 0}, {__LINE__, 1}, {__LINE__, 2}};
const char* const kThreeKinds = "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A72";

TEST_F(ModeldRunTest, BreakpointStopsARunWithItsIdInTheStopWord) {
    start({"--cores", kThreeKinds, "--independent"});
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.line);
        const Program& p = program(is64(k.core));
        set_pc(k.core, p.sym("_start"));
        uint32_t id = 0;
        ASSERT_EQ(c_.bp_set(k.core, 1, p.sym("after_call"), &id), 0);
        EXPECT_NE(id, 0u);
        ASSERT_EQ(c_.run(k.core), 0);
        uint32_t stop = 0, ev = 0;
        ASSERT_TRUE(wait_halted(k.core, &stop, &ev));
        EXPECT_EQ(stop, id);
        EXPECT_EQ(ev, kEvBreak);
        EXPECT_EQ(pc(k.core), p.sym("after_call"));
        EXPECT_EQ(read(k.core, reg(k.core, 0)), 10u);  // 7 + 3 from the call
        EXPECT_EQ(read(k.core, reg(k.core, 4)), 5u);   // the loop ran to its end
        // The stop word stays while halted; the event word is gone once read.
        uint32_t state = 0;
        ASSERT_EQ(c_.status(k.core, &state, &stop, &ev), 0);
        EXPECT_EQ(state, kHalted);
        EXPECT_EQ(stop, id);
        EXPECT_EQ(ev, 0u);
        // A step clears the stop word.
        step_once(k.core);
        ASSERT_EQ(c_.bp_clear(k.core, id), 0);
        EXPECT_NE(c_.bp_clear(k.core, id), 0);
    }
}

TEST_F(ModeldRunTest, ResumingOnABreakpointExecutesItsInstruction) {
    start({"--cores", kThreeKinds, "--independent"});
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.line);
        const Program& p = program(is64(k.core));
        set_pc(k.core, p.sym("_start"));
        uint32_t id = 0;
        ASSERT_EQ(c_.bp_set(k.core, 1, p.sym("count_loop"), &id), 0);
        // Each run goes once round the loop and stops at its top again.
        for (uint64_t round = 0; round < 5; ++round) {
            ASSERT_EQ(c_.run(k.core), 0);
            uint32_t stop = 0, ev = 0;
            ASSERT_TRUE(wait_halted(k.core, &stop, &ev));
            EXPECT_EQ(stop, id);
            EXPECT_EQ(pc(k.core), p.sym("count_loop"));
            EXPECT_EQ(read(k.core, reg(k.core, 4)), round);
        }
        ASSERT_EQ(c_.bp_clear(k.core, id), 0);
    }
}

TEST_F(ModeldRunTest, BreakpointsBelongToTheirCore) {
    start({"--cores", "ARM_Cortex-A53,ARM_Cortex-A53", "--independent"});
    const Program& p = program(true);
    uint32_t id = 0;
    ASSERT_EQ(c_.bp_set(0, 1, p.sym("after_call"), &id), 0);
    EXPECT_NE(c_.bp_clear(1, id), 0);  // another core's id
    set_pc(1, p.sym("_start"));
    ASSERT_EQ(c_.run(1), 0);
    uint32_t stop = 0, ev = 0;
    ASSERT_TRUE(c_.write_named(1, "X9", 0));
    // Core 1 passes core 0's breakpoint and ends in the tight loop.
    for (int i = 0; i < 2000 && pc(1) != p.sym("tight_loop"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state_of(1), kRunning);
    ASSERT_EQ(c_.halt(1), 0);
    ASSERT_TRUE(wait_halted(1, &stop, &ev));
    EXPECT_EQ(stop, 0u);
    EXPECT_EQ(ev, kEvHalt);
    EXPECT_EQ(pc(1), p.sym("tight_loop"));
    EXPECT_EQ(state_of(0), kHalted);  // without lock-step the other core stays put
}

TEST_F(ModeldRunTest, StepsFollowTheDisassemblyInArmAndThumbState) {
    start({"--cores", kThreeKinds, "--independent"});
    const Program& arm = program(false);
    // Into the Thumb function by a breakpoint on its first instruction.
    set_pc(0, arm.sym("_start"));
    uint32_t id = 0, stop = 0, ev = 0;
    ASSERT_EQ(c_.bp_set(0, 1, arm.sym("thumb_add"), &id), 0);
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    ASSERT_EQ(pc(0), arm.sym("thumb_add"));
    ASSERT_EQ(c_.bp_clear(0, id), 0);
    // Straight Thumb code: 16- and 32-bit instructions, each step one of them.
    uint64_t at = arm.sym("thumb_add");
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(arm.listing.count(at), 1u);
        uint64_t next = at + arm.listing.at(at);
        step_once(0);
        EXPECT_EQ(pc(0), next);
        EXPECT_TRUE(read(0, "CPSR") & kCpsrThumb);
        at = next;
    }
    // The return goes back to ARM state.
    step_once(0);
    EXPECT_EQ(pc(0), arm.sym("after_thumb"));
    EXPECT_FALSE(read(0, "CPSR") & kCpsrThumb);
    step_once(0);
    EXPECT_EQ(pc(0), arm.sym("after_thumb") + arm.listing.at(arm.sym("after_thumb")));
    EXPECT_EQ(pc(0), arm.sym("tight_loop"));
    // ARM and AArch64: a call, its body and the return, then straight code.
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.line);
        const Program& p = program(is64(k.core));
        set_pc(k.core, p.sym("loop_done"));
        std::vector<uint64_t> expect{p.sym("loop_done") + 4, p.sym("add_three"), p.sym("add_three") + 4,
                                     p.sym("after_call")};
        for (uint64_t want : expect) {
            step_once(k.core);
            EXPECT_EQ(pc(k.core), want);
        }
        if (is64(k.core)) {
            set_pc(k.core, p.sym("straight"));
            for (uint64_t a = p.sym("straight"); a < p.sym("tight_loop"); a += p.listing.at(a)) {
                step_once(k.core);
                EXPECT_EQ(pc(k.core), a + p.listing.at(a));
            }
        }
    }
}

TEST_F(ModeldRunTest, ThumbStateSurvivesARunFromTheMiddleOfThumbCode) {
    start({"--cores", "ARM_Cortex-R5"});
    const Program& p = program(false);
    set_pc(0, p.sym("_start"));
    uint32_t first = 0, second = 0, stop = 0, ev = 0;
    ASSERT_EQ(c_.bp_set(0, 1, p.sym("thumb_straight"), &first), 0);
    ASSERT_EQ(c_.bp_set(0, 1, p.sym("after_thumb"), &second), 0);
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    ASSERT_EQ(stop, first);
    ASSERT_TRUE(read(0, "CPSR") & kCpsrThumb);
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(stop, second);
    EXPECT_EQ(read(0, "R0"), 35u);  // ((10 + 1) * 3) + 2, computed in Thumb state
    std::vector<uint8_t> result;
    ASSERT_EQ(c_.mem_read(0, 1, p.sym("result"), 1, 4, &result), 0);
    EXPECT_EQ(result, (std::vector<uint8_t>{10, 0, 0, 0}));  // the store before the call
}

// A debugger enters Thumb code by writing the T bit and the pc, in
// either order; the core must then execute Thumb instructions.
TEST_F(ModeldRunTest, WrittenThumbStateIsFollowedBySteppingAndRunning) {
    start({"--cores", "ARM_Cortex-R5"});
    const Program& p = program(false);
    struct Case {
        int line;
        bool cpsr_first;
    };
    const Case cases[] = {{__LINE__, true}, {__LINE__, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint64_t at = p.sym("thumb_straight");
        uint64_t cpsr = read(0, "CPSR") | kCpsrThumb;
        if (c.cpsr_first) {
            ASSERT_TRUE(c_.write_named(0, "CPSR", cpsr));
        }
        ASSERT_TRUE(c_.write_named(0, "R15", at));
        if (!c.cpsr_first) {
            ASSERT_TRUE(c_.write_named(0, "CPSR", cpsr));
        }
        EXPECT_TRUE(read(0, "CPSR") & kCpsrThumb);
        EXPECT_EQ(pc(0), at);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(p.listing.count(at), 1u);
            step_once(0);
            at += p.listing.at(at);
            EXPECT_EQ(pc(0), at);
            EXPECT_TRUE(read(0, "CPSR") & kCpsrThumb);
        }
    }
    // A run started in written Thumb state computes in Thumb state.
    uint32_t id = 0, stop = 0, ev = 0;
    ASSERT_TRUE(c_.write_named(0, "R0", 10));
    ASSERT_TRUE(c_.write_named(0, "R14", p.sym("after_thumb")));
    ASSERT_TRUE(c_.write_named(0, "CPSR", read(0, "CPSR") | kCpsrThumb));
    ASSERT_TRUE(c_.write_named(0, "R15", p.sym("thumb_straight")));
    ASSERT_EQ(c_.bp_set(0, 1, p.sym("after_thumb"), &id), 0);
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(stop, id);
    EXPECT_EQ(read(0, "R0"), 32u);  // (10 * 3) + 2
    EXPECT_FALSE(read(0, "CPSR") & kCpsrThumb);
    // Clearing T by a write goes back to ARM state.
    set_pc(0, p.sym("loop_done"));
    step_once(0);
    EXPECT_EQ(pc(0), p.sym("loop_done") + 4);
}

TEST_F(ModeldRunTest, HaltStopsATightLoopAndIsNeverLost) {
    start({"--cores", kThreeKinds, "--independent"});
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.line);
        const Program& p = program(is64(k.core));
        for (int round = 0; round < 20; ++round) {
            set_pc(k.core, p.sym("tight_loop"));
            ASSERT_EQ(c_.run(k.core), 0);
            // Every other round the halt comes before the engine could start.
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(c_.halt(k.core), 0);
            uint32_t state = 0, stop = 0, ev = 0;
            ASSERT_EQ(c_.status(k.core, &state, &stop, &ev), 0);
            ASSERT_EQ(state, kHalted);  // halt answers only once stopped
            EXPECT_EQ(stop, 0u);
            EXPECT_EQ(ev, kEvHalt);
            EXPECT_EQ(pc(k.core), p.sym("tight_loop"));
        }
        // Halting a halted core reports nothing new.
        ASSERT_EQ(c_.halt(k.core), 0);
        uint32_t state = 0, stop = 0, ev = 9;
        ASSERT_EQ(c_.status(k.core, &state, &stop, &ev), 0);
        EXPECT_EQ(ev, 0u);
        // Stepping a running core is refused.
        ASSERT_EQ(c_.run(k.core), 0);
        EXPECT_NE(c_.step(k.core), 0);
        ASSERT_EQ(c_.halt(k.core), 0);
    }
}

TEST_F(ModeldRunTest, FaultsHaltTheCoreWithAnEvent) {
    start({"--cores", kThreeKinds, "--ram", "0:0x100000", "--independent"});
    struct Case {
        int line;
        uint32_t core;
        uint64_t address;
        uint32_t instruction;  // 0: leave memory as it is
        std::string fault;     // where and why, told with the stop once
    };
    const Case cases[] = {
        {__LINE__, 0, 0x9000, 0xe7f000f0, "0x9000: an instruction the core cannot decode (ARM state)"},  // UDF
        {__LINE__, 1, 0x9100, 0x00000000,
         "0x9100: the instruction raises an exception that the model does not take"},  // A64 undefined
        {__LINE__, 2, 0x9200, 0xd4400000,
         "0x9200: the instruction raises an exception that the model does not take"},  // A64 HLT #0
        {__LINE__, 0, 0x9300, 0xe1200070,
         "0x9300: the instruction raises an exception that the model does not take (ARM state)"},  // BKPT
        {__LINE__, 0, 0x200000, 0, "0x200000: no memory there to fetch the instruction from (ARM state)"},
        {__LINE__, 1, 0x7ffff000, 0, "0x7ffff000: no memory there to fetch the instruction from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.instruction) {
            std::vector<uint8_t> bytes{static_cast<uint8_t>(c.instruction), static_cast<uint8_t>(c.instruction >> 8),
                                       static_cast<uint8_t>(c.instruction >> 16), static_cast<uint8_t>(c.instruction >> 24)};
            ASSERT_EQ(c_.mem_write(c.core, 1, c.address, 4, bytes), 0);
        }
        set_pc(c.core, c.address);
        ASSERT_EQ(c_.run(c.core), 0);
        uint32_t stop = 0, ev = 0;
        ASSERT_TRUE(wait_halted(c.core, &stop, &ev));
        EXPECT_EQ(stop, 0u);
        EXPECT_EQ(ev, kEvFault);
        EXPECT_EQ(pc(c.core), c.address);
        uint32_t state = 0;
        std::string fault;
        ASSERT_EQ(c_.status(c.core, &state, &stop, &ev, &fault), 0);
        EXPECT_EQ(fault, "") << "the stop's look told it already";
        // A step on the same instruction faults too, and says so once.
        ASSERT_EQ(c_.step(c.core), 0);
        ASSERT_EQ(c_.status(c.core, &state, &stop, &ev, &fault), 0);
        EXPECT_EQ(ev, kEvFault);
        EXPECT_EQ(fault, c.fault);
        ASSERT_EQ(c_.status(c.core, &state, &stop, &ev, &fault), 0);
        EXPECT_EQ(fault, "");
    }
}

TEST_F(ModeldRunTest, PlantedHaltIsCaughtAtTheVectorWithItsAddressInElr) {
    start({"--cores", "ARM_Cortex-A53"});
    const Program& p = program(true);
    const uint64_t planted = p.sym("after_call");
    const std::vector<uint8_t> hlt{0x00, 0x00, 0x40, 0xd4};  // HLT #0
    std::vector<uint8_t> original;
    ASSERT_EQ(c_.mem_read(0, 1, planted, 1, 4, &original), 0);
    ASSERT_EQ(c_.mem_write(0, 1, planted, 4, hlt), 0);
    // Nobody watches the vector: the core faults on the instruction.
    uint32_t stop = 0, ev = 0;
    set_pc(0, p.sym("_start"));
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(ev, kEvFault);
    EXPECT_EQ(pc(0), planted);
    // With a breakpoint on the vector the exception is taken and caught.
    uint64_t pstate = read(0, "CPSR");
    uint32_t vector_id = 0;
    ASSERT_EQ(c_.bp_set(0, 1, 0x200, &vector_id), 0);
    set_pc(0, p.sym("_start"));
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(stop, vector_id);
    EXPECT_EQ(ev, kEvBreak);
    EXPECT_EQ(pc(0), 0x200u);
    EXPECT_EQ(read(0, "ELR"), planted);
    EXPECT_EQ(read(0, "SPSR_EL1"), pstate);
    // Stepping onto the planted instruction ends at the vector too.
    ASSERT_TRUE(c_.write_named(0, "CPSR", pstate));
    set_pc(0, planted);
    step_once(0);
    EXPECT_EQ(pc(0), 0x200u);
    // A debugger puts the instruction back and goes on from ELR.
    ASSERT_EQ(c_.mem_write(0, 1, planted, 4, original), 0);
    ASSERT_TRUE(c_.write_named(0, "CPSR", pstate));
    set_pc(0, read(0, "ELR"));
    uint32_t end_id = 0;
    ASSERT_EQ(c_.bp_set(0, 1, p.sym("tight_loop"), &end_id), 0);
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(stop, end_id);
    std::vector<uint8_t> result;
    ASSERT_EQ(c_.mem_read(0, 1, p.sym("result"), 1, 8, &result), 0);
    EXPECT_EQ(result[0], 10);
}

TEST_F(ModeldRunTest, ResetPutsTheCoreAtItsResetAddressAndKeepsBreakpoints) {
    start({"--cores", kThreeKinds, "--reset-address", "0x8000", "--independent"});
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.line);
        const Program& p = program(is64(k.core));
        set_pc(k.core, p.sym("_start"));
        uint32_t id = 0, stop = 0, ev = 0;
        ASSERT_EQ(c_.bp_set(k.core, 1, p.sym("after_call"), &id), 0);
        ASSERT_EQ(c_.run(k.core), 0);
        ASSERT_TRUE(wait_halted(k.core, &stop, &ev));
        ASSERT_EQ(stop, id);
        ASSERT_EQ(c_.run(k.core), 0);  // on to the tight loop
        ASSERT_EQ(c_.reset(k.core), 0);
        uint32_t state = 0;
        ASSERT_EQ(c_.status(k.core, &state, &stop, &ev), 0);
        EXPECT_EQ(state, kHalted);
        EXPECT_EQ(stop, 0u);
        EXPECT_EQ(ev, 0u);
        EXPECT_EQ(pc(k.core), 0x8000u);
        EXPECT_EQ(read(k.core, reg(k.core, 0)), 0u);
        set_pc(k.core, p.sym("_start"));
        ASSERT_EQ(c_.run(k.core), 0);
        ASSERT_TRUE(wait_halted(k.core, &stop, &ev));
        EXPECT_EQ(stop, id);
        EXPECT_EQ(pc(k.core), p.sym("after_call"));
    }
}

TEST_F(ModeldRunTest, CodeWrittenWhileACoreRunsIsExecuted) {
    start({"--cores", "ARM_Cortex-A57,ARM_Cortex-R5", "--independent"});
    const uint64_t at = 0x60000;
    // b . ; then, once rewritten: add x9, x9, #1 ; b .
    auto word = [](uint32_t w) {
        return std::vector<uint8_t>{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                                    static_cast<uint8_t>(w >> 24)};
    };
    ASSERT_EQ(c_.mem_write(0, 1, at, 4, word(0x14000000)), 0);
    ASSERT_EQ(c_.mem_write(0, 1, at + 4, 4, word(0x14000000)), 0);
    ASSERT_TRUE(c_.write_named(0, "X9", 0));
    set_pc(0, at);
    ASSERT_EQ(c_.run(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(c_.mem_write(1, 1, at, 4, word(0x91000529)), 0);  // written through the other core
    for (int i = 0; i < 2000 && pc(0) != at + 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(c_.halt(0), 0);
    EXPECT_EQ(pc(0), at + 4);
    EXPECT_EQ(read(0, "X9"), 1u);
}

TEST_F(ModeldRunTest, LockStepRunsAndStopsEveryCoreTogether) {
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53"});  // together by default
    const Program& arm = program(false);
    const Program& a64 = program(true);
    set_pc(0, arm.sym("_start"));
    set_pc(1, a64.sym("tight_loop"));
    set_pc(2, a64.sym("tight_loop"));
    uint32_t id = 0;
    ASSERT_EQ(c_.bp_set(0, 1, arm.sym("after_call"), &id), 0);
    ASSERT_EQ(c_.run(1), 0);  // runs all three; core 0 soon stops them all
    uint32_t stop = 0, ev = 0;
    for (uint32_t core = 0; core < 3; ++core) {
        SCOPED_TRACE(core);
        ASSERT_TRUE(wait_halted(core, &stop, &ev));
        EXPECT_EQ(stop, core == 0 ? id : 0u);
        EXPECT_EQ(ev, core == 0 ? kEvBreak : kEvLockstep);
    }
    EXPECT_EQ(pc(0), arm.sym("after_call"));
    // A step moves only its own core.
    step_once(2);
    EXPECT_EQ(pc(1), a64.sym("tight_loop"));
    EXPECT_EQ(pc(0), arm.sym("after_call"));
    // Run of one and halt of another apply to all.
    ASSERT_EQ(c_.bp_clear(0, id), 0);
    ASSERT_EQ(c_.run(2), 0);
    for (uint32_t core = 0; core < 3; ++core) EXPECT_EQ(state_of(core), kRunning);
    ASSERT_EQ(c_.halt(1), 0);
    for (uint32_t core = 0; core < 3; ++core) {
        SCOPED_TRACE(core);
        uint32_t state = 0;
        ASSERT_EQ(c_.status(core, &state, &stop, &ev), 0);
        EXPECT_EQ(state, kHalted);
        EXPECT_EQ(ev, kEvHalt);
    }
}

TEST_F(ModeldRunTest, LockStepFaultLeavesTheCoreRunningUntilAnotherCoreStopsThemAll) {
    // A core that faults (here an undefined instruction, as a core with no
    // program meets at its reset address) goes on running as a real core
    // would, and stops nobody; a breakpoint of another core stops both.
    start({"--cores", "ARM_Cortex-A53,ARM_Cortex-R5"});
    const Program& arm = program(false);
    ASSERT_EQ(c_.mem_write(0, 1, 0x70000, 4, {0, 0, 0, 0}), 0);
    set_pc(0, 0x70000);
    set_pc(1, arm.sym("_start"));
    uint32_t id = 0;
    ASSERT_EQ(c_.bp_set(1, 1, arm.sym("after_call"), &id), 0);
    ASSERT_EQ(c_.run(0), 0);
    uint32_t stop = 0, ev = 0;
    ASSERT_TRUE(wait_halted(1, &stop, &ev));
    EXPECT_EQ(stop, id);
    EXPECT_EQ(ev, kEvBreak);
    ASSERT_TRUE(wait_halted(0, &stop, &ev));
    EXPECT_EQ(ev, kEvLockstep);
    EXPECT_EQ(pc(0), 0x70000u);
    // Without a breakpoint the faulted core stays running until a halt.
    ASSERT_EQ(c_.bp_clear(1, id), 0);
    set_pc(1, arm.sym("tight_loop"));
    ASSERT_EQ(c_.run(1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state_of(0), kRunning);
    EXPECT_EQ(state_of(1), kRunning);
    ASSERT_EQ(c_.halt(0), 0);
    for (uint32_t core = 0; core < 2; ++core) {
        SCOPED_TRACE(core);
        ASSERT_TRUE(wait_halted(core, &stop, &ev));
        EXPECT_EQ(ev, kEvHalt);
    }
}

TEST_F(ModeldRunTest, LockStepHaltOfACoreToldHaltedHoldsItOutOfTheOthersRunsUntilItsOwn) {
    // A client holds a core (one whose program has ended, say) by a halt
    // of it once a status told it halted: it stays where it is through the
    // others' runs and halts, until a run, step or reset of its own. A halt
    // that meets a core stopped since the client last looked holds nothing.
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53"});
    const Program& arm = program(false);
    const Program& a64 = program(true);
    set_pc(0, arm.sym("tight_loop"));
    set_pc(2, a64.sym("tight_loop"));
    const struct {
        int line;
        const char* release;
    } cases[] = {{__LINE__, "run"}, {__LINE__, "step"}, {__LINE__, "reset"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        set_pc(1, a64.sym("straight"));
        ASSERT_EQ(state_of(1), kHalted);
        ASSERT_EQ(c_.halt(1), 0);  // holds it
        for (uint32_t runner : {0u, 2u}) {
            ASSERT_EQ(c_.run(runner), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(state_of(runner), kRunning);
            EXPECT_EQ(state_of(2 - runner), kRunning);
            EXPECT_EQ(state_of(1), kHalted);
            EXPECT_EQ(pc(1), a64.sym("straight"));
            ASSERT_EQ(c_.halt(runner), 0);
            EXPECT_EQ(state_of(runner), kHalted);
        }
        const std::string release = c.release;
        if (release == "run") {
            ASSERT_EQ(c_.run(1), 0);
        } else {
            ASSERT_EQ(release == "step" ? c_.step(1) : c_.reset(1), 0);
            ASSERT_EQ(c_.run(0), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (uint32_t core = 0; core < 3; ++core) EXPECT_EQ(state_of(core), kRunning) << core;
        ASSERT_EQ(c_.halt(0), 0);
    }
    // A halt that finds the core stopped after a status said it ran is that
    // stop's halt.
    set_pc(1, a64.sym("tight_loop"));
    ASSERT_EQ(c_.run(0), 0);
    ASSERT_EQ(state_of(1), kRunning);
    ASSERT_EQ(c_.halt(0), 0);
    ASSERT_EQ(c_.halt(1), 0);
    ASSERT_EQ(c_.run(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state_of(1), kRunning);
    ASSERT_EQ(c_.halt(0), 0);
}

TEST_F(ModeldRunTest, LockStepNeverShowsOneCoreStoppedWhileAnotherRuns) {
    // The first status that shows the breakpoint's stop finds the other
    // core stopped too, however soon it is asked.
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
    const Program& arm = program(false);
    const Program& a64 = program(true);
    set_pc(0, arm.sym("tight_loop"));
    set_pc(1, a64.sym("tight_loop"));
    uint32_t id = 0;
    ASSERT_EQ(c_.bp_set(0, 1, arm.sym("tight_loop"), &id), 0);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(c_.run(1), 0);
        uint32_t state = kRunning, stop = 0, ev = 0;
        for (int look = 0; look < 100000 && state != kHalted; ++look) ASSERT_EQ(c_.status(0, &state, &stop, &ev), 0);
        ASSERT_EQ(state, kHalted);
        EXPECT_EQ(stop, id);
        EXPECT_EQ(state_of(1), kHalted);
    }
}

TEST_F(ModeldRunTest, EveryCoreOfAResumeExecutesAtLeastOneInstruction) {
    // A resumed core executes the instruction it stands on before a stop
    // can take it, also when another core's breakpoint stops them all at
    // once. Each core counts in a two-instruction loop with a breakpoint
    // on the count: every run moves each core (its count or its pc), and
    // a core that stops at its breakpoint went round its loop at most once.
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
    struct Loop {
        uint64_t at;
        std::vector<uint8_t> code;  // add r4/x4, #1; branch back to it
    };
    const Loop loops[2] = {
        {0x70000, {0x01, 0x40, 0x84, 0xe2, 0xfd, 0xff, 0xff, 0xea}},
        {0x70100, {0x84, 0x04, 0x00, 0x91, 0xff, 0xff, 0xff, 0x17}},
    };
    uint32_t ids[2] = {0, 0};
    uint64_t last_count[2], last_pc[2];
    for (uint32_t core = 0; core < 2; ++core) {
        ASSERT_EQ(c_.mem_write(core, 1, loops[core].at, 4, loops[core].code), 0);
        set_pc(core, loops[core].at);
        ASSERT_TRUE(c_.write_named(core, reg(core, 4), 0));
        ASSERT_EQ(c_.bp_set(core, 1, loops[core].at, &ids[core]), 0);
        last_count[core] = 0;
        last_pc[core] = loops[core].at;
    }
    int idle_runs = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(c_.run(static_cast<uint32_t>(round % 2)), 0);
        uint32_t stop[2] = {0, 0}, ev = 0;
        for (uint32_t core = 0; core < 2; ++core) ASSERT_TRUE(wait_halted(core, &stop[core], &ev));
        for (uint32_t core = 0; core < 2; ++core) {
            const uint64_t count = read(core, reg(core, 4)), now = pc(core);
            idle_runs += count == last_count[core] && now == last_pc[core];
            if (stop[core] == ids[core]) {
                // From the count it went once round; from the branch, straight to the count.
                EXPECT_EQ(count, last_count[core] + (last_pc[core] == loops[core].at ? 1 : 0)) << "core " << core;
            }
            last_count[core] = count;
            last_pc[core] = now;
        }
    }
    EXPECT_EQ(idle_runs, 0) << "core-runs that executed nothing";
}

TEST_F(ModeldRunTest, LockStepRunsSentBackToBackWhileEveryCoreStopsAreAnsweredAndStopAsOne) {
    // Each core stops at a breakpoint two instructions after any run, so
    // the cores' stops cross each other, and a second run comes before
    // the client looked: it meets cores whose stop is still on its way to
    // the others and starts them again. Every reply comes within the
    // client's bound, and each round the machine ends stopped as one.
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-R5,ARM_Cortex-A53"});
    const std::vector<uint8_t> arm_loop{0x01, 0x40, 0x84, 0xe2, 0xfd, 0xff, 0xff, 0xea};  // add r4, #1; b back
    const std::vector<uint8_t> a64_loop{0x84, 0x04, 0x00, 0x91, 0xff, 0xff, 0xff, 0x17};  // add x4, #1; b back
    constexpr uint32_t kCores = 4;
    for (uint32_t core = 0; core < kCores; ++core) {
        const uint64_t at = 0x70000 + 0x100 * core;
        ASSERT_EQ(c_.mem_write(core, 1, at, 4, is64(core) ? a64_loop : arm_loop), 0);
        set_pc(core, at);
        uint32_t id = 0;
        ASSERT_EQ(c_.bp_set(core, 1, at, &id), 0);
    }
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(c_.run(static_cast<uint32_t>(round % kCores)), 0);
        ASSERT_EQ(c_.run(static_cast<uint32_t>((round + 1) % kCores)), 0);
        uint32_t stop = 0, ev = 0;
        for (uint32_t core = 0; core < kCores; ++core) ASSERT_TRUE(wait_halted(core, &stop, &ev)) << "core " << core;
        for (uint32_t core = 0; core < kCores; ++core) ASSERT_EQ(state_of(core), kHalted) << "core " << core;
    }
}

TEST_F(ModeldRunTest, InjectedReplyFaults) {
    struct Case {
        int line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {__LINE__, {"--fault-bad-start", "97"}},
        {__LINE__, {"--fault-close-mid", "97"}},
        {__LINE__, {"--fault-oversize", "97"}},
        {__LINE__, {"--fault-status", "97:42"}},
        {__LINE__, {"--fault-oversize", "version"}},  // a command by its name
        {__LINE__, {"--fault-status", "version:42"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StandIn s;
        std::string error;
        ASSERT_TRUE(s.start(c.args, &error)) << error;
        Client client;
        ASSERT_TRUE(client.connect(s.port()));
        // Other commands are untouched.
        std::vector<CpuEntry> cpus;
        ASSERT_EQ(client.cpu_list(&cpus), 0);
        Reply r;
        bool got = client.transact(Payload(97), &r, 2000);
        const std::string& kind = c.args[0];
        if (kind == "--fault-bad-start" || kind == "--fault-close-mid") {
            EXPECT_FALSE(got);
        } else if (kind == "--fault-oversize") {
            ASSERT_TRUE(got);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.payload.size(), 6u + 4u + 64u);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(r.status, 42);
        }
    }
}

// A fault with a count shapes only the first replies to its command; the
// later ones are the daemon's own.
TEST_F(ModeldRunTest, AFaultWithACountShapesOnlyTheFirstReplies) {
    StandIn s;
    std::string error;
    ASSERT_TRUE(s.start({"--fault-status", "version:42", "--fault-times", "2"}, &error)) << error;
    Client client;
    ASSERT_TRUE(client.connect(s.port()));
    for (uint8_t want : {42, 42, 0, 0}) {
        SCOPED_TRACE(static_cast<int>(want));
        Reply r;
        ASSERT_TRUE(client.transact(Payload(97), &r, 2000));
        EXPECT_EQ(r.status, want);
    }
}

}  // namespace
}  // namespace modeld_test
