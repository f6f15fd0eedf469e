// What the request-layer tests on in-memory cores share: three cores
// (pids 1 to 3) with hardware breakpoints, whose memory requests go through
// the request layer, each with the ARM breakpoint pattern at kCode and a pc
// register. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_lift_guard.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/script/checked_range.h"
#include "fake_request_cores.h"
#include "request_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/temp_dir.h"
#include "syscall_arch.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"

namespace dbreq_fake {

inline constexpr uint64_t kCode = 0x100;
inline const uint8_t kInstruction[] = {0x01, 0x00, 0xa0, 0xe1};

// A fake core with hardware breakpoints: ids from 1, in a set; refuses
// new ones when refuse is set.
class HwCpu : public FakeCpu {
public:
    std::set<uint32_t> placed;
    std::vector<uint64_t> addresses;
    std::vector<dbhw_bp_request> requests;  // as the core received them
    uint32_t next_id = 1;
    bool refuse = false;
    dberr hw_breakpoint_set(uint32_t* id, const dbhw_bp_request& request) override {
        if (refuse) return dberr_failure;
        *id = next_id++;
        placed.insert(*id);
        addresses.push_back(request.exec_address);
        requests.push_back(request);
        return dberr_none;
    }
    dberr hw_breakpoint_remove(uint32_t id) override { return placed.erase(id) ? dberr_none : dberr_failure; }
};

// Cores with hardware breakpoints. Answers that every task may hold
// software breakpoints, so that the lift guard has something to lift.
class LiftServer : public FakeServer {
public:
    dbcpu* create_cpu(const char*) override { return new HwCpu; }
    bool sync_supported = false;
    bool sync_run_control_supported() override { return sync_supported; }
    int32_t property_asks = 0;
    dberr add_server_properties(TCS_ENTITY* entity) override {
        ++property_asks;
        entity->setBoolItem("RMT_SupportsAnyTaskSWBP", true);
        return dberr_none;
    }
};

// Three cores, pids 1 to 3, whose memory requests go through the request
// layer, each with the ARM breakpoint pattern and a pc register.
class RequestFakeTest : public ::testing::Test {
protected:
    RequestFakeTest() {
        make_request_cores(server);
        requests.install();
        for (dbcpu* c = server.core_list; c; c = c->next) {
            SetProcessStatus(c->process, StatHalted);
            std::memcpy(static_cast<FakeCpu*>(c)->memory.data() + kCode, kInstruction, 4);
        }
    }
    ~RequestFakeTest() override {
        FreeCheckedRangeList();
        ClearHardwareBreakGroups();
        SwbpLiftReset();
        FRC_State() = frc_state{};
        // A test that gives the server run-control groups has the group
        // hooks installed; the next test starts without them.
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        env.fake.install();
        g_dbserv = nullptr;
    }
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    bool planted(uint32_t pid) { return std::memcmp(core(pid).memory.data() + kCode, kFakeBkpt, 4) == 0; }

    ScopedPorts env;
    RequestPorts requests;
    LiftServer server;
};

}  // namespace dbreq_fake
