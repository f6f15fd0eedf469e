// The server's own script commands, typed as script lines on a server of
// two fake cores without a front end (command output on the standard error
// stream).
#include "dbserv/dbcore/dbserv_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/server_script_services.h"
#include "fake_neighbours.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace {

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScriptGlue();
        ClearProcessTable();
        dbserv_messages_reset();
        ResetServerSettings();
        SetScriptServices(&services_);
        server_.cpu_names = {"ARM_Cortex-A53", "ARM_Cortex-R5"};
        g_dbserv = &server_;
        uint32_t pid = 0;
        ASSERT_EQ(AddCore(&server_, "ARM_Cortex-A53", &pid), 0);
        ASSERT_EQ(AddCore(&server_, "ARM_Cortex-R5", &pid), 0);
        server_.core_list->byte_order = DB_LITTLE_ENDIAN;
        server_.current_core = server_.core_list;
        SetScriptPid(1);
        RegisterServerCommands();
    }
    void TearDown() override {
        DbLogClose(&server_);
        g_dbserv = nullptr;
        g_keep_core = false;
        ResetScriptGlue();
        dbserv_messages_reset();
        ResetServerSettings();
        SetScriptServices(nullptr);
    }
    // The line's script code and the output it made.
    std::string run(const char* line, int32_t expected_rc) {
        CaptureStderr capture;
        EXPECT_EQ(ExecuteScriptLine(line, nullptr), expected_rc) << line;
        return capture.text();
    }
    dbcpu* second() { return server_.core_list->next; }

    ScopedNeighbours env_;
    FakeServer server_;
    ServerScriptServices services_;
};

TEST_F(ServerCommands, SyscallsSetsTheCoreAndTheProgramWideFlag) {
    const struct {
        int line;
        const char* text;
        const char* output;
        uint32_t servicing;
        bool disabled;
    } cases[] = {
        {__LINE__, "syscalls", "System call servicing enabled.\n", 1, false},
        {__LINE__, "syscalls off", "System call servicing now disabled.\n", 0, true},
        {__LINE__, "syscalls", "System call servicing disabled.\n", 0, true},
        // A wrong word still sets the program-wide flag from the core's.
        {__LINE__, "syscalls ON", "Usage: syscalls [on|off]\n", 0, true},
        {__LINE__, "syscalls on", "System call servicing now enabled.\n", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, DBS_OK), c.output);
        EXPECT_EQ(server_.current_core->syscall_servicing, c.servicing);
        EXPECT_EQ(SyscallsDisabled(), c.disabled);
    }
}

TEST_F(ServerCommands, CorelistAndCore) {
    EXPECT_EQ(run("corelist", DBS_OK),
              "Configured cores (number,type,name):\ncore 0: ARM_Cortex-A53 (ARM_Cortex-A53)\n"
              "core 1: ARM_Cortex-R5 (ARM_Cortex-R5)\n");
    EXPECT_EQ(run("core", DBS_OK), "Current active core = id 0x00000001: ARM_Cortex-A53 (little-endian)\n");
    EXPECT_EQ(run("core LIST", DBS_OK),
              "Core id 0x00000001: ARM_Cortex-A53 (little-endian)\n"
              "Core id 0x00000002: ARM_Cortex-R5 (big-endian)\n");
    EXPECT_EQ(run("core 7", DBS_ERR_GENERAL), "Core id 0x00000007 not found.\nError: General Error\n");
    // A command after the id runs for that core; the current core stays.
    EXPECT_EQ(run("core 2 pid", DBS_OK), "Current PID: 2\n");
    EXPECT_EQ(server_.current_core, server_.core_list);
    EXPECT_EQ(run("core 2", DBS_OK), "New active core id 0x00000002: ARM_Cortex-R5 (big-endian)\n");
    EXPECT_EQ(server_.current_core, second());
    EXPECT_EQ(GetScriptPid(), 2u);
    EXPECT_TRUE(g_keep_core);
}

TEST_F(ServerCommands, CommandsOnACoreFailSilentlyWithoutOne) {
    server_.current_core = nullptr;
    for (const char* line : {"core", "syscalls on", "download_alignment"}) {
        EXPECT_EQ(run(line, DBS_ERR_GENERAL), "Error: General Error\n") << line;
    }
}

TEST_F(ServerCommands, DownloadAlignmentWithoutAFrontEnd) {
    EXPECT_EQ(run("download_alignment", DBS_OK), "The download alignment is 1.\n");
    // The front end evaluates the value; without one nothing changes.
    EXPECT_EQ(run("download_alignment 16", DBS_ERR_GENERAL),
              "Error parsing download alignment argument.\nError: General Error\n");
    EXPECT_EQ(server_.current_core->process->download_alignment, 1u);
}

TEST_F(ServerCommands, QuietSuppressesOutputAroundACommand) {
    EXPECT_EQ(run("quiet -- corelist", DBS_OK), "");
    EXPECT_FALSE(dbserv_output_suppressed());
    dbs_value result{};
    EXPECT_EQ(ExecuteScriptLine("quiet --   pid", &result), DBS_OK);
    EXPECT_EQ(dbs_value_int(&result), 1);
    dbs_value_free(&result);
    EXPECT_EQ(run("quiet ON", DBS_OK), "");
    EXPECT_TRUE(dbserv_output_suppressed());
    EXPECT_EQ(run("quiet maybe", DBS_ERR_GENERAL), "quiet usage: quiet [on|off|-- command]\nError: General Error\n");
    EXPECT_FALSE(dbserv_output_suppressed());
}

TEST_F(ServerCommands, ZeropicReportsAndSetsTheServersFlag) {
    const struct {
        int line;
        const char* text;
        const char* output;
        int32_t zeropic;
    } cases[] = {
        {__LINE__, "zeropic", "PIC is not allowed to be 0.\n", -1},
        {__LINE__, "zeropic on", "PIC is now allowed to be 0.\n", 1},
        {__LINE__, "zeropic", "PIC is allowed to be 0.\n", 1},
        {__LINE__, "zeropic ON", "Usage: zeropic [on|off]\n", 1},
        {__LINE__, "zeropic off now", "Usage: zeropic [on|off]\n", 1},
        {__LINE__, "zeropic off", "PIC is now not allowed to be 0.\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, DBS_OK), c.output);
        EXPECT_EQ(server_.zeropic, c.zeropic);
    }
}

TEST_F(ServerCommands, LogOpensAndClosesTheDebugLog) {
    TempDir dir;
    std::string path = dir.path() + "/my.log";
    EXPECT_EQ(run("log", DBS_OK), "Logging is off.\n");
    EXPECT_EQ(run(("log on " + path).c_str(), DBS_OK), "Logging is now on.\n");
    EXPECT_NE(server_.log_file, nullptr);
    EXPECT_EQ(run("log on", DBS_OK), "Logging is already on.\n");
    EXPECT_EQ(run("log OFF", DBS_OK), "Logging is now off.\n");
    EXPECT_EQ(run("log off", DBS_OK), "Logging is already off.\n");
    EXPECT_EQ(run("log sideways", DBS_ERR_GENERAL), "Usage: log [on|off] [<filename>]\nError: General Error\n");
    std::string bad = dir.path() + "/missing/dir/db.log";
    std::string out = run(("log on " + bad).c_str(), DBS_ERR_GENERAL);
    EXPECT_EQ(out.rfind("Unable to open " + bad + " for logging: ", 0), 0u) << out;
}

}  // namespace
