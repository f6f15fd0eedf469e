// The back end's server and cores against a real modeld-sim: connection
// and core list, registers by name on 32- and 64-bit cores, memory
// blocks and spaces, run to a breakpoint, halt, step, reset, stop
// processing, the options and script commands, and the link's failure
// paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_run_control.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "probe/pb_error.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "refusing_ports.h"
#include "shared/dbscript/dbs_if.h"
#include "shared/gen_number.h"
#include "simbridge_test_support.h"

namespace {

using cadi_test::messages;
using simbridge_test::has_message;
using simbridge_test::Target;

constexpr const char* kMixed = "ARM_Cortex-R5,ARM_Cortex-A53";
constexpr uint32_t kRam = 0x100000;

// One batch of the back end's status processing (coherent status), which
// takes what it finds into the statuses and always succeeds.
void process_batch(dbserv* server, bool send, const simbridge_pending_statuses& pending = {}) {
    EXPECT_EQ(server->process_status_changes(send, false, pending), dbreq_result::success);
}


class SimbridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
    }
    void TearDown() override {
        target_.stop();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    void start(const std::string& cores = kMixed, const std::vector<std::string>& extra = {}) {
        std::string error;
        ASSERT_TRUE(target_.start(cores, extra, &error)) << error;
        ASSERT_EQ(target_.connect(), dberr_none) << (GetServerMessages() ? GetServerMessages() : "");
    }
    // Both demo programs loaded, on the R5 (core 1) and the A53 (core 2),
    // each core at the symbol given.
    void load_programs(const char* r5_at, const char* a53_at) {
        ASSERT_TRUE(target_.load(target_.core(1), simbridge_test::arm_program()));
        ASSERT_TRUE(target_.load(target_.core(2), simbridge_test::aarch64_program()));
        simbridge_test::write_reg(target_.core(1), "pc", simbridge_test::arm_program().symbol(r5_at));
        simbridge_test::write_reg(target_.core(2), "pc", simbridge_test::aarch64_program().symbol(a53_at));
    }
    dbreg_simbridge* reg(dbcpu_simbridge* core, const char* name) {
        return static_cast<dbreg_simbridge*>(core->find_register(name));
    }

    Target target_;
};

TEST_F(SimbridgeServerTest, ConnectMakesACoreForEveryKnownDaemonCore) {
    cadi_options.verbose = true;
    start("ARM_Cortex-R5,ARM_Cortex-R5F,ARM_Cortex-A53");
    EXPECT_TRUE(has_message("3 cores found:"));
    EXPECT_TRUE(has_message("Unknown core ARM_Cortex-R5F ignored."));
    ASSERT_EQ(target_.server()->core_count, 2u);
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm*>(r5));
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm64*>(a53));
    EXPECT_EQ(r5->cadi_core_index, 0u);
    EXPECT_EQ(a53->cadi_core_index, 2u) << "the daemon's position, the unknown core counted";
    EXPECT_STREQ(r5->display_name, "Cortex-R5");
    EXPECT_STREQ(a53->display_name, "Cortex-A53");
    EXPECT_EQ(r5->byte_order, DB_LITTLE_ENDIAN);
    EXPECT_EQ(r5->breakpoint_instruction.size, 4u);
    EXPECT_EQ(a53->breakpoint_instruction.bytes[3], 0xd4);
    EXPECT_EQ(target_.server()->name, std::string("simbridge"));
    EXPECT_FALSE(target_.server()->register_caching);
}

TEST_F(SimbridgeServerTest, Aarch32MakesA64BitDaemonCoreA32BitCore) {
    g_simbridge.aarch32 = true;
    start("ARM_Cortex-R5,ARM_Cortex-A53");
    EXPECT_TRUE(has_message("Unknown core ARM_Cortex-R5 ignored."));
    ASSERT_EQ(target_.server()->core_count, 1u);
    dbcpu_simbridge* core = target_.core(1);
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm*>(core));
    EXPECT_EQ(core->cadi_core_index, 1u);
    EXPECT_STREQ(core->display_name, "Cortex-A53");
    EXPECT_EQ(GetCpuMinorType(core->process), 73u);
    EXPECT_EQ(simbridge_test::read_reg(core, "cpsr") & 0x1ff, 0x1d0u) << "written at init";
}

TEST_F(SimbridgeServerTest, CpuTablesFollowTheAarch32Option) {
    struct Case {
        int line;
        bool aarch32;
        const char* daemon_name;
        const char* architecture;  // null: not in the table
        uint32_t minor;
    };
    const Case cases[] = {
        {__LINE__, false, "ARMAEMv8-A_MP", "ARM64", 65}, {__LINE__, false, "arm_cortex-r5", "ARM", 64},
        {__LINE__, false, "ARM_Cortex-A73", "ARM64", 69}, {__LINE__, true, "ARM_Cortex-A53", "ARM", 73},
        {__LINE__, true, "ARM_Cortex-R5", nullptr, 0},    {__LINE__, false, "Cortex-R5", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_simbridge.aarch32 = c.aarch32;
        const simbridge_cpu_type* row = cadi_find_cpu_type(c.daemon_name);
        if (!c.architecture) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->architecture, c.architecture);
        EXPECT_EQ(row->minor, c.minor);
    }
}

TEST_F(SimbridgeServerTest, RegistersByNameOnBothKindsOfCore) {
    start();
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    simbridge_test::write_reg(r5, "r3", 0x12345678);
    EXPECT_EQ(simbridge_test::read_reg(r5, "r3"), 0x12345678u);
    simbridge_test::write_reg(r5, "pc", 0x8000);
    EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), 0x8000u);
    simbridge_test::write_reg(a53, "r5", 0x1122334455667788u);
    EXPECT_EQ(simbridge_test::read_reg(a53, "r5"), 0x1122334455667788u);
    simbridge_test::write_reg(a53, "pc", 0x40000);
    EXPECT_EQ(simbridge_test::read_reg(a53, "pc"), 0x40000u);
    // The 64-bit core's r5 is the daemon's X5; the daemon's name gets no
    // second descriptor.
    dbreg_simbridge* r5_of_a53 = reg(a53, "r5");
    ASSERT_NE(r5_of_a53, nullptr);
    uint32_t daemon_only = 0;
    std::vector<std::string> names;
    for (dbreg* r = a53->register_list; r; r = r->next_reg()) {
        auto* s = static_cast<dbreg_simbridge*>(r);
        if (r != r5_of_a53) {
            EXPECT_FALSE(s->group == r5_of_a53->group && s->index == r5_of_a53->index) << r->name;
        }
        if (r->number >= 5000) {
            EXPECT_EQ(r->number, 5000 + daemon_only) << r->name;
            ++daemon_only;
            names.push_back(r->name);
        }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    // Each core has its own register set: the R5 knows no 64-bit names.
    EXPECT_EQ(r5->find_register("ID_AA64DFR0_EL1"), nullptr);
    EXPECT_NE(a53->find_register("ID_AA64DFR0_EL1"), nullptr);
}

// A core set up again builds its registers anew: every name still finds
// its register, on both kinds of core, through the lists of the new set-up
// only.
TEST_F(SimbridgeServerTest, ACoreSetUpAgainFindsItsRegistersAnew) {
    start();
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbcpu_simbridge* core = target_.core(pid);
        simbridge_test::write_reg(core, "r3", 0x1234);
        ASSERT_EQ(core->init_core(), dberr_none);
        ASSERT_EQ(core->init_core(), dberr_none);
        for (const char* name : {"pc", "r3", "cpsr"}) {
            SCOPED_TRACE(name);
            dbreg* found = core->find_register(name);
            ASSERT_NE(found, nullptr);
            bool listed = false;
            for (dbreg* r = core->register_list; r; r = r->next_reg()) listed = listed || r == found;
            EXPECT_TRUE(listed);
        }
        EXPECT_EQ(simbridge_test::read_reg(core, "r3"), 0x1234u);
        simbridge_test::write_reg(core, "pc", 0x8000);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0x8000u);
    }
}

TEST_F(SimbridgeServerTest, DebugFeaturePseudoRegistersOfA64BitCore) {
    start("ARM_Cortex-A53");
    dbcpu_simbridge* a53 = target_.core(1);
    dbreg registers[] = {dbreg("debug features", 4096, 4, 0), dbreg("debug features 2", 4097, 4, 0)};
    regbuf value{};
    ASSERT_TRUE(regbuf_alloc(&value, 4));
    ASSERT_EQ(a53->target_register_read(&registers[1], &value), dberr_none);
    uint64_t word = 1;
    regbuf_get_u64(&value, &word);
    EXPECT_EQ(word, 0u);
    ASSERT_EQ(a53->target_register_read(&registers[0], &value), dberr_none);
    regbuf_get_u64(&value, &word);
    uint64_t dfr0 = simbridge_test::read_reg(a53, "ID_AA64DFR0_EL1");
    EXPECT_EQ(word & 0xff, ((dfr0 >> 12) & 0xf) | ((dfr0 >> 20) & 0xf) << 4);
    EXPECT_EQ(word >> 20, 0u);
    regbuf_free(&value);
    // The table's names for them stay though the daemon has no such
    // registers.
    EXPECT_EQ(simbridge_test::read_reg(a53, "__qmk_pfr1"), 0u);
    EXPECT_EQ(simbridge_test::read_reg(a53, "__qmk_pfr0"), word);
}

TEST_F(SimbridgeServerTest, MemoryBlocksSpacesAndOffset) {
    start();
    dbcpu_simbridge* r5 = target_.core(1);
    std::vector<uint8_t> block(4096), back(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(r5->target_memory_write(' ', kRam, 1024, 4, block.data()), dberr_none);
    ASSERT_EQ(target_.core(2)->target_memory_read('@', kRam, 4096, 1, back.data()), dberr_none);
    EXPECT_EQ(back, block);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(r5->target_memory_read('?', kRam, 1, 0, back.data()), dberr_none) << "space 0, width 0 sent as 1";
    EXPECT_EQ(back[0], block[0]);
    EXPECT_EQ(r5->target_memory_read('$', kRam, 4, 1, back.data()), dberr_failure);
    EXPECT_TRUE(has_message("simbridge: MEMORY READ: unsupported memory space 36."));
    EXPECT_EQ(r5->target_memory_write('$', kRam, 4, 1, back.data()), dberr_failure);
    EXPECT_TRUE(has_message("simbridge: MEMORY WRITE: unsupported memory space 36."));
    g_simbridge.voffset = -16;
    uint8_t four[4] = {};
    ASSERT_EQ(r5->target_memory_read(' ', kRam + 0x10, 4, 1, four), dberr_none);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), std::vector<uint8_t>(block.begin(), block.begin() + 4));
}

// Breakpoints are planted by the daemon; the stop is classified as an
// execution break and the pc stands on the breakpoint.
TEST_F(SimbridgeServerTest, RunToABreakpointInARealProgram) {
    start();
    struct Case {
        int line;
        uint32_t pid;
        bool is64;
    };
    const Case cases[] = {{__LINE__, 1, false}, {__LINE__, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbcpu_simbridge* core = target_.core(c.pid);
        const ElfImage& image = c.is64 ? simbridge_test::aarch64_program() : simbridge_test::arm_program();
        ASSERT_TRUE(target_.load(core, image));
        simbridge_test::write_reg(core, "pc", image.symbol("_start"));
        uint64_t at = image.symbol("after_call");
        ASSERT_EQ(core->swbp_set(' ', at, nullptr, 0), dberr_none);
        ASSERT_EQ(core->target_run(0), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_NE(core->stop_word, 0u);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), at);
        EXPECT_EQ(simbridge_test::read_reg(core, "r0"), 10u);  // 7 + 3
        ASSERT_EQ(core->fixup_after_stop(StatHalted), dberr_none);
        EXPECT_EQ(core->process->status->status, StatExecBreak);
        ASSERT_EQ(core->swbp_remove(' ', at, 0), dberr_none);
    }
}

TEST_F(SimbridgeServerTest, HaltStepAndReset) {
    start();
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbcpu_simbridge* core = target_.core(pid);
        bool is64 = pid == 2;
        const ElfImage& image = is64 ? simbridge_test::aarch64_program() : simbridge_test::arm_program();
        ASSERT_TRUE(target_.load(core, image));
        uint64_t loop = image.symbol("tight_loop");
        simbridge_test::write_reg(core, "pc", loop);
        ASSERT_EQ(core->target_run(0), dberr_none);
        EXPECT_FALSE(core->is_halted() & 0xff);
        EXPECT_TRUE(core->is_running());
        ASSERT_EQ(core->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), loop);
        // A halt without a breakpoint is reported halted.
        process_batch(target_.server(), false);
        EXPECT_EQ(core->process->status->status, StatHalted);

        uint64_t start = image.symbol("loop_done");
        simbridge_test::write_reg(core, "pc", start);
        ASSERT_EQ(core->target_singlestep(), dberr_none);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), start + 4);

        ASSERT_EQ(core->target_reset(0), dberr_none);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0u) << "the stand-in's reset address";
        EXPECT_TRUE(core->is_halted() & 0xff);
        // Reset and run: running from the reset address afterwards, where
        // a branch to itself waits.
        uint8_t self_branch[4];
        gen_store_le32(self_branch, is64 ? 0x14000000u : 0xeafffffeu);
        ASSERT_EQ(core->target_memory_write(' ', 0, 1, 4, self_branch), dberr_none);
        ASSERT_EQ(core->target_reset(SIMBRIDGE_RESET_AND_RUN), dberr_none);
        EXPECT_TRUE(core->is_running());
        ASSERT_EQ(core->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(core));
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0u);
    }
    ASSERT_NE(pb_error_last(), nullptr);
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING) << "each reset first stops the probe proxy";
}

// Stops collected for every core at once: each status goes out once, and
// the latches are clear afterwards.
class RecordingRunControl : public simbridge_run_control {
public:
    void send_status_change(uint32_t pid, const TCS_XTRA& extra) override { sent.emplace_back(pid, extra.which); }
    std::vector<std::pair<uint32_t, int32_t>> sent;
};

// With freeze mode off the coordinator hands each notified status change
// to the request layer's status sender.
class NotifiedRequests : public RefusingRequestPort {
public:
    void send_status_change(uint32_t pid, int32_t) override { notified.push_back(pid); }
    std::vector<uint32_t> notified;
};

TEST_F(SimbridgeServerTest, StatusChangesOfAllCoresAreSentOnce) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start(kMixed, {"--independent"});  // the A53 runs on while the R5 stops
    NotifiedRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_NO_FATAL_FAILURE(load_programs("_start", "tight_loop"));
    ASSERT_EQ(r5->swbp_set(' ', simbridge_test::arm_program().symbol("after_call"), nullptr, 0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    SetProcessStatus(a53->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_EQ(a53->target_run(0), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));

    EXPECT_EQ(target_.server()->process_status_changes(true, false, {}), dbreq_result::success);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatExecBreak}}));
    EXPECT_EQ(env.notified, std::vector<uint32_t>{1});
    EXPECT_EQ(a53->process->status->status, StatRunning);
    EXPECT_EQ(r5->latched_event_word, 0u) << "the stop was taken";
    process_batch(target_.server(), true);
    EXPECT_EQ(rc.sent.size(), 1u) << "a second look without a new stop sends nothing";

    ASSERT_EQ(a53->target_halt(), dberr_none);
    ASSERT_TRUE(target_.wait_halted(a53));
    simbridge_pending_statuses pending{{a53->process, StatHalted}};
    process_batch(target_.server(), true, pending);
    EXPECT_EQ(rc.sent.back(), (std::pair<uint32_t, int32_t>{2, StatHalted}));
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

// A step from a breakpoint is no second breakpoint hit: whatever looked at
// the core while it stood at the breakpoint, the stop of the step is
// reported without the breakpoint's stop word, as after a run.
TEST_F(SimbridgeServerTest, AStepFromABreakpointLeavesTheBreakpointBehind) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start("ARM_Cortex-R5");
    NotifiedRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    ASSERT_TRUE(target_.load(r5, simbridge_test::arm_program()));
    simbridge_test::write_reg(r5, "pc", simbridge_test::arm_program().symbol("_start"));
    ASSERT_EQ(r5->swbp_set(' ', simbridge_test::arm_program().symbol("after_call"), nullptr, 0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));
    process_batch(target_.server(), true);
    ASSERT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatExecBreak}}));
    r5->is_halted();  // a status query while it stands there
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_singlestep(), dberr_none);
    rc.sent.clear();
    process_batch(target_.server(), true);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}}));
    EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), simbridge_test::arm_program().symbol("after_call") + 4);
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

// A core that was single-stepped and stopped at a breakpoint stays
// StatStepped; without the step the same stop is the breakpoint's.
TEST_F(SimbridgeServerTest, AStepThatStopsAtABreakpointStaysAStep) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    for (int32_t kind : {StatStepped, StatExecBreak}) {
        SCOPED_TRACE(kind);
        SetProcessStatus(r5->process, StatRunning);
        r5->latched_event_word = 1;
        r5->latched_stop_word = 5;
        r5->latched_halted = 1;
        simbridge_pending_statuses pending;
        if (kind == StatStepped) pending[r5->process] = StatStepped;
        process_batch(target_.server(), false, pending);
        EXPECT_EQ(r5->process->status->status, kind);
    }
}

// A core that another core's stop halted where one of its breakpoints
// stands, before it executed it, has reached that breakpoint: the daemon's
// next run would go through it. A halt the server asked for itself stays
// a halt, and so does one where no breakpoint stands, and one of a core
// that has not run since its stop at that breakpoint was taken; a look at
// the core that asks no halt of it changes nothing.
TEST_F(SimbridgeServerTest, ACoreFrozenAtItsBreakpointHasReachedIt) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    ASSERT_TRUE(target_.load(r5, simbridge_test::arm_program()));
    const uint64_t at = simbridge_test::arm_program().symbol("after_call");
    ASSERT_EQ(r5->swbp_set(' ', at, nullptr, 0), dberr_none);
    struct Row {
        int line;
        bool ran;  // the core was run and halted since the row before
        uint64_t pc;
        int32_t asked;  // the halt kind the core is analysed with, StatNil for none
        int32_t want;
    };
    const Row rows[] = {
        {__LINE__, false, at, StatNil, StatExecBreak},
        {__LINE__, false, at, StatNil, StatHalted},  // still the stop taken before
        {__LINE__, true, at, StatNil, StatExecBreak},
        {__LINE__, true, at, StatHalted, StatHalted},
        {__LINE__, true, at + 4, StatNil, StatHalted},
        {__LINE__, true, at, StatNil, StatExecBreak},
        // A look at the core (its status asked) halts nothing: the stop is
        // still the breakpoint's.
        {__LINE__, true, at, StatRunning, StatExecBreak},
        {__LINE__, true, at + 4, StatRunning, StatHalted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.ran) {
            ASSERT_EQ(cadi_run(r5->cadi_core_index), 0u);
            ASSERT_EQ(cadi_halt(r5->cadi_core_index), 0u);
        }
        simbridge_test::write_reg(r5, "pc", row.pc);
        SetProcessStatus(r5->process, StatRunning);
        r5->is_halted();
        r5->latched_event_word = 16;  // halted with another core, no stop word
        r5->latched_stop_word = 0;
        r5->latched_halted = 1;
        simbridge_pending_statuses pending;
        if (row.asked != StatNil) pending[r5->process] = row.asked;
        process_batch(target_.server(), false, pending);
        EXPECT_EQ(r5->process->status->status, row.want);
        EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), row.pc);
    }
    ASSERT_EQ(r5->swbp_remove(' ', at, 0), dberr_none);
}

// A halt the daemon reports without an event is still a stop: the core
// is reported halted, not running for ever; but only while it is halted.
TEST_F(SimbridgeServerTest, AHaltWithoutAnEventIsReportedHalted) {
    start("ARM_Cortex-R5");
    dbcpu_simbridge* r5 = target_.core(1);
    SetProcessStatus(r5->process, StatRunning);
    // The daemon's event word was read (and so cleared) by an earlier query.
    r5->is_halted();
    r5->latched_event_word = 0;
    r5->latched_halted = 0;
    process_batch(target_.server(), false);
    EXPECT_EQ(r5->process->status->status, StatHalted);

    // A look from before a run the core did not make itself (a daemon that
    // runs its cores together ran it with another) is no stop: the core
    // runs.
    ASSERT_TRUE(r5->is_halted() & 0xff);
    ASSERT_EQ(cadi_run(r5->cadi_core_index), 0u);
    SetProcessStatus(r5->process, StatRunning);
    process_batch(target_.server(), false);
    EXPECT_EQ(r5->process->status->status, StatRunning);
    ASSERT_EQ(r5->target_halt(), dberr_none);
}

// Options and script commands of the back end.
TEST_F(SimbridgeServerTest, OptionsTakeTheirValuesOrAreRefused) {
    start("ARM_Cortex-R5");
    struct Case {
        int line;
        std::vector<const char*> words;
        int answer;
        const char* message;  // null: none
    };
    const Case cases[] = {
        {__LINE__, {"voffset", "-16"}, 1, nullptr},
        {__LINE__, {"voffset", "0"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"voffset", "0x10"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"voffset"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"zeblo_port", "7000"}, 1, nullptr},
        {__LINE__, {"zeblo_port", "x"}, 0, "zeblo_port command line argument requires a port number\n"},
        {__LINE__, {"usagescope_port", "0"}, 0, "usagescope_port command line argument requires a port number\n"},
        {__LINE__, {"usagescope_port", "7001"}, 1, nullptr},
        {__LINE__, {"no_hwbps"}, 1, nullptr},
        {__LINE__, {"All_Core_Breakpoints"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetServerMessages(nullptr);
        std::vector<char*> words;
        for (const char* w : c.words) words.push_back(const_cast<char*>(w));
        SetArgCount(static_cast<int>(words.size()));
        const CommandLineOption* option = FindOption(c.words[0]);
        ASSERT_NE(option, nullptr);
        int index = 0;
        EXPECT_EQ(option->handler(words.data(), index), c.answer);
        EXPECT_EQ(index, c.answer == 1 ? static_cast<int>(words.size()) - 1 : 0);
        if (c.message) {
            EXPECT_STREQ(GetServerMessages(), c.message);
        } else {
            EXPECT_EQ(GetServerMessages(), nullptr);
        }
    }
    EXPECT_EQ(g_simbridge.voffset, -16);
    EXPECT_EQ(g_simbridge.zeblo_port, 7000u);
    EXPECT_FALSE(g_simbridge.use_hwbps);
    EXPECT_TRUE(g_simbridge.all_core_breakpoints);
    // The back end's own debug switch, under its enumerator's number.
    EXPECT_EQ(LookupSwitch("aarch32_regs"), SW_AARCH32_REGS);
}

TEST_F(SimbridgeServerTest, ScriptCommandsShowAndSetTheirSettings) {
    start("ARM_Cortex-R5");
    struct Case {
        int line;
        std::string line_text;
        int32_t answer;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {__LINE__, "voffset -0x10", 0, {"Current offset is now -0x00000010"}},
        {__LINE__, "voffset", 0, {"Current offset is -0x00000010"}},
        {__LINE__, "voffset 32", 0, {"Current offset is now +0x00000020"}},
        {__LINE__, "voffset 1 2", 1, {"Usage: voffset <offset>"}},
        {__LINE__, "msrbuf", 0, {"Current buffer is at 0x0000000080000000"}},
        {__LINE__, "msrbuf 0x1234", 0, {"Current buffer is now at 0x0000000000001234"}},
        {__LINE__, "msrbuf 1 2", 1, {"Usage: msrbuf <addr>"}},
        {__LINE__, "mrs 1 2 3", 0, {}},
        {__LINE__, "cacheinfo", 0, {"linesize = 64", "tagbits = 20", "associativity = 4", "writethrough = 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<char> text(c.line_text.begin(), c.line_text.end());
        text.push_back(0);
        dbs_arg_list args{};
        ASSERT_EQ(dbs_split_args(text.data(), &args), 0);
        dbs_command* command = dbs_find_command(args.words[0].text);
        ASSERT_NE(command, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(command->callback(nullptr, nullptr, &args), c.answer);
        std::string out = testing::internal::GetCapturedStderr();
        dbs_free_args(&args);
        std::string want;
        for (const std::string& o : c.output) want += o + "\n";
        EXPECT_EQ(out, want);
    }
}

// The daemon's own failure answers: a failed status query is a failure,
// never a halt.
TEST_F(SimbridgeServerTest, AFailedStatusQueryIsNotAHalt) {
    // The connection fails on it (a core taken for running would refuse
    // every later request); the core it made answers on.
    const auto start_failing = [this](const char* fault) {
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5", {"--fault-status", fault}, &error)) << error;
        SetServerMessages(nullptr);
        EXPECT_EQ(target_.connect(), dberr_failure);
        const std::string told = GetServerMessages() ? GetServerMessages() : "";
        EXPECT_NE(told.find("the target could not tell whether it runs"), std::string::npos) << told;
        ASSERT_NE(target_.core(1), nullptr);
    };
    ASSERT_NO_FATAL_FAILURE(start_failing("64:3"));
    dbcpu_simbridge* r5 = target_.core(1);
    EXPECT_FALSE(r5->is_halted() & 0xff);
    EXPECT_TRUE(has_message("simbridge: cadi_status failed with 3"));
    EXPECT_EQ(r5->latched_halted, 0u);

    // The status poll asks again and again: the same failure is not
    // repeated to the user each time.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(r5->is_halted() & 0xff);
    size_t reported = 0;
    for (const std::string& m : messages()) reported += m.find("cadi_status failed with 3") != std::string::npos;
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, 5u);

    // A different failure is news: it is reported at once.
    target_.stop();
    ASSERT_NO_FATAL_FAILURE(start_failing("64:4"));
    EXPECT_FALSE(target_.core(1)->is_halted() & 0xff);
    EXPECT_TRUE(has_message("simbridge: cadi_status failed with 4"));
}

// A reply longer than its command needs is cut to what was asked.
TEST_F(SimbridgeServerTest, AnOversizedRegisterReplyIsCut) {
    start("ARM_Cortex-R5", {"--fault-oversize", "18"});
    dbcpu_simbridge* r5 = target_.core(1);
    simbridge_test::write_reg(r5, "r2", 0x5566);
    EXPECT_EQ(simbridge_test::read_reg(r5, "r2"), 0x5566u);
    EXPECT_TRUE(messages().empty());
}

// A broken link ends the program with the link's message, never a hang.
// The stand-in is started outside the dying child (a forked one).
TEST_F(SimbridgeServerTest, BrokenRepliesEndTheProgramWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int line;
        const char* fault;
        const char* pattern;
    };
    const Case cases[] = {
        {__LINE__, "--fault-bad-start", "reply header incorrect \\(0x5a\\)!(.*\n)*abort and exit 1"},
        {__LINE__, "--fault-close-mid",
         "reply payload recv\\(\\) returned 0 with error 'the model daemon closed the connection'(.*\n)*"
         "abort and exit 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5", {c.fault, "64"}, &error)) << error;
        EXPECT_EXIT(
            {
                cadi_test::messages_to_stderr();
                cadi_test::install_recorder();  // the forked child's own main thread
                cadi_options.reply_phase_ms = 2000;
                if (target_.connect() == dberr_none) target_.core(1)->is_halted();
                std::fprintf(stderr, "returned\n");
            },
            ::testing::ExitedWithCode(1), c.pattern);
        target_.stop();
    }
}

// All-core group actions go to the first core alone when the cores run in
// step (coherent status), and a resume does so too on a daemon that runs
// its cores together without freeze mode: a second core's run would run
// the first on from a stop nobody has looked at. Otherwise every core gets
// the action.
class GroupRequests : public RefusingRequestPort {
public:
    dbreq_result apply_group_action_to_pid(uint32_t pid, const rc_group_action*) override {
        pids.push_back(pid);
        return dbreq_result::success;
    }
    std::vector<uint32_t> pids;
};

TEST_F(SimbridgeServerTest, AllCoreActionsGoToOneCoreOnlyWhenTheCoresRunInStep) {
    const uint32_t all_cores = 2;
    struct Case {
        int line;
        bool independent;  // the daemon runs each core on its own
        bool coherent;
        uint32_t type;
        std::vector<uint32_t> pids;
    };
    const Case cases[] = {
        {__LINE__, true, false, RC_ACTION_RESUME, {1, 2}},
        {__LINE__, false, false, RC_ACTION_RESUME, {1}},
        {__LINE__, false, false, RC_ACTION_HALT, {1, 2}},
        {__LINE__, false, true, RC_ACTION_RESUME, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        target_.stop();
        start(kMixed, c.independent ? std::vector<std::string>{"--independent"} : std::vector<std::string>{});
        rc_group_action* action =
            rc_group_action_new(c.type, rc_group_codes{1, &all_cores, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        GroupRequests env;
        RefusingHostPort host;
        RefusingTracePort trace;
        dbserv_install_ports({&host, &env, &trace});
        target_.server()->coherent_probe_status = c.coherent;
        EXPECT_EQ(target_.server()->apply_trigger_action(nullptr, action), dberr_none);
        EXPECT_EQ(env.pids, c.pids);
        target_.server()->coherent_probe_status = false;
        InstallRefusingPorts();
        rc_group_action_free(action);
    }
}

// With coherent status, and unless the coordinator reports every core by
// itself, the back end tells the front end of each core's run and stop: a
// group resume taken by one core reports the others running with it, and
// the stops that a request's analysis took without sending them go out
// with the next batch that sends (the poll after the request), once, and
// not at all when the core has run again since.
TEST_F(SimbridgeServerTest, CoherentStatusSendsEveryCoresRunAndStopOnce) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start();
    GroupRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_NO_FATAL_FAILURE(load_programs("tight_loop", "tight_loop"));
    target_.server()->coherent_probe_status = true;
    SetProcessStatus(r5->process, StatHalted);
    SetProcessStatus(a53->process, StatHalted);

    // An action of the group of all cores, as the back end takes it.
    auto act_on_all = [&](uint32_t type) {
        const uint32_t all_cores = 2;
        rc_group_action* action =
            rc_group_action_new(type, rc_group_codes{1, &all_cores, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(target_.server()->apply_trigger_action(nullptr, action), dberr_none);
        rc_group_action_free(action);
    };
    ASSERT_NO_FATAL_FAILURE(act_on_all(RC_ACTION_RESUME));
    EXPECT_EQ(env.pids, std::vector<uint32_t>{1}) << "the R5 takes the resume";
    EXPECT_EQ(a53->process->status->status, StatRunning);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{2, StatRunning}}));

    // What the R5's resume does (the request port here only records it).
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    rc.sent.clear();
    // A halt request: the daemon stops both cores; the request's analysis
    // takes both stops and sends none.
    ASSERT_EQ(r5->target_halt(), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));
    ASSERT_TRUE(target_.wait_halted(a53));
    process_batch(target_.server(), false, {{r5->process, StatHalted}});
    EXPECT_TRUE(rc.sent.empty());
    target_.server()->poll();
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}, {2, StatHalted}}));
    target_.server()->poll();
    EXPECT_EQ(rc.sent.size(), 2u) << "each stop is sent once";

    // Both cores run, then a halt request's daemon halt and analysis.
    auto run_then_halt = [&] {
        SetProcessStatus(r5->process, StatRunning);
        SetProcessStatus(a53->process, StatRunning);
        ASSERT_EQ(r5->target_run(0), dberr_none);
        ASSERT_EQ(r5->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(r5));
        ASSERT_TRUE(target_.wait_halted(a53));
        process_batch(target_.server(), false, {{r5->process, StatHalted}});
    };

    // A group halt request sends the stops that its analysis took with
    // the request itself, each once; the poll after it has none left.
    rc.sent.clear();
    env.pids.clear();
    ASSERT_NO_FATAL_FAILURE(run_then_halt());
    ASSERT_TRUE(rc.sent.empty());
    ASSERT_NO_FATAL_FAILURE(act_on_all(RC_ACTION_HALT));
    EXPECT_EQ(env.pids, std::vector<uint32_t>{1}) << "the R5 takes the halt";
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}, {2, StatHalted}}));
    target_.server()->poll();
    EXPECT_EQ(rc.sent.size(), 2u) << "each stop is sent once";

    // A stop taken and not sent is past once the core runs again.
    rc.sent.clear();
    ASSERT_NO_FATAL_FAILURE(run_then_halt());
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_EQ(a53->target_run(0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    SetProcessStatus(a53->process, StatRunning);
    target_.server()->poll();
    EXPECT_TRUE(rc.sent.empty());
    ASSERT_EQ(r5->target_halt(), dberr_none);

    target_.server()->coherent_probe_status = false;
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

TEST_F(SimbridgeServerTest, ServerPropertiesAndLegacyTexts) {
    start("ARM_Cortex-R5");
    SERVER_INFO info{};
    EXPECT_EQ(target_.server()->fill_legacy_server_info(&info), dberr_none);
    EXPECT_STREQ(info.prompt, "Why???");
    EXPECT_EQ(std::string(info.name), std::string("Why are you still using KORVA 4?").substr(0, sizeof info.name - 1));
    EXPECT_FALSE(target_.server()->sync_run_control_supported());
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    EXPECT_TRUE(target_.server()->sync_run_control_supported());
}

}  // namespace
