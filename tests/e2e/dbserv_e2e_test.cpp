// The real dbserv program between fe-sim and modeld-sim, three processes
// on loopback: the demo session on a Cortex-R5 and on a Cortex-A53
// program, a two-core target where each core runs its own program, the
// model daemon dying in the middle of a session, and the front end closing
// its connection. Every wait has a deadline; every process is stopped at
// the end of its test.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "support/temp_dir.h"

namespace {

std::string read_source(const char* name) {
    std::ifstream in(std::string(DBS_E2E_SOURCE_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The demo's transcript in the README: the indented lines from "> connect"
// to the session's end, with the demo's relative program path.
std::vector<std::string> readme_transcript() {
    std::vector<std::string> transcript;
    bool in = false;
    for (const std::string& line : lines_of(read_source("README.md"))) {
        if (line == "    > connect") in = true;
        if (!in) continue;
        if (line.rfind("    ", 0) != 0 || line.rfind("    ==", 0) == 0) break;
        transcript.push_back(line.substr(4));
    }
    return transcript;
}

// The indented blocks of the README's section that begins with heading,
// each as its lines without the indentation (empty lines between two
// indented ones belong to the block).
std::vector<std::vector<std::string>> readme_blocks(const std::string& heading) {
    std::vector<std::vector<std::string>> blocks;
    bool in = false;
    bool inBlock = false;
    size_t empty = 0;  // empty lines since the block's last line
    for (const std::string& line : lines_of(read_source("README.md"))) {
        if (line.rfind("## ", 0) == 0) in = line == heading;
        if (inBlock && line.empty()) {
            ++empty;
            continue;
        }
        const bool indented = line.rfind("    ", 0) == 0;
        if (in && indented && !inBlock) blocks.emplace_back();
        if (in && indented) {
            blocks.back().insert(blocks.back().end(), empty, "");
            blocks.back().push_back(line.substr(4));
        }
        inBlock = in && indented;
        empty = 0;
    }
    return blocks;
}

// The words of a command line after its first word.
std::vector<std::string> arguments_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    if (!words.empty()) words.erase(words.begin());
    return words;
}

constexpr int32_t kStartMs = 10000;
constexpr int32_t kSessionMs = 30000;

// Starts the daemon with an R5 and an A53 (or the cores of its options),
// fe-sim with the commands, and the server between them (with its options).
void start_session(E2eProcess& daemon, E2eProcess& frontEnd, E2eProcess& server, const std::string& commands,
                   const std::vector<std::string>& daemonOptions = {},
                   const std::vector<std::string>& serverOptions = {}) {
    std::vector<std::string> daemonArgs{"--port", "0"};
    bool cores = false;
    for (const std::string& option : daemonOptions) cores = cores || option == "--cores";
    if (!cores) daemonArgs.insert(daemonArgs.end(), {"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
    daemonArgs.insert(daemonArgs.end(), daemonOptions.begin(), daemonOptions.end());
    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), daemonArgs);
    ASSERT_GT(daemonPort, 0) << daemon.output();
    const int32_t frontEndPort =
        frontEnd.startListening(e2e_program("tools/frontend/fe-sim"),
                                {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c", commands});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    // The server's standard error apart: its last word on a failure.
    std::vector<std::string> serverArgs{"127.0.0.1", std::to_string(frontEndPort)};
    serverArgs.insert(serverArgs.end(), serverOptions.begin(), serverOptions.end());
    serverArgs.push_back("127.0.0.1:" + std::to_string(daemonPort));
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), serverArgs, true));
}

class Session : public ::testing::Test {
protected:
    void start(const std::string& commands, const std::vector<std::string>& daemonOptions = {},
               const std::vector<std::string>& serverOptions = {}) {
        start_session(daemon, frontEnd, server, commands, daemonOptions, serverOptions);
    }

    // The demo's session (scripts/demo_session.fe) on the core of the pid.
    static std::string demoSession(int pid, const std::string& program, const std::string& pc) {
        std::string text = read_source("scripts/demo_session.fe");
        replace_all(&text, "@PID@", std::to_string(pid));
        replace_all(&text, "@PROGRAM@", e2e_target_file(program.c_str()));
        replace_all(&text, "@PC@", pc);
        return text;
    }

    std::string all() const {
        return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + server.errors() +
               "--- modeld-sim\n" + daemon.output();
    }

    E2eProcess daemon;
    E2eProcess frontEnd;
    E2eProcess server;
};

TEST_F(Session, DemoOnTheR5PrintsWhatTheReadmeShows) {
    start(demoSession(1, "demo_r5.elf", "r15"));
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    // main summed 1 to 5 before it returned.
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
    // Every line of the README's transcript, in its order (other lines,
    // such as the server's raw events, may come between).
    const std::vector<std::string> transcript = readme_transcript();
    ASSERT_GT(transcript.size(), 10u) << "no transcript in the README's demo section";
    std::string output = fe;
    replace_all(&output, e2e_target_file(""), "build/tests/target/");
    const std::vector<std::string> printed = lines_of(output);
    size_t at = 0;
    for (const std::string& line : transcript) {
        while (at < printed.size() && printed[at] != line) ++at;
        ASSERT_LT(at, printed.size()) << "the README shows \"" << line << "\", the session did not print it there\n"
                                      << all();
        ++at;
    }
}

// The demo's build makes every program that the README has a person run
// from the build tree, so that each section runs as written after it.
TEST(Readme, TheDemoBuildsEveryProgramTheReadmeRuns) {
    const std::string demo = read_source("scripts/demo.sh");
    const size_t targets = demo.find("--target ");
    ASSERT_NE(targets, std::string::npos) << "no build line in scripts/demo.sh";
    std::set<std::string> built;
    std::istringstream words(demo.substr(targets + 9, demo.find('|', targets) - targets - 9));
    for (std::string word; words >> word;) built.insert(word);
    const std::string readme = read_source("README.md");
    const std::regex program("build/(?:src|tools)/(?:[A-Za-z0-9_.-]+/)*([A-Za-z0-9_.-]+)");
    std::set<std::string> run;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), program); it != std::sregex_iterator(); ++it) {
        run.insert((*it)[1].str());
    }
    for (const char* each : {"dbserv", "fe-sim", "modeld-sim", "router-sim", "traceserver-sim"}) {
        EXPECT_EQ(run.count(each), 1u) << each << " is not run in the README";
    }
    for (const std::string& name : run) EXPECT_EQ(built.count(name), 1u) << name << " is not built by the demo";
}

TEST_F(Session, TheReadmesSessionByHandRunsClean) {
    // The README's three command lines (the daemon's, fe-sim's and the
    // server's) and the commands it has a person type, on loopback ports
    // of their own and the build's program path.
    const auto blocks = readme_blocks("## modeld-sim by hand");
    ASSERT_GE(blocks.size(), 2u) << "no commands in the README's by-hand section";
    ASSERT_EQ(blocks[0].size(), 3u);
    std::vector<std::string> daemonArgs = arguments_of(blocks[0][0]);
    std::vector<std::string> serverArgs = arguments_of(blocks[0][2]);
    ASSERT_EQ(daemonArgs, (std::vector<std::string>{"--port", "10000"}));
    ASSERT_EQ(arguments_of(blocks[0][1]), (std::vector<std::string>{"--port", "5000"}));
    ASSERT_GE(serverArgs.size(), 3u);
    ASSERT_EQ(serverArgs.front(), "127.0.0.1");
    ASSERT_EQ(serverArgs.back(), "127.0.0.1:10000");
    std::string typed;
    for (const std::string& line : blocks[1]) typed += line + "\n";
    replace_all(&typed, "build/tests/target/", e2e_target_file(""));

    const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    const int32_t frontEndPort = frontEnd.startListening(
        e2e_program("tools/frontend/fe-sim"), {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "-c", typed});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    serverArgs[1] = std::to_string(frontEndPort);
    serverArgs.back() = "127.0.0.1:" + std::to_string(daemonPort);
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), serverArgs, true));

    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("stopped: breakpoint at main (0x10001c)"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the R5 demo program\nexited with status 3\n"), std::string::npos) << all();
    // Nothing alarming: no warning, no core running on its own.
    EXPECT_EQ(fe.find("simbridge:"), std::string::npos) << all();
    EXPECT_EQ(fe.find("error"), std::string::npos) << all();
    EXPECT_EQ(server.output(), "") << all();
    EXPECT_EQ(server.errors(), "") << all();
}

// The README's one-file C programs, each built with the command line that
// follows it (a line that ends in a backslash goes on in the next one):
// for the R5 on the cross compiler's defaults (newlib's start-up, Thumb
// code at an odd entry address) and with printf through the program's own
// _write, for the A53 with its own start-up and system-call entry; and a
// larger A53 program built with the README's exact A53 line, so that the
// line holds for more than its small example. Each runs in the README's
// by-hand setting on a core of its kind: to main, a step, and on to its
// console lines and its exit.
TEST_F(Session, TheReadmesTargetProgramBuildsWithItsCommandLineAndRunsToItsExit) {
    const auto blocks = readme_blocks("## Writing a target program");
    const auto byHand = readme_blocks("## modeld-sim by hand");
    ASSERT_GE(byHand.size(), 1u);
    std::vector<std::string> serverArgs = arguments_of(byHand[0][2]);
    const std::vector<std::string> options(serverArgs.begin() + 2, serverArgs.end() - 1);
    const struct {
        int line;
        const char* installed;  // the compiler, where the build found it
        std::string source;  // as the README's command line names it
        std::string program;
        std::string own;  // a source of tests/target instead of the README's
        int pid;
        std::string printed;  // the console lines and the end
    } rows[] = {
        {__LINE__, DBS_E2E_ARM_GCC, "hello.c", "hello.elf", "", 1, "hello, world\nexited with status 7\n"},
        {__LINE__, DBS_E2E_ARM_GCC, "printf.c", "printf.elf", "", 1,
         "1 squared is 1\n2 squared is 4\n3 squared is 9\nexited with status 9\n"},
        {__LINE__, DBS_E2E_A64_GCC, "hello64.c", "hello64.elf", "", 2, "hello, world\nexited with status 7\n"},
        {__LINE__, DBS_E2E_A64_GCC, "hello64.c", "hello64.elf", "tests/target/readme_larger_a53.c", 2,
         "pump 1: 12 l at 300 rpm\npump 2: 7 l at 1450 rpm\npump 3: 31 l at 980 rpm\npump 4: 0 l at 0 rpm\n"
         "pump 5: 18 l at 2200 rpm\ntotal 68 l, fastest pump 5\nexited with status 68\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The compiler's command line that names the source, and the
        // program in the block before it.
        size_t at = 1;
        std::vector<std::string> compile;
        std::string compiler;
        size_t lines = 0;
        for (; at < blocks.size(); ++at) {
            std::string commandLine;
            lines = 0;
            for (const std::string& line : blocks[at]) {
                ++lines;
                const bool goesOn = !line.empty() && line.back() == '\\';
                commandLine += goesOn ? line.substr(0, line.size() - 1) : line;
                if (!goesOn) break;
            }
            compile = arguments_of(commandLine);
            compiler = commandLine.substr(0, commandLine.find(' '));
            if (std::find(compile.begin(), compile.end(), row.source) != compile.end()) break;
        }
        ASSERT_LT(at, blocks.size()) << "no command line for " << row.source << " in the README's section";
        EXPECT_NE(std::string(row.installed).find(compiler), std::string::npos) << compiler;
        ASSERT_EQ(lines, blocks[at].size()) << "the command line is not the block's only command";
        TempDir dir;
        std::string source;
        for (const std::string& line : blocks[at - 1]) source += line + "\n";
        if (!row.own.empty()) source = read_source(row.own.c_str());
        ASSERT_FALSE(source.empty());
        for (std::string& word : compile) {
            if (word == row.source || word == row.program) word = dir.at(word);
        }
        dir.write(row.source, source);
        E2eProcess compilerRun;
        ASSERT_TRUE(compilerRun.start(row.installed, compile));
        ASSERT_EQ(compilerRun.wait(kSessionMs), 0) << compilerRun.output();

        E2eProcess daemon, frontEnd, server;
        start_session(daemon, frontEnd, server,
                      "connect; pid " + std::to_string(row.pid) + "; load " + dir.at(row.program) +
                          "; break main; run all; wait; step; delete; run all; wait; quit",
                      {"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53"}, options);
        if (HasFatalFailure()) return;
        const auto everything = [&] {
            return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + server.errors() +
                   "--- modeld-sim\n" + daemon.output();
        };
        EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << everything();
        EXPECT_EQ(server.wait(kSessionMs), 0) << everything();
        const std::string fe = frontEnd.output();
        const size_t stopped = fe.find("stopped: breakpoint at main (0x");
        ASSERT_NE(stopped, std::string::npos) << everything();
        const std::string main = fe.substr(stopped + 30, fe.find(')', stopped) - stopped - 30);
        const size_t stepped = fe.find("stepped to 0x", stopped);
        ASSERT_NE(stepped, std::string::npos) << everything();
        EXPECT_NE(fe.substr(stepped + 11, fe.find('\n', stepped) - stepped - 11), main) << everything();
        EXPECT_NE(fe.find("> wait\n" + row.printed), std::string::npos) << everything();
        EXPECT_EQ(fe.find("simbridge:"), std::string::npos) << everything();
    }
}

// Programs that start in ARM or in Thumb state (the ELF entry's low bit),
// on a core of their own: each runs to main, steps on from it and runs to
// its exit.
TEST_F(Session, ArmAndThumbProgramsRunFromTheirEntryToTheirExit) {
    const struct {
        int line;
        const char* program;
        const char* entry;  // the pc the load leaves
        const char* state;  // the cpsr's T bit
    } rows[] = {
        {__LINE__, "demo_r5.elf", "r15 = 0x00100000", "ARM"},
        {__LINE__, "demo_thumb_r5.elf", "r15 = 0x001a0000", "Thumb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        E2eProcess daemon, frontEnd, server;
        start_session(daemon, frontEnd, server,
                      "connect; pid 1; load " + e2e_target_file(row.program) +
                          "; reg r15; reg cpsr; break main; run; wait; step; step; delete; run; wait; quit",
                      {"--cores", "ARM_Cortex-R5"});
        if (HasFatalFailure()) return;
        EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << frontEnd.output();
        EXPECT_EQ(server.wait(kSessionMs), 0) << server.output() << server.errors();
        const std::string fe = frontEnd.output();
        EXPECT_NE(fe.find(row.entry), std::string::npos) << fe;
        const size_t cpsr = fe.find("cpsr = 0x");
        ASSERT_NE(cpsr, std::string::npos) << fe;
        const bool thumb = (std::stoul(fe.substr(cpsr + 7, 10), nullptr, 16) & 0x20) != 0;
        EXPECT_EQ(thumb ? "Thumb" : "ARM", std::string(row.state)) << fe;
        const size_t stopped = fe.find("stopped: breakpoint at main");
        ASSERT_NE(stopped, std::string::npos) << fe;
        const size_t first = fe.find("stepped to 0x", stopped);
        const size_t second = fe.find("stepped to 0x", first + 1);
        ASSERT_NE(second, std::string::npos) << fe;
        EXPECT_NE(fe.substr(first, fe.find('\n', first) - first), fe.substr(second, fe.find('\n', second) - second))
            << fe;
        EXPECT_NE(fe.find("hello from the R5 demo program\nexited with status 3\n"), std::string::npos) << fe;
    }
}

// A core that cannot execute the instruction it stands on is not taken for
// stepped or silently halted: the server says where and why, and a step
// there halts. The front end's mistakes before a run are named too: a
// breakpoint where the core can fetch nothing, a file that is no program,
// a program whose system calls freeze mode does not serve.
TEST_F(Session, WhatCannotWorkIsNamedOnTheFrontEndsConsole) {
    const std::string program = e2e_target_file("demo_r5.elf");
    const std::string unmapped = "Core 0 (pid 1) could not execute at 0x08000000: no memory there";
    const std::string undecodable = "Core 0 (pid 1) could not execute at 0x00180000: an instruction the core cannot "
                                    "decode (ARM state)";
    const std::string unserved = "the program makes system calls that are not served in freeze mode";
    const std::string one = "ARM_Cortex-R5";
    const std::string two = "ARM_Cortex-R5,ARM_Cortex-A53";  // run and stop together
    const struct {
        int line;
        std::string cores;
        std::vector<std::string> serverOptions;
        std::string commands;  // after the connection, on pid 1
        std::vector<std::string> shown;  // in this order
        std::string notShown;
    } rows[] = {
        {__LINE__, one, {}, "load " + program + "; reg r15=0x8000000; run; wait 5000",
         {"server: simbridge: " + unmapped, "halted at 0x8000000"}, "stepped"},
        {__LINE__, one, {}, "load " + program + "; reg r15=0x8000000; step", {unmapped, "halted at 0x8000000"},
         "stepped"},
        {__LINE__, one, {}, "load " + program + "; write 0x180000 ffffffff; reg r15=0x180000; step; step",
         {undecodable, "halted at 0x180000", undecodable, "halted at 0x180000"}, "stepped"},
        // The core waits for its partner's stop, without executing: said
        // at once.
        {__LINE__, two, {}, "load " + program + "; reg r15=0x8000000; run; wait 1000", {unmapped, "did not stop"},
         "stepped"},
        {__LINE__, one, {}, "load " + program + "; break 0x8000000; break main",
         {"server: simbridge: the model daemon refused a breakpoint at 0x08000000: the address is outside the "
          "core's memory",
          "error: breakpoint at 0x8000000 refused", "breakpoint at 0x10001c"},
         "could not execute"},
        // A program for another kind of core: nothing is downloaded.
        {__LINE__, two, {}, "pid 2; load " + program,
         {"server: a 32-bit ARM program cannot run on core 2 (Cortex-A53, AArch64); core 1 (Cortex-R5, 32-bit ARM) "
          "can run it",
          "load: result 0"},
         "Download"},
        // Statuses in words: a program just loaded, at its entry.
        {__LINE__, one, {}, "load " + program + "; status", {"> status\nloaded, ready to run at _start (0x100000)\n"},
         "StatExecDone"},
        // The registers of a core that runs.
        {__LINE__, one, {}, "load " + e2e_target_file("work_r5.elf") + "; run; reg r1; reg r1=5; halt",
         {"r1: unreadable (result 0): the core is running (halt it first)",
          "error: writing r1 failed (result 0): the core is running (halt it first)"},
         "could not execute"},
        {__LINE__, one, {}, "load " + e2e_target_file("demo_r5.lst"),
         {"is not an ELF, COFF or a.out file", "load: result 0"}, "bad COFF"},
        // A setup script that cannot run fails the load before its download.
        {__LINE__, one, {"-setup", "/nonexistent/setup.scr"}, "load " + program,
         {"could not open script '/nonexistent/setup.scr'", "load: result 0"}, "Downloading"},
        {__LINE__, two, {"-X67"}, "load " + program, {"server: " + unserved, "load: result 1"}, "could not execute"},
        {__LINE__, two, {"-X67", "-X52"}, "load " + program + "; run all; wait 5000",
         {"hello from the R5 demo program", "exited with status 3"}, unserved},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        E2eProcess daemon, frontEnd, server;
        start_session(daemon, frontEnd, server, "connect; pid 1; " + row.commands + "; quit", {"--cores", row.cores},
                      row.serverOptions);
        if (HasFatalFailure()) return;
        EXPECT_NE(frontEnd.wait(kSessionMs), -1) << frontEnd.output();
        EXPECT_EQ(server.wait(kSessionMs), 0) << server.output() << server.errors();
        const std::string fe = frontEnd.output();
        EXPECT_EQ(e2e_missing_in_order(fe, row.shown), "") << fe;
        EXPECT_EQ(fe.find(row.notShown), std::string::npos) << fe;
    }
}

TEST_F(Session, DemoOnTheA53RunsToMainStepsAndExitsWithItsStatus) {
    start(demoSession(2, "demo_a53.elf", "pc"));
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 5"), std::string::npos) << all();
    EXPECT_NE(fe.find(": 0f 00 00 00"), std::string::npos) << all();
}

// A command of fe-sim and what it printed, as a pattern.
struct Answer {
    int line;
    std::string command;
    std::string said;  // the whole of what the command printed (ECMAScript regular expression)
};

// Each command in its order, each followed by what it printed up to the
// next command.
void expect_answers(const std::string& output, const std::vector<Answer>& answers) {
    size_t at = 0;
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.line);
        const std::string echo = "> " + a.command + "\n";
        const size_t from = output.find(echo, at);
        ASSERT_NE(from, std::string::npos) << output;
        at = from + echo.size();
        const size_t next = output.find("\n> ", at - 1);
        const std::string said = output.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
        EXPECT_TRUE(std::regex_match(said, std::regex(a.said))) << "said:\n" << said << "\nnot:\n" << a.said;
    }
}

std::string commands_of(const std::vector<Answer>& answers) {
    std::string text;
    for (const Answer& a : answers) text += a.command + "\n";
    return text + "quit\n";
}

// fe-sim on the A53 stopped at main, then on the R5: each register shows
// at its full width under the name users give it, a write changes all of
// it, a value wider than the register is refused; every core is its pid.
TEST_F(Session, FeSimShowsAndWritesEachCoresRegistersAtTheirFullWidth) {
    const std::string hex16 = "0x[0-9a-f]{16}\n";
    const std::vector<Answer> answers = {
        {__LINE__, "connect", "connect: result 1\n"},
        {__LINE__, "info", "(server.*\n)+pid 1: Cortex-R5 \\(core 1\\)\npid 2: Cortex-A53 \\(core 2\\)\n"},
        {__LINE__, "pid 2", "pid 2\n"},
        {__LINE__, "load " + e2e_target_file("demo_a53.elf"), "(.*\n)*load: result 1, pid 2, .*\n"},
        {__LINE__, "break main", "breakpoint at 0x[0-9a-f]+\n"},
        {__LINE__, "run", "run: result 1\n"},
        {__LINE__, "wait 5000", "stopped: breakpoint at main \\(0x[0-9a-f]+\\)\n"},
        {__LINE__, "reg pc", "pc = " + hex16},
        {__LINE__, "reg x0=0x123456789abcdef0", "x0 = 0x123456789abcdef0\n"},
        {__LINE__, "reg r0", "x0 = 0x123456789abcdef0\n"},
        {__LINE__, "reg x0=0x10000000000000000",
         "error: 0x10000000000000000 does not fit in x0 \\(64 bits\\); nothing written\n"},
        {__LINE__, "reg X0", "x0 = 0x123456789abcdef0\n"},
        {__LINE__, "reg lr=0xfedcba9876543210", "x30 = 0xfedcba9876543210\n"},
        {__LINE__, "reg x30", "x30 = 0xfedcba9876543210\n"},
        {__LINE__, "reg fp=0x8000000000000001", "x29 = 0x8000000000000001\n"},
        {__LINE__, "reg x29", "x29 = 0x8000000000000001\n"},
        {__LINE__, "reg r14", "x14 = " + hex16},
        {__LINE__, "reg sp", "sp = " + hex16},
        {__LINE__, "regs", "x0 = 0x123456789abcdef0\n(.*\n)*x29 = 0x8000000000000001\nx30 = 0xfedcba9876543210\n(.*\n)*"},
        {__LINE__, "pid 1", "pid 1\n"},
        {__LINE__, "reg r0=0x100000000", "error: 0x100000000 does not fit in r0 \\(32 bits\\); nothing written\n"},
        {__LINE__, "reg r0=0xffffffff", "r0 = 0xffffffff\n"},
        {__LINE__, "reg lr", "r14 = 0x[0-9a-f]{8}\n"},
        {__LINE__, "reg x0", "error: no register \"x0\"\n"},
    };
    start(commands_of(answers));
    // The refusals are failed commands.
    EXPECT_EQ(frontEnd.wait(kSessionMs), 1) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    expect_answers(frontEnd.output(), answers);
}

// A path fe-sim cannot read a program from is a message; the load still
// goes to the server, which answers for itself, and the session goes on.
TEST_F(Session, AProgramFeSimCannotReadIsAMessageAndTheSessionGoesOn) {
    TempDir dir;
    const std::vector<Answer> answers = {
        {__LINE__, "connect", "connect: result 1\n"},
        {__LINE__, "pid 1", "pid 1\n"},
        {__LINE__, "load " + dir.path(),
         "error: " + dir.path() + ": a directory, not a program\n(server: .*\n)*load: result 0.*\n"},
        {__LINE__, "load " + dir.at("nosuch.elf"),
         "error: " + dir.at("nosuch.elf") + ": cannot read it: No such file or directory\n(server: .*\n)*load: result 0.*\n"},
        {__LINE__, "load " + e2e_target_file("demo_r5.elf"), "symbols: .*\n(server: .*\n)*load: result 1, pid 1, .*\n"},
        {__LINE__, "run", "run: result 1\n"},
        {__LINE__, "wait 5000", "hello from the R5 demo program\nexited with status 3\n"},
    };
    start(commands_of(answers));
    EXPECT_EQ(frontEnd.wait(kSessionMs), 1) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    expect_answers(frontEnd.output(), answers);
}

TEST_F(Session, EachCoreOfATwoCoreTargetRunsItsOwnProgram) {
    // Without freeze mode the server runs one core at a time: the daemon's
    // cores must not be coupled.
    start("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; pid 2; load " +
              e2e_target_file("demo_a53.elf") + "; pid 1; run; wait 8000; pid 2; run; wait 8000; quit",
          {"--independent"});
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 5"), std::string::npos) << all();
}

// A front end may ask for the connection again, as after a failure: the
// answer is the first one's, the target keeps its cores (listed alike), the
// loaded program and its breakpoint, and the program runs to its exit.
TEST_F(Session, ConnectingAgainKeepsTheTargetItsProgramAndItsBreakpoint) {
    start("connect; cores; pid 1; load " + e2e_target_file("demo_r5.elf") +
          "; break main; connect; cores; connect; cores; run; wait 8000; run; wait 8000; quit");
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    // The cores each "cores" listed (pid, name and number, without the
    // status, which the load changed).
    std::vector<std::vector<std::string>> listed;
    for (size_t at = fe.find("> cores\n"); at != std::string::npos; at = fe.find("> cores\n", at + 1)) {
        const size_t from = at + 8;
        listed.emplace_back();
        for (const std::string& line : lines_of(fe.substr(from, fe.find("> ", from) - from))) {
            listed.back().push_back(line.substr(0, line.find(':')));
        }
    }
    ASSERT_EQ(listed.size(), 3u) << all();
    const std::vector<std::string> cores{"pid 1 Cortex-R5 (core 1)", "pid 2 Cortex-A53 (core 2)"};
    for (const auto& each : listed) EXPECT_EQ(each, cores) << all();
    size_t connected = 0;
    for (size_t at = fe.find("connect: result 1\n"); at != std::string::npos; at = fe.find("connect: result 1\n", at + 1))
        ++connected;
    EXPECT_EQ(connected, 3u) << all();
    EXPECT_NE(fe.find("breakpoint at main"), std::string::npos) << all();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all();
    EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all();
}

// A connection that fails half-way is asked for again: the second attempt
// starts afresh and succeeds, with each core once, and a program then runs
// to its exit. It fails when the daemon refuses the first core's register
// list once, after the cores were made, or cannot tell once whether a core
// runs (a core taken for running would refuse every later request).
TEST(FailedConnection, ASecondConnectionAfterAFailedOneStartsAfresh) {
    const struct {
        int line;
        std::string fault;   // the daemon's one failed reply
        std::string reason;  // in the failed connection's error text
    } rows[] = {
        {__LINE__, "reg_ids:1", "initialization failed"},
        {__LINE__, "status:1", "Core 0 (Cortex-R5): the target could not tell whether it runs (error 1)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        E2eProcess daemon, frontEnd, server;
        start_session(daemon, frontEnd, server,
                      "connect; connect; cores; pid 1; load " + e2e_target_file("demo_r5.elf") +
                          "; run; wait 8000; quit",
                      {"--fault-status", row.fault, "--fault-times", "1"});
        if (HasFatalFailure()) return;
        const int32_t feExit = frontEnd.wait(kSessionMs);
        const int32_t serverExit = server.wait(kSessionMs);
        const std::string all =
            "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output() + server.errors();
        // The failed connect is a failed command: fe-sim ends with 1.
        EXPECT_EQ(feExit, 1) << all;
        EXPECT_EQ(serverExit, 0) << all;
        const std::string fe = frontEnd.output();
        const size_t failed = fe.find("connect: result 0, errors: ");
        ASSERT_NE(failed, std::string::npos) << all;
        EXPECT_NE(fe.find(row.reason, failed), std::string::npos) << all;
        const size_t connected = fe.find("connect: result 1\n", failed);
        ASSERT_NE(connected, std::string::npos) << all;
        const size_t from = fe.find("> cores\n", connected) + 8;
        std::vector<std::string> cores;
        for (const std::string& line : lines_of(fe.substr(from, fe.find("> ", from) - from))) {
            cores.push_back(line.substr(0, line.find(':')));
        }
        EXPECT_EQ(cores, (std::vector<std::string>{"pid 1 Cortex-R5 (core 1)", "pid 2 Cortex-A53 (core 2)"})) << all;
        EXPECT_NE(fe.find("load: result 1"), std::string::npos) << all;
        EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all;
        EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all;
    }
}

// A front end that does not wait for a load's answer: the request it sends
// while the program downloads is answered after the load has answered,
// never inside it; the load's own answer is right, and the program then
// runs to its exit. Each case runs a few times, so that the request meets
// the download at different points.
TEST(LoadUnderway, ARequestSentWhileALoadDownloadsIsAnsweredAfterTheLoad) {
    const std::string program = e2e_target_file("demo_r5.elf");
    const std::string loaded = "load: result 1, pid 1, new_tcs_id:(1, Thread)";
    const struct {
        int line;
        std::string request;  // the command sent while the load runs
        std::string answer;   // the line of its answer
        std::string then;     // the commands that run the program to its exit
    } rows[] = {
        {__LINE__, "load " + program, loaded, "run; wait 8000"},
        {__LINE__, "kill", "kill: result 1", "load " + program + "; run; wait 8000"},
        {__LINE__, "detach", "detach: result 1", "load " + program + "; run; wait 8000"},
        {__LINE__, "connect", "connect: result 1", "run; wait 8000"},
        // The register list is known before: the request is ReadRegister.
        {__LINE__, "reg r15", "r15 = 0x00100000", "run; wait 8000"},
    };
    constexpr int kRounds = 3;
    for (const auto& row : rows) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(round);
            E2eProcess daemon, frontEnd, server;
            start_session(daemon, frontEnd, server,
                          "connect; pid 1; reg r15; load " + program + " &; " + row.request + "; await; " +
                              row.then + "; quit");
            if (HasFatalFailure()) return;
            const int32_t feExit = frontEnd.wait(kSessionMs);
            const int32_t serverExit = server.wait(kSessionMs);
            const std::string all = "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output();
            EXPECT_EQ(feExit, 0) << all;
            EXPECT_EQ(serverExit, 0) << all;
            // The request's own block: the load's answer comes first, then
            // the request's.
            const std::string fe = frontEnd.output();
            const size_t from = fe.find("> " + row.request + "\n", fe.find("load: sent, going on"));
            const std::string block =
                from == std::string::npos ? "" : fe.substr(from, fe.find("> await", from) - from);
            const size_t load = block.find(loaded + "\n");
            EXPECT_NE(load, std::string::npos) << "the load did not answer before the request\n" << all;
            if (load != std::string::npos) {
                EXPECT_NE(block.find(row.answer + "\n", load + loaded.size()), std::string::npos) << all;
            }
            EXPECT_NE(fe.find("await: no load in the background"), std::string::npos) << all;
            EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos) << all;
            EXPECT_NE(fe.find("exited with status 3"), std::string::npos) << all;
        }
    }
}

TEST_F(Session, TheDaemonDyingIsReportedAndEndsTheServerWithFailure) {
    // fe-sim keeps asking for the core's status until the server is gone.
    start("connect; pid 1; status; wait 500; status; wait 500; status; wait 500; status; wait 500; status");
    ASSERT_TRUE(frontEnd.waitFor("connect: result 1", kStartMs)) << all();
    daemon.kill();
    const int32_t code = server.wait(kSessionMs);
    EXPECT_NE(code, 0) << all();
    EXPECT_NE(code, -1) << "the server did not end\n" << all();
    EXPECT_NE(frontEnd.wait(kSessionMs), -1) << all();
}

TEST_F(Session, TheFrontEndClosingEndsTheServerWhichDisconnectsTheDaemon) {
    // The commands end without quit: fe-sim closes the connection.
    start("connect; pid 1; status");
    EXPECT_EQ(frontEnd.wait(kSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kSessionMs), 1) << all();
    EXPECT_EQ(server.errors(), "fatal: the front end closed the connection\n") << all();
    // The daemon saw the server leave and is still there to serve the next.
    EXPECT_TRUE(daemon.waitFor("session ended: the client disconnected", kStartMs)) << all();
    EXPECT_TRUE(daemon.running());
}

}  // namespace
