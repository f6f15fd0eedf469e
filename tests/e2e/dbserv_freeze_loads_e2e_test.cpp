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

struct Case {
    int line;
    size_t cores;
    uint32_t loaded;  // the pid that gets the new program
    Former former;
    Others others;
    const char* run;  // what takes the new program in: "run all", or "run" of its own core
};

void a_program_loaded_while_the_others_run(const Case& c, const std::vector<std::string>& switches);

TEST(FreezeModeLoads, AProgramLoadedWhileTheOthersRunStandsAtItsEntryUntilARunTakesItIn) {
    const Case cases[] = {
        {__LINE__, 2, 2, Former::Terminated, Others::Work, "run all"},
        {__LINE__, 2, 1, Former::Ended, Others::Work, "run"},
        {__LINE__, 2, 2, Former::Ended, Others::Lines, "run all"},
        {__LINE__, 2, 1, Former::Terminated, Others::Lines, "run"},
        {__LINE__, 4, 3, Former::Ended, Others::Work, "run all"},
        {__LINE__, 4, 1, Former::Terminated, Others::Lines, "run all"},
        {__LINE__, 4, 4, Former::Terminated, Others::Work, "run"},
        {__LINE__, 4, 2, Former::Ended, Others::Lines, "run"},
    };
    in_each_form(cases, a_program_loaded_while_the_others_run);
}

// The pid whose console-line program makes calls: the loaded core's partner.
uint32_t caller_of(uint32_t loaded) { return loaded % 2 == 1 ? loaded + 1 : loaded - 1; }

// The work loop's end as fe-sim tells it.
std::string work_end(uint32_t pid) { return "exited with status " + std::to_string(pid % 2 == 1 ? 3 : 5); }

void a_program_loaded_while_the_others_run(const Case& c, const std::vector<std::string>& switches) {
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
    size_t formerEnd = 0;
    if (c.former == Former::Ended) {
        formerEnd = script.add("wait 8000");
    } else {
        script.add("sleep 100");
        script.add("halt all");
        formerEnd = script.add("kill");
    }
    script.add("sleep 150");
    // The others run on; the core has no running program.
    script.add("run all");
    script.add("sleep 150");
    const size_t load = script.add("load " + work);
    script.add("reg r0=1");
    const size_t ready = script.add("status");
    const size_t entry = script.add("reg pc");
    // A look at every core finds the other core's waiting call, which is
    // served at once: the server resumes the target by itself each time.
    for (int look = 0; look < 3; ++look) {
        script.add("cores");
        script.add("sleep 100");
    }
    const size_t still = script.add("reg pc");
    const size_t readyStill = script.add("status");
    const size_t listed = script.add("cores");
    const size_t run = script.add(c.run);
    const size_t end = script.add("wait 8000");
    script.add("sleep 150");
    const size_t last = script.add("status");
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, switches, &out));
    const std::string all = session.all();
    const int pid = static_cast<int>(c.loaded);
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
    EXPECT_NE(said(out[run]).find(": result 1\n"), std::string::npos) << all;
    EXPECT_NE(out[end].find(work_end(c.loaded)), std::string::npos) << all;
    EXPECT_EQ(said(out[last]), "> status\n" + work_end(c.loaded) + "\n") << all;
    std::string fromRun;
    for (size_t i = run; i < out.size(); ++i) fromRun += out[i];
    EXPECT_EQ(pushed_exits(fromRun, c.loaded).size(), 1u) << all;
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[c.loaded], "Exited") << all;
    if (caller != 0) {
        // The other core's calls were served meanwhile.
        std::string waiting;
        for (size_t i = entry; i < run; ++i) waiting += out[i];
        EXPECT_NE(waiting.find("core " + std::to_string(caller) + " line "), std::string::npos) << all;
    }
}

}  // namespace
