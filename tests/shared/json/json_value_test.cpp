/*
 * Builds, searches, edits and reads back JSON values through the container functions, without the
 * parser. A value that a container accepts belongs to it from then on, so each test hands only the
 * root to JsonTree for freeing. Results are compared through dump_tree or compact_text, which also
 * show the order of members. Integers share one signed 64-bit form whatever type they were added
 * as, and the typed getters take its low bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "json_test_util.h"

namespace {

TEST(JsonValue, ContainersGrowAndKeepOrder) {
    JsonTree array(json_new_array());
    EXPECT_EQ(array.v->capacity, JSON_INITIAL_CAPACITY);
    // Each accepted item is owned by the array and freed with it. The ninth leaves the capacity at
    // 16, and the last item still reads 8 after the growth.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(json_array_append(array.v, json_new_int(i)));
    EXPECT_EQ(array.v->count, 9u);
    EXPECT_EQ(array.v->capacity, 16u);
    EXPECT_EQ(array.v->value.items[8]->value.integer, 8);

    JsonTree object(json_new_object());
    ASSERT_TRUE(json_object_add_i64(object.v, "b", 1));
    ASSERT_TRUE(json_object_add_i64(object.v, "a", 2));
    ASSERT_TRUE(json_object_add_i64(object.v, "b", 3));  // duplicates are not looked for
    EXPECT_EQ(dump_tree(object.v), "obj 3\nkey 62\nint 1\nkey 61\nint 2\nkey 62\nint 3");
    // With "b" stored at 0 and 2, the search returns the first match. Replacing and removing by
    // name act on that same member.
    EXPECT_EQ(json_object_find(object.v, "b"), 0);
    EXPECT_EQ(json_object_find(object.v, "a"), 1);
    EXPECT_EQ(json_object_find(object.v, "c"), -1);

    ASSERT_TRUE(json_object_set(object.v, "b", json_new_string("x")));  // replaces the first
    ASSERT_TRUE(json_object_set(object.v, "c", json_new_null()));  // adds
    EXPECT_EQ(dump_tree(object.v), "obj 4\nkey 62\nstr 78\nkey 61\nint 2\nkey 62\nint 3\nkey 63\nnull");

    JsonValue* removed = nullptr;
    // With an output pointer the value passes to the caller, who has to free it. The later members
    // move down, so the order is now a, b, c.
    ASSERT_TRUE(json_object_remove(object.v, "b", &removed));
    EXPECT_EQ(dump_tree(removed), "str 78");
    json_free(removed);
    // This removes the second "b", the one holding 3. The next call finds none left and returns
    // false.
    ASSERT_TRUE(json_object_remove(object.v, "b", nullptr));
    EXPECT_FALSE(json_object_remove(object.v, "b", nullptr));
    EXPECT_EQ(dump_tree(object.v), "obj 2\nkey 61\nint 2\nkey 63\nnull");
}

// A refused call must not take over the value it was given: array.v is passed several times below
// and is still freed once, by its JsonTree.
TEST(JsonValue, BadArgumentsAreRefused) {
    JsonTree array(json_new_array());
    JsonTree object(json_new_object());
    JsonValue* out = nullptr;
    EXPECT_FALSE(json_array_append(nullptr, array.v));
    EXPECT_FALSE(json_array_append(object.v, array.v));
    EXPECT_FALSE(json_array_append(array.v, nullptr));
    EXPECT_FALSE(json_object_add(array.v, "a", array.v));
    EXPECT_FALSE(json_object_add(object.v, nullptr, array.v));
    EXPECT_FALSE(json_object_set(object.v, "a", nullptr));
    // The object is still empty because every add and set above was refused, so the lookup fails
    // and out stays null.
    EXPECT_FALSE(json_object_get(object.v, "a", &out));
    EXPECT_FALSE(json_object_remove(array.v, "a", &out));
    EXPECT_EQ(json_object_find(nullptr, "a"), -1);
    EXPECT_EQ(out, nullptr);
    json_free(nullptr);
}

TEST(JsonValue, TypedMembersStoreAndReadTheirBits) {
    JsonTree o(json_new_object());
    // Stored as the bit pattern of -1, which is also how it is printed. The 32-bit maximum fits in
    // the signed 64-bit form and prints as 4294967295.
    json_object_add_u64(o.v, "u64", UINT64_MAX);
    json_object_add_u32(o.v, "u32", 0xFFFFFFFFu);
    json_object_add_i32(o.v, "i32", -2);
    json_object_add_u16(o.v, "u16", 0xFFFF);
    json_object_add_u8(o.v, "u8", 0xFF);
    json_object_add_bool(o.v, "bool", true);
    json_object_add_string(o.v, "str", "text");
    json_object_add_null(o.v, "null");
    EXPECT_EQ(compact_text(o.v),
              "{ \"u64\" : -1, \"u32\" : 4294967295, \"i32\" : -2, \"u16\" : 65535, \"u8\" : 255, "
              "\"bool\" : true, \"str\" : \"text\", \"null\" : null }");

    int64_t i64 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int8_t i8 = 0;
    uint8_t u8 = 0;
    EXPECT_TRUE(json_object_get_i64(o.v, "u64", &i64));
    EXPECT_EQ(i64, -1);
    EXPECT_TRUE(json_object_get_u64(o.v, "u64", &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    // The getters do not check the range, they cut: 4294967295 read as 32 signed bits is -1. A
    // caller that needs to notice values that are too large has to read 64 bits and compare.
    EXPECT_TRUE(json_object_get_i32(o.v, "u32", &i32));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(json_object_get_u32(o.v, "i32", &u32));
    EXPECT_EQ(u32, 0xFFFFFFFEu);
    EXPECT_TRUE(json_object_get_i16(o.v, "u16", &i16));
    EXPECT_EQ(i16, -1);
    // -2 ends in the bits FFFE, so the unsigned 16-bit read gives 0xFFFE.
    EXPECT_TRUE(json_object_get_u16(o.v, "i32", &u16));
    EXPECT_EQ(u16, 0xFFFE);
    EXPECT_TRUE(json_object_get_i8(o.v, "u8", &i8));
    EXPECT_EQ(i8, -1);
    EXPECT_TRUE(json_object_get_u8(o.v, "u16", &u8));
    EXPECT_EQ(u8, 0xFF);

    bool b = false;
    const char* s = nullptr;
    EXPECT_TRUE(json_object_get_bool(o.v, "bool", &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(json_object_get_string(o.v, "str", &s));
    EXPECT_STREQ(s, "text");

    // Absent, wrongly typed or no output: false, output untouched.
    i64 = 7;
    EXPECT_FALSE(json_object_get_i64(o.v, "str", &i64));
    EXPECT_FALSE(json_object_get_i64(o.v, "missing", &i64));
    EXPECT_FALSE(json_object_get_i64(o.v, "u64", nullptr));
    EXPECT_EQ(i64, 7);
    // A number is not taken as a boolean, even when it is not zero.
    EXPECT_FALSE(json_object_get_bool(o.v, "u8", &b));
    EXPECT_FALSE(json_object_get_string(o.v, "null", &s));
    EXPECT_FALSE(json_object_get_string(o.v, "str", nullptr));
    EXPECT_STREQ(s, "text");
}

TEST(JsonValue, TypedArraysAppendAndReadRuns) {
    JsonTree a(json_new_array());
    const int8_t i8[] = {-1, 2};
    const uint8_t u8[] = {0xFF};
    const int16_t i16[] = {-300};
    const int32_t i32[] = {-70000};
    const uint32_t u32[] = {0xFFFFFFFFu};
    const int64_t i64[] = {INT64_MIN};
    const uint64_t u64[] = {UINT64_MAX};
    const bool bools[] = {true, false};
    const char* const strings[] = {"s", ""};
    // All runs go into the same array, so the reads below depend on these positions: integers at 0
    // to 7, booleans at 8 and 9, strings at 10 and 11.
    ASSERT_TRUE(json_array_append_i8_array(a.v, i8, 2));
    ASSERT_TRUE(json_array_append_u8_array(a.v, u8, 1));
    ASSERT_TRUE(json_array_append_i16_array(a.v, i16, 1));
    ASSERT_TRUE(json_array_append_i32_array(a.v, i32, 1));
    ASSERT_TRUE(json_array_append_u32_array(a.v, u32, 1));
    ASSERT_TRUE(json_array_append_i64_array(a.v, i64, 1));
    ASSERT_TRUE(json_array_append_u64_array(a.v, u64, 1));
    ASSERT_TRUE(json_array_append_bool_array(a.v, bools, 2));
    ASSERT_TRUE(json_array_append_string_array(a.v, strings, 2));
    EXPECT_FALSE(json_array_append_i64_array(a.v, nullptr, 1));
    EXPECT_FALSE(json_array_append_i64_array(nullptr, i64, 1));
    EXPECT_EQ(compact_text(a.v),
              "[ -1, 2, 255, -300, -70000, 4294967295, -9223372036854775808, -1, true, false, \"s\", \"\" ]");

    int64_t all[8] = {};
    EXPECT_TRUE(json_array_get_i64_array(a.v, 0, all, 8));
    EXPECT_EQ(all[7], -1);
    uint8_t low[3] = {};
    // Reads 255, -300 and -70000 as single bytes. -300 is FED4 in 16 bits, which leaves D4.
    EXPECT_TRUE(json_array_get_u8_array(a.v, 2, low, 3));
    EXPECT_EQ(low[1], 0xD4);  // low byte of -300
    int16_t halves[1] = {};
    EXPECT_TRUE(json_array_get_i16_array(a.v, 4, halves, 1));
    // -70000 plus 2 x 65536 is 61072, which is -4464 as a signed 16-bit value.
    EXPECT_EQ(halves[0], static_cast<int16_t>(-70000));
    // Starts with the opposite of the stored values, so both entries must really be written.
    bool b[2] = {false, true};
    EXPECT_TRUE(json_array_get_bool_array(a.v, 8, b, 2));
    EXPECT_TRUE(b[0]);
    EXPECT_FALSE(b[1]);
    const char* s[2] = {};
    EXPECT_TRUE(json_array_get_string_array(a.v, 10, s, 2));
    EXPECT_STREQ(s[0], "s");
    EXPECT_STREQ(s[1], "");

    // Count 0, a run past the end or wrapping, a NULL target: false.
    EXPECT_FALSE(json_array_get_i64_array(a.v, 0, all, 0));
    // Items 5 to 12 are asked for, but the last index is 11.
    EXPECT_FALSE(json_array_get_i64_array(a.v, 5, all, 8));
    // In 32 bits this start plus 2 wraps to 1, which would look like a run inside the array.
    EXPECT_FALSE(json_array_get_i64_array(a.v, 0xFFFFFFFFu, all, 2));
    EXPECT_FALSE(json_array_get_i64_array(a.v, 0, nullptr, 1));
    // A wrong item stops the run after storing the ones before it.
    int64_t run[4] = {9, 9, 9, 9};
    // Items 6 and 7 are integers and item 8 is a boolean, so two values are stored before the call
    // fails. After false the target may be partly overwritten.
    EXPECT_FALSE(json_array_get_i64_array(a.v, 6, run, 4));
    EXPECT_EQ(run[0], INT64_MIN);
    EXPECT_EQ(run[1], -1);
    EXPECT_EQ(run[2], 9);
}

}  // namespace
