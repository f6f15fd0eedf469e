// Freeze mode through the real dbserv program: a two-core modeld-sim whose
// cores run and stop together, each core with its own program, driven by
// fe-sim as a front end that announces asynchronous status and run-control
// groups. A breakpoint on one core stops both; single steps move the
// stepped core alone, one instruction each; both programs run to their
// exit; group resumes and halts leave nothing running, and the front end
// hears of each without asking. Every wait has a deadline; every process
// is stopped at the end of its test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace {

constexpr int32_t kStartMs = 10000;
constexpr int32_t kSessionMs = 90000;
constexpr int kGroupRounds = 20;

// fe-sim echoes each command as "> COMMAND"; the output of command i is the
// text from its echo to the next one.
std::vector<std::string> per_command(const std::string& output) {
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
uint64_t register_value(const std::string& block) {
    std::smatch m;
    if (!std::regex_search(block, m, std::regex(" = 0x([0-9a-f]+)\n"))) return ~uint64_t{0};
    return std::stoull(m[1], nullptr, 16);
}

std::string hex(uint64_t v) {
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

    void run(const std::string& script, const std::vector<std::string>& switches = {}) {
        const int32_t daemonPort =
            daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0", "--cores", cores});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        // --verbose: the server's pushes are printed as they come.
        const int32_t frontEndPort = frontEnd.startListening(
            e2e_program("tools/frontend/fe-sim"),
            {"--port", "0", "--timeout", "8000", "--accept-timeout", "10000", "--verbose", "-c", script});
        ASSERT_GT(frontEndPort, 0) << frontEnd.output();
        std::vector<std::string> arguments{"127.0.0.1", std::to_string(frontEndPort), "-X67"};
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        arguments.push_back("127.0.0.1:" + std::to_string(daemonPort));
        ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"), arguments));
        const int32_t feExit = frontEnd.wait(kSessionMs);
        ASSERT_NE(feExit, -1) << "the session did not end\n" << all();
        EXPECT_EQ(feExit, 0) << all();
        EXPECT_EQ(server.wait(kStartMs), 0) << all();
    }
    std::string all() { return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output(); }
};

// The daemon's cores for a session of two or four: pairs of an R5 and an A53.
std::string core_pairs(size_t count) {
    return count == 2 ? "ARM_Cortex-R5,ARM_Cortex-A53" : "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-R5,ARM_Cortex-A53";
}

// Every status that the server pushed for each core (by thread number), in
// order, in a piece of fe-sim's output: entity pushes carry a thread's
// status as its THR_StatusStr item, "Exited(exit_status=3, serial=6)" for
// example; the serial tells a new status from one told again.
std::map<uint64_t, std::vector<std::string>> pushed_status_texts(const std::string& text) {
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
std::map<uint64_t, std::string> pushed_statuses(const std::string& text) {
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
const FreezeForm kFreezeForms[] = {
    {__LINE__, {"-X52"}},
    {__LINE__, {"-synccores", "-X52"}},
};

// A front end's script, command by command, so that the checks can find
// the output of each (per_command).
struct Script {
    std::vector<std::string> commands;
    size_t add(const std::string& c) {
        commands.push_back(c);
        return commands.size() - 1;
    }
    std::string text() const {
        std::string script;
        for (const std::string& c : commands) script += (script.empty() ? "" : "; ") + c;
        return script;
    }
};

// Runs the script on two or four cores (core_pairs); each command's output.
void run_pairs(Session& session, const Script& script, size_t count, const std::vector<std::string>& switches,
               std::vector<std::string>* out) {
    session.cores = core_pairs(count);
    ASSERT_NO_FATAL_FAILURE(session.run(script.text(), switches));
    *out = per_command(session.frontEnd.output());
    ASSERT_EQ(out->size(), script.commands.size()) << session.all();
}

void two_cores_stop_step_exit_and_halt(const std::vector<std::string>& switches);

TEST(FreezeMode, TwoCoupledCoresStopStepRunToTheirExitAndHaltTogether) {
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        two_cores_stop_step_exit_and_halt(form.switches);
    }
}

void two_cores_stop_step_exit_and_halt(const std::vector<std::string>& switches) {
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    add("connect");
    add("pid 1");
    add("load " + e2e_target_file("demo_r5.elf"));
    add("pid 2");
    // This core's program makes its system calls at once, so that they meet
    // the other core's stops (its breakpoint, its steps, its exit).
    add("load " + e2e_target_file("demo_a53.elf"));
    add("pid 1");
    const size_t setBreak = add("break main");
    add("run all");
    const size_t hit = add("wait 8000");
    add("pid 2");
    const size_t frozenBefore = add("reg pc");
    add("sleep 300");
    const size_t frozenAfter = add("reg pc");
    add("pid 1");
    const size_t atBreak = add("reg r15");
    size_t steps[3];
    for (size_t& s : steps) s = add("step");
    add("pid 2");
    const size_t frozenAfterSteps = add("reg pc");
    add("pid 1");
    add("delete main");
    // Each exit holds the target until the next resume: whichever core
    // ends first, the next resume lets the other run to its end.
    add("run all");
    const size_t firstExit = add("wait any 8000");
    add("run all");
    const size_t secondExit = add("wait any 8000");
    std::vector<size_t> halts, lists;
    for (int round = 0; round < kGroupRounds; ++round) {
        add("run all");
        halts.push_back(add("halt all"));
        lists.push_back(add("cores"));
    }
    add("quit");
    const std::vector<std::string>& commands = script.commands;

    Session session;
    ASSERT_NO_FATAL_FAILURE(session.run(script.text(), switches));
    const std::string all = session.all();
    const E2eProcess& frontEnd = session.frontEnd;

    const std::vector<std::string> out = per_command(frontEnd.output());
    ASSERT_EQ(out.size(), commands.size()) << all;
    const std::string mainAddress = out[setBreak].substr(out[setBreak].find("breakpoint at ") + 14, 8);
    EXPECT_NE(out[hit].find("stopped: breakpoint at main (" + mainAddress + ")\n"), std::string::npos) << out[hit];

    // The other core stays where the stop found it.
    const uint64_t frozen = register_value(out[frozenBefore]);
    EXPECT_EQ(register_value(out[frozenAfter]), frozen) << out[frozenAfter];

    // Each step moves the stepped core by one instruction, the other not at all.
    uint64_t pc = register_value(out[atBreak]);
    EXPECT_EQ(hex(pc), mainAddress);
    for (size_t s : steps) {
        pc += 4;
        EXPECT_NE(out[s].find("stepped to " + hex(pc) + "\n"), std::string::npos) << out[s];
    }
    EXPECT_EQ(register_value(out[frozenAfterSteps]), frozen) << out[frozenAfterSteps];

    // Each program's exit is reported for its own core.
    const std::string exits = out[firstExit] + out[secondExit];
    EXPECT_NE(exits.find("pid 1: exited with status 3\n"), std::string::npos) << all;
    EXPECT_NE(exits.find("pid 2: exited with status 5\n"), std::string::npos) << all;
    const std::string fe = frontEnd.output();
    EXPECT_NE(fe.find("hello from the R5 demo program"), std::string::npos);
    EXPECT_NE(fe.find("hello from the A53 demo program"), std::string::npos);

    // Every group halt ends with both cores stopped.
    for (size_t round = 0; round < halts.size(); ++round) {
        SCOPED_TRACE(round);
        EXPECT_NE(out[halts[round]].find("halt all: result 1\n"), std::string::npos) << out[halts[round]];
        EXPECT_EQ(out[lists[round]].find("running"), std::string::npos) << out[lists[round]];
        // A core whose program has exited keeps telling its exit.
        EXPECT_NE(out[lists[round]].find("pid 1 Cortex-R5 (core 1): exited with status 3\n"), std::string::npos)
            << out[lists[round]];
        EXPECT_NE(out[lists[round]].find("pid 2 Cortex-A53 (core 2): exited with status 5\n"), std::string::npos)
            << out[lists[round]];
    }
}

// A front end that announced asynchronous status does not ask for the
// status: the server pushes each change. A group resume runs both cores
// and a group halt stops both, and each time both cores' new status
// reaches the front end (within the pause after the command, before the
// next one).
TEST(FreezeMode, EveryGroupResumeAndHaltIsPushedForBothCores) {
    constexpr int kRounds = 5;
    std::string script = "connect; pid 1; load " + e2e_target_file("arm_program.elf") + "; pid 2; load " +
                         e2e_target_file("aarch64_program.elf");
    for (int round = 0; round < kRounds; ++round) script += "; run all; sleep 100; halt all; sleep 100";
    script += "; quit";
    Session session;
    ASSERT_NO_FATAL_FAILURE(session.run(script));

    // Five commands before the rounds, four in each (the action, a pause,
    // the other action, a pause), then quit.
    const std::vector<std::string> out = per_command(session.frontEnd.output());
    ASSERT_EQ(out.size(), 5u + 4u * kRounds + 1u) << session.all();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t run = 5 + 4 * static_cast<size_t>(round);
        const std::map<uint64_t, std::string> running = pushed_statuses(out[run] + out[run + 1]);
        const std::map<uint64_t, std::string> halted = pushed_statuses(out[run + 2] + out[run + 3]);
        EXPECT_EQ(running, (std::map<uint64_t, std::string>{{1, "Running"}, {2, "Running"}})) << out[run];
        EXPECT_EQ(halted, (std::map<uint64_t, std::string>{{1, "Halted"}, {2, "Halted"}})) << out[run + 2];
    }
}

// What "cores" says of pid N in a block; empty when it names no such pid.
// Only a line that starts with the pid counts: another core's line may
// name it too ("frozen by pid 3 and others (...)").
std::string core_line(const std::string& block, int pid) {
    std::smatch m;
    const std::regex line("(?:^|\n)pid " + std::to_string(pid) + " [^:\n]*: ([^\n]*)\n");
    return std::regex_search(block, m, line) ? std::string(m[1]) : std::string();
}

// A front end that runs the same loop again and again: a breakpoint on
// work() on every core (two, then four), each group resume stops at one
// core's call (the others frozen, or stopped at their own calls at the
// same time). Every
// breakpoint stop of a core is its next call, never the same one again
// and none skipped; what the server last pushed for each core is what it
// answers when asked; and a step from the breakpoint moves one instruction.
void repeated_group_resumes(size_t count, const std::vector<std::string>& programs, int rounds_wanted,
                            const std::vector<std::string>& switches);

TEST(FreezeMode, RepeatedGroupResumesStopAtEachCallOnceAndPushWhatTheyReport) {
    constexpr int kRounds = 8;
    // Two or four cores, each pair an R5 and an A53, each core with a
    // program of its own.
    const std::vector<std::string> programs{"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};
    for (const size_t count : {size_t{2}, size_t{4}}) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(count);
            repeated_group_resumes(count, programs, kRounds, form.switches);
        }
    }
}

void repeated_group_resumes(size_t count, const std::vector<std::string>& programs, int rounds_wanted,
                            const std::vector<std::string>& switches) {
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    add("connect");
    size_t breakR5 = 0;
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        add("load " + e2e_target_file(programs[pid - 1].c_str()));
        const size_t set = add("break work");
        if (pid == 1) breakR5 = set;
    }
    struct Round {
        size_t cores;
        std::vector<size_t> r0;
    };
    std::vector<Round> rounds;
    // Each round resumes the group and looks a while later; the last
    // waits for the first R5's stop.
    const auto round = [&](const char* settle) {
        Round r{};
        add("run all");
        add(settle);
        r.cores = add("cores");
        for (size_t pid = 1; pid <= count; ++pid) {
            add("pid " + std::to_string(pid));
            r.r0.push_back(add("reg r0"));
        }
        rounds.push_back(r);
    };
    for (int i = 0; i < rounds_wanted; ++i) round("sleep 150");
    // Without the other cores' breakpoints the next stop is the first R5's.
    for (size_t pid = 2; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        add("delete work");
    }
    add("pid 1");
    round("wait 8000");
    add("pid 1");
    const size_t step = add("step");
    add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, count, switches, &out));
    const std::string all = session.all();

    std::vector<uint64_t> last_call(count, 0);
    std::string before;  // the output up to the end of each round
    size_t upto = 0;
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE(r);
        for (; upto <= rounds[r].r0.back(); ++upto) before += out[upto];
        const std::map<uint64_t, std::string> pushed = pushed_statuses(before);
        for (size_t pid = 1; pid <= count; ++pid) {
            SCOPED_TRACE(pid);
            const std::string status = core_line(out[rounds[r].cores], static_cast<int>(pid));
            const uint64_t r0 = register_value(out[rounds[r].r0[pid - 1]]);
            const auto it = pushed.find(pid);
            const std::string last_push = it == pushed.end() ? "" : it->second;
            if (status.rfind("stopped: breakpoint at work", 0) == 0) {
                EXPECT_EQ(r0, last_call[pid - 1] + 1) << out[rounds[r].cores];
                last_call[pid - 1] = r0;
                EXPECT_EQ(last_push, "ExecBreak") << all;
            } else {
                // Held by another core's stop: when the server said so,
                // fe-sim names the core.
                EXPECT_TRUE(status == "running" || status.rfind("running, frozen by pid ", 0) == 0)
                    << out[rounds[r].cores];
                EXPECT_EQ(last_push, "Running") << all;
            }
        }
    }
    EXPECT_EQ(core_line(out[rounds.back().cores], 1).rfind("stopped: breakpoint at work", 0), 0u) << all;
    const std::string work = out[breakR5].substr(out[breakR5].find("breakpoint at ") + 14, 8);
    EXPECT_NE(out[step].find("stepped to " + hex(std::stoull(work, nullptr, 16) + 4) + "\n"), std::string::npos)
        << out[step];
}

// The instructions of a target program's disassembly listing (objdump -d
// beside its ELF file), by address.
struct Instruction {
    std::string mnemonic, operands;
};
std::map<uint64_t, Instruction> program_listing(const std::string& elf) {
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
std::set<uint64_t> one_instruction_on(const std::map<uint64_t, Instruction>& listing, uint64_t pc, uint64_t lr) {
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
uint64_t read_value(const std::string& block) {
    std::smatch m;
    if (!std::regex_search(block, m, std::regex("[0-9a-f]+:((?: [0-9a-f]{2})+)  "))) return ~uint64_t{0};
    const std::string bytes = m[1];
    uint64_t value = 0;
    for (size_t i = bytes.size(); i >= 3; i -= 3) value = value << 8 | std::stoull(bytes.substr(i - 2, 2), nullptr, 16);
    return value;
}

// A group step of every core from a breakpoint stop: each core steps one
// instruction of its own program while the others stay where they are,
// reports a step stop there, and the front end is told so without asking.
// No core runs on: each program's work counter moves by at most the one
// store that a few instructions can make. The target is stopped by one
// core's breakpoint, or by the end of one core's program: a core whose
// program has ended has nothing left to step and stays at its end, and
// the front end hears of no new exit.
enum class Stop { breakpoint, exit };
void group_steps(size_t count, uint32_t stopping, Stop stop, const std::vector<std::string>& switches);

// Two cores stopped by either, and four stopped by the third, each in
// both freeze forms.
void group_steps_on_every_row(Stop stop) {
    struct Case {
        int line;
        size_t cores;
        uint32_t stopping;  // the core whose breakpoint or end stops the target
    };
    const Case cases[] = {
        {__LINE__, 2, 1},
        {__LINE__, 2, 2},
        {__LINE__, 4, 3},
    };
    for (const Case& c : cases) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(c.line);
            group_steps(c.cores, c.stopping, stop, form.switches);
        }
    }
}

TEST(FreezeMode, AGroupStepStepsEveryCoreOneInstructionAndPushesEachStep) {
    group_steps_on_every_row(Stop::breakpoint);
}

// The program of the stopping core ends while the others loop for good.
TEST(FreezeMode, AGroupStepLeavesACoreWhoseProgramEndedAtItsEnd) { group_steps_on_every_row(Stop::exit); }

void group_steps(size_t count, uint32_t stopping, Stop stop, const std::vector<std::string>& switches) {
    constexpr int kSteps = 5;
    const std::vector<std::string> programs{"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};
    // The work counter: 4 bytes on the R5, 8 on the A53.
    const auto counter = [](size_t pid) { return pid % 2 == 1 ? "read work_done 4" : "read work_done 8"; };
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    add("connect");
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        add("load " + e2e_target_file(programs[pid - 1].c_str()));
        // Main's first argument, the number of calls: one for the program
        // that ends, endless (0) for the others.
        if (stop == Stop::exit) add(pid == stopping ? "reg r0=1" : "reg r0=0");
    }
    add("pid " + std::to_string(stopping));
    if (stop == Stop::breakpoint) add("break work");
    add("run all");
    const size_t hit = add("wait 8000");
    if (stop == Stop::breakpoint) add("delete work");
    // The push of the exit may follow the answer that told it: it comes
    // within the pause, before the steps.
    if (stop == Stop::exit) add("sleep 150");
    // Where each core stands, and its work counter.
    struct Look {
        size_t pc, lr;
    };
    const auto look = [&](std::vector<Look>* into) {
        for (size_t pid = 1; pid <= count; ++pid) {
            add("pid " + std::to_string(pid));
            const size_t pc = add("reg pc");
            // The A53's link register (x30) is listed as r30.
            into->push_back({pc, add(pid % 2 == 1 ? "reg lr" : "reg r30")});
        }
    };
    std::vector<size_t> countersBefore, countersAfter;
    std::vector<Look> before;
    look(&before);
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        countersBefore.push_back(add(counter(pid)));
    }
    struct Step {
        size_t step, cores;
        std::vector<Look> after;
    };
    std::vector<Step> steps;
    for (int i = 0; i < kSteps; ++i) {
        Step s{};
        s.step = add("step all");
        // Pushes made by the poll after the request come within it.
        add("sleep 150");
        s.cores = add("cores");
        look(&s.after);
        steps.push_back(s);
    }
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        countersAfter.push_back(add(counter(pid)));
    }
    add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, count, switches, &out));
    const std::string all = session.all();
    // The exit status of the work program: 3 on an R5, 5 on an A53.
    const std::string ended = "exited with status " + std::to_string(stopping % 2 == 1 ? 3 : 5);
    ASSERT_NE(out[hit].find(stop == Stop::exit ? ended : "stopped: breakpoint at work"), std::string::npos) << all;

    std::vector<std::map<uint64_t, Instruction>> listings;
    for (size_t pid = 1; pid <= count; ++pid) listings.push_back(program_listing(programs[pid - 1]));
    std::vector<Look> where = before;
    std::string upto;  // the output up to the end of each step's looks
    size_t at = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        EXPECT_NE(out[s.step].find("step all: result 1\n"), std::string::npos) << out[s.step];
        for (; at <= s.after.back().lr; ++at) upto += out[at];
        const std::map<uint64_t, std::string> pushed = pushed_statuses(upto);
        for (size_t pid = 1; pid <= count; ++pid) {
            SCOPED_TRACE(pid);
            const uint64_t from = register_value(out[where[pid - 1].pc]);
            const uint64_t lr = register_value(out[where[pid - 1].lr]);
            const uint64_t to = register_value(out[s.after[pid - 1].pc]);
            const auto it = pushed.find(pid);
            const std::string last_push = it == pushed.end() ? "" : it->second;
            if (stop == Stop::exit && pid == stopping) {
                EXPECT_EQ(to, from) << "the ended program moved\n" << all;
                EXPECT_EQ(core_line(out[s.cores], static_cast<int>(pid)), ended) << out[s.cores];
                EXPECT_EQ(last_push, "Exited") << all;
                continue;
            }
            const std::set<uint64_t> next = one_instruction_on(listings[pid - 1], from, lr);
            EXPECT_EQ(next.count(to), 1u) << hex(from) << " -> " << hex(to) << "\n" << all;
            EXPECT_EQ(core_line(out[s.cores], static_cast<int>(pid)), "stepped to " + hex(to)) << out[s.cores];
            EXPECT_EQ(last_push, "Stepped") << all;
        }
        where = s.after;
    }
    // The exits pushed before the steps are all there are: a step tells
    // the front end of no new exit.
    const auto exits = [](const std::string& text) {
        std::map<uint64_t, std::set<std::string>> told;
        for (const auto& [thread, texts] : pushed_status_texts(text)) {
            for (const std::string& status : texts) {
                if (status.rfind("Exited(", 0) == 0) told[thread].insert(status);
            }
        }
        return told;
    };
    std::string before_steps;
    for (size_t i = 0; i < steps.front().step; ++i) before_steps += out[i];
    const std::map<uint64_t, std::set<std::string>> told = exits(before_steps);
    EXPECT_EQ(told.size(), stop == Stop::exit ? 1u : 0u) << all;
    if (stop == Stop::exit) {
        EXPECT_EQ(told.count(stopping), 1u) << all;
    }
    EXPECT_EQ(exits(session.frontEnd.output()), told) << all;
    for (size_t pid = 1; pid <= count; ++pid) {
        SCOPED_TRACE(pid);
        const uint64_t first = read_value(out[countersBefore[pid - 1]]);
        const uint64_t last = read_value(out[countersAfter[pid - 1]]);
        ASSERT_NE(first, ~uint64_t{0}) << out[countersBefore[pid - 1]];
        EXPECT_TRUE(last == first || last == first + 1) << first << " -> " << last;
    }
}

// Programs that write numbered lines to the console, one system call per
// line, on every core at once, and a front end that knows of the target
// only what the server pushes (fe-sim's follow): it serves each call a
// push tells of and resumes the group whenever a push tells of a stop,
// until every program has ended. Every call must be told once and every
// stop told: a call never told leaves its program waiting for good, a
// call told twice is made twice. Once the pushes settle, each core's last
// push is what the server answers when asked. The same with a user's halt
// of a core at random after each resume, which interrupts calls (the
// server makes an interrupted call again when its core goes on).
void console_lines_to_their_end(size_t count, bool halts, const std::vector<std::string>& switches);

// Sessions per case; more with DBS_E2E_CONSOLE_ROUNDS, to meet the race
// more often.
int console_rounds() {
    const char* text = std::getenv("DBS_E2E_CONSOLE_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 1;
}

TEST(FreezeMode, ConsoleCallsOfEveryCoreAreToldOnceAndServedFromPushesAlone) {
    struct Case {
        int line;
        size_t cores;
        bool halts;
    };
    const Case cases[] = {
        {__LINE__, 2, false},
        {__LINE__, 4, false},
        {__LINE__, 2, true},
        {__LINE__, 4, true},
    };
    for (int round = 0; round < console_rounds(); ++round) {
        for (const Case& c : cases) {
            for (const FreezeForm& form : kFreezeForms) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(c.line);
                console_lines_to_their_end(c.cores, c.halts, form.switches);
            }
        }
    }
}

void console_lines_to_their_end(size_t count, bool halts, const std::vector<std::string>& switches) {
    constexpr int kLines = 20;
    const std::vector<std::string> programs{"lines_r5.elf", "lines_a53.elf", "lines2_r5.elf", "lines2_a53.elf"};
    Script script;
    script.add("connect");
    for (size_t pid = 1; pid <= count; ++pid) {
        script.add("pid " + std::to_string(pid));
        script.add("load " + e2e_target_file(programs[pid - 1].c_str()));
        // Main's arguments: the number of lines, and the core's tag.
        script.add("reg r0=" + std::to_string(kLines));
        script.add("reg r1=" + std::to_string(pid));
    }
    const size_t follow = script.add(halts ? "follow halts check 30000" : "follow check 30000");
    const size_t ended = script.add("cores");
    script.add("quit");
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, count, switches, &out));
    const std::string all = session.all();
    EXPECT_NE(out[follow].find("follow: every program ended after "), std::string::npos) << all;
    EXPECT_EQ(out[follow].find("unlike"), std::string::npos) << all;

    std::map<uint64_t, std::vector<uint64_t>> lines;
    const std::regex line("(?:^|\n)core (\\d+) line (\\d+)\n");
    const std::string& text = out[follow];
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        lines[std::stoull((*it)[1])].push_back(std::stoull((*it)[2]));
    }
    std::vector<uint64_t> each(kLines);
    for (int i = 0; i < kLines; ++i) each[static_cast<size_t>(i)] = static_cast<uint64_t>(i + 1);
    for (size_t pid = 1; pid <= count; ++pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(lines[pid], each) << all;
        EXPECT_EQ(core_line(out[ended], static_cast<int>(pid)), "exited with status " + std::to_string(40 + pid))
            << out[ended];
    }
}

// One core's exit holds the target like any other stop: the other core
// stays where the exit found it, and its registers can be read; the front
// end hears of the exit without asking. The next group resume lets the
// other core run to its own end: the exited core holds nothing any more.
TEST(FreezeMode, AnExitHoldsTheTargetOnceAndTheNextResumeRunsTheOthersToTheirEnd) {
    // Main's first argument is the number of calls: one on the R5, which
    // exits at once; on the A53 as many as take it a while.
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        Script script;
        script.add("connect");
        script.add("pid 1");
        script.add("load " + e2e_target_file("work_r5.elf"));
        script.add("reg r0=1");
        script.add("pid 2");
        script.add("load " + e2e_target_file("work_a53.elf"));
        script.add("reg r0=200000");
        script.add("run all");
        script.add("pid 1");
        const size_t exitA = script.add("wait 8000");
        const size_t pcA = script.add("reg r15");
        const size_t held = script.add("cores");
        script.add("pid 2");
        const size_t frozenBefore = script.add("reg pc");
        script.add("sleep 200");
        const size_t frozenAfter = script.add("reg pc");
        script.add("run all");
        const size_t exitB = script.add("wait 8000");
        const size_t ended = script.add("cores");
        script.add("quit");

        Session session;
        ASSERT_NO_FATAL_FAILURE(session.run(script.text(), form.switches));
        const std::string all = session.all();
        const std::vector<std::string> out = per_command(session.frontEnd.output());
        ASSERT_EQ(out.size(), script.commands.size()) << all;

        EXPECT_NE(out[exitA].find("exited with status 3\n"), std::string::npos) << all;
        // The R5 stands at its exit: the system-call entry of its exit call.
        EXPECT_EQ(register_value(out[pcA]), 0x12f000u) << out[pcA];
        EXPECT_EQ(core_line(out[held], 1), "exited with status 3") << out[held];
        // Frozen; fe-sim names the core that holds it when the server said so.
        const std::string other = core_line(out[held], 2);
        EXPECT_TRUE(other == "running" || other == "running, frozen by pid 1 (run all runs the target)")
            << out[held];
        const uint64_t frozen = register_value(out[frozenBefore]);
        EXPECT_NE(frozen, ~uint64_t{0}) << out[frozenBefore];
        EXPECT_EQ(register_value(out[frozenAfter]), frozen) << out[frozenAfter];
        std::string before;  // up to the resume
        for (size_t i = 0; i <= frozenAfter; ++i) before += out[i];
        EXPECT_EQ(pushed_statuses(before)[1], "Exited") << all;

        EXPECT_NE(out[exitB].find("exited with status 5\n"), std::string::npos) << all;
        EXPECT_EQ(core_line(out[ended], 1), "exited with status 3") << out[ended];
        EXPECT_EQ(core_line(out[ended], 2), "exited with status 5") << out[ended];
        EXPECT_EQ(pushed_statuses(session.frontEnd.output())[2], "Exited") << all;
    }
}

// A program's end is told once: the front end hears of the exit in one
// push, whatever told it first (the poll's batch, the coordinator, the
// served exit call), and never again while the core stays at its end: a
// front end that counts what it is pushed would see two ends of one
// program. What it is answered when it asks agrees with that push. The
// other core's program loops for good; the group resumes and halts again
// after the exit. Sessions per case: DBS_E2E_EXIT_ROUNDS (3 unless told),
// to meet the race between the exit call and the poll.
void an_exit_told_once(uint32_t stopping, const std::vector<std::string>& switches);

// The core whose program ends, the other's looping for good.
struct EndingCore {
    int line;
    uint32_t stopping;
};
const EndingCore kEndingCores[] = {
    {__LINE__, 1},
    {__LINE__, 2},
};

// Loads both programs, runs the target until the stopping core's program
// has ended and leaves room for the push of its end; the index of the
// wait that saw the end.
size_t run_until_one_ends(Script& script, uint32_t stopping) {
    const std::vector<std::string> programs{"work_r5.elf", "work_a53.elf"};
    script.add("connect");
    for (uint32_t pid = 1; pid <= 2; ++pid) {
        script.add("pid " + std::to_string(pid));
        script.add("load " + e2e_target_file(programs[pid - 1].c_str()));
        // Main's first argument, the number of calls: one for the program
        // that ends, endless (0) for the other.
        script.add(pid == stopping ? "reg r0=1" : "reg r0=0");
    }
    script.add("pid " + std::to_string(stopping));
    script.add("run all");
    const size_t hit = script.add("wait 8000");
    // The push of the exit may follow the answer that told it.
    script.add("sleep 150");
    return hit;
}

// The end of the work program as fe-sim tells it: status 3 on an R5, 5 on
// an A53.
std::string ended_text(uint32_t stopping) { return "exited with status " + std::to_string(stopping == 1 ? 3 : 5); }

// Every Exited status pushed for the core in a stretch of fe-sim's output.
std::vector<std::string> pushed_exits(const std::string& text, uint64_t thread) {
    std::vector<std::string> told;
    const auto pushed = pushed_status_texts(text);
    const auto it = pushed.find(thread);
    if (it == pushed.end()) return told;
    for (const std::string& status : it->second) {
        if (status.rfind("Exited(", 0) == 0) told.push_back(status);
    }
    return told;
}

TEST(FreezeMode, AProgramsEndIsPushedOnceAndCheckStatusAgrees) {
    const char* text = std::getenv("DBS_E2E_EXIT_ROUNDS");
    const int rounds = text && std::atoi(text) > 0 ? std::atoi(text) : 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        for (const EndingCore& c : kEndingCores) {
            for (const FreezeForm& form : kFreezeForms) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(c.line);
                an_exit_told_once(c.stopping, form.switches);
            }
        }
    }
}

void an_exit_told_once(uint32_t stopping, const std::vector<std::string>& switches) {
    Script script;
    const size_t hit = run_until_one_ends(script, stopping);
    const size_t held = script.add("cores");
    script.add("run all");
    script.add("sleep 100");
    script.add("halt all");
    script.add("sleep 150");
    const size_t halted = script.add("cores");
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
    const std::string all = session.all();
    const std::string ended = ended_text(stopping);
    ASSERT_NE(out[hit].find(ended), std::string::npos) << all;

    std::string upto_held;
    for (size_t i = 0; i <= held; ++i) upto_held += out[i];
    const auto exits = pushed_exits;
    const uint32_t other = 3 - stopping;
    EXPECT_EQ(exits(upto_held, stopping).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(upto_held)[stopping], "Exited") << all;
    EXPECT_EQ(core_line(out[held], static_cast<int>(stopping)), ended) << out[held];
    // The whole session: the resume and the halt after the exit tell it
    // no more, and the other program never ends.
    EXPECT_EQ(exits(session.frontEnd.output(), stopping), exits(upto_held, stopping)) << all;
    EXPECT_TRUE(exits(session.frontEnd.output(), other).empty()) << all;
    EXPECT_EQ(core_line(out[halted], static_cast<int>(stopping)), ended) << out[halted];
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[stopping], "Exited") << all;
}

// A step of a core whose program has ended leaves it at its end: the
// answer is the program's end, as CheckStatus tells it; the pc stays at
// the exit entry; the exit is not pushed again; and a second step finds
// it just as ended, not running again. The other core's program loops
// for good, frozen while the target is held.
void steps_of_an_ended_core(uint32_t stopping, const std::vector<std::string>& switches);

TEST(FreezeMode, AStepOfACoreWhoseProgramEndedAnswersItsEndAndLeavesItThere) {
    for (const EndingCore& c : kEndingCores) {
        for (const FreezeForm& form : kFreezeForms) {
            SCOPED_TRACE(form.line);
            SCOPED_TRACE(c.line);
            steps_of_an_ended_core(c.stopping, form.switches);
        }
    }
}

// A command's block without the pushes that came during it (fe-sim prints
// each as "<- Push" and indented lines).
std::string said(const std::string& block) {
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

void steps_of_an_ended_core(uint32_t stopping, const std::vector<std::string>& switches) {
    Script script;
    const size_t hit = run_until_one_ends(script, stopping);
    const size_t entry = script.add("reg pc");
    std::vector<size_t> steps, pcs;
    for (int i = 0; i < 2; ++i) {
        steps.push_back(script.add("step"));
        pcs.push_back(script.add("reg pc"));
    }
    // Room for a push the steps might still cause.
    script.add("sleep 150");
    const size_t held = script.add("cores");
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
    const std::string all = session.all();
    const std::string ended = ended_text(stopping);
    ASSERT_NE(out[hit].find(ended), std::string::npos) << all;
    const uint64_t pc = register_value(out[entry]);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(said(out[steps[i]]), "> step\n" + ended + "\n") << all;
        EXPECT_EQ(register_value(out[pcs[i]]), pc) << out[pcs[i]];
    }
    EXPECT_EQ(core_line(out[held], static_cast<int>(stopping)), ended) << out[held];
    EXPECT_EQ(pushed_exits(session.frontEnd.output(), stopping).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[stopping], "Exited") << all;
}

}  // namespace
