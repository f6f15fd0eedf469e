// Freeze mode through the real dbserv program, around the ends of the
// target's programs: console calls of every core served from pushes alone,
// an exit that holds the target once, an end pushed once and agreeing with
// CheckStatus, and a step of a core whose program has ended.
#include "elfimage/elf_image.h"
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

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
        in_each_form(cases, [](const Case& c, const std::vector<std::string>& switches) {
            console_lines_to_their_end(c.cores, c.halts, switches);
        });
    }
}

void console_lines_to_their_end(size_t count, bool halts, const std::vector<std::string>& switches) {
    constexpr int kLines = 20;
    std::vector<Script::Program> programs;
    for (size_t pid = 1; pid <= count; ++pid) {
        // Main's arguments: the number of lines, and the core's tag.
        programs.push_back({kLinePrograms[pid - 1], {kLines, pid}});
    }
    Script script;
    script.open(programs);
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

// A stop that comes right after the run that led to it: a breakpoint on
// work() in the work loop of each R5 stops it a few instructions into
// every run, while the A53s write console lines. The server may push such a
// stop before the run's answer (it pushes a request's status changes at
// its end), or the front end may read the push while it takes the answer
// in. A front end that follows the pushes must still see each stop as the
// run's and run again: the target stays held by every stop until it does.
// Every stop, call and end pushed, each program runs to its end.
TEST(FreezeMode, AStopPushedWhileItsRunIsAnsweredIsFollowedByTheNextRun) {
    constexpr uint64_t kStops = 100;
    constexpr uint64_t kLines = 5;
    struct Case {
        int line;
        size_t cores;
    };
    const Case cases[] = {
        {__LINE__, 2},
        {__LINE__, 4},
    };
    for (int round = 0; round < console_rounds(); ++round) {
        in_each_form(cases, [&](const Case& c, const std::vector<std::string>& switches) {
            std::vector<Script::Program> programs;
            for (uint64_t pid = 1; pid <= c.cores; ++pid) {
                // Odd pids are R5s with work loops, even ones A53s with lines.
                programs.push_back(pid % 2 ? Script::Program{kWorkPrograms[pid - 1], {kStops}}
                                           : Script::Program{kLinePrograms[pid - 1], {kLines, pid}});
            }
            Script script;
            script.open(programs);
            for (uint64_t pid = 1; pid <= c.cores; pid += 2) {
                script.add("pid " + std::to_string(pid));
                script.add("break work");
            }
            const size_t follow = script.add("follow 30000");
            const size_t ended = script.add("cores");
            script.add("quit");
            Session session;
            std::vector<std::string> out;
            ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
            const std::string all = session.all();
            EXPECT_NE(out[follow].find("follow: every program ended after "), std::string::npos) << all;
            std::vector<uint64_t> each(kLines);
            for (uint64_t i = 0; i < kLines; ++i) each[i] = i + 1;
            for (uint64_t pid = 1; pid <= c.cores; ++pid) {
                SCOPED_TRACE(pid);
                if (pid % 2 == 0) {
                    EXPECT_EQ(printed_lines(out[follow], static_cast<uint32_t>(pid)), each) << all;
                }
                EXPECT_EQ(core_line(out[ended], static_cast<int>(pid)),
                          "exited with status " + std::to_string(pid % 2 ? 3 : 40 + pid))
                    << out[ended];
            }
        });
    }
}

// One core's exit holds the target like any other stop: the other core
// stays where the exit found it, and its registers can be read; the front
// end hears of the exit without asking. The next group resume lets the
// other core run to its own end: the exited core holds nothing any more.
TEST(FreezeMode, AnExitHoldsTheTargetOnceAndTheNextResumeRunsTheOthersToTheirEnd) {
    // Main's first argument is the number of calls: one on the R5, which
    // exits at once; none on the A53, whose loop is as good as endless, so
    // that the R5's end comes first however the machine runs the cores.
    // While it is held, the A53 is sent to the end of its start-up code
    // (past main) with main's answer, so that the next resume runs it to
    // its exit.
    ElfImage a53;
    std::string error;
    ASSERT_TRUE(elf_load_file(e2e_target_file("work_a53.elf"), &a53, &error)) << error;
    // _start: ldr, mov sp, bl main, then main's answer into the exit call.
    const uint64_t afterMain = a53.symbols.at("_start") + 12;
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        Script script;
        script.open({{"work_r5.elf", {1}}, {"work_a53.elf", {0}}});
        script.add("run all");
        script.add("pid 1");
        const size_t exitA = script.add("wait 8000");
        const size_t pcA = script.add("reg r15");
        const size_t held = script.add("cores");
        script.add("pid 2");
        const size_t frozenBefore = script.add("reg pc");
        // A while in which a core that is not held would move: a slow
        // machine only makes the look see less, never fails it.
        script.add("sleep 200");
        const size_t frozenAfter = script.add("reg pc");
        script.add("reg x0=5");
        script.add("reg pc=" + hex(afterMain));
        script.add("run all");
        const size_t exitB = script.add("wait 8000");
        const size_t ended = script.add("cores");
        script.add("quit");

        Session session;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, form.switches, &out));
        const std::string all = session.all();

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
void an_exit_told_once(const EndingCore& c, const std::vector<std::string>& switches);

const EndingCore kEndingCores[] = {
    {__LINE__, 1},
    {__LINE__, 2},
};

TEST(FreezeMode, AProgramsEndIsPushedOnceAndCheckStatusAgrees) {
    const char* text = std::getenv("DBS_E2E_EXIT_ROUNDS");
    const int rounds = text && std::atoi(text) > 0 ? std::atoi(text) : 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        in_each_form(kEndingCores, an_exit_told_once);
    }
}

void an_exit_told_once(const EndingCore& c, const std::vector<std::string>& switches) {
    const uint32_t stopping = c.stopping;
    Script script;
    const size_t hit = run_until_one_ends(script, stopping);
    const size_t held = script.add("cores");
    const std::string otherPid = std::to_string(3 - stopping);
    script.add("run all");
    // No push tells that the other core runs again (it is told Running
    // through the hold): a while for the resume to tell the end again,
    // which it must not (a slow machine only makes the look see less).
    script.add("sleep 100");
    script.add("halt all");
    // The halt's pushes: an end told again would come with them.
    script.add("until push " + otherPid + " Halted 8000");
    const size_t halted = script.add("cores");
    script.add("quit");

    const std::string ended = ended_text(stopping);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, 2, switches, hit, ended, &out));
    const std::string all = session.all();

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
void steps_of_an_ended_core(const EndingCore& c, const std::vector<std::string>& switches);

TEST(FreezeMode, AStepOfACoreWhoseProgramEndedAnswersItsEndAndLeavesItThere) {
    in_each_form(kEndingCores, steps_of_an_ended_core);
}

void steps_of_an_ended_core(const EndingCore& c, const std::vector<std::string>& switches) {
    const uint32_t stopping = c.stopping;
    Script script;
    const size_t hit = run_until_one_ends(script, stopping);
    const size_t entry = script.add("reg pc");
    std::vector<size_t> steps, pcs;
    for (int i = 0; i < 2; ++i) {
        steps.push_back(script.add("step"));
        pcs.push_back(script.add("reg pc"));
    }
    // Room for a push the steps might still cause, which must not come: a
    // slow machine only makes the look see less.
    script.add("sleep 150");
    const size_t held = script.add("cores");
    script.add("quit");

    const std::string ended = ended_text(stopping);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, 2, switches, hit, ended, &out));
    const std::string all = session.all();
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
