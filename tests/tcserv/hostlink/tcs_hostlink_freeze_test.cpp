// Freeze-mode run control behind the live host link: two R5 cores of a
// lock-step modeld-sim target run the system-call program, the server is
// connected with switch 67 (freeze mode on) and 52 (system calls served in
// it), and the front end speaks DBServ1 to it on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "server_link_fixture.h"
#include "simbridge_test_support.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"

namespace {

constexpr int32_t kWaitMs = 15000;

const ElfImage& program() { return simbridge_test::arm_syscall_program(); }

SigValue run_request(uint32_t pid, uint64_t at) { return fe_fields({sig_int("pid", pid), sig_words64("addr", at)}); }

class HostLinkFreezeMode : public ServerLinkFixture {
public:
    void SetUp() override {
        g_debug_switches[SW_ASYNC_STATUS] = 1;
        g_debug_switches[SW_ASYNC_SYSCALL_SERVICING] = 1;
        Setup setup;
        setup.cores = "ARM_Cortex-R5,ARM_Cortex-R5";
        setup.modeldArgs = {"--lockstep"};
        // The target is connected once the link runs, as on the front
        // end's connection request: coherent status needs the link's
        // status poller.
        setup.connect = false;
        ASSERT_TRUE(startServer(setup));
        ASSERT_TRUE(onServer([this] {
            ASSERT_EQ(target().connect(), dberr_none);
            // The whole target resumes through a group action.
            dbserv_requests().install_group_hooks();
            ASSERT_TRUE(FRC_IsSyncModeOn());
            for (uint32_t pid : {1u, 2u}) {
                dbcpu_simbridge* core = target().core(pid);
                ASSERT_TRUE(target().load(core, program()));
                core->process->syscall_bp_address = program().symbol("syscall_entry");
                ASSERT_EQ(SetSyscallBreakpoint(core), dbreq_result::success);
            }
        }));
    }
    void TearDown() override {
        onServer([] { ResetSyscallService(); });
        ServerLinkFixture::TearDown();
        FRC_State() = frc_state{};
    }

    int32_t status(uint32_t pid) {
        return static_cast<int32_t>(call("CheckStatus", fe_fields({sig_int("pid", pid), fe_no_id()})).numberAt("result"));
    }
    // The server's poll (which processes the cores' stops, as the
    // program's main loop asks it to) and the front end's status check,
    // until the core reports the status (bounded).
    bool awaitStatus(uint32_t pid, int32_t which) {
        for (int i = 0; i < kWaitMs / 20; ++i) {
            if (!onServer([] { g_dbserv->poll(); })) return false;
            if (status(pid) == which) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    uint64_t pc(uint32_t pid) {
        uint64_t value = 0;
        EXPECT_TRUE(onServer([&] { value = simbridge_test::read_reg(target().core(pid), "pc"); }));
        return value;
    }
};

// Core 1 serves its calls while core 2 spins: the console write waits for
// the front end with core 2 frozen (shown running); HostDidSysCall lets
// both go on, and core 1 exits.
TEST_F(HostLinkFreezeMode, ACallOnOneCoreWaitsForTheFrontEndWhileTheOtherIsFrozen) {
    const uint64_t spin = program().symbol("call_exit") + 12;
    ASSERT_EQ(call("Resume", run_request(1, program().symbol("_start"))).numberAt("result"), 1u);
    ASSERT_EQ(call("Resume", run_request(2, spin)).numberAt("result"), 1u);
    ASSERT_TRUE(awaitStatus(1, StatSysCall));
    EXPECT_EQ(pc(1), program().symbol("syscall_entry"));
    EXPECT_EQ(status(2), StatRunning) << "frozen, not stopped";

    // A resume of the frozen core is taken in while the call waits.
    ASSERT_EQ(call("Resume", run_request(2, 1)).numberAt("result"), 1u);
    EXPECT_EQ(status(1), StatSysCall);

    call("HostDidSysCall",
         fe_fields({sig_int("pid", 0), fe_thread(1), sig_int("ret", 6), sig_int("ret64", 6), sig_int("err", 0)}));
    ASSERT_TRUE(awaitStatus(1, StatExited));
    EXPECT_EQ(pc(2), spin);
}

}  // namespace
