// The "loadlist" command on the program loader's load list.
#include "dbserv/script/loadlist_command.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/download/loadlist.h"
#include "fake_services.h"

namespace {

// The load list and its verbose flag are global to the process. Clearing them before and after
// each test keeps one test's sections out of the next.
class LoadListCommandTest : public ScriptGlueTest {
protected:
    void SetUp() override {
        ScriptGlueTest::SetUp();
        FreeLoadList();
        SetLoadListVerbose(false);
    }
    void TearDown() override {
        FreeLoadList();
        SetLoadListVerbose(false);
        ScriptGlueTest::TearDown();
    }
};

const char* const kUsage =
    "Usage: loadlist [-report|-on|-off|-remove|-verbose[on|off]] [section name]\n";

TEST_F(LoadListCommandTest, CommandsAndTheirOutput) {
    // Each row runs on the state the rows before it left.
    struct Step {
        int line;
        // A std::string cannot hold a null pointer, so the loop turns this marker into nullptr.
        // The empty string is passed as it is and has its own row.
        std::string rest;  // "<null>": no rest of line
        // 1 means the command was carried out, 0 that it failed.
        int result;
        std::string output;
    };
    // Longer than the padded name column, so it must print whole. Its first 40 characters must not
    // match it, which shows that names are compared in full.
    const std::string long_name(50, 'L');
    // Naming an unlisted section with -on or -off adds it. Names and options ignore case: -off
    // .TEXT changes the entry made as .text and keeps its first spelling. Erasing a missing list
    // succeeds, but removing a section that is not listed fails.
    const Step steps[] = {
        {__LINE__, "<null>", 1, "No load list exists\n"},
        {__LINE__, "-remove", 1, "Load list erased\n"},
        {__LINE__, "-remove .text", 0, "Section name '.text' not found on load list\n"},
        {__LINE__, "-off .bss", 1, "loadlist: OFF : .bss                                    \n"},
        {__LINE__, "-ON .text", 1, "loadlist: ON  : .text                                   \n"},
        {__LINE__, "-off .TEXT", 1, "loadlist: OFF : .text                                   \n"},
        {__LINE__, "-report", 1,
         "loadlist: OFF : .bss                                    \n"
         "loadlist: OFF : .text                                   \n"},
        {__LINE__, "-report .data", 0, "Section name '.data' not found on load list\n"},
        {__LINE__, "-on " + long_name, 1, "loadlist: ON  : " + long_name + "\n"},
        {__LINE__, "-report " + long_name, 1, "loadlist: ON  : " + long_name + "\n"},
        {__LINE__, "-report " + long_name.substr(0, 40), 0,
         "Section name '" + long_name.substr(0, 40) + "' not found on load list\n"},
        {__LINE__, "-remove .bss", 1, "Section name '.bss' removed from load list\n"},
        {__LINE__, "-on", 0, kUsage},
        {__LINE__, "-bogus x", 0, kUsage},
        {__LINE__, "-verbose", 1, "loadlist verbose: off\n"},
        {__LINE__, "-v ON", 1, "loadlist verbose: on\n"},
        {__LINE__, "-verbose maybe", 0, kUsage},
        {__LINE__, "-remove", 1, "Load list erased\n"},
        {__LINE__, "", 1, "No load list exists\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        // Drops earlier output so that the comparison sees this step alone.
        take_output();
        EXPECT_EQ(step.result, LoadListCommand(step.rest == "<null>" ? nullptr : step.rest.c_str()));
        EXPECT_EQ(step.output, take_output());
    }
    // Neither the rejected -verbose maybe nor erasing the list changed the flag set by -v ON.
    EXPECT_TRUE(LoadListVerbose());
}

TEST_F(LoadListCommandTest, RegisteredAsASimpleCommand) {
    RegisterLoadListCommand();
    ASSERT_EQ(line("loadlist -off .bss"), 0);
    EXPECT_EQ(take_output(), "loadlist: OFF : .bss                                    \n");
    // The handler's 0 becomes return code 1, and the general error text follows the usage text.
    EXPECT_EQ(line("loadlist -on"), 1);
    EXPECT_EQ(take_output(), std::string(kUsage) + "Error: General Error\n");
}


}  // namespace
