/*
 * Checks the growable pointer array through its C functions and its open fields count, capacity
 * and items. Each test gets an empty array from the fixture, which frees it afterwards, and fills
 * it with small integers dressed as pointers. The tests cover how negative and far indexes are
 * resolved, when the storage grows, what a copy shares with its source, and what searches answer
 * for present and absent keys.
 */
#include "probe/dynamic_array.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The array only carries pointers, so the number is never dereferenced. Zero would look like an
// empty slot, which is why the tests store other values.
void* item(intptr_t value) {
    return reinterpret_cast<void*>(value);
}

// The key comes first and the element second. Comparing instead of subtracting avoids overflow for
// distant values.
int compare_values(const void* key, const void* element) {
    auto a = reinterpret_cast<intptr_t>(key);
    auto b = reinterpret_cast<intptr_t>(element);
    return a < b ? -1 : a > b ? 1 : 0;
}

class DynamicArrayTest : public ::testing::Test {
protected:
    void SetUp() override { dynamic_array_init(&array_); }
    void TearDown() override { dynamic_array_free(&array_); }
    dynamic_array array_;
};

TEST_F(DynamicArrayTest, AppendGrowsFromFourByDoubling) {
    EXPECT_EQ(dynamic_array_insert(&array_, item(1), -1), 0);
    EXPECT_EQ(array_.capacity, 4u);
    dynamic_array_insert(&array_, item(2), -1);
    dynamic_array_insert(&array_, item(3), -1);
    EXPECT_EQ(array_.capacity, 4u);
    // The fourth item would fill all four slots, yet the capacity is already 8: growth comes one
    // item early, so a slot stays spare.
    EXPECT_EQ(dynamic_array_insert(&array_, item(4), -1), 3);
    EXPECT_EQ(array_.capacity, 8u);
    EXPECT_EQ(array_.count, 4u);
    // Insert in the middle moves the rest up.
    EXPECT_EQ(dynamic_array_insert(&array_, item(9), 1), 1);
    EXPECT_EQ(array_.items[1], item(9));
    EXPECT_EQ(array_.items[2], item(2));
    // A negative index counts back from one past the end: with 5 items, -1 means 5 and -100
    // becomes -100 + 5 + 1 = -94. That is still negative and comes back as the answer.
    EXPECT_EQ(dynamic_array_insert(&array_, item(9), -100), -94);
}

TEST_F(DynamicArrayTest, InsertBeyondEndLeavesEmptySlots) {
    EXPECT_EQ(dynamic_array_insert(&array_, item(7), 2), 2);
    EXPECT_EQ(array_.count, 3u);
    EXPECT_EQ(array_.capacity, 4u);
    EXPECT_EQ(array_.items[0], nullptr);
    EXPECT_EQ(array_.items[1], nullptr);
    // Far beyond the end still gets room for the slot.
    EXPECT_EQ(dynamic_array_insert(&array_, item(8), 40), 40);
    EXPECT_EQ(array_.count, 41u);
    EXPECT_GT(array_.capacity, 41u);
    EXPECT_EQ(array_.items[39], nullptr);
    EXPECT_EQ(array_.items[40], item(8));
}

TEST_F(DynamicArrayTest, RemoveByIndex) {
    for (intptr_t v = 1; v <= 3; ++v) {
        dynamic_array_insert(&array_, item(v), -1);
    }
    EXPECT_EQ(dynamic_array_remove(&array_, -1), item(3));
    // Two items are left here, so 5 lies past the end and -5 before the start; both answer null
    // and remove nothing.
    EXPECT_EQ(dynamic_array_remove(&array_, 5), nullptr);
    EXPECT_EQ(dynamic_array_remove(&array_, -5), nullptr);
    EXPECT_EQ(dynamic_array_remove(&array_, 0), item(1));
    EXPECT_EQ(array_.count, 1u);
    EXPECT_EQ(array_.items[0], item(2));
}

TEST_F(DynamicArrayTest, CopyIsAnIndependentSnapshot) {
    dynamic_array_insert(&array_, item(1), -1);
    dynamic_array_insert(&array_, item(2), -1);
    dynamic_array copy;
    dynamic_array_copy(&copy, &array_);
    dynamic_array_remove(&array_, 0);
    ASSERT_EQ(copy.count, 2u);
    // The copy gets just the room its two items need, not the four slots of the source.
    EXPECT_EQ(copy.capacity, 2u);
    EXPECT_EQ(copy.items[0], item(1));
    dynamic_array_free(&copy);

    dynamic_array empty{};
    dynamic_array_copy(&copy, &empty);
    EXPECT_EQ(copy.items, nullptr);
    EXPECT_EQ(copy.count, 0u);
}

TEST_F(DynamicArrayTest, SearchesOverOrderedArray) {
    EXPECT_EQ(dynamic_array_find_index(&array_, item(5), compare_values), -1);
    EXPECT_EQ(dynamic_array_insertion_index(&array_, item(5), compare_values), 0u);
    for (intptr_t v : {10, 20, 30, 40}) {
        dynamic_array_insert(&array_, item(v), -1);
    }
    struct Row {
        int line;
        intptr_t key;
        long find_index;
        size_t insertion;
    };
    // A miss answers -1 - count, so -5 with four items and -1 with none; it does not tell where
    // the key belongs. The insertion index does: it is the first place whose item is not below the
    // key, so 35 gives 3 and 45 gives 4, the end.
    const Row rows[] = {
        {__LINE__, 5, -5, 0},  {__LINE__, 10, 0, 0},  {__LINE__, 15, -5, 1},
        {__LINE__, 30, 2, 2},  {__LINE__, 35, -5, 3}, {__LINE__, 40, 3, 3},
        {__LINE__, 45, -5, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(dynamic_array_find_index(&array_, item(row.key), compare_values), row.find_index);
        EXPECT_EQ(dynamic_array_insertion_index(&array_, item(row.key), compare_values), row.insertion);
        EXPECT_EQ(dynamic_array_find(&array_, item(row.key), compare_values),
                  row.find_index >= 0 ? item(row.key) : nullptr);
    }
}

}  // namespace
