/*
 * Checks how boolean switches get their values from compiled defaults, environment variables, a
 * ".gsw" file, the command line and calls at run time. The switch state is global to the process,
 * so the fixture resets it around its tests and points it at a program path in a private
 * directory. A typical test prepares the environment and file, runs the pass on an Args vector,
 * then reads the value, the source, the remaining arguments and standard error. The order matters:
 * settings have to be in place before the pass, which takes effect once until the next reset.
 */
#include "shared/gen_switch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_shlib.h"
#include "support/capture_stderr.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace {

// The defaults are opposite so that a setting shows as a change: tests turn g_on off and g_off on.
// A setting equal to the default would leave both value and source as they were.
GEN_SWITCH(g_on, "TestSwitchOn", 1);
GEN_SWITCH(g_off, "TestSwitchOff", 0);
// Two records of one definition, as a definition in a header gives: same
// file, same line, one value.
GEN_SWITCH(g_shared_a, "TestSharedSwitch", 1); GEN_SWITCH(g_shared_b, "TestSharedSwitch", 1);  // NOLINT

// The arguments as the pass leaves them, and a vector the pass may change.
class Args {
public:
    // The pointers refer to the characters inside texts_, so the strings are moved in first and
    // must not be replaced or resized afterwards. The closing null is not counted in argc_, as in
    // the argv of main.
    explicit Args(std::vector<std::string> args) : texts_(std::move(args)) {
        for (std::string& t : texts_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
        argc_ = static_cast<int>(texts_.size());
    }
    int* argc() { return &argc_; }
    char** argv() { return pointers_.data(); }
    // Reads back through argc_ and pointers_, which the pass may have changed, not through texts_.
    // For {"prog", "-QMKZTestSwitchOn", "a"} the pass lowers argc_ from 3 to 2, and the null must
    // have moved down to index 2.
    std::vector<std::string> remaining() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc_; ++i) out.emplace_back(pointers_[static_cast<size_t>(i)]);
        EXPECT_EQ(pointers_[static_cast<size_t>(argc_)], nullptr);
        return out;
    }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    int argc_;
};

// The variables the tests read or the pass sets; the fixture restores
// them at the end.
const char* const kSwitchVariables[] = {
    "QMK_GSW_TestSwitchOn",     "QMK_GSW_testswitchon",    "QMK_GSW_TestSwitchOff",
    "QMK_GSW_TestSharedSwitch", "QMK_GSW_ChildOnlySwitch", "QMK_GSW_NoSuchSwitch",
};

// Unsets the variables directly and saves nothing. It relies on the fixture having saved the
// original values in SetUp, so calling it outside the fixture would lose them.
void clear_switch_variables() {
    for (const char* name : kSwitchVariables) unsetenv(name);
}

// Walks the linked list in order and copies the texts, so a test can compare contents and sequence
// with one vector comparison.
std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const GSwitchArg* a = gen_switch_recorded_args(); a; a = a->next) out.emplace_back(a->text);
    return out;
}

// Every test starts from compiled defaults, with the ".gsw" file looked
// for beside a program "prog" in a private directory and no switch
// variables in the environment.
class GenSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables are saved and removed before the reset below, so that neither the caller's
        // environment nor an earlier test can decide a value.
        for (const char* name : kSwitchVariables) saved_.emplace_back(std::make_unique<EnvVar>(name, nullptr));
        program_ = dir_.at("prog");
        gen_switch_reset(program_.c_str());
    }
    // Back to compiled defaults with the variables cleared and no ".gsw"
    // file, for the next row of a table.
    void start_row() {
        clear_switch_variables();
        // write_gsw(nullptr) writes nothing, so without this removal the file of the previous row
        // would still be read in a row that expects none. A failure because no file exists is
        // harmless and is ignored.
        std::remove(dir_.at("prog.gsw").c_str());
        gen_switch_reset(program_.c_str());
    }
    // TearDown runs before the members are destroyed, so the global state is reset while the
    // directory and the cleared variables are still in place.
    void TearDown() override { gen_switch_reset(nullptr); }

    // Null means no file at all, which is a different case from an empty file. The name has to be
    // the program's name plus ".gsw", in the same directory.
    void write_gsw(const char* content) {
        if (content) dir_.write("prog.gsw", content);
    }
    // The pass on argv; answers what it wrote to standard error.
    std::string run_pass(Args& args) {
        CaptureStderr capture;
        gen_switch_process_args(args.argc(), args.argv());
        // The returned string is built while the capture is still alive; the capture ends only as
        // the function returns.
        return capture.text();
    }

    TempDir dir_;
    std::string program_;
    // Members are destroyed in reverse order, so the variables get their old values back before
    // the directory goes away.
    std::vector<std::unique_ptr<EnvVar>> saved_;
};

// Later sources override earlier ones: environment, then ".gsw" file, then command line. The
// recorded source is the last one that changed the value, or a later one that set it explicitly,
// as the rows spell out.
TEST_F(GenSwitchTest, PrecedenceAndRecordedSource) {
    struct Case {
        // The rows store __LINE__ so that a failure inside the loop names the table row and not
        // just the loop.
        int line;
        GSwitch* record;
        const char* env_name;
        const char* env_value;
        const char* gsw;
        std::vector<std::string> args;
        bool value;
        uint32_t source;
        std::vector<std::string> remaining;
    };
    // Serves both as input without switch arguments and as the expected rest once they are
    // removed, because the switch arguments in the rows are added around "prog" and "a".
    const std::vector<std::string> plain = {"prog", "a"};
    // Two rows show how value and source go together. With the variable at "0" and the file saying
    // 1, g_on goes from 1 to 0 and back to 1, so the value equals the default but the source is
    // the file. With "-QMKZTestSwitchOn", then "-QMKArgZTestSwitchOn", then "-QMKXTestSwitchOn",
    // the last one decides: the value is true and the source is the plain command line form, not
    // the "Arg" form.
    const Case cases[] = {
        {__LINE__, &g_on, nullptr, nullptr, nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "0", nullptr, plain, false, GEN_SWITCH_ENVIRONMENT, plain},
        // Only a single '0' or '1' counts; an equal value keeps the source.
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "00", nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "true", nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "", nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "1", nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_off, "QMK_GSW_TestSwitchOff", "1", nullptr, plain, true, GEN_SWITCH_ENVIRONMENT, plain},
        // The variable's name is spelt as the definition spells the switch.
        {__LINE__, &g_on, "QMK_GSW_testswitchon", "0", nullptr, plain, true, GEN_SWITCH_COMPILED_IN, plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "0", "TestSwitchOn 1\n", plain, true, GEN_SWITCH_GSW_FILE, plain},
        {__LINE__, &g_on, nullptr, nullptr, " \tTestSwitchOn\t0 \r\n", plain, false, GEN_SWITCH_GSW_FILE, plain},
        {__LINE__, &g_on, nullptr, nullptr, "# x\n\ntestswitchON 0\n", plain, false, GEN_SWITCH_GSW_FILE, plain},
        // The last line of a switch wins.
        {__LINE__, &g_on, nullptr, nullptr, "TestSwitchOn 0\nTestSwitchOn 1\n", plain, true, GEN_SWITCH_GSW_FILE,
         plain},
        {__LINE__, &g_on, "QMK_GSW_TestSwitchOn", "1", "TestSwitchOn 1\n", {"prog", "-QMKZTestSwitchOn", "a"},
         false, GEN_SWITCH_COMMAND_LINE, plain},
        {__LINE__, &g_off, nullptr, nullptr, "TestSwitchOff 0\n", {"prog", "-QMKXtestswitchoff", "a"}, true,
         GEN_SWITCH_COMMAND_LINE, plain},
        {__LINE__, &g_off, nullptr, nullptr, nullptr, {"prog", "-QMKArgXTestSwitchOff", "a"}, true,
         GEN_SWITCH_COMMAND_LINE_ARG, plain},
        // The last argument wins; every switch argument goes.
        {__LINE__, &g_on, nullptr, nullptr, nullptr,
         {"-QMKZTestSwitchOn", "prog", "-QMKArgZTestSwitchOn", "-QMKXTestSwitchOn", "a"}, true,
         GEN_SWITCH_COMMAND_LINE, plain},
        // "--" ends the switch arguments and stays.
        {__LINE__, &g_on, nullptr, nullptr, nullptr, {"prog", "--", "-QMKZTestSwitchOn"}, true,
         GEN_SWITCH_COMPILED_IN, {"prog", "--", "-QMKZTestSwitchOn"}},
        {__LINE__, &g_on, nullptr, nullptr, nullptr, {"prog", "-QMKZTestSwitchOn", "--", "-QMKXTestSwitchOn"}, false,
         GEN_SWITCH_COMMAND_LINE, {"prog", "--", "-QMKXTestSwitchOn"}},
        // Prefixes are case-sensitive: "-qmkz..." is an ordinary argument.
        {__LINE__, &g_on, nullptr, nullptr, nullptr, {"prog", "-qmkzTestSwitchOn"}, true, GEN_SWITCH_COMPILED_IN,
         {"prog", "-qmkzTestSwitchOn"}},
        {__LINE__, &g_shared_b, nullptr, nullptr, nullptr, {"prog", "-QMKZTestSharedSwitch", "a"}, false,
         GEN_SWITCH_COMMAND_LINE, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Has to come first, since it clears the variables and removes the file that the next two
        // lines may set up for this row.
        start_row();
        if (c.env_name) setenv(c.env_name, c.env_value, 1);
        if (c.gsw) write_gsw(c.gsw);
        Args args(c.args);
        EXPECT_EQ(run_pass(args), "");
        EXPECT_EQ(gen_switch_value(c.record), c.value);
        // Goes through real_switch_ptr because two records of one definition share a single state,
        // and the row's own record need not be the one that holds it. Comparing names makes a
        // failure readable.
        EXPECT_STREQ(gen_switch_source_name(c.record->real_switch_ptr->source), gen_switch_source_name(c.source));
        EXPECT_EQ(args.remaining(), c.remaining);
    }
    // Both records of the shared definition read the one value.
    EXPECT_EQ(gen_switch_value(&g_shared_a), false);
    // The shared state is the one left by the last row of the table, which turns the switch off
    // through g_shared_b's name. That row has to stay last for these checks to hold.
    EXPECT_EQ(g_shared_a.real_switch_ptr, g_shared_b.real_switch_ptr);
}

// Most bad settings here carry a 0 while g_on defaults to 1, so a setting taken by mistake would
// show as a changed value.
TEST_F(GenSwitchTest, BadFileLinesAndArgumentsAreWarnedAboutAndLeaveTheValue) {
    struct Case {
        int line;
        const char* gsw;
        std::vector<std::string> args;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {__LINE__, "TestSwitchOn\n", {"prog"}, "warning: Invalid switch format on line 1: TestSwitchOn\n"},
        {__LINE__, "TestSwitchOn=0\n", {"prog"}, "warning: Invalid switch format on line 1: TestSwitchOn=0\n"},
        {__LINE__, "# c\n\nTestSwitchOn 2\n", {"prog"},
         "warning: Invalid switch value 2 on line 3 for switch TestSwitchOn\n"},
        {__LINE__, "TestSwitchOn 99999999999\n", {"prog"}, "warning: Invalid switch value 2147483647 on line 1"},
        {__LINE__, "TestSwitchOn x\n", {"prog"},
         "warning: Invalid switch value format on line 1 for switch TestSwitchOn\n"},
        {__LINE__, "TestSwitchOn\t \n", {"prog"}, "warning: Invalid switch value format on line 1"},
        {__LINE__, "TestSwitchOn 0 x\n", {"prog"},
         "warning: Trailing garbage after switch on line 1 for switch TestSwitchOn\n"},
        {__LINE__, "TestSwitchOn -0\n", {"prog"}, "warning: Trailing garbage after switch on line 1"},
        {__LINE__, "TestSwitchOn +0\n", {"prog"}, "warning: Trailing garbage after switch on line 1"},
        {__LINE__, "TestSwitchOn 0x0\n", {"prog"}, "warning: Trailing garbage after switch on line 1"},
        {__LINE__, "NoSuchSwitch 0\n", {"prog"}, "warning: Unknown switch specified in .gsw file: NoSuchSwitch\n"},
        {__LINE__, nullptr, {"prog", "-QMKZNoSuchSwitch"}, "warning: No QMK switch found for NoSuchSwitch, ignoring\n"},
        {__LINE__, nullptr, {"prog", "-QMKX"}, "warning: No QMK XSwitch name specified, ignoring argument.\n"},
        {__LINE__, nullptr, {"prog", "-QMKArgZ"}, "warning: No QMK XSwitch name specified, ignoring argument.\n"},
        // A child's switch is passed on silently.
        {__LINE__, nullptr, {"prog", "-QMKArgZChildOnlySwitch"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start_row();
        write_gsw(c.gsw);
        Args args(c.args);
        const std::string err = run_pass(args);
        if (c.warning) {
            // A substring is enough here, so a row may give just the start of its message; a row
            // without a warning demands completely empty output below.
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // Switch arguments are removed even when they are refused or name no known switch, so the
        // program itself does not see them.
        EXPECT_EQ(args.remaining(), std::vector<std::string>{"prog"});
        EXPECT_TRUE(gen_switch_value(&g_on));
        EXPECT_EQ(g_on.source, GEN_SWITCH_COMPILED_IN);
    }
}

// Follows settings from the command line into the three places where others can find them: the
// recorded list, the environment and the loader's callback.
TEST_F(GenSwitchTest, CommandLineSettingsReachChildrenAndLibraries) {
    Args args({"prog", "-QMKZTestSwitchOn", "-QMKArgXChildOnlySwitch", "-QMKXNoSuchSwitch", "a"});
    run_pass(args);
    // Both forms are recorded as the "Arg" form, in command line order. Names this program does
    // not define are kept too, since a child or a library may know them.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"-QMKArgZTestSwitchOn", "-QMKArgXChildOnlySwitch",
                                                     "-QMKArgXNoSuchSwitch"}));
    // Z arguments appear in the environment as "0" and X arguments as "1", under the prefix
    // QMK_GSW_.
    EXPECT_STREQ(std::getenv("QMK_GSW_TestSwitchOn"), "0");
    EXPECT_STREQ(std::getenv("QMK_GSW_ChildOnlySwitch"), "1");

    // Works on copies of the count and vector pointer, so that args still holds the original
    // vector for the comparisons below.
    int argc = *args.argc();
    char** argv = args.argv();
    gen_switch_prepend_args(&argc, &argv, 0);
    // The pass left "prog" and "a", and three recorded arguments are added: 2 + 3 = 5. They go in
    // after argv[0], which moves "a" from index 1 to index 4.
    ASSERT_EQ(argc, 5);
    EXPECT_EQ(argv[0], args.argv()[0]);
    EXPECT_STREQ(argv[1], "-QMKArgZTestSwitchOn");
    EXPECT_STREQ(argv[3], "-QMKArgXNoSuchSwitch");
    EXPECT_EQ(argv[4], args.argv()[1]);
    EXPECT_EQ(argv[5], nullptr);
    // The three inserted strings and the new vector belong to the caller. argv[0] and argv[4]
    // still point into args and must not be freed. The strings go first because they are reached
    // through the vector.
    for (int i = 1; i <= 3; ++i) gen_free_hook(argv[i]);
    gen_free_hook(argv);

    // The pass installed the loader's registration: a library that exports
    // the callback receives the program's file and the recorded arguments.
    ASSERT_EQ(qmk_shlib_switch_register_hook, &GSwitch_RegisterSharedLibrary);
    // The library has to be opened after the pass, because the callback is made through the hook
    // that the pass installed.
    void* handle = qmk_open_shared_library(GEN_SHLIB_TESTLIB, nullptr);
    ASSERT_NE(handle, nullptr) << qmk_get_shared_library_error();
    using Count = int (*)();
    using Text = const char* (*)();
    auto count = reinterpret_cast<Count>(qmk_get_shared_library_func_ptr(handle, "shlib_test_registered_count"));
    auto file = reinterpret_cast<Text>(qmk_get_shared_library_func_ptr(handle, "shlib_test_registered_file"));
    auto first = reinterpret_cast<Text>(qmk_get_shared_library_func_ptr(handle, "shlib_test_registered_first"));
    // The program's file comes first and the three recorded arguments follow, which makes 4. The
    // first entry is the path given to the reset, not the "prog" of argv[0].
    EXPECT_EQ(count(), 4);
    EXPECT_STREQ(file(), GEN_SHLIB_TESTLIB);
    EXPECT_EQ(first(), program_);
    // Closed only after the last call, since the function pointers and the strings they return may
    // lie inside the library.
    qmk_close_shared_library(handle);

    CaptureStderr capture;
    // A null handle is reported and the call returns; it does not end the program.
    GSwitch_RegisterSharedLibrary("x.so", nullptr);
    EXPECT_NE(capture.text().find("error: GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n"),
              std::string::npos);
}

TEST_F(GenSwitchTest, ChangesAfterThePassAreWarnedAboutAndRecorded) {
    EXPECT_TRUE(gen_switch_value(&g_on));  // read before the pass
    {
        // Each capture sits in its own block so that it has ended before run_pass or a later step
        // starts another.
        CaptureStderr capture;
        // Before the pass a change by name is refused: the answer is 0 and an error is written.
        EXPECT_EQ(gen_switch_set_by_name("TestSwitchOn", false, 0), 0);
        EXPECT_NE(capture.text().find("error: Attempted to modify switch by name before initialization is done.\n"),
                  std::string::npos);
    }
    Args args({"prog"});
    run_pass(args);
    {
        CaptureStderr capture;
        // The change is made in spite of the two warnings, as the checks after this block confirm.
        gen_switch_set(&g_on, false);
        const std::string err = capture.text();
        EXPECT_NE(
            err.find("warning: Attempting to modify switch TestSwitchOn that was used before being initialized.\n"),
            std::string::npos);
        EXPECT_NE(err.find("warning: Changing switch TestSwitchOn which has been used in the past.\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(gen_switch_value(&g_on));
    EXPECT_STREQ(gen_switch_source_name(g_on.source), "Runtime");

    struct Case {
        int line;
        const char* name;
        bool value;
        // Nonzero accepts a name this program does not define and records it for children; with 0
        // such a name gets a warning and the answer 0.
        int create;
        int answer;
        const char* message;  // nullptr: none
    };
    // The rows are not reset in between, because the checks after the loop look at what they leave
    // together. An empty or null name answers 0 without a message, even with create set.
    const Case cases[] = {
        {__LINE__, "testswitchoff", true, 0, 1, nullptr},
        {__LINE__, "NoSuchSwitch", true, 0, 0, "warning: Unknown switch name NoSuchSwitch, ignoring.\n"},
        {__LINE__, "ChildOnlySwitch", false, 1, 1, nullptr},
        {__LINE__, "", true, 1, 0, nullptr},
        {__LINE__, nullptr, true, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CaptureStderr capture;
        EXPECT_EQ(gen_switch_set_by_name(c.name, c.value, c.create), c.answer);
        const std::string err = capture.text();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    EXPECT_EQ(g_off.value, 1);
    EXPECT_EQ(g_off.source, GEN_SWITCH_RUNTIME);
    // The recorded text keeps the caller's spelling, although the lookup ignored case. The earlier
    // gen_switch_set on g_on does not appear, so only changes by name are recorded here.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"-QMKArgXtestswitchoff", "-QMKArgZChildOnlySwitch"}));
    EXPECT_STREQ(std::getenv("QMK_GSW_ChildOnlySwitch"), "0");

    // A record the program never defined answers true after an error and
    // cannot be changed.
    GSwitch stray = {"StraySwitch", 0, nullptr, 0, 0, 0, 0, "stray.cpp", 1, 0, nullptr};
    CaptureStderr capture;
    EXPECT_TRUE(gen_switch_value(&stray));
    gen_switch_set(&stray, true);
    const std::string err = capture.text();
    EXPECT_NE(
        err.find("error: Unregistered switch StraySwitch is being used after switch initialization is complete.\n"),
        std::string::npos);
    EXPECT_NE(
        err.find("error: Unregistered switch StraySwitch is being modified after switch initialization is complete.\n"),
        std::string::npos);
    // The stored value is still 0, so the true answered above is a fixed reply and not the
    // record's content.
    EXPECT_EQ(stray.value, 0);
}

TEST_F(GenSwitchTest, ThePassRunsOnce) {
    Args first({"prog", "-QMKZTestSwitchOn"});
    run_pass(first);
    Args second({"prog", "-QMKXTestSwitchOn"});
    run_pass(second);
    // The second pass neither removes the argument nor applies it, so g_on keeps the value from
    // the first.
    EXPECT_EQ(second.remaining(), (std::vector<std::string>{"prog", "-QMKXTestSwitchOn"}));
    EXPECT_FALSE(gen_switch_value(&g_on));
    // A host's arguments are only taken while no pass has run.
    char* host_args[] = {const_cast<char*>("ignored"), const_cast<char*>("-QMKXTestSwitchOff"), nullptr};
    // The count of 2 leaves out the closing null. The call has no effect here because a pass has
    // already run; the same call after the reset below takes the setting.
    gen_switch_init_from_args("lib", 2, host_args);
    EXPECT_FALSE(gen_switch_value(&g_off));

    gen_switch_reset(program_.c_str());
    gen_switch_init_from_args("lib", 2, host_args);
    EXPECT_TRUE(gen_switch_value(&g_off));
    EXPECT_EQ(g_off.source, GEN_SWITCH_COMMAND_LINE);
    EXPECT_STREQ(host_args[1], "-QMKXTestSwitchOff");  // the host's vector stays as it was
}

TEST_F(GenSwitchTest, LookupListAndSourceNames) {
    Args args({"prog"});
    run_pass(args);
    // Lookup ignores case and answers the defining record itself, so the pointers can be compared.
    EXPECT_EQ(gen_switch_lookup("TESTSWITCHOFF"), &g_off);
    EXPECT_EQ(gen_switch_lookup("NoSuchSwitch"), nullptr);
    EXPECT_EQ(gen_switch_lookup(nullptr), nullptr);
    GSwitch** all = nullptr;
    int count = 0;
    gen_switch_list_all(&count, &all);
    int shared = 0;
    bool sample = false;
    for (int i = 0; i < count; ++i) {
        // Two records name this switch, but the list must hold their common state just once.
        if (all[i] == g_shared_a.real_switch_ptr) ++shared;
        // This switch is not defined by the test, so finding it shows that the list reaches beyond
        // these definitions. If it is missing or its value is not 0, sample stays or becomes
        // false.
        if (std::string(all[i]->name) == "SampleGSwitch") sample = all[i]->value == 0;
    }
    // The caller frees the array alone; its entries are the live switch records.
    gen_free_hook(all);
    EXPECT_EQ(shared, 1);
    EXPECT_TRUE(sample);

    // Indexed by source number, so the order must match the constants. Number 6 lies past the
    // known sources and reads "Unknown".
    const char* const names[] = {"Compiled In",      "Environment Variable", "GSW File", "Command Line",
                                 "Command Line Arg", "Runtime",              "Unknown"};
    for (uint32_t source = 0; source < 7; ++source) {
        SCOPED_TRACE(source);
        EXPECT_STREQ(gen_switch_source_name(source), names[source]);
    }
}

// Plain TEST without the fixture, because each case resets the switches in its own child process.
// In the last check the child exits with 0 if the second record resolved to the first and with 2
// if not, which stays distinct from the 1 of a fatal error.
TEST(GenSwitchDeathTest, ConflictingDefinitionsAndLateRegistrationsEndTheProgram) {
    struct Case {
        int line;
        GSwitch second;
        bool after_pass;
        const char* message;
    };
    GSwitch first = {"TestConflict", 1, nullptr, 0, 0, 0, 0, "src/a.cpp", 10, 1, nullptr};
    const Case cases[] = {
        {__LINE__, {"testconflict", 1, nullptr, 0, 0, 0, 0, "src/b.cpp", 10, 1, nullptr}, false,
         "fatal: Error: GSwitch testconflict is defined in multiple files \\(src/b.cpp, src/a.cpp\\)\n"},
        {__LINE__, {"TestConflict", 1, nullptr, 0, 0, 0, 0, "SRC\\A.cpp", 12, 1, nullptr}, false,
         "fatal: Error: GSwitch TestConflict is defined on multiple lines of the same file: "
         "SRC\\\\A.cpp#\\(12,10\\)\n"},
        {__LINE__, {"LateSwitch", 1, nullptr, 0, 0, 0, 0, "src/a.cpp", 20, 1, nullptr}, true,
         "fatal: Switch LateSwitch being registered after initialization is complete.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The statement runs in a child process, so its registrations do not reach this one. It
        // copies the records because registering writes to them. The message is a regular
        // expression, which is why the rows escape parentheses and backslashes.
        EXPECT_EXIT(
            {
                gen_switch_reset("/nonexistent/prog");
                GSwitch a = first;
                GSwitch b = c.second;
                gen_switch_register(&a);
                if (c.after_pass) {
                    // A pass without arguments is enough to complete initialization, after which
                    // the second registration must fail.
                    int argc = 0;
                    gen_switch_process_args(&argc, nullptr);
                }
                gen_switch_register(&b);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
    // The same file and line twice is one definition, not a conflict.
    EXPECT_EXIT(
        {
            gen_switch_reset("/nonexistent/prog");
            GSwitch a = first;
            GSwitch b = first;
            b.file = "SRC\\A.CPP";
            gen_switch_register(&a);
            gen_switch_register(&b);
            std::exit(b.real_switch_ptr == &a ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
