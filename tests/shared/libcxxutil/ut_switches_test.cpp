/*
 * Takes three event loop switches through their default, the environment, the command line and a
 * change at run time. Switch state is shared by the whole process, so gen_switch_reset comes
 * before each of the first three stages; the run-time change builds on the command-line stage.
 */
#include "shared/libcxxutil/ut_switches.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/gen_switch.h"
#include "support/capture_stderr.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace {

// The event loop's switches are gen switches: on by default, turned off
// by the environment or the command line under the names the switch
// files use.
TEST(UtSwitchesTest, DefaultsEnvironmentAndCommandLine) {
    struct Case {
        int line;
        UTSwitch which;
        const char* name;
    };
    const Case cases[] = {
        {__LINE__, UT_SWITCH_FIX_SOCKET_ACTIVITY_STARVATION, "FixSocketActivityStarvation"},
        {__LINE__, UT_SWITCH_FIX_NOTIFY_SOCKET_ACTIVITY_OBJECT_SIGNAL, "FixNotifySocketActivityObjectSignal"},
        {__LINE__, UT_SWITCH_REPORT_QMKLOG_STATS, "ReportQMKLogStats"},
    };
    TempDir dir;
    const std::string program = dir.at("srv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // For the last row this gives QMK_GSW_ReportQMKLogStats.
        const std::string variable = std::string("QMK_GSW_") + c.name;
        EXPECT_STREQ(ut_switch_name(c.which), c.name);
        {
            // A value inherited from the caller's environment would hide the default.
            EnvVar env(variable.c_str(), nullptr);
            gen_switch_reset(program.c_str());
            EXPECT_TRUE(ut_switch_on(c.which));
        }
        {
            EnvVar env(variable.c_str(), "0");
            gen_switch_reset(program.c_str());
            EXPECT_FALSE(ut_switch_on(c.which));
            EXPECT_EQ(gen_switch_lookup(c.name)->source, GEN_SWITCH_ENVIRONMENT);
        }
        {
            EnvVar env(variable.c_str(), nullptr);
            gen_switch_reset(program.c_str());
            std::string prog = "srv";
            std::string off = std::string("-QMKZ") + c.name;
            // The parser takes writable strings, hence data() on local copies.
            char* argv[] = {prog.data(), off.data(), nullptr};
            int argc = 2;
            gen_switch_process_args(&argc, argv);
            // The recognised switch is taken out of the arguments, so the count drops from 2 to 1
            // and only the program name remains.
            EXPECT_EQ(argc, 1);
            EXPECT_FALSE(ut_switch_on(c.which));
            CaptureStderr capture;  // changing a switch that was read is reported
            ut_switch_set(c.which, true);
            EXPECT_TRUE(ut_switch_on(c.which));
            EXPECT_EQ(gen_switch_lookup(c.name)->source, GEN_SWITCH_RUNTIME);
        }
    }
    // Keeps the last case's settings and program path from reaching later tests.
    gen_switch_reset(nullptr);
}

}  // namespace
