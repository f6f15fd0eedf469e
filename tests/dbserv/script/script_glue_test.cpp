/*
 * Checks the layer that joins the script interpreter to the program's commands. It covers start-up
 * registration, help, error texts, block recording, delayed register notifications, nesting
 * limits, the print hook and direct commands. Small handlers are registered as commands, script
 * lines call them, and file-level variables record what arrived. Simple commands may be registered
 * before the interpreter exists; the first script line, or InitScriptCommands, sets it up and
 * takes them over.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_services.h"
#include "shared/gen_memory.h"

namespace {

using ScriptGlue = ScriptGlueTest;

// Handlers are plain functions and cannot carry state of their own, so record_rest reports through
// these variables. A test that changes the answer sets it back to 1, the value for success, before
// it ends.
int32_t g_simple_calls = 0;
std::string g_simple_rest;
int32_t g_simple_answer = 1;

int32_t record_rest(const char* rest) {
    ++g_simple_calls;
    // Keeps a null pointer apart from an empty string, which the table of rests relies on.
    g_simple_rest = rest ? rest : "<null>";
    return g_simple_answer;
}

// Records nothing, so if it ever replaced record_rest the call count would stay at 0.
int32_t other_handler(const char*) { return 1; }

int32_t note_registers(dbs_context*, dbs_value*, dbs_arg_list*) {
    // Notes the same pid twice within one command to show that the two are merged into one
    // notification.
    NoteRegistersChanged(7);
    NoteRegistersChanged(7);
    return DBS_OK;
}

// Prints nothing itself, so the error text seen in a test comes from the glue.
int32_t fail_with_parse_error(dbs_context*, dbs_value*, dbs_arg_list*) { return DBS_ERR_PARSE; }

TEST_F(ScriptGlue, FirstLineRegistersTheBuiltinsAfterStartupCommands) {
    // This comes before there is a context, so the registration has to be kept until the first
    // line creates one.
    RegisterSimpleCommand("Early", "early\n", "Registered at start-up\n", "misc", record_rest);
    EXPECT_EQ(GetScriptContext(), nullptr);
    std::string listed = run("printcmds");
    ASSERT_NE(GetScriptContext(), nullptr);
    for (const char* name : {"early", "amask", "pid", "m", "servername", "printcmds", "help", "fread"}) {
        // The line end is part of the search, so a short name such as m is not found in the middle
        // of a longer one.
        EXPECT_NE(listed.find(std::string(name) + "\n"), std::string::npos) << name;
    }
    // Names are folded from now on.
    EXPECT_EQ(line("EARLY now"), 0);
    EXPECT_EQ(g_simple_rest, "now");
}

TEST_F(ScriptGlue, HelpListsGroupsNewestFirstAndTheLanguageTopics) {
    std::string help = run("help");
    EXPECT_EQ(help.rfind("Use the help command as described below for help on specific topics:\n", 0), 0u);
    size_t misc = help.find("misc: Commands that don't fit anywhere else\n");
    size_t general = help.find("general: Help topics that are not about individual commands\n");
    ASSERT_NE(misc, std::string::npos) << help;
    ASSERT_NE(general, std::string::npos);
    // Positions in the text give the order: the heading first, then misc, then general.
    EXPECT_LT(help.find("The following help groups are available:\n"), misc);
    EXPECT_LT(misc, general);
    EXPECT_EQ(run("help dbscript"),
              "There may be no more than one script command per line.\nLines starting with '#' are comments\n"
              "More detail is available on:\ndbscript constructs - Simple loops and conditionals\n"
              "dbscript operators - Scripting operators\n"
              "dbscript variables - Using variables in target scripts\n");
    EXPECT_EQ(run("help amask"), "Set a mask and value for adjusting the\ndownload location\n");
    std::string target = run("help target");
    EXPECT_NE(target.find("m [-data] [-text] [-d<1|2|4>] <address>[=<val>]\n"), std::string::npos);
    // amask belongs to another group, so the target group's help must not contain it.
    EXPECT_EQ(target.find("amask"), std::string::npos);
}

TEST_F(ScriptGlue, FailuresPrintTheirErrorTextExceptUnknownCommands) {
    InitScriptCommands();
    dbs_add_script_command("parsefail", nullptr, nullptr, nullptr, fail_with_parse_error);
    EXPECT_EQ(run("parsefail", DBS_ERR_PARSE), "Error: Parse error\n");
    EXPECT_EQ(run("nosuchcommand", DBS_ERR_UNRECOGNIZED_COMMAND), "");
    EXPECT_EQ(run("# only a comment"), "");
    // A simple command's failure is error 1.
    RegisterSimpleCommand("simplefail", nullptr, nullptr, nullptr, record_rest);
    g_simple_answer = 0;
    EXPECT_EQ(run("simplefail", DBS_ERR_GENERAL), "Error: General Error\n");
    g_simple_answer = 1;
}

TEST_F(ScriptGlue, FailureDropsTheBlockBeingRecorded) {
    InitScriptCommands();
    dbs_add_script_command("parsefail", nullptr, nullptr, nullptr, fail_with_parse_error);
    // An open if starts recording: current_block is set, and the assignment that follows is stored
    // instead of run. That is why x is still undefined at the end of the test.
    ASSERT_EQ(line("if 1"), 0);
    ASSERT_NE(GetScriptContext()->current_block, nullptr);
    ASSERT_EQ(line("x = 1"), 0);
    // While recording, lines are stored; an error in the block's own line
    // handling (an endwhile without while) fails and discards it.
    EXPECT_EQ(run("endwhile", DBS_ERR_NO_WHILE), "Error: no matching while for endwhile\n");
    EXPECT_EQ(GetScriptContext()->current_block, nullptr);
    // The block never ran.
    EXPECT_EQ(run("print $x", DBS_ERR_UNDEFINED_VARIABLE), "Error: Undefined variable\n");
}

TEST_F(ScriptGlue, RegistersChangedDuringALineAreNotifiedOnceAfterIt) {
    InitScriptCommands();
    dbs_add_script_command("touchregs", nullptr, nullptr, nullptr, note_registers);
    SetScriptPid(7);
    EXPECT_EQ(line("touchregs"), 0);
    // Two notes during the line, one entry after it.
    EXPECT_EQ(fake_.regs_changed, std::vector<uint32_t>{7});
    EXPECT_EQ(GetScriptContext()->regs_changed, 0);
    // Outside a line the notification goes out at once.
    NoteRegistersChanged(3);
    EXPECT_EQ(fake_.regs_changed, (std::vector<uint32_t>{7, 3}));
}

TEST_F(ScriptGlue, SimpleCommandsFirstRegistrationWinsAndGetTheRestOfTheLine) {
    // The names differ only in case and count as the same command. The second registration is
    // ignored as a whole, both its handler and its help text.
    RegisterSimpleCommand("Probe", "probe\n", "first\n", "misc", record_rest);
    RegisterSimpleCommand("probe", "probe\n", "second\n", "misc", other_handler);
    InitScriptCommands();
    // Blanks before the rest are dropped, while those inside and after it are kept. If nothing but
    // blanks follows the name, the handler gets a null pointer.
    struct Case {
        int line;
        const char* text;
        const char* rest;
    } cases[] = {
        {__LINE__, "probe", "<null>"},
        {__LINE__, "probe   ", "<null>"},
        {__LINE__, "probe\t  a   b ", "a   b "},
        {__LINE__, "PROBE x", "x"},
        {__LINE__, "x = 5; probe ignored", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_simple_calls = 0;
        g_simple_rest.clear();
        ASSERT_EQ(line(c.text), 0);
        // A semicolon does not separate commands, so this line is an assignment and probe must not
        // run. Its rest column is therefore not compared.
        if (std::string(c.text).rfind("x =", 0) == 0) {
            EXPECT_EQ(g_simple_calls, 0);
            continue;
        }
        EXPECT_EQ(g_simple_calls, 1);
        EXPECT_EQ(g_simple_rest, c.rest);
    }
    EXPECT_EQ(run("help probe"), "first\n");
}

TEST_F(ScriptGlue, TrampolineResultAndMissingCommand) {
    InitScriptCommands();
    RegisterSimpleCommand("probe", nullptr, nullptr, nullptr, record_rest);
    EXPECT_EQ(result_of("probe"), 0);
    g_simple_answer = 7;  // anything but 1 fails
    dbs_value result{};
    EXPECT_EQ(line("probe", &result), DBS_ERR_GENERAL);
    // The result value turns to 1 on failure, where a successful simple command gives 0.
    EXPECT_EQ(dbs_value_int(&result), 1);
    dbs_value_free(&result);
    g_simple_answer = 1;
    // A command the interpreter knows but the simple table does not.
    dbs_add_script_command("orphan", nullptr, nullptr, nullptr, SimpleCommandTrampoline);
    EXPECT_EQ(run("orphan", DBS_ERR_GENERAL), "Internal Error!  Command does not exist!\nError: General Error\n");
    // The upper-case name still finds the entry made as probe. Afterwards the interpreter does not
    // know the command either, which gives the code for an unrecognized command.
    char name[] = "PROBE";
    UnregisterSimpleCommand(name);
    EXPECT_EQ(line("probe"), DBS_ERR_UNRECOGNIZED_COMMAND);
}

TEST_F(ScriptGlue, JoinArgsUsesSingleBlanks) {
    // A writable array, since the splitter takes the text as a mutable buffer. The command name is
    // not part of the joined text.
    char text[] = "cmd  a\t\tb   c";
    dbs_arg_list args{};
    ASSERT_EQ(dbs_split_args(text, &args), 0);
    char* joined = JoinArgs(&args);
    EXPECT_STREQ(joined, "a b c");
    // The joined text belongs to the caller and is released with gen_free_hook, separately from
    // the argument list.
    gen_free_hook(joined);
    dbs_free_args(&args);
    char only[] = "cmd";
    ASSERT_EQ(dbs_split_args(only, &args), 0);
    joined = JoinArgs(&args);
    // Without arguments the answer is an empty string and not null, and it has to be freed as
    // well.
    EXPECT_STREQ(joined, "");
    gen_free_hook(joined);
    dbs_free_args(&args);
}

TEST_F(ScriptGlue, ScriptPidFallsBackToTheFirstProcessThenWarns) {
    EXPECT_EQ(GetScriptPid(), 0u);
    EXPECT_EQ(take_output(), "Warning: The active pid must be set\nwith the pid command.\n");
    fake_.first_pid = 4;
    EXPECT_EQ(GetScriptPid(), 4u);
    // The answer is the previous setting. It is 0 although GetScriptPid just gave 4, because the
    // fallback to the first process is not stored.
    EXPECT_EQ(SetScriptPid(9), 0u);
    EXPECT_EQ(GetScriptPid(), 9u);
    EXPECT_EQ(SetScriptPid(0), 9u);
    EXPECT_EQ(take_output(), "");
}

TEST_F(ScriptGlue, SixNofailsRefuseTheSeventhExecutionButSucceed) {
    // Each nofail takes one level, so the sixth exceeds the limit and echo on does not run. The
    // line still succeeds, because nofail hides the failure.
    std::string out = run("nofail nofail nofail nofail nofail nofail echo on");
    EXPECT_EQ(out, "Only 5 levels of nested target/t/time/quiet/nofail commands allowed.\n");
    EXPECT_FALSE(GetScriptEcho());
    run("nofail nofail echo on");
    EXPECT_TRUE(GetScriptEcho());
    EXPECT_EQ(run("nofail"), "");
}

// The hook is a plain function pointer, so its text is gathered in a global.
std::string g_hooked;

void hook_output(const char* text) { g_hooked += text; }

TEST_F(ScriptGlue, OutputGoesToThePrintHookAndHonoursSuppression) {
    InitScriptCommands();
    g_hooked.clear();
    SetScriptPrintHook(hook_output);
    EXPECT_EQ(run("print hello"), "");
    EXPECT_EQ(g_hooked, "hello\n");
    // Takes the hook out again, so that printed text goes back to the services.
    SetScriptPrintHook(nullptr);
    // print lifts suppression for its own text; other output stays quiet.
    fake_.suppressed = 1;
    fake_.output.clear();
    ASSERT_EQ(line("print shown"), 0);
    ASSERT_EQ(line("echo"), 0);
    EXPECT_EQ(fake_.output, "shown\n");
    // print puts the suppression back as it found it, which is why the echo line before this
    // stayed silent.
    EXPECT_EQ(fake_.suppressed, 1);
}

TEST_F(ScriptGlue, DirectCommandRunsForThePidAndPutsTheScriptPidBack) {
    SetScriptPid(2);
    // Pid 9 applies just for the one command. Both 0 and 0xffffffff stand for the current script
    // pid, 2. The answer is 1 for success, empty text included, and 0 for failure.
    const struct {
        int line;
        uint32_t pid;
        const char* text;
        int32_t answer;
        const char* output;
    } cases[] = {
        {__LINE__, 9, "pid", 1, "Current PID: 9\n"},
        {__LINE__, 0, "pid", 1, "Current PID: 2\n"},
        {__LINE__, 0xffffffffu, "pid", 1, "Current PID: 2\n"},
        {__LINE__, 9, "pid x", 0, "Illegal use of pid command!\nError: General Error\nCommand 'pid x' failed.\n"},
        {__LINE__, 9, "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        take_output();
        EXPECT_EQ(fake_.direct_command(c.pid, c.text), c.answer);
        EXPECT_EQ(take_output(), c.output);
        EXPECT_EQ(GetScriptPid(), 2u);
    }
}

}  // namespace
