// The server's command-line options: download flags, the server and core
// settings they change, the options with values, and the "steps" command.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/profile/dbp_profile.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/ScopedChdir.h"
#include "support/temp_dir.h"

namespace {

// A server whose answer to the "cpu" option the test chooses.
class CpuOptionServer : public FakeServer {
public:
    // Left at dberr_unimplemented, the option falls through to dbserv's own handler and adds a
    // core. Other answers go back to the parser unchanged, and the base class is not called.
    dberr cpu_answer = dberr_unimplemented;
    dberr handle_cpu_option(char** words, int& index) override {
        // With the words "-cpu A conn" this moves index past "A", so the parser does not meet the
        // name again as a word of its own.
        if (cpu_answer == dberr_none) ++index;  // took the name itself
        return cpu_answer == dberr_unimplemented ? dbserv::handle_cpu_option(words, index) : cpu_answer;
    }
};

class OptionsTest : public ::testing::Test {
protected:
    // Both option tables must be registered before a parse can find a name, and the options change
    // the server through g_dbserv. The members already exist when this body runs, so the address
    // of server is valid here.
    OptionsTest() {
        RegisterServerOptions();
        RegisterFurtherServerOptions();
        g_dbserv = &server;
    }
    // Runs before the members are destroyed, so the global never points at a dead server.
    ~OptionsTest() override { g_dbserv = nullptr; }

    // The parse's error text, "" when it succeeded. The command output it
    // printed goes to output, the pending connection-error text that it
    // left to server_messages.
    std::string parse(std::initializer_list<std::string> words) {
        CommandLine line(words);
        char* error = nullptr;
        // Clears what an earlier parse left pending, so that the text read back below belongs to
        // this parse alone.
        SetServerMessages(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ParseServerArguments(line.argc(), line.argv(), &error);
        // The server prints to stderr, so that stream becomes output. Stdout is captured as well
        // but its text is dropped. Both captures must be ended, because gtest allows just one
        // active capture for a stream and the next parse starts new ones.
        output = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        // The getter can answer null, from which a std::string must not be built.
        server_messages = GetServerMessages() ? GetServerMessages() : "";
        std::string text = error ? error : "";
        // The parser hands the text over to its caller, so it is copied into text first and
        // released here.
        gen_free_hook(error);
        return text;
    }
    // Counts from 0 along the next pointers, in the order the cores were added. Answers null when
    // the list is shorter than that, so callers check core_count before they dereference the
    // result.
    dbcpu* core(int n) {
        dbcpu* c = server.core_list;
        while (c && n-- > 0) c = c->next;
        return c;
    }

    // Declared before server, so it is set up first and torn down last, and the server lives
    // entirely inside it.
    ScopedPorts env;
    CpuOptionServer server;
    std::string output;
    std::string server_messages;
};

// The words are applied from left to right to a default of 0x60, which is text (0x20) plus data
// (0x40); bss is 0x80. So "-NOBSS -nodata -bss" goes 0x60, 0x20, 0xa0. "-loadall" replaces the
// whole value instead of adding to it: after "-no_bootargs -load_physical" the higher bits are
// gone and 0xe0 is left. Upper and lower case are treated alike, and "-playdead" is accepted
// without touching the flags.
TEST_F(OptionsTest, DownloadFlags) {
    struct Case {
        // Holds the source line of the row, which SCOPED_TRACE adds to a failure so that the row
        // can be found.
        int line;
        std::initializer_list<std::string> words;
        uint32_t flags;
    } cases[] = {
        {__LINE__, {}, 0x60},
        {__LINE__, {"-noload", "-text"}, 0x20},
        {__LINE__, {"-loadall"}, 0xe0},
        {__LINE__, {"-no_bootargs", "-load_physical", "-LoadAll"}, 0xe0},
        {__LINE__, {"-NOBSS", "-nodata", "-bss"}, 0xa0},
        {__LINE__, {"-notext", "-data"}, 0x40},
        {__LINE__, {"-load_only_pheaders", "-no_load_check_phdrs"}, 0x80060},
        {__LINE__, {"-load_check_phdrs", "-use_pheader_phys_addrs", "-load_physical"}, 0x70060},
        {__LINE__, {"-load_physical", "-no_load_physical", "-no_use_pheader_phys_addrs"}, 0x60},
        {__LINE__, {"-load_pheader_translate"}, 0x100060},
        {__LINE__, {"-load_pheader_translate", "-no_load_pheader_translate"}, 0x60},
        {__LINE__, {"-no_bootargs"}, 0x8060},
        {__LINE__, {"-no_bootargs", "-bootargs"}, 0x60},
        {__LINE__, {"-playdead"}, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The flags are global and build up from parse to parse, so each row has to start from the
        // defaults.
        ResetServerSettings();
        EXPECT_EQ(parse(c.words), "");
        EXPECT_EQ(GetDownloadFlags(), c.flags);
    }
    ResetServerSettings();
    EXPECT_FALSE(g_server_settings.download_flags_given);
    // "-text" sets a bit that the default already has, so the value stays 0x60. That is why a
    // separate field records that a download flag was given.
    EXPECT_EQ(parse({"-text"}), "");
    EXPECT_TRUE(g_server_settings.download_flags_given);
}

// An option changes the current core if there is one, else the default that new cores copy. "-big"
// and "-bpstep" come before the first core and so reach both cores; "-little" and "-nosyscalls"
// follow ARM_A and change that core alone, which leaves ARM_B with the big-endian default.
TEST_F(OptionsTest, EachCpuOptionAddsACoreAndLaterOptionsApplyToIt) {
    EXPECT_EQ(parse({"-big", "-bpstep", "-cpu", "ARM_A", "-little", "-nosyscalls", "-cpu", "ARM_B", "conn"}), "");
    // Fatal on failure, because the lines below dereference both cores.
    ASSERT_EQ(server.core_count, 2u);
    EXPECT_STREQ(core(0)->display_name, "ARM_A");
    EXPECT_STREQ(core(1)->display_name, "ARM_B");
    EXPECT_EQ(core(1)->process->pid, 2u);
    // Before any core, the defaults for new cores.
    EXPECT_EQ(server.default_byte_order, DB_BIG_ENDIAN);
    EXPECT_EQ(server.default_bpstep, 1u);
    EXPECT_EQ(core(0)->byte_order, DB_LITTLE_ENDIAN);
    EXPECT_EQ(core(0)->syscall_servicing, 0u);
    EXPECT_EQ(core(0)->bpstep, 1u);
    EXPECT_EQ(core(1)->byte_order, DB_BIG_ENDIAN);
    EXPECT_EQ(core(1)->syscall_servicing, 1u);
    // The core added last stays current after the parse has ended. The next parse relies on this:
    // its options land on ARM_B, and default_bpstep keeps its 1.
    EXPECT_EQ(server.current_core, core(1));

    EXPECT_EQ(parse({"-endian", "0", "-NObpstep"}), "");
    EXPECT_EQ(core(1)->byte_order, DB_LITTLE_ENDIAN);
    EXPECT_EQ(core(1)->bpstep, 0u);
    EXPECT_EQ(server.default_bpstep, 1u);
}

// With no core to receive them, the options change the server's defaults, and the later word of a
// contradicting pair wins: "-bpstep -nobpstep" ends at 0 and "-littleendian -bigendian" ends
// big-endian.
TEST_F(OptionsTest, OptionsWithoutTheServerCoreLeaveDefaults) {
    EXPECT_EQ(parse({"-bpstep", "-nobpstep", "-nosyscalls", "-littleendian", "-bigendian"}), "");
    EXPECT_EQ(server.default_bpstep, 0u);
    EXPECT_EQ(server.default_syscall_servicing, 0u);
    EXPECT_EQ(server.default_byte_order, DB_BIG_ENDIAN);
    EXPECT_EQ(server.core_list, nullptr);
}

// The word named in the error shows how far the handler got. It is "-cpu" when no name was taken,
// and the name itself when the name was read but the core was refused. A next word that starts
// with a dash, as in "-cpu -little", does not count as a name. The dberr_none row ends without a
// core because the override took the option without creating one.
TEST_F(OptionsTest, TheCpuOption) {
    struct Case {
        int line;
        dberr server_answer;
        std::initializer_list<std::string> words;
        std::string error;
        uint32_t cores;
        std::string server_messages;
    } cases[] = {
        {__LINE__, dberr_unimplemented, {"-cpu", "A"}, "", 1, ""},
        {__LINE__, dberr_none, {"-cpu", "A", "conn"}, "", 0, ""},
        {__LINE__, dberr_failure, {"-cpu", "A"}, "Error parsing argument: -cpu", 0, ""},
        {__LINE__, dberr_unimplemented, {"-cpu"}, "Error parsing argument: -cpu", 0,
         "cpu command line argument requires a cpu name option\n"},
        {__LINE__, dberr_unimplemented, {"-cpu", "-little"}, "Error parsing argument: -cpu", 0,
         "cpu command line argument requires a cpu name option\n"},
        {__LINE__, dberr_unimplemented, {"-cpu", "refused"}, "Error parsing argument: refused", 0, ""},
    };
    server.refused_names = {"refused"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // One server serves all the rows, so the core of the previous row is removed by hand. No
        // row adds more than one core, so deleting the head of the list is enough, and
        // current_core has to be cleared with it because it may point at the deleted core.
        delete server.core_list;
        server.core_list = nullptr;
        server.current_core = nullptr;
        server.core_count = 0;
        server.cpu_answer = c.server_answer;
        EXPECT_EQ(parse(c.words), c.error);
        EXPECT_EQ(server.core_count, c.cores);
        EXPECT_EQ(server_messages, c.server_messages);
    }
}

// A value may follow as the next word or after an equals sign, as in "-d=16". A missing value is
// reported with the option's name, an unusable one with the value itself: 70000 is above the
// highest port, 65535, and "12ab" has trailing letters. The complaints of "-setup" and "-debug" go
// to the terminal, while those of "-hostname" and "-ipport" are kept as connection-error text.
TEST_F(OptionsTest, OptionsWithValues) {
    struct Case {
        int line;
        std::initializer_list<std::string> words;
        std::string error;
        std::string command_output;
        std::string server_messages;
        // Receives the server for settings stored there; the setup script and the debug level are
        // read through global getters instead.
        std::function<void(const dbserv&)> check;
    } cases[] = {
        {__LINE__, {"-setup", "boot.scr"}, "", "", "", [](const dbserv&) { EXPECT_STREQ(GetSetupScript(), "boot.scr"); }},
        {__LINE__, {"-S=other.scr"}, "", "", "", [](const dbserv&) { EXPECT_STREQ(GetSetupScript(), "other.scr"); }},
        {__LINE__, {"-setup"}, "Error parsing argument: -setup",
         "setup script command line argument requires a file name option\n", "",
         [](const dbserv&) { EXPECT_EQ(GetSetupScript(), nullptr); }},
        {__LINE__, {"-D", "66"}, "", "", "", [](const dbserv&) { EXPECT_EQ(GetDebugLevel(), 66u); }},
        {__LINE__, {"-d=16", "x"}, "", "", "", [](const dbserv&) { EXPECT_EQ(GetDebugLevel(), 16u); }},
        {__LINE__, {"-debug", "-cpu", "A"}, "Error parsing argument: -debug",
         "debug level command line argument requires an integer option\n", "",
         [](const dbserv& s) {
             // "-cpu" is not accepted as the number, and the parse stops at this error. The words
             // after it have no effect, hence no core.
             EXPECT_EQ(GetDebugLevel(), 0u);
             EXPECT_EQ(s.core_count, 0u);
         }},
        {__LINE__, {"-hostname", "probe.local"}, "", "", "",
         [](const dbserv& s) { EXPECT_STREQ(s.host_name, "probe.local"); }},
        {__LINE__, {"-net", "a", "-net", "b"}, "", "", "", [](const dbserv& s) { EXPECT_STREQ(s.host_name, "b"); }},
        {__LINE__, {"-hostname"}, "Error parsing argument: -hostname", "", "-hostname requires a hostname argument\n",
         [](const dbserv& s) { EXPECT_EQ(s.host_name, nullptr); }},
        {__LINE__, {"-ipport", "4712"}, "", "", "",
         [](const dbserv& s) {
             EXPECT_EQ(s.ip_port, 4712u);
             EXPECT_TRUE(s.ip_port_given);
         }},
        {__LINE__, {"-ipport"}, "Error parsing argument: -ipport", "", "-ipport requires a port argument\n",
         [](const dbserv& s) { EXPECT_FALSE(s.ip_port_given); }},
        {__LINE__, {"-ipport", "70000"}, "Error parsing argument: 70000", "", "",
         [](const dbserv& s) { EXPECT_FALSE(s.ip_port_given); }},
        {__LINE__, {"-ipport", "12ab"}, "Error parsing argument: 12ab", "", "",
         [](const dbserv& s) { EXPECT_FALSE(s.ip_port_given); }},
        {__LINE__, {"-endian"}, "Error parsing argument: -endian", "", "",
         [](const dbserv& s) { EXPECT_EQ(s.default_byte_order, DB_BYTE_ORDER_UNKNOWN); }},
        {__LINE__, {"-endian", "1"}, "", "", "",
         [](const dbserv& s) { EXPECT_EQ(s.default_byte_order, DB_BIG_ENDIAN); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ResetServerSettings();
        // The server owns its host name, so the old one is freed before the pointer is cleared.
        // Without this the "-hostname" row that lacks a value would still find "b" from the row
        // before it.
        gen_free_hook(server.host_name);
        server.host_name = nullptr;
        server.ip_port_given = false;
        server.default_byte_order = DB_BYTE_ORDER_UNKNOWN;
        EXPECT_EQ(parse(c.words), c.error);
        // The parse error reaches the server's terminal too, after the
        // option's own words.
        EXPECT_EQ(output, c.command_output + (c.error.empty() ? "" : c.error + "\n"));
        EXPECT_EQ(server_messages, c.server_messages);
        c.check(server);
    }
}

// "-X" turns a numbered setting on, while "-Z" and "-no_X" turn it off. 24944 drives
// strict_register_errors, 22701 atomic_register_writes and 24868 run_mode_syscalls. When both
// forms appear, the later one wins, as "-Z22701 -x22701" shows.
TEST_F(OptionsTest, SettingsChosenByXAndZ) {
    struct Case {
        int line;
        std::initializer_list<std::string> words;
        bool strict, strict_given, atomic, run_mode;
    } cases[] = {
        {__LINE__, {"-X24944"}, true, true, true, true},
        {__LINE__, {"-x24944"}, true, true, true, true},
        {__LINE__, {"-Z24944"}, false, true, true, true},
        {__LINE__, {"-no_X24944"}, false, true, true, true},
        {__LINE__, {"-Z22701"}, false, false, false, true},
        {__LINE__, {"-Z22701", "-x22701"}, false, false, true, true},
        {__LINE__, {"-Z24868"}, false, false, true, false},
        {__LINE__, {"-Z24868", "-X24868"}, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Restores the starting point for each row. Strict starts off, so after "-Z24944" its
        // value has not moved and strict_given alone shows that the option was seen.
        server.strict_register_errors = false;
        server.strict_register_errors_given = false;
        server.atomic_register_writes = true;
        server.run_mode_syscalls = true;
        EXPECT_EQ(parse(c.words), "");
        EXPECT_EQ(server.strict_register_errors, c.strict);
        EXPECT_EQ(server.strict_register_errors_given, c.strict_given);
        EXPECT_EQ(server.atomic_register_writes, c.atomic);
        EXPECT_EQ(server.run_mode_syscalls, c.run_mode);
    }
    EXPECT_EQ(parse({"-ZBetterArgumentParsing"}), "");
    EXPECT_FALSE(dbserv_better_argument_parsing());
    EXPECT_EQ(parse({"-XBetterArgumentParsing"}), "");
    EXPECT_TRUE(dbserv_better_argument_parsing());
}

TEST_F(OptionsTest, OptionsWithoutValues) {
    EXPECT_EQ(parse({"-rom", "-hwbpsc", "-disable_sign_extend_fix", "-attach", "-nozeropic", "-nox86poke",
                     "-nox86loadrst", "-dbp16", "-load_progbits", "-Xwarn_indirect", "-synccores",
                     "-use_host_clock_for_timing", "-KorvaVal"}),
              "");
    // The checks follow the order of the words above. "-synccores" accounts for two of them,
    // sync_cores and the SW_ASYNC_STATUS switch.
    EXPECT_TRUE(SyscallsDisabled());
    EXPECT_EQ(server.hw_syscall_breakpoint, 1u);
    EXPECT_EQ(server.no_sign_extension, 1u);
    EXPECT_EQ(server.attach_mode, 1u);
    EXPECT_EQ(server.zeropic, 0);
    EXPECT_EQ(g_server_settings.x86_poke, 0u);
    EXPECT_EQ(g_server_settings.x86_load_reset, 0u);
    EXPECT_EQ(DBPGet32BitCounts(), 0);
    EXPECT_TRUE(g_server_settings.load_progbits);
    EXPECT_TRUE(server.warn_on_indirect);
    EXPECT_TRUE(server.sync_cores);
    EXPECT_TRUE(DebugSwitchOn(SW_ASYNC_STATUS));
    EXPECT_TRUE(g_server_settings.host_clock_timing);
    EXPECT_TRUE(GetQuietDownloadDefault());

    // The next parse sets the switches back first; synccores sets 67 again.
    EXPECT_EQ(parse({"-zeropic", "-dbp32"}), "");
    EXPECT_FALSE(DebugSwitchOn(SW_ASYNC_STATUS));
    EXPECT_EQ(server.zeropic, 1);
    EXPECT_EQ(DBPGet32BitCounts(), 1);
}

// The constructor has already registered the options once. Getting the same entry back after a
// second registration shows that the lookup still leads to the first one, and "korvaval" shares
// its handler.
TEST_F(OptionsTest, TheQuietPairIsRegisteredOnce) {
    const CommandLineOption* first = FindOption("val");
    RegisterServerOptions();
    EXPECT_EQ(FindOption("val"), first);
    EXPECT_EQ(FindOption("korvaval")->handler, first->handler);
    EXPECT_NE(FindOption("setup"), nullptr);
}

TEST_F(OptionsTest, TheLogOptionOpensTheDebugLog) {
    TempDir dir;
    ScopedChdir here(dir.path().c_str(), false);
    ASSERT_FALSE(here.failed());
    EXPECT_EQ(parse({"-log"}), "");
    EXPECT_NE(server.log_file, nullptr);
    EXPECT_EQ(server.log_categories, DBLOG_ALL);
    // Closed before the second half, so that the null log_file checked at the end is the result of
    // the failed open and not of this log.
    DbLogClose(&server);

    // A log that cannot be opened fails the option.
    here.change(dir.at("sub/db.log").c_str(), true);
    // Steps back up into sub, where db.log is now a directory and therefore cannot be opened as
    // the log file.
    here.change(dir.at("sub").c_str(), false);
    ASSERT_FALSE(here.failed());
    EXPECT_EQ(parse({"-log"}), "Error parsing argument: -log");
    EXPECT_EQ(server.log_file, nullptr);
}

// The rows build on each other: the first reads the initial 15, and the two failing rows still
// find the 8 stored by "steps 010". Numbers follow C notation, so 0x10 is 16 and 010 is 8.
// 99999999999 does not fit in 32 bits and is refused like "ten", with no output and no change.
TEST_F(OptionsTest, TheStepsCommand) {
    struct Case {
        int line;
        std::string command;
        int32_t answer;
        const char* output;
        int32_t steps;
    } cases[] = {
        {__LINE__, "steps", DBS_OK, "Single-steps taken is 15\n", 15},
        {__LINE__, "steps 0x10", DBS_OK, "Single-steps taken is now 16\n", 16},
        {__LINE__, "steps -3", DBS_OK, "Single-steps taken is now -3\n", -3},
        {__LINE__, "steps 010", DBS_OK, "Single-steps taken is now 8\n", 8},
        {__LINE__, "steps ten", DBS_ERR_GENERAL, "", 8},
        {__LINE__, "steps 99999999999", DBS_ERR_GENERAL, "", 8},
    };
    // Not const, because dbs_split_args needs a writable buffer and gets the row's own string.
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbs_arg_list args{};
        ASSERT_EQ(dbs_split_args(c.command.data(), &args), DBS_OK);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(dbserv_cmd_steps(nullptr, nullptr, &args), c.answer);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output);
        dbs_free_args(&args);
        EXPECT_EQ(g_server_settings.reset_steps, c.steps);
    }
}

}  // namespace
