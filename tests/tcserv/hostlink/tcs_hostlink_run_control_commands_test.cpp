// The run-control script commands as the front end types them (DirectCommand)
// on the whole server in front of modeld-sim: the model-daemon back end
// refuses individual run control, and the front end's console shows why.
#include <gtest/gtest.h>

#include <string>

#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/run_control_commands.h"
#include "dbserv/script/script_glue.h"
#include "server_link_fixture.h"

namespace {

class RunControlCommandsOverTheLink : public ServerLinkFixture {
public:
    void SetUp() override {
        ResetScriptGlue();
        register_run_control_commands();
        ASSERT_TRUE(startServer());
    }
    void TearDown() override {
        stopServer();
        IRC_Reset();
        ResetScriptGlue();
    }
    // The line's result word and the command output that reached the
    // console while it ran.
    uint64_t type(const std::string& line, std::string* console) {
        const size_t before = fe.serverMessages().size();
        const SigValue reply =
            call("DirectCommand", fe_fields({sig_int("pid", 1), fe_no_id(), sig_text("command", line)}));
        console->clear();
        const auto seen = fe.serverMessages();
        for (size_t i = before; i < seen.size(); ++i) {
            if (seen[i].name == "CommandResponse") *console += seen[i].fields.textAt("str");
        }
        return reply.numberAt("result");
    }
};

TEST_F(RunControlCommandsOverTheLink, TheModelDaemonBackEndRefusesIndividualRunControl) {
    std::string console;
    EXPECT_EQ(type("individual_run_control on", &console), 0u);
    EXPECT_EQ(console.rfind("Individual run control is not supported by the debug server.\n", 0), 0u) << console;
    EXPECT_EQ(type("individual_run_control", &console), 1u);
    EXPECT_EQ(console, "individual-run-control is: off\n");
    EXPECT_EQ(type("sync_run_control_supported", &console), 1u);
    EXPECT_EQ(console, "0\n");
}

}  // namespace
