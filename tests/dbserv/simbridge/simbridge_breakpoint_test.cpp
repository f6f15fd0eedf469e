// Breakpoints of the back end against a real modeld-sim: one breakpoint
// on every core (all or nothing), breakpoint patterns in memory caught at
// the exception vector of a 64-bit core, the register renumbering switch,
// the probe proxy glue and the connection-time settings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/download/download_services.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_proxy.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/os/os_poll.h"
#include "simbridge_test_support.h"

namespace {

using cadi_test::messages;
using simbridge_test::has_message;
using simbridge_test::Target;

constexpr uint32_t kRam = 0x200000;


class SimbridgeBreakpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
    }
    void TearDown() override {
        target_.stop();
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        SetSwbpHooks(SwbpPlaceDefault, SwbpRemoveDefault, SwbpDiscardDefault);
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    void start(const std::string& cores, const std::vector<std::string>& extra = {}) {
        std::string error;
        ASSERT_TRUE(target_.start(cores, extra, &error)) << error;
        ASSERT_EQ(target_.connect(), dberr_none) << (GetServerMessages() ? GetServerMessages() : "");
    }
    // Runs the 32-bit program from its start and answers where it stopped.
    uint64_t run_arm_program(dbcpu_simbridge* core) {
        simbridge_test::write_reg(core, "pc", simbridge_test::arm_program().symbol("_start"));
        EXPECT_EQ(core->target_run(0), dberr_none);
        EXPECT_TRUE(target_.wait_halted(core));
        return simbridge_test::read_reg(core, "pc");
    }

    Target target_;
};

TEST_F(SimbridgeBreakpointTest, AllCoreBreakpointsAreAllOrNothing) {
    g_simbridge.all_core_breakpoints = true;
    start("ARM_Cortex-R5,ARM_Cortex-R5", {"--independent"});  // each core runs the program in turn
    dbcpu_simbridge* first = target_.core(1);
    dbcpu_simbridge* second = target_.core(2);
    const ElfImage& image = simbridge_test::arm_program();
    ASSERT_TRUE(target_.load(first, image));
    uint64_t after_call = image.symbol("after_call");
    uint64_t after_store = image.symbol("after_store");
    dbswbp_table table{};
    table.pid = 1;
    dbswbp_entry entry{};
    entry.space = ' ';
    entry.address = after_call;

    // Placed on both cores: each stops there.
    ASSERT_EQ(cadi_swbp_place(&table, &entry, 0), 1);
    ASSERT_NE(entry.hook_data, nullptr);
    EXPECT_EQ(run_arm_program(first), after_call);
    EXPECT_EQ(run_arm_program(second), after_call);

    // A removal that fails on one core keeps the list for the next try.
    second->cadi_core_index = 99;
    EXPECT_EQ(cadi_swbp_remove(&table, &entry, 0), 0);
    EXPECT_NE(entry.hook_data, nullptr);
    second->cadi_core_index = 1;
    EXPECT_EQ(cadi_swbp_remove(&table, &entry, 0), 1);
    EXPECT_EQ(entry.hook_data, nullptr);

    // A placement that fails on one core leaves nothing on the others.
    second->cadi_core_index = 99;
    EXPECT_EQ(cadi_swbp_place(&table, &entry, 0), 0);
    EXPECT_EQ(entry.hook_data, nullptr);
    second->cadi_core_index = 1;
    g_simbridge.all_core_breakpoints = false;
    dbswbp_entry later{};
    later.space = ' ';
    later.address = after_store;
    ASSERT_EQ(cadi_swbp_place(&table, &later, 0), 1);
    EXPECT_EQ(run_arm_program(first), after_store) << "no breakpoint was left at after_call";
    EXPECT_EQ(cadi_swbp_remove(&table, &later, 0), 1);
}

// Without daemon-planted breakpoints the framework writes HLT into memory;
// the 64-bit core traps to the vector, where the back end's breakpoint
// catches it and moves the core back to the breakpoint.
TEST_F(SimbridgeBreakpointTest, PatternBreakpointsAreCaughtAtTheVectorOf64BitCoresOnly) {
    g_simbridge.use_hwbps = false;
    start("ARM_Cortex-A53,ARM_Cortex-R5");
    dbcpu_simbridge* a53 = target_.core(1);
    dbcpu_simbridge* r5 = target_.core(2);
    EXPECT_TRUE(a53->vector_bp_set);
    EXPECT_FALSE(r5->vector_bp_set) << "the vector and ELR are the 64-bit cores'";
    const ElfImage& image = simbridge_test::aarch64_program();
    ASSERT_TRUE(target_.load(a53, image));
    uint64_t at = image.symbol("after_call");
    ASSERT_EQ(a53->target_memory_write(' ', static_cast<uint32_t>(at), 1, 4, a53->breakpoint_instruction.bytes),
              dberr_none);
    simbridge_test::write_reg(a53, "pc", image.symbol("_start"));
    ASSERT_EQ(a53->target_run(0), dberr_none);
    ASSERT_TRUE(target_.wait_halted(a53));
    EXPECT_NE(a53->stop_word, 0u);
    EXPECT_EQ(simbridge_test::read_reg(a53, "pc"), 0x200u);
    ASSERT_EQ(a53->fixup_after_stop(StatHalted), dberr_none);
    EXPECT_EQ(a53->process->status->status, StatExecBreak);
    EXPECT_EQ(simbridge_test::read_reg(a53, "pc"), at);
    EXPECT_EQ(a53->stop_word, 0u);

    // With no_swbp_vector the stop stays a plain halt, pc unchanged.
    g_simbridge.no_swbp_vector = true;
    a53->stop_word = 1;
    ASSERT_EQ(a53->fixup_after_stop(StatHalted), dberr_none);
    EXPECT_EQ(a53->process->status->status, StatHalted);
    EXPECT_EQ(simbridge_test::read_reg(a53, "pc"), at);
}

TEST_F(SimbridgeBreakpointTest, RenumberingSwitchListsDaemonGroupsWithoutDuplicateNumbers) {
    std::string error;
    ASSERT_TRUE(target_.start("ARM_Cortex-R5,ARM_Cortex-A53", {}, &error)) << error;
    g_debug_switches[SW_AARCH32_REGS] = 1;
    ASSERT_EQ(target_.connect(), dberr_none);
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        std::multiset<uint32_t> numbers;
        uint32_t renumbered = 0;
        for (dbreg* r = target_.core(pid)->register_list; r; r = r->next_reg()) {
            numbers.insert(r->number);
            auto* s = static_cast<dbreg_simbridge*>(r);
            if (s->group == 1 && r->number == s->index + 1000) ++renumbered;
        }
        EXPECT_GT(renumbered, 0u);
        for (uint32_t n = 1000; n < 1100; ++n) EXPECT_LE(numbers.count(n), 1u) << n;
    }
}

TEST_F(SimbridgeBreakpointTest, ProxyGlueUsesTheTranslatedSpace) {
    start("ARM_Cortex-R5");
    dbprocess process{};
    process.pid = 1;
    on_qipc_target_symbol(&process, kRam);
    EXPECT_EQ(g_simbridge.proxy_space, 1u);
    // The start wrote the placeholder descriptor, which the proxy waits on.
    uint8_t magic[4] = {};
    ASSERT_EQ(target_.core(1)->target_memory_read(' ', kRam, 1, 4, magic), dberr_none);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(magic), 4), "bDBG");
    for (int i = 0; i < 500 && !has_message("Probe Run Mode Proxy Connecting..."); ++i) {
        os_sleep_ms(10);
        cadi_flush_messages();
    }
    EXPECT_TRUE(has_message("Probe Run Mode Proxy Connecting...")) << "the start reached the proxy";
    EXPECT_EQ(qipc_proxy_stop(target_.core(1)->cadi_core_index, "test end"), 0);
    for (int i = 0; i < 500 && !qipc_proxy_idle(); ++i) os_sleep_ms(10);
    ASSERT_TRUE(qipc_proxy_idle());
    cadi_flush_messages();
    EXPECT_TRUE(has_message("Probe Run Mode Proxy stopping due to test end."));

    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(cadi_proxy_mem_write(0, kRam, ten, 10), 0);
    uint8_t back[10] = {};
    ASSERT_EQ(cadi_proxy_mem_read(0, kRam, back, 10), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 10), std::vector<uint8_t>(ten, ten + 10));
    // voffset does not apply to the proxy's accesses.
    g_simbridge.voffset = 0x100;
    ASSERT_EQ(cadi_proxy_livemem_write(0, kRam + 12, 0xa1b2c3d4), 0);
    g_simbridge.voffset = 0;
    uint8_t word[4] = {};
    ASSERT_EQ(target_.core(1)->target_memory_read(' ', kRam + 12, 4, 1, word), dberr_none);
    EXPECT_EQ(std::vector<uint8_t>(word, word + 4), (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));

    cadi_proxy_message("from the worker");
    EXPECT_FALSE(has_message("from the worker")) << "queued for the main thread";
    cadi_flush_messages();
    EXPECT_TRUE(has_message("from the worker"));
}

TEST_F(SimbridgeBreakpointTest, AFailedTranslationStartsNoProxy) {
    std::string error;
    ASSERT_TRUE(target_.start("ARM_Cortex-R5", {"--fault-status", "80:1"}, &error)) << error;
    ASSERT_EQ(target_.connect(), dberr_none);
    g_simbridge.proxy_space = 7;
    dbprocess process{};
    process.pid = 1;
    on_qipc_target_symbol(&process, kRam);
    cadi_flush_messages();
    std::vector<std::string> all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Failed to translate .qipctarget address."), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), QIPC_PROXY_NOT_RUNNING), 0);
    // Nothing started: no placeholder descriptor written, the space kept,
    // and the proxy stays idle.
    EXPECT_EQ(g_simbridge.proxy_space, 7u);
    uint8_t magic[4] = {};
    ASSERT_EQ(target_.core(1)->target_memory_read(' ', kRam, 1, 4, magic), dberr_none);
    EXPECT_NE(std::string(reinterpret_cast<char*>(magic), 4), "bDBG");
    os_sleep_ms(200);
    cadi_flush_messages();
    EXPECT_TRUE(qipc_proxy_idle());
    EXPECT_FALSE(has_message("Probe Run Mode Proxy Connecting..."));
    // A process on no daemon core is told the same, once.
    process.pid = 9;
    on_qipc_target_symbol(&process, kRam);
    cadi_flush_messages();
    all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Failed to translate .qipctarget address."), 2);
}

TEST_F(SimbridgeBreakpointTest, SynchronousStatusNeedsADaemonOfVersionTwo) {
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    start("ARM_Cortex-R5");
    EXPECT_EQ(target_.server()->default_syscall_servicing, 0u);
    EXPECT_FALSE(target_.server()->coherent_probe_status) << "one core: no freeze mode";
}

TEST_F(SimbridgeBreakpointTest, FreezeModeIsRefusedForADaemonWhoseCoresRunEachOnItsOwn) {
    // Freeze mode relies on the daemon to stop every core when one stops;
    // a daemon that does not keep its cores together says so by its version.
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    std::string error;
    ASSERT_TRUE(target_.start("ARM_Cortex-R5,ARM_Cortex-R5", {"--independent"}, &error)) << error;
    EXPECT_NE(target_.connect(), dberr_none);
    EXPECT_TRUE(has_message("MODELD version number 1 does not support synchronous multi-core debugging."));
    EXPECT_EQ(target_.server()->core_count, 0u) << "refused before any core was made";
}

}  // namespace
