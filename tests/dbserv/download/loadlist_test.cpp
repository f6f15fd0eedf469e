// The load list and the "loadlist" command.
#include "dbserv/download/loadlist.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_download_target.h"

namespace {

const char* const kUsage =
    "Usage: loadlist [-report|-on|-off|-remove|-verbose[on|off]] [section name]\n";

TEST(LoadListCommand, CommandsAndTheirOutput) {
    // Each row runs on the state the rows before it left.
    struct Step {
        int line;
        std::string rest;  // "<null>": no rest of line
        int result;
        std::string output;
    };
    const std::string long_name(50, 'L');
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
    FakeDownloadTarget target;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        target.output.clear();
        EXPECT_EQ(step.result,
                  LoadListCommand(step.rest == "<null>" ? nullptr : step.rest.c_str()));
        EXPECT_EQ(step.output, target.output);
    }
    EXPECT_TRUE(LoadListVerbose());
}

TEST(LoadList, EntriesKeepInsertionOrderAndReplaceCallbacks) {
    FakeDownloadTarget target;
    EXPECT_EQ(0, SetLoadListEntry("", 1, nullptr));
    EXPECT_EQ(0, RemoveLoadListEntry(".a"));
    ASSERT_EQ(1, SetLoadListEntry(".a", 1, DownloadWriteBlock));
    ASSERT_EQ(1, SetLoadListEntry(".b", 0, nullptr));
    ASSERT_EQ(1, SetLoadListEntry(".A", 0, nullptr));
    LoadListEntry* head = GetLoadList();
    ASSERT_NE(nullptr, head);
    EXPECT_STREQ(".a", head->name);
    EXPECT_EQ(0, head->on);
    EXPECT_EQ(nullptr, head->write);
    EXPECT_STREQ(".b", head->next->name);
    EXPECT_EQ(1, RemoveLoadListEntry(".B"));
    EXPECT_EQ(nullptr, head->next);
    FreeLoadList();
    EXPECT_EQ(nullptr, GetLoadList());
}

TEST(LoadList, RegistersTheCommand) {
    FakeDownloadTarget target;
    ASSERT_EQ(1, RegisterLoadListCommand());
    EXPECT_EQ("loadlist", target.command_name);
    EXPECT_EQ(&LoadListCommand, target.command_handler);
}

}  // namespace
