// The register list of a core built against register ids that a fake
// daemon gives: names matched to the architecture's, daemon-only
// registers numbered from 5000 in name order, and the renumbering switch
// reporting the numbers it cannot give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

using cadi_test::Bytes;

// Initialisation asks for the register ids of groups 0 to 7, one request each and in that order,
// so the test queues eight replies before init_cores() and takes eight requests afterwards.
constexpr uint32_t kGroups = 8;

// Builds the payload of one register id reply: a count, then for each register a zero word, its
// index within the group, a byte 4 and its name. An empty list gives just the zero count, which is
// a valid answer for a group without registers.
Bytes reg_ids(const std::vector<std::pair<uint32_t, std::string>>& regs) {
    Bytes b;
    b.u32(static_cast<uint32_t>(regs.size()));
    for (const auto& [index, name] : regs) b.u32(0).u32(index).u8(4).name(name);
    return b;
}

TEST(SimbridgeRegisterListTest, DaemonRegistersAreMatchedNumberedAndReported) {
    cadi_test::install_recorder();
    simbridge_settings_reset();
    cadi_test::FakeDaemon daemon;
    ASSERT_TRUE(daemon.connect_client());
    auto* server = static_cast<dbserv_simbridge*>(create_simbridge_server());
    g_dbserv = server;
    g_simbridge.cpus = static_cast<cadi_cpu_entry*>(gen_calloc_hook(1, sizeof(cadi_cpu_entry)));
    g_simbridge.cpus[0] = {0x100, kGroups, 2, gen_strdup("ARM_Cortex-R5")};
    g_simbridge.cpu_count = 1;
    uint32_t pid = 0;
    ASSERT_EQ(AddCore(server, "ARM", &pid), dberr_none);
    auto* core = dynamic_cast<dbcpu_simbridge*>(server->core_list);
    ASSERT_NE(core, nullptr);
    SetProcessCpuType(core->process, {24, 64, 0});
    g_debug_switches[SW_AARCH32_REGS] = 1;

    daemon.reply(0, reg_ids({{0, "R0"}, {1, "Extra_B"}, {2, "extra_a"}}).v);
    daemon.reply(0, reg_ids({{0, "COPROC0"}}).v);
    for (uint32_t g = 2; g < 7; ++g) daemon.reply(0, reg_ids({}).v);
    daemon.reply(0, reg_ids({{0, "SEVEN0"}}).v);
    daemon.reply(0, Bytes().u32(2).u32(0).u32(0).v);  // the status query of the initialisation
    ASSERT_EQ(server->init_cores(), dberr_none);
    for (uint32_t g = 0; g < kGroups; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(daemon.take_request(), Bytes().u32(20).u32(0).u32(g).u32(0).v);
    }

    auto* r0 = static_cast<dbreg_simbridge*>(core->find_register("r0"));
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(r0->group, 0u);
    EXPECT_EQ(r0->index, 0u);
    struct Case {
        int line;
        const char* name;
        uint32_t number;  // 0: not in the list
    };
    // extra_a gets 5000 and Extra_B 5001 although the daemon lists them the other way round,
    // because names sort without regard to case; a plain byte compare would put the capital E
    // first. COPROC0 of group 1 takes 1000 first, so SEVEN0 of group 7, which wants the same
    // number, is dropped and cannot be found.
    const Case cases[] = {
        {__LINE__, "extra_a", 5000}, {__LINE__, "Extra_B", 5001}, {__LINE__, "COPROC0", 1000}, {__LINE__, "SEVEN0", 0},
        {__LINE__, "r1", 0},  // the daemon lacks it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbreg* reg = core->find_register(c.name);
        if (c.number == 0) {
            EXPECT_EQ(reg, nullptr);
        } else {
            ASSERT_NE(reg, nullptr);
            EXPECT_EQ(reg->number, c.number);
        }
    }
    std::vector<std::string> all = cadi_test::messages();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Register SEVEN0 of group 7 would take number 1000, which is taken; left out."),
              all.end());

    // The switch and g_dbserv are globals that outlive this test: left as they are, a later test
    // in the same process would find the switch still on and a pointer to a deleted server.
    g_debug_switches[SW_AARCH32_REGS] = 0;
    daemon.close_peer();
    delete server;
    g_dbserv = nullptr;
    cadi_disconnect();
    simbridge_settings_reset();
}

}  // namespace
