// In-memory cores ready for the request layer: the server makes cores
// "a", "b" and "c" (pids 1 to 3) and becomes the program's server; each
// core gets the ARM breakpoint pattern, a software-breakpoint table and a
// pc register, the host's byte order, and is halted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"

inline constexpr uint8_t kFakeBkpt[] = {0x70, 0x00, 0x20, 0xe1};

inline void make_request_cores(FakeServer& server) {
    server.name = "sim";
    server.cpu_names = {"a", "b", "c"};
    EXPECT_EQ(server.connect_target(), dberr_none);
    g_dbserv = &server;
    for (dbcpu* c = server.core_list; c; c = c->next) {
        PrepareBreakpointCore(c);
        c->byte_order = server.host_byte_order;
    }
}
