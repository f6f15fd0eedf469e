// What the freeze-mode end-to-end tests share: a session of the real dbserv
// in freeze mode between modeld-sim (two or four cores that run and stop
// together) and fe-sim, a front end's script command by command, and
// readers of what fe-sim printed (each command's output, register and
// memory values, the statuses the server pushed, what "cores" says of a
// pid). Test thread only; every wait has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace freeze_e2e {

inline constexpr int32_t kStartMs = 10000;
inline constexpr int32_t kSessionMs = 90000;
inline constexpr int kGroupRounds = 20;

// fe-sim echoes each command as "> COMMAND"; the output of command i is the
// text from its echo to the next one.
inline std::vector<std::string> per_command(const std::string& output) {
    std::vector<std::string> blocks;
    size_t at = output.find("> ");
    while (at != std::string::npos) {
        size_t next = output.find("\n> ", at);
        blocks.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return blocks;
}

// The value of the first "NAME = 0x..." line of a block; ~0 when none.
inline uint64_t register_value(const std::string& block) {
    std::smatch m;
    if (!std::regex_search(block, m, std::regex(" = 0x([0-9a-f]+)\n"))) return ~uint64_t{0};
    return std::stoull(m[1], nullptr, 16);
}

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The three programs of a session: a modeld-sim (two cores unless told)
// whose cores run together, fe-sim running the script, and dbserv in freeze mode
// (asynchronous status, switch 67) with the extra switches given. run()
// waits for the session's end and checks that every program ended well;
// all() is every program's output, for failure messages.
struct Session {
    E2eProcess daemon, frontEnd, server;
    std::string cores = "ARM_Cortex-R5,ARM_Cortex-A53";
    // Without it the server runs without switch 67: no freeze mode, and
    // status only when the front end asks.
    bool asyncStatus = true;
    // fe-sim's exit code: 1 when a command of the script is to fail.
    int frontEndExit = 0;
    // A script whose later commands may fail or not, by the session's course.
    bool frontEndMayFail = false;
    // More modeld-sim options: --independent, say.
    std::vector<std::string> daemonOptions;

    void run(const std::string& script, const std::vector<std::string>& switches = {}) {
        std::vector<std::string> daemonArguments{"--port", "0", "--cores", cores};
        daemonArguments.insert(daemonArguments.end(), daemonOptions.begin(), daemonOptions.end());
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"), daemonArguments);
        ASSERT_GT(daemonPort, 0) << daemon.output();
        // --verbose: the server's pushes are printed as they come.
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "--verbose", "-c", script});
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        std::vector<std::string> arguments{"127.0.0.1", std::to_string(frontEndPort)};
        if (asyncStatus) arguments.push_back("-X67");
        // The server's debug log, db.log in the working directory.
        if (std::getenv("DBS_E2E_SERVER_LOG")) arguments.push_back("-log");
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        arguments.push_back("127.0.0.1:" + std::to_string(daemonPort));
        ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), arguments));
        const int32_t feExit = frontEnd.wait(kSessionMs);
        ASSERT_NE(feExit, -1) << "the session did not end\n" << all();
        if (!frontEndMayFail) {
            EXPECT_EQ(feExit, frontEndExit) << all();
        }
        EXPECT_EQ(server.wait(kStartMs), 0) << all();
    }
    std::string all() { return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output(); }
};

// The daemon's cores for a session of two or four: pairs of an R5 and an A53.
inline std::string core_pairs(size_t count) {
    return count == 2 ? "ARM_Cortex-R5,ARM_Cortex-A53" : "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-R5,ARM_Cortex-A53";
}

// Every status that the server pushed for each core (by thread number), in
// order, in a piece of fe-sim's output: entity pushes carry a thread's
// status as its THR_StatusStr item, "Exited(exit_status=3, serial=6)" for
// example; the serial tells a new status from one told again.
inline std::map<uint64_t, std::vector<std::string>> pushed_status_texts(const std::string& text) {
    std::map<uint64_t, std::vector<std::string>> pushed;
    const std::regex thread("^(\\d+), Thread\\)");
    const std::regex status("THR_StatusStr\" value:\"([A-Za-z]+\\([^\"]*)\"");
    size_t at = 0;
    while ((at = text.find("{tcs_id:(", at)) != std::string::npos) {
        at += 9;
        const size_t end = text.find("{tcs_id:(", at);
        const std::string entity = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::smatch id, value;
        if (std::regex_search(entity, id, thread) && std::regex_search(entity, value, status)) {
            pushed[std::stoull(id[1])].push_back(value[1]);
        }
    }
    return pushed;
}

// The name of the last status pushed for each core: "Exited".
inline std::map<uint64_t, std::string> pushed_statuses(const std::string& text) {
    std::map<uint64_t, std::string> last;
    for (const auto& [thread, texts] : pushed_status_texts(text)) {
        last[thread] = texts.back().substr(0, texts.back().find('('));
    }
    return last;
}

// The dbserv switches of freeze mode's two forms: the coordinator pushing
// each core itself (sync-cores), or the stop processing pushing every core
// at once; both with the target's system calls served in step.
struct FreezeForm {
    int line;
    std::vector<std::string> switches;
};
inline const FreezeForm kFreezeForms[] = {
    {__LINE__, {"-X52"}},
    {__LINE__, {"-synccores", "-X52"}},
};

// Every way a front end may run the target: without freeze mode (status
// only when it asks) and in each freeze form.
struct RunMode {
    int line;
    bool freeze;
    std::vector<std::string> switches;
};
inline const RunMode kRunModes[] = {
    {__LINE__, false, {}},
    {__LINE__, true, {"-X52"}},
    {__LINE__, true, {"-synccores", "-X52"}},
};

// A front end's script, command by command, so that the checks can find
// the output of each (per_command).
struct Script {
    std::vector<std::string> commands;
    size_t add(const std::string& c) {
        commands.push_back(c);
        return commands.size() - 1;
    }
    // Loads the program (a path) on the pid, with main's arguments in r0,
    // r1 and on (x0, x1 and on with reg "x"); the index of the load.
    size_t load(uint64_t pid, const std::string& program, const std::vector<uint64_t>& arguments,
                const char* reg = "r") {
        add("pid " + std::to_string(pid));
        const size_t loaded = add("load " + program);
        int n = 0;
        for (const uint64_t argument : arguments) {
            add("reg " + std::string(reg) + std::to_string(n++) + "=" + std::to_string(argument));
        }
        return loaded;
    }
    // A script's opening: connects, and loads each program (a file of the
    // target programs) on pids 1, 2 and on with main's arguments.
    struct Program {
        std::string file;
        std::vector<uint64_t> arguments;
    };
    void open(const std::vector<Program>& programs) {
        add("connect");
        uint64_t pid = 0;
        for (const Program& p : programs) load(++pid, e2e_target_file(p.file.c_str()), p.arguments);
    }
    std::string text() const {
        std::string script;
        for (const std::string& c : commands) script += (script.empty() ? "" : "; ") + c;
        return script;
    }
};

// Runs the script on the session's cores; each command's output.
inline void play(Session& session, const Script& script, const std::vector<std::string>& switches,
                 std::vector<std::string>* out) {
    ASSERT_NO_FATAL_FAILURE(session.run(script.text(), switches));
    *out = per_command(session.frontEnd.output());
    ASSERT_EQ(out->size(), script.commands.size()) << session.all();
}

// The same on two or four cores (core_pairs).
inline void run_pairs(Session& session, const Script& script, size_t count, const std::vector<std::string>& switches,
                      std::vector<std::string>* out) {
    session.cores = core_pairs(count);
    ASSERT_NO_FATAL_FAILURE(play(session, script, switches, out));
}

// The same, the run's output at the command `stop` holding `seen` (the
// stop the rest of the script starts from: a program's end, a breakpoint).
inline void run_pairs_seeing(Session& session, const Script& script, size_t count,
                             const std::vector<std::string>& switches, size_t stop, const std::string& seen,
                             std::vector<std::string>* out) {
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, count, switches, out));
    ASSERT_NE((*out)[stop].find(seen), std::string::npos) << session.all();
}

// Runs check(row, switches) for each row of a table in each freeze form,
// the form's and the row's lines traced.
template <typename Row, size_t N, typename Check>
void in_each_form(const Row (&rows)[N], const Check& check) {
    for (const Row& row : rows) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(row.line);
            check(row, form.switches);
        }
    }
}

// The work loop and the console-line program for each core of four
// (core_pairs), by pid - 1: the second pair apart from the first in memory.
inline const char* const kWorkPrograms[] = {"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};
inline const char* const kLinePrograms[] = {"lines_r5.elf", "lines_a53.elf", "lines2_r5.elf", "lines2_a53.elf"};


// What "cores" says of pid N in a block; empty when it names no such pid.
// Only a line that starts with the pid counts: another core's line may
// name it too ("frozen by pid 3 and others (...)").
inline std::string core_line(const std::string& block, int pid) {
    std::smatch m;
    const std::regex line("(?:^|\n)pid " + std::to_string(pid) + " [^:\n]*: ([^\n]*)\n");
    return std::regex_search(block, m, line) ? std::string(m[1]) : std::string();
}

// Sessions per case of the console-call tests; more with
// DBS_E2E_CALL_ROUNDS, to meet the races between the front end's requests
// and the server's poll.
inline int call_rounds(int usual) {
    const char* text = std::getenv("DBS_E2E_CALL_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : usual;
}

// The lines the console program printed on a stretch of fe-sim's output:
// "core 1 line 2" gives 2.
inline std::vector<uint64_t> printed_lines(const std::string& text, uint32_t tag) {
    std::vector<uint64_t> lines;
    // The newline after a line is looked at, not taken: it starts the next.
    const std::regex line("(?:^|\n)core " + std::to_string(tag) + " line (\\d+)(?=\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        lines.push_back(std::stoull((*it)[1]));
    }
    return lines;
}

// The numbers 1 to n: every line of a console program that writes n.
inline std::vector<uint64_t> one_to(uint64_t n) {
    std::vector<uint64_t> all;
    for (uint64_t i = 1; i <= n; ++i) all.push_back(i);
    return all;
}

// A console program whose call the front end held: nothing printed
// before the command that served it (out[served]), and from there every
// line once and in order.
inline void expect_lines_from_served(const std::vector<std::string>& out, size_t served, uint32_t tag,
                                     uint64_t lines, const std::string& all) {
    std::string before, after;
    for (size_t i = 0; i < out.size(); ++i) (i < served ? before : after) += out[i];
    EXPECT_TRUE(printed_lines(before, tag).empty()) << all;
    EXPECT_EQ(printed_lines(after, tag), one_to(lines)) << all;
}

// The instructions of a target program's disassembly listing (objdump -d
// beside its ELF file), by address.
struct Instruction {
    std::string mnemonic, operands;
};
inline std::map<uint64_t, Instruction> program_listing(const std::string& elf) {
    std::map<uint64_t, Instruction> listing;
    std::ifstream in(e2e_target_file((elf.substr(0, elf.size() - 4) + ".lst").c_str()));
    const std::regex row("^ *([0-9a-f]+):\t[0-9a-f]+ \t([a-z0-9.]+)\t?(.*)$");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, row)) listing[std::stoull(m[1], nullptr, 16)] = {m[2], m[3]};
    }
    return listing;
}

// Where one instruction at pc can leave the core: the next instruction,
// a branch's target (the link register's value for a return), or, for an
// unconditional branch, its target only. Empty for an address that is no
// instruction of the listing.
inline std::set<uint64_t> one_instruction_on(const std::map<uint64_t, Instruction>& listing, uint64_t pc, uint64_t lr) {
    const auto it = listing.find(pc);
    if (it == listing.end()) return {};
    const std::string& op = it->second.mnemonic;
    static const std::regex always("^(b|bl|ret|bx|blx|br|blr)$");
    static const std::regex conditional("^(b|bl|bx)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)$|^b\\.[a-z]+$|"
                                        "^(cbz|cbnz|tbz|tbnz)$");
    const bool unconditional = std::regex_match(op, always);
    if (!unconditional && !std::regex_match(op, conditional)) return {pc + 4};
    std::set<uint64_t> next;
    if (!unconditional) next.insert(pc + 4);
    std::smatch m;
    if (std::regex_search(it->second.operands, m, std::regex("(?:^|[ ,])([0-9a-f]+) <"))) {
        next.insert(std::stoull(m[1], nullptr, 16));
    } else {
        next.insert(lr);  // a return or a branch through a register: here always the link register's
    }
    return next;
}

// The little-endian number of fe-sim's "read" output ("00131000: 11 35 00 00  .5..").
inline uint64_t read_value(const std::string& block) {
    std::smatch m;
    if (!std::regex_search(block, m, std::regex("[0-9a-f]+:((?: [0-9a-f]{2})+)  "))) return ~uint64_t{0};
    const std::string bytes = m[1];
    uint64_t value = 0;
    for (size_t i = bytes.size(); i >= 3; i -= 3) value = value << 8 | std::stoull(bytes.substr(i - 2, 2), nullptr, 16);
    return value;
}

// A look at a running core's work (the session's pid): its work counter
// read, a wait for it to change, and a read again; the indexes of the two
// reads. The wait is bounded only to end a hang: a running core of the
// model daemon was seen to execute nothing for a second or so on a busy
// machine. The low word of the counter (8 bytes on an A53) is enough to
// see it grow.
struct WorkLook {
    size_t before, after;
};
inline WorkLook look_at_work(Script& script) {
    WorkLook look{};
    look.before = script.add("read work_done 4");
    script.add("until changes work_done 4 30000");
    look.after = script.add("read work_done 4");
    return look;
}

// The work grew between the look's reads.
inline void expect_work_grew(const std::vector<std::string>& out, const WorkLook& look, const std::string& all) {
    const uint64_t before = read_value(out[look.before]);
    const uint64_t after = read_value(out[look.after]);
    ASSERT_NE(before, ~uint64_t{0}) << out[look.before];
    ASSERT_NE(after, ~uint64_t{0}) << out[look.after];
    EXPECT_GT(after, before) << all;
}

// The core whose program ends, the other's looping for good.
struct EndingCore {
    int line;
    uint32_t stopping;
};

// Loads the program (a file of the target programs) on the stopping core
// and work loops on the others (two or four cores, each pair apart in
// memory), runs the target until the stopping core's program has ended and
// its end has been pushed; the index of the wait that saw the end.
inline size_t run_until_program_ends(Script& script, size_t cores, uint32_t stopping, const std::string& program) {
    std::vector<Script::Program> programs;
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        // Main's first argument, the number of calls: one for the program
        // that ends, endless (0) for the others.
        programs.push_back({pid == stopping ? program : kWorkPrograms[pid - 1], {pid == stopping ? 1u : 0u}});
    }
    script.open(programs);
    script.add("pid " + std::to_string(stopping));
    script.add("run all");
    // The wait asks, so that the calls on the way are served; the push of
    // the end may follow the answer that told it.
    const size_t hit = script.add("wait 8000");
    script.add("until push " + std::to_string(stopping) + " Exited 8000");
    return hit;
}

// The same with the work loops on both cores of two.
inline size_t run_until_one_ends(Script& script, uint32_t stopping) {
    return run_until_program_ends(script, 2, stopping, kWorkPrograms[stopping - 1]);
}

// The end of the work program as fe-sim tells it: status 3 on an R5, 5 on
// an A53.
inline std::string ended_text(uint32_t stopping) { return "exited with status " + std::to_string(stopping == 1 ? 3 : 5); }

// Every Exited status pushed for the core in a stretch of fe-sim's output.
inline std::vector<std::string> pushed_exits(const std::string& text, uint64_t thread) {
    std::vector<std::string> told;
    const auto pushed = pushed_status_texts(text);
    const auto it = pushed.find(thread);
    if (it == pushed.end()) return told;
    for (const std::string& status : it->second) {
        if (status.rfind("Exited(", 0) == 0) told.push_back(status);
    }
    return told;
}

// A command's block without the pushes that came during it (fe-sim prints
// each as "<- Push" and indented lines).
inline std::string said(const std::string& block) {
    std::string text;
    size_t at = 0;
    while (at < block.size()) {
        const size_t end = std::min(block.find('\n', at), block.size() - 1) + 1;
        const std::string line = block.substr(at, end - at);
        if (line.rfind("<- ", 0) != 0 && line.rfind(" ", 0) != 0) text += line;
        at = end;
    }
    return text;
}

}  // namespace freeze_e2e
