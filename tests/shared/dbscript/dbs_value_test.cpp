/*
 * Exercises script values through both the interpreter and the C functions. Most tests run script
 * lines, fetch the resulting variable and then walk its raw list segments or sequence cells to
 * check copying, ownership and lookup. The last test lets values grow until the byte limit or the
 * nesting limit stops them. Lines within a test build on the variables left by earlier ones, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include "dbs_fixture.h"

namespace {

class DbsValue : public DbsFixture {};

TEST_F(DbsValue, DeepCopyIsIndependentOfTheOriginal) {
    ASSERT_EQ(line("l = {1, \"two\", {3}}"), 0);
    dbs_value original = variable("l");
    dbs_value copy;
    dbs_value_copy(&copy, &original);
    EXPECT_EQ(copy.held, original.held);
    auto* seg = static_cast<dbs_list_segment*>(copy.data);
    ASSERT_NE(seg, nullptr);
    EXPECT_NE(seg, original.data);
    ASSERT_EQ(seg->count, 3u);
    // Different pointers for the string show that the copy reaches into the elements and does not
    // stop at the segment.
    EXPECT_NE(seg->elements[1].data, static_cast<dbs_list_segment*>(original.data)->elements[1].data);
    // Overwriting l gives up the old list, so the copy must read its string from its own storage.
    // From here on original must not be followed.
    ASSERT_EQ(line("l = 0"), 0);
    EXPECT_STREQ(dbs_value_str(&seg->elements[1]), "two");
    dbs_value_free(&copy);
    EXPECT_EQ(copy.kind, DBS_KIND_UNSET);
    EXPECT_EQ(copy.data, nullptr);
}

TEST_F(DbsValue, MarkHeldDescendsIntoNestedLists) {
    OwnedValue v(dbs_evaluate(context_, "{1, {2}}"));
    dbs_mark_held(&v.value);
    auto* seg = static_cast<dbs_list_segment*>(v.value.data);
    EXPECT_EQ(seg->elements[0].held, 1);
    EXPECT_EQ(seg->elements[1].held, 1);
    auto* inner = static_cast<dbs_list_segment*>(seg->elements[1].data);
    EXPECT_EQ(inner->elements[0].held, 1);
}

TEST_F(DbsValue, SequencesStoredInVariablesAreOwnedAndCopied) {
    ASSERT_EQ(line("s = 1, \"a\""), 0);
    ASSERT_EQ(line("t = s"), 0);
    // Replacing s before reading t shows that the assignment copied the cells and did not share
    // them.
    ASSERT_EQ(line("s = 0"), 0);
    dbs_value t = variable("t");
    ASSERT_EQ(t.kind, DBS_KIND_SEQUENCE);
    auto* cell = static_cast<dbs_seq_cell*>(t.data);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(dbs_value_int(cell->value), 1);
    ASSERT_NE(cell->next, nullptr);
    EXPECT_STREQ(dbs_value_str(cell->next->value), "a");
}

TEST_F(DbsValue, ResultSetters) {
    // A null result is accepted and reported as success, for callers that want no value back.
    EXPECT_EQ(dbs_result_set_int(nullptr, 3), 0);
    EXPECT_EQ(dbs_result_set_str(nullptr, "x"), 0);
    dbs_value r{};
    ASSERT_EQ(dbs_result_set_str(&r, "text"), 0);
    EXPECT_EQ(r.kind, DBS_KIND_STRING);
    EXPECT_EQ(r.held, 0);
    EXPECT_STREQ(dbs_value_str(&r), "text");
    dbs_value_free(&r);
}

TEST_F(DbsValue, ElementsAndLengths) {
    // Assigned out of order on purpose, to show that insertion sorts the segments by start index.
    ASSERT_EQ(line("a[5] = 1"), 0);
    ASSERT_EQ(line("a[2] = 2"), 0);
    ASSERT_EQ(line("a[9] = 3"), 0);
    dbs_value a = variable("a");
    auto* first = static_cast<dbs_list_segment*>(a.data);
    // Segments stay in start order, one element each.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start, 2);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->start, 5);
    // Length is the highest index plus one, here 9 + 1 = 10, so gaps count. Reading a gap, a
    // negative index or one past the end gives an unset value and no error.
    EXPECT_EQ(dbs_list_length(first), 10);
    EXPECT_EQ(dbs_list_length(nullptr), 0);
    struct Case {
        int line;
        int32_t index;
        int32_t kind;
        int32_t value;
    } cases[] = {
        {__LINE__, 0, DBS_KIND_UNSET, 0}, {__LINE__, 2, DBS_KIND_INT, 2}, {__LINE__, 3, DBS_KIND_UNSET, 0},
        {__LINE__, 5, DBS_KIND_INT, 1},   {__LINE__, 9, DBS_KIND_INT, 3}, {__LINE__, 10, DBS_KIND_UNSET, 0},
        {__LINE__, -1, DBS_KIND_UNSET, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line);
        OwnedValue index(dbs_make_int(c.index));
        dbs_value e = dbs_list_element(&a, &index.value);
        EXPECT_EQ(e.kind, c.kind);
        if (c.kind == DBS_KIND_INT) {
            EXPECT_EQ(dbs_value_int(&e), c.value);
        }
    }
    OwnedValue text(dbs_make_str("1"));
    dbs_value bad = dbs_list_element(&a, &text.value);
    ASSERT_TRUE(dbs_is_error(&bad));
    EXPECT_EQ(dbs_value_error_code(&bad), DBS_ERR_INDEX_TYPE);
    // The highest index makes the length 0x7FFFFFFF + 1, which wraps to the most negative 32-bit
    // integer.
    ASSERT_EQ(line("top[0x7FFFFFFF] = 1"), 0);
    ASSERT_EQ(line("n = #top"), 0);
    EXPECT_EQ(int_of("n"), static_cast<int32_t>(0x80000000u));
}

TEST_F(DbsValue, RunawayValuesFailInsteadOfExhaustingMemory) {
    dbs_max_value_bytes = 1000;
    ASSERT_EQ(line("s = \"0123456789\""), 0);
    int32_t rc = 0;
    int rounds = 0;
    // Ten characters double each round: six rounds give 640, and a seventh would need 1280, above
    // the limit of 1000. The cap of 64 ends the loop even if no error comes.
    for (; rounds < 64 && (rc = line("s = s + s")) == 0; ++rounds) {}
    EXPECT_EQ(rc, DBS_ERR_NO_MEMORY);
    EXPECT_EQ(rounds, 6);  // 640 bytes is the last string that fits
    // The failed assignment leaves the previous value of s in place.
    EXPECT_EQ(str_of("s").size(), 640u);

    ASSERT_EQ(line("l = {1}"), 0);
    // Each round holds two copies of the previous list, so the size at least doubles.
    for (rounds = 0; rounds < 64 && (rc = line("l = {l, l}")) == 0; ++rounds) {}
    EXPECT_EQ(rc, DBS_ERR_NO_MEMORY);
    for (rounds = 0; rounds < 64 && (rc = line("l[0] = l")) == 0; ++rounds) {}
    EXPECT_EQ(rc, DBS_ERR_NO_MEMORY);

    // Nesting adds little per round, so the larger byte limit lets the depth limit be reached
    // first.
    dbs_max_value_bytes = 1u << 20;
    ASSERT_EQ(line("d = 1"), 0);
    for (rounds = 0; rounds < 1000 && (rc = line("d = {d}")) == 0; ++rounds) {}
    EXPECT_EQ(rc, DBS_ERR_INVALID_EXPRESSION);
    // The plain 1 has depth zero and each round wraps it once more, so the number of successful
    // rounds equals the depth limit.
    EXPECT_EQ(rounds, DBS_MAX_VALUE_DEPTH);
    for (rounds = 0; rounds < 1000 && (rc = line("e[0] = e")) == 0; ++rounds) {}
    EXPECT_EQ(rc, DBS_ERR_INVALID_EXPRESSION);
    EXPECT_EQ(rounds, DBS_MAX_VALUE_DEPTH);
}

}  // namespace
