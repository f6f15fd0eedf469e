#include "shared/os/os_process.h"

#include <gtest/gtest.h>

#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket.h"

namespace {

// Starts argv with its standard output on a pipe whose read end lands in
// *out; answers what os_proc_spawn answers.
int spawn_piped(const char* const* argv, int32_t* pid, int* out) {
    int fds[2];
    if (os_pipe(fds) != 0) return -1;
    os_spawn_request request;
    request.program = argv[0];
    request.argv = argv;
    request.stdout_fd = fds[1];
    int rc = os_proc_spawn(&request, pid);
    os_close(fds[1]);
    *out = fds[0];
    return rc;
}

// The exit code of an ended child, reaped, or -1 when it has not ended
// within timeout_ms.
int wait_code(int32_t pid, int32_t timeout_ms) {
    int raw = 0;
    return os_proc_wait(pid, timeout_ms, &raw, true) == 1 ? os_proc_exit_code(raw, nullptr) : -1;
}

TEST(OsProcessTest, ChildOutputExitCodeAndKill) {
    const char* echo[] = {"/bin/sh", "-c", "echo hello; exit 3", nullptr};
    int32_t pid = 0;
    int out = -1;
    ASSERT_EQ(spawn_piped(echo, &pid, &out), 0);
    char buf[16] = {};
    ASSERT_EQ(os_wait_readable(out, 5000), 1);
    EXPECT_EQ(os_read(out, buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_EQ(wait_code(pid, 5000), 3);
    os_close(out);

    const char* sleeper[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(spawn_piped(sleeper, &pid, &out), 0);
    EXPECT_EQ(wait_code(pid, 20), -1);  // still running
    EXPECT_EQ(os_proc_kill(pid), 0);
    EXPECT_EQ(wait_code(pid, 5000), 128 + 9);
    // The child's end was its only writer: the pipe reads as ended.
    EXPECT_EQ(os_read(out, buf, sizeof buf), 0);
    os_close(out);

    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(spawn_piped(missing, &pid, &out), -1);
    os_close(out);
    EXPECT_EQ(os_proc_kill(0), -1);
}

}  // namespace

// A process's processor time grows while it works, and a process that
// cannot be read answers -1.
TEST(OsProcessTest, ProcessorTimeOfAProcess) {
    const int32_t self = os_getpid();
    const int64_t before = os_process_cpu_ns(self);
    ASSERT_GE(before, 0);
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 20000000; ++i) sink = sink + i;
    EXPECT_GT(os_process_cpu_ns(self), before);
    for (int32_t pid : {0, -5, 0x7ffffff0}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(os_process_cpu_ns(pid), -1);
    }
}
