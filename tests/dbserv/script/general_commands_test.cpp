/*
 * Checks the general-purpose script commands: address mask, debug level, switches, pid, echo,
 * environment, random numbers, load options and a few small ones. Most tests are tables of script
 * lines that check() runs from top to bottom on one interpreter, so a row often depends on what
 * earlier rows set. Afterwards the tests look at the fake services or the global getters to see
 * that the state changed and not just the printed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbserv/download/download.h"
#include "fake_services.h"
#include "shared/genout.h"
#include "support/env_var.h"

namespace {

// One script line with its expected return code and complete output. The line field holds __LINE__
// of the row, so a failure inside the shared loop can be traced to its row.
struct LineCase {
    int line;
    const char* text;
    int32_t rc;
    const char* output;
};

class GeneralCommandsTable : public ScriptGlueTest {
protected:
    // Taking the array by reference lets the compiler deduce N, so a table needs no count or end
    // marker. Rows share state and must keep their order.
    template <size_t N>
    void check(const LineCase (&cases)[N]) {
        for (const LineCase& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(run(c.text, c.rc), c.output) << c.text;
        }
    }
};

TEST_F(GeneralCommandsTable, AmaskReadsMaskThenValue) {
    // Numbers follow C prefixes: 017 is octal and prints as f, 12 is decimal and prints as c. Text
    // that is no number, such as zz, reads as 0 and is not an error.
    const LineCase cases[] = {
        {__LINE__, "amask", 0, "Download address mask = ffffffffffffffff, value = 0\n"},
        {__LINE__, "amask 0xffff 0x10000", 0, "Download address mask = ffff, value = 10000\n"},
        {__LINE__, "amask 017 12", 0, "Download address mask = f, value = c\n"},
        // The mask read before the failure stays set.
        {__LINE__, "amask 0xff", 1, "Invalid use of amask command!\nError: General Error\n"},
        {__LINE__, "amask", 0, "Download address mask = ff, value = c\n"},
        {__LINE__, "amask zz 5", 0, "Download address mask = 0, value = 5\n"},
    };
    check(cases);
    // Both start at 1, a value neither should end with, so a getter that wrote nothing would be
    // noticed.
    uint64_t mask = 1;
    uint64_t value = 1;
    GetDownloadAddressMask(&mask, &value);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(value, 5u);
}

TEST_F(GeneralCommandsTable, DebugLevel) {
    const LineCase cases[] = {
        {__LINE__, "debug", 0, "dblevel is 0.\n"},
        {__LINE__, "debug 18", 0, "dblevel is now 18.\n"},
        {__LINE__, "debug x", 0, "dblevel is now 0.\n"},
        {__LINE__, "debug 4 5", 1, "Extra text '5' after command\nError: General Error\n"},
    };
    check(cases);
    EXPECT_EQ(result_of("debug 0x40"), 0);  // decimal only
    EXPECT_EQ(result_of("debug 64"), 64);
    EXPECT_EQ(fake_.debug_level(), 64u);
}

TEST_F(GeneralCommandsTable, Switches) {
    // The name stands for number 70, so the row that asks for switch 70 sees what the row before
    // it turned off by name.
    fake_.switch_names["SyncResume"] = 70;
    fake_.switches[70] = true;
    const LineCase cases[] = {
        {__LINE__, "switch", 1, "Illegal use of switch command!\nError: General Error\n"},
        {__LINE__, "switch nosuch", 1, "Unrecognized switch!\nError: General Error\n"},
        {__LINE__, "switch SyncResume", 0, "Switch SyncResume is on.\n"},
        {__LINE__, "switch SyncResume OFF", 0, ""},
        {__LINE__, "switch 70", 0, "Switch 70 is off.\n"},
        {__LINE__, "switch 12 On", 0, ""},
        {__LINE__, "switch 12 maybe", 1,
         "2nd argument to switch command must be \"on\" or \"off\"!\nError: General Error\n"},
        {__LINE__, "switch 12 on off", 1,
         "2nd argument to switch command must be \"on\" or \"off\"!\nError: General Error\n"},
    };
    check(cases);
    EXPECT_FALSE(fake_.switches[70]);
    EXPECT_TRUE(fake_.switches[12]);
}

TEST_F(GeneralCommandsTable, PidAndEcho) {
    // No pid has been set yet, so the first process the services report is shown.
    fake_.first_pid = 3;
    EXPECT_EQ(run("pid"), "Current PID: 3\n");
    // The prefix picks the base here too: 0x10 is 16 and 010 is octal 8.
    EXPECT_EQ(result_of("pid 0x10"), 16);
    EXPECT_EQ(GetScriptPid(), 16u);
    EXPECT_EQ(result_of("pid 010"), 8);
    EXPECT_EQ(result_of("pid"), 8);
    // Only the start of the word counts: online switches echo on and offset switches it off, while
    // o alone fits neither and fails.
    const LineCase cases[] = {
        {__LINE__, "pid abc", 1, "Illegal use of pid command!\nError: General Error\n"},
        {__LINE__, "echo", 0, "Echo off\n"},
        {__LINE__, "echo online", 0, ""},
        {__LINE__, "echo", 0, "Echo on\n"},
        {__LINE__, "echo offset", 0, ""},
        {__LINE__, "echo o", 1, "Invalid use of echo command!\nError: General Error\n"},
    };
    check(cases);
    // The rejected pid abc left the earlier pid in place.
    EXPECT_EQ(GetScriptPid(), 8u);
    EXPECT_EQ(result_of("echo"), 0);
}

TEST_F(GeneralCommandsTable, GetenvStoresAHeldString) {
    EnvVar set("DBSCRIPT_GLUE_TEST_VAR", "some value");
    EnvVar empty("DBSCRIPT_GLUE_TEST_EMPTY", "");
    // A variable set to empty text is reported like an unset one. The local name is folded, so
    // Target is read back as $target, and the extra word is ignored.
    const LineCase cases[] = {
        {__LINE__, "getenv DBSCRIPT_GLUE_TEST_VAR", 1, "usage: getenv <env_var> <local_var>\nError: General Error\n"},
        {__LINE__, "getenv DBSCRIPT_GLUE_TEST_EMPTY v", 1, "Environment variable not found!\nError: General Error\n"},
        {__LINE__, "getenv DBSCRIPT_GLUE_TEST_UNSET v", 1, "Environment variable not found!\nError: General Error\n"},
        {__LINE__, "getenv DBSCRIPT_GLUE_TEST_VAR Target extra", 0, ""},
        {__LINE__, "print $target", 0, "some value\n"},
    };
    check(cases);
}

TEST_F(GeneralCommandsTable, RandomStaysInRange) {
    // The upper bound itself is allowed, so random 10 may give 10. Repeated draws make a value out
    // of range likely to show up.
    for (int i = 0; i < 200; ++i) {
        int32_t r = result_of("random 10");
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 10);
        int32_t plain = result_of("random");
        ASSERT_GE(plain, 0);
        ASSERT_LE(plain, 32767);
    }
    EXPECT_EQ(result_of("random 0"), 0);
    EXPECT_EQ(run("random 5"), "");
}

TEST_F(GeneralCommandsTable, LoadAndNoloadChangeTheDownloadFlags) {
    // The words load and noload also switch direction in mid-line. From (none), the long row sets
    // text, clears it again, sets data and then reports junk, which leaves data.
    const LineCase cases[] = {
        {__LINE__, "load", 0, "Download Options: text data\n"},
        {__LINE__, "load bss", 0, "Download Options: text data bss\n"},
        {__LINE__, "noload text data", 0, "Download Options: bss\n"},
        {__LINE__, "noload all", 0, "Download Options: (none)\n"},
        {__LINE__, "load text noload text load data junk", 0,
         "Bad load option 'junk'.\nDownload Options: data\n"},
        {__LINE__, "noload nothing", 0, "Bad noload option 'nothing'.\nDownload Options: data\n"},
        {__LINE__, "load all", 0, "Download Options: text data bss\n"},
    };
    check(cases);
    EXPECT_EQ(fake_.download_flags(), 0xe0u);
    // Bits outside the sections are kept.
    fake_.set_download_flags(0x8000);
    // The flags are not zero here, so the list is just empty; (none) appeared above when no bit at
    // all was set.
    EXPECT_EQ(run("noload all"), "Download Options:\n");
    EXPECT_EQ(fake_.download_flags(), 0x8000u);
}

TEST_F(GeneralCommandsTable, SleepSetupPlaydeadServername) {
    // The setup row takes the whole rest of the line as one file name, blank included. The
    // playdead row fails, yet the call still reaches the services once, as checked below.
    const LineCase cases[] = {
        {__LINE__, "sleep", 0, ""},
        {__LINE__, "sleep -ms 2", 0, ""},
        {__LINE__, "sleep -ms", 0, ""},
        {__LINE__, "sleep 0", 0, ""},
        {__LINE__, "sleep 0 1", 1, "Extra text '1' after command\nError: General Error\n"},
        {__LINE__, "sleep -ms 1 two three", 1, "Extra text 'two three' after command\nError: General Error\n"},
        {__LINE__, "setup my setup.txt", 0, ""},
        {__LINE__, "playdead", 1, "Error: General Error\n"},
        {__LINE__, "servername x", 1, "Extra text 'x' after command\nError: General Error\n"},
    };
    check(cases);
    EXPECT_STREQ(fake_.setup_script(), "my setup.txt");
    EXPECT_EQ(fake_.play_dead_calls, 1);
    dbs_value result{};
    // The program name is global to the process. It is copied first and put back before the ASSERT
    // below, which could leave the test early.
    std::string previous = gen_progname() ? gen_progname() : "";
    gen_set_progname("dbserver_test_name");
    EXPECT_EQ(line("servername", &result), 0);
    gen_set_progname(previous.c_str());
    ASSERT_EQ(result.kind, DBS_KIND_STRING);
    EXPECT_STREQ(dbs_value_str(&result), "dbserver_test_name");
    dbs_value_free(&result);
    // Without a name, setup clears the stored script, and the getter answers null again.
    EXPECT_EQ(run("setup"), "");
    EXPECT_EQ(fake_.setup_script(), nullptr);
}

}  // namespace
