// What the tests of the model daemon's client share: a client connected
// to a fake daemon on a loopback socket, the places the commands of the
// tables put what they take, and a row of what a call sends. Test thread
// only, but for the worker thread a test starts itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_proxy.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "probe/pb_error.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/gen_memory.h"

namespace cadi_client_test {

using cadi_test::Bytes;
using cadi_test::FakeDaemon;
using cadi_test::messages;

class CadiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cadi_test::install_recorder();
        // Every reply here is queued before its request: a reply that
        // does not come within 2 s is a fault of the test.
        cadi_options = {false, false, 2000};
        ASSERT_TRUE(daemon_.connect_client());
    }
    void TearDown() override {
        cadi_disconnect();
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    FakeDaemon daemon_;
};

// Where the commands of the tables below put what they take.
inline uint8_t memory[8];
inline uint64_t values[2];
inline uint32_t count, id, words[3];
inline uint8_t space;
inline uint64_t address;
inline cadi_cpu_entry* cpus;
inline cadi_reg_entry* regs;
inline cadi_cache_params cache;

// What a call sends, given the reply queued for it.
struct RequestCase {
    int line;
    std::function<uint32_t()> call;
    Bytes request;
    uint8_t status;
    Bytes data;
};

}  // namespace cadi_client_test
