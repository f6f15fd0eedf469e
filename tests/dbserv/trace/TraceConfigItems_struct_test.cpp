// Configuration items to and from record structures, and lists filled from
// a descriptor table.
#include "dbserv/trace/TraceConfigItems_struct.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_string.h"
#include "trace_items_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Converts between a configuration-item list and the bytes of a record, guided by a descriptor
// table that gives each field's name, type, offset and size. The tests build descriptors with
// field(), run ToStruct, FromStruct or Populate on the fixture's list, then compare the record,
// the item texts and the recorded warnings. The packed Fields record and its table serve the
// conversions in both directions; other tests build small tables of their own. The last test hands
// over malformed tables, each in a child process because the call ends the program.
const char* const kPorts[] = {"4 bit", "8 bit", "16 bit"};
// The integers stored in the record for kPorts, position by position. They differ from the
// positions on purpose: "16 bit" sits at position 2 but is stored as 3, and 2 names no choice.
const uint32_t kPortInts[] = {0, 1, 3};

// A structure with a field of every size, unaligned where it can be.
#pragma pack(push, 1)
struct Fields {
    uint8_t flag;
    uint16_t half;
    uint32_t word;
    uint64_t wide;
    uint8_t port;
    uint8_t narrow;
};
#pragma pack(pop)

constexpr uint32_t kData = TRACE_CONFIG_STRUCT_TARGET_DATA;

// A packed member by value: gtest would bind a reference to it.
template <class T>
T at(T member) {
    return member;
}

// Builds a descriptor whose remaining members are zero, so there is no default, parent, config
// name or hidden flag until a test sets one. A choice also gets the three port names with their
// integers. The selection is kData unless the caller changes it.
TraceConfigItemDescriptor field(const char* name, uint32_t type, size_t offset, uint32_t size) {
    TraceConfigItemDescriptor d{};
    d.name = name;
    d.type = type;
    d.selection = kData;
    d.offset = static_cast<uint32_t>(offset);
    d.size = size;
    if (type == TRACE_CONFIG_CHOICE) {
        d.num_choices = 3;
        d.choices = kPorts;
        d.choice_ints = kPortInts;
    }
    return d;
}

// The last two rows take no part in a conversion: "Heading" has no value, and "Elsewhere" has size
// 0. They are passed over without a warning, and FromStruct makes no items for them.
const TraceConfigItemDescriptor kFields[] = {
    field("Flag", TRACE_CONFIG_BOOL, offsetof(Fields, flag), 1),
    field("Half", TRACE_CONFIG_NUM, offsetof(Fields, half), 2),
    field("Word", TRACE_CONFIG_NUM, offsetof(Fields, word), 4),
    field("Wide", TRACE_CONFIG_NUM, offsetof(Fields, wide), 8),
    field("Port", TRACE_CONFIG_CHOICE, offsetof(Fields, port), 1),
    field("Narrow", TRACE_CONFIG_NUM, offsetof(Fields, narrow), 1),
    field("Heading", TRACE_CONFIG_NO_VALUE, 0, 1),
    field("Elsewhere", TRACE_CONFIG_NUM, 0, 0),
};
// The count is written by hand and must follow the number of rows in kFields.
const TraceConfigDescriptorTable kTable = {nullptr, nullptr, nullptr, kFields, 8};

// Gives these tests a suite name of their own while sharing the fixture's list and recorded
// warnings.
class TraceStructTest : public TraceItemsTest {};

TEST_F(TraceStructTest, ToStructStoresEachFieldsLowBytes) {
    // The item is named "flag" and the descriptor "Flag": the lookup ignores case.
    TraceConfigItems_addBool(&list, "flag", true, false);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "Half", "0x12345", false);
    // Five bytes of value for a four-byte field: 0x1122334455 loses its top byte and is stored as
    // 0x22334455.
    TraceConfigItems_addNum(&list, "Word", 0x1122334455ull, false);
    TraceConfigItems_addNum(&list, "Wide", 0x8877665544332211ull, false);
    // The value differs in case from the choice "16 bit" but still matches it, so the stored byte
    // is that choice's integer, 3.
    TraceConfigItems_addChoice(&list, "Port", 3, kPorts, "16 BIT", kPortInts);
    TraceConfigItems_addItem(&list, TRACE_CONFIG_NUM, "Narrow", "0x1234", false);
    // Shares offset 0 with the flag. As its size is 0 the 7 must not be written, and the flag
    // stays 1.
    TraceConfigItems_addNum(&list, "Elsewhere", 7, false);
    Fields f;
    // Filling with 0xEE makes a byte that was never written stand out from a stored zero.
    std::memset(&f, 0xEE, sizeof f);
    EXPECT_EQ(TraceConfigItems_ToStruct(&list, kData, &f, &kTable), 1);
    EXPECT_EQ(at(f.flag), 1);
    EXPECT_EQ(at(f.half), 0x2345);
    EXPECT_EQ(at(f.word), 0x22334455u);
    EXPECT_EQ(at(f.wide), 0x8877665544332211ull);
    EXPECT_EQ(at(f.port), 3);
    EXPECT_EQ(at(f.narrow), 0x34);
    EXPECT_TRUE(warnings().empty());

    // Another selection touches nothing.
    Fields g;
    std::memset(&g, 0xEE, sizeof g);
    TraceConfigItems_ToStruct(&list, TRACE_CONFIG_STRUCT_CAPS, &g, &kTable);
    Fields untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    EXPECT_EQ(std::memcmp(&g, &untouched, sizeof g), 0);
}

TEST_F(TraceStructTest, ToStructSkipsAbsentItemsAndStoresZeroForWrongTypes) {
    // The text would parse as 16, but the item is a string. The number getter warns and answers 0,
    // and that 0 is stored over the 0xEE bytes, whereas a missing item leaves its field as it was.
    TraceConfigItems_addString(&list, "Word", "0x10", false);
    Fields f;
    std::memset(&f, 0xEE, sizeof f);
    TraceConfigItems_ToStruct(&list, kData, &f, &kTable);
    EXPECT_EQ(at(f.word), 0u);
    EXPECT_EQ(at(f.flag), 0xEE);
    // The warnings follow the order of the table rows. The one for "Word" comes from the getter,
    // since the item exists but has the wrong type.
    EXPECT_EQ(warnings(), (Strings{
                              "TraceConfigItems_ToStruct: No Config item with the name \"Flag\"",
                              "TraceConfigItems_ToStruct: No Config item with the name \"Half\"",
                              "TraceConfigItems::getNum called on non-Num item \"Word\".",
                              "TraceConfigItems_ToStruct: No Config item with the name \"Wide\"",
                              "TraceConfigItems_ToStruct: No Config item with the name \"Port\"",
                              "TraceConfigItems_ToStruct: No Config item with the name \"Narrow\"",
                          }));
}

TEST_F(TraceStructTest, FromStructSetsOrAddsItems) {
    Fields f{};
    // Any non-zero byte should read as "On", so a value other than 1 is used.
    f.flag = 2;
    f.half = 0xFFFF;
    f.word = 0x80000000u;
    f.wide = 0xFFFFFFFFFFFFFFFFull;
    f.port = 1;
    f.narrow = 0x80;
    // Already present and hidden: FromStruct must change its value and keep the hidden flag, not
    // add a second item.
    TraceConfigItems_addBool(&list, "Flag", false, true);
    EXPECT_EQ(TraceConfigItems_FromStruct(&list, kData, &f, &kTable), 1);
    EXPECT_EQ(value_of("Flag"), "On");
    EXPECT_TRUE(TraceConfigItems_findItem(&list, "Flag")->hidden);
    EXPECT_EQ(value_of("Half"), "0xffff");
    EXPECT_EQ(value_of("Word"), "0x80000000");
    EXPECT_EQ(value_of("Wide"), "0xffffffffffffffff");
    EXPECT_EQ(value_of("Port"), "8 bit");
    EXPECT_EQ(value_of("Narrow"), "0x80");
    EXPECT_EQ(value_of("Heading"), "<absent>");
    EXPECT_EQ(value_of("Elsewhere"), "<absent>");
    // The added choice item carries the descriptor's integers as well, so "8 bit" gives back 1.
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "Port"), 1u);

    // And back: the same bytes.
    Fields back{};
    TraceConfigItems_ToStruct(&list, kData, &back, &kTable);
    // "On" is written back as 1, so the original 2 has to be brought into line before the bytes
    // are compared.
    f.flag = 1;
    EXPECT_EQ(std::memcmp(&f, &back, sizeof f), 0);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TraceStructTest, FromStructLeavesChoicesItCannotName) {
    // The item knows fewer choices than the descriptor, which lets a value be valid for the table
    // and still be refused by the item.
    const char* const mine[] = {"4 bit", "8 bit"};
    TraceConfigItems_addChoice(&list, "Port", 2, mine, "4 bit", nullptr);
    TraceConfigItems_addString(&list, "Word", "keep", false);
    Fields f{};
    f.port = 2;  // no descriptor choice has the integer 2
    TraceConfigItems_FromStruct(&list, kData, &f, &kTable);
    EXPECT_EQ(value_of("Port"), "4 bit");
    f.port = 3;  // "16 bit": not among the item's own choices
    TraceConfigItems_FromStruct(&list, kData, &f, &kTable);
    EXPECT_EQ(value_of("Port"), "4 bit");
    f.port = 1;
    TraceConfigItems_FromStruct(&list, kData, &f, &kTable);
    EXPECT_EQ(value_of("Port"), "8 bit");
    EXPECT_EQ(value_of("Word"), "keep");
    // Three calls give four warnings. Each call complains about "Word", and the second adds the
    // refusal of "16 bit". The integer 2, unknown to the descriptor, is passed over silently in
    // the first call.
    EXPECT_EQ(warnings(),
              (Strings{
                  "TraceConfigItems_FromStruct: \"Word\" is not of the described type; left unchanged.",
                  "Illegal value for \"Port\"",
                  "TraceConfigItems_FromStruct: \"Word\" is not of the described type; left unchanged.",
                  "TraceConfigItems_FromStruct: \"Word\" is not of the described type; left unchanged.",
              }));
}

TEST_F(TraceStructTest, FromStructOnTheArchitectureRecord) {
    TraceConfigItemDescriptor d[] = {
        field("Cycle Accurate", TRACE_CONFIG_BOOL, offsetof(TraceTargetDataEtm, cycle_accurate), 1),
        field("Buffer Size", TRACE_CONFIG_NUM, offsetof(TraceTargetDataEtm, buffer_bytes), 4),
    };
    const TraceConfigDescriptorTable table = {nullptr, nullptr, nullptr, d, 2};
    TraceTargetDataEtm etm{};
    etm.cycle_accurate = 1;
    etm.buffer_bytes = 0x40000;
    TraceConfigItems_FromStruct(&list, kData, &etm, &table);
    // One item is changed between the two conversions, so one field must change in the record and
    // the other must come back as it was.
    TraceConfigItems_setNum(&list, "Buffer Size", 0x1000, false);
    TraceConfigItems_ToStruct(&list, kData, &etm, &table);
    EXPECT_EQ(etm.cycle_accurate, 1);
    EXPECT_EQ(etm.buffer_bytes, 0x1000u);
}

TEST_F(TraceStructTest, PopulateAddsWhatIsMissing) {
    TraceConfigItemDescriptor d[] = {
        field("Flag", TRACE_CONFIG_BOOL, 0, 1),
        field("Name", TRACE_CONFIG_STRING, 0, 0),
        field("Size", TRACE_CONFIG_NUM, 0, 4),
        field("Port", TRACE_CONFIG_CHOICE, 0, 1),
        field("Group", TRACE_CONFIG_NO_VALUE, 0, 0),
        field("Buffer Size", TRACE_CONFIG_NUM, 0, 4),
        field("Cap", TRACE_CONFIG_NUM, 0, 4),
        field("Secret", TRACE_CONFIG_BOOL, 0, 1),
    };
    // The defaults are set by row index, so these lines depend on the order of the rows above. For
    // a boolean any non-zero default, here 3, gives "On".
    d[0].default_value = 3;
    d[0].config_name = "flag_cfg";
    d[0].parent = "Group";
    // Has no effect on the result, because "Size" is already in the list with the value 1 and
    // Populate keeps existing items.
    d[2].default_value = 0x20;
    // A choice default is a position, not a choice integer: 2 selects "16 bit", whose integer is
    // 3.
    d[3].default_value = 2;
    // A row for another selection still yields an item, but a hidden and temporary one, and its
    // config name is not carried over.
    d[6].selection = TRACE_CONFIG_STRUCT_CAPS;
    d[6].config_name = "cap_cfg";
    d[7].hidden = 1;
    const TraceConfigDescriptorTable table = {"Trace", "trace_tree", "help.trace", d, 8};

    TraceConfigItems_addNum(&list, "Size", 1, false);
    // Populate must keep a label that is already set and fill in the tree name and help key, which
    // are still null.
    list.gui_label = gen_strdup("mine");
    EXPECT_EQ(TraceConfigItems_Populate(&list, &table), 1);
    EXPECT_EQ(TraceConfigItems_Populate(&list, nullptr), 0);

    struct Case {
        int line;
        const char* name;
        const char* value;
        bool hidden;
        bool temporary;
    };
    // "Buffer Size" is expected hidden but not temporary, although its descriptor does not ask for
    // hiding. "Secret", hidden by its descriptor, is temporary too.
    const Case cases[] = {
        {__LINE__, "Flag", "On", false, false},    {__LINE__, "Name", "<null>", false, false},
        {__LINE__, "Size", "0x1", false, false},   {__LINE__, "Port", "16 bit", false, false},
        {__LINE__, "Group", "<null>", false, false}, {__LINE__, "Buffer Size", "0x0", true, false},
        {__LINE__, "Cap", "0x0", true, true},      {__LINE__, "Secret", "Off", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const TraceConfigItem* item = TraceConfigItems_findItem(&list, c.name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(value_of(c.name), c.value);
        EXPECT_EQ(item->hidden, c.hidden);
        EXPECT_EQ(item->temporary, c.temporary);
    }
    const TraceConfigItem* flag = TraceConfigItems_findItem(&list, "Flag");
    EXPECT_STREQ(flag->config_name, "flag_cfg");
    EXPECT_STREQ(flag->parent, "Group");
    EXPECT_EQ(TraceConfigItems_findItem(&list, "Cap")->config_name, nullptr);
    EXPECT_EQ(TraceConfigItems_getChoiceInt(&list, "Port"), 3u);
    EXPECT_STREQ(list.gui_label, "mine");
    EXPECT_STREQ(list.config_file_child_tree_name, "trace_tree");
    EXPECT_STREQ(list.help_key, "help.trace");
    EXPECT_TRUE(warnings().empty());
}

// A malformed descriptor table is a program fault: the process ends.
TEST(TraceStructDeathTest, MalformedTablesEndTheProgram) {
    // The message is matched as a regular expression, hence the escaped full stops.
    struct Case {
        int line;
        uint32_t type;
        uint32_t size;
        uint32_t default_value;
        int which;  // 0 ToStruct, 1 FromStruct, 2 Populate
        const char* message;
    };
    // The choice row has three choices, at positions 0 to 2, so a default of 3 is the first one
    // out of range.
    const Case cases[] = {
        {__LINE__, TRACE_CONFIG_NUM, 3, 0, 0, "assertion: TraceConfigItems_ToStruct: unsupported size\\."},
        {__LINE__, TRACE_CONFIG_STRING, 4, 0, 0, "assertion: TraceConfigItems_ToStruct: unsupported type\\."},
        {__LINE__, TRACE_CONFIG_NUM, 5, 0, 1, "assertion: TraceConfigItems_FromStruct: unsupported size\\."},
        {__LINE__, TRACE_CONFIG_STRING, 4, 0, 1, "assertion: TraceConfigItems_FromStruct: unsupported type\\."},
        {__LINE__, TRACE_CONFIG_CHOICE, 1, 3, 2,
         "assertion: TraceConfigItems_Populate: default_value out of range\\."},
        {__LINE__, 9, 1, 0, 2, "assertion: TraceConfigItems_Populate: unsupported type\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TraceConfigItemDescriptor d = field("X", c.type, 0, c.size);
        d.default_value = c.default_value;
        const TraceConfigDescriptorTable table = {nullptr, nullptr, nullptr, &d, 1};
        // The block runs in a child process. If the call under test returns, the child exits with
        // 0 and the expected status 1 is not met.
        EXPECT_EXIT(
            {
                TraceConfigItems list;
                traceconfigitems_init(&list);
                TraceConfigItems_addItem(&list, c.type, "X", "0x1", false);
                uint64_t bytes = 0;
                if (c.which == 0) TraceConfigItems_ToStruct(&list, kData, &bytes, &table);
                if (c.which == 1) TraceConfigItems_FromStruct(&list, kData, &bytes, &table);
                if (c.which == 2) {
                    // Populate adds missing items, so it starts from a list without "X". The item
                    // added above is there for the other two calls.
                    traceconfigitems_destroy(&list);
                    traceconfigitems_init(&list);
                    TraceConfigItems_Populate(&list, &table);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
