// Freeze mode's group step through the real dbserv program: every core of
// the target steps one instruction of its own program from a breakpoint
// stop or from one program's end, and the front end is told each step.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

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
    in_each_form(cases, [stop](const Case& c, const std::vector<std::string>& switches) {
        group_steps(c.cores, c.stopping, stop, switches);
    });
}

TEST(FreezeMode, AGroupStepStepsEveryCoreOneInstructionAndPushesEachStep) {
    group_steps_on_every_row(Stop::breakpoint);
}

// The program of the stopping core ends while the others loop for good.
TEST(FreezeMode, AGroupStepLeavesACoreWhoseProgramEndedAtItsEnd) { group_steps_on_every_row(Stop::exit); }

void group_steps(size_t count, uint32_t stopping, Stop stop, const std::vector<std::string>& switches) {
    constexpr int kSteps = 5;
    // The work counter: 4 bytes on the R5, 8 on the A53.
    const auto counter = [](size_t pid) { return pid % 2 == 1 ? "read work_done 4" : "read work_done 8"; };
    Script script;
    const auto add = [&script](const std::string& c) { return script.add(c); };
    std::vector<Script::Program> programs;
    for (size_t pid = 1; pid <= count; ++pid) {
        programs.push_back({kWorkPrograms[pid - 1], {}});
        // Stopped by an end: main's first argument, the number of calls, is
        // one for the program that ends, endless (0) for the others.
        if (stop == Stop::exit) programs.back().arguments = {pid == stopping ? 1u : 0u};
    }
    script.open(programs);
    add("pid " + std::to_string(stopping));
    if (stop == Stop::breakpoint) add("break work");
    add("run all");
    const size_t hit = add("wait 8000");
    if (stop == Stop::breakpoint) add("delete work");
    // The push of the exit may follow the answer that told it: it is
    // waited for before the steps.
    if (stop == Stop::exit) add("until push " + std::to_string(stopping) + " Exited 8000");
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
        // Pushes made by the poll after the request: each stepped core's.
        for (size_t pid = 1; pid <= count; ++pid) {
            if (stop != Stop::exit || pid != stopping) add("until push " + std::to_string(pid) + " Stepped 8000");
        }
        s.cores = add("cores");
        look(&s.after);
        steps.push_back(s);
    }
    for (size_t pid = 1; pid <= count; ++pid) {
        add("pid " + std::to_string(pid));
        countersAfter.push_back(add(counter(pid)));
    }
    add("quit");

    // The exit status of the work program: 3 on an R5, 5 on an A53.
    const std::string ended = "exited with status " + std::to_string(stopping % 2 == 1 ? 3 : 5);
    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs_seeing(session, script, count, switches, hit,
                                             stop == Stop::exit ? ended : "stopped: breakpoint at work", &out));
    const std::string all = session.all();

    std::vector<std::map<uint64_t, Instruction>> listings;
    for (size_t pid = 1; pid <= count; ++pid) listings.push_back(program_listing(kWorkPrograms[pid - 1]));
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

}  // namespace
