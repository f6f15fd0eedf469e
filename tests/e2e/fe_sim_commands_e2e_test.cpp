// fe-sim's commands as a person types them, against the real server and
// model-daemon stand-in: help before any server has come (typed, or
// --help), the server's ports in both modes, the whole status
// record with --full-status, write's usage, and what the load says of a
// program built with the A53 compiler's defaults. Every wait has a
// deadline; every process is stopped at the end of its test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kCommandsEndMs = 30000;
const std::string kHelpLine = "commands: connect, info, regs, reg NAME[=VALUE]";

// fe-sim with its options and commands, the daemon (an R5 and an A53) and
// the server between them with serverOptions; fe-sim's exit code and all
// three outputs.
struct CommandsSession {
    int32_t exitCode = -1;
    std::string frontEnd;
    std::string all;
};

CommandsSession run_session(const std::vector<std::string>& frontEndOptions, const std::string& commands,
                    const std::vector<std::string>& serverOptions) {
    CommandsSession session;
    E2eProcess daemon, frontEnd, server;
    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                     {"--port", "0", "--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
    std::vector<std::string> args{"--port", "0", "--timeout", "8000", "--accept-timeout", "20000", "-c", commands};
    args.insert(args.begin(), frontEndOptions.begin(), frontEndOptions.end());
    const int32_t frontEndPort = frontEnd.startListening(e2e_program("tools/frontend/fe-sim"), args);
    if (daemonPort > 0 && frontEndPort > 0) {
        std::vector<std::string> serverArgs{"127.0.0.1", std::to_string(frontEndPort)};
        serverArgs.insert(serverArgs.end(), serverOptions.begin(), serverOptions.end());
        serverArgs.push_back("127.0.0.1:" + std::to_string(daemonPort));
        if (server.start(e2e_program("src/app/dbserv"), serverArgs, true)) {
            session.exitCode = frontEnd.wait(kCommandsEndMs);
            server.wait(kCommandsEndMs);
        }
    }
    session.frontEnd = frontEnd.output();
    session.all = "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + server.errors() +
                  "--- modeld-sim\n" + daemon.output();
    return session;
}

// help typed while fe-sim waits for its server is answered at once, and
// --help lists the commands with the options.
TEST(FeSimCommands, HelpNeedsNoServer) {
    // Typed, with standard input still open: the answer comes while no
    // server has connected (fe-sim waits for one for 20 s); what is typed
    // after it runs once a server has come, while the input stays open.
    E2eProcess typed;
    ASSERT_TRUE(typed.start("/bin/bash", {"-c", "exec '" + e2e_program("tools/frontend/fe-sim") +
                                                     "' --port 0 --accept-timeout 20000 < <(printf "
                                                     "'help\\nconnect\\nports\\n'; exec sleep 25)"}));
    const int32_t frontEndPort = typed.listeningPort(15000);
    ASSERT_GT(frontEndPort, 0) << typed.output();
    EXPECT_TRUE(typed.waitFor(kHelpLine, 15000)) << typed.output();
    EXPECT_TRUE(typed.running()) << typed.output();
    EXPECT_EQ(typed.output().find("connect: result"), std::string::npos) << typed.output();
    E2eProcess daemon, server;
    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                     {"--port", "0", "--cores", "ARM_Cortex-R5"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), {"127.0.0.1", std::to_string(frontEndPort),
                                                              "127.0.0.1:" + std::to_string(daemonPort)}));
    EXPECT_TRUE(typed.waitFor("port RMT_ULFeederPort = ", 15000)) << typed.output();
    EXPECT_EQ(e2e_missing_in_order(typed.output(), {kHelpLine, "connected: target", "fe> connect: result 1\n",
                                                     "fe> port RMT_SystemDumpReaderPort"}),
              "")
        << typed.output();
    typed.kill();

    // Asked on the command line: the options and every command, and no
    // wait for a server.
    E2eProcess asked;
    ASSERT_TRUE(asked.start(e2e_program("tools/frontend/fe-sim"), {"--help"}, true));
    EXPECT_EQ(asked.wait(kCommandsEndMs), 0) << asked.output() << asked.errors();
    EXPECT_EQ(asked.output().rfind("usage: fe-sim", 0), 0u) << asked.output();
    EXPECT_NE(asked.output().find("\n" + kHelpLine), std::string::npos) << asked.output();
    EXPECT_EQ(asked.output().find("\nlistening on 127.0.0.1:"), std::string::npos) << asked.output();
}

// ports names the server's local services in direct and in freeze mode
// (where the server tells them in a push and leaves them out of its later
// description); --full-status shows the short line and then the whole
// record; write's usage says in which order the bytes go.
TEST(FeSimCommands, PortsFullStatusAndWriteUsageSayWhatTheServerToldAndWhatToType) {
    const std::string program = e2e_target_file("demo_r5.elf");
    const struct {
        int line;
        std::vector<std::string> serverOptions;
    } rows[] = {
        {__LINE__, {}},
        {__LINE__, {"-X67", "-X52"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const CommandsSession s = run_session({"--full-status"},
                                      "connect; ports; pid 1; load " + program +
                                          "; break main; run all; wait; step; write main 100; quit",
                                      row.serverOptions);
        const std::string missing = e2e_missing_in_order(
            s.frontEnd, {"> ports\n", "port RMT_SystemDumpReaderPort = ", "port RMT_ULFeederPort = ", "> wait\n",
                         "stopped: breakpoint at main (0x10001c)\n  status: StatExecBreak xtra:{which:",
                         "> step\nstepped to 0x", "\n  status: StatStepped xtra:{which:",
                         "usage: write ADDR HEXBYTES\n(the bytes in memory order, lowest address first: 64000000 writes 100"});
        EXPECT_EQ(missing, "") << s.all;
        EXPECT_EQ(s.frontEnd.find("the server names none"), std::string::npos) << s.all;
        EXPECT_EQ(s.exitCode, 1) << s.all;  // the write's usage
    }
}

// A program built with the A53 compiler's defaults asks for Linux's
// dynamic loader: its load says it looks built for Linux and where the
// recipe for a bare core stands; a program built by that recipe hears
// nothing of it.
TEST(FeSimCommands, AProgramBuiltForLinuxIsToldAtItsLoad) {
    TempDir dir;
    dir.write("linux.c", "int main(void) { return 3; }\n");
    E2eProcess compiler;
    ASSERT_TRUE(compiler.start(DBS_E2E_A64_GCC, {"-O1", "-o", dir.at("linux.elf"), dir.at("linux.c")}));
    ASSERT_EQ(compiler.wait(kCommandsEndMs), 0) << compiler.output();
    const std::string told = "server: The program looks built for Linux (it asks for a dynamic loader)";
    const struct {
        int line;
        std::string program;
        bool tellsLinux;
    } rows[] = {
        {__LINE__, dir.at("linux.elf"), true},
        {__LINE__, e2e_target_file("demo_a53.elf"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const CommandsSession s = run_session({}, "connect; pid 2; load " + row.program + "; quit", {"-X67", "-X52"});
        EXPECT_EQ(s.exitCode, 0) << s.all;
        EXPECT_EQ(s.frontEnd.find(told) != std::string::npos, row.tellsLinux) << s.all;
        if (row.tellsLinux) {
            EXPECT_NE(s.frontEnd.find("\"Writing a target program\""), std::string::npos) << s.all;
        }
        EXPECT_NE(s.frontEnd.find("load: result 1"), std::string::npos) << s.all;
    }
}

}  // namespace
