// What the tests of the host link's handlers called directly share: a
// fake server of two halted little-endian cores, each with the 64-bit
// register d0, and a host link that is never connected. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbreg.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"

namespace handlers_test {

class HandlersOnAFakeServer : public ::testing::Test {
public:
    void SetUp() override {
        server.name = "sim";
        server.cpu_names = {"a", "b"};
        ASSERT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        for (uint32_t pid : {1u, 2u}) {
            FindCoreByPid(pid)->set_register_lists(new dbreg("d0", 10, 8, 0), nullptr);
            FindCoreByPid(pid)->byte_order = DB_LITTLE_ENDIAN;  // word 11 is d0's high word
            SetProcessStatus(FindCoreByPid(pid)->process, StatHalted);
        }
        link = new TCS_dbmain2("localhost", 1);  // never connected: handlers are called directly
    }
    void TearDown() override {
        link->release();
        g_dbserv = nullptr;
        reggroup_table = TCS_RegisterGroupTable{};
    }
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    // The front end's ReadBlock of count units of size at 0x100 of pid 1.
    U8_ARRAY readBlock(uint32_t count, uint8_t size, uint32_t* result, char** text) {
        U8_ARRAY data{};
        link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, count, size, result, text, &data,
                            READ_BLOCK_INFO{});
        return data;
    }

    ScopedPorts env;
    FakeServer server;
    TCS_dbmain2* link = nullptr;
};

}  // namespace handlers_test
