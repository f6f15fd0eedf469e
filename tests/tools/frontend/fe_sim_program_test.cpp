// The fe-sim program itself: its port, its commands typed or given, its
// standard output and error, and its exit code; and a session that no
// server connects to in time.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

#ifdef FE_SIM_PATH
// The fe-sim program itself: its standard output and error on pipes of
// their own, its exit code.
class FeSimProgram : public FeSimLink {
public:
    // Starts fe-sim with the arguments; answers the port it printed, or -1.
    int32_t spawn(std::vector<std::string> args, const std::string& typed = "") {
        std::vector<const char*> argv{FE_SIM_PATH, "--port", "0"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int fds[2];
        int errorFds[2];
        if (os_pipe(fds) != 0) return -1;
        if (os_pipe(errorFds) != 0) return -1;
        os_spawn_request request;
        request.program = FE_SIM_PATH;
        request.argv = argv.data();
        request.stdout_fd = fds[1];
        request.stderr_fd = errorFds[1];
        // Typed commands come on a pipe that holds them all and then ends.
        int typedFds[2] = {-1, -1};
        if (!typed.empty()) {
            if (os_pipe(typedFds) != 0 || os_pipe_write(typedFds[1], typed.data(), typed.size()) !=
                                              static_cast<int64_t>(typed.size())) {
                return -1;
            }
            os_close(typedFds[1]);
            request.stdin_fd = typedFds[0];
        }
        const int started = os_proc_spawn(&request, &pid);
        os_close(fds[1]);
        os_close(errorFds[1]);
        if (typedFds[0] >= 0) os_close(typedFds[0]);
        out = fds[0];
        err = errorFds[0];
        if (started != 0) return -1;
        const std::string prefix = "listening on 127.0.0.1:";
        while (text.find('\n') == std::string::npos && readSome(5000)) {
        }
        if (text.compare(0, prefix.size(), prefix) != 0) return -1;
        return std::stoi(text.substr(prefix.size()));
    }

    bool readSome(int32_t ms) {
        char buffer[4096];
        while (err >= 0 && os_wait_readable(err, 0) == 1) {
            const int64_t n = os_read(err, buffer, sizeof buffer);
            if (n <= 0) break;
            errors.append(buffer, static_cast<size_t>(n));
        }
        if (os_wait_readable(out, ms) != 1) return false;
        const int64_t n = os_read(out, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<size_t>(n));
        return true;
    }

    // Serves the target (when there is one) until fe-sim ends; its exit code.
    int finish() {
        const int64_t deadline = os_monotonic_ms() + 20000;
        while (os_monotonic_ms() < deadline) {
            // A closed connection makes the service return at once.
            if (transport) transport->serviceOnce(5, nullptr);
            while (readSome(0)) {
            }
            int raw = 0;
            if (os_proc_wait(pid, 5, &raw, true) == 1) {
                pid = 0;
                while (readSome(0)) {
                }
                bool signalled = false;
                return os_proc_exit_code(raw, &signalled);
            }
        }
        return -1;
    }

    void TearDown() override {
        if (pid > 0) {
            os_proc_kill(pid);
            os_proc_wait(pid, 5000, nullptr, true);
        }
        if (out >= 0) os_close(out);
        if (err >= 0) os_close(err);
        FeSimLink::TearDown();
    }

    // Ends fe-sim and the session, so that the next row starts afresh.
    void endProgram() {
        TearDown();
        target = nullptr;
        transport = nullptr;
        pid = 0;
        out = err = -1;
        text.clear();
        errors.clear();
    }

    int32_t pid = 0;
    int out = -1;
    int err = -1;
    std::string text;
    std::string errors;
};

TEST_F(FeSimProgram, PrintsItsPortRunsTheCommandsAndExitsWithTheirOutcome) {
    const int32_t port = spawn({"-c", "status; read 0x9000 1; quit"});
    ASSERT_GT(port, 0) << text;
    connectTarget(port);
    EXPECT_EQ(finish(), 1) << text;
    EXPECT_TRUE(contains(text, "halted at 0x8000\n")) << text;
    EXPECT_TRUE(contains(text, "error: read at 0x9000 failed")) << text;
    EXPECT_TRUE(called("Quit"));
}

TEST_F(FeSimProgram, PrintsTheServersOwnMessagesOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        std::vector<std::string> args{"-c", "halt; quit"};
        if (verbose) args.push_back("--verbose");
        const int32_t port = spawn(args);
        ASSERT_GT(port, 0) << text;
        connectTarget(port);
        EXPECT_EQ(finish(), 0) << text;
        EXPECT_TRUE(contains(text, "server: user text\n")) << text;
        EXPECT_TRUE(contains(text, "halt: result 1\n")) << text;
        EXPECT_EQ(contains(text, "<- IsTargetSupported"), verbose) << text;
        EXPECT_EQ(contains(text, "<- "), verbose) << text;
        endProgram();
    }
}

// A program file that fe-sim cannot read its symbols from is a message,
// and the session goes on without them.
TEST_F(FeSimProgram, AnElfItCannotReadIsAMessageAndTheSessionGoesOn) {
    TempDir dir;
    const struct {
        int line;
        std::string elf;
        std::string said;
    } cases[] = {
        {__LINE__, dir.path(), "error: " + dir.path() + ": a directory, not a program\n"},
        {__LINE__, dir.at("nosuch.elf"), "error: " + dir.at("nosuch.elf") + ": cannot read it: No such file or directory\n"},
        {__LINE__, "/dev/null", "error: /dev/null: not a regular file, not a program\n"},
        {__LINE__, dir.write("notes.txt", "not a program\n"), "error: " + dir.at("notes.txt") + ": not an ELF file\n"},
        {__LINE__, dir.write("huge.elf", ""), "error: " + dir.at("huge.elf") + ": larger than 1024 MiB, not a program\n"},
    };
    // A file of holes: no disk space taken.
    std::filesystem::resize_file(dir.at("huge.elf"), (uintmax_t{1} << 30) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int32_t port = spawn({"--elf", c.elf, "-c", "status; quit"});
        ASSERT_GT(port, 0) << text;
        connectTarget(port);
        EXPECT_EQ(finish(), 0) << text << errors;
        EXPECT_TRUE(contains(text, c.said + "> status\nhalted at 0x8000\n")) << text;
        EXPECT_TRUE(called("Quit"));
        endProgram();
    }
}

TEST_F(FeSimProgram, RunsTypedCommandsWithAPrompt) {
    const int32_t port = spawn({}, "status\nreg nosuch\nquit\n");
    ASSERT_GT(port, 0) << text;
    connectTarget(port);
    EXPECT_EQ(finish(), 1) << text;
    EXPECT_TRUE(contains(text, "fe> halted at 0x8000\nfe> error: no register \"nosuch\"\nfe> quit\n")) << text;
}

TEST_F(FeSimProgram, NoServerMeansAMessageAndANonZeroExit) {
    ASSERT_GT(spawn({"--accept-timeout", "200", "-c", "status"}), 0) << text;
    EXPECT_EQ(finish(), 2) << text;
    EXPECT_EQ(errors, "fe-sim: no server connected within 200 ms\n") << text;
}
#endif

#ifdef FE_SIM_PATH
TEST_F(FeSimProgram, ListensOnTheGivenPortOrSaysWhyItCannot) {
    // A port that is free: fe-sim listens there.
    const int probe = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(probe, 0);
    const int32_t freePort = os_socket_port(probe);
    os_close(probe);
    EXPECT_EQ(spawn({"--port", std::to_string(freePort), "--accept-timeout", "100"}), freePort) << text;
    EXPECT_EQ(finish(), 2) << text;
    // A port that another socket holds: a message and exit code 2.
    const int taken = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(taken, 0);
    const std::string takenPort = std::to_string(os_socket_port(taken));
    text.clear();
    errors.clear();
    EXPECT_EQ(spawn({"--port", takenPort}), -1) << text;
    EXPECT_EQ(finish(), 2) << text;
    EXPECT_EQ(errors.rfind("fe-sim: cannot listen on 127.0.0.1:" + takenPort + ": ", 0), 0u) << errors;
    os_close(taken);
}
#endif

TEST(FeSimAccept, NoServerInTimeGivesAMessage) {
    std::string out;
    FeOptions options;
    options.acceptMs = 100;
    FeSession fe(options, [&out](const std::string& t) { out += t; });
    ASSERT_GT(fe.listen(), 0);
    EXPECT_FALSE(fe.accept());
    EXPECT_EQ(out, "fe-sim: no server connected within 100 ms\n");
}

}  // namespace
