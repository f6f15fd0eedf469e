// The server's own script commands, typed as script lines on a server of
// two fake cores without a front end (command output on the standard error
// stream).
#include "dbserv/dbcore/dbserv_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbreg.h"

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/server_script_services.h"
#include "fake_ports.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"

namespace {

// The front end's answers: expressions are plain numbers (any base), and
// register-change notices are counted by pid.
class EvaluatingServices : public ServerScriptServices {
public:
    // Answers 1 on success and 0 on failure, the reverse of a dberr, and writes *value only on
    // success.
    uint32_t host_get_exp_val(const char* expression, uint32_t* value) override {
        char* end = nullptr;
        // Base 0 lets the prefix choose the base: 0x1fff is hexadecimal, 010 is octal and so 8,
        // and 16 is plain decimal.
        unsigned long number = std::strtoul(expression, &end, 0);
        // Two ways to fail: with no digits, as in "four", strtoul leaves end at the start of the
        // text; with trailing characters, as in "4k", end stops on the k instead of the
        // terminator.
        if (end == expression || *end) return 0;
        *value = static_cast<uint32_t>(number);
        return 1;
    }
    // Keeps one entry per notice in arrival order, so a test can check both how many notices came
    // and which pid each one named.
    void notify_regs_changed(uint32_t pid) override { regs_changed.push_back(pid); }
    std::vector<uint32_t> regs_changed;
};

// An architecture with nothing beyond the base's answers.
class PlainArch : public dbarch {
public:
    // Reports success without writing through either list pointer, so the caller keeps whatever
    // the pointers held before.
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_failure; }
};

// An architecture that predicts the next pc and masks interrupts.
class SteppingArch : public PlainArch {
public:
    // The flag is a data member of the base and not a virtual call, so it has to be set on
    // construction. Together with next_pc it is all that separates this class from PlainArch,
    // which the bpstep and stepint commands refuse.
    SteppingArch() { can_mask_interrupts = true; }
    // Steps by a fixed four bytes whatever is at pc, so 0x8000 gives 0x8004. The commands under
    // test need an answer here, not a correct one for real code.
    dberr next_pc(uint64_t pc, uint64_t* next) override {
        *next = pc + 4;
        return dberr_none;
    }
};

// Builds a fresh server for each test, with the A53 as pid 1 (current) and the R5 as pid 2. Much
// of what the commands touch is global, so SetUp and TearDown both reset it; run() then types one
// line and hands back its output.
class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The glue, process table, message state and settings outlive a test, so they are cleared
        // before the server is filled. The tests count on the two new cores getting pids 1 and 2.
        ResetScriptGlue();
        ClearProcessTable();
        dbserv_messages_reset();
        ResetServerSettings();
        // Only a pointer to the member is handed over. TearDown sets it back to null, because
        // services_ dies with the fixture.
        SetScriptServices(&services_);
        server_.cpu_names = {"ARM_Cortex-A53", "ARM_Cortex-R5"};
        // The global borrows the fixture's own server, so it is cleared in TearDown and must not
        // be deleted.
        g_dbserv = &server_;
        uint32_t pid = 0;
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use
        // core_list and its next core without checking them.
        ASSERT_EQ(AddCore(&server_, "ARM_Cortex-A53", &pid), dberr_none);
        ASSERT_EQ(AddCore(&server_, "ARM_Cortex-R5", &pid), dberr_none);
        // Only the first core is made little-endian. The second keeps the order it was created
        // with, which the core command prints as big-endian.
        server_.core_list->byte_order = DB_LITTLE_ENDIAN;
        server_.current_core = server_.core_list;
        // Has to name the same core as current_core: pid 1 is the head of the list.
        SetScriptPid(1);
        RegisterServerCommands();
    }
    void TearDown() override {
        // A test that stops early may leave the log open, so it is closed here while the server
        // that holds log_file still exists.
        DbLogClose(&server_);
        g_dbserv = nullptr;
        // The "core 2" line switches this global on, and it would otherwise stay on for the next
        // test.
        g_keep_core = false;
        ResetScriptGlue();
        dbserv_messages_reset();
        ResetServerSettings();
        SetScriptServices(nullptr);
    }
    // The line's script code and the output it made.
    std::string run(const char* line, int32_t expected_rc) {
        // Has to exist before the line runs. It catches the command's own text and also the
        // "Error: General Error" line that follows a failing command, which is why the failing
        // cases expect both.
        CaptureStderr capture;
        // An EXPECT, because ASSERT macros cannot be used in a function that returns a value. The
        // line is added to the failure text since many tests call this in a loop.
        EXPECT_EQ(ExecuteScriptLine(line, nullptr), expected_rc) << line;
        return capture.text();
    }
    // Valid as long as SetUp adds two cores; this is the R5, pid 2.
    dbcpu* second() { return server_.core_list->next; }

    // Declared first so that it is destroyed last: the fake ports are still in place while server_
    // is torn down.
    ScopedPorts env_;
    FakeServer server_;
    EvaluatingServices services_;
};

// The rows run in order on one core, and each starts from the state the row before it left.
// Reordering them would change the expected output of the plain "syscalls" rows. The words are
// matched exactly, so "ON" gets the usage text.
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
        // Even the usage row returns DBS_OK here, unlike commands such as rst or bpstep, which
        // fail on a wrong word.
        EXPECT_EQ(run(c.text, DBS_OK), c.output);
        EXPECT_EQ(server_.current_core->syscall_servicing, c.servicing);
        EXPECT_EQ(SyscallsDisabled(), c.disabled);
    }
}

// Checks two ways of numbering the same cores: corelist counts from 0, while core takes the pid,
// which counts from 1. The A53 is therefore "core 0" in one listing and id 0x00000001 in the
// other.
TEST_F(ServerCommands, CorelistAndCore) {
    EXPECT_EQ(run("corelist", DBS_OK),
              "Configured cores (number,type,name):\ncore 0: ARM_Cortex-A53 (ARM_Cortex-A53)\n"
              "core 1: ARM_Cortex-R5 (ARM_Cortex-R5)\n");
    EXPECT_EQ(run("core", DBS_OK), "Current active core = id 0x00000001: ARM_Cortex-A53 (little-endian)\n");
    // The word is accepted in capitals, unlike the on and off of syscalls.
    EXPECT_EQ(run("core LIST", DBS_OK),
              "Core id 0x00000001: ARM_Cortex-A53 (little-endian)\n"
              "Core id 0x00000002: ARM_Cortex-R5 (big-endian)\n");
    EXPECT_EQ(run("core 7", DBS_ERR_GENERAL), "Core id 0x00000007 not found.\nError: General Error\n");
    // A command after the id runs for that core; the current core stays.
    EXPECT_EQ(run("core 2 pid", DBS_OK), "Current PID: 2\n");
    EXPECT_EQ(server_.current_core, server_.core_list);
    EXPECT_EQ(run("core 2", DBS_OK), "New active core id 0x00000002: ARM_Cortex-R5 (big-endian)\n");
    EXPECT_EQ(server_.current_core, second());
    // The script pid moves together with the current core, so later script lines address the R5 as
    // well.
    EXPECT_EQ(GetScriptPid(), 2u);
    EXPECT_TRUE(g_keep_core);
}

// The commands print nothing of their own without a current core. The one line expected here is
// the script layer's report of the failing code.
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
    // A value that cannot be evaluated leaves the default of 1 in place and does not store a
    // partial result.
    EXPECT_EQ(server_.current_core->process->download_alignment, 1u);
}

TEST_F(ServerCommands, QuietSuppressesOutputAroundACommand) {
    // The "--" form suppresses output for one command only, so the flag has to be off again right
    // after it.
    EXPECT_EQ(run("quiet -- corelist", DBS_OK), "");
    EXPECT_FALSE(dbserv_output_suppressed());
    dbs_value result{};
    // The command's return value passes through quiet although its text does not: pid gives 1, the
    // current core. The extra blanks before the command are skipped.
    EXPECT_EQ(ExecuteScriptLine("quiet --   pid", &result), DBS_OK);
    EXPECT_EQ(dbs_value_int(&result), 1);
    dbs_value_free(&result);
    EXPECT_EQ(run("quiet ON", DBS_OK), "");
    EXPECT_TRUE(dbserv_output_suppressed());
    // Output is still suppressed by the line before, yet the usage text appears. The wrong word
    // also ends with suppression switched off.
    EXPECT_EQ(run("quiet maybe", DBS_ERR_GENERAL), "quiet usage: quiet [on|off|-- command]\nError: General Error\n");
    EXPECT_FALSE(dbserv_output_suppressed());
}

// The flag has three states: it starts at -1, which is reported like 0, and becomes 1 or 0 once it
// is set. A word in capitals or an extra word gets the usage text, returns DBS_OK and leaves the
// flag alone.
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

// Walks one log through closed, open and closed again. Repeating on or off is reported but is no
// error, and OFF is accepted in capitals.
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
    // The directories on this path do not exist, so opening the file has to fail.
    std::string bad = dir.path() + "/missing/dir/db.log";
    std::string out = run(("log on " + bad).c_str(), DBS_ERR_GENERAL);
    // The message goes on with a reason that depends on the system, so only its start is compared.
    // rfind from position 0 can match nowhere but at the start.
    EXPECT_EQ(out.rfind("Unable to open " + bad + " for logging: ", 0), 0u) << out;
}

}  // namespace

namespace {

// A table of script lines, their code and what they print, run in order.
struct CommandCase {
    // Source line of the row, shown by SCOPED_TRACE, so that a mismatch inside a shared loop
    // points at its row and not at the loop.
    int line;
    const char* text;
    int32_t rc;
    const char* output;
};

}  // namespace

// Without a word, rst stops the core, as STOP and -m do. The fake core notes each reset with a 0
// for stop and a 1 for run, which shows what the command asked for.
TEST_F(ServerCommands, RstResetsAndStopsOrRuns) {
    auto* core = static_cast<FakeCpu*>(server_.current_core);
    const CommandCase cases[] = {
        {__LINE__, "rst", DBS_OK, "Target is reset and stopped.\n"},
        {__LINE__, "rst STOP", DBS_OK, "Target is reset and stopped.\n"},
        {__LINE__, "rst -m", DBS_OK, "Target is reset and stopped.\n"},
        {__LINE__, "rst run", DBS_OK, "Target is reset and running.\n"},
        {__LINE__, "rst later", DBS_ERR_GENERAL, "Usage: rst [stop|run]\nError: General Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // One entry for each of the four accepted lines. "rst later" adds none, so its word is checked
    // before the target is touched.
    EXPECT_EQ(core->target_calls, (std::vector<std::string>{"reset 0", "reset 0", "reset 0", "reset 1"}));
    // Only the stopping resets tell the front end that registers changed.
    EXPECT_EQ(services_.regs_changed, (std::vector<uint32_t>{1, 1, 1}));
    core->reset_answer = dberr_failure;
    EXPECT_EQ(run("rst", DBS_ERR_GENERAL), "Failed to reset target.\nError: General Error\n");
    // A failed stopping reset is still reported to the front end: three notices from the rows
    // above and one from this line make four.
    EXPECT_EQ(services_.regs_changed.size(), 4u);
    // The usage reaches the console while output is suppressed.
    EXPECT_EQ(run("quiet -- rst later", DBS_ERR_GENERAL), "Usage: rst [stop|run]\nError: General Error\n");
}

TEST_F(ServerCommands, MemtestWritesAndReadsBackEachByte) {
    FakePorts& env = env_.fake;
    // Each of the three addresses fails in its own way: the write is refused, the read is refused,
    // or the write seems to work but the old 0x00 is read back.
    env.failing_writes.insert(0x2001);
    env.failing_reads.insert(0x2002);
    env.read_only.insert(0x2003);
    // The end address is included, so 0x2000 to 0x2003 tests four bytes. An end below the start,
    // as in the first row, is an empty range: it succeeds without output or any memory call.
    const CommandCase cases[] = {
        {__LINE__, "memtest 0x2000 0x1fff", DBS_OK, ""},
        {__LINE__, "memtest 0x2000", DBS_ERR_GENERAL,
         "Usage: memtest [start address] [end address]\nError: General Error\n"},
        {__LINE__, "memtest start 0x2000", DBS_ERR_GENERAL,
         "Start address expression failed.\nError: General Error\n"},
        {__LINE__, "memtest 0x2000 end", DBS_ERR_GENERAL, "End address expression failed.\nError: General Error\n"},
        // Every failure is reported and the test goes on; it still succeeds.
        {__LINE__, "memtest 0x2000 0x2003", DBS_OK,
         "Unable to write to address 0x00002001\n"
         "Unable to read from address 0x00002002\n"
         "Bad memory detected at 0x00002003 (0x55 was read as 0x00)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // A good byte is written with 0x55 then 0xAA and read back each time;
    // a failed first pass skips the second.
    EXPECT_EQ(env.memory[0x2000], 0xAA);
    // Byte 0x2000 takes two writes and two reads, 0x2001 one refused write, 0x2002 a write and a
    // refused read, and 0x2003 a write and a mismatching read. That makes 4 + 1 + 2 + 2 = 9 calls.
    EXPECT_EQ(env.memory_calls.size(), 4u + 1u + 2u + 2u);
}

TEST_F(ServerCommands, BpstepAndStepintNeedWhatTheArchitectureOffers) {
    dbcpu* core = server_.current_core;
    // The architecture is swapped in place: the old object is freed first, because its only
    // pointer here is about to be overwritten.
    delete core->architecture;
    core->architecture = new PlainArch();
    const CommandCase refused[] = {
        {__LINE__, "bpstep on", DBS_ERR_GENERAL, "bpstep not currently available with this target\nError: General Error\n"},
        {__LINE__, "stepint mask", DBS_ERR_GENERAL,
         "stepint not currently available with this target\nError: General Error\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // A refused command must leave both settings as they were, not just print the refusal.
    EXPECT_EQ(core->bpstep, 0u);
    EXPECT_FALSE(core->stepint);
    delete core->architecture;
    core->architecture = new SteppingArch();
    // The digits of stepint read the opposite way to mask: 0 masks interrupts and 1 lets them
    // through. The words are matched exactly, so "ON" and "off" get the usage text.
    const CommandCase cases[] = {
        {__LINE__, "bpstep", DBS_OK, "Breakpoint stepping is off.\n"},
        {__LINE__, "bpstep on", DBS_OK, "Breakpoint stepping is now on.\n"},
        {__LINE__, "bpstep", DBS_OK, "Breakpoint stepping is on.\n"},
        {__LINE__, "bpstep ON", DBS_ERR_GENERAL, "Usage: bpstep [on|off]\nError: General Error\n"},
        {__LINE__, "bpstep off", DBS_OK, "Breakpoint stepping is now off.\n"},
        {__LINE__, "stepint", DBS_OK, "Interrupts during stepping are not masked.\n"},
        {__LINE__, "stepint mask", DBS_OK, "Interrupts during stepping are now masked.\n"},
        {__LINE__, "stepint 1", DBS_OK, "Interrupts during stepping are now not masked.\n"},
        {__LINE__, "stepint 0", DBS_OK, "Interrupts during stepping are now masked.\n"},
        {__LINE__, "stepint nomask", DBS_OK, "Interrupts during stepping are now not masked.\n"},
        {__LINE__, "stepint off", DBS_ERR_GENERAL, "Usage: stepint [mask|nomask]\nError: General Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // Both end cleared, because the last accepted lines were "bpstep off" and "stepint nomask".
    // The rejected "stepint off" after them changed nothing.
    EXPECT_EQ(core->bpstep, 0u);
    EXPECT_FALSE(core->stepint);
}

TEST_F(ServerCommands, ReggrpCreatesReadsAndDeletesGroups) {
    auto* core = static_cast<FakeCpu*>(server_.current_core);
    // The third argument is the size in bytes and sets the printed width: r0 with 4 shows eight
    // hexadecimal digits, d0 with 8 shows sixteen.
    auto* r0 = new dbreg("r0", 0, 4, 0);
    r0->next = new dbreg("pc", 15, 4, 0);
    r0->next->next = new dbreg("d0", 40, 8, 0);
    core->set_register_lists(r0, nullptr);
    core->set_reg("r0", 0x12);
    core->set_reg("pc", 0x8000);
    core->set_reg("d0", 0x1122334455667788ull, 8);
    // Numbers are handed out from 0. A create with an unknown register makes no group at all, and
    // deleting group 0 does not renumber group 1. Group numbers may be written in other forms: 0x1
    // is group 1 and 00 is group 0. A reading prints two registers to a line, so d0 wraps to the
    // second.
    const CommandCase cases[] = {
        {__LINE__, "reggrp", DBS_OK, "No register groups defined.\n"},
        {__LINE__, "reggrp create r0 pc d0", DBS_OK, "Register group 0 created.\n"},
        {__LINE__, "reggrp CREATE pc", DBS_OK, "Register group 1 created.\n"},
        {__LINE__, "reggrp create r0 nosuch", DBS_ERR_GENERAL,
         "Failed to create register group.\nError: General Error\n"},
        {__LINE__, "reggrp", DBS_OK, "0: r0 pc d0 \n1: pc \n"},
        {__LINE__, "reggrp 0", DBS_OK,
         "          r0 = 0x00000012          pc = 0x00008000\n          d0 = 0x1122334455667788\n"},
        {__LINE__, "reggrp 0x1", DBS_OK, "          pc = 0x00008000\n"},
        {__LINE__, "reggrp 7", DBS_ERR_GENERAL, "Failed to read register group.\nError: General Error\n"},
        {__LINE__, "reggrp first", DBS_ERR_GENERAL, "Invalid group number.\nError: General Error\n"},
        {__LINE__, "reggrp delete", DBS_ERR_GENERAL, "Invalid group number.\nError: General Error\n"},
        {__LINE__, "reggrp delete 00", DBS_OK, "Register group deleted.\n"},
        {__LINE__, "reggrp delete 0", DBS_ERR_GENERAL, "Failed to delete register group.\nError: General Error\n"},
        {__LINE__, "reggrp", DBS_OK, "1: pc \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
}

TEST_F(ServerCommands, BlockfillFillsOrWritesOneBlock) {
    FakePorts& env = env_.fake;
    // Makes both the fill request and the single block write fail at this address, as the two
    // halves of the test need.
    env.failing_writes.insert(0x3000);
    // The second number counts units and not bytes: "-d2 0x1000 4" covers 4 * 2 = 8 bytes. The
    // size option is required, and a count that cannot be evaluated is reported with the end
    // address text.
    const CommandCase cases[] = {
        {__LINE__, "blockfill -d2 0x1000 4 0xab", DBS_OK,
         "Filled from 0x00001000 with 0x00000004 of 2-byte units of 0x000000AB.\n"},
        {__LINE__, "blockfill 0x1000 4 0xab", DBS_ERR_GENERAL,
         "Usage: blockfill [-d[1|2|4]] [start address] [unit count] [value]\nError: General Error\n"},
        {__LINE__, "blockfill -d3 0x1000 4 0xab", DBS_ERR_GENERAL,
         "blockfill: unknown size '-d3'.\nError: General Error\n"},
        {__LINE__, "blockfill -d1 start 4 0xab", DBS_ERR_GENERAL,
         "Start address expression failed.\nError: General Error\n"},
        {__LINE__, "blockfill -d1 0x1000 four 0xab", DBS_ERR_GENERAL,
         "End address expression failed.\nError: General Error\n"},
        {__LINE__, "blockfill -d1 0x1000 4 value", DBS_ERR_GENERAL, "Value expression failed.\nError: General Error\n"},
        {__LINE__, "blockfill -d4 0x3000 1 7", DBS_ERR_GENERAL,
         "unable to fill from 0x00003000 with 0x00000001 of 4-byte units of 0x00000007.\nError: General Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // -d2 filled eight bytes, in the host's order.
    EXPECT_EQ(env.memory.size(), 8u);
    // Each 2-byte unit is AB 00 on a little-endian host. 0x1007 is the high byte of the fourth
    // unit: 0x1000 + 3 * 2 + 1.
    EXPECT_EQ(env.memory[0x1000], 0xab);
    EXPECT_EQ(env.memory[0x1001], 0x00);
    EXPECT_EQ(env.memory[0x1007], 0x00);
    // Debug level 4: one block write instead of the fill request.
    g_server_settings.debug_level |= DEBUG_LEVEL_BLOCKFILL_ONE_WRITE;
    EXPECT_EQ(run("blockfill -d4 0x2000 2 0x11223344", DBS_OK),
              "Block wrote from 0x00002000 with 0x00000002 of 4-byte units of 0x11223344.\n");
    // The second unit starts at 0x2004, one 4-byte unit after the first. Its lowest byte, 0x44,
    // comes first and 0x11 comes last at 0x2007.
    EXPECT_EQ(env.memory[0x2004], 0x44);
    EXPECT_EQ(env.memory[0x2007], 0x11);
    EXPECT_EQ(run("blockfill -d1 0x3000 1 7", DBS_ERR_GENERAL),
              "unable to write a block from 0x00003000 with 0x00000001 of 1-byte units of 0x00000007.\n"
              "Error: General Error\n");
    // The rate line survives a fill quicker than the clock's tick.
    g_server_settings.debug_level = DEBUG_LEVEL_DOWNLOAD_TIMING;
    // The level was assigned and not added to, so the one-write bit is gone and this line times
    // the ordinary fill request.
    std::string timed = run("blockfill -d1 0x4000 4 1", DBS_OK);
    // The rate and the time differ from run to run, so only the fixed parts of the text and the
    // byte count are checked.
    EXPECT_EQ(timed.rfind("Downloaded at ", 0), 0u) << timed;
    EXPECT_NE(timed.find(" kB/sec (4 bytes in "), std::string::npos) << timed;
}

TEST_F(ServerCommands, RomToRamCopyPutsTheSyscallBreakpointBack) {
    // Without a front end the symbol is not found: the breakpoint address
    // stays and the breakpoint is set again.
    server_.current_core->process->syscall_bp_address = 0x100;
    EXPECT_EQ(run("just_did_rom_to_ram_copy", DBS_OK), "");
    EXPECT_EQ(server_.current_core->process->syscall_bp_address, 0x100u);
    // Without a new address there is no old breakpoint to take out, so no removal may be
    // requested; only the set call follows.
    EXPECT_EQ(env_.fake.callsStartingWith("remove_breakpoint"), std::vector<std::string>{});
    EXPECT_TRUE(env_.fake.called("set_syscall_breakpoint"));
}

TEST_F(ServerCommands, RegReadsListsAndWritesRegisters) {
    auto* core = static_cast<FakeCpu*>(server_.current_core);
    // Five registers, one per listing rule: r0 is never given a value and reads as 0, d0 is wide,
    // hid carries the flag 0x2 that keeps it out of a plain "reg", and id refuses writes.
    auto* r0 = new dbreg("r0", 0, 4, 0);
    r0->next = new dbreg("pc", 15, 4, 0);
    r0->next->next = new dbreg("d0", 40, 8, 0);
    r0->next->next->next = new dbreg("hid", 50, 4, 0x2);
    r0->next->next->next->next = new dbreg("id", 51, 4, DBREG_READ_ONLY);
    core->set_register_lists(r0, nullptr);
    core->set_reg("pc", 0x8000);
    core->set_reg("d0", 0x1122334455667788ull, 8);
    // A plain "reg" leaves out hid, while "reg -q *" includes it. Wide values are split by an
    // underscore here, unlike in reggrp. The value for d0 does not fit the 32 bits of the front
    // end's evaluator, which is why a bad one fails with a different message than for pc.
    const CommandCase cases[] = {
        {__LINE__, "reg", DBS_OK,
         "          r0 = 0x00000000          pc = 0x00008000\n"
         "          d0 = 0x11223344_55667788          id = 0x00000000\n\n"},
        {__LINE__, "reg -q *", DBS_OK,
         "          r0 = 0x00000000          pc = 0x00008000\n"
         "          d0 = 0x11223344_55667788         hid = 0x00000000\n"
         "          id = 0x00000000\n"},
        {__LINE__, "reg pc", DBS_OK, "pc is 0x00008000.\n"},
        {__LINE__, "reg -q pc", DBS_OK, "0x00008000\n"},
        {__LINE__, "reg nosuch", DBS_ERR_GENERAL, "unable to read register nosuch.\nError: General Error\n"},
        // name=value is hexadecimal; a separate value is the front end's.
        {__LINE__, "reg r0=10", DBS_OK, "r0 is now 0x10.\n"},
        {__LINE__, "reg pc 10", DBS_OK, "pc is now 10.\n"},
        {__LINE__, "reg pc ten", DBS_ERR_GENERAL, "Value expression failed\nError: General Error\n"},
        {__LINE__, "reg d0 0x123456789", DBS_OK, "d0 is now 0x123456789.\n"},
        {__LINE__, "reg d0 12x", DBS_ERR_GENERAL, "Failed to parse register value\nError: General Error\n"},
        {__LINE__, "reg id 1", DBS_ERR_GENERAL, "id is read only.\nError: General Error\n"},
        {__LINE__, "reg nosuch 1", DBS_ERR_GENERAL,
         "Register nosuch is not currently available\nError: General Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, c.rc), c.output);
    }
    // The same two digits give different values: "r0=10" stores 0x10, which is 16, while "pc 10"
    // goes through the evaluator and stores ten.
    EXPECT_EQ(core->reg("r0"), 0x10u);
    EXPECT_EQ(core->reg("pc"), 10u);
    EXPECT_EQ(core->reg("d0"), 0x123456789ull);
    // Each successful write told the front end.
    EXPECT_EQ(services_.regs_changed, (std::vector<uint32_t>{1, 1, 1}));
}
