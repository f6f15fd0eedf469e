// The script commands on the server core's own services, without a front
// end: output on the standard error stream, no answers to questions, the
// process table as the fallback script pid.
#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"
#include "dbserv/dbcore/server_script_services.h"
#include "support/capture_stderr.h"

namespace {

class ServerServices : public ::testing::Test {
protected:
    // The state is process-wide, so an earlier test may have left something behind. It is reset
    // before this test's services are registered.
    void SetUp() override {
        reset();
        SetScriptServices(&services_);
    }
    // Resets while the services are still registered, then takes the pointer away before the
    // fixture, and services_ with it, is destroyed.
    void TearDown() override {
        reset();
        SetScriptServices(nullptr);
    }
    // Every process-wide state the lines touch, back to its start.
    static void reset() {
        ResetScriptGlue();
        FreeCheckedRangeList();
        ClearProcessTable();
        dbserv_messages_reset();
        ResetCommandLine();
        ResetServerSettings();
    }
    // The line's code and what it wrote to the standard error stream.
    std::string run(const char* line, int32_t expected_rc) {
        // Captures only while this one line runs, so each result holds the output of a single
        // command. The return code is checked here, and a mismatch prints the line.
        CaptureStderr capture;
        EXPECT_EQ(ExecuteScriptLine(line, nullptr), expected_rc) << line;
        return capture.text();
    }
    ServerScriptServices services_;
};

TEST_F(ServerServices, CommandOutputGoesToStandardErrorUnlessSuppressed) {
    EXPECT_EQ(run("echo", 0), "Echo off\n");
    // Suppression silences the report of echo but not the text of print. The setter returns the
    // previous value, hence the 1 when it is switched back below.
    services_.set_output_suppressed(1);
    EXPECT_EQ(run("echo", 0), "");
    EXPECT_EQ(run("print still shown", 0), "still shown\n");
    EXPECT_TRUE(dbserv_output_suppressed());
    EXPECT_EQ(services_.set_output_suppressed(0), 1);
}

TEST_F(ServerServices, QuestionsToAMissingFrontEndFail) {
    SetScriptPid(1);
    EXPECT_EQ(run("addressof main", DBS_ERR_GENERAL), "Symbol lookup failed!\nError: General Error\n");
    RegisterCheckedRangeCommands();
    EXPECT_EQ(run("setrange 0x1000 4", DBS_ERR_GENERAL), "Unable to parse address.\nError: General Error\n");
    // The address could not be resolved, so the failed command must leave no range behind.
    EXPECT_EQ(HaveCheckedRanges(), 0);
}

TEST_F(ServerServices, TheProcessTableGivesTheScriptPid) {
    EXPECT_EQ(run("pid", 0), "Warning: The active pid must be set\nwith the pid command.\nCurrent PID: 0\n");
    // No pid command is run: the single entry in the process table is enough to replace pid 0 and
    // to end the warning.
    dbprocess* process = NewProcess(1);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(run("pid", 0), "Current PID: " + std::to_string(process->pid) + "\n");
    EXPECT_TRUE(services_.process_exists(process->pid));
    EXPECT_FALSE(services_.process_exists(process->pid + 1000));
}

TEST_F(ServerServices, CommandsChangeTheServersSwitchesAndSettings) {
    RegisterSwitch("SyncResume", SW_SYNC_RESUME, 1);
    EXPECT_EQ(run("switch SyncResume", 0), "Switch SyncResume is on.\n");
    // Names the same switch by its number instead of the registered name; the check of
    // SW_SYNC_RESUME below proves that both reach it.
    EXPECT_EQ(run("switch 70 off", 0), "");
    EXPECT_FALSE(DebugSwitchOn(SW_SYNC_RESUME));
    EXPECT_EQ(run("debug 16", 0), "dblevel is now 16.\n");
    EXPECT_EQ(GetDebugLevel(), 16u);
    EXPECT_EQ(run("noload all", 0), "Download Options: (none)\n");
    EXPECT_EQ(GetDownloadFlags() & 0xe0u, 0u);
    EXPECT_EQ(run("setup boot.txt", 0), "");
    EXPECT_STREQ(GetSetupScript(), "boot.txt");
}

TEST_F(ServerServices, ExecuteCommandRunsLinesThroughTheGlue) {
    class Server : public dbserv {
    public:
        dbcpu* create_cpu(const char*) override { return nullptr; }
        dberr connect_target() override { return dberr_none; }
    } server;
    CaptureStderr capture;
    EXPECT_EQ(server.execute_command("pid 6"), dberr_none);
    EXPECT_EQ(GetScriptPid(), 6u);
    // The caller sees only dberr_failure; the details go to standard error. The captured text
    // holds nothing from "pid 6", so the successful command was silent.
    EXPECT_EQ(server.execute_command("pid none"), dberr_failure);
    EXPECT_EQ(capture.text(), "Illegal use of pid command!\nError: General Error\n");
}

TEST_F(ServerServices, StatusPollsTheServer) {
    class Server : public dbserv {
    public:
        dbcpu* create_cpu(const char*) override { return nullptr; }
        dberr connect_target() override { return dberr_none; }
        // True for the first two calls and false from the third, so the three results below show
        // that each poll_server call polls once and passes the answer on.
        bool poll() override { return ++polls < 3; }
        int polls = 0;
    } server;
    EXPECT_FALSE(services_.poll_server());  // no server yet
    g_dbserv = &server;
    EXPECT_TRUE(services_.poll_server());
    EXPECT_TRUE(services_.poll_server());
    EXPECT_FALSE(services_.poll_server());
    // The server is a local object, so the global has to be cleared before the test returns.
    g_dbserv = nullptr;
}

}  // namespace
