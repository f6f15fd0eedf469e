// The TraceServ1 record codecs: log texts, the configuration-item list on
// the wire, texts and list counts a trace server could send, and the two
// unions chosen by the trace architecture code.
#include "protocols/TraceServ1_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "wire_util.h"

namespace {

// Pins the log format and the exact wire bytes of a counted array. In the log the elements are in
// hex, and each one, the last included, is followed by a comma and a space, so 5 and 10 become
// "0x5, 0xa, ".
TEST(TraceServ1RecordTest, U32ArrayLogAndBytes) {
    TraceU32Array a{2, static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)))};
    a.data[0] = 5;
    a.data[1] = 10;
    EXPECT_EQ(log_of(a, traceu32array_log), "{count:0x2 data:0x5, 0xa, }");
    auto m = new_binary();
    traceu32array_write(a, *m);
    // The count travels twice: as its own field and as the first word of the array payload. The 12
    // is that payload's length in bytes, one 4-byte count word plus two 4-byte elements.
    EXPECT_EQ(fields_of(*m),
              cat({i32_field(TraceServ1_F_count, 2), words({tag(TraceServ1_F_data, STP_FIELD_ARRAY), 12, 2, 5, 10})}));
    traceu32array_destroy(&a);
}

// An item with nothing but its type, hidden flag and scope.
Bytes bare_item_fields() {
    // Builds the expected bytes by hand in the order the writer emits them. Type 5, hidden 1 and
    // scope 2 must stay equal to the values set in the configuration-items test below, which
    // compares byte for byte.
    Bytes b = cat({i32_field(TraceServ1_F_type, 5), i8_field(TraceServ1_F_hidden, 1),
                   i8_field(TraceServ1_F_temporary, 0), i8_field(TraceServ1_F_disabled, 0)});
    // A null text is still sent as a field, so the eight ids must be here, in this order, even
    // though none carries text.
    for (int32_t id :
         {TraceServ1_F_name, TraceServ1_F_config_name, TraceServ1_F_help_key, TraceServ1_F_parent,
          TraceServ1_F_requires_name, TraceServ1_F_requires_value, TraceServ1_F_default_value, TraceServ1_F_value}) {
        b = concat(b, str_field(id, nullptr));
    }
    // An item without choices still sends its list count of 0 and its array. The empty array has
    // length 4 because its count word, 0, is part of the payload.
    return cat({b, i32_field(TraceServ1_F_num_choices, 0), i32_field(STP_FIELD_ID_LIST_COUNT, 0),
                i32_field(TraceServ1_F_num_choice_ints, 0),
                words({tag(TraceServ1_F_choice_ints, STP_FIELD_ARRAY), 4, 0}), i32_field(TraceServ1_F_scope, 2)});
}

// Checks the whole encoded list against hand-built bytes, so a change in field order or a skipped
// null field fails here.
TEST(TraceServ1RecordTest, ConfigurationItemsTravelInSignatureOrderScopeLast) {
    TraceConfigItems items;
    traceconfigitems_init(&items);
    items.num = 1;
    // The zeroed allocation supplies the null texts and zero counts that bare_item_fields expects;
    // only type, hidden and scope are set afterwards.
    items.items = static_cast<TraceConfigItem*>(gen_calloc_hook(1, sizeof(TraceConfigItem)));
    items.items[0].type = 5;
    items.items[0].hidden = true;
    items.items[0].scope = 2;
    items.gui_label = gen_strdup("ETM");
    auto m = new_binary();
    traceconfigitems_write(items, *m);
    // The number of items appears both as num and as the list count in front of the elements. Each
    // element is a nested record, and the list's own texts follow after the last one.
    EXPECT_EQ(
        fields_of(*m),
        cat({i32_field(TraceServ1_F_num, 1), i32_field(STP_FIELD_ID_LIST_COUNT, 1),
             rec_field(STP_FIELD_ID_LIST_ELEMENT, bare_item_fields()), str_field(TraceServ1_F_gui_label, "ETM"),
             str_field(TraceServ1_F_config_file_child_tree_name, nullptr), str_field(TraceServ1_F_help_key, nullptr)}));
    // Null texts are logged as "", type and scope in decimal, flags and counts in hex.
    EXPECT_EQ(log_of(items.items[0], traceconfigitem_log),
              "{type:5 hidden:0x1 temporary:0x0 disabled:0x0 name:\"\" config_name:\"\" help_key:\"\" parent:\"\" "
              "requires_name:\"\" requires_value:\"\" default_value:\"\" value:\"\" num_choices:0x0 choices: "
              "num_choice_ints:0x0 choice_ints: scope:2}");
    traceconfigitems_destroy(&items);
}

// Round trip of one item: it is written, received and read into a second record, and the two are
// then compared mainly through their log texts.
TEST(TraceServ1RecordTest, ConfigurationItemsReadBackWithChoicesAndTexts) {
    TraceConfigItem item;
    std::memset(&item, 0, sizeof item);
    // The field is unsigned, but the log prints it as signed, so 0xFFFFFFFF has to show up as
    // "type:-1" in the check near the end.
    item.type = static_cast<uint32_t>(-1);
    item.name = gen_strdup("port");
    item.value = gen_strdup("");  // empty, not null
    item.num_choices = 2;
    // Only the first slot gets a text. The second stays null from the zeroed allocation, so the
    // trip also covers a null element inside a list.
    item.choices = static_cast<char**>(gen_calloc_hook(2, sizeof(char*)));
    item.choices[0] = gen_strdup("4");
    item.num_choice_ints = 2;
    item.choice_ints = static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)));
    item.choice_ints[0] = 4;
    item.choice_ints[1] = 8;
    auto m = new_binary();
    traceconfigitem_write(item, *m);
    auto back = receive(*m);
    TraceConfigItem read;
    traceconfigitem_init(&read);
    traceconfigitem_read(&read, *back, nullptr);
    // Equal log texts cover the logged fields in one step. Since a null text is logged as "", the
    // two checks after this one look at the pointers themselves to tell an empty text from a
    // missing one.
    EXPECT_EQ(log_of(read, traceconfigitem_log), log_of(item, traceconfigitem_log));
    EXPECT_STREQ(read.value, "");
    EXPECT_EQ(read.config_name, nullptr);
    // This has to be an ASSERT: with a shorter list the next line would index past the end of
    // choices.
    ASSERT_EQ(read.num_choices, 2u);
    EXPECT_EQ(read.choices[1], nullptr);
    EXPECT_NE(log_of(read, traceconfigitem_log).find("{type:-1 "), std::string::npos);
    traceconfigitem_destroy(&read);
    traceconfigitem_destroy(&item);
}

// Here num claims two items and the bytes of one element do follow, yet the list count alone
// decides how many are read.
TEST(TraceServ1RecordTest, ListCountsOfZeroOrLessReadNoElement) {
    // 0xFFFFFFFF is -1 as a signed 32-bit number, so the second round shows that a negative count
    // is handled like zero and not as a huge allocation.
    for (uint32_t listCount : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(listCount);
        // The gui_label placed behind the unread element must still be found, which shows that the
        // skipped element does not disturb the fields after it.
        Bytes body =
            cat({i32_field(TraceServ1_F_num, 2), i32_field(STP_FIELD_ID_LIST_COUNT, listCount),
                 rec_field(STP_FIELD_ID_LIST_ELEMENT, bare_item_fields()), str_field(TraceServ1_F_gui_label, "g")});
        auto m = received_body(body);
        TraceConfigItems items;
        traceconfigitems_init(&items);
        traceconfigitems_read(&items, *m, nullptr);
        EXPECT_EQ(items.items, nullptr);
        EXPECT_EQ(items.num, 0u);  // as many as were read
        EXPECT_STREQ(items.gui_label, "g");
        traceconfigitems_destroy(&items);
    }
}

// Which union members a written u record holds.
std::string members_written(STPMessage& m, std::initializer_list<std::pair<const char*, int32_t>> members) {
    // Looks up each id in the message's current scope, so the caller must have entered the u field
    // first. Names come out in table order, separated by spaces: no member gives "", and two
    // members would give something like "etm sim", which fails a comparison with a single name.
    std::string out;
    for (const auto& [name, id] : members) {
        if (m.findField(id)) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
}

// The names serve as the expected text on the wire side and, in the architecture test, also as the
// member names in the log. A new union member needs a row here, or members_written will not notice
// it.
const std::initializer_list<std::pair<const char*, int32_t>> kCapsMembers = {
    {"etm", TraceServ1_F_etm},
    {"sim", TraceServ1_F_sim},
    {"ibm", TraceServ1_F_ibm},
    {"nexus", TraceServ1_F_nexus},
    {"v800_midas_ice", TraceServ1_F_v800_midas_ice},
    {"v800_iecube", TraceServ1_F_v800_iecube},
    {"coldfire", TraceServ1_F_coldfire},
    {"v850e2r_midas_ice", TraceServ1_F_v850e2r_midas_ice},
    {"v850e2r_iecube2", TraceServ1_F_v850e2r_iecube2},
};
// Differs from the capabilities table in having the plain number sim_buffer_size in place of the
// sim record, and in adding sh, fr and firefly.
const std::initializer_list<std::pair<const char*, int32_t>> kTargetMembers = {
    {"etm", TraceServ1_F_etm},
    {"sim_buffer_size", TraceServ1_F_sim_buffer_size},
    {"ibm", TraceServ1_F_ibm},
    {"nexus", TraceServ1_F_nexus},
    {"v800_midas_ice", TraceServ1_F_v800_midas_ice},
    {"v800_iecube", TraceServ1_F_v800_iecube},
    {"coldfire", TraceServ1_F_coldfire},
    {"sh", TraceServ1_F_sh},
    {"fr", TraceServ1_F_fr},
    {"v850e2r_midas_ice", TraceServ1_F_v850e2r_midas_ice},
    {"v850e2r_iecube2", TraceServ1_F_v850e2r_iecube2},
    {"firefly", TraceServ1_F_firefly},
};

// Runs each code through both unions, because they do not agree: 33 selects nexus in the
// capabilities but nothing in the target data, while 38 selects only the target's firefly. Codes 0
// and 32 share etm, and 47 and 0xFFFFFFFF select nothing in either.
TEST(TraceServ1UnionTest, TheArchitectureCodeChoosesTheMember) {
    struct Case {
        // Reported through SCOPED_TRACE, so a failure inside the loop points to its row in the
        // table.
        int line;
        uint32_t arch;
        const char* caps;    // member of the capabilities union
        const char* target;  // member of the target-data union
    } cases[] = {
        {__LINE__, 0, "etm", "etm"},
        {__LINE__, 32, "etm", "etm"},
        {__LINE__, 3, "sim", "sim_buffer_size"},
        {__LINE__, 4, "ibm", "ibm"},
        {__LINE__, 33, "nexus", ""},
        {__LINE__, 46, "v850e2r_iecube2", ""},
        {__LINE__, 42, "v850e2r_iecube2", "v850e2r_iecube2"},
        {__LINE__, 47, "", ""},
        {__LINE__, 38, "", "firefly"},
        {__LINE__, 22, "", "sh"},
        {__LINE__, 29, "", "fr"},
        {__LINE__, 0xFFFFFFFF, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TraceHardwareCaps caps;
        tracehardwarecaps_init(&caps);
        caps.arch = c.arch;
        auto m = new_binary();
        tracehardwarecaps_write(caps, *m);
        auto back = receive(*m);
        uint64_t saved = 0;
        // enterField narrows lookups to the fields inside u and stores the outer scope in saved;
        // leaveField needs that value to get back out.
        back->enterField(TraceServ1_F_u, &saved);
        // The union carries its own copy of the code even when no member goes with it: for 47, u
        // holds the code and nothing else.
        EXPECT_EQ(static_cast<uint32_t>(back->getInt32(PROTOCOL_UNION_CODE_TAG)), c.arch);
        EXPECT_EQ(members_written(*back, kCapsMembers), c.caps);
        back->leaveField(saved);
        const std::string text = log_of(caps, tracehardwarecaps_log);
        // Without a member nothing stands between "u:" and the closing brace of the record; with
        // one, the member name opens a nested brace, as in " u:{sim:{".
        if (!*c.caps) {
            EXPECT_NE(text.find(" u:}"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(std::string(" u:{") + c.caps + ":{"), std::string::npos) << text;
        }

        // The target data is checked on the wire only. Its log text does not follow one pattern,
        // since sim_buffer_size is logged as "sim.buffer_size"; the next test covers those texts.
        TraceTargetData target;
        tracetargetdata_init(&target);
        target.arch = c.arch;
        m = new_binary();
        tracetargetdata_write(target, *m);
        back = receive(*m);
        back->enterField(TraceServ1_F_u, &saved);
        EXPECT_EQ(static_cast<uint32_t>(back->getInt32(PROTOCOL_UNION_CODE_TAG)), c.arch);
        EXPECT_EQ(members_written(*back, kTargetMembers), c.target);
        back->leaveField(saved);
    }
}

TEST(TraceServ1UnionTest, LogTextsOfTheMembers) {
    TraceTargetData target;
    tracetargetdata_init(&target);
    target.arch = 3;
    // The union members overlay each other. The 0x400 stored here is shown again as coldfire's
    // buffer_size once arch becomes 21, without being set a second time.
    target.u.sim_buffer_size = 0x400;
    EXPECT_EQ(log_of(target, tracetargetdata_log),
              "{arch:3 u:{sim.buffer_size:0x400} collect_when_target_halts:0x0 collect_when_buffer_fills:0x0}");
    target.arch = 21;
    target.collect_when_buffer_fills = true;
    EXPECT_EQ(log_of(target, tracetargetdata_log),
              "{arch:21 u:{coldfire:{buffer_size:0x400}} collect_when_target_halts:0x0 collect_when_buffer_fills:0x1}");
    // Code 40 has no member, so the log shows a bare "u:" and the stored 0x400 does not appear.
    target.arch = 40;
    EXPECT_EQ(log_of(target, tracetargetdata_log),
              "{arch:40 u: collect_when_target_halts:0x0 collect_when_buffer_fills:0x1}");
}

// The record holds the architecture twice, and this test makes the two disagree to show which one
// the reader follows.
TEST(TraceServ1UnionTest, TheCodeInsideTheUnionChoosesWhenReading) {
    // arch says 4 (ibm), the union's own code says 0: the etm member is read.
    Bytes etm = cat({i32_field(TraceServ1_F_ETMConfig, 7), i32_field(TraceServ1_F_SysConfig, 9)});
    Bytes u = cat({i32_field(PROTOCOL_UNION_CODE_TAG, 0), rec_field(TraceServ1_F_etm, etm)});
    auto m = received_body(cat({i32_field(TraceServ1_F_arch, 4), rec_field(TraceServ1_F_u, u)}));
    TraceHardwareCaps caps;
    tracehardwarecaps_init(&caps);
    tracehardwarecaps_read(&caps, *m, nullptr);
    // The outer arch is kept as received, 4, although the union was decoded by code 0; reading
    // does not reconcile the two.
    EXPECT_EQ(caps.arch, 4u);
    EXPECT_EQ(caps.u.etm.ETMConfig, 7u);
    EXPECT_EQ(caps.u.etm.SysConfig, 9u);
}

TEST(TraceServ1UnionTest, ReadingAMemberLeavesTheRestOfTheOverlay) {
    TraceTargetData target;
    tracetargetdata_init(&target);
    // A recognizable fill makes untouched bytes visible: four of them read as 0xABABABAB.
    std::memset(&target.u, 0xAB, sizeof target.u);
    Bytes u = cat({i32_field(PROTOCOL_UNION_CODE_TAG, 21),
                   rec_field(TraceServ1_F_coldfire, i32_field(TraceServ1_F_buffer_size, 64))});
    auto m = received_body(cat({i32_field(TraceServ1_F_arch, 21), rec_field(TraceServ1_F_u, u)}));
    tracetargetdata_read(&target, *m, nullptr);
    EXPECT_EQ(target.u.coldfire.buffer_size, 64u);
    EXPECT_EQ(target.u.sh.divisor, 0xABABABABu);  // beyond the coldfire member

    // A code without a member leaves the union as it was.
    u = i32_field(PROTOCOL_UNION_CODE_TAG, 47);
    // Read into the same target without a new init, so the 64 from the first read can only survive
    // if the reader leaves the union alone.
    m = received_body(cat({i32_field(TraceServ1_F_arch, 47), rec_field(TraceServ1_F_u, u)}));
    tracetargetdata_read(&target, *m, nullptr);
    EXPECT_EQ(target.arch, 47u);
    EXPECT_EQ(target.u.coldfire.buffer_size, 64u);
}

TEST(TraceServ1UnionTest, FixedArraysTravelWhole) {
    TraceHardwareCaps caps;
    tracehardwarecaps_init(&caps);
    // Copies three bytes without a terminator; the other 29 are zero from the init and are sent
    // too.
    std::memcpy(caps.identifier, "abc", 3);
    auto m = new_binary();
    tracehardwarecaps_write(caps, *m);
    // Only one word, the length 32, stands between the tag and the data here, whereas the uint32
    // arrays above also carry a count word.
    Bytes want = words({tag(TraceServ1_F_identifier, STP_FIELD_ARRAY), 32});
    Bytes id(32, 0);
    std::memcpy(id.data(), "abc", 3);
    want = concat(want, id);
    const Bytes have = fields_of(*m);
    // The record holds many other fields, so the test searches for this one run of bytes instead
    // of spelling out the whole encoding.
    EXPECT_NE(std::search(have.begin(), have.end(), want.begin(), want.end()), have.end());

    // supported_modes: 8 elements of 16 bits; a shorter array leaves the rest 0.
    const uint16_t modes[3] = {1, 2, 3};
    auto e = new_binary();
    // Sends 3 elements of 2 bytes each, fewer than the 8 that the destination holds.
    e->putArray(TraceServ1_F_supported_modes, modes, 3, 2);
    auto back = receive(*e);
    TraceCapsEtm etm;
    // Filled with 0xFF so that the zeros checked below must come from the read; elements 3 and 7
    // are the first and last of the part that was not sent.
    std::memset(&etm, 0xFF, sizeof etm);
    tracecapsetm_read(&etm, *back, nullptr);
    EXPECT_EQ(etm.supported_modes[2], 3);
    EXPECT_EQ(etm.supported_modes[3], 0);
    EXPECT_EQ(etm.supported_modes[7], 0);
}

}  // namespace
