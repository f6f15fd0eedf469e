// A process id that no process has: that of a child which has ended and
// been collected (ids are not reused that quickly). Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "shared/os/os_process.h"

inline int32_t ended_pid() {
    const char* argv[] = {"true", nullptr};
    os_spawn_request request;
    request.program = "true";
    request.argv = argv;
    int32_t pid = -1;
    EXPECT_EQ(os_proc_spawn(&request, &pid), 0);
    EXPECT_EQ(os_proc_wait(pid, 10000, nullptr, true), 1);
    return pid;
}
