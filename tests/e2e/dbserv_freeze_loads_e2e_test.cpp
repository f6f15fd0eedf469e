// A program loaded in freeze mode while the other cores of the coupled
// target run, through the real dbserv program: the new program stands at
// its entry, told "loaded, ready to run" by CheckStatus and by the push
// alike, and executes nothing, also while the server resumes the target
// by itself after the other cores' console calls, until a run that the
// front end asks for takes it in: a group run, or a resume of its own
// core. Then it runs to its end, which is told once. Both freeze forms,
// two and four cores; the core's former program ended by itself or was
// terminated.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// How the core's former program left it.
enum class Former { Ended, Terminated };
// What the other cores do meanwhile: endless work loops, or one of them
// writes console lines (each call stops the target until the front end
// has served it; the server resumes it by itself then).
enum class Others { Work, Lines };

struct LoadCase {
    int line;
    size_t cores;
    uint32_t loaded;  // the pid that gets the new program
    Former former;
    Others others;
    const char* run;  // what takes the new program in: "run all", or "run" of its own core
    // Meanwhile the front end asks for a step of a core that runs, which
    // is refused: a refused request lets the new program go no more than
    // any other request that moved nothing.
    bool refusedStep = false;
};

void a_program_loaded_while_the_others_run(const LoadCase& c, const std::vector<std::string>& switches);

TEST(FreezeModeLoads, AProgramLoadedWhileTheOthersRunStandsAtItsEntryUntilARunTakesItIn) {
    const LoadCase cases[] = {
        {__LINE__, 2, 2, Former::Terminated, Others::Work, "run all"},
        {__LINE__, 2, 1, Former::Ended, Others::Work, "run"},
        {__LINE__, 2, 2, Former::Ended, Others::Lines, "run all"},
        {__LINE__, 2, 1, Former::Terminated, Others::Lines, "run"},
        {__LINE__, 4, 3, Former::Ended, Others::Work, "run all"},
        {__LINE__, 4, 1, Former::Terminated, Others::Lines, "run all"},
        {__LINE__, 4, 4, Former::Terminated, Others::Work, "run"},
        {__LINE__, 4, 2, Former::Ended, Others::Lines, "run"},
        {__LINE__, 2, 1, Former::Terminated, Others::Work, "run all", true},
        {__LINE__, 4, 4, Former::Ended, Others::Work, "run", true},
    };
    in_each_form(cases, a_program_loaded_while_the_others_run);
}

// The pid whose console-line program makes calls: the loaded core's partner.
uint32_t caller_of(uint32_t loaded) { return loaded % 2 == 1 ? loaded + 1 : loaded - 1; }

// The work loop's end as fe-sim tells it.
std::string work_end(uint32_t pid) { return "exited with status " + std::to_string(pid % 2 == 1 ? 3 : 5); }

// The script's close: a run that takes the loaded program in, a wait for
// the push of its end and for the end, its status; the indexes of those
// commands.
struct RunToEnd {
    size_t run, end, last;
};

RunToEnd run_to_end(Script& script, const char* run, uint32_t loaded) {
    RunToEnd at{};
    at.run = script.add(run);
    // The wait asks, so that the other cores' calls are served on the way.
    at.end = script.add("wait 8000");
    script.add("until push " + std::to_string(loaded) + " Exited 8000");
    at.last = script.add("status");
    script.add("quit");
    return at;
}

// The run answered, and the program ran to its end, told once, and the
// push agrees with what CheckStatus says.
void expect_run_to_end(Session& session, const std::vector<std::string>& out, const RunToEnd& at, uint32_t loaded) {
    const std::string all = session.all();
    EXPECT_NE(said(out[at.run]).find(": result 1\n"), std::string::npos) << all;
    EXPECT_NE(out[at.end].find(work_end(loaded)), std::string::npos) << all;
    EXPECT_EQ(said(out[at.last]), "> status\n" + work_end(loaded) + "\n") << all;
    std::string fromRun;
    for (size_t i = at.run; i < out.size(); ++i) fromRun += out[i];
    EXPECT_EQ(pushed_exits(fromRun, loaded).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[loaded], "Exited") << all;
}

void a_program_loaded_while_the_others_run(const LoadCase& c, const std::vector<std::string>& switches) {
    const uint32_t caller = c.others == Others::Lines ? caller_of(c.loaded) : 0;
    const std::string work = e2e_target_file(kWorkPrograms[c.loaded - 1]);
    std::vector<Script::Program> programs;
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (pid == caller) {
            // Lines enough to outlast the session; the tag names the core.
            programs.push_back({kLinePrograms[pid - 1], {100000, pid}});
        } else {
            // The loaded core's former program ends after one work() call;
            // the others never end.
            programs.push_back({kWorkPrograms[pid - 1], {pid == c.loaded && c.former == Former::Ended ? 1u : 0u}});
        }
    }
    Script script;
    script.open(programs);
    script.add("pid " + std::to_string(c.loaded));
    script.add("run all");
    const std::string loaded = std::to_string(c.loaded);
    size_t formerEnd = 0;
    if (c.former == Former::Ended) {
        formerEnd = script.add("wait 8000");
        script.add("until push " + loaded + " Exited 8000");
    } else {
        script.add("until push " + loaded + " Running 8000");
        script.add("halt all");
        formerEnd = script.add("kill");
        script.add("until push " + loaded + " Terminated 8000");
    }
    // The others run on; the core has no running program. No push tells
    // that they run again after an end (they are told Running through the
    // hold), and nothing checked depends on it: a while, as before.
    script.add("run all");
    script.add("sleep 150");
    const size_t load = script.add("load " + work);
    script.add("reg r0=1");
    const size_t ready = script.add("status");
    const size_t entry = script.add("reg pc");
    // A look at every core finds the other core's waiting call, which is
    // served at once: the server resumes the target by itself each time.
    // One call at least is waited for; the sleeps are a while in which the
    // loaded program would move if it ran, which it must not (a slow
    // machine only makes them see less).
    if (caller != 0) script.add("until call " + std::to_string(caller) + " 8000");
    size_t step = 0;
    if (c.refusedStep) {
        script.add("pid " + std::to_string(caller_of(c.loaded)));
        step = script.add("step");
        script.add("pid " + loaded);
    }
    for (int look = 0; look < 3; ++look) {
        script.add("cores");
        script.add("sleep 100");
    }
    const size_t still = script.add("reg pc");
    const size_t readyStill = script.add("status");
    const size_t listed = script.add("cores");
    const RunToEnd toEnd = run_to_end(script, c.run, c.loaded);
    const size_t run = toEnd.run;

    Session session;
    if (c.refusedStep) session.frontEndExit = 1;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
    const std::string all = session.all();
    const int pid = static_cast<int>(c.loaded);
    if (c.refusedStep) {
        ASSERT_NE(out[step].find("the server could not tell it"), std::string::npos) << all;
    }
    if (c.former == Former::Ended) {
        ASSERT_NE(out[formerEnd].find(work_end(c.loaded)), std::string::npos) << all;
    } else {
        ASSERT_EQ(said(out[formerEnd]), "> kill\nkill: result 1\n") << all;
    }
    ASSERT_NE(out[load].find("load: result 1"), std::string::npos) << all;
    // It stands at its entry, and says so.
    EXPECT_EQ(said(out[ready]).rfind("> status\nloaded, ready to run at _start (", 0), 0u) << all;
    const uint64_t pc = register_value(out[entry]);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
    EXPECT_EQ(register_value(out[still]), pc) << all;
    EXPECT_EQ(said(out[readyStill]).rfind("> status\nloaded, ready to run at _start (", 0), 0u) << all;
    EXPECT_EQ(core_line(out[listed], pid).rfind("loaded, ready to run at _start (", 0), 0u) << out[listed];
    std::string beforeRun;
    for (size_t i = 0; i < run; ++i) beforeRun += out[i];
    EXPECT_EQ(pushed_statuses(beforeRun)[c.loaded], "ExecDone") << all;
    // The run takes it in: it runs to its end, told once, and the push
    // agrees with what CheckStatus says.
    expect_run_to_end(session, out, toEnd, c.loaded);
    if (caller != 0) {
        // The other core's calls were served meanwhile.
        std::string waiting;
        for (size_t i = entry; i < run; ++i) waiting += out[i];
        EXPECT_NE(waiting.find("core " + std::to_string(caller) + " line "), std::string::npos) << all;
    }
}

}  // namespace

// A program loaded while the others run, then stepped (its own step, or a
// group step) while they run still: they were run on by a group run, or
// by a reset-and-run of another core after a halt. The step is a stop of
// the coupled target, as any stop of one of its cores is: the program
// moves one instruction from its entry and stands there, the others are
// frozen with it, and what is pushed for every core agrees with what
// CheckStatus says. A run then takes the target on, and the program runs
// to its end, told once.
namespace {

// How the other cores came to run while the program waits.
enum class OthersRunBy { GroupRun, ResetAndRun };

struct StepCase {
    int line;
    size_t cores;
    uint32_t loaded;
    Others others;
    OthersRunBy by;
    const char* step;  // "step" of the loaded core, or "step all"
    const char* run;   // what takes the target on afterwards (a group step stops
                       // every core: each is a halt source, which "run all" lets go)
};

// The core reset-and-run: an A53 whose work loop starts at the daemon's
// reset address, so that it runs its loop again from the start.
constexpr uint32_t kResetPid = 2;
constexpr const char* kResetAddress = "0x220000";

// The status word fe-sim's short line starts with, as the push names it.
std::string status_of_line(const std::string& line) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"running", "Running"},      {"stepped", "Stepped"},          {"halted", "Halted"},
        {"loaded, ready", "ExecDone"}, {"exited", "Exited"},        {"terminated", "Terminated"},
    };
    for (const auto& [word, name] : kWords) {
        if (line.rfind(word, 0) == 0) return name;
    }
    return line;
}

void a_waiting_program_stepped_while_the_others_run(const StepCase& c, const std::vector<std::string>& switches) {
    const uint32_t caller = c.others == Others::Lines ? caller_of(c.loaded) : 0;
    Script script;
    script.add("connect");
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (pid == caller) {
            script.load(pid, e2e_target_file(kLinePrograms[pid - 1]), {100000, pid});
        } else {
            // The loaded core's former program ends after one work() call.
            script.load(pid, e2e_target_file(kWorkPrograms[pid - 1]), {pid == c.loaded ? 1u : 0u});
        }
    }
    script.add("pid " + std::to_string(c.loaded));
    script.add("run all");
    script.add("wait 8000");
    script.add("until push " + std::to_string(c.loaded) + " Exited 8000");
    // No push tells that the others run again after the end (they are
    // told Running through the hold), and nothing checked depends on it.
    script.add("run all");
    script.add("sleep 150");
    const size_t load = script.load(c.loaded, e2e_target_file(kWorkPrograms[c.loaded - 1]), {1});
    const size_t entry = script.add("reg pc");
    if (c.by == OthersRunBy::ResetAndRun) {
        script.add("pid " + std::to_string(kResetPid));
        script.add("halt");
        script.add("until push " + std::to_string(kResetPid) + " Halted 8000");
        script.add("reset 1");
        script.add("until push " + std::to_string(kResetPid) + " Running 8000");
        script.add("pid " + std::to_string(c.loaded));
    }
    const size_t step = script.add(c.step);
    // Looks at every core find the console program's waiting calls, which
    // are served then: a step that met one ends with no push of its own,
    // waits for it (the call holds the target) and runs once it is served.
    for (int look = 0; c.others == Others::Lines && look < 3; ++look) {
        script.add("cores");
        script.add("sleep 100");
    }
    // The step is over when the core says it stepped. What a group step
    // does to the others is told with it; the while below is also theirs.
    const size_t toldStepped = script.add("until status " + std::to_string(c.loaded) + " Stepped 8000");
    const size_t stepped = script.add("reg pc");
    // A while in which the stepped program must not move (a slow machine
    // only makes it see less).
    script.add("sleep 300");
    const size_t still = script.add("reg pc");
    const size_t told = script.add("status");
    const size_t listed = script.add("cores");
    const RunToEnd toEnd = run_to_end(script, c.run, c.loaded);
    const size_t run = toEnd.run;

    Session session;
    session.daemonOptions = {"--reset-address", kResetAddress};
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
    const std::string all = session.all();
    ASSERT_NE(out[load].find("load: result 1"), std::string::npos) << all;
    const uint64_t pc = register_value(out[entry]);
    ASSERT_NE(pc, ~uint64_t{0}) << out[entry];
    // One instruction from its entry, and it stands there, and says so.
    EXPECT_EQ(said(out[step]).find("result 0"), std::string::npos) << all;
    EXPECT_NE(out[toldStepped].find(" is Stepped\n"), std::string::npos) << all;
    EXPECT_NE(register_value(out[stepped]), pc) << all;
    EXPECT_NE(register_value(out[stepped]), ~uint64_t{0}) << all;
    EXPECT_EQ(register_value(out[still]), register_value(out[stepped])) << all;
    EXPECT_EQ(said(out[told]).rfind("> status\nstepped to ", 0), 0u) << all;
    // Every core's last push agrees with what CheckStatus says of it (a
    // console program's calls come and go: only the stepped core's).
    std::string beforeRun;
    for (size_t i = 0; i < run; ++i) beforeRun += out[i];
    const auto pushed = pushed_statuses(beforeRun);
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (c.others == Others::Lines && pid != c.loaded) continue;
        SCOPED_TRACE(pid);
        const auto it = pushed.find(pid);
        const std::string line = core_line(out[listed], static_cast<int>(pid));
        EXPECT_EQ(it == pushed.end() ? std::string("(none)") : it->second, status_of_line(line))
            << out[listed] << all;
    }
    // The run takes the target on: the program runs to its end, told once.
    expect_run_to_end(session, out, toEnd, c.loaded);
}

TEST(FreezeModeLoads, AProgramWaitingAtItsEntrySteppedWhileTheOthersRunStopsTheTargetThere) {
    const StepCase cases[] = {
        {__LINE__, 2, 1, Others::Work, OthersRunBy::GroupRun, "step", "run all"},
        {__LINE__, 2, 1, Others::Work, OthersRunBy::ResetAndRun, "step", "run"},
        {__LINE__, 2, 1, Others::Lines, OthersRunBy::GroupRun, "step all", "run all"},
        {__LINE__, 2, 2, Others::Lines, OthersRunBy::GroupRun, "step", "run"},
        {__LINE__, 4, 3, Others::Work, OthersRunBy::ResetAndRun, "step all", "run all"},
        {__LINE__, 4, 1, Others::Work, OthersRunBy::GroupRun, "step", "run all"},
        {__LINE__, 4, 3, Others::Lines, OthersRunBy::ResetAndRun, "step", "run"},
        {__LINE__, 4, 4, Others::Lines, OthersRunBy::GroupRun, "step all", "run all"},
    };
    // Rounds meet the race between the step and the others' runs and
    // calls (DBS_E2E_CALL_ROUNDS for more).
    for (int round = 0; round < call_rounds(2); ++round) {
        for (const StepCase& c : cases) {
            for (const FreezeForm& form : kFreezeForms) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(c.line);
                SCOPED_TRACE(round);
                a_waiting_program_stepped_while_the_others_run(c, form.switches);
            }
        }
    }
}

}  // namespace
