// What a person at dbserv's terminal sees when it cannot work: the real
// program against a front-end port nobody listens at, a bad port number, a
// peer that is no front end, and a model daemon that dies in a session.
// Each ends with exit code 1 and a fatal line on standard error that says
// why (also when the front end was told); the messages before it that no
// front end could take are on the standard output. None leaves memory
// behind (in the sanitizer build a leak makes the exit code 23 and prints
// its report on standard error). Every wait has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"

namespace {

constexpr int32_t kFailStartMs = 10000;
constexpr int32_t kFailEndMs = 30000;

std::string dbserv() { return e2e_program("src/app/dbserv"); }

// The usage line, then the command's two forms, where the options go, the
// daemon's address and where the README is.
std::string usage() {
    return "Usage: " + dbserv() +
           " host port\n"
           "  dbserv HOST PORT [options] [MODELD_HOST:MODELD_PORT]\n"
           "      direct mode: connects to a front end waiting at HOST:PORT\n"
           "  dbserv -connect_servicerouter ROUTER_PORT [options] [MODELD_HOST:MODELD_PORT]\n"
           "      service mode: offers its service through the service router at 127.0.0.1:ROUTER_PORT\n"
           "The options come after the host and port (for example -setup FILE, -log, -nosyscalls, -v;\n"
           "-X67 runs several cores as one target, -X52 then serves the program's system calls).\n"
           "The last word is the model daemon's address (localhost:10000 when left out).\n"
           "More in " DBS_E2E_SOURCE_DIR "/README.md\n";
}

// modeld-sim, fe-sim running the commands, and the server between them
// (its options before the daemon's address; its standard error apart).
struct Trio {
    void start(const std::string& commands, const std::vector<std::string>& options = {}) {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c", commands});
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        std::vector<std::string> args{"127.0.0.1", std::to_string(frontEndPort)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("127.0.0.1:" + std::to_string(daemonPort));
        ASSERT_TRUE(server.start(dbserv(), args, true));
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
};

TEST(FailingStart, EveryFailureBeforeTheFrontEndSaysWhyOnStandardError) {
    const std::string port = std::to_string(e2e_free_tcp_port());
    const struct {
        int line;
        std::vector<std::string> args;
        std::string errors;
        std::string output;
    } cases[] = {
        {__LINE__, {"127.0.0.1", port, "127.0.0.1:1"},
         "fatal: front end at 127.0.0.1:" + port +
             ": [ConnectToServer]: connection refused\nfatal: Failed to synchronize, exiting.\n",
         ""},
        {__LINE__, {"nosuchhost.invalid", port, "127.0.0.1:1"},
         "fatal: front end at nosuchhost.invalid:" + port +
             ": [connectToServer]: Unable to resolve host\nfatal: Failed to synchronize, exiting.\n",
         ""},
        {__LINE__, {"127.0.0.1", "99999", "127.0.0.1:1"},
         "fatal: Invalid port '99999': a number from 1 to 65535\n", ""},
        {__LINE__, {"127.0.0.1", "fe"}, "fatal: Invalid port 'fe': a number from 1 to 65535\n", ""},
        {__LINE__, {"4711", "4711"}, "fatal: Invalid hostname\n", ""},
        // The options come after the host and the port.
        {__LINE__, {"-log", "127.0.0.1", port, "127.0.0.1:1"},
         "fatal: Invalid hostname '-log': options come after the host and port\n", ""},
        {__LINE__, {"127.0.0.1", "-log", port, "127.0.0.1:1"},
         "fatal: Invalid port '-log': options come after the host and port\n", ""},
        // The usage stays on the standard output.
        {__LINE__, {"127.0.0.1"}, "", usage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess server;
        ASSERT_TRUE(server.start(dbserv(), c.args, true));
        EXPECT_EQ(server.wait(kFailEndMs), 1) << server.errors();
        EXPECT_EQ(server.errors(), c.errors);
        EXPECT_EQ(server.output(), c.output);
    }
}

TEST(FailingStart, TooFewWordsAndAskingForHelpShowHowToStartTheServer) {
    const struct {
        int line;
        std::vector<std::string> args;
        int32_t exitCode;
    } cases[] = {
        {__LINE__, {}, 1},
        {__LINE__, {"127.0.0.1"}, 1},
        {__LINE__, {"-h"}, 0},
        {__LINE__, {"--help"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess server;
        ASSERT_TRUE(server.start(dbserv(), c.args, true));
        EXPECT_EQ(server.wait(kFailEndMs), c.exitCode) << server.errors();
        EXPECT_EQ(server.output(), usage());
        EXPECT_EQ(server.errors(), "");
    }
    // The README it names is there.
    os_file_status readme{};
    EXPECT_EQ(os_stat(DBS_E2E_SOURCE_DIR "/README.md", &readme), 0);
}

// What the server says of a peer that took its connection but did not
// answer as a front end.
const std::string kNoFrontEnd =
    ": the peer at that port did not answer as a front end (the front end's port comes first, the model daemon's "
    "HOST:PORT last)";

TEST(FailingStart, APeerThatIsNoFrontEndIsNamedAsTheReason) {
    // A peer that sends what no front end sends, and one that stays
    // silent (the server says what it waits for) and then closes.
    const struct {
        int line;
        bool silent;
        std::string output;
        std::string reason;
    } cases[] = {
        {__LINE__, false, "", "[handleRead]: remote host sent invalid packet"},
        {__LINE__, true, "info: waiting for the front end at 127.0.0.1:@PORT@ to negotiate (it is silent; at most",
         "[handleRead]: peer has closed connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int listening = os_tcp_listen("127.0.0.1", 0, 1);
        ASSERT_GE(listening, 0);
        const std::string port = std::to_string(os_socket_port(listening));
        E2eProcess server;
        ASSERT_TRUE(server.start(dbserv(), {"127.0.0.1", port, "127.0.0.1:1"}, true));
        const int peer = os_tcp_accept(listening, kFailStartMs);
        ASSERT_GE(peer, 0);
        std::string output = c.output;
        if (const size_t at = output.find("@PORT@"); at != std::string::npos) output.replace(at, 6, port);
        if (c.silent) {
            EXPECT_TRUE(server.waitFor(output, kFailStartMs)) << server.output();
            // What the server sent is taken, so that the close is an
            // orderly one.
            char sent[4096];
            while (os_wait_readable(peer, 0) == 1 && os_recv(peer, sent, sizeof sent) > 0) {
            }
        } else {
            const std::string garbage(64, '\xff');
            os_tcp_send_all(peer, garbage.data(), garbage.size());
        }
        os_close(peer);
        EXPECT_EQ(server.wait(kFailEndMs), 1) << server.errors();
        EXPECT_EQ(server.errors(), "fatal: front end at 127.0.0.1:" + port + ": " + c.reason + kNoFrontEnd +
                                       "\nfatal: Failed to synchronize, exiting.\n");
        EXPECT_EQ(server.output().rfind(output, 0), 0u) << server.output();
        os_close(listening);
    }
}

// The model daemon's port given for the front end's: the daemon takes the
// connection and closes it at the first bytes, which are no request of
// its own. The server says at once that no front end answered there.
TEST(FailingStart, TheModelDaemonsPortGivenForTheFrontEndsIsNamed) {
    E2eProcess daemon;
    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    const std::string port = std::to_string(daemonPort);
    E2eProcess server;
    ASSERT_TRUE(server.start(dbserv(), {"127.0.0.1", port, "-X67", "-X52", "127.0.0.1:" + port}, true));
    EXPECT_EQ(server.wait(kFailEndMs), 1) << server.errors();
    const std::string errors = server.errors();
    const std::string head = "fatal: front end at 127.0.0.1:" + port + ": ";
    EXPECT_EQ(errors.rfind(head, 0), 0u) << errors;
    const std::string tail = kNoFrontEnd + "\nfatal: Failed to synchronize, exiting.\n";
    ASSERT_GT(errors.size(), tail.size()) << errors;
    EXPECT_EQ(errors.substr(errors.size() - tail.size()), tail) << errors;
}

TEST(FailingSession, TheTerminalSaysWhatWentWrongWithTheFrontEnd) {
    // fe-sim ended in the middle of a run, and an option that the front
    // end's connect refuses: the server's terminal says so too.
    const struct {
        int line;
        std::string commands;
        std::vector<std::string> options;
        std::string killAfter;  // fe-sim is killed once it printed this
        int32_t serverExit;
        std::string errors;  // the server's standard error, or how its last line begins
    } cases[] = {
        {__LINE__, "connect; pid 1; run; wait 20000", {}, "run: result 1", 1, "fatal: "},
        {__LINE__, "connect; quit", {"-frobnicate"}, "", 0, "Error parsing argument: -frobnicate\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Trio trio;
        ASSERT_NO_FATAL_FAILURE(trio.start(c.commands, c.options));
        E2eProcess& frontEnd = trio.frontEnd;
        E2eProcess& server = trio.server;
        if (!c.killAfter.empty()) {
            ASSERT_TRUE(frontEnd.waitFor(c.killAfter, kFailStartMs)) << frontEnd.output() << server.errors();
            frontEnd.kill();
        }
        EXPECT_EQ(server.wait(kFailEndMs), c.serverExit) << server.output() << server.errors();
        if (c.killAfter.empty()) {
            EXPECT_EQ(server.errors(), c.errors);
            continue;
        }
        // One line: closed, or reset by the killed front end's system.
        const std::string errors = server.errors();
        EXPECT_EQ(errors.rfind(c.errors, 0), 0u) << errors;
        EXPECT_NE(errors.find("the front end"), std::string::npos) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    }
}

TEST(FailingSession, ADaemonThatDiesIsReportedToTheFrontEndAndOnTheTerminal) {
    // The core runs (on whatever the empty memory holds) while fe-sim
    // waits for a stop; the server's status poll then finds the daemon gone.
    Trio trio;
    ASSERT_NO_FATAL_FAILURE(trio.start("connect; pid 1; run; wait 20000; status"));
    E2eProcess& frontEnd = trio.frontEnd;
    E2eProcess& server = trio.server;
    ASSERT_TRUE(frontEnd.waitFor("run: result 1", kFailStartMs)) << frontEnd.output() << server.errors();
    trio.daemon.kill();
    EXPECT_EQ(server.wait(kFailEndMs), 1) << server.errors();
    EXPECT_NE(frontEnd.wait(kFailEndMs), -1) << frontEnd.output();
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

// A front end that asked the server for the messages it takes got a large
// reply, whose storage the server keeps for reuse. Every way the session
// can end afterwards frees it or keeps it to the end: the sanitizer build's
// leak check would add its report to the server's standard error.
TEST(FailingSession, EveryEndAfterALargeReplyLeavesNothingBehind) {
    const struct {
        const char* what;
        std::string commands;  // fe-sim's, after the interface was asked
        bool killDaemon;       // then, while fe-sim's last command waits
        bool closeFrontEnd;
        int exitCode;
        std::string errors;  // the server's whole standard error
    } rows[] = {
        {"the daemon dies", "status", true, false, 1, "fatal: "},
        {"the front end closes", "", false, true, 1, "fatal: the front end closed the connection\n"},
        {"the front end quits", "quit", false, false, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        E2eProcess daemon;
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        std::string said;
        FeOptions options;
        options.timeoutMs = 8000;
        options.acceptMs = kFailStartMs;
        FeSession fe(options, [&](const std::string& text) { said += text; });
        const int32_t port = fe.listen();
        ASSERT_GT(port, 0) << said;
        E2eProcess server;
        ASSERT_TRUE(server.start(dbserv(), {"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(daemonPort)},
                                 true));
        ASSERT_TRUE(fe.accept()) << said << server.errors();
        std::vector<FeCommand> commands;
        std::string error;
        ASSERT_TRUE(fe_parse_commands("connect; pid 1", &commands, &error)) << error;
        ASSERT_EQ(fe.runAll(commands), 0) << said;
        std::vector<StpPeerMessage> messages;
        ASSERT_TRUE(fe.requestInterface(kFailStartMs, &messages)) << said;
        ASSERT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [](const StpPeerMessage& m) { return m.name == "LoadUserProgram"; }));
        if (row.killDaemon) daemon.kill();
        if (row.closeFrontEnd) fe.close();
        if (!row.commands.empty()) {
            ASSERT_TRUE(fe_parse_commands(row.commands, &commands, &error)) << error;
            fe.runAll(commands);
        }
        EXPECT_EQ(server.wait(kFailEndMs), row.exitCode) << said << server.errors();
        const std::string errors = server.errors();
        EXPECT_EQ(errors.rfind(row.errors, 0), 0u) << errors;
        EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
        // At most the one fatal line.
        EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

}  // namespace
