// The command line: switch lookup, option dispatch, "-name=value" words,
// argument files and the parse at connection time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "support/temp_dir.h"

namespace {

using Words = CommandLine;

// Expects count words followed by a closing null, and checks that null, since code that walks the
// array like argv relies on it.
std::vector<std::string> strings(char** array, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(array[i]);
    EXPECT_EQ(array[count], nullptr);
    return out;
}

// Handlers that record how they were called.
std::vector<std::string> g_handled;

// Keeps the word as typed, dash included. Leaving index alone tells the dispatcher that no further
// word was taken.
int record_handler(char** words, int& index) {
    g_handled.emplace_back(words[index]);
    return 1;
}

// Zero is a handler's way to refuse; the parse turns it into an error that names the option.
int failing_handler(char**, int&) { return 0; }

// Takes the next word whether or not it is there, as a careless handler
// of another part might.
int greedy_handler(char** words, int& index) {
    // The index moves before the test, so it can end past the last word. With one word it becomes
    // 1, the comparison with GetArgCount() fails, and words[1] is not read.
    ++index;
    return index < GetArgCount() && words[index] ? 1 : 0;
}

class CommandLineTest : public ::testing::Test {
protected:
    // g_handled is a global that outlives the fixture, so it is emptied at both ends. The switches
    // are registered here for the tests that look names up or dispatch options without running a
    // parse.
    CommandLineTest() {
        g_handled.clear();
        RegisterDebugSwitches();
    }
    ~CommandLineTest() override { g_handled.clear(); }

    // Parses words with an error out-parameter; the error text or "".
    // What the parse printed as user messages goes to printed.
    std::string parse(Words& words, std::string* connection = nullptr) {
        char* error = nullptr;
        ::testing::internal::CaptureStdout();
        // The answer is the connection string, and error is set if the parse failed. Passing an
        // error pointer is what keeps a failed parse from ending the program.
        char* answer = ParseServerArguments(words.argc(), words.argv(), &error);
        printed = ::testing::internal::GetCapturedStdout();
        // A missing connection string gets its own word, so it cannot be mistaken for an empty
        // one.
        if (connection) *connection = answer ? answer : "(none)";
        std::string text = error ? error : "";
        // Released after the text has been copied; on success this passes null.
        gen_free_hook(error);
        return text;
    }

    ScopedPorts env;
    std::string printed;
};

// Each switch's enumerator against the name it is registered under: the
// parse's named switches and the two that start-up registers.
TEST_F(CommandLineTest, EachNamedSwitchIsRegisteredUnderItsEnumeratorsNumber) {
    // The fixture has already registered these once, so the rows also show that registering again
    // leaves the numbers as they were.
    RegisterDebugSwitches();
    RegisterStartUpSwitches();
    struct Row {
        int line;
        const char* name;
        DebugSwitchNumber number;
    } rows[] = {
        {__LINE__, "async_syscall_servicing", SW_ASYNC_SYSCALL_SERVICING},
        {__LINE__, "tracedebug", SW_TRACEDEBUG},
        {__LINE__, "softtrace", SW_SOFTTRACE},
        {__LINE__, "haltprofiling", SW_HALTPROFILING},
        {__LINE__, "armsemihost", SW_ARMSEMIHOST},
        {__LINE__, "winargparsing", SW_WINARGPARSING},
        {__LINE__, "mpxstepint", SW_MPXSTEPINT},
        {__LINE__, "dbserv_gives_grd", SW_DBSERV_GIVES_GRD},
        {__LINE__, "memop_error_msg", SW_MEMOP_ERROR_MSG},
        {__LINE__, "runmode_syscall", SW_RUNMODE_SYSCALL},
        {__LINE__, "no_ppc64_abi", SW_NO_PPC64_ABI},
        {__LINE__, "no_pic_is_pc", SW_NO_PIC_IS_PC},
        {__LINE__, "align_4k", SW_ALIGN_4K},
        {__LINE__, "async_status", SW_ASYNC_STATUS},
        {__LINE__, "syscall_64_bit_ret", SW_SYSCALL_64_BIT_RET},
        {__LINE__, "CrossTriggerWithoutIRC", SW_CROSS_TRIGGER_WITHOUT_IRC},
        {__LINE__, "SyncResume", SW_SYNC_RESUME},
        {__LINE__, "1792A", SW_1792A},
        {__LINE__, "coherent_probe_status", SW_COHERENT_PROBE_STATUS},
        {__LINE__, "set_etmsr", SW_SET_ETMSR},
        {__LINE__, "treat_unknown_hwbp_in_setup_script_as_halted", SW_TREAT_UNKNOWN_HWBP_IN_SETUP_SCRIPT_AS_HALTED},
        {__LINE__, "brg", SW_BRG},
        {__LINE__, "load_gnu", SW_LOAD_GNU},
        {__LINE__, "history_log_probe_protocol", SW_HISTORY_LOG_PROBE_PROTOCOL},
        {__LINE__, "inject_pod_events", SW_INJECT_POD_EVENTS},
        {__LINE__, "etm3_multicore_trace", SW_ETM3_MULTICORE_TRACE},
        {__LINE__, "new_remote_cpu", SW_NEW_REMOTE_CPU},
        {__LINE__, "etm_enable_registers_at_config", SW_ETM_ENABLE_REGISTERS_AT_CONFIG},
        {__LINE__, "etm_simple_trace_options", SW_ETM_SIMPLE_TRACE_OPTIONS},
        {__LINE__, "coresight_topology", SW_CORESIGHT_TOPOLOGY},
        {__LINE__, "fast_detach", SW_FAST_DETACH},
        {__LINE__, "precise_trace_only_when_halted", SW_PRECISE_TRACE_ONLY_WHEN_HALTED},
        {__LINE__, "trace_start_cores_with_triggers_last", SW_TRACE_START_CORES_WITH_TRIGGERS_LAST},
        {__LINE__, "trace_do_test_pattern_autotune", SW_TRACE_DO_TEST_PATTERN_AUTOTUNE},
        {__LINE__, "cortexm7_itm_output_trace", SW_CORTEXM7_ITM_OUTPUT_TRACE},
        {__LINE__, "tpiu_port_size_fix", SW_TPIU_PORT_SIZE_FIX},
        {__LINE__, "ppc_syscall_arg_truncate", SW_PPC_SYSCALL_ARG_TRUNCATE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(LookupSwitch(row.name), row.number) << row.name;
    }
}

TEST_F(CommandLineTest, SwitchesByNameOrNumber) {
    // Not among the names the fixture registers, so the row that expects 70 needs it added by
    // hand.
    RegisterSwitch("SyncResume", SW_SYNC_RESUME, 1);
    // White space may follow a number but not come before it. The numbers run from 0 to 165, and
    // the long row of digits must be refused, not wrapped into that range. The bytes \xff\xfe are
    // negative where char is signed, a case the ctype functions do not take unconverted.
    struct Case {
        int line;
        const char* text;
        int32_t number;
    } cases[] = {
        {__LINE__, "67", 67},
        {__LINE__, "67 ", 67},
        {__LINE__, "67\t\n", 67},
        {__LINE__, "async_status", 67},
        {__LINE__, "ASYNC_STATUS", -1},  // names are case-sensitive
        {__LINE__, "0", 0},
        {__LINE__, "165", 165},
        {__LINE__, "166", -1},
        {__LINE__, "-1", -1},
        {__LINE__, "67x", -1},
        {__LINE__, " 67", -1},
        {__LINE__, "99999999999999999999999", -1},
        {__LINE__, "SyncResume", 70},
        {__LINE__, "CrossTriggerWithoutIRC", 69},
        {__LINE__, "async_syscall_servicing", 52},
        {__LINE__, "", -1},
        {__LINE__, nullptr, -1},
        {__LINE__, "\xff\xfe", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LookupSwitch(c.text), c.number);
    }
}

TEST_F(CommandLineTest, NamedSwitchesGetTheirDefaultsAtEveryParse) {
    struct Case {
        int line;
        int32_t number;
        bool on;
    } cases[] = {
        {__LINE__, 52, false}, {__LINE__, 59, true},   {__LINE__, 62, true},  {__LINE__, 63, true},
        {__LINE__, 65, true},  {__LINE__, 67, false},  {__LINE__, 68, true},  {__LINE__, 109, true},
        {__LINE__, 118, true}, {__LINE__, 120, true},  {__LINE__, 131, false}, {__LINE__, 70, false},
        {__LINE__, 166, false}, {__LINE__, -1, false},
    };
    // With each switch on beforehand, an off result such as the one for 52 or 67 can come only
    // from the parse writing its default.
    std::memset(g_debug_switches, 1, sizeof(g_debug_switches));
    g_debug_switches[SW_SYNC_RESUME] = 0;  // not one of the parse's switches: left alone
    // With no words there is no connection string and no error to report, so null is passed for
    // the error. The defaults must be written even so.
    Words none{};
    EXPECT_EQ(ParseServerArguments(0, none.argv(), nullptr), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.number == 131) continue;  // unnamed: keeps what it had
        // The numbers 166 and -1 lie outside the valid range and have to read as off, not as
        // whatever lies next to the array.
        EXPECT_EQ(DebugSwitchOn(c.number), c.on);
    }
    EXPECT_TRUE(DebugSwitchOn(SW_POWER_OFF_INACCESSIBLE));
}

TEST_F(CommandLineTest, OptionsMatchInAnyCaseAndComeBeforeSwitches) {
    RegisterOption("cpu", record_handler);
    // An option whose own name begins with X. It must reach its handler instead of being cut into
    // -X and a switch name.
    RegisterOption("Xwarn_indirect", record_handler);
    // -X turns a switch on and -Z turns it off, by name or by number. The state carries over
    // between rows: -Xasync_status sets 67, and the next row has to clear it again. Option names
    // match in any case, but the X itself does not, so -xasync_status is refused.
    struct Case {
        int line;
        const char* word;
        int answer;
        const char* handled;  // null: no handler ran
        int32_t switch_number;
        bool switch_on;
    } cases[] = {
        {__LINE__, "-cpu", 1, "-cpu", -1, false},
        {__LINE__, "-CPU", 1, "-CPU", -1, false},
        {__LINE__, "-Xwarn_indirect", 1, "-Xwarn_indirect", -1, false},
        {__LINE__, "-xWARN_indirect", 1, "-xWARN_indirect", -1, false},
        {__LINE__, "-Xasync_status", 1, nullptr, 67, true},
        {__LINE__, "-Zasync_status", 1, nullptr, 67, false},
        {__LINE__, "-X67", 1, nullptr, 67, true},
        {__LINE__, "-X52", 1, nullptr, 52, true},
        {__LINE__, "-xasync_status", 0, nullptr, -1, false},
        {__LINE__, "-Xno_such_switch", 0, nullptr, -1, false},
        {__LINE__, "-X166", 0, nullptr, -1, false},
        {__LINE__, "-nosuch", 0, nullptr, -1, false},
        {__LINE__, "-", 0, nullptr, -1, false},
        {__LINE__, "-X", 0, nullptr, -1, false},
        {__LINE__, "-\xc3\xa9t\xc3\xa9", 0, nullptr, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_handled.clear();
        Words words{c.word};
        // DispatchOption is called directly here, without the parse that otherwise sets the count,
        // so the test supplies it.
        SetArgCount(1);
        int index = 0;
        EXPECT_EQ(DispatchOption(words.argv(), index), c.answer);
        // Neither the switches nor record_handler take a following word, so the index must stay
        // where it was.
        EXPECT_EQ(index, 0);
        if (c.handled) {
            EXPECT_EQ(g_handled, std::vector<std::string>{c.handled});
        } else {
            EXPECT_TRUE(g_handled.empty());
        }
        if (c.switch_number >= 0) {
            EXPECT_EQ(DebugSwitchOn(c.switch_number), c.switch_on);
        }
    }
}

TEST_F(CommandLineTest, ALaterRegistrationHidesTheEarlierOne) {
    RegisterOption("cpu", failing_handler);
    RegisterOption("CPU", record_handler);
    // Three spellings of one name. The registration made last wins, so the failing handler must
    // not be found.
    EXPECT_EQ(FindOption("Cpu")->handler, &record_handler);
    EXPECT_EQ(FindOption("nosuch"), nullptr);
    EXPECT_EQ(FindOption(nullptr), nullptr);
}

TEST_F(CommandLineTest, OptionValuesAfterAnEqualsSign) {
    // A word is split at its first equals sign, and only if it starts with a dash: -a=b=c gives -a
    // and b=c, while a=b stays whole. Nothing after the sign still makes a word, so -y= gives -y
    // and an empty value.
    struct Case {
        int line;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {__LINE__, {"-cpu=ARM"}, {"-cpu", "ARM"}},
        {__LINE__, {"a=b"}, {"a=b"}},
        {__LINE__, {"-a=b=c", "x"}, {"-a", "b=c", "x"}},
        {__LINE__, {"-=x", "-y="}, {"-", "x", "-y", ""}},
        {__LINE__, {"-plain", "-debug=5", "conn"}, {"-plain", "-debug", "5", "conn"}},
        {__LINE__, {}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> in = c.in;
        // The pointers lead into the strings of in, so a split that wrote into them would show in
        // the last comparison.
        std::vector<char*> array;
        for (std::string& w : in) array.push_back(w.data());
        array.push_back(nullptr);
        int count = static_cast<int>(in.size());
        // The count is updated by the call, as the result can be longer than the input: -plain,
        // -debug=5 and conn go in as 3 words and come back as 4.
        char** out = SplitOptionValues(count, array.data());
        EXPECT_EQ(strings(out, count), c.out);
        gen_free_hook(out);
        // The caller's words stay whole, so the same words parse alike
        // again.
        EXPECT_EQ(in, c.in);
    }
}

// How the words of an argument file's text are cut, in both forms.
TEST_F(CommandLineTest, ArgumentFileTexts) {
    // The plain form cuts at line ends and keeps blanks, quotes and # as they are. The freeform
    // one also cuts at blanks, with # for comments and double quotes round a word. The last field
    // by itself trims each line and drops blank ones, as the final row shows.
    const ArgumentFileSettings plain = {false, 0, 0, false};
    const ArgumentFileSettings freeform = {true, '#', '"', true};
    // The byte 0x1a separates words too; its literal is in pieces because a following a or b would
    // be read as part of the hex escape. A # begins a comment at the start of a word, so a#b stays
    // whole. A quote that is not closed on its line is an ordinary character, while a closed empty
    // pair gives an empty word.
    struct Case {
        int line;
        ArgumentFileSettings settings;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {__LINE__, plain, "-cpu\nARM\n", {"-cpu", "ARM"}},
        {__LINE__, plain, "-cpu ARM # not a comment\r\n\r\nx", {"-cpu ARM # not a comment", "x"}},
        {__LINE__, plain, "\n\r\x1a" "a\x1a" "b", {"a", "b"}},
        {__LINE__, plain, "  lead\t", {"  lead\t"}},
        {__LINE__, plain, "\"quoted line\"", {"\"quoted line\""}},
        {__LINE__, plain, "", {}},
        {__LINE__, freeform, "-cpu ARM # comment", {"-cpu", "ARM"}},
        {__LINE__, freeform, "# first\n  # second\n\t-cpu\tARM\n", {"-cpu", "ARM"}},
        {__LINE__, freeform, "\"two words\"\n", {"two words"}},
        {__LINE__, freeform, "-name \"a b\"", {"-name", "a b"}},
        {__LINE__, freeform, "\"open only\nx", {"\"open", "only", "x"}},
        {__LINE__, freeform, "\"", {"\""}},
        {__LINE__, freeform, "\"\"", {""}},
        {__LINE__, freeform, "a#b c", {"a#b", "c"}},
        {__LINE__, freeform, "   \n\t\n", {}},
        {__LINE__, freeform, "#only a comment", {}},
        {__LINE__, {false, 0, 0, true}, "  a b  \n   \nc", {"a b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The cutter wants a writable buffer, so each row is cut in a copy. That copy has to live
        // until the words have been copied into got.
        std::string text = c.text;
        std::vector<char*> words;
        CutArgumentFileWords(text.data(), c.settings, words);
        std::vector<std::string> got(words.begin(), words.end());
        EXPECT_EQ(got, c.words);
    }
}

class ArgumentFileTest : public CommandLineTest {
protected:
    // Gives back the @ word for the new file, ready to be put on a command line.
    std::string file(const std::string& name, const std::string& content) {
        return "@" + dir.write(name, content);
    }
    std::vector<std::string> expand(Words& words) {
        // Starts as the number of words given and is updated by the call, since one @ word can
        // turn into several words or none.
        int count = words.argc();
        char** out = ExpandAtFiles(count, words.argv());
        std::vector<std::string> got = strings(out, count);
        gen_free_hook(out);
        return got;
    }
    TempDir dir;
};

TEST_F(ArgumentFileTest, FilesReplaceTheirWordInPlace) {
    // The two freeform words act on the files after them and drop out of the result. File a is
    // read by lines, b is cut at blanks and loses its comment, and c is read by lines again and
    // keeps "# c". The empty file adds nothing.
    Words words{"first", file("a", "-cpu\nARM\n"), "-freeform_atfile", file("b", "-cpu ARM # c\n"),
                "-no_freeform_atfile", file("c", "-cpu ARM # c\n"), file("empty", ""), "last"};
    EXPECT_EQ(expand(words), (std::vector<std::string>{"first", "-cpu", "ARM", "-cpu", "ARM", "-cpu ARM # c",
                                                       "last"}));
    // The settings are global and keep what the last of those words chose, here the plain form.
    EXPECT_FALSE(g_argument_file_settings.blank_splitting);
}

TEST_F(ArgumentFileTest, WordsOfAFileAreNotExpandedAgain) {
    std::string inner = file("inner", "deep\n");
    // Both words in outer come out as ordinary text. So a file cannot pull in another file, and
    // cannot change how later files are read.
    Words words{file("outer", inner + "\n-freeform_atfile\n")};
    EXPECT_EQ(expand(words), (std::vector<std::string>{inner, "-freeform_atfile"}));
    EXPECT_FALSE(g_argument_file_settings.blank_splitting);
}

TEST_F(ArgumentFileTest, AMissingFileEndsTheProgram) {
    Words words{"@" + dir.at("missing")};
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The pattern is matched against the child's stderr.
    EXPECT_EXIT(expand(words), ::testing::ExitedWithCode(1), "Cannot open file '.*missing'");
}

TEST_F(ArgumentFileTest, TheParseReadsArgumentFiles) {
    // The error must name the word found inside the file, not the @ word that brought it in.
    Words words{file("args", "-bogus_option\n"), "conn"};
    EXPECT_EQ(parse(words), "Error parsing argument: -bogus_option");
    // One file supplies a switch and the connection string, so its words count just like typed
    // ones.
    Words fine{file("args2", "-Xasync_status\nmodel:7000\n")};
    std::string connection;
    EXPECT_EQ(parse(fine, &connection), "");
    EXPECT_EQ(connection, "model:7000");
    EXPECT_TRUE(DebugSwitchOn(SW_ASYNC_STATUS));
}

TEST_F(CommandLineTest, ParseErrors) {
    RegisterOption("greedy", greedy_handler);
    RegisterOption("fails", failing_handler);
    RegisterServerOptions();
    // A second connection word is an error even if it equals the first, and the first fault met is
    // the one reported: a, -nosuch, b stops at -nosuch. A refusing handler gives the general text,
    // unless it ran past the last word. After splitting, -greedy=v -greedy is three words, and the
    // last one finds nothing to take.
    struct Case {
        int line;
        Words words;
        std::string error;
    } cases[] = {
        {__LINE__, {"a", "b"}, "Multiple connection types specified! Aborting..."},
        {__LINE__, {"same", "same"}, "Multiple connection types specified! Aborting..."},
        {__LINE__, {"a", "-nosuch", "b"}, "Error parsing argument: -nosuch"},
        {__LINE__, {"-fails", "x"}, "Error parsing argument: -fails"},
        {__LINE__, {"-greedy"}, "Error parsing: Expected additional argument(s) after -greedy"},
        {__LINE__, {"-greedy=v", "-greedy"}, "Error parsing: Expected additional argument(s) after -greedy"},
        {__LINE__, {"-debug", "-cpu"}, "Error parsing argument: -debug"},
        {__LINE__, {"-Xnosuch"}, "Error parsing argument: -Xnosuch"},
        {__LINE__, {"-greedy", "v", "conn", "-rom"}, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::testing::internal::CaptureStderr();
        // Stderr is captured round the call just to keep it out of the test output; its text is
        // not checked.
        EXPECT_EQ(parse(c.words), c.error);
        ::testing::internal::GetCapturedStderr();
        // The error text also goes out as a user message with a newline added. A parse that
        // succeeds must print nothing.
        EXPECT_EQ(printed, c.error.empty() ? "" : c.error + "\n");
    }
    // The -debug row was refused with -cpu as its value, so the level must not have changed.
    EXPECT_EQ(GetDebugLevel(), 0u);
}

TEST_F(CommandLineTest, WithoutAnErrorTextTheParseAborts) {
    Words words{"a", "b"};
    // With nowhere to hand the error text, the parse prints it and exits with 1. The message goes
    // to stdout while EXPECT_EXIT looks at stderr, so the child redirects the one to the other
    // first.
    EXPECT_EXIT(
        {
            SendStdoutToStderr();
            ParseServerArguments(words.argc(), words.argv(), nullptr);
        },
        ::testing::ExitedWithCode(1), "Multiple connection types specified! Aborting\\.\\.\\.");
}

TEST_F(CommandLineTest, OptionValuesAreNotConnectionStrings) {
    RegisterServerOptions();
    // start.scr and 66 belong to the options before them, which leaves model:1 as the one free
    // word. If a handler failed to move the index past its value, that value would count as a
    // second connection.
    Words words{"-setup", "start.scr", "-debug=66", "model:1", "-X67", "-freeform_atfile"};
    std::string connection;
    EXPECT_EQ(parse(words, &connection), "");
    EXPECT_EQ(connection, "model:1");
    EXPECT_STREQ(GetSetupScript(), "start.scr");
    EXPECT_EQ(GetDebugLevel(), 66u);
    EXPECT_TRUE(DebugSwitchOn(SW_ASYNC_STATUS));
    // After splitting: the freeform word is gone, "-debug=66" is two.
    EXPECT_EQ(GetArgCount(), 6);

    // The same words parse alike a second time.
    ResetServerSettings();
    // The settings were just reset, so the 66 has to come from this second parse, which needs
    // -debug=66 still whole in the caller's words.
    EXPECT_EQ(parse(words, &connection), "");
    EXPECT_EQ(GetDebugLevel(), 66u);
}

}  // namespace
