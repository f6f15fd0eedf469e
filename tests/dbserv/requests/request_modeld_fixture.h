// A fixture base for the request layer through the model-daemon back end:
// modeld-sim with an ARM (pid 1) and an AArch64 (pid 2) core (unless a test
// names others), connected, with the request layer as the server's
// request port. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "request_ports.h"
#include "simbridge_test_support.h"

class RequestModeldFixture : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
        requests_.install();
        std::string error;
        // The requests act on one core while the others stay where they are.
        ASSERT_TRUE(target_.start(cores(), {"--independent"}, &error)) << error;
        ASSERT_EQ(target_.connect(), dberr_none) << (GetServerMessages() ? GetServerMessages() : "");
    }
    void TearDown() override {
        target_.stop();
        InstallRefusingPorts();
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    // The daemon's cores, comma separated.
    virtual std::string cores() const { return "ARM_Cortex-R5,ARM_Cortex-A53"; }
    // The status check until the core has stopped (bounded); its status
    // data go to data.
    int32_t status_after_stop(uint32_t pid, uint64_t data[4]) {
        int32_t status = StatRunning;
        for (int i = 0; i < 500 && status == StatRunning; ++i) {
            status = CheckStatus(pid, data);
            if (status == StatRunning) target_.wait_halted(target_.core(pid), 10);
        }
        return status;
    }
    int32_t status_after_stop(uint32_t pid) {
        uint64_t data[4] = {};
        return status_after_stop(pid, data);
    }

    RequestPorts requests_;
    simbridge_test::Target target_;
};
