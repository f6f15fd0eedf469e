// Named items in their hash tables, and configuration items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbconfigurable.h"
#include "dbserv/dbcore/dbhash_item.h"

namespace {

// Records its own destruction, to see what deleting a list reaches.
class CountedItem : public dbhash_item {
public:
    CountedItem(const char* name, std::vector<std::string>* gone) : dbhash_item(name), gone_(gone) {}
    // The base destructor has not run yet at this point, so name is still readable. The vector
    // must outlive the items.
    ~CountedItem() override { gone_->push_back(name); }

private:
    std::vector<std::string>* gone_;
};

// The smallest concrete dbconfigurable: both overrides succeed without doing anything, so the
// tests meet only the base class's item handling.
class Settings : public dbconfigurable {
public:
    dberr read_config() override { return dberr_none; }
    dberr apply_config() override { return dberr_none; }
};

TEST(DbHashTest, BucketIsAnUpperCasedFnv1aHashModulo1023) {
    // FNV-1a (32-bit) of "A" is 0xc40bf6cc, of "PC" 0x2e000424.
    EXPECT_EQ(dbhash_bucket("a"), 0xc40bf6ccu % 1023);
    EXPECT_EQ(dbhash_bucket("pc"), 0x2e000424u % 1023);
    EXPECT_EQ(dbhash_bucket("A"), 0xc40bf6ccu % 1023);
    // With no byte to mix in, an empty name leaves the FNV-1a starting value.
    EXPECT_EQ(dbhash_bucket(""), 0x811c9dc5u % 1023);
    // These bytes are negative where char is signed; the bucket must still land inside the table.
    EXPECT_LT(dbhash_bucket("\xff\xfe"), 1023u);
}

TEST(DbHashTest, NamesMatchAsciiLettersInAnyCaseOnly) {
    dbhash_table table;
    dbhash_table_init(&table);
    std::vector<std::string> gone;
    auto* pc = new CountedItem("pc", &gone);
    // Both items are chained behind pc, so the single dbhash_insert_list call below enters all
    // three.
    dbhash_item_list_append(pc, new CountedItem("r1", &gone));
    dbhash_item_list_append(pc, new CountedItem("R1x", &gone));
    dbhash_insert_list(&table, pc);

    struct Case {
        int line;
        const char* name;
        const char* found;  // null: none
    } cases[] = {
        {__LINE__, "PC", "pc"}, {__LINE__, "Pc", "pc"},  {__LINE__, "pc", "pc"},
        {__LINE__, "R1", "r1"}, {__LINE__, "r2", nullptr}, {__LINE__, "r1X", "R1x"},
        {__LINE__, "p", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbhash_item* item = dbhash_find(&table, c.name);
        if (!c.found) {
            EXPECT_EQ(item, nullptr);
        } else {
            ASSERT_NE(item, nullptr);
            EXPECT_STREQ(item->name, c.found);
        }
    }
    delete pc;
    // Only the head was deleted by hand; the rest follow in list order.
    EXPECT_EQ(gone, (std::vector<std::string>{"pc", "r1", "R1x"}));
}

// Deleting the chain by recursion, one nested destructor per item, could exhaust the stack at this
// length. The count shows that every item was reached.
TEST(DbHashTest, DeletingTheHeadOfALongListDeletesEveryItem) {
    std::vector<std::string> gone;
    auto* head = new CountedItem("r0", &gone);
    dbhash_item* last = head;
    for (int i = 1; i < 200000; ++i) {
        auto* item = new CountedItem("r", &gone);
        last->next = item;
        last = item;
    }
    delete head;
    EXPECT_EQ(gone.size(), 200000u);
}

TEST(DbHashTest, NullNameEndsTheProgramWithTheAssertion) {
    // The call runs in a child process, so its exit does not end the test program. The pattern
    // includes the 74 in the message and must change along with it.
    EXPECT_EXIT(dbhash_bucket(nullptr), ::testing::ExitedWithCode(1), "name != 0.*dbcore.*74");
}

// Values parse with C prefixes, so "0x10" is 16 and "010" is 8, and text after the digits is
// ignored. 0x100000001 keeps its low 32 bits and gives 1. Text without a number, an item without a
// value and a missing item all give -1, so a caller cannot tell these from a stored -1. The
// default text "9" is not used as a fallback.
TEST(DbConfigurableTest, IntegerValuesTakeTheUsualPrefixes) {
    Settings settings;
    struct Case {
        int line;
        const char* value;  // null: the item has no value
        int32_t expected;
    } cases[] = {
        {__LINE__, "0x10", 16}, {__LINE__, "010", 8},         {__LINE__, "12", 12},
        {__LINE__, "-5", -5},   {__LINE__, "abc", -1},        {__LINE__, "7 apples", 7},
        {__LINE__, nullptr, -1}, {__LINE__, "0x100000001", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // One Settings object holds the items of all rows, so each needs its own name.
        std::string name = "item" + std::to_string(n++);
        auto* item = new dbconfig_item(name.c_str(), DBCONFIG_TEXT, "9", 0, 0);
        if (c.value) dbconfig_item_add_value(item, c.value);
        settings.add_config_item(item);
        EXPECT_EQ(settings.get_config_int(name.c_str()), c.expected);
        if (!c.value) {
            EXPECT_EQ(settings.get_config_string(name.c_str()), nullptr);
        }
    }
    EXPECT_EQ(settings.get_config_int("missing"), -1);
    EXPECT_EQ(settings.get_config_string("missing"), nullptr);
}

TEST(DbConfigurableTest, ItemsListNewestFirstAndKeepTheirDeclaration) {
    Settings settings;
    auto* first = new dbconfig_item("first", DBCONFIG_CHOICE, "little endian", 1, 0);
    dbconfig_item_add_choice(first, "little endian");
    dbconfig_item_add_choice(first, "big endian");
    settings.add_config_item(first);
    settings.add_config_item(new dbconfig_item("second", DBCONFIG_ON_OFF, nullptr, 2, 3));

    ASSERT_NE(settings.config_items, nullptr);
    EXPECT_STREQ(settings.config_items->name, "second");
    // Adding puts the item at the head and links the former head behind it.
    EXPECT_EQ(settings.config_items->next, first);
    dbconfig_item* found = settings.find_config_item("FIRST");
    ASSERT_EQ(found, first);
    EXPECT_STREQ(found->default_text, "little endian");
    // Stops the test before choices[1] is read from a shorter list.
    ASSERT_EQ(found->choice_count, 2u);
    EXPECT_STREQ(found->choices[1], "big endian");
    EXPECT_EQ(settings.find_config_item("second")->default_text, nullptr);
    EXPECT_EQ(settings.find_config_item("second")->second_attribute, 3);
}

}  // namespace
