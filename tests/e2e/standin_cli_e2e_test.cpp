// The stand-ins' command lines as a person meets them: modeld-sim refuses
// a core it does not know, naming those it knows, and its help names the
// daemon commands that the fault options take, which take names too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace {

constexpr int32_t kEndMs = 10000;

TEST(ModeldSimCommandLine, RefusesWhatItCannotDoAndSaysWhatItKnows) {
    struct Case {
        int line;
        std::vector<std::string> args;
        int32_t exitCode;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {__LINE__, {"--cores", "ARM_Cortex-R5,NOPE"}, 2,
         {"unknown core \"NOPE\"; known cores: ARM_Cortex-R5, ARM_Cortex-A53, ARM_Cortex-A57"}},
        {__LINE__, {"--help"}, 0, {"16 mem_read", "32 singlestep", "34 run", "36 halt", "64 status", "96 cpu_list",
                                   "--independent"}},
        {__LINE__, {"--fault-status", "nosuch:3"}, 2, {"bad option --fault-status nosuch:3"}},
        {__LINE__, {"--fault-status", "99:3"}, 2, {"bad option --fault-status 99:3"}},
        {__LINE__, {"--fault-times", "1"}, 2, {"bad option --fault-times 1"}},  // no fault to count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        E2eProcess daemon;
        ASSERT_TRUE(daemon.start(e2e_program("tools/modeld/modeld-sim"), c.args));
        EXPECT_EQ(daemon.wait(kEndMs), c.exitCode) << daemon.output();
        for (const std::string& text : c.said) EXPECT_NE(daemon.output().find(text), std::string::npos) << daemon.output();
        EXPECT_EQ(daemon.output().find("listening on"), std::string::npos) << daemon.output();
    }
}

}  // namespace
