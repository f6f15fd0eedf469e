/*
 * Pins down how an array of entities is written, logged and read back. Arrays built with the
 * entity setters are written and compared with hand-assembled bytes, then passed through the
 * reader and compared with the source. The golden bytes matter because a round trip alone would
 * still pass if writer and reader shared the same mistake. The later tests skip the writer and
 * feed hand-made bodies with odd flags, an unknown type or counts that disagree, and check what
 * the reader makes of them.
 */
#include "protocols/DBServ1_entity.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv1_wire_util.h"
#include "support/capture_stderr.h"

namespace {

TCS_ID cpu2() { return TCS_ID(2u, TCS_ENTITY_TYPE_CPU, 0, false); }

// One entity with one item of each kind.
TCS_ENTITY sample_entity() {
    // The last two arguments are update and death, which the golden test expects as bytes 1 and 0.
    // Any value changed here must also change in the golden bytes and the log text.
    TCS_ENTITY e(TCS_ID::threadId(31), TCS_ID(5u, TCS_ENTITY_TYPE_APPLICATION, 0, false), true, false);
    e.setBoolItem("a", true);
    e.setUint32Item("n", 7);
    e.setStringItem("s", "x");
    e.setTcsIdItem("p", cpu2());
    e.setUint64Item("big", 1ull << 40);
    return e;
}

// A list's size travels twice, in its own count member and in field 22. This helper keeps the two
// equal; where they must differ, CountsEqualTheElementsRead writes the pair out by hand.
Bytes list_head(int32_t count_field, uint32_t n) {
    return cat({i32_field(count_field, n), i32_field(STP_FIELD_ID_LIST_COUNT, n)});
}

// The pad fills the value up to a word boundary: 3 after a one-byte bool, 2 after "x" with its
// terminator, 0 after a 32-bit value.
Bytes item(const Bytes& value, uint32_t pad, const char* name) {
    return rec_field(STP_FIELD_ID_LIST_ELEMENT, cat({str_field(DBServ1_F_name, name), value}), pad);
}

TEST(EntityWireTest, ArrayGoldenBytesAndLog) {
    TCS_ENTITY_ARRAY array;
    array.append(sample_entity());
    auto m = new_binary();
    tcs_entity_array_write(array, *m);

    // The five lists have a fixed order, bool, uint32, string, TCS_ID, uint64, and the expected
    // bytes must follow it.
    const Bytes entity = cat({
        rec_field(DBServ1_F_tcs_id, id_body(31, TCS_ENTITY_TYPE_THREAD)),
        rec_field(DBServ1_F_parent_tcs_id, id_body(5, TCS_ENTITY_TYPE_APPLICATION)),
        i8_field(DBServ1_F_update, 1),
        i8_field(DBServ1_F_death, 0),
        list_head(DBServ1_F_num_bool_items, 1),
        item(i8_field(DBServ1_F_value, 1), 3, "a"),
        list_head(DBServ1_F_num_uint32_items, 1),
        item(i32_field(DBServ1_F_value, 7), 0, "n"),
        list_head(DBServ1_F_num_string_items, 1),
        item(str_field(DBServ1_F_value, "x"), 2, "s"),
        list_head(DBServ1_F_num_tcs_id_items, 1),
        item(rec_field(DBServ1_F_value, id_body(2, TCS_ENTITY_TYPE_CPU)), 0, "p"),
        list_head(DBServ1_F_num_uint64_items, 1),
        item(i64_field(DBServ1_F_value, 1ull << 40), 0, "big"),
    });
    EXPECT_EQ(fields_of(*m), cat({list_head(DBServ1_F_count, 1), rec_field(STP_FIELD_ID_LIST_ELEMENT, entity)}));
    // Each item ends in ", " and a space parts the members, so a list followed by another member
    // shows two spaces, while the last list shows one.
    EXPECT_EQ(log_of(array, tcs_entity_array_log),
              "{count:0x1 entities:{tcs_id:(0x0000001f, Thread) parent_tcs_id:(0x00000005, Application) "
              "update:0x1 death:0x0 num_bool_items:0x1 bool_items:{name:\"a\" value:0x1},  "
              "num_uint32_items:0x1 uint32_items:{name:\"n\" value:0x7},  "
              "num_string_items:0x1 string_items:{name:\"s\" value:\"x\"},  "
              "num_tcs_id_items:0x1 tcs_id_items:{name:\"p\" value:(0x00000002, CPU)},  "
              "num_uint64_items:0x1 uint64_items:{name:\"big\" value:0x10000000000}, }, }");

    TCS_ENTITY_ARRAY empty;
    auto e = new_binary();
    tcs_entity_array_write(empty, *e);
    EXPECT_EQ(fields_of(*e), list_head(DBServ1_F_count, 0));
    EXPECT_EQ(log_of(empty, tcs_entity_array_log), "{count:0x0 entities:}");
}

TEST(EntityWireTest, RoundTripInBothWordOrders) {
    // The value 1 << 40 has high word 0x100 and low word 0, so reading the halves in the wrong
    // order would give 0x100 and fail.
    for (uint32_t flags : {0u, static_cast<uint32_t>(STP_FLAG_LOW_WORD_FIRST)}) {
        SCOPED_TRACE(flags);
        TCS_ENTITY_ARRAY array;
        array.append(sample_entity());
        // The second entity covers the opposite cases: no parent, death set instead of update, and
        // a string item whose value is null.
        TCS_ENTITY bare(cpu2(), TCS_ID_INVALID, false, true);
        bare.setStringItem("none", nullptr);
        array.append(bare);
        auto m = new_binary(flags);
        tcs_entity_array_write(array, *m);
        auto in = receive(*m);

        TCS_ENTITY_ARRAY back;
        back.append(bare);  // replaced by the read
        tcs_entity_array_read(&back, *in, nullptr);
        ASSERT_EQ(back.count, 2u);
        // This is 0 while two entities are held, so entity_slots must not be taken for the total
        // capacity.
        EXPECT_EQ(back.entity_slots, 0u);
        EXPECT_TRUE(back.entities[0] == array.entities[0]);
        EXPECT_TRUE(back.entities[0].isUpdate());
        EXPECT_TRUE(back.entities[1] == array.entities[1]);
        uint64_t big = 0;
        EXPECT_TRUE(back.entities[0].getUint64Item("big", &big, 0, 0));
        EXPECT_EQ(big, 1ull << 40);
        // Starting from "?" proves that the getter stored the null. The log prints this null as
        // "", so comparing log texts would not show that it survived as a null.
        const char* none = "?";
        EXPECT_TRUE(back.entities[1].getStringItem("none", &none, nullptr, nullptr));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(log_of(back, tcs_entity_array_log), log_of(array, tcs_entity_array_log));
        EXPECT_NE(log_of(back, tcs_entity_array_log).find("{name:\"none\" value:\"\"}, "), std::string::npos);
        // Storage read from the wire is exactly full: one more item grows it.
        back.entities[0].setBoolItem("b", false);
        EXPECT_EQ(back.entities[0].num_bool_items, 2u);
    }
}

TEST(EntityWireTest, ReadNormalisesFlagsAndRefusesUnknownTypes) {
    // Type 12 must cost only the id, not the entity, and the nonzero bytes 2, 0xFF and 7 must all
    // come back as 1.
    const Bytes entity = cat({
        rec_field(DBServ1_F_tcs_id, id_body(4, 12)),
        rec_field(DBServ1_F_parent_tcs_id, id_body(0, 0)),
        i8_field(DBServ1_F_update, 2),
        i8_field(DBServ1_F_death, 0xFF),
        list_head(DBServ1_F_num_bool_items, 1),
        item(i8_field(DBServ1_F_value, 7), 3, "a"),
    });
    auto in = received_body(cat({list_head(DBServ1_F_count, 1), rec_field(STP_FIELD_ID_LIST_ELEMENT, entity)}));
    TCS_ENTITY_ARRAY back;
    CaptureStderr err;
    tcs_entity_array_read(&back, *in, nullptr);
    EXPECT_NE(err.text().find("Invalid TCS_ENTITY type 12 received."), std::string::npos) << err.text();
    // An ASSERT, because the lines below index entities[0].
    ASSERT_EQ(back.count, 1u);
    const TCS_ENTITY& e = back.entities[0];
    EXPECT_EQ(e.tcs_id, TCS_ID_INVALID);
    EXPECT_EQ(e.parent_tcs_id, TCS_ID_INVALID);
    EXPECT_EQ(e.update, 1);
    EXPECT_EQ(e.death, 1);
    ASSERT_EQ(e.num_bool_items, 1u);
    EXPECT_EQ(e.bool_items[0].value, 1);
    // Lists after the last one sent are empty. (Fields are found in written
    // order: a message that leaves out a field before its lists is not read
    // in sequence.)
    EXPECT_EQ(e.num_uint64_items, 0u);
    EXPECT_EQ(e.uint64_items, nullptr);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(log_of(e, tcs_entity_log).rfind("{tcs_id:(Root node/INVALID ENTITY) ", 0), 0u);
}

// Counts never size storage beyond the message, and after the read every
// count equals the elements it holds.
TEST(EntityWireTest, CountsEqualTheElementsRead) {
    const Bytes one_item = item(i32_field(DBServ1_F_value, 1), 0, "n");
    // The lambda is called on the spot with (9, 1), so entity_with holds bytes: an entity whose
    // num_uint32_items claims 9 while its field 22 says 1. Each case that reads it therefore
    // checks the inner list too, which must come back with one item.
    const Bytes entity_with = [&](uint32_t num, uint32_t tag22) {
        return rec_field(STP_FIELD_ID_LIST_ELEMENT,
                         cat({rec_field(DBServ1_F_tcs_id, id_body(1, TCS_ENTITY_TYPE_CPU)),
                              rec_field(DBServ1_F_parent_tcs_id, id_body(0, 0)), i8_field(DBServ1_F_update, 0),
                              i8_field(DBServ1_F_death, 0), i32_field(DBServ1_F_num_bool_items, 0), i32_field(STP_FIELD_ID_LIST_COUNT, 0),
                              i32_field(DBServ1_F_num_uint32_items, num), i32_field(STP_FIELD_ID_LIST_COUNT, tag22),
                              one_item}));
    }(9, 1);
    struct Case {
        int line;
        Bytes fields;
        uint32_t count;
        uint32_t items;  // uint32 items of the first entity
    };
    // In the third case the words left after the two count fields are exactly the entity's own,
    // hence size / 4 entities although one element follows. In the last, 0xFFFFFFF0 is -16 as a
    // signed count, so nothing is stored.
    const Case cases[] = {
        {__LINE__, cat({list_head(DBServ1_F_count, 1), entity_with}), 1, 1},
        // count 5 but field 22 says 1.
        {__LINE__, cat({i32_field(DBServ1_F_count, 5), i32_field(STP_FIELD_ID_LIST_COUNT, 1), entity_with}), 1, 1},
        // Field 22 far beyond the message: bounded by the words left.
        {__LINE__, cat({i32_field(DBServ1_F_count, 1), i32_field(STP_FIELD_ID_LIST_COUNT, 0x40000000), entity_with}),
         static_cast<uint32_t>(entity_with.size() / 4), 1},
        {__LINE__, cat({i32_field(DBServ1_F_count, 3), i32_field(STP_FIELD_ID_LIST_COUNT, 0xFFFFFFF0), entity_with}),
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto in = received_body(c.fields);
        TCS_ENTITY_ARRAY back;
        tcs_entity_array_read(&back, *in, nullptr);
        EXPECT_EQ(back.count, c.count);
        EXPECT_EQ(back.entities != nullptr, c.count != 0);
        if (c.count) {
            EXPECT_EQ(back.entities[0].num_uint32_items, c.items);
            EXPECT_EQ(back.entities[0].uint32_items[0].value, 1u);
        }
        // The text is not compared; the call walks every count over its elements, which would run
        // past the storage if a count were too high.
        log_of(back, tcs_entity_array_log);
    }
}

}  // namespace
