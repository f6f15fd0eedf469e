// A step of one core of a target whose cores run apart (the model daemon's
// independent cores, no freeze mode), through the real dbserv program:
// the core steps one instruction and the other cores run on, untouched;
// only in freeze mode does a stop of one core stop the others.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

struct Case {
    int line;
    size_t cores;
    uint32_t stepped;
};

void a_step_leaves_the_others_running(const Case& c) {
    const char* const programs[] = {"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};
    const uint32_t watched = c.stepped == 1 ? 2 : 1;
    Script script;
    script.add("connect");
    for (uint32_t pid = 1; pid <= c.cores; ++pid) script.load(pid, e2e_target_file(programs[pid - 1]), {0});
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        if (pid == c.stepped) continue;
        script.add("pid " + std::to_string(pid));
        script.add("run");
    }
    script.add("pid " + std::to_string(c.stepped));
    const size_t first = script.add("step");
    const size_t second = script.add("step");
    script.add("pid " + std::to_string(watched));
    const WorkLook work = look_at_work(script);
    const size_t listed = script.add("cores");
    script.add("quit");

    Session session;
    session.asyncStatus = false;
    session.daemonOptions = {"--independent"};
    std::vector<std::string> out;
    ASSERT_NO_FATAL_FAILURE(run_pairs(session, script, c.cores, {}, &out));
    const std::string all = session.all();
    EXPECT_NE(out[first].find("stepped to "), std::string::npos) << all;
    EXPECT_NE(out[second].find("stepped to "), std::string::npos) << all;
    ASSERT_NO_FATAL_FAILURE(expect_work_grew(out, work, all));
    for (uint32_t pid = 1; pid <= c.cores; ++pid) {
        SCOPED_TRACE(pid);
        const std::string line = core_line(out[listed], static_cast<int>(pid));
        EXPECT_EQ(line.rfind(pid == c.stepped ? "stepped to " : "running", 0), 0u) << out[listed];
    }
}

TEST(CoreSteps, AStepOfOneIndependentCoreLeavesTheOthersRunning) {
    const Case cases[] = {
        {__LINE__, 2, 1},
        {__LINE__, 2, 2},
        {__LINE__, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        a_step_leaves_the_others_running(c);
    }
}

}  // namespace
