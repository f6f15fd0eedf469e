// The client end to end against the modeld-sim stand-in, which runs real
// ARM code: version and core list, register lists, memory and registers
// both ways, run, halt, step, breakpoints, status, reset, the daemon's own
// error codes, both threads sharing the link, and injected reply faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "probe/pb_error.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "tools/modeld/modeld_client.h"

namespace {

using cadi_test::messages;

// The state word cadi_status() gives for a stopped core.
constexpr uint32_t kHalted = 2;
// Bit 5 of the CPSR, the T bit: set means the core decodes Thumb, clear means ARM.
constexpr uint32_t kThumbBit = 0x20;
// The loop's branch sits at kCode + 8 and holds an offset of -4 words. ARM counts from the
// instruction's address plus 8, so the target is 0x1010 - 0x10 = 0x1000, the add.
constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kCounter = 0x2000;
// ARM: add r0, r0, #1 ; str r0, [r1] ; b (back to the add). r1 holds
// kCounter, so a running loop can be watched through memory.
const uint8_t kLoop[] = {0x01, 0x00, 0x80, 0xe2, 0x00, 0x00, 0x81, 0xe5, 0xfc, 0xff, 0xff, 0xea};

class CadiModeldTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cadi_test::install_recorder();
        // The options are global, so they are set anew here and a test cannot pass its own on to
        // the next.
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
    }
    void TearDown() override {
        // Runs while stand_in_ still lives, since the fixture's members are destroyed after
        // TearDown. The client thus closes its side first.
        cadi_disconnect();
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    void start(std::vector<std::string> extra = {}) {
        // The order fixes the core indexes the tests use: 0 is the Cortex-R5 with R registers, 1
        // is the Cortex-A53 with X registers.
        std::vector<std::string> args{"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(stand_in_.start(args, &error)) << error;
        ASSERT_EQ(cadi_connect(address().c_str()), 0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(stand_in_.port()); }

    // The index of a group-0 register of core 0 by name.
    uint32_t reg_index(const char* name) {
        // The list is allocated by the call and goes back through cadi_free_reg_ids(), so the
        // index is copied out before that.
        cadi_reg_entry* regs = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(cadi_reg_ids(0, 0, &regs, &count), 0u);
        // Marks "not found". The check below then names the missing register instead of letting a
        // wrong index reach the daemon unnoticed.
        uint32_t index = ~0u;
        for (uint32_t i = 0; i < count; ++i) {
            // Takes the index field and not the position i, because the read and write calls
            // expect the daemon's own number.
            if (std::string(regs[i].name) == name) index = regs[i].index;
        }
        cadi_free_reg_ids(regs, count);
        EXPECT_NE(index, ~0u) << name;
        return index;
    }
    uint64_t read_reg(uint32_t index) {
        uint64_t v = ~uint64_t{0};
        // In and out: the room in v on entry, the number of values delivered on return.
        uint32_t count = 1;
        EXPECT_EQ(cadi_reg_read(0, 0, index, &count, &v), 0u);
        EXPECT_EQ(count, 1u);
        return v;
    }
    void write_reg(uint32_t index, uint64_t value) { EXPECT_EQ(cadi_reg_write(0, 0, index, 1, &value), 0u); }
    // Core 0 in ARM state at the loop, r0 = 0.
    void load_loop() {
        // Three elements of 4 bytes, the 12 bytes of kLoop, written to memory space 1.
        ASSERT_EQ(cadi_mem_write(0, 1, kCode, 3, 4, kLoop), 0u);
        write_reg(reg_index("R0"), 0);
        write_reg(reg_index("R1"), kCounter);
        // R15 is the program counter, so the next run or step begins at the add.
        write_reg(reg_index("R15"), kCode);
        uint32_t cpsr = reg_index("CPSR");
        // Changes the T bit alone and keeps mode and flags: 0x1f3 would become 0x1d3. With the bit
        // left set the core would decode the loop's words as Thumb.
        write_reg(cpsr, read_reg(cpsr) & ~uint64_t{kThumbBit});
    }
    // Polls (bounded) until core 0 is halted; answers its stop word.
    bool wait_halted(uint32_t* stop) {
        for (int i = 0; i < 5000; ++i) {
            uint32_t state = 0, event = 0;
            // A failed status request ends the wait at once, so false means either an error or a
            // core that kept running for the whole wait.
            if (cadi_status(0, &state, stop, &event) != 0) return false;
            if (state == kHalted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    modeld_test::StandIn stand_in_;
};

TEST_F(CadiModeldTest, VersionCoreListAndRegisterListsComeFromTheDaemon) {
    start();
    uint32_t version = 0;
    EXPECT_EQ(cadi_version(&version), 0u);
    EXPECT_EQ(version, 2u);

    cadi_cpu_entry* cpus = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(cadi_cpu_list(&cpus, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(cpus[0].name, "ARM_Cortex-R5");
    EXPECT_STREQ(cpus[1].name, "ARM_Cortex-A53");
    // Calls take the position in this list as the core number, as the tests do, while the id is a
    // separate value.
    EXPECT_NE(cpus[1].id, 1u) << "the daemon's id is not the core's position";
    EXPECT_GE(cpus[0].register_groups, 1u);
    EXPECT_EQ(cpus[0].memory_spaces, 2u);
    cadi_free_cpu_list(cpus, count);

    // Each core lists its own registers: the A53's are 64-bit ones.
    cadi_reg_entry* regs = nullptr;
    ASSERT_EQ(cadi_reg_ids(1, 0, &regs, &count), 0u);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.push_back(regs[i].name);
        EXPECT_EQ(regs[i].group, 0u);
        EXPECT_EQ(std::string(regs[i].name).find(' '), std::string::npos);
    }
    cadi_free_reg_ids(regs, count);
    // R15 is a name of the R5, so its absence shows that the list was asked for core 1 and not for
    // core 0 again.
    EXPECT_EQ(std::find(names.begin(), names.end(), "R15"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "X0"), names.end());
}

TEST_F(CadiModeldTest, MemoryAndRegistersRoundTrip) {
    start();
    const uint8_t pattern[] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    // Eight elements of one byte here, two of four bytes in the read below: the same 8 bytes,
    // which must come back in the same order whatever the element size.
    ASSERT_EQ(cadi_mem_write(0, 1, 0x2000, 8, 1, pattern), 0u);
    uint8_t back[8] = {};
    ASSERT_EQ(cadi_mem_read(1, 0, 0x2000, 2, 4, back), 0u) << "another core, the other space, wider elements";
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(pattern, pattern + 8));

    uint32_t r1 = reg_index("R1");
    const uint64_t values[3] = {0x11111111, 0x22222222, 0x33333333};
    // One request covers three registers with consecutive indexes, beginning at R1.
    ASSERT_EQ(cadi_reg_write(0, 0, r1, 3, values), 0u);
    uint64_t got[3] = {};
    uint32_t count = 3;
    ASSERT_EQ(cadi_reg_read(0, 0, r1, &count, got), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint64_t>(got, got + 3), std::vector<uint64_t>(values, values + 3));
}

TEST_F(CadiModeldTest, RunHaltStepAndBreakpointsDriveRealCode) {
    start();
    load_loop();
    uint32_t r0 = reg_index("R0"), pc = reg_index("R15");

    // Executes just the add: r0 goes from 0 to 1 and the pc from 0x1000 to 0x1004.
    ASSERT_EQ(cadi_singlestep(0, 0), 0u);
    EXPECT_EQ(read_reg(pc), kCode + 4);
    EXPECT_EQ(read_reg(r0), 1u);

    ASSERT_EQ(cadi_run(0), 0u);
    uint32_t counter = 0;
    // Reads memory while the core runs. The str puts r0 at kCounter on each pass, so a growing
    // value proves that the loop is executing.
    for (int i = 0; i < 5000 && counter < 100; ++i) {
        ASSERT_EQ(cadi_mem_read(0, 1, kCounter, 1, 4, &counter), 0u);
        if (counter < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(counter, 100u) << "the loop runs";
    ASSERT_EQ(cadi_halt(0), 0u);
    uint32_t state = 0, stop = 0, event = 0;
    ASSERT_EQ(cadi_status(0, &state, &stop, &event), 0u);
    EXPECT_EQ(state, kHalted);
    // The add comes before the str and the loop ran on after the last read, so r0 is at least the
    // value seen in memory.
    EXPECT_GE(read_reg(r0), counter);

    uint32_t id = 0;
    // Placed on the str, the second instruction, so the core has to execute the add before it
    // stops.
    ASSERT_EQ(cadi_swbp_set(0, 1, kCode + 4, &id), 0u);
    EXPECT_NE(id, 0u);
    // The halt may have left the pc at any of the three instructions, so it is put back to the
    // add.
    write_reg(pc, kCode);
    ASSERT_EQ(cadi_run(0), 0u);
    ASSERT_TRUE(wait_halted(&stop));
    // The stop word carries the id of the breakpoint that was hit, which is why the id must not be
    // 0 above.
    EXPECT_EQ(stop, id);
    // The core stops before executing the instruction at the breakpoint.
    EXPECT_EQ(read_reg(pc), kCode + 4);
    EXPECT_EQ(cadi_swbp_clear(0, id), 0u);
    EXPECT_NE(cadi_swbp_clear(0, id), 0u) << "the daemon's error code for an unknown breakpoint";
    EXPECT_TRUE(messages().empty());
}

TEST_F(CadiModeldTest, ResetStopsTheProxyAndRestartsTheCore) {
    start();
    load_loop();
    // Moves the pc to 0x1004 so that the 0 read after the reset is the work of the reset.
    ASSERT_EQ(cadi_singlestep(0, 0), 0u);
    ASSERT_EQ(cadi_reset(0, 0), 0u);
    ASSERT_NE(pb_error_last(), nullptr);
    // The attempt to stop the proxy leaves this text as the last error, and the reset still
    // answers 0.
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING) << "the reset stopped the proxy of core 0 first";
    EXPECT_EQ(read_reg(reg_index("R15")), 0u) << "the stand-in's reset address";

    // Both start at 0, which differs from the expected answers, so the checks cannot pass on
    // values that were never written.
    uint8_t space = 0;
    uint64_t address = 0;
    EXPECT_EQ(cadi_translate_address(0, 1, 0, 0x1234, &space, &address), 0u);
    EXPECT_EQ(space, 1u);
    EXPECT_EQ(address, 0x1234u);
    cadi_cache_params cache{};
    EXPECT_EQ(cadi_cache_info(1, 0, &cache), 0u);
    EXPECT_EQ(cache.line_size, 64u);
    EXPECT_EQ(cache.associativity, 4u);
}

TEST_F(CadiModeldTest, DaemonErrorCodesAreAnsweredAndTheLinkGoesOn) {
    start({"--fault-status", "36:77"});
    uint8_t buffer[4];
    // The status from the daemon's reply is handed through unchanged: 77 in the option, 77 here.
    EXPECT_EQ(cadi_halt(0), 77u);
    EXPECT_NE(cadi_mem_read(9, 1, 0, 4, 1, buffer), 0u) << "no such core";
    EXPECT_NE(cadi_mem_read(0, 5, 0, 4, 1, buffer), 0u) << "no such space";
    // There are two cores, so 2 is the first index out of range.
    EXPECT_NE(cadi_run(2), 0u);
    uint32_t version = 0;
    // An error status is an ordinary reply. The link stays in step and the next request succeeds.
    EXPECT_EQ(cadi_version(&version), 0u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(CadiModeldTest, ExtraValuesInAReplyAreCut) {
    start({"--fault-oversize", "18"});
    uint32_t r2 = reg_index("R2");
    write_reg(r2, 0x5566);
    // values[1] lies beyond the count of 1 asked for. It is a guard: it must still hold 0xabcd
    // after the read, or the extra value was stored past the caller's room.
    uint64_t values[2] = {0, 0xabcd};
    uint32_t count = 1;
    ASSERT_EQ(cadi_reg_read(0, 0, r2, &count, values), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 0x5566u);
    EXPECT_EQ(values[1], 0xabcdu);
}

// Requests of the main thread and the worker thread never mix on the
// socket: every reply belongs to its own request.
TEST_F(CadiModeldTest, TwoThreadsShareTheLinkWithoutMixingReplies) {
    start();
    const uint8_t pattern[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(cadi_mem_write(0, 1, 0x3000, 8, 1, pattern), 0u);
    uint32_t r3 = reg_index("R3");
    write_reg(r3, 0x12345678);
    // A plain int will do: the worker alone writes it, and the main thread reads it after the
    // join.
    int worker_bad = 0;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            uint8_t got[8] = {};
            if (cadi_mem_read(0, 1, 0x3000, 8, 1, got) != 0 ||
                std::vector<uint8_t>(got, got + 8) != std::vector<uint8_t>(pattern, pattern + 8))
                ++worker_bad;
        }
    });
    int main_bad = 0;
    for (int i = 0; i < 200; ++i) {
        if (read_reg(r3) != 0x12345678) ++main_bad;
    }
    worker.join();
    EXPECT_EQ(worker_bad, 0);
    EXPECT_EQ(main_bad, 0);
    // Texts from the worker are merely queued, so they must be printed first, or the check below
    // would overlook them.
    cadi_flush_messages();
    EXPECT_TRUE(messages().empty());
}

TEST_F(CadiModeldTest, DisconnectLetsTheDaemonServeTheNextConnection) {
    start();
    cadi_disconnect();
    // -1 is the socket's value while there is no connection.
    EXPECT_EQ(cadi_socket, -1);
    ASSERT_EQ(cadi_connect(address().c_str()), 0);
    uint32_t version = 0;
    EXPECT_EQ(cadi_version(&version), 0u);
    EXPECT_EQ(version, 2u);
}

// The stand-in is started outside the dying child (a forked one), which
// would otherwise leave it running with the death test's output pipe.
TEST_F(CadiModeldTest, BrokenRepliesFromTheDaemonEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int line;
        const char* fault;
        const char* pattern;
    };
    const Case cases[] = {
        {__LINE__, "--fault-bad-start", "reply header incorrect \\(0x5a\\)!"},
        {__LINE__, "--fault-close-mid",
         "reply payload recv\\(\\) returned 0 with error 'the model daemon closed the connection'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        modeld_test::StandIn faulty;
        std::string error;
        ASSERT_TRUE(faulty.start({c.fault, "97"}, &error)) << error;
        std::string where = "127.0.0.1:" + std::to_string(faulty.port());
        // In the child messages_to_stderr() has to come before install_recorder(), which otherwise
        // captures standard output again and hides the texts the pattern looks for.
        EXPECT_EXIT(
            {
                cadi_test::messages_to_stderr();
                cadi_test::install_recorder();  // the forked child's own main thread
                cadi_connect(where.c_str());
                uint32_t version = 0;
                cadi_version(&version);
                std::fprintf(stderr, "returned\n");
            },
            ::testing::ExitedWithCode(1), c.pattern);
    }
}

}  // namespace
