// The load list.
#include "dbserv/download/loadlist.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_download_target.h"

namespace {

TEST(LoadList, EntriesKeepInsertionOrderAndReplaceCallbacks) {
    FakeDownloadTarget target;
    // An empty name is refused with 0 and leaves nothing in the list.
    EXPECT_EQ(0, SetLoadListEntry("", 1, nullptr));
    EXPECT_EQ(0, RemoveLoadListEntry(".a"));
    ASSERT_EQ(1, SetLoadListEntry(".a", 1, DownloadWriteBlock));
    ASSERT_EQ(1, SetLoadListEntry(".b", 0, nullptr));
    // Names match without regard to case, so this updates the first entry in place and appends no
    // third one.
    ASSERT_EQ(1, SetLoadListEntry(".A", 0, nullptr));
    LoadListEntry* head = GetLoadList();
    ASSERT_NE(nullptr, head);
    EXPECT_STREQ(".a", head->name);
    EXPECT_EQ(0, head->on);
    EXPECT_EQ(nullptr, head->write);
    EXPECT_STREQ(".b", head->next->name);
    // Removal ignores case as well and unlinks the tail.
    EXPECT_EQ(1, RemoveLoadListEntry(".B"));
    EXPECT_EQ(nullptr, head->next);
    FreeLoadList();
    EXPECT_EQ(nullptr, GetLoadList());
}

}  // namespace
