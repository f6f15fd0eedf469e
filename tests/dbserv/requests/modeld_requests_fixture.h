// The request layer on a real back end: modeld-sim with an R5 (pid 1)
// and an A53 (pid 2), both halted, the request-layer neighbours installed.
// Whether programs are loaded is up to the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/requests/dbreq_neighbours.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "simbridge_test_support.h"

class ModeldRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
        dbserv_set_neighbours(&requests_);
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5,ARM_Cortex-A53", {}, &error)) << error;
        ASSERT_EQ(target_.connect(), 0) << (GetServerMessages() ? GetServerMessages() : "");
        for (uint32_t pid : {1u, 2u}) SetProcessStatus(target_.core(pid)->process, StatHalted);
    }
    void TearDown() override {
        target_.stop();
        dbserv_set_neighbours(nullptr);
        std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
        EXPECT_EQ(cadi_lock_depth(), 0);
    }

    dbreq_neighbours requests_;
    simbridge_test::Target target_;
};
