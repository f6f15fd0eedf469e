// What the tests of the back end's server and cores share: a real
// modeld-sim with the cores asked for, the server connected to it, a
// register by name, one batch of the back end's status processing, and
// recorders of the statuses sent and the group actions applied. Test
// thread only.
#pragma once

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

namespace simbridge_server_test {

using cadi_test::messages;
using simbridge_test::has_message;
using simbridge_test::Target;

inline constexpr const char* kMixed = "ARM_Cortex-R5,ARM_Cortex-A53";
inline constexpr uint32_t kRam = 0x100000;

// One batch of the back end's status processing (coherent status), which
// takes what it finds into the statuses and always succeeds.
inline void process_batch(dbserv* server, bool send, const simbridge_pending_statuses& pending = {}) {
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

}  // namespace simbridge_server_test
