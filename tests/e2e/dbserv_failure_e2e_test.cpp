// What a person at dbserv's terminal sees when it cannot work: the real
// program against a front-end port nobody listens at, a bad port number, a
// peer that is no front end, and a model daemon that dies in a session.
// Each ends with exit code 1 and a fatal line on standard error that says
// why (also when the front end was told); the messages before it that no
// front end could take are on the standard output. None leaves memory
// behind (the sanitizer build's leak check would change the exit code and
// print its report on standard error). Every wait has a deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"

namespace {

constexpr int32_t kStartMs = 10000;
constexpr int32_t kEndMs = 30000;

// A loopback port that nobody listens at (it was free a moment ago).
int32_t freePort() {
    const int fd = os_tcp_listen("127.0.0.1", 0, 1);
    if (fd < 0) return -1;
    const int32_t port = os_socket_port(fd);
    os_close(fd);
    return port;
}

std::string dbserv() { return e2e_program("src/app/dbserv"); }

TEST(FailingStart, EveryFailureBeforeTheFrontEndSaysWhyOnStandardError) {
    const std::string port = std::to_string(freePort());
    const struct {
        int line;
        std::vector<std::string> args;
        std::string errors;
        std::string output;
    } cases[] = {
        {__LINE__, {"127.0.0.1", port, "127.0.0.1:1"}, "fatal: Failed to synchronize, exiting.\n",
         "error: front end at 127.0.0.1:" + port + ": [ConnectToServer]: connection refused\n"},
        {__LINE__, {"127.0.0.1", "99999", "127.0.0.1:1"},
         "fatal: Invalid port '99999': a number from 1 to 65535\n", ""},
        {__LINE__, {"127.0.0.1", "fe"}, "fatal: Invalid port 'fe': a number from 1 to 65535\n", ""},
        {__LINE__, {"4711", "4711"}, "fatal: Invalid hostname\n", ""},
        // The usage stays on the standard output.
        {__LINE__, {"127.0.0.1"}, "", "Usage: " + dbserv() + " host port\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess server;
        ASSERT_TRUE(server.start(dbserv(), c.args, true));
        EXPECT_EQ(server.wait(kEndMs), 1) << server.errors();
        EXPECT_EQ(server.errors(), c.errors);
        EXPECT_EQ(server.output(), c.output);
    }
}

TEST(FailingStart, APeerThatIsNoFrontEndIsNamedAsTheReason) {
    const int listening = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(listening, 0);
    const std::string port = std::to_string(os_socket_port(listening));
    E2eProcess server;
    ASSERT_TRUE(server.start(dbserv(), {"127.0.0.1", port, "127.0.0.1:1"}, true));
    const int peer = os_tcp_accept(listening, kStartMs);
    ASSERT_GE(peer, 0);
    const std::string garbage(64, '\xff');
    os_tcp_send_all(peer, garbage.data(), garbage.size());
    EXPECT_EQ(server.wait(kEndMs), 1) << server.errors();
    EXPECT_EQ(server.errors(), "fatal: Failed to synchronize, exiting.\n");
    EXPECT_EQ(server.output(),
              "error: front end at 127.0.0.1:" + port + ": [handleRead]: remote host sent invalid packet\n");
    os_close(peer);
    os_close(listening);
}

TEST(FailingSession, ADaemonThatDiesIsReportedToTheFrontEndAndOnTheTerminal) {
    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    // The core runs (on whatever the empty memory holds) while fe-sim
    // waits for a stop; the server's status poll then finds the daemon gone.
    const int32_t frontEndPort = frontEnd.startListening(
        e2e_program("tools/frontend/fe-sim"),
        {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c",
         "connect; pid 1; run; wait 20000; status"});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    ASSERT_TRUE(server.start(dbserv(),
                             {"127.0.0.1", std::to_string(frontEndPort), "127.0.0.1:" + std::to_string(daemonPort)},
                             true));
    ASSERT_TRUE(frontEnd.waitFor("run: result 1", kStartMs)) << frontEnd.output() << server.errors();
    daemon.kill();
    EXPECT_EQ(server.wait(kEndMs), 1) << server.errors();
    EXPECT_NE(frontEnd.wait(kEndMs), -1) << frontEnd.output();
    // One fatal line on the terminal, and the front end got the same text.
    const std::string errors = server.errors();
    const std::string fatal = "fatal: ";
    ASSERT_EQ(errors.rfind(fatal, 0), 0u) << errors;
    const std::string reason = errors.substr(fatal.size(), errors.find('\n') - fatal.size());
    // The link's words: closed, or reset by the killed daemon's system.
    EXPECT_NE(reason.find(" returned "), std::string::npos) << errors;
    EXPECT_EQ(errors, fatal + reason + "\n");
    // The front end took the message: it is not printed locally as well.
    EXPECT_EQ(server.output().find(reason), std::string::npos) << server.output();
    EXPECT_NE(frontEnd.output().find(reason), std::string::npos) << frontEnd.output() << "\n--- dbserv\n" << errors;
}

}  // namespace
