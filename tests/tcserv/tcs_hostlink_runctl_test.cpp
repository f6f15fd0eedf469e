// The host link's run-control, breakpoint and status handlers through a
// real link, the server core and the model-daemon back end against
// modeld-sim running the ARM program on an R5 (pid 1) and the AArch64
// program on an A53 (pid 2).
#include <gtest/gtest.h>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "hostlink_target_fixture.h"
#include "tcserv/tcs_hostlink.h"

namespace {

SigValue address(const std::string& name, uint64_t value) { return sig_words64(name, value); }

// The fields of a breakpoint request on the core that pid and id name.
std::vector<SigValue> breakpoint_fields(uint32_t pid, const SigValue& id, uint64_t at) {
    return {sig_int("pid", pid), id, sig_int("space", 0), address("addr", at), sig_int("type", 0)};
}

int32_t status_of(const SigValue& reply) { return static_cast<int32_t>(reply.numberAt("result")); }

class HostLinkRunControl : public HostLinkTargetTest {};

// Run the tight loop (the status query finds it running and starts the
// poller's watch), set a breakpoint on it while it runs, and see the
// poller's StatusChangedEvent when the core stops there; remove it, step
// from another address, run and halt, and quit.
TEST_F(HostLinkRunControl, BreakpointStepHaltAndQuitOnEachCore) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid == 1 ? "R5" : "A53");
        const uint64_t loop = symbol(pid, "tight_loop");
        const uint64_t straight = symbol(pid, "loop_done");
        SigValue quit;
        const int32_t ended = session(
            [&](SessionFrontEnd& fe) {
                const SigValue self = thread_id("tcs_id", pid);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 0), self})), StatHalted);
                ASSERT_EQ(fe.request("Resume", {sig_int("pid", pid), address("addr", loop)}).numberAt("result"), 1u);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 0), self})), StatRunning);

                std::vector<SigValue> set = breakpoint_fields(pid, self, loop);
                set.push_back(sig_int("action", 0));
                set.push_back(sig_int("count", 0));
                ASSERT_EQ(fe.request("SetBreakpoint", set).numberAt("result"), 1u);
                EXPECT_TRUE(fe.awaitStatus(pid, StatExecBreak)) << "the poller reports the breakpoint";
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatExecBreak);
                const SigValue removed = fe.request("RemoveBreakpoint", breakpoint_fields(pid, self, loop));
                EXPECT_EQ(removed.numberAt("result"), 1u);
                EXPECT_EQ(removed.numberAt("count_remaining"), 0u);

                ASSERT_EQ(fe.request("Resume", {sig_int("pid", pid), address("addr", 1)}).numberAt("result"), 1u);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatRunning);
                EXPECT_EQ(fe.request("HaltProcess", {sig_int("pid", 0), self, sig_int("type", 0)}).numberAt("result"),
                          1u);
                EXPECT_TRUE(fe.awaitStatus(pid, StatHalted)) << "the poller reports the halt";
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatHalted);

                const SigValue step = fe.request("DoSingleStep", {sig_int("pid", pid), address("addr", straight)});
                EXPECT_EQ(status_of(step), StatStepped);
                EXPECT_EQ(step.numberAt("xtra.which"), static_cast<uint64_t>(StatStepped));
            },
            &quit);
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(quit.numberAt("result"), 1u);
        EXPECT_FALSE(link_->isSynchronized());
        ASSERT_NE(g_dbserv, nullptr);
        EXPECT_TRUE(g_dbserv->quitting);
        g_dbserv->quitting = false;
        EXPECT_EQ(simbridge_test::read_reg(target_.core(pid), "pc"), straight + 4);
    }
}

}  // namespace
