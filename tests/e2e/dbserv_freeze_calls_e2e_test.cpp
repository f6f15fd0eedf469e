// Freeze mode through the real dbserv program, around console calls that
// do not end the usual way: the program is terminated or left while its
// call waits for the front end, a completion comes late or twice. The
// next program on the core starts clean, and no completion serves a call
// the front end was not told of.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

// Sessions per case; more with DBS_E2E_CALL_ROUNDS, to meet the races
// between the front end's requests and the server's poll.
int call_rounds() {
    const char* text = std::getenv("DBS_E2E_CALL_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 2;
}

// The lines the console program printed on a stretch of fe-sim's output:
// "core 1 line 2" gives 2.
std::vector<uint64_t> printed_lines(const std::string& text, uint32_t tag) {
    std::vector<uint64_t> lines;
    const std::regex line("(?:^|\n)core " + std::to_string(tag) + " line (\\d+)\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        lines.push_back(std::stoull((*it)[1]));
    }
    return lines;
}

std::vector<uint64_t> one_to(uint64_t n) {
    std::vector<uint64_t> all;
    for (uint64_t i = 1; i <= n; ++i) all.push_back(i);
    return all;
}

// Loads the console program on pid 1 (count lines, tag 1) and the endless
// work loop on pid 2.
void load_pair(Script& script, uint64_t count) {
    script.add("connect");
    script.add("pid 1");
    script.add("load " + e2e_target_file("lines_r5.elf"));
    script.add("reg r0=" + std::to_string(count));
    script.add("reg r1=1");
    script.add("pid 2");
    script.add("load " + e2e_target_file("work_a53.elf"));
    script.add("reg r0=0");
    script.add("pid 1");
}

// The program on pid 1 is terminated or left (detach, the core stays) while
// it waits in its first console call, which the front end has been told of
// and not served. A new program loaded on the core is ready at its entry
// (ExecDone, answered and pushed), and the next group resume runs it from
// there through every one of its calls to its end, which is pushed.
void a_call_cut_short(const std::string& end, const std::vector<std::string>& switches) {
    constexpr uint64_t kLines = 3;
    Script script;
    load_pair(script, 5);
    script.add("calls hold");
    script.add("run all");
    script.add("sleep 200");
    const size_t waiting = script.add("cores");
    const size_t ended = script.add(end);
    script.add("calls drop");
    script.add("sleep 200");
    const size_t after = script.add("cores");
    const size_t loaded = script.add("load " + e2e_target_file("lines_r5.elf"));
    script.add("reg r0=" + std::to_string(kLines));
    script.add("reg r1=1");
    script.add("sleep 150");
    const size_t ready = script.add("status");
    const size_t run = script.add("run all");
    const size_t done = script.add("wait 8000");
    script.add("sleep 150");
    const size_t last = script.add("cores");
    script.add("quit");

    Session session;
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, 2, switches, &out));
    const std::string all = session.all();
    ASSERT_NE(core_line(out[waiting], 1).find("StatSysCall syscall:{0x40001 "), std::string::npos) << all;
    EXPECT_EQ(said(out[ended]), "> " + end + "\n" + end + ": result 1\n") << all;
    const std::string left = core_line(out[after], 1);
    EXPECT_EQ(left.find("SysCall"), std::string::npos) << all;
    EXPECT_EQ(left.find("running"), std::string::npos) << all;
    EXPECT_NE(out[loaded].find("load: result 1"), std::string::npos) << all;
    EXPECT_EQ(said(out[ready]), "> status\nstatus: StatExecDone\n") << all;
    std::string before_run;
    for (size_t i = 0; i < run; ++i) before_run += out[i];
    EXPECT_EQ(pushed_statuses(before_run)[1], "ExecDone") << all;
    std::string from_run;
    for (size_t i = run; i < out.size(); ++i) from_run += out[i];
    EXPECT_EQ(printed_lines(from_run, 1), one_to(kLines)) << all;
    EXPECT_NE(out[done].find("exited with status 41\n"), std::string::npos) << all;
    EXPECT_EQ(core_line(out[last], 1), "exited with status 41") << out[last];
    EXPECT_EQ(pushed_statuses(session.frontEnd.output())[1], "Exited") << all;
}

TEST(FreezeModeCalls, AProgramEndedOrLeftInItsCallLeavesTheNextProgramToStartClean) {
    const struct {
        int line;
        const char* end;
    } ends[] = {
        {__LINE__, "kill"},
        {__LINE__, "detach"},
    };
    for (int round = 0; round < call_rounds(); ++round) {
        SCOPED_TRACE(round);
        for (const auto& e : ends) {
            for (const FreezeForm& form : kFreezeForms) {
                SCOPED_TRACE(form.line);
                SCOPED_TRACE(e.line);
                a_call_cut_short(e.end, form.switches);
            }
        }
    }
}

}  // namespace
