// Configuration-item lists: growth, warnings, getters, setters, copies,
// comparisons and the per-core names.
#include "dbserv/trace/TraceConfigItems.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/stp_transport/stp_test_util.h"
#include "support/gen_owned.h"
#include "trace_items_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Builds small item lists through the add, set, copy and compare calls and checks the texts,
// flags, capacities and warnings they leave behind. An item keeps its value as text next to a
// type; getters check the type and then interpret the text, and a choice becomes an integer
// through its position or a parallel integer array. Item names are matched without regard to case.
// The fixture supplies the main list and collects warnings, while a second list made inside a test
// has to be released by that test.
const char* const kAbc[] = {"A", "B", "C"};
// Chosen to differ from the positions 0, 1 and 2, so that mixing up a position and an integer
// shows.
const uint32_t kAbcInts[] = {5, 7, 9};

// Names in storage order, so a comparison checks the order of the items as well as their presence.
std::vector<std::string> names_of(const TraceConfigItems& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < TraceConfigItems_count(&list); ++i) out.push_back(list.items[i].name);
    return out;
}

std::vector<std::string> choices_of(const TraceConfigItem* item) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < item->num_choices; ++i) out.push_back(item->choices[i]);
    return out;
}

// Uses the integers' own count, which can differ from the number of choices, as after replacing
// choices without giving new integers.
std::vector<uint32_t> ints_of(const TraceConfigItem* item) {
    return std::vector<uint32_t>(item->choice_ints, item->choice_ints + item->num_choice_ints);
}

TEST_F(TraceItemsTest, NewListIsEmptyAndAllowsNewItems) {
    EXPECT_EQ(TraceConfigItems_count(&list), 0u);
    // Once this flag is 0 an addition still takes place, but with a warning.
    EXPECT_EQ(list.state.allow_new_items, 1);
    EXPECT_EQ(list.gui_label, nullptr);
    EXPECT_EQ(list.help_key, nullptr);
    EXPECT_EQ(TraceConfigItems_findItem(&list, "x"), nullptr);
}

TEST_F(TraceItemsTest, CapacityStartsAtTwentyAndDoubles) {
    // Twenty items fill the first array exactly, so the capacity must not have moved yet; the next
    // addition takes it to 40.
    for (int i = 0; i < 20; ++i) TraceConfigItems_addBool(&list, std::to_string(i).c_str(), true, false);
    EXPECT_EQ(list.state.capacity, 20u);
    TraceConfigItems_addBool(&list, "20", false, false);
    EXPECT_EQ(list.state.capacity, 40u);
    EXPECT_EQ(list.num, 21u);
    // Earlier items survive the move to the larger array.
    EXPECT_EQ(value_of("0"), "On");
    EXPECT_EQ(value_of("20"), "Off");

    // A copy holds exactly its items; the next addition doubles that.
    TraceConfigItems copy;
    // The copy gets arrays of its own and must be destroyed separately from the fixture's list.
    TraceConfigItems_initCopy(&copy, &list);
    EXPECT_EQ(copy.state.capacity, 21u);
    // The copy is full with 21 items, so one more doubles it to 42.
    TraceConfigItems_addNum(&copy, "extra", 1, false);
    EXPECT_EQ(copy.state.capacity, 42u);
    traceconfigitems_destroy(&copy);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TraceItemsTest, ListWithItemsButNoCapacityGrowsFromItsCount) {
    // As a list read from a message arrives: exactly num items, capacity 0.
    TraceConfigItems_addBool(&list, "a", true, false);
    TraceConfigItems_addBool(&list, "b", true, false);
    TraceConfigItems_addBool(&list, "c", true, false);
    TraceConfigItems wire;
    TraceConfigItems_initCopy(&wire, &list);
    // The array holds three items while the capacity claims none. Growth has to start from the
    // count, giving 2 * 3 = 6, and must carry the three items over.
    wire.state.capacity = 0;
    TraceConfigItems_addString(&wire, "d", "text", false);
    EXPECT_EQ(wire.state.capacity, 6u);
    EXPECT_EQ(names_of(wire), (Strings{"a", "b", "c", "d"}));
    traceconfigitems_destroy(&wire);
}

TEST_F(TraceItemsTest, ListFromTheWireIsUsedAsItIs) {
    TraceConfigItems_addChoice(&list, "Port", 3, kAbc, "C", kAbcInts);
    // Added as hidden, which also marks it temporary; that flag is checked again after the
    // transfer.
    TraceConfigItems_addNum(&list, "Size", 0x4000, true);
    TraceConfigItems_setHelpKey(&list, "Size", "help.size");
    list.gui_label = gen_strdup("ETM");
    auto m = new_binary();
    traceconfigitems_write(list, *m);
    auto back = receive(*m);
    TraceConfigItems read;
    // The list is initialised before it is read into, and destroyed at the end like any other.
    traceconfigitems_init(&read);
    traceconfigitems_read(&read, *back, nullptr);

    EXPECT_EQ(TraceConfigItems_equal(&list, &read), 1);
    EXPECT_EQ(TraceConfigItems_diff(&list, &read, false), nullptr);
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&read, "port"), 9u);
    EXPECT_EQ(TraceConfigItems_getNum(&read, "Size"), 0x4000u);
    EXPECT_STREQ(read.items[1].help_key, "help.size");
    EXPECT_TRUE(read.items[1].temporary);
    EXPECT_STREQ(read.gui_label, "ETM");
    // Two items came in, so the third one doubles the count to a capacity of 4.
    TraceConfigItems_addBool(&read, "Extra", true, false);
    EXPECT_EQ(read.state.capacity, 4u);
    EXPECT_EQ(TraceConfigItems_getNum(&read, "Size"), 0x4000u);
    traceconfigitems_destroy(&read);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TraceItemsTest, AddItemKeepsTheValueTwiceAndHiddenMeansTemporary) {
    TraceConfigItem* item = TraceConfigItems_addItem(&list, TRACE_CONFIG_STRING, "Name", "v", true);
    EXPECT_STREQ(item->name, "Name");
    EXPECT_STREQ(item->value, "v");
    EXPECT_STREQ(item->default_value, "v");
    // Two separate strings, so a setter can replace the value while the default stays.
    EXPECT_NE(item->value, item->default_value);
    EXPECT_TRUE(item->hidden);
    EXPECT_TRUE(item->temporary);
    EXPECT_FALSE(item->disabled);

    // The largest 64-bit number must come out unsigned and in full, as sixteen hexadecimal digits.
    item = TraceConfigItems_addNum(&list, "Size", 0xFFFFFFFFFFFFFFFFull, false);
    EXPECT_STREQ(item->value, "0xffffffffffffffff");
    EXPECT_FALSE(item->hidden);
    EXPECT_FALSE(item->temporary);
    EXPECT_EQ(item->type, TRACE_CONFIG_NUM);
}

TEST_F(TraceItemsTest, AdditionsWarnButHappen) {
    TraceConfigItems_addBool(&list, "Mode", true, false);
    TraceConfigItems_addString(&list, "MODE", "second", false);
    // Additions are now unwelcome, yet "Late" must still end up in the list; the flag leads to a
    // warning, not a refusal.
    list.state.allow_new_items = 0;
    TraceConfigItems_addNum(&list, "Late", 3, false);
    EXPECT_EQ(warnings(), (Strings{
                              "TraceConfigItems::addItem: there is already an item named \"MODE\".",
                              "TraceConfigItems::addItem: \"Late\" added when new items are not allowed.",
                          }));
    EXPECT_EQ(names_of(list), (Strings{"Mode", "MODE", "Late"}));
    // Find, get and set use the first of two alike names.
    EXPECT_EQ(TraceConfigItems_getBool(&list, "mode"), 1);
    EXPECT_EQ(TraceConfigItems_setBool(&list, "mode", false, false), &list.items[0]);
    // The lookup stops at the first match, so asking for "MODE" shows the value of "Mode". The
    // second item can be reached by index.
    EXPECT_EQ(value_of("MODE"), "Off");
    EXPECT_STREQ(list.items[1].value, "second");
}

TEST_F(TraceItemsTest, GettersReadValuesAndRefuseOtherTypes) {
    TraceConfigItems_addItem(&list, TRACE_CONFIG_BOOL, "b-on", "on", false);
    // "yes" is not accepted as true: it reads as 0, without a warning.
    TraceConfigItems_addItem(&list, TRACE_CONFIG_BOOL, "b-yes", "yes", false);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "n-hex", "0x10", false);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "n-dec", "10", false);
    // Leading blanks are skipped and a leading zero means octal, so "  010" reads as 8, not 10.
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "n-oct", "  010", false);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "n-null", nullptr, false);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "n-text", "junk", false);
    TraceConfigItems_addString(&list, "s", "text", false);
    TraceConfigItems_addChoice(&list, "c", 3, kAbc, "B", nullptr);

    struct Case {
        int line;
        const char* name;
        uint64_t num;  // getBool or getNum by the name's first letter
    };
    // The "n-null", "n-text" and "nope" rows show that a missing value, unreadable text and an
    // absent item all give 0 silently. A caller cannot tell these from a real 0.
    const Case cases[] = {
        {__LINE__, "B-ON", 1},   {__LINE__, "b-yes", 0}, {__LINE__, "n-hex", 16}, {__LINE__, "n-dec", 10},
        {__LINE__, "n-oct", 8},  {__LINE__, "n-null", 0}, {__LINE__, "n-text", 0}, {__LINE__, "nope", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The first letter picks the getter, so "nope" goes through getNum although no such item
        // exists.
        uint64_t got = c.name[0] == 'n' ? TraceConfigItems_getNum(&list, c.name)
                                        : static_cast<uint64_t>(TraceConfigItems_getBool(&list, c.name));
        EXPECT_EQ(got, c.num);
    }
    EXPECT_TRUE(warnings().empty());

    EXPECT_STREQ(TraceConfigItems_getString(&list, "s"), "text");
    // The string getter also serves choices and returns the chosen text.
    EXPECT_STREQ(TraceConfigItems_getString(&list, "c"), "B");
    EXPECT_EQ(TraceConfigItems_getString(&list, "absent"), nullptr);
    // From here each getter meets an item of the wrong type. It answers 0 or null and records one
    // warning, whereas the absent item above gave null without one.
    EXPECT_EQ(TraceConfigItems_getBool(&list, "s"), 0);
    EXPECT_EQ(TraceConfigItems_getNum(&list, "c"), 0u);
    EXPECT_EQ(TraceConfigItems_getString(&list, "b-on"), nullptr);
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "n-hex"), 0u);
    EXPECT_EQ(warnings(), (Strings{
                              "TraceConfigItems::getBool called on non-Bool item \"s\".",
                              "TraceConfigItems::getNum called on non-Num item \"c\".",
                              "TraceConfigItems::getString called on non-String non-Choice item \"b-on\".",
                              "TraceConfigItems::getChoiceInt called on non-Choice item \"n-hex\".",
                          }));
}

TEST_F(TraceItemsTest, ChoiceIntIsPositionOrChoiceInteger) {
    TraceConfigItems_addChoice(&list, "pos", 3, kAbc, "b", nullptr);
    TraceConfigItems_addChoice(&list, "ints", 3, kAbc, "b", kAbcInts);
    // Adding does not check the value against the choices; the mismatch is reported when the
    // integer is asked for.
    TraceConfigItems_addChoice(&list, "bad", 3, kAbc, "D", kAbcInts);
    // Without integers the position counts: "b" matches "B" at position 1. With integers the same
    // choice gives 7.
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "pos"), 1u);
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "ints"), 7u);
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "bad"), 0u);
    // An absent item also gives 0, but without the warning that an invalid value causes.
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "absent"), 0u);
    EXPECT_EQ(warnings(), (Strings{"TraceConfigItems::getChoiceInt 'bad' has invalid value 'D'."}));
}

TEST_F(TraceItemsTest, ChoiceWithFewerIntegersThanChoicesIsNotReadPastItsIntegers) {
    // The trace server may send such an item; its last choice has no integer.
    TraceConfigItem* item = TraceConfigItems_addChoice(&list, "short", 3, kAbc, "C", kAbcInts);
    // The array still holds three integers, but the count now covers two. "C" at position 2 must
    // be treated as having none, even though a 9 is stored there.
    item->num_choice_ints = 2;
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "short"), 0u);
    EXPECT_EQ(warnings(), (Strings{"TraceConfigItems::getChoiceInt 'short' has invalid value 'C'."}));
    // The 9 lies beyond the count and must not be found, while 7 at position 1 still selects "B".
    EXPECT_EQ(TraceConfigItems_setChoiceInt(&list, "short", 9), 0);
    EXPECT_EQ(TraceConfigItems_setChoiceInt(&list, "short", 7), 1);
    EXPECT_EQ(value_of("short"), "B");
}

TEST_F(TraceItemsTest, SettersChangeTheirOwnTypeOnly) {
    TraceConfigItems_addBool(&list, "b", false, false);
    TraceConfigItems_addNum(&list, "n", 1, false);
    TraceConfigItems_addString(&list, "s", "x", false);
    TraceConfigItems_addChoice(&list, "c", 3, kAbc, "A", nullptr);

    struct Case {
        int line;
        const char* name;
        char kind;  // which setter: b, n, s
        bool answers;
        const char* value;  // the item's value afterwards
    };
    // The rows run in order on one list, so a value set by one row is what a later refusal must
    // leave in place. "B2", "N2" and "S2" do not exist beforehand and are created by their
    // setters. The string setter also accepts the choice item and stores "new", which is not among
    // its choices.
    const Case cases[] = {
        {__LINE__, "b", 'b', true, "On"},   {__LINE__, "n", 'b', false, "0x1"}, {__LINE__, "n", 'n', true, "0xab"},
        {__LINE__, "s", 'n', false, "x"},   {__LINE__, "s", 's', true, "new"},   {__LINE__, "c", 's', true, "new"},
        {__LINE__, "b", 's', false, "On"},  {__LINE__, "B2", 'b', true, "On"},   {__LINE__, "N2", 'n', true, "0xab"},
        {__LINE__, "S2", 's', true, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TraceConfigItem* got = nullptr;
        if (c.kind == 'b') got = TraceConfigItems_setBool(&list, c.name, true, false);
        if (c.kind == 'n') got = TraceConfigItems_setNum(&list, c.name, 0xab, false);
        if (c.kind == 's') got = TraceConfigItems_setString(&list, c.name, "new", false);
        EXPECT_EQ(got != nullptr, c.answers);
        EXPECT_EQ(value_of(c.name), c.value);
    }
    // A setter changes the value only; default_value stays what was added.
    EXPECT_STREQ(TraceConfigItems_findItem(&list, "n")->default_value, "0x1");
    // The last argument is the hidden flag. Setting it on an existing item marks the item
    // temporary as well, as adding a hidden item does.
    TraceConfigItem* item = TraceConfigItems_setNum(&list, "n", 2, true);
    EXPECT_TRUE(item->hidden);
    EXPECT_TRUE(item->temporary);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TraceItemsTest, SetChoiceAcceptsOnlyItsChoices) {
    // Without choices there is nothing to build a new item from, so the call answers null and the
    // list stays empty.
    EXPECT_EQ(TraceConfigItems_setChoice(&list, "none", "A", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(TraceConfigItems_count(&list), 0u);

    // With choices supplied the missing item is created, together with its texts and integers.
    TraceConfigItem* item = TraceConfigItems_setChoice(&list, "c", "B", 3, kAbc, kAbcInts);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(choices_of(item), (Strings{"A", "B", "C"}));
    EXPECT_EQ(ints_of(item), (std::vector<uint32_t>{5, 7, 9}));
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "c"), 7u);

    // Both the item name and the value match in another case. The value is stored as given, so it
    // reads "c" afterwards, not "C".
    EXPECT_NE(TraceConfigItems_setChoice(&list, "C", "c", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(value_of("c"), "c");
    // A value outside the choices is refused with a warning and the old value stays. This is
    // stricter than adding, which takes such a value.
    EXPECT_EQ(TraceConfigItems_setChoice(&list, "c", "Z", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(value_of("c"), "c");
    EXPECT_EQ(warnings(), (Strings{"TraceConfigItems::setChoice 'Z' is not a vaild value for 'c'."}));

    TraceConfigItems_addBool(&list, "b", true, false);
    // An item of another type is not turned into a choice, even when choices are supplied.
    EXPECT_EQ(TraceConfigItems_setChoice(&list, "b", "On", 3, kAbc, nullptr), nullptr);
    EXPECT_EQ(value_of("b"), "On");
}

TEST_F(TraceItemsTest, SetChoiceIntByPositionOrInteger) {
    TraceConfigItems_addChoice(&list, "pos", 3, kAbc, "A", nullptr);
    TraceConfigItems_addChoice(&list, "ints", 3, kAbc, "A", kAbcInts);
    TraceConfigItems_addNum(&list, "num", 1, false);
    struct Case {
        int line;
        const char* name;
        uint32_t integer;
        int answer;
        const char* value;
    };
    // For "pos" the valid positions are 0 to 2, so 3 is refused. For "ints" the value 1 is refused
    // although position 1 exists, because the integers replace the positions once they are
    // present.
    const Case cases[] = {
        {__LINE__, "pos", 2, 1, "C"},  {__LINE__, "pos", 3, 0, "C"},  {__LINE__, "ints", 9, 1, "C"},
        {__LINE__, "ints", 1, 0, "C"}, {__LINE__, "ints", 5, 1, "A"}, {__LINE__, "num", 0, 0, "0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TraceConfigItems_setChoiceInt(&list, c.name, c.integer), c.answer);
        EXPECT_EQ(value_of(c.name), c.value);
    }
    // There is no way to create an item from an integer alone, so an absent name gives 0.
    EXPECT_EQ(TraceConfigItems_setChoiceInt(&list, "absent", 0), 0);
}

TEST_F(TraceItemsTest, ReplaceChoices) {
    TraceConfigItems_addChoice(&list, "c", 3, kAbc, "A", kAbcInts);
    const char* const two[] = {"X", "Y"};
    const uint32_t two_ints[] = {1, 2};

    // Without integers the old ones stay.
    TraceConfigItem* item = TraceConfigItems_replaceChoices(&list, "c", 2, two, "Y", nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(choices_of(item), (Strings{"X", "Y"}));
    EXPECT_EQ(ints_of(item), (std::vector<uint32_t>{5, 7, 9}));
    EXPECT_STREQ(item->value, "Y");
    EXPECT_STREQ(item->default_value, "Y");

    // "Q" is not one of the new choices. The replacement goes ahead and a warning is recorded, in
    // the wording of the integer getter.
    item = TraceConfigItems_replaceChoices(&list, "c", 2, two, "Q", two_ints);
    EXPECT_EQ(ints_of(item), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(warnings(), (Strings{"TraceConfigItems::getChoiceInt 'c' has invalid value 'Q'."}));

    // Bits 0 and 2 of the mask keep A and C with their integers.
    item = TraceConfigItems_replaceChoicesMasked(&list, "c", 3, kAbc, "C", kAbcInts, 0x5);
    EXPECT_EQ(choices_of(item), (Strings{"A", "C"}));
    EXPECT_EQ(ints_of(item), (std::vector<uint32_t>{5, 9}));
    // "C" has moved from position 2 to position 1, and its integer 9 has moved with it.
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "c"), 9u);

    TraceConfigItems_addString(&list, "s", "x", false);
    EXPECT_EQ(TraceConfigItems_replaceChoices(&list, "s", 2, two, "X", nullptr), nullptr);
    // The mask keeps every choice, so the null answer comes from the absent name.
    EXPECT_EQ(TraceConfigItems_replaceChoicesMasked(&list, "absent", 3, kAbc, "A", nullptr, ~0ull), nullptr);
}

TEST_F(TraceItemsTest, AttributeSettersActOnTheNamedItemOnly) {
    TraceConfigItems_addBool(&list, "a", true, false);
    TraceConfigItems_addBool(&list, "b", true, false);
    // "missing" has no item and is passed over, while "B" finds item "b". The keys after an
    // unknown name must still be applied.
    const TraceConfigHelpKey keys[] = {{"a", "help.a"}, {"missing", "help.m"}, {"B", "help.b"}};
    TraceConfigItems_setHelpKeys(&list, keys, 3);
    TraceConfigItems_setConfigName(&list, "a", "cfg");
    TraceConfigItems_setParent(&list, "a", "parent");
    TraceConfigItems_setScope(&list, "a", 7);
    TraceConfigItems_setTemporary(&list, "a", true);
    // Unlike the value setters, an attribute setter does not create the item it fails to find, so
    // the count stays at 2.
    TraceConfigItems_setParent(&list, "missing", "p");
    EXPECT_EQ(TraceConfigItems_count(&list), 2u);
    // A reference into the item array. It must not be used after another addition, which may move
    // the array; the checks further down go through the list again.
    const TraceConfigItem& a = list.items[0];
    EXPECT_STREQ(a.help_key, "help.a");
    EXPECT_STREQ(list.items[1].help_key, "help.b");
    EXPECT_STREQ(a.config_name, "cfg");
    EXPECT_STREQ(a.parent, "parent");
    EXPECT_EQ(a.scope, 7u);
    EXPECT_TRUE(a.temporary);
    // The link runs one way: hiding an item makes it temporary, but marking it temporary does not
    // hide it.
    EXPECT_FALSE(a.hidden);

    // Disabling hides as well only while "DVis" is On.
    TraceConfigItems_setDisabledVisibility(&list, "a", true);
    EXPECT_TRUE(list.items[0].disabled);
    EXPECT_FALSE(list.items[0].hidden);
    TraceConfigItems_addBool(&list, "DVis", true, false);
    TraceConfigItems_setDisabledVisibility(&list, "b", true);
    EXPECT_TRUE(list.items[1].disabled);
    EXPECT_TRUE(list.items[1].hidden);
}

TEST_F(TraceItemsTest, AssignIsDeepAndKeepsTheAllowFlag) {
    TraceConfigItems_addChoice(&list, "c", 3, kAbc, "B", kAbcInts);
    list.gui_label = gen_strdup("label");
    TraceConfigItems other;
    traceconfigitems_init(&other);
    TraceConfigItems_addBool(&other, "old", true, false);
    // Differs from the source, whose flag is 1, so the check below can tell which of the two was
    // kept.
    other.state.allow_new_items = 0;

    TraceConfigItems_assign(&other, &list);
    // Assigning a list to itself must leave its contents whole; releasing the target before
    // copying would lose them.
    TraceConfigItems_assign(&other, &other);
    EXPECT_EQ(names_of(other), (Strings{"c"}));
    EXPECT_STREQ(other.gui_label, "label");
    EXPECT_EQ(other.state.allow_new_items, 0);
    // Changing the source leaves the copy as it was.
    TraceConfigItems_setChoice(&list, "c", "C", 0, nullptr, nullptr);
    // Writes into the source's own choice text. If the two lists shared strings, the copy would
    // read "Z" too.
    list.items[0].choices[0][0] = 'Z';
    EXPECT_STREQ(other.items[0].value, "B");
    EXPECT_STREQ(other.items[0].choices[0], "A");
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&other, "c"), 7u);
    traceconfigitems_destroy(&other);
}

TEST_F(TraceItemsTest, EqualDiffAndMerge) {
    TraceConfigItems_addBool(&list, "a", true, false);
    TraceConfigItems_addNum(&list, "n", 1, false);
    TraceConfigItems b;
    TraceConfigItems_initCopy(&b, &list);
    EXPECT_EQ(TraceConfigItems_equal(&list, &b), 1);
    EXPECT_EQ(TraceConfigItems_diff(&list, &b, false), nullptr);

    // Only the flags differ: unequal, and a difference unless ignored.
    TraceConfigItems_setHidden(&b, "a", true);
    EXPECT_EQ(TraceConfigItems_equal(&list, &b), 0);
    EXPECT_EQ(TraceConfigItems_diff(&list, &b, true), nullptr);
    // The result is a separate list that the caller owns. It is released with
    // TraceConfigItems_free, not with the destroy call used for lists held by value.
    TraceConfigItems* d = TraceConfigItems_diff(&list, &b, false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(names_of(*d), (Strings{"a"}));
    TraceConfigItems_free(d);

    // A changed value and an item beyond the first list's count.
    TraceConfigItems_setNum(&b, "n", 2, false);
    TraceConfigItems_addString(&b, "new", "x", false);
    // The flags of "a" still differ at this point, but they are ignored here, so the changed "n"
    // and the added "new" remain.
    d = TraceConfigItems_diff(&list, &b, true);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(names_of(*d), (Strings{"n", "new"}));
    TraceConfigItems_free(d);

    // Merging overwrites "n", appends "new" and takes over the hidden flag of "a", after which the
    // two lists are equal.
    TraceConfigItems_merge(&list, &b);
    EXPECT_EQ(names_of(list), (Strings{"a", "n", "new"}));
    EXPECT_EQ(value_of("n"), "0x2");
    EXPECT_TRUE(list.items[0].hidden);
    EXPECT_EQ(TraceConfigItems_equal(&list, &b), 1);
    // Same names, another type: not equal.
    TraceConfigItems_removeItem(&b, "new");
    TraceConfigItems_addNum(&b, "new", 0, false);
    EXPECT_EQ(TraceConfigItems_equal(&list, &b), 0);
    traceconfigitems_destroy(&b);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TraceItemsTest, AddCopyOfOwnItemAndRemove) {
    TraceConfigItems_addChoice(&list, "c", 3, kAbc, "B", kAbcInts);
    // One choice and nineteen booleans make twenty items, which fills the first array.
    for (int i = 0; i < 19; ++i) TraceConfigItems_addBool(&list, std::to_string(i).c_str(), true, false);
    // The 21st item is a copy of the first, taken while the array moves.
    TraceConfigItem* copy = TraceConfigItems_addItemCopy(&list, &list.items[0]);
    EXPECT_EQ(list.state.capacity, 40u);
    EXPECT_STREQ(copy->value, "B");
    EXPECT_EQ(choices_of(copy), (Strings{"A", "B", "C"}));
    EXPECT_EQ(warnings(), (Strings{"TraceConfigItems::addItem: there is already an item named \"c\"."}));

    // Removes the first of the two items named "c". The others move down one place, so a boolean
    // is now at index 0 and the copy goes from index 20 to 19. Item pointers taken earlier no
    // longer refer to the same items.
    EXPECT_EQ(TraceConfigItems_removeItem(&list, "C"), 1);
    EXPECT_EQ(TraceConfigItems_count(&list), 20u);
    EXPECT_EQ(list.items[0].type, TRACE_CONFIG_BOOL);
    EXPECT_STREQ(list.items[19].name, "c");
    EXPECT_EQ(TraceConfigItems_removeItem(&list, "absent"), 0);
}

TEST_F(TraceItemsTest, RequirementsAndVisibility) {
    EXPECT_EQ(TraceConfigItems_hasVisibleItem(&list), 0);
    TraceConfigItems_addBool(&list, "hidden", true, true);
    EXPECT_EQ(TraceConfigItems_hasVisibleItem(&list), 0);
    TraceConfigItems_addChoice(&list, "mode", 3, kAbc, "B", nullptr);
    EXPECT_EQ(TraceConfigItems_hasVisibleItem(&list), 1);

    TraceConfigItem* item = TraceConfigItems_addBool(&list, "dep", true, false);
    // An item that names no requirement meets it, as long as it is not disabled.
    EXPECT_EQ(TraceConfigItems_requirementMet(&list, item), 1);
    // The item owns these strings, so they are allocated copies. Both the name and the value are
    // compared without regard to case: "MODE" finds "mode", and "b" matches "B".
    item->requires_name = gen_strdup("MODE");
    item->requires_value = gen_strdup("b");
    EXPECT_EQ(TraceConfigItems_requirementMet(&list, item), 1);
    TraceConfigItems_setChoice(&list, "mode", "C", 0, nullptr, nullptr);
    EXPECT_EQ(TraceConfigItems_requirementMet(&list, item), 0);
    // The old name is released before the pointer is overwritten, because the item would otherwise
    // lose track of it.
    gen_free_hook(item->requires_name);
    // A requirement on an item that does not exist counts as not met.
    item->requires_name = gen_strdup("absent");
    EXPECT_EQ(TraceConfigItems_requirementMet(&list, item), 0);
    TraceConfigItem* off = TraceConfigItems_addBool(&list, "off", true, false);
    // Being disabled is enough to fail the check, even with no requirement set.
    off->disabled = true;
    EXPECT_EQ(TraceConfigItems_requirementMet(&list, off), 0);
}

// The whole text must be one number once the surrounding blanks are gone; a second number, a
// suffix or an empty rest gives null. The digits come back as written, so "0x1F" is neither
// converted nor changed in case.
TEST(TraceConfigNumberText, ParseNumber) {
    expect_texts({
        {__LINE__, take(TraceConfigItems_parseNumber("  0x1F  ")), "0x1F"},
        {__LINE__, take(TraceConfigItems_parseNumber("42")), "42"},
        {__LINE__, take(TraceConfigItems_parseNumber("\t-3")), "-3"},
        {__LINE__, take(TraceConfigItems_parseNumber("12 34")), nullptr},
        {__LINE__, take(TraceConfigItems_parseNumber("12k")), nullptr},
        {__LINE__, take(TraceConfigItems_parseNumber("   ")), nullptr},
        {__LINE__, take(TraceConfigItems_parseNumber("")), nullptr},
        {__LINE__, take(TraceConfigItems_parseNumber("x1")), nullptr},
        {__LINE__, take(TraceConfigItems_parseNumber(nullptr)), nullptr},
    });
}

TEST_F(TraceItemsTest, PerCoreItemsFallBackToThePlainName) {
    expect_texts({
        {__LINE__, take(TraceConfigItems_coreName("Cycle Accurate", 2)), "Cycle Accurate (Core 2)"},
        {__LINE__, take(TraceConfigItems_unitName("Port", "Cluster", 1)), "Port (Cluster 1)"},
    });
    TraceConfigItems_addNum(&list, "Size", 1, false);
    TraceConfigItems_addNumCore(&list, "Size", 1, 5, false);
    EXPECT_EQ(names_of(list), (Strings{"Size", "Size (Core 1)"}));
    EXPECT_EQ(TraceConfigItems_getNumCore(&list, "Size", 1), 5u);
    // Core 0 has no item of its own, so it reads the plain "Size", while core 1 reads its own 5.
    EXPECT_EQ(TraceConfigItems_getNumCore(&list, "Size", 0), 1u);
    // Writes to the plain item for the same reason, which changes the value for every core without
    // its own item.
    TraceConfigItems_setNumCore(&list, "Size", 0, 9, false);
    TraceConfigItems_setNumCore(&list, "size", 1, 7, false);
    EXPECT_EQ(value_of("Size"), "0x9");
    EXPECT_EQ(value_of("Size (Core 1)"), "0x7");
    // A setter of a core without an item of its own creates the plain one.
    TraceConfigItems_setBoolCore(&list, "Flag", 3, true, false);
    EXPECT_EQ(value_of("Flag"), "On");
    // Creates "Mode (Core 0)" although no plain "Mode" exists, so the calls below work on the
    // core's own item.
    TraceConfigItems_addChoiceCore(&list, "Mode", 0, 3, kAbc, "C", kAbcInts);
    EXPECT_EQ(TraceConfigItems_getChoiceIntCore(&list, "Mode", 0), 9u);
    // The integer 5 belongs to "A", which the string getter then returns.
    EXPECT_EQ(TraceConfigItems_setChoiceIntCore(&list, "Mode", 0, 5), 1);
    EXPECT_STREQ(TraceConfigItems_getStringCore(&list, "Mode", 0), "A");
    TraceConfigItems_setHiddenCore(&list, "Mode", 0, true);
    EXPECT_TRUE(TraceConfigItems_findItem(&list, "Mode (Core 0)")->hidden);
    EXPECT_TRUE(warnings().empty());
}

}  // namespace
